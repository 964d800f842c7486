// ComLoop bridge: placeholder until the bridge lands.
#include "app/SDIMain.h"

void TSDIAppForm::CheckBox1Click(QObject*) {}
void TSDIAppForm::OpenComLoop() {}
void TSDIAppForm::PumpComLoop() {}
void TSDIAppForm::CloseComLoop() {}
void TSDIAppForm::HandShakeCBClick(QObject*) {}
