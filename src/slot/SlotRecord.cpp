#include "slot/SlotRecord.h"

#include <QDateTime>
#include <QFileInfo>

#include <algorithm>

#include "platform/clock.h"

using namespace varnel::results;

namespace {

QString Text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

// The station's clock, so that records and log rows tell the same time.
QString NowUtc()
{
    const std::int64_t ms = varnel::CurrentClock().NowNs() / 1000000;
    return IsoUtc(QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
}

}  // namespace

std::string SerialNumberFor(const std::string& prefix, std::uint32_t second)
{
    static const char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    char digits[7];
    for (int place = 5; place >= 0; --place) {
        digits[place] = kDigits[second % 36];
        second /= 36;
    }
    digits[6] = '\0';
    return prefix + digits;
}

std::string SerialPrefix(const std::string& id)
{
    // Hosts name ports and device paths after the serial, and a byte that is
    // not ASCII would reach the board's UTF-16 descriptor as another
    // character than the log and the ledger show.
    std::string out;
    for (const char c : id)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            out += c;
    return out;
}

void SlotRecord::Begin()
{
    m_startedUtc = NowUtc();
    m_steps.clear();
    m_figures.clear();
    m_chip.clear();
    m_boardVid = m_boardPid = -1;
    m_reservation = {};
}

void SlotRecord::AddStep(const StepResult& s)
{
    m_steps.append({static_cast<int>(m_steps.size()) + 1, Text(s.name), s.ok, s.durationMs});
}

void SlotRecord::AddSteps(const std::vector<StepResult>& steps)
{
    for (const StepResult& s : steps)
        AddStep(s);
}

void SlotRecord::NoteBoard(const BoardSeen& board)
{
    if (board.chip)
        m_chip = Text(*board.chip);
    m_boardVid = board.vid;
    m_boardPid = board.pid;
}

SerialReserved SlotRecord::Reserve(std::int64_t from, const std::string& prefix, std::string& serial,
                                   SlotProgress& progress)
{
    SerialReservation r;
    const std::shared_ptr<SerialLedger> ledger = m_context.ledger;
    if (ledger) {
        // The ledger makes the serials on its own thread, from the prefix as it is now.
        const std::shared_ptr<PendingReservation> pending = ledger->Start(from, [prefix](qint64 second) {
            return Text(SerialNumberFor(prefix, static_cast<std::uint32_t>(second)));
        });
        const varnel::Clock::WaitingElsewhere onTheLedger;
        pending->Wait();
        r = pending->Result();
    } else {
        r.reason = QStringLiteral("no results store");
    }
    const bool kept = !r.serial.isEmpty() && (r.storedLocally || r.checkedWithServer);
    if (!kept) {
        const std::string reason = (r.reason.isEmpty() ? QStringLiteral("unknown error") : r.reason).toLocal8Bit().toStdString();
        if (m_context.requireLedger) {
            progress.Note("Serial ledger not writable: " + reason);
            return SerialReserved::Refused;
        }
        progress.Note("Serial not reserved in the ledger: " + reason);
        return SerialReserved::NotInLedger;
    }
    serial = r.serial.toLocal8Bit().toStdString();
    m_reservation = r;
    if (ledger->ServerSet() && !r.checkedWithServer)
        progress.Note("Serial not checked against other stations");
    return SerialReserved::InLedger;
}

void SlotRecord::NotProgrammed()
{
    if (m_reservation.serial.isEmpty() || !m_context.ledger)
        return;
    // On the ledger's thread, after its reservation.
    m_context.ledger->MarkNotProgrammed(m_reservation);
    if (m_context.ledgerChanged)
        m_context.ledgerChanged();
}

QString SlotRecord::Store(const char* verdict, bool testRow, const RecordBoard& board, const std::string& model,
                          const std::string& comPort, const std::string& logRow, const std::string& logPath,
                          std::int64_t logOffset)
{
    ResultRecord r;
    r.kind = QString::fromLatin1(testRow ? kKindTest : kKindProgram);
    r.verdict = QString::fromLatin1(verdict);
    r.startedUtc = m_startedUtc.isEmpty() ? NowUtc() : m_startedUtc;
    r.finishedUtc = NowUtc();
    r.station = m_context.station;
    r.operatorName = m_context.operatorName;
    r.model = Text(model);
    r.comPort = Text(comPort);
    r.slot = m_context.slot;
    r.runGroup = m_context.runGroup;
    // A run the station could not carry out read no texts from its board.
    if (r.verdict != QLatin1String(kVerdictError)) {
        // The board as the log row names it, and as the bytes the board and
        // the log hold, which a shown text cannot give back.
        r.serial = Text(board.serial);
        r.description = Text(board.description);
        r.manufacturer = Text(board.manufacturer);
        r.serialBytes = QByteArray::fromStdString(board.serial);
        r.descriptionBytes = QByteArray::fromStdString(board.description);
        r.manufacturerBytes = QByteArray::fromStdString(board.manufacturer);
    }
    r.logRowBytes = QByteArray::fromStdString(logRow);
    // A test names the board in the fixture by what it reports of itself; a
    // programming by the IDs it wrote. 0: the board did not tell.
    r.vid = testRow ? std::max(m_boardVid, 0) : board.vid;
    r.pid = testRow ? std::max(m_boardPid, 0) : board.pid;
    r.chip = m_chip;
    r.profilePath = m_context.profilePath;
    r.profileSha256 = m_context.profileSha256;
    r.softwareVersion = QStringLiteral(VARNEL_VERSION);
    r.logRow = Text(logRow);
    if (logOffset >= 0) {
        r.logFile = QFileInfo(Text(logPath)).absoluteFilePath();  // as the comparison with the log names it
        r.logOffset = logOffset;
    }
    if (testRow) {
        r.steps = m_steps;
        r.figures = m_figures;
    } else if (!m_reservation.resultId.isEmpty() && r.serial == m_reservation.serial)
        r.id = m_reservation.resultId;  // the ledger's row of this serial waits for this record
    m_startedUtc.clear();
    m_steps.clear();
    m_figures.clear();

    if (!m_context.ledger)
        return QStringLiteral("no results store");
    // On the ledger's thread: a store another station holds locked waits there.
    const std::shared_ptr<PendingWrite> pending = m_context.ledger->StartWrite(std::move(r));
    const varnel::Clock::WaitingElsewhere onTheLedger;
    pending->Wait();
    const StoreOutcome out = pending->Result();
    if (m_context.recordStored)
        m_context.recordStored(static_cast<bool>(out));
    if (!out) {
        const QString reason = out.reason.isEmpty() ? QStringLiteral("unknown error") : out.reason;
        // Said once: the ledger's tries that follow say nothing.
        if (out.waiting)
            return reason + QStringLiteral("; the record waits and is stored as soon as the store is free");
        return reason;
    }
    return {};
}
