// The station's own results store: varnel-results.sqlite in the station's
// data folder. It is the source of truth; a shared server only gets copies.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QString>

#include <functional>
#include <optional>

#include "results/record.h"

namespace varnel::results {

struct StoreOutcome {
    bool stored = false;
    QString reason;  // why not; the window shows "Result not stored: " + reason
    // Another connection held the write lock for the whole wait: the same
    // write may well go through a moment later.
    bool locked = false;
    // Not stored yet, but kept by the ledger, which writes it once the store
    // is free (SerialLedger::StartWrite).
    bool waiting = false;
    explicit operator bool() const { return stored; }
};

// One connection to the store, used on the thread that created the object.
// Each object has its own connection name, so several may live in a process.
class ResultStore {
public:
    static constexpr const char* kFileName = "varnel-results.sqlite";

    explicit ResultStore(const QString& folder);
    ~ResultStore();
    ResultStore(const ResultStore&) = delete;
    ResultStore& operator=(const ResultStore&) = delete;

    QString Path() const { return m_path; }
    // Opens the file (and creates the tables) if it is not open yet; a store
    // that failed to open tries again at every call.
    bool Open();
    bool IsOpen() const { return m_open; }
    QString OpenError() const { return m_openError; }
    // For ResultQueries and the ledger, on this object's thread.
    QString ConnectionName() const { return m_connection; }
    QSqlDatabase Database() const;

    // One transaction: the record, its steps, and for a programming the state
    // of its serial in the ledger ("programmed" or "failed"). A serial the
    // ledger reserved is changed only by the record whose id it was reserved
    // for; a serial programmed without a reservation enters the ledger unless
    // another reservation holds it. A record rebuilt from the same log row
    // meanwhile is replaced, keeping its id. Refused when the folder is short
    // of room (RoomForStore).
    StoreOutcome Write(const ResultRecord& record);
    std::optional<ResultRecord> Read(const QString& id);
    // Records not yet on the server; -1 when the store cannot be read.
    int WaitingForServer();

private:
    QString m_path;
    QString m_connection;
    bool m_open = false;
    QString m_openError;
};

// Free room the store leaves in its folder: the production log has first
// claim on the disk, so no store file is created and no record written with
// less than this free.
inline constexpr unsigned long long kStoreRoomMargin = 1024 * 1024;
// True when the folder has kStoreRoomMargin free beyond `more` bytes about to
// be written; else false with the reason.
bool RoomForStore(const QString& folder, QString* reason, unsigned long long more = 0);
// How long a statement waits for another connection's write lock.
inline constexpr int kBusyTimeoutMs = 10000;

// How a write transaction waits for another connection's write lock: up to
// totalMs, in short turns, so that a connection whose station is closing can
// stop waiting (giveUp true) without sitting out the whole time-out. The
// connection's busy time-out is totalMs afterwards.
struct LockWait {
    int totalMs = kBusyTimeoutMs;
    std::function<bool()> giveUp;
};

// True when a statement failed because another connection held the lock.
bool LockError(const QSqlError& error);

// ResultStore::Write on an open store connection of the calling thread, for
// the store file at `path`. A record whose id the store holds already is
// left as it is and counts as stored, so a write tried again never makes two.
// `wait`: how BEGIN waits for the write lock (null: the connection's busy
// time-out in one go).
StoreOutcome WriteRecord(QSqlDatabase db, const QString& path, const ResultRecord& record,
                         const LockWait* wait = nullptr);

// Opens (and if needed creates) a store file on a connection of the calling
// thread: busy time-out, WAL mode, full sync, tables and indexes. Used by
// ResultStore, the ledger and the forwarder's own connection. A file the
// station creates in a folder shared through its group (setgid and group
// writable) gets the folder's group and group write, and so do SQLite's -wal
// and -shm files, which copy its mode. Refuses a path that is a link to a file
// of another user (as root: any link) and a file without write bits.
bool OpenStoreDatabase(const QString& path, const QString& connectionName, QString* reason);

// Write transactions on a store connection. BEGIN IMMEDIATE takes the write
// lock at the start, waiting through the busy time-out; a deferred one that
// reads first cannot wait when another connection wrote meanwhile and fails
// at once with "database is locked". On failure *reason says why and nothing
// is left open; *locked (when given) says whether the lock was the cause.
bool BeginWrite(QSqlDatabase db, QString* reason, const LockWait* wait = nullptr, bool* locked = nullptr);
bool CommitWrite(QSqlDatabase db, QString* reason);
void RollbackWrite(QSqlDatabase db);

// A write transaction for a scope: rolled back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(QSqlDatabase db, const LockWait* wait = nullptr) : m_db(db)
    {
        m_open = BeginWrite(m_db, &m_error, wait);
    }
    ~WriteTransaction()
    {
        if (m_open)
            RollbackWrite(m_db);
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    bool IsOpen() const { return m_open; }
    QString Error() const { return m_error; }
    // CommitWrite rolls back a commit that fails: nothing is left open either way.
    bool Commit()
    {
        const bool done = CommitWrite(m_db, &m_error);
        m_open = false;
        return done;
    }

private:
    QSqlDatabase m_db;
    bool m_open = false;
    QString m_error;
};
// A connection name no other object of this process uses.
QString UniqueConnectionName(const QString& prefix);

}  // namespace varnel::results
