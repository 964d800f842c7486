// EEPROM programming: placeholder until programming lands.
#include "app/SDIMain.h"

void TSDIAppForm::MakeSerialNumber() {}
bool TSDIAppForm::ProgramDeviceEeprom() { return false; }
void TSDIAppForm::writeClick(QObject*) {}
