// A headless panel run: the slots listed test (or program) their boards
// together, and each slot's outcome is told on its own line.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <map>

#include "app/SDIMain.h"
#include "cli/station.h"

namespace varnel::cli {

namespace {

// Station strings are in the local 8-bit encoding and JSON needs Unicode. Going through c_str()
// ends the text at the first zero byte.
QString text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

// An absent value becomes JSON null, while a present but empty string stays "", so a reader can
// tell the two apart.
QJsonValue orNull(const std::optional<std::string>& s) { return s ? QJsonValue(text(*s)) : QJsonValue(); }

// Whatever is neither a pass nor a fail counts as a slot that could not run.
int codeOf(Outcome outcome)
{
    return outcome == Outcome::Pass ? kPass : outcome == Outcome::Fail ? kBoardFailed : kNotOpened;
}

const char* verdictOf(Outcome outcome)
{
    return outcome == Outcome::Pass ? "pass" : outcome == Outcome::Fail ? "fail" : "error";
}

// Refines a failed outcome only. The exit code stays that of a failed board, since codeOf does not
// look at the counterfeit flag.
const char* verdictOf(const SlotOutcome& out)
{
    if (out.outcome == Outcome::Fail && out.program.counterfeit)
        return "counterfeit-suspect";
    return verdictOf(out.outcome);
}

QJsonObject slotJson(const std::string& command, const SlotMapping& m, const SlotOutcome& out,
                     const std::vector<std::string>& lines, const std::string& runGroup)
{
    QJsonArray steps, messages;
    for (const StepResult& s : out.steps)
        steps.append(QJsonObject{{"step", text(s.name)}, {"outcome", s.ok ? "OK" : "ERROR"}, {"durationMs", qint64(s.durationMs)}});
    for (const std::string& l : lines)
        messages.append(text(l));
    const BoardSeen& b = out.board;
    // Writes a USB id as four lower-case hex digits, so 1027 becomes "0403"; a negative id becomes
    // null. The mask keeps the text to four digits, well inside the buffer.
    auto id = [](int v) {
        char t[8];
        std::snprintf(t, sizeof t, "%04x", static_cast<unsigned>(v) & 0xFFFFu);
        return v < 0 ? QJsonValue() : QJsonValue(QString::fromLatin1(t));
    };
    // After programming this is the serial number in the program result; after a test it is the
    // one read from the board. The "board" object below carries the board's own reading in either
    // case.
    const std::string serial = out.operation == SlotOperation::Program ? out.program.serial : b.serialNumber.value_or("");
    return {{"command", text(command)},
            {"slot", m.number},
            {"runGroup", text(runGroup)},
            {"port", text(m.comPort)},
            {"model", text(m.model)},
            {"location", text(m.location)},
            {"verdict", verdictOf(out)},
            {"exitCode", codeOf(out.outcome)},
            {"message", text(out.banner)},
            {"serialNumber", serial.empty() ? QJsonValue() : QJsonValue(text(serial))},
            {"board",
             QJsonObject{{"location", text(m.location)},
                         {"chip", orNull(b.chip)},
                         {"serialNumber", orNull(b.serialNumber)},
                         {"manufacturer", orNull(b.manufacturer)},
                         {"description", orNull(b.description)},
                         {"vid", id(b.vid)},
                         {"pid", id(b.pid)}}},
            {"steps", steps},
            {"lines", messages},
            {"logRow", out.logRow.empty() ? QJsonValue() : QJsonValue(text(out.logRow))}};
}

}  // namespace

// Checks that the whole request can run, starts the listed slots together, waits, then reports
// slot by slot and returns the worst exit code.
int runSlots(const Options& o, TSDIAppForm& form, std::ostream& out, std::ostream& err)
{
    // Used before a panel has started, so with --json the reader gets one refusal object and no
    // slot objects.
    auto refuse = [&](int code, const std::string& message) {
        err << "varnel-station: " << message << '\n';
        if (o.json)
            printJson(out, refusalJson(o.headless, code, message));
        return code;
    };
    // Asked before the hub is tested, so that a specific reason is preferred to the general "no
    // slots are set up".
    if (!form.slotsRefusal().empty())
        return refuse(kUsage, "slots not started: " + form.slotsRefusal());
    SlotHub* hub = form.hub();
    if (!hub)
        return refuse(kUsage, "no slots are set up: map them in the settings file's [Slots] section, or use --simulate");
    // The hub works by position, the user by slot number. With slots 2, 5 and 7 mapped in that
    // order, slot 5 is position 1.
    std::vector<int> positions;
    for (int number : o.slotList) {
        int at = -1;
        for (int i = 0; i < hub->Count(); ++i)
            if (hub->Mapping(i).number == number)
                at = i;
        // One unmapped slot refuses the run before any board has been touched.
        if (at < 0)
            return refuse(kUsage, "slot " + std::to_string(number) + " is not set up");
        positions.push_back(at);
    }

    std::map<int, std::vector<std::string>> lines;  // by position
    // Both signals are connected before testAll, so nothing sent while the panel starts is missed.
    QObject::connect(hub, &SlotHub::slotLine, hub, [&](int i, const QString& t) {
        lines[i].push_back(t.toLocal8Bit().toStdString());
    });
    std::vector<std::pair<int, SlotOutcome>> outcomes;
    QString summary;
    QObject::connect(hub, &SlotHub::panelFinished, hub,
                     [&](const QString& s, const std::vector<std::pair<int, SlotOutcome>>& o2) {
                         summary = s;
                         outcomes = o2;
                     });
    const SlotOperation op = o.headless == "program" ? SlotOperation::Program : SlotOperation::Test;
    if (!form.testAll(positions, op))
        return refuse(kNotOpened, "the slots could not be started");
    // The report below reads what panelFinished stored, so it has to come after this wait.
    form.waitForSlots();
    const std::string runGroup = hub->PanelGroup();

    int code = kPass;
    for (const auto& [number, outcome] : outcomes) {
        // Outcomes carry slot numbers while the collected lines are keyed by position, so the
        // position is looked up again.
        int at = 0;
        for (int i = 0; i < hub->Count(); ++i)
            if (hub->Mapping(i).number == number)
                at = i;
        // Works because the codes rise with severity, 0, 1, 3: a pass and a fail give 1, a fail
        // and a slot that could not run give 3.
        code = std::max(code, codeOf(outcome.outcome));
        if (o.json) {
            // Compact form keeps each object on a single line, so the output can be read line by
            // line.
            out << QJsonDocument(slotJson(o.headless, hub->Mapping(at), outcome, lines[at], runGroup))
                       .toJson(QJsonDocument::Compact)
                       .toStdString()
                << '\n';
        } else {
            const SlotMapping& m = hub->Mapping(at);
            out << "Slot " << number << " (" << m.comPort << ", " << m.location << "): " << outcome.banner << '\n';
        }
    }
    // Left out with --json, where a plain text line would break the stream of objects.
    if (!o.json)
        out << summary.toLocal8Bit().toStdString() << '\n';
    out << std::flush;
    // Here the summary goes to the error stream even with --json; a failed board alone does not
    // cause that.
    if (code == kNotOpened)
        err << "varnel-station: " << summary.toLocal8Bit().toStdString() << '\n';
    return code;
}

}  // namespace varnel::cli
