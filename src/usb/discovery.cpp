// Device discovery: placeholder until discovery lands.
#include "app/SDIMain.h"

void TSDIAppForm::RefreshDeviceList(bool) {}
bool TSDIAppForm::ReadDeviceEeprom() { return false; }
void TSDIAppForm::ShowDeviceEeprom() {}
void TSDIAppForm::readClick(QObject*) {}
std::string TSDIAppForm::GetChipTypeName(int) { return {}; }
