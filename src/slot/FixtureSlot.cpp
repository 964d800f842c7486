#include "slot/FixtureSlot.h"

#include <QThread>

#include <mutex>

#include "codec/Texts.h"
#include "log/ProductionLog.h"
#include "results/record.h"

namespace {

constexpr const char* kProgrammingStep = "Programming EEPROM";

const char* Mark(std::uint8_t ok) { return ok == 1 ? "OK" : "X"; }

const char* VerdictOf(Outcome outcome)
{
    using namespace varnel::results;
    return outcome == Outcome::Pass ? kVerdictPass : outcome == Outcome::Fail ? kVerdictFail : kVerdictError;
}

// The row's texts: the board's, as the operation names it; the IDs the profile's.
productionlog::RowFields RowOf(const SlotJob& job, const RecordBoard& board, bool passed)
{
    productionlog::RowFields f;
    f.date = productionlog::DateText(varnel::CurrentClock().UtcNow());
    f.serial = board.serial.c_str();
    f.passed = passed;
    f.manufacturer = board.manufacturer.c_str();
    f.description = board.description.c_str();
    f.vid = job.profile.data.VendorId;
    f.pid = job.profile.data.ProductId;
    return f;
}

// Writes the run's row; a line saying what was not written goes to warnings.
void WriteRunRow(const SlotJob& job, const productionlog::RowFields& f, SlotOutcome& out,
                 std::vector<std::string>& warnings)
{
    // Rows of the station's slots go one at a time, the header block first.
    static std::mutex rows;
    const std::lock_guard lock(rows);
    const bool header = job.logHeader && (!job.headerToken || job.headerToken->exchange(false));
    const productionlog::Written w = productionlog::WriteRow(job.logPath, f, header);
    out.headerTried = header;
    for (const std::string* warning : {&w.headerWarning, &w.rowWarning})
        if (!warning->empty())
            warnings.push_back(*warning);
    out.logRow = w.row;
    out.logOffset = w.offset;
}

// Stores the run's record: an ERROR has no row. Why it was not stored goes to warnings.
void StoreRunRecord(SlotRecord& record, const SlotJob& job, Outcome outcome, bool testRow, const RecordBoard& named,
                    const SlotOutcome& out, std::vector<std::string>& warnings)
{
    const bool error = outcome == Outcome::Error;
    // A board that took a write and showed another is a suspected clone, not a plain failure.
    const bool counterfeit = outcome == Outcome::Fail && out.program.counterfeit;
    const QString reason = record.Store(counterfeit ? varnel::results::kVerdictCounterfeit : VerdictOf(outcome), testRow, named, job.selection.model, job.selection.comPort,
                                        error ? std::string() : out.logRow, job.logPath, error ? -1 : out.logOffset);
    if (!reason.isEmpty())
        warnings.push_back("Result not stored: " + reason.toLocal8Bit().toStdString());
}

// Where the board sits, when the driver tells: the USB port chain of the
// list entry the operation used.
void NoteLocation(const SlotJob& job, SlotOutcome& out)
{
    if (!job.selection.location.empty()) {
        out.board.location = job.selection.location;
        return;
    }
    std::string location;
    if (varnel::DeviceLocation(job.selection.deviceIndex, &location) == FT_OK)
        out.board.location = location;
}

}  // namespace

FixtureSlot::FixtureSlot(int id, QObject* parent) : QObject(parent), m_id(id)
{
    static const int registered = qRegisterMetaType<SlotOutcome>();
    (void)registered;
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("slot %1").arg(id));
    m_worker = new QObject;
    m_worker->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread->start();
}

