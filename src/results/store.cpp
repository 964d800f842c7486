#include "results/store.h"

#include <QAtomicInteger>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>

#include <algorithm>

#include <sys/statvfs.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "results/sqlcolumns.h"

namespace varnel::results {

namespace {

// The version the set-up below leaves in PRAGMA user_version.
constexpr int kSchemaVersion = 5;

const QStringList& LocalSchema()
{
    static const QStringList statements = {
        "CREATE TABLE IF NOT EXISTS results ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
        " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR', 'COUNTERFEIT-SUSPECT')),"
        " started_utc TEXT NOT NULL, finished_utc TEXT NOT NULL,"
        " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL, com_port TEXT NOT NULL,"
        " serial TEXT NOT NULL, description TEXT NOT NULL, manufacturer TEXT NOT NULL,"
        " vid INTEGER NOT NULL, pid INTEGER NOT NULL, chip TEXT NOT NULL,"
        " profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL, software_version TEXT NOT NULL,"
        " log_row TEXT NOT NULL,"
        // 1 once the shared server holds the record.
        " forwarded INTEGER NOT NULL DEFAULT 0)",
        "-- columns added since the first stores",
        "-- verdicts added since the first stores",
        "CREATE INDEX IF NOT EXISTS results_finished ON results (finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_kind_finished ON results (kind, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_serial ON results (serial, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_waiting ON results (forwarded) WHERE forwarded = 0",
        "CREATE TABLE IF NOT EXISTS result_steps ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " step INTEGER NOT NULL, name TEXT NOT NULL, ok INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
        " PRIMARY KEY (result_id, step))",
        // What was measured of a board, in the order measured; limit_value and
        // band NULL for a figure held to none, value NULL for one that is not a number.
        "CREATE TABLE IF NOT EXISTS result_figures ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " position INTEGER NOT NULL, name TEXT NOT NULL, value REAL, unit TEXT NOT NULL,"
        " limit_value REAL, band REAL, two_sided INTEGER NOT NULL, outcome TEXT NOT NULL,"
        " PRIMARY KEY (result_id, position))",
        // The quality view reads one figure of many records.
        "CREATE INDEX IF NOT EXISTS result_figures_name ON result_figures (name, result_id)",
        // state: 'reserved' before programming, then 'programmed' or 'failed';
        // a row is never deleted, so its serial is never given out again.
        "CREATE TABLE IF NOT EXISTS serials ("
        " serial TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL, reserved_utc TEXT NOT NULL,"
        " result_id TEXT, state TEXT NOT NULL DEFAULT 'reserved',"
        " forwarded INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS serials_waiting ON serials (forwarded) WHERE forwarded = 0",
        // How far each production log has been compared with the records: its
        // path, which file it was (device and inode, and a hash of its first
        // bytes) and the offset after the last whole line taken.
        "CREATE TABLE IF NOT EXISTS log_reconciled ("
        " log_path TEXT PRIMARY KEY NOT NULL, file_id TEXT NOT NULL, head_length INTEGER NOT NULL,"
        " head_sha256 TEXT NOT NULL, offset INTEGER NOT NULL, reconciled_utc TEXT NOT NULL)",
        // Stores found beside an earlier log and merged into this one.
        "CREATE TABLE IF NOT EXISTS merged_stores ("
        " path TEXT NOT NULL, file_id TEXT NOT NULL, merged_utc TEXT NOT NULL,"
        " records INTEGER NOT NULL, serials INTEGER NOT NULL, PRIMARY KEY (path, file_id))",
        "PRAGMA user_version = 5",
    };
    return statements;
}

// Columns later than the first stores, added to a store that lacks them.
// The bytes keep texts that are not UTF-8 as the board and the log hold
// them; log_file and log_offset name the log row a record belongs to. Every
// station before slots had one fixture slot: its rows, and rows an older
// station still writes into an updated store, take slot 1 by default; this
// station names the slot of each record, NULL when it does not know it.
const QList<QPair<QString, QString>>& LocalColumnsAdded()
{
    static const QList<QPair<QString, QString>> columns = {
        {"serial_bytes", "BLOB"},          {"description_bytes", "BLOB"}, {"manufacturer_bytes", "BLOB"},
        {"log_row_bytes", "BLOB"},         {"recovered", "INTEGER NOT NULL DEFAULT 0"},
        {"log_file", "TEXT"},              {"log_offset", "INTEGER"},
        {"slot", "INTEGER DEFAULT 1"},     {"run_group", "TEXT"},
    };
    return columns;
}

bool AddLocalColumns(QSqlQuery& q)
{
    if (!q.exec(QStringLiteral("PRAGMA table_info(results)")))
        return false;
    QStringList have;
    while (q.next())
        have << q.value(1).toString();
    q.finish();
    for (const auto& [name, type] : LocalColumnsAdded())
        if (!have.contains(name) && !q.exec(QStringLiteral("ALTER TABLE results ADD COLUMN %1 %2").arg(name, type)))
            return false;
    // Records stored before the bytes were kept: their row's text is its bytes
    // (the log rows they came from were UTF-8, or they could not be told apart).
    if (!have.contains(QStringLiteral("log_row_bytes")) &&
        !q.exec(QStringLiteral("UPDATE results SET log_row_bytes = CAST(log_row AS BLOB) WHERE log_row <> ''")))
        return false;
    return q.exec(QStringLiteral("CREATE INDEX IF NOT EXISTS results_log_row ON results (log_row_bytes)"));
}

QString Native(const QString& path) { return QDir::toNativeSeparators(path); }

// The store file and its companions are written by whoever runs the station,
// root included: a link planted there would have the station write into
// another user's file. Empty when the path is safe to open for writing.
QString UnsafeStoreFile(const QString& path)
{
    const bool root = ::geteuid() == 0;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const QString file = path + QLatin1String(suffix);
        const QByteArray name = QFile::encodeName(file);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode))
            continue;
        if (root)
            return QStringLiteral("%1 is a link; the station running as root writes through none").arg(Native(file));
        struct stat target {};
        if (::stat(name.constData(), &target) != 0)
            return QStringLiteral("%1 is a link to a missing file").arg(Native(file));
        if (target.st_uid != ::geteuid())
            return QStringLiteral("%1 is a link to a file of another user").arg(Native(file));
    }
    // access(2) says yes to root whatever the mode: the mode bits decide.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return QStringLiteral("%1 is read-only").arg(Native(path));
    return {};
}

