// One headless operation through the window's own handlers, and what it
// reports: the message lines (or one JSON object), a line on standard error
// when the run was refused or could not be carried out, and the exit code.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/SDIMain.h"
#include "app/results_hooks.h"
#include "app/widgets.h"
#include "cli/station.h"
#include "codec/Texts.h"
#include "label/labelspooler.h"
#include "results/figures.h"
#include "sim/SimBench.h"

namespace varnel::cli {

namespace {

QString text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

const char* verdictOf(int code)
{
    switch (code) {
    case kPass: return "pass";
    case kBoardFailed: return "fail";
    default: return "error";  // a usage error, or the station could not run it
    }
}

QJsonValue orNull(const std::optional<std::string>& s) { return s ? QJsonValue(text(*s)) : QJsonValue(); }

std::string hex4(int value)
{
    char t[8];
    std::snprintf(t, sizeof t, "%04x", static_cast<unsigned>(value) & 0xFFFFu);
    return t;
}

QJsonValue idOrNull(int value) { return value < 0 ? QJsonValue() : QJsonValue(text(hex4(value))); }

QJsonObject boardJson(const BoardSeen& b)
{
    return {{"index", b.index},
            {"location", b.location.empty() ? QJsonValue() : QJsonValue(text(b.location))},
            {"chip", orNull(b.chip)},
            {"serialNumber", orNull(b.serialNumber)},
            {"manufacturer", orNull(b.manufacturer)},
            {"manufacturerId", orNull(b.manufacturerId)},
            {"description", orNull(b.description)},
            {"vid", idOrNull(b.vid)},
            {"pid", idOrNull(b.pid)}};
}

// The texts of a record whose buffers an operation has just filled.
void takeTexts(BoardSeen& b, const FT_PROGRAM_DATA& record)
{
    b.serialNumber = TakeText(record.SerialNumber);
    b.manufacturer = TakeText(record.Manufacturer);
    b.manufacturerId = TakeText(record.ManufacturerId);
    b.description = TakeText(record.Description);
}

// A read-back of the board at index: its EEPROM, and the chip type read
// after it. Nothing when the read failed.
BoardSeen readBack(const TSDIAppForm& f, int index, bool read)
{
    BoardSeen b;
    b.index = index;
    if (!read)
        return b;
    takeTexts(b, ReadBackData);
    b.vid = ReadBackData.VendorId;
    b.pid = ReadBackData.ProductId;
    if (f.ChipTypeText != "FT Open failed" && f.ChipTypeText != "FT GetDeviceType FAILED!")
        b.chip = f.ChipTypeText;
    return b;
}

// A programming: chip and USB IDs through its own handle; the texts it
// wrote when it opened the board.
BoardSeen programmed(const SlotOutcome& out, int index, bool named)
{
    BoardSeen b = out.board;
    b.index = index;
    if (named)
        takeTexts(b, ProgramData);
    return b;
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

QJsonValue numberOrNull(const std::optional<double>& v) { return v ? QJsonValue(*v) : QJsonValue(); }

// A test's figures by name: value, unit, limit and band (null when none), outcome.
QJsonObject figuresJson(const QList<results::ResultFigure>& figures)
{
    QJsonObject all;
    for (const results::ResultFigure& f : figures)
        all[f.name] = QJsonObject{{"value", f.value},
                                  {"unit", f.unit},
                                  {"limit", numberOrNull(f.limit)},
                                  {"band", numberOrNull(f.band)},
                                  {"outcome", f.outcome}};
    return all;
}

QAction* actionCalled(QMenu* menu, const std::string& caption)
{
    for (QAction* a : menu->actions())
        if (a->text().toStdString() == caption)
            return a;
    return nullptr;
}

// The fixture's COM port that did not open, with the device behind it and,
// as far as can be told, why.
std::string portNotOpened(Drivers& drivers, const std::string& port)
{
    if (sim::Bench* bench = drivers.bench()) {
        const int n = ComPortNumber(port);
        const sim::PortState* state = n >= 1 && n <= 16 ? &bench->Port(n) : nullptr;
        const char* why = !state || !state->exists    ? "it does not exist"
                          : state->heldElsewhere      ? "another program holds it"
                                                      : "the port refused the open";
        return port + " (" + ComPortDevicePath(port) + " on the simulated bench) could not be opened: " + why;
    }
    const std::string device = drivers.real().serial ? drivers.real().serial->Ports().DevicePath(port) : std::string();
    struct stat st {};
    const char* why = device.empty() || ::stat(device.c_str(), &st) != 0 ? "it does not exist"
                      : ::access(device.c_str(), R_OK | W_OK) != 0      ? "no permission to open it"
                                                                        : "another program holds it, or it refused the open";
    return port + " (" + (device.empty() ? std::string("no device") : device) + ") could not be opened: " + why;
}

}  // namespace

const char* const kHelpHint = "Try 'varnel-station --help'.";
// How long a headless run waits to hear of its label: above a printer's connect and write time-outs.
constexpr qint64 kLabelWaitMs = 20000;

QJsonObject refusalJson(const std::string& command, int code, const std::string& message)
{
    return {{"command", command.empty() ? QJsonValue() : QJsonValue(text(command))},
            {"verdict", verdictOf(code)},
            {"exitCode", code},
            {"message", text(message)},
            {"steps", QJsonArray()},
            {"lines", QJsonArray()},
            {"board", QJsonValue()},
            {"logRow", QJsonValue()},
            {"logFile", QJsonValue()}};
}

void printJson(std::ostream& out, const QJsonObject& object)
{
    out << QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString() << std::flush;
}

int runHeadless(const Options& o, std::ostream& out, std::ostream& err, const std::string& appDir, sim::Bench* bench)
{
    std::vector<std::string> lines;  // outlives the window, which may still report while it goes
    struct LabelHeard {
        qint64 request;
        label::LabelEvent event;
        QString reason;
    };
    std::vector<LabelHeard> labelsHeard;  // what the spooler told, in order
    // Labels go out only when the run asks for them; a run that does not
    // leaves labels of earlier runs waiting rather than cut one off mid-send.
    StationResults::startLabelsWithWindow = o.label || o.headless == "label";
    struct WindowDefault {
        ~WindowDefault() { StationResults::startLabelsWithWindow = true; }
    } windowDefault;  // after the window has gone
    Drivers drivers(o, bench);
    TSDIAppFormOptions formOptions{};
    formOptions.appDir = appDir;
    if (drivers.bench())
        formOptions.slotMappings = simulatedSlots(*drivers.bench(), o);
    TSDIAppForm form(nullptr, formOptions);
    form.waitForDiscovery();  // the start-up's pass, before the run's output begins
    StationResults& results = *form.results();
    results.WaitForStore();  // the start-up's comparison with the log, whose lines are the start's too
    results.printLabels = false;  // the run queues its board's label itself, and hears what became of it
    if (label::LabelSpooler* spooler = results.Labels())
        QObject::connect(spooler, &label::LabelSpooler::labelEvent, spooler,
                         [&labelsHeard](const QString&, label::LabelEvent e, const QString& why, qint64 request) {
                             labelsHeard.push_back({request, e, why});
                         });

    // The start-up's own lines (device count, read-back) stay in the window;
    // the operation's lines are the run's output.
    const bool echo = !o.json && o.headless != "list" && o.slotList.empty();  // a list prints one row per device instead
    form.onMemoLine = [&](const std::string& line) {
        lines.push_back(line);
        if (echo)
            out << line << '\n' << std::flush;
    };

    const std::uintmax_t logBefore = fileSize(LogPath);
    QJsonObject result{{"command", text(o.headless)}};
    std::vector<std::string> after;  // printed after the message lines
    std::optional<BoardSeen> board;
    std::optional<QJsonObject> figures;  // a test's, once it ran
    std::string diagnosis;           // standard error's line, when not the message
    bool counterfeit = false;        // a programming's board took the write and showed another

    // Every way out: a line on standard error for a refusal or a run the
    // station could not carry out, then the output, exactly once.
    auto finish = [&](int code, const std::string& message) {
        if (code == kUsage || code == kNotOpened)
            err << "varnel-station: " << (diagnosis.empty() ? message : diagnosis) << '\n';
        if (code == kUsage)
            err << kHelpHint << '\n';
        if (!o.json) {
            for (const std::string& line : after)
                out << line << '\n';
            out << std::flush;
            return code;
        }
        QJsonArray steps, messages;
        for (const std::string& line : lines) {
            messages.append(text(line));
            if (const QJsonObject s = stepOf(line); !s.isEmpty())
                steps.append(s);
        }
        result["verdict"] = counterfeit && code == kBoardFailed ? "counterfeit-suspect" : verdictOf(code);
        result["exitCode"] = code;
        result["message"] = text(message);
        result["steps"] = steps;
        result["lines"] = messages;
        if (o.headless != "list" && o.headless != "teach")
            result["board"] = board ? QJsonValue(boardJson(*board)) : QJsonValue();
        if (o.headless == "test")
            result["figures"] = figures ? *figures : QJsonObject();
        const std::string row = appendedRow(LogPath, logBefore);
        result["logRow"] = row.empty() ? QJsonValue() : QJsonValue(text(row));
        result["logFile"] = text(LogPath);
        printJson(out, result);
        return code;
    };

    // A profile that is no profile is refused before anything is touched:
    // loading it would program the built-in defaults.
    if (o.headless == "program" && !o.profile.empty()) {
        if (const std::string problem = ProfileFileProblem(o.profile); !problem.empty())
            return finish(kUsage, "profile " + o.profile + " not loaded: " + problem);
    }
    if (o.headless != "list" && o.headless != "teach" && o.headless != "label" && o.slotList.empty() &&
        static_cast<std::uint32_t>(o.index) >= form.DeviceCount) {
        board.emplace().index = o.index;
        return finish(kNotOpened, "no device at index " + std::to_string(o.index) + " (" +
                                      std::to_string(form.DeviceCount) + " found)");
    }
    const std::string notOpened = "the board at index " + std::to_string(o.index) + " could not be opened";

    // The spooler's first word on a request, within the printers' time-outs.
    auto waitForLabel = [&](qint64 request) -> std::optional<LabelHeard> {
        QElapsedTimer waited;
        waited.start();
        for (;;) {
            for (const LabelHeard& heard : labelsHeard)
                if (heard.request == request)
                    return heard;
            if (waited.elapsed() > kLabelWaitMs)
                return std::nullopt;
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
        }
    };
    // Queues the label of a passed board and ends the run with what became
    // of it; a board that passed keeps exit 0 only once its label is out. The
    // label command reprints a board that has its label; a PASS does not.
    auto printLabel = [&](const QString& serial, const std::string& passed, bool reprints) {
        QJsonObject labelJson{{"serial", serial}, {"printed", false}, {"reason", QJsonValue()}};
        auto end = [&](int code, const std::string& message, const QString& reason) {
            labelJson["reason"] = reason.isEmpty() ? QJsonValue() : QJsonValue(reason);
            result["label"] = labelJson;
            return finish(code, message);
        };
        QString why;
        std::optional<LabelHeard> heard;
        for (const bool reprint : {false, true}) {
            qint64 request = 0;
            switch (results.PrintLabel(serial, reprint, &why, &request)) {
            case StationResults::LabelRefusal::NoSection:
            case StationResults::LabelRefusal::BadSection:
                return end(kUsage, "label not printed: " + why.toLocal8Bit().toStdString(), why);
            case StationResults::LabelRefusal::None: break;
            }
            heard = waitForLabel(request);
            if (!heard || heard->event != label::LabelEvent::AlreadyPrinted || !reprints)
                break;
        }
        if (!heard)
            return end(kNotOpened, "label not printed within " + std::to_string(kLabelWaitMs / 1000) +
                                       " s; it waits in the results store", QString());
        const std::string reason = heard->reason.toLocal8Bit().toStdString();
        switch (heard->event) {
        case label::LabelEvent::Printed:
            labelJson["printed"] = true;
            labelJson["where"] = heard->reason;
            return end(kPass, passed.empty() ? "label printed: " + reason : passed, QString());
        case label::LabelEvent::Waiting:
            return end(kNotOpened, "label waiting: " + reason, heard->reason);
        case label::LabelEvent::AlreadyPrinted:
            return end(kPass, passed, QStringLiteral("the board has its label already"));
        case label::LabelEvent::Refused:
            return end(kBoardFailed, "label not printed: " + reason, heard->reason);
        default:
            return end(kNotOpened, "label not printed: " + reason, heard->reason);
        }
    };

    if (o.headless == "label") {
        result["serial"] = text(o.serial);
        return printLabel(text(o.serial), std::string(), true);
    }

    if (o.headless == "list") {
        QJsonArray devices;
        int code = kPass;
        after.push_back(std::to_string(form.DeviceCount) + " USB device(s) found");
        for (std::uint32_t i = 0; i < form.DeviceCount; ++i) {
            // Read here, on the command line's own thread: no window waits on it.
            const DeviceSeen seen = SeeDevice(static_cast<int>(i));
            form.DeviceIndex = static_cast<std::int32_t>(i);
            form.showSeen(seen);
            const bool read = seen.read.opened && seen.read.read;
            if (ResultFlags.OpenFailed == 1)
                code = std::max<int>(code, kNotOpened);
            else if (!read)
                code = std::max<int>(code, kBoardFailed);
            BoardSeen b = readBack(form, static_cast<int>(i), read);
            b.location = seen.location;
            devices.append(boardJson(b));
            after.push_back(std::to_string(i) + '\t' + b.chip.value_or("") + '\t' + b.serialNumber.value_or("") +
                            '\t' + (b.vid < 0 ? std::string() : hex4(b.vid) + ':' + hex4(b.pid)) + '\t' +
                            b.manufacturer.value_or("") + '\t' + b.description.value_or("") + '\t' + seen.location);
        }
        result["deviceCount"] = static_cast<int>(form.DeviceCount);
        result["devices"] = devices;
        return finish(code, after.front());
    }

    if (o.headless == "teach") {
        // The passes watch the bus while the operator seats the boards.
        if (!form.startTeach())
            return finish(kUsage, lines.empty() ? "the slots cannot be taught" : lines.back());
        int taught = 0;
        QElapsedTimer waited;
        waited.start();
        while (form.teaching() && waited.elapsed() < o.teachWaitMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
            if (const int now = static_cast<int>(form.teachLearnt()); now != taught) {
                taught = now;
                waited.restart();  // each slot gets its own wait
            }
        }
        form.waitForDiscovery();
        const auto& outcome = form.teachOutcome();
        QJsonObject slotsTaught;
        for (const auto& [number, location] : outcome.learnt)
            slotsTaught[QString::number(number)] = text(location);
        result["slots"] = slotsTaught;
        if (form.teaching()) {
            const std::string wait = o.teachWaitMs % 1000 == 0 ? std::to_string(o.teachWaitMs / 1000) + " s"
                                                               : std::to_string(o.teachWaitMs) + " ms";
            const std::string why =
                "no board was seated in slot " + std::to_string(form.teachSlot()) + " within " + wait;
            form.stopTeach();
            return finish(kNotOpened, why);
        }
        if (!outcome.saved)
            return finish(kNotOpened, lines.back());
        return finish(kPass, lines.back());
    }

    if (o.headless == "read") {
        form.DeviceIndex = o.index;
        form.readClick(form.read);
        form.waitForSlot();
        const SlotOutcome& outcome = form.lastOutcome();
        const bool read = outcome.read.opened && outcome.read.read;
        board = outcome.board;
        board->index = o.index;
        if (!outcome.read.opened)
            return finish(kNotOpened, notOpened);
        if (!read)
            return finish(kBoardFailed, "the board's EEPROM could not be read");
        const BoardSeen& b = *board;
        after = {"Manufacturer: " + *b.manufacturer, "Manufacturer ID: " + *b.manufacturerId,
                 "Description: " + *b.description,   "Serial number: " + *b.serialNumber,
                 "VID: " + hex4(b.vid),              "PID: " + hex4(b.pid),
                 "Chip: " + b.chip.value_or("unknown")};
        return finish(kPass, "EEPROM read");
    }

    if (o.headless == "program") {
        form.DeviceIndex = o.index;
        if (!o.profile.empty()) {
            // "Load Settings" with the file chosen in its dialog.
            const std::string chosen = QFileInfo(text(o.profile)).absoluteFilePath().toLocal8Bit().toStdString();
            const auto previous = TOpenDialog::Executor;
            TOpenDialog::Executor = [&chosen](TOpenDialog& d) {
                d.FileName = text(chosen);
                return true;
            };
            form.loadBtnClick(form.loadBtn);
            TOpenDialog::Executor = previous;
            if (SettingsPath != chosen)  // refused after all: changed since it was looked at
                return finish(kUsage, "profile " + o.profile + " not loaded");
        }
        if (!o.slotList.empty())
            return runSlots(o, form, out, err);
        form.CheckBox2->setChecked(true);
        form.writeClick(form.write);
        form.waitForSlot();
        const SlotOutcome& outcome = form.lastOutcome();
        if (outcome.program.refused) {  // a station fault: no device was touched
            for (const std::string& line : lines)
                if (line.rfind("Serial ledger not writable", 0) == 0)
                    return finish(kNotOpened, line);
            return finish(kNotOpened, "serial ledger not writable");
        }
        board = programmed(outcome, o.index, !outcome.program.openFailed);
        if (outcome.program.openFailed)
            return finish(kNotOpened, notOpened);
        counterfeit = outcome.program.counterfeit;
        if (counterfeit) {  // the message is the line naming what the clone lost, not a note after it
            for (auto line = lines.rbegin(); line != lines.rend(); ++line)
                if (line->rfind("Programming EEPROM... ", 0) == 0)
                    return finish(kBoardFailed, *line);
        }
        if (!outcome.program.ok)
            return finish(kBoardFailed, lines.empty() ? "programming failed" : lines.back());
        after.push_back("Serial number: " + board->serialNumber.value_or(""));
        const std::string passed = "programmed serial number " + board->serialNumber.value_or("");
        if (o.label)
            return printLabel(text(board->serialNumber.value_or("")), passed, false);
        return finish(kPass, passed);
    }

    // test
    if (!o.slotList.empty())
        return runSlots(o, form, out, err);
    if (!o.model.empty())
        form.RX401Click(actionCalled(form.Device1, o.model));
    if (!o.port.empty())
        form.COM41Click(actionCalled(form.ComPort1, o.port));
    result["model"] = text(form.DeviceModel);
    result["port"] = text(form.ComPortName);
    if (!TSDIAppForm::isRx40(form.DeviceModel))
        return finish(kUsage, "the model " + form.DeviceModel + " is not tested on the fixture (--model RX-40)");
    form.DeviceIndex = o.index;
    form.ProgramBitBtnClick(form.ProgramBitBtn);
    form.waitForSlot();
    const SlotOutcome& outcome = form.lastOutcome();
    board = outcome.board;
    board->index = o.index;
    figures = figuresJson(outcome.test.figures);
    if (outcome.outcome == Outcome::Error) {
        if (outcome.test.portNotOpened)
            diagnosis = portNotOpened(drivers, form.ComPortName);
        return finish(kNotOpened, outcome.banner);
    }
    if (outcome.outcome == Outcome::Pass && o.label)
        return printLabel(text(board->serialNumber.value_or("")), outcome.banner, false);
    return finish(outcome.outcome == Outcome::Pass ? kPass : kBoardFailed, outcome.banner);
}

}  // namespace varnel::cli