FixtureSlot::~FixtureSlot()
{
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool FixtureSlot::Start(SlotOperation operation, SlotJob job)
{
    bool idle = false;
    if (!m_busy.compare_exchange_strong(idle, true))
        return false;
    QMetaObject::invokeMethod(
        m_worker,
        [this, operation, job = std::move(job)] {
            // A virtual clock of the tests moves on only when this thread,
            // too, waits on it: the sequence's times stay exact beside others.
            const varnel::Clock::Participant taking(varnel::CurrentClock());
            SlotOutcome out = operation == SlotOperation::Read      ? Read(job)
                              : operation == SlotOperation::Program ? Program(job)
                                                                    : Test(job);
            NoteLocation(job, out);
            m_busy = false;
            emit finished(out);
        },
        Qt::QueuedConnection);
    return true;
}

SlotOutcome FixtureSlot::Read(const SlotJob& job)
{
    SlotOutcome out;
    out.operation = SlotOperation::Read;
    out.board.index = job.selection.deviceIndex;
    Status("Read EEPROM");
    Busy("Busy...");
    out.read = ReadBoardAt(job.selection.Board());
    if (!out.read.opened || !out.read.read) {
        if (!out.read.opened)
            Status("COM port error");
        Line("Reading EEPROM... ERROR");
        out.banner = "Error reading EEPROM";
        Banner(out.banner, BannerColor::Red);
        out.outcome = out.read.opened ? Outcome::Fail : Outcome::Error;
        return out;
    }
    Line("Reading EEPROM... OK");
    out.chipText = ChipTypeAt(job.selection.Board());
    out.board.manufacturer = out.read.manufacturer;
    out.board.manufacturerId = out.read.manufacturerId;
    out.board.description = out.read.description;
    out.board.serialNumber = out.read.serial;
    out.board.vid = out.read.vid;
    out.board.pid = out.read.pid;
    if (out.chipText != "FT Open failed" && out.chipText != "FT GetDeviceType FAILED!")
        out.board.chip = out.chipText;
    out.banner = "Reading EEPROM.. OK";
    Banner(out.banner, BannerColor::Lime);
    out.outcome = Outcome::Pass;
    return out;
}

SlotOutcome FixtureSlot::Program(const SlotJob& job)
{
    SlotOutcome out;
    out.operation = SlotOperation::Program;
    SlotRecord record(job.results);
    record.Begin();
    Status("Program Started");
    Busy("Busy...");
    Banner(kProgrammingStep, BannerColor::Lime);

    ProgramResult& p = out.program;
    {
        // A board of a model the fixture is wired for has its UART tried on
        // the fixture's port after the write; slots sharing that port take turns.
        const std::string loopbackPort =
            TestedOnFixture(job.selection.model) ? job.selection.comPort : std::string();
        std::vector<std::string> held;
        if (job.locks && job.usbInTurn)
            held.push_back(ResourceLocks::kUsbBus);
        if (job.locks && job.sharedPort && !loopbackPort.empty())
            held.push_back(loopbackPort);
        ResourceLocks::Held locks;
        if (!held.empty())
            locks = job.locks->Take(held);
        p = ProgramBoard(job.selection.Board(), job.profile, job.lastSerial, record, *this, loopbackPort);
    }
    out.board = p.board;
    record.NoteBoard(p.board);
    // Lines about the row and the record follow the verdict line.
    std::vector<std::string> held = p.warnings;
    RecordBoard named{p.serial, job.profile.description, job.profile.manufacturer, job.profile.data.VendorId,
                      job.profile.data.ProductId};
    auto writeRow = [&](bool passed) {
        productionlog::RowFields f = RowOf(job, named, passed);
        f.eeprom = Mark(p.ok ? 1 : 0);
        WriteRunRow(job, f, out, held);
    };
    // The row names the IDs the profile wrote; the record the board's own: those
    // once the write held, else what the board enumerated with before it.
    RecordBoard stored = named;
    if (!p.kept && p.board.vid >= 0) {
        stored.vid = p.board.vid;
        stored.pid = p.board.pid;
    }
    auto store = [&](Outcome outcome) { StoreRunRecord(record, job, outcome, false, stored, out, held); };

    std::string line = std::string(kProgrammingStep) + (p.ok ? "... OK" : "... ERROR");
    if (p.ok) {
        writeRow(true);
        store(Outcome::Pass);
        out.outcome = Outcome::Pass;
    } else if (p.refused) {
        Status("Serial ledger not writable");  // no row, and no store to hold a record
        out.outcome = Outcome::Error;
    } else if (p.openFailed) {
        Status("COM port error");
        if (!p.error.empty())
            held.push_back(varnel::CleanText(p.error));  // the driver's reason, after the line
        store(Outcome::Error);
        out.outcome = Outcome::Error;
    } else {
        writeRow(false);
        store(Outcome::Fail);
        out.outcome = Outcome::Fail;
        if (!p.error.empty())
            line += ": " + varnel::CleanText(p.error);
    }
    Line(line);
    for (const std::string& h : held)
        Note(h);
    if (p.ok) {
        Status(line);
        out.banner = kProgrammingStep;
    } else {
        Busy("");
        out.banner = p.counterfeit ? "Counterfeit suspected" : "Programming failed";
        Banner(out.banner, BannerColor::Red);
    }
    out.steps.push_back({kProgrammingStep, p.ok, 0});
    return out;
}

SlotOutcome FixtureSlot::Test(const SlotJob& job)
{
    SlotOutcome out;
    out.operation = SlotOperation::Test;
    SlotRecord record(job.results);
    record.Begin();

    FixtureTestResult& t = out.test;
    {
        // Every step of the test drives the COM port: slots sharing it take turns.
        ResourceLocks::Held port;
        if (job.locks && job.sharedPort)
            port = job.locks->Take({job.selection.comPort});
        t = RunFixtureTest(job.selection.comPort, job.selection.Board(), *this, job.quality);
    }
    // A board pulled from its slot during the test is not a bad board.
    if (t.Ran() && !t.Passed() && job.mappedSlot && t.boardLost) {
        t.notRunReason = "the board left slot " + std::to_string(job.slotNumber);
    }
    out.board = t.board;
    out.steps = t.steps;
    record.NoteBoard(t.board);
    record.AddSteps(t.steps);
    record.SetFigures(t.figures);
    const RecordBoard named{t.board.serialNumber.value_or(""), t.board.description.value_or(""),
                            t.board.manufacturer.value_or(""), job.profile.data.VendorId, job.profile.data.ProductId};

    auto writeRow = [&](bool passed) {
        productionlog::RowFields f = RowOf(job, named, passed);
        f.dtr = Mark(t.DtrOk);
        f.rts = Mark(t.RtsOk);
        f.cts = Mark(t.CtsOk);
        f.dsr = Mark(t.DsrOk);
        f.rx300 = Mark(t.RxTx300Ok);
        f.rx115200 = Mark(t.RxTx115200Ok);
        std::vector<std::string> warnings;
        WriteRunRow(job, f, out, warnings);
        for (const std::string& w : warnings)
            Note(w);
    };
    // A test's lines about the row and the record come as they happen.
    auto store = [&](Outcome outcome) {
        std::vector<std::string> warnings;
        StoreRunRecord(record, job, outcome, true, named, out, warnings);
        for (const std::string& w : warnings)
            Note(w);
    };

    if (t.Passed()) {
        writeRow(true);
        store(Outcome::Pass);
        Status("Test finished without errors");
        Busy("");
        out.banner = "Test passed";
        Banner(out.banner, BannerColor::Lime);
        out.outcome = Outcome::Pass;
    } else if (!t.Ran()) {
        // Not the board's fault: no log row, whose TEST column knows only
        // PASS and FAIL, and a banner that no operator takes for a bad board.
        store(Outcome::Error);
        Status(t.openFailed ? "COM port error" : "Error reading EEPROM");
        Busy("");
        out.banner = "Test not run: " + t.notRunReason;
        Banner(out.banner, BannerColor::Yellow);
        out.outcome = Outcome::Error;
    } else {
        writeRow(false);
        store(Outcome::Fail);
        Status("Test finished with errors");
        Busy("");
        out.banner = "Test failed";
        Banner(out.banner, BannerColor::Red);
        out.outcome = Outcome::Fail;
    }
    return out;
}