// Creates the store file (empty, which SQLite takes for a new database) before
// SQLite does, with the umask's mode, and in a folder shared through its group
// with that group and group write, so that other operators' stations can
// write it too. SQLite gives -wal and -shm the mode (and, as root, the owner)
// of this file. A file that is there already is left as it is.
void CreateStoreFile(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;  // there already, or SQLite reports why it cannot be made
    struct stat folder {};
    struct stat file {};
    if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &folder) == 0 &&
        (folder.st_mode & S_ISGID) && (folder.st_mode & S_IWGRP) && ::fstat(fd, &file) == 0) {
        if (file.st_gid != folder.st_gid)
            (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
        (void)::fchmod(fd, (file.st_mode & 07777) | S_IRGRP | S_IWGRP);
    }
    ::close(fd);
}

// Stores made before a verdict was added refuse it through their CHECK. A
// CHECK that admits more changes no stored byte, so the table's declaration
// is rewritten in place (the documented way for constraint changes), in the
// set-up's write transaction: every row and its id stay as they are.
bool AllowNewVerdicts(QSqlQuery& q)
{
    static const QString now = QStringLiteral("verdict IN ('PASS', 'FAIL', 'ERROR', 'COUNTERFEIT-SUSPECT')");
    static const QStringList before = {QStringLiteral("verdict IN ('PASS', 'FAIL')"),
                                       QStringLiteral("verdict IN ('PASS', 'FAIL', 'ERROR')")};
    if (!q.exec(QStringLiteral("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'results'")) || !q.next())
        return false;
    const QString declared = q.value(0).toString();
    q.finish();
    QString old;
    for (const QString& b : before)
        if (declared.contains(b))
            old = b;
    if (old.isEmpty())
        return true;
    if (!q.exec(QStringLiteral("PRAGMA schema_version")) || !q.next())
        return false;
    const qint64 version = q.value(0).toLongLong();
    q.finish();
    auto rewrite = [&] {
        if (!q.exec(QStringLiteral("PRAGMA writable_schema = ON")))
            return false;
        q.prepare(QStringLiteral("UPDATE sqlite_master SET sql = replace(sql, ?, ?)"
                                 " WHERE type = 'table' AND name = 'results'"));
        q.addBindValue(old);
        q.addBindValue(now);
        return q.exec() && q.exec(QStringLiteral("PRAGMA schema_version = %1").arg(version + 1));
    };
    const bool rewritten = rewrite();
    const bool off = q.exec(QStringLiteral("PRAGMA writable_schema = OFF"));
    return rewritten && off;
}

}  // namespace

