#include "cli/station.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "cli/closesignals.h"
#include "cli/simfaults.h"
#include "sim/BenchWindow.h"
#include "sim/SimBench.h"

namespace varnel::cli {

Drivers::Drivers(const Options& options, sim::Bench* given) : m_given(given)
{
    if (given || options.simulate) {
        if (!given) {
            // Good FT232R boards as the default profile programs them, one per
            // slot asked for (one without --slots), each in its fixture.
            const int n = options.slotList.empty()
                              ? 1
                              : *std::max_element(options.slotList.begin(), options.slotList.end());
            m_bench = std::make_unique<sim::Bench>(n);
            sim::SeatSlots(*m_bench, n);
        }
        for (const std::string& fault : options.simFaults)
            applySimFault(*bench(), fault);
        bench()->Install();
    } else {
        // Boards carrying the loaded profile's VID:PID are listed too; COM port
        // devices come from the settings file the run starts with.
        m_real = real::InstallRealDrivers(
            [] {
                return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                                      static_cast<std::uint16_t>(ProgramData.ProductId));
            },
            readComPortDevices(defaultSettingsPath()));
    }
}

std::vector<SlotMapping> simulatedSlots(sim::Bench& bench, const Options& options)
{
    std::vector<SlotMapping> slotList;
    if (options.slotList.empty())
        return slotList;
    for (int k = 0; k < bench.FixtureCount(); ++k) {
        const int board = bench.FixtureBoard(k);
        const std::string location = board >= 0 ? bench.BoardSnapshot(board).location : std::string();
        if (!location.empty())
            slotList.push_back({k + 1, location, location, "COM" + std::to_string(bench.FixturePort(k)), "RX-40", false});
    }
    return slotList;
}

Drivers::~Drivers()
{
    if (m_real.usb)
        m_real.usb->SetPermissionNotice(nullptr);
}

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

// One line and where to look; with --json the one object as well.
int refuseCommandLine(const std::string& error, const QStringList& args)
{
    std::cerr << "varnel-station: " << error << '\n' << kHelpHint << '\n';
    if (args.contains("--json") || args.contains("-json")) {
        const int at = args.indexOf("--headless");
        const std::string command = at >= 0 && at + 1 < args.size() ? args[at + 1].toStdString() : std::string();
        printJson(std::cout, refusalJson(command, kUsage, error));
    }
    return kUsage;
}

std::string portTimeouts(sim::Bench& bench, int port)
{
    const COMMTIMEOUTS& t = bench.Port(port).timeouts;
    std::ostringstream s;
    s << t.ReadIntervalTimeout << ' ' << t.ReadTotalTimeoutMultiplier << ' ' << t.ReadTotalTimeoutConstant << ' '
      << t.WriteTotalTimeoutMultiplier << ' ' << t.WriteTotalTimeoutConstant;
    return s.str();
}

int runWindow(const Options& o)
{
    Drivers drivers(o);
    TSDIAppFormOptions formOptions;
    if (drivers.bench())
        formOptions.slotMappings = simulatedSlots(*drivers.bench(), o);
    TSDIAppForm form(nullptr, formOptions);
    if (auto& usb = drivers.real().usb)  // devices present but not accessible: told once, in the message area
        usb->SetPermissionNotice([&form](const std::string& line) { form.appendMemoLine(line); });
    // SIGTERM, SIGINT and SIGHUP close the station as File > Exit does.
    CloseSignals closeSignals([&form] { form.Exit1Click(form.Exit1); });
    form.show();

    // The bench's window follows once the station's has been painted: the
    // station's start-up does not wait for it.
    std::unique_ptr<sim::BenchWindow> benchWindow;
    sim::Bench* bench = drivers.bench();
    AfterFirstPaint showBench(form, [&] {
        if (!bench)
            return;
        benchWindow = std::make_unique<sim::BenchWindow>(*bench);
        benchWindow->setAttribute(Qt::WA_QuitOnClose, false);  // closing the station ends the run
        benchWindow->move(form.frameGeometry().topRight() + QPoint(8, 0));
        benchWindow->show();
    });
    // For tests of the close: the bridge on at once, and the time-outs of its
    // COM port before, while and after it is open, on standard output.
    const int bridgePort = ComPortNumber(form.ComPortName);
    if (o.simBridgeOn && bench && bridgePort > 0) {
        form.waitForDiscovery();  // the start-up's pass first: the bridge would open after it
        std::cout << "before " << portTimeouts(*bench, bridgePort) << std::endl;
        form.CheckBox1->setChecked(true);
        std::cout << "bridge " << form.ComLoopOpen << ' ' << portTimeouts(*bench, bridgePort) << std::endl;
    }
    const int rc = QApplication::exec();
    if (o.simBridgeOn && bench && bridgePort > 0)
        std::cout << "after " << bench->Port(bridgePort).open << ' ' << portTimeouts(*bench, bridgePort)
                  << std::endl;
    return rc;
}

}  // namespace

int runStation(int argc, char** argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    ParseResult first = parseCommandLine(args);
    if (!first.error.empty() && !first.leftForQt)
        return refuseCommandLine(first.error, args);
    if (first.error.empty()) {
        if (first.options.help) {
            std::cout << usageText();
            return kPass;
        }
        if (first.options.version) {
            std::cout << versionText() << '\n';
            return kPass;
        }
        // A headless run needs no display.
        if (!first.options.headless.empty() && !std::getenv("QT_QPA_PLATFORM"))
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    QApplication app(argc, argv);  // takes Qt's own options out of the command line
    QApplication::setApplicationName("Varnel");
    const ParseResult r = parseCommandLine(QCoreApplication::arguments());
    if (!r.error.empty())
        return refuseCommandLine(r.error, QCoreApplication::arguments());
    if (r.options.help || r.options.version) {
        std::cout << (r.options.help ? usageText() : versionText() + "\n");
        return kPass;
    }
    if (!r.options.headless.empty())
        return runHeadless(r.options, std::cout, std::cerr);
    return runWindow(r.options);
}

}  // namespace varnel::cli
