#include "results/store.h"

#include <QAtomicInteger>
#include <QDir>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>

#include "results/sqlcolumns.h"

namespace varnel::results {

namespace {

const QStringList& LocalSchema()
{
    static const QStringList statements = {
        "CREATE TABLE IF NOT EXISTS results ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
        " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR')),"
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

}  // namespace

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
        *reason = QStringLiteral("%1 is a folder").arg(QDir::toNativeSeparators(path));
        return false;
    }
    db.setDatabaseName(path);
    if (!db.open()) {
        *reason = QStringLiteral("cannot open %1: %2").arg(QDir::toNativeSeparators(path), sql::ErrorText(db));
        return false;
    }
    QSqlQuery q(db);
    // The busy timeout first: the forwarder's connection may hold the write lock for a moment.
    for (const char* pragma : {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
                               "PRAGMA synchronous = FULL", "PRAGMA foreign_keys = ON"}) {
        if (!q.exec(QString::fromLatin1(pragma))) {
            *reason = QStringLiteral("cannot use %1: %2").arg(QDir::toNativeSeparators(path), sql::ErrorText(q));
            db.close();
            return false;
        }
    }
    if (!db.transaction()) {
        *reason = QStringLiteral("cannot use %1: %2").arg(QDir::toNativeSeparators(path), sql::ErrorText(db));
        db.close();
        return false;
    }
    for (const QString& statement : LocalSchema()) {
        if (!q.exec(statement)) {
            *reason = QStringLiteral("cannot set up %1: %2").arg(QDir::toNativeSeparators(path), sql::ErrorText(q));
            q.finish();
            db.rollback();
            db.close();
            return false;
        }
    }
    if (!db.commit()) {
        *reason = QStringLiteral("cannot set up %1: %2").arg(QDir::toNativeSeparators(path), sql::ErrorText(db));
        db.rollback();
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
    if (r.verdict != QLatin1String(kVerdictPass) && r.verdict != QLatin1String(kVerdictFail) &&
        r.verdict != QLatin1String(kVerdictError))
        return {false, QStringLiteral("unknown verdict \"%1\"").arg(r.verdict)};
    if (!Open())
        return {false, m_openError};

    QSqlDatabase db = Database();
    if (!db.transaction())
        return {false, sql::ErrorText(db)};
    auto fail = [&](const QSqlQuery& q) {
        const QString reason = sql::ErrorText(q);
        db.rollback();
        return StoreOutcome{false, reason};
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
        // A serial programmed without a reservation still enters the ledger.
        q.prepare(QStringLiteral(
            "INSERT INTO serials (serial, station, reserved_utc, result_id, state, forwarded)"
            " VALUES (?, ?, ?, ?, ?, 0)"
            " ON CONFLICT (serial) DO UPDATE SET result_id = excluded.result_id, state = excluded.state,"
            " forwarded = 0"));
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
    if (!db.commit()) {
        const QString reason = sql::ErrorText(db);
        db.rollback();
        return {false, reason};
    }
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