bool RoomForStore(const QString& folder, QString* reason, unsigned long long more)
{
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return true;  // a folder that cannot be asked fails on its own at the open
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
    if (room >= kStoreRoomMargin + more)
        return true;
    *reason = QStringLiteral("only %1 KiB free in %2, kept for the production log")
                  .arg(room / 1024)
                  .arg(QDir::toNativeSeparators(folder));
    return false;
}

bool LockError(const QSqlError& error)
{
    // SQLITE_BUSY and SQLITE_LOCKED, also as extended codes.
    bool number = false;
    const int code = error.nativeErrorCode().toInt(&number);
    if (number && ((code & 0xff) == 5 || (code & 0xff) == 6))
        return true;
    const QString text = error.databaseText();
    return text.contains(QLatin1String("database is locked")) || text.contains(QLatin1String("database table is locked"));
}

bool BeginWrite(QSqlDatabase db, QString* reason, const LockWait* wait, bool* locked)
{
    if (locked)
        *locked = false;
    QSqlQuery q(db);
    if (!wait) {
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        *reason = sql::ErrorText(q);
        if (locked)
            *locked = LockError(q.lastError());
        return false;
    }
    // Waited out in turns: between them a closing station may stop waiting.
    constexpr qint64 kTurnMs = 100;
    QSqlQuery pragma(db);
    QElapsedTimer waited;
    waited.start();
    bool begun = false;
    bool busy = false;
    for (;;) {
        const qint64 left = std::max<qint64>(wait->totalMs - waited.elapsed(), 0);
        const bool givingUp = wait->giveUp && wait->giveUp();
        const bool last = givingUp || left <= kTurnMs;
        pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(givingUp ? 0 : std::min(left, kTurnMs)));
        begun = q.exec(QStringLiteral("BEGIN IMMEDIATE"));
        busy = !begun && LockError(q.lastError());
        if (begun || !busy || last)
            break;
    }
    if (!begun)
        *reason = sql::ErrorText(q);
    if (locked)
        *locked = busy;
    pragma.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(wait->totalMs));
    return begun;
}

bool CommitWrite(QSqlDatabase db, QString* reason)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    *reason = sql::ErrorText(q);
    q.finish();
    RollbackWrite(db);
    return false;
}

