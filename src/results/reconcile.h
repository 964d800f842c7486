// Keeps the production log and the results store together. The log row is
// written first and the record after it, so a station stopped between the
// two (killed, a full disk, a locked store) leaves a row without a record.
// Comparing the log with the store gives each such row a record rebuilt from
// the row, marked recovered, and settles the reservations whose programming
// the log shows. The comparison goes on from where it last stopped, so a
// long log costs nothing at the next start.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace varnel::results {

class ResultStore;
struct LockWait;

// One row of the production log as the log holds it.
struct LoggedRow {
    qint64 offset = 0;  // of the row's first byte in the file
    QByteArray row;     // the row's bytes without the line end
    QString kind;       // kKindProgram or kKindTest
    QString verdict;    // kVerdictPass or kVerdictFail
    QString finishedUtc;  // the row's date, as IsoUtc writes it
    QByteArray serial;
    QByteArray manufacturer;
    QByteArray description;
    int vid = 0;
    int pid = 0;
};

// Which file a log was and how far it has been compared.
struct LogMark {
    QString fileId;          // "device:inode" of the file
    qint64 headLength = 0;   // the first bytes that tell the file again
    QString headSha256;      // their SHA-256
    qint64 offset = 0;       // just after the last whole line taken
    bool operator==(const LogMark&) const = default;
};

// What a record rebuilt from a row says beyond the row.
struct RecoveredTexts {
    QString station;
};

struct ReconcileOutcome {
    bool ok = false;
    QString error;
    int recovered = 0;  // rows that got a rebuilt record
    int matched = 0;    // rows whose record was there
    int settled = 0;    // reservations given the outcome of their row
    // Nothing written: the folder is short of room (error says how short),
    // which the production log has first claim on.
    bool noRoom = false;
};

// The mark left by the last comparison with the log at logPath; nullopt when
// there is none (or the store cannot be read).
std::optional<LogMark> ReconciledMark(ResultStore& store, const QString& logPath);

// Gives every row without its record a recovered one and settles reserved
// serials of programming rows, then stores `mark` as how far the log at
// logPath is compared. One write transaction: another station comparing the
// same log at once waits, then finds the rows taken. No rows and the mark
// stored already: nothing is written, and no lock is taken. Refused (noRoom)
// when the store's folder is short of room (RoomForStore).
// `wait`: how the write waits for another connection's lock (null: the busy
// time-out); the same for the calls below.
ReconcileOutcome Reconcile(ResultStore& store, const QString& logPath, const QList<LoggedRow>& rows,
                           const LogMark& mark, const RecoveredTexts& texts, const LockWait* wait = nullptr);

// Reservations still 'reserved' from before `beforeUtc` whose programming no
// row shows: marked 'abandoned' (still never given out again). Returns how
// many, or -1 when the store could not be written.
int AbandonReservations(ResultStore& store, const QString& beforeUtc, const LockWait* wait = nullptr);

struct MergeOutcome {
    bool ok = false;
    bool merged = false;  // false when the store was merged before
    int records = 0;      // records new to this store
    int serials = 0;      // serials new to this ledger
    QString error;
};

// Merges the store file at `path` (one a station kept beside an earlier log)
// into `store`: records with their steps, and serials, each only when new.
// Remembered by path and file, so it is merged once. Refused when the folder
// would be left short of room by as much as the earlier store holds.
MergeOutcome MergeStore(ResultStore& store, const QString& path, const LockWait* wait = nullptr);

// "device:inode" of a file; empty when it cannot be read.
QString FileIdentity(const QString& path);

}  // namespace varnel::results
