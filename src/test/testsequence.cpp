// Fixture test sequence: placeholder until the test bench lands.
#include "app/SDIMain.h"

bool TSDIAppForm::Test() { return false; }
void TSDIAppForm::ProgramBitBtnClick(QObject*) {}
