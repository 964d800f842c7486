// Program entry: the application titled "Varnel" and its one main window.
// With --simulate the station runs on the simulated bench, whose own window
// stands beside the main window; without it, on real USB devices and COM ports.
#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "app/SDIMain.h"
#include "real/RealDrivers.h"
#include "sim/BenchWindow.h"
#include "sim/SimBench.h"

namespace {

// Runs `then` once, from the event loop, after the first paint of `window`.
class AfterFirstPaint : public QObject {
public:
    AfterFirstPaint(QWidget& window, std::function<void()> then) : m_then(std::move(then))
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && m_then) {
            watched->removeEventFilter(this);
            QTimer::singleShot(0, this, std::exchange(m_then, nullptr));
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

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

    // The drivers come first: the window's construction already lists devices.
    std::unique_ptr<varnel::sim::Bench> bench;
    varnel::real::RealDrivers real;
    if (simulate) {
        bench = std::make_unique<varnel::sim::Bench>();
        const int board = bench->Plug();  // an FT232R as the default profile programs it
        bench->PlaceInFixture(board, 1);
        bench->Install();
    } else {
        // Boards carrying the loaded profile's VID:PID are listed too; COM port
        // devices come from the settings file the run starts with.
        real = varnel::real::InstallRealDrivers(
            [] {
                return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                                      static_cast<std::uint16_t>(ProgramData.ProductId));
            },
            readComPortDevices(defaultSettingsPath()));
    }

    TSDIAppForm form;
    if (real.usb)  // devices present but not accessible: told once, in the message area
        real.usb->SetPermissionNotice([&form](const std::string& line) { form.appendMemoLine(line); });
    form.show();

    // The bench's window follows once the station's has been painted: the
    // station's start-up does not wait for it.
    std::unique_ptr<varnel::sim::BenchWindow> benchWindow;
    AfterFirstPaint showBench(form, [&] {
        if (!bench)
            return;
        benchWindow = std::make_unique<varnel::sim::BenchWindow>(*bench);
        benchWindow->setAttribute(Qt::WA_QuitOnClose, false);  // closing the station ends the run
        benchWindow->move(form.frameGeometry().topRight() + QPoint(8, 0));
        benchWindow->show();
    });
    const int rc = app.exec();
    benchWindow.reset();
    if (real.usb)
        real.usb->SetPermissionNotice(nullptr);
    return rc;
}
