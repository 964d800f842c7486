#include "cli/station.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "cli/closesignals.h"
#include "cli/simfaults.h"
#include "sim/BenchWindow.h"
#include "sim/SimBench.h"

namespace varnel::cli {

Drivers::Drivers(const Options& options)
{
    if (options.simulate) {
        m_bench = std::make_unique<sim::Bench>();
        const int board = m_bench->Plug();  // an FT232R as the default profile programs it
        m_bench->PlaceInFixture(board, 1);
        for (const std::string& fault : options.simFaults)
            applySimFault(*m_bench, fault);
        m_bench->Install();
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

Drivers::~Drivers()
{
    if (m_real.usb)
        m_real.usb->SetPermissionNotice(nullptr);
}

namespace {

QString text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }
QString text(const char* s) { return QString::fromLocal8Bit(s ? s : ""); }

// What the device column shows: the board the last read reached.
QJsonObject shownBoard(const TSDIAppForm& f)
{
    return {{"index", f.DeviceIndex},           {"chip", f.VCP->text()},
            {"manufacturer", f.ManuLabel->text()}, {"description", f.DescLabel->text()},
            {"manufacturerId", f.DevIdLabel->text()}, {"serialNumber", f.SerLabel->text()},
            {"vid", f.VID->text()},             {"pid", f.PID->text()}};
}

// What programming wrote: the record the log row reads too.
QJsonObject programmedBoard(const TSDIAppForm& f)
{
    char ids[2][8];
    std::snprintf(ids[0], sizeof ids[0], "%.4X", static_cast<unsigned>(ProgramData.VendorId));
    std::snprintf(ids[1], sizeof ids[1], "%.4X", static_cast<unsigned>(ProgramData.ProductId));
    return {{"index", f.DeviceIndex},
            {"chip", f.VCP->text()},
            {"manufacturer", text(ProgramData.Manufacturer)},
            {"description", text(ProgramData.Description)},
            {"manufacturerId", text(ProgramData.ManufacturerId)},
            {"serialNumber", text(ProgramData.SerialNumber)},
            {"vid", QString::fromLatin1(ids[0])},
            {"pid", QString::fromLatin1(ids[1])}};
}

std::uintmax_t fileSize(const std::string& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<std::uintmax_t>(in.tellg()) : 0;
}

// The row the operation appended to the log, if it wrote one: the last whole
// line behind what the file held before (a first row comes after the header).
std::string appendedRow(const std::string& path, std::uintmax_t before)
{
    std::ifstream in(path, std::ios::binary);
    if (!in || fileSize(path) <= before)
        return {};
    in.seekg(static_cast<std::streamoff>(before));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string added = ss.str();
    if (added.size() < 2 || added.compare(added.size() - 2, 2, "\r\n") != 0)
        return {};
    added.resize(added.size() - 2);
    const std::size_t start = added.rfind("\r\n");
    return start == std::string::npos ? added : added.substr(start + 2);
}

QJsonObject stepOf(const std::string& line)
{
    for (const char* end : {"... OK", "... ERROR"}) {
        const std::string e = end;
        if (line.size() >= e.size() && line.compare(line.size() - e.size(), e.size(), e) == 0)
            return {{"step", text(line.substr(0, line.size() - e.size()))}, {"outcome", text(e.substr(4))}};
    }
    return {};
}

const char* verdictOf(int code)
{
    switch (code) {
    case kPass: return "pass";
    case kBoardFailed: return "fail";
    default: return "not-opened";
    }
}

QAction* actionCalled(QMenu* menu, const std::string& caption)
{
    for (QAction* a : menu->actions())
        if (a->text().toStdString() == caption)
            return a;
    return nullptr;
}

}  // namespace

int runHeadless(const Options& o, std::ostream& out, std::ostream& err, const std::string& appDir)
{
    std::vector<std::string> lines;  // outlives the window, which may still report while it goes
    Drivers drivers(o);
    TSDIAppForm form(nullptr, TSDIAppFormOptions{appDir});

    // The start-up's own lines (device count, read-back) stay in the window;
    // the operation's lines are the run's output.
    const bool echo = !o.json && o.headless != "list";  // a list prints one row per device instead
    form.onMemoLine = [&](const std::string& line) {
        lines.push_back(line);
        if (echo)
            out << line << '\n' << std::flush;
    };
    auto refuse = [&](int code, const std::string& why) {
        err << "varnel-station: " << why << '\n';
        return code;
    };

    QJsonObject result{{"command", text(o.headless)}};
    QJsonArray devices;
    int code = kPass;
    const std::uintmax_t logBefore = fileSize(LogPath);

    if (o.headless != "list" && static_cast<std::uint32_t>(o.index) >= form.DeviceCount)
        return refuse(kNotOpened, "no device at index " + std::to_string(o.index) + " (" +
                                      std::to_string(form.DeviceCount) + " found)");

    if (o.headless == "list") {
        for (std::uint32_t i = 0; i < form.DeviceCount; ++i) {
            form.DeviceIndex = static_cast<std::int32_t>(i);
            form.ShowDeviceEeprom();
            const QJsonObject b = shownBoard(form);
            devices.append(b);
            if (ResultFlags.OpenFailed == 1)
                code = std::max<int>(code, kNotOpened);
            else if (form.Panel1->text() != "Reading EEPROM.. OK")
                code = std::max<int>(code, kBoardFailed);
        }
    } else if (o.headless == "read") {
        form.DeviceIndex = o.index;
        form.readClick(form.read);
        code = ResultFlags.OpenFailed == 1                    ? kNotOpened
               : form.Panel1->text() == "Reading EEPROM.. OK" ? kPass
                                                              : kBoardFailed;
        result["board"] = shownBoard(form);
    } else if (o.headless == "program") {
        form.DeviceIndex = o.index;
        if (!o.profile.empty()) {
            if (!QFileInfo(text(o.profile)).isFile())
                return refuse(kUsage, "cannot read the profile " + o.profile);
            // "Load Settings" with the file chosen in its dialog.
            const auto previous = TOpenDialog::Executor;
            TOpenDialog::Executor = [&o](TOpenDialog& d) {
                d.FileName = QFileInfo(text(o.profile)).absoluteFilePath();
                return true;
            };
            form.loadBtnClick(form.loadBtn);
            TOpenDialog::Executor = previous;
        }
        form.CheckBox2->setChecked(true);
        form.writeClick(form.write);
        code = ResultFlags.OpenFailed == 1 ? kNotOpened : ResultFlags.EepromOk == 1 ? kPass : kBoardFailed;
        result["board"] = programmedBoard(form);
    } else {  // test
        if (!o.model.empty())
            form.RX401Click(actionCalled(form.Device1, o.model));
        if (!o.port.empty())
            form.COM41Click(actionCalled(form.ComPort1, o.port));
        if (!form.ProgramBitBtn->isEnabled())
            return refuse(kUsage, "the model " + form.DeviceModel + " is not tested on the fixture (--model RX-40)");
        form.DeviceIndex = o.index;
        form.ProgramBitBtnClick(form.ProgramBitBtn);
        code = ResultFlags.OpenFailed == 1 ? kNotOpened : form.Panel1->text() == "Test passed" ? kPass : kBoardFailed;
        result["board"] = shownBoard(form);
        result["model"] = text(form.DeviceModel);
        result["port"] = text(form.ComPortName);
    }

    if (!o.json) {
        if (o.headless == "list")
            out << form.DeviceCount << " USB device(s) found\n";
        for (const QJsonValue& d : devices) {
            const QJsonObject b = d.toObject();
            out << b["index"].toInt() << '\t' << b["chip"].toString().toStdString() << '\t'
                << b["serialNumber"].toString().toStdString() << '\t' << b["vid"].toString().toStdString() << ':'
                << b["pid"].toString().toStdString() << '\t' << b["manufacturer"].toString().toStdString() << '\t'
                << b["description"].toString().toStdString() << '\n';
        }
        return code;
    }
    QJsonArray steps, messages;
    for (const std::string& line : lines) {
        messages.append(text(line));
        if (const QJsonObject s = stepOf(line); !s.isEmpty())
            steps.append(s);
    }
    result["verdict"] = verdictOf(code);
    result["exitCode"] = code;
    result["steps"] = steps;
    result["lines"] = messages;
    if (o.headless == "list") {
        result["deviceCount"] = static_cast<int>(form.DeviceCount);
        result["devices"] = devices;
    }
    const std::string row = appendedRow(LogPath, logBefore);
    result["logRow"] = row.empty() ? QJsonValue() : QJsonValue(text(row));
    result["logFile"] = text(LogPath);
    out << QJsonDocument(result).toJson(QJsonDocument::Indented).toStdString() << std::flush;
    return code;
}

namespace {

void printUsageError(const std::string& error)
{
    std::cerr << "varnel-station: " << error << "\n\n" << usageText();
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
    TSDIAppForm form;
    if (auto& usb = drivers.real().usb)  // devices present but not accessible: told once, in the message area
        usb->SetPermissionNotice([&form](const std::string& line) { form.appendMemoLine(line); });
    // SIGTERM, SIGINT and SIGHUP close the station as File > Exit does.
    CloseSignals closeSignals([&form] { form.Exit1Click(form.Exit1); });
    form.show();

    std::unique_ptr<sim::BenchWindow> benchWindow;
    sim::Bench* bench = drivers.bench();
    if (bench) {
        benchWindow = std::make_unique<sim::BenchWindow>(*bench);
        benchWindow->setAttribute(Qt::WA_QuitOnClose, false);  // closing the station ends the run
        benchWindow->move(form.frameGeometry().topRight() + QPoint(8, 0));
        benchWindow->show();
    }
    // For tests of the close: the bridge on at once, and the time-outs of its
    // COM port before, while and after it is open, on standard output.
    const int bridgePort = ComPortNumber(form.ComPortName);
    if (o.simBridgeOn && bench && bridgePort > 0) {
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
    if (!first.error.empty() && !first.leftForQt) {
        printUsageError(first.error);
        return kUsage;
    }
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
    if (!r.error.empty()) {
        printUsageError(r.error);
        return kUsage;
    }
    if (r.options.help || r.options.version) {
        std::cout << (r.options.help ? usageText() : versionText() + "\n");
        return kPass;
    }
    if (!r.options.headless.empty())
        return runHeadless(r.options, std::cout, std::cerr);
    return runWindow(r.options);
}

}  // namespace varnel::cli
