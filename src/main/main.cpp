// Program entry: the application titled "Varnel" and its one main window.
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "app/SDIMain.h"
#include "real/RealDrivers.h"

namespace {
void usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--simulate]\n"
                 "  --simulate  run on the simulated bench instead of real USB devices and COM ports\n",
                 program);
}
}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    QApplication::setApplicationName("Varnel");

    bool simulate = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--simulate") == 0) {
            simulate = true;
        } else {
            std::fprintf(stderr, "%s: unknown option '%s'\n", argv[0], argv[i]);
            usage(argv[0]);
            return 2;
        }
    }
    // Real USB devices and COM ports; COM port devices come from section
    // ComPorts of the settings file beside the executable.
    varnel::real::RealDrivers real;
    if (!simulate)
        real = varnel::real::InstallRealDrivers(QCoreApplication::applicationDirPath().toLocal8Bit().toStdString() +
                                                "/default.ini");

    TSDIAppForm form;
    if (real.usb)  // devices present but not accessible: told once, in the message area
        real.usb->SetPermissionNotice([&form](const std::string& line) { form.AppendMemoLine(line); });
    form.show();
    const int rc = app.exec();
    if (real.usb)
        real.usb->SetPermissionNotice(nullptr);
    return rc;
}
