// Saves the station's settings over and over until it is killed, switching
// between two sets of values that differ in every key. Writes one byte to
// stdout when its first save is about to start. Argument: the folder that
// stands for the executable's folder.
#include <QApplication>
#include <QTimer>

#include <unistd.h>

#include "app/SDIMain.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    TSDIAppForm form(nullptr, TSDIAppFormOptions{argv[1], {}});
    form.Timer1->stop();
    if (::write(STDOUT_FILENO, "R", 1) != 1)
        return 2;
    for (bool second = false;; second = !second) {
        form.move(second ? 30 : 10, second ? 40 : 20);
        form.resize(second ? 520 : 500, second ? 480 : 460);
        form.BaudRate = second ? 115200 : 9600;
        form.ComPortName = second ? "COM2" : "COM1";
        form.DeviceModel = second ? "RX-52 LT" : "RX-40";
        form.SaveSettings();
    }
}