void RollbackWrite(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

QString UniqueConnectionName(const QString& prefix)
{
    static QAtomicInteger<quint64> counter;
    return QStringLiteral("%1-%2").arg(prefix).arg(counter.fetchAndAddRelaxed(1));
}

bool OpenStoreDatabase(const QString& path, const QString& connectionName, QString* reason)
{
    QSqlDatabase db = QSqlDatabase::contains(connectionName) ? QSqlDatabase::database(connectionName, false)
                                                             : QSqlDatabase::addDatabase("QSQLITE", connectionName);
    if (!db.isValid()) {
        *reason = QStringLiteral("the SQLite driver of Qt is not installed");
        return false;
    }
    if (QFileInfo(path).isDir()) {
        // SQLite would report only "unable to open database file".
        *reason = QStringLiteral("%1 is a folder").arg(Native(path));
        return false;
    }
    if (const QString unsafe = UnsafeStoreFile(path); !unsafe.isEmpty()) {
        *reason = unsafe;
        return false;
    }
    // A new store file never takes the room the production log needs.
    if (!QFileInfo::exists(path) && !RoomForStore(QFileInfo(path).absolutePath(), reason))
        return false;
    CreateStoreFile(path);
    db.setDatabaseName(path);
    // Set before the first statement: opening already reads the file, and
    // another station may hold the write lock for a moment.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    if (!db.open()) {
        *reason = QStringLiteral("cannot open %1: %2").arg(Native(path), sql::ErrorText(db));
        return false;
    }
    QSqlQuery q(db);
    for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
        if (!q.exec(QString::fromLatin1(pragma))) {
            *reason = QStringLiteral("cannot use %1: %2").arg(Native(path), sql::ErrorText(q));
            q.finish();
            db.close();
            return false;
        }
    }
    q.finish();
    // A store set up by this version already needs no write to open: a
    // station holding the write lock then delays nobody's start.
    if (q.exec(QStringLiteral("PRAGMA user_version")) && q.next() && q.value(0).toInt() >= kSchemaVersion) {
        q.finish();
        return true;
    }
    q.finish();
    QString why;
    if (!BeginWrite(db, &why)) {
        *reason = QStringLiteral("cannot use %1: %2").arg(Native(path), why);
        db.close();
        return false;
    }
    for (const QString& statement : LocalSchema()) {
        const bool ok = statement.startsWith(QLatin1String("-- columns"))    ? AddLocalColumns(q)
                        : statement.startsWith(QLatin1String("-- verdicts")) ? AllowNewVerdicts(q)
                                                                             : q.exec(statement);
        if (!ok) {
            *reason = QStringLiteral("cannot set up %1: %2").arg(Native(path), sql::ErrorText(q));
            q.finish();
            RollbackWrite(db);
            db.close();
            return false;
        }
    }
    q.finish();
    if (!CommitWrite(db, &why)) {
        *reason = QStringLiteral("cannot set up %1: %2").arg(Native(path), why);
        db.close();
        return false;
    }
    return true;
}

ResultStore::ResultStore(const QString& folder)
    : m_path(QDir(folder).filePath(QString::fromLatin1(kFileName))),
      m_connection(UniqueConnectionName(QStringLiteral("varnel-results-store")))
{
    Open();
}

ResultStore::~ResultStore()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connection);
}

QSqlDatabase ResultStore::Database() const
{
    return QSqlDatabase::database(m_connection, false);
}

bool ResultStore::Open()
{
    if (m_open)
        return true;
    // A new store file would take room the next log row may need.
    if (!QFileInfo::exists(m_path) && !RoomForStore(QFileInfo(m_path).path(), &m_openError))
        return false;
    m_open = OpenStoreDatabase(m_path, m_connection, &m_openError);
    if (m_open)
        m_openError.clear();
    return m_open;
}

StoreOutcome ResultStore::Write(const ResultRecord& r)
{
    if (!Open())
        return {false, m_openError};
    return WriteRecord(Database(), m_path, r);
}

