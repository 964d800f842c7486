// EEPROM profile: placeholder until the profile lands.
#include "app/SDIMain.h"

void TSDIAppForm::LoadProfile() {}
void TSDIAppForm::ShowLoadedProfile() {}
void TSDIAppForm::loadBtnClick(QObject*) {}
void TSDIAppForm::WriteDefaultProfile() {}
void TSDIAppForm::WriteINIClick(QObject*) {}
