#include "results/store.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "results/sqlcolumns.h"

namespace varnel::results {

namespace {

const QStringList& LocalSchema()
{
    static const QStringList statements = {
        "CREATE TABLE IF NOT EXISTS results ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
        " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL')),"
        " started_utc TEXT NOT NULL, finished_utc TEXT NOT NULL,"
        " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL, com_port TEXT NOT NULL,"
        " serial TEXT NOT NULL, description TEXT NOT NULL, manufacturer TEXT NOT NULL,"
        " vid INTEGER NOT NULL, pid INTEGER NOT NULL, chip TEXT NOT NULL,"
        " profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL, software_version TEXT NOT NULL,"
        " log_row TEXT NOT NULL,"
        // 1 once the shared server holds the record.
        " forwarded INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS results_finished ON results (finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_kind_finished ON results (kind, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_serial ON results (serial, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_waiting ON results (forwarded) WHERE forwarded = 0",
        "CREATE TABLE IF NOT EXISTS result_steps ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " step INTEGER NOT NULL, name TEXT NOT NULL, ok INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
        " PRIMARY KEY (result_id, step))",
        // state: 'reserved' before programming, then 'programmed' or 'failed';
        // a row is never deleted, so its serial is never given out again.
        "CREATE TABLE IF NOT EXISTS serials ("
        " serial TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL, reserved_utc TEXT NOT NULL,"
        " result_id TEXT, state TEXT NOT NULL DEFAULT 'reserved',"
        " forwarded INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX IF NOT EXISTS serials_waiting ON serials (forwarded) WHERE forwarded = 0",
        "PRAGMA user_version = 1",
    };
    return statements;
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

}  // namespace

bool BeginWrite(QSqlDatabase db, QString* reason)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
        return true;
    *reason = sql::ErrorText(q);
    return false;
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
    QString why;
    if (!BeginWrite(db, &why)) {
        *reason = QStringLiteral("cannot use %1: %2").arg(Native(path), why);
        db.close();
        return false;
    }
    for (const QString& statement : LocalSchema()) {
        if (!q.exec(statement)) {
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
    m_open = OpenStoreDatabase(m_path, m_connection, &m_openError);
    if (m_open)
        m_openError.clear();
    return m_open;
}

StoreOutcome ResultStore::Write(const ResultRecord& r)
{
    if (r.id.isEmpty())
        return {false, QStringLiteral("the record has no id")};
    if (r.kind != QLatin1String(kKindProgram) && r.kind != QLatin1String(kKindTest))
        return {false, QStringLiteral("unknown kind \"%1\"").arg(r.kind)};
    if (r.verdict != QLatin1String(kVerdictPass) && r.verdict != QLatin1String(kVerdictFail))
        return {false, QStringLiteral("unknown verdict \"%1\"").arg(r.verdict)};
    if (!Open())
        return {false, m_openError};

    QSqlDatabase db = Database();
    QString reason;
    if (!BeginWrite(db, &reason))
        return {false, reason};
    auto fail = [&](QSqlQuery& q) {
        const QString why = sql::ErrorText(q);
        q.finish();
        RollbackWrite(db);
        return StoreOutcome{false, why};
    };

    const ResultRecord& record = r;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO results (%1) VALUES (%2)")
                  .arg(sql::ResultColumns(), sql::ResultPlaceholders()));
    sql::BindResult(q, record);
    if (!q.exec())
        return fail(q);

    if (!sql::InsertSteps(q, record))
        return fail(q);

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
        q.addBindValue(record.id);
        q.addBindValue(record.verdict == QLatin1String(kVerdictPass) ? QStringLiteral("programmed")
                                                                      : QStringLiteral("failed"));
        if (!q.exec())
            return fail(q);
    }
    q.finish();
    if (!CommitWrite(db, &reason))
        return {false, reason};
    return {true, {}};
}

std::optional<ResultRecord> ResultStore::Read(const QString& id)
{
    if (!Open())
        return std::nullopt;
    QSqlQuery q(Database());
    q.prepare(QStringLiteral("SELECT %1 FROM results WHERE id = ?").arg(sql::ResultColumns()));
    q.addBindValue(id);
    if (!q.exec() || !q.next())
        return std::nullopt;
    QList<ResultRecord> records{sql::ReadResult(q)};
    q.finish();
    if (!sql::LoadSteps(Database(), records, nullptr))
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