StoreOutcome WriteRecord(QSqlDatabase db, const QString& path, const ResultRecord& r, const LockWait* wait)
{
    if (r.id.isEmpty())
        return {false, QStringLiteral("the record has no id")};
    if (r.kind != QLatin1String(kKindProgram) && r.kind != QLatin1String(kKindTest))
        return {false, QStringLiteral("unknown kind \"%1\"").arg(r.kind)};
    if (r.verdict != QLatin1String(kVerdictPass) && r.verdict != QLatin1String(kVerdictFail) &&
        r.verdict != QLatin1String(kVerdictError) && r.verdict != QLatin1String(kVerdictCounterfeit))
        return {false, QStringLiteral("unknown verdict \"%1\"").arg(r.verdict)};
    if (r.slot < kSlotUnknown || r.slot > kSlotCount)
        return {false, QStringLiteral("slot %1 is not one of 1 to %2").arg(r.slot).arg(kSlotCount)};
    if (QString reason; !RoomForStore(QFileInfo(path).path(), &reason))
        return {false, reason};

    QString reason;
    bool locked = false;
    if (!BeginWrite(db, &reason, wait, &locked))
        return {false, reason, locked};
    auto fail = [&](QSqlQuery& q) {
        const QString why = sql::ErrorText(q);
        const bool lockedOut = LockError(q.lastError());
        q.finish();
        RollbackWrite(db);
        return StoreOutcome{false, why, lockedOut};
    };

    ResultRecord record = r;
    QSqlQuery q(db);
    // Written already: an earlier try that was reported failed went through after all.
    q.prepare(QStringLiteral("SELECT 1 FROM results WHERE id = ?"));
    q.addBindValue(record.id);
    if (!q.exec())
        return fail(q);
    if (q.next()) {
        q.finish();
        RollbackWrite(db);
        return {true, {}};
    }
    q.finish();
    // A record rebuilt from this very row meanwhile (another station's start
    // compared the log while this row had no record yet) gives way to it.
    // The row's place decides, not its bytes: rows of one second and one
    // board are alike byte for byte.
    QString takeOver;
    if (!record.recovered && record.logOffset >= 0) {
        q.prepare(QStringLiteral("SELECT id FROM results WHERE recovered = 1 AND log_file = ? AND log_offset = ? LIMIT 1"));
        q.addBindValue(record.logFile);
        q.addBindValue(record.logOffset);
        if (!q.exec())
            return fail(q);
        if (q.next())
            takeOver = q.value(0).toString();
        q.finish();
    }
    if (!takeOver.isEmpty()) {
        record.id = takeOver;
        q.prepare(QStringLiteral("DELETE FROM results WHERE id = ?"));
        q.addBindValue(takeOver);
        if (!q.exec())
            return fail(q);
    }
    q.prepare(QStringLiteral("INSERT INTO results (%1, %2) VALUES (%3, %4)")
                  .arg(sql::ResultColumns(), sql::LocalColumns(), sql::ResultPlaceholders(), sql::LocalPlaceholders()));
    sql::BindResult(q, record);
    sql::BindLocal(q, record);
    if (!q.exec())
        return fail(q);

    if (!sql::InsertSteps(q, record) || !sql::InsertFigures(q, record))
        return fail(q);
    if (record.logOffset >= 0) {
        q.prepare(QStringLiteral("UPDATE results SET log_file = ?, log_offset = ? WHERE id = ?"));
        q.addBindValue(record.logFile);
        q.addBindValue(record.logOffset);
        q.addBindValue(record.id);
        if (!q.exec())
            return fail(q);
    }

    if (record.kind == QLatin1String(kKindProgram) && !record.serial.isEmpty()) {
        // The row of the reservation made for this record takes its outcome.
        // Another reservation's row is left alone: that station's own record
        // decides its state. A serial programmed without a reservation still
        // enters the ledger.
        q.prepare(QStringLiteral(
            "INSERT INTO serials (serial, station, reserved_utc, result_id, state, forwarded)"
            " VALUES (?, ?, ?, ?, ?, 0)"
            " ON CONFLICT (serial) DO UPDATE SET state = excluded.state, forwarded = 0"
            " WHERE serials.result_id = excluded.result_id"));
        q.addBindValue(record.serial);
        q.addBindValue(sql::NonNull(record.station));
        q.addBindValue(sql::NonNull(record.startedUtc));
        q.addBindValue(r.id);  // the reservation's id, also when a rebuilt record lent its own
        q.addBindValue(record.verdict == QLatin1String(kVerdictPass) ? QStringLiteral("programmed")
                                                                      : QStringLiteral("failed"));
        if (!q.exec())
            return fail(q);
    }
    q.finish();
    if (!CommitWrite(db, &reason))
        return {false, reason, reason.contains(QLatin1String("locked"))};
    return {true, {}};
}

std::optional<ResultRecord> ResultStore::Read(const QString& id)
{
    if (!Open())
        return std::nullopt;
    QSqlQuery q(Database());
    q.prepare(QStringLiteral("SELECT %1, %2 FROM results WHERE id = ?").arg(sql::ResultColumns(), sql::LocalColumns()));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return std::nullopt;
    QList<ResultRecord> records{sql::ReadResult(q)};
    sql::ReadLocal(q, sql::ResultColumnCount(), records.front());
    q.finish();
    if (!sql::LoadDetails(Database(), records, nullptr))
        return std::nullopt;
    return records.front();
}

int ResultStore::WaitingForServer()
{
    if (!Open())
        return -1;
    QSqlQuery q(Database());
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM results WHERE forwarded = 0")) || !q.next())
        return -1;
    return q.value(0).toInt();
}

}  // namespace varnel::results
