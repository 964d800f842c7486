// Production log: placeholder until the log lands.
#include "app/SDIMain.h"

void TSDIAppForm::WriteLogField(const char*, int) {}
void TSDIAppForm::MakeLogDate() {}
void TSDIAppForm::WriteLogHeader() {}
void TSDIAppForm::WriteLogRow(bool, bool) {}
void TSDIAppForm::ExitBtnClick(QObject*) {}
