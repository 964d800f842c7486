// Labels waiting for their printer, kept in the results store, and the prints
// made of each serial. The store is the spool: a label queued here survives a
// restart, and a job is handed to its printer only while it is marked
// 'sending', so a restart never sends a label twice.
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <optional>

namespace varnel::results {

// One label ready for its printer: the whole job as the printer takes it (ZPL
// text or a PNG image), rendered when it was queued.
struct LabelJob {
    qint64 id = 0;
    QString serial;
    QString model;
    QString printer;  // the [Label] Printer= it goes to
    QByteArray data;
    int printNo = 1;  // 1 the board's first label, 2 its first reprint, ...
    bool reprint = false;
    int attempts = 0;
};

// The newest PASS of a serial in the store's results: what its label shows.
struct PassedBoard {
    QString serial;
    QString model;
    QString description;
    QString finishedUtc;  // ISO 8601, as the record holds it
};
// What a label may show of a serial. No board, with the reason, when the
// serial has no PASS or when its newest programming did not pass: a board
// that failed its verify or its 8E1 loop, or took the write like a clone, is
// no good board whatever a fixture test says of it afterwards.
struct PassLookup {
    std::optional<PassedBoard> board;
    bool storeFault = false;  // the store could not be read: no word on the board
    QString why;
};
PassLookup LastPass(QSqlDatabase db, const QString& serial);

enum class LabelQueued { Queued, AlreadyPrinted, NotStored };

// States of a spool row: waiting (to be sent), sending (handed to the printer,
// not yet confirmed), printed, unconfirmed (a restart found it sending: it may
// or may not have printed, so it is not sent again), failed (refused for good).
namespace label_state {
inline constexpr const char* kWaiting = "waiting";
inline constexpr const char* kSending = "sending";
inline constexpr const char* kPrinted = "printed";
inline constexpr const char* kUnconfirmed = "unconfirmed";
inline constexpr const char* kFailed = "failed";
}  // namespace label_state

// Calls on a store connection of the calling thread (OpenStoreDatabase).
class LabelSpool {
public:
    explicit LabelSpool(QSqlDatabase db) : m_db(db) {}

    // Creates label_spool and label_prints when the store has none yet.
    bool EnsureTables(QString* reason);

    // Queues a label. A first label (reprint false) is queued once per serial:
    // a board with a label queued or printed already gives AlreadyPrinted.
    // printNo and id of `job` are set here.
    LabelQueued Enqueue(LabelJob& job, const QString& queuedUtc, QString* reason);

    // The oldest waiting label after id `after`.
    std::optional<LabelJob> NextWaiting(qint64 after);
    // Before the job goes to its printer: false when another station's spooler
    // took it meanwhile.
    bool MarkSending(qint64 id);
    // The printer took it: the spool row and a row of label_prints.
    bool MarkPrinted(const LabelJob& job, const QString& printedUtc, const QString& where);
    // Not sent: waits for the next try.
    bool MarkWaiting(qint64 id, const QString& reason);
    bool MarkFailed(qint64 id, const QString& reason);
    // Part of it may have reached the printer: never sent again by itself.
    bool MarkUnconfirmed(qint64 id, const QString& reason);
    // At start: labels left 'sending' by a run that ended mid-send become
    // 'unconfirmed'. Returns how many.
    int SettleInterrupted();

    int CountWaiting();
    // Prints of a serial that reached their printer; reprints of them.
    int PrintCount(const QString& serial);
    int ReprintCount(const QString& serial);
    // The state of the newest spool row of a serial; empty when none.
    QString LastState(const QString& serial, QString* reason = nullptr);

private:
    bool SetState(qint64 id, const char* state, const QString& reason, bool countAttempt);

    QSqlDatabase m_db;
};

}  // namespace varnel::results
