#include "results/server.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QStringList>

#include <dlfcn.h>
#include <sys/socket.h>

#include <condition_variable>
#include <list>
#include <thread>
#include <vector>

#include "results/conninfo.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

namespace {

constexpr const char* kPasswordWarning =
    "[Results] Server holds a password; it was ignored. Put it in ~/.pgpass or PGPASSWORD.";

// libpq as the PostgreSQL driver of Qt loaded it: the station does not link
// it itself, and needs only the socket of an open connection.
int SocketOf(const QVariant& handle)
{
    using PQsocketFn = int (*)(const void*);
    static std::atomic<PQsocketFn> pqSocket{nullptr};
    // The metatype is named after libpq's struct tag.
    if (!handle.isValid() || (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0))
        return -1;
    const void* conn = *static_cast<void* const*>(handle.constData());
    if (!pqSocket) {
        if (void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD))
            pqSocket = reinterpret_cast<PQsocketFn>(::dlsym(lib, "PQsocket"));
    }
    return conn && pqSocket ? pqSocket.load()(conn) : -1;
}

}  // namespace

// Shuts down the sockets of calls past their deadline. One thread for the
// process; never destroyed, as a connection's thread that was let go at exit
// may still report to it.
class ServerWatchdog {
public:
    static ServerWatchdog& Get()
    {
        static auto* watchdog = new ServerWatchdog;
        return *watchdog;
    }

    void Watch(std::shared_ptr<ServerCalls> calls)
    {
        {
            std::lock_guard lock(m_mutex);
            m_watched.push_back(std::move(calls));
        }
        m_wake.notify_one();
    }

private:
    ServerWatchdog() { std::thread([this] { Run(); }).detach(); }

    [[noreturn]] void Run()
    {
        using Clock = std::chrono::steady_clock;
        std::unique_lock lock(m_mutex);
        for (;;) {
            Clock::time_point next = Clock::time_point::max();
            const Clock::time_point now = Clock::now();
            for (auto it = m_watched.begin(); it != m_watched.end();) {
                const std::shared_ptr<ServerCalls> calls = it->lock();
                const Clock::time_point deadline = calls ? calls->Check(now) : Clock::time_point::max();
                if (deadline == Clock::time_point::max()) {
                    it = m_watched.erase(it);
                } else {
                    next = std::min(next, deadline);
                    ++it;
                }
            }
            if (next == Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::list<std::weak_ptr<ServerCalls>> m_watched;
};

void ServerCalls::Abort()
{
    m_aborted = true;
    std::lock_guard lock(m_mutex);
    if (m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void ServerCalls::Begin(int socket, std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard lock(m_mutex);
        m_expired = false;
        m_socket = socket;
        m_deadline = deadline;
        // Shut down under the lock only: the socket's number stays ours until End().
        if (m_aborted && socket >= 0)
            ::shutdown(socket, SHUT_RDWR);
    }
    if (socket >= 0)
        ServerWatchdog::Get().Watch(shared_from_this());
}

void ServerCalls::End()
{
    std::lock_guard lock(m_mutex);
    m_socket = -1;
    m_deadline = std::chrono::steady_clock::time_point::max();
}

std::chrono::steady_clock::time_point ServerCalls::Check(std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(m_mutex);
    if (m_socket < 0)
        return std::chrono::steady_clock::time_point::max();
    if (now < m_deadline)
        return m_deadline;
    ::shutdown(m_socket, SHUT_RDWR);
    m_socket = -1;
    m_expired = true;
    return std::chrono::steady_clock::time_point::max();
}

ServerCallDeadline::ServerCallDeadline(ServerConnection& server, int ms) : m_calls(*server.m_calls)
{
    m_calls.Begin(server.Socket(), std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

ServerCallDeadline::~ServerCallDeadline() { m_calls.End(); }

namespace {

const QStringList& ServerSchema()
{
    // Text times and serials compare byte by byte ("C"), as in SQLite, so
    // ranges and prefixes mean the same in both and use the indexes.
    static const QStringList statements = {
        "CREATE TABLE IF NOT EXISTS results ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
        " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR', 'COUNTERFEIT-SUSPECT')),"
        " started_utc TEXT COLLATE \"C\" NOT NULL, finished_utc TEXT COLLATE \"C\" NOT NULL,"
        " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL, com_port TEXT NOT NULL,"
        " serial TEXT COLLATE \"C\" NOT NULL, description TEXT NOT NULL, manufacturer TEXT NOT NULL,"
        " vid INTEGER NOT NULL, pid INTEGER NOT NULL, chip TEXT NOT NULL,"
        " profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL, software_version TEXT NOT NULL,"
        " log_row TEXT NOT NULL,"
        " received_utc TIMESTAMPTZ NOT NULL DEFAULT now())",
        // Tables made before the latest verdict: their CHECK admits every
        // verdict from now on. Only when needed: the ALTER locks the table.
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'results_verdict_check'"
        " AND pg_get_constraintdef(oid) NOT LIKE '%COUNTERFEIT-SUSPECT%') THEN"
        " ALTER TABLE results DROP CONSTRAINT results_verdict_check;"
        " ALTER TABLE results ADD CONSTRAINT results_verdict_check"
        " CHECK (verdict IN ('PASS', 'FAIL', 'ERROR', 'COUNTERFEIT-SUSPECT'));"
        " END IF; END $$",
        // Columns later than the first servers. Rows of stations before
        // slots, and rows such a station still sends, take slot 1 (each had
        // one slot). Altered only when missing: the ALTER's exclusive lock
        // would wait behind every reader of the table, and hold up all others.
        "DO $$ BEGIN IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'results'::regclass"
        " AND attname = 'slot' AND NOT attisdropped) THEN"
        " ALTER TABLE results ADD COLUMN IF NOT EXISTS slot INTEGER DEFAULT 1;"
        " END IF;"
        " IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = 'results'::regclass"
        " AND attname = 'run_group' AND NOT attisdropped) THEN"
        " ALTER TABLE results ADD COLUMN IF NOT EXISTS run_group TEXT;"
        " END IF; END $$",
        "CREATE INDEX IF NOT EXISTS results_finished ON results (finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_kind_finished ON results (kind, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_serial ON results (serial, finished_utc)",
        "CREATE TABLE IF NOT EXISTS result_steps ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " step INTEGER NOT NULL, name TEXT NOT NULL, ok INTEGER NOT NULL, duration_ms BIGINT NOT NULL,"
        " PRIMARY KEY (result_id, step))",
        "CREATE TABLE IF NOT EXISTS result_figures ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " position INTEGER NOT NULL, name TEXT COLLATE \"C\" NOT NULL, value DOUBLE PRECISION,"
        " unit TEXT NOT NULL, limit_value DOUBLE PRECISION, band DOUBLE PRECISION,"
        " two_sided INTEGER NOT NULL, outcome TEXT NOT NULL,"
        " PRIMARY KEY (result_id, position))",
        "CREATE INDEX IF NOT EXISTS result_figures_name ON result_figures (name, result_id)",
        "CREATE TABLE IF NOT EXISTS serials ("
        " serial TEXT COLLATE \"C\" PRIMARY KEY NOT NULL, station TEXT NOT NULL,"
        " reserved_utc TEXT COLLATE \"C\" NOT NULL, result_id TEXT,"
        " state TEXT NOT NULL DEFAULT 'reserved')",
    };
    return statements;
}

}  // namespace

ServerSettings ServerSettings::FromIni(const QString& value)
{
    const ConnInfo info = ParseConnInfo(value);
    ServerSettings settings;
    settings.connection = info.cleaned;
    if (info.hadPassword)
        settings.warning = QString::fromLatin1(kPasswordWarning);
    return settings;
}

void KeepToTheEnd(std::shared_ptr<void> object)
{
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

bool CreateServerSchema(QSqlDatabase db, QString* error)
{
    if (!db.transaction()) {
        *error = sql::ErrorText(db);
        return false;
    }
    QSqlQuery q(db);
    // Two stations meeting an empty server at once would both create the same
    // tables; the lock lets one finish first.
    bool ok = q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(7302417)")) &&
              q.exec(QStringLiteral("SET LOCAL client_min_messages = warning"));  // no "already exists" notices
    for (const QString& statement : ServerSchema()) {
        if (!ok)
            break;
        ok = q.exec(statement);
    }
    if (!ok) {
        *error = sql::ErrorText(q);
        q.finish();
        db.rollback();
        return false;
    }
    q.finish();
    if (!db.commit()) {
        *error = sql::ErrorText(db);
        db.rollback();
        return false;
    }
    return true;
}

ServerConnection::ServerConnection(ServerSettings settings, std::shared_ptr<ServerCalls> calls, int connectSeconds)
    : m_settings(std::move(settings)), m_calls(calls ? std::move(calls) : std::make_shared<ServerCalls>()),
      m_connectSeconds(connectSeconds),
      m_connection(UniqueConnectionName(QStringLiteral("varnel-results-server")))
{
}

ServerConnection::~ServerConnection()
{
    Close();
    QSqlDatabase::removeDatabase(m_connection);
}

QSqlDatabase ServerConnection::Database() const
{
    return QSqlDatabase::database(m_connection, false);
}

int ServerConnection::Socket() const
{
    const QSqlDatabase db = Database();
    return db.isOpen() && db.driver() ? SocketOf(db.driver()->handle()) : -1;
}

bool ServerConnection::Open()
{
    if (m_open)
        return true;
    if (m_calls->Aborted()) {
        m_error = QStringLiteral("the station is closing");
        return false;
    }
    if (!m_settings.IsSet()) {
        m_error = QStringLiteral("no server set");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? Database()
                                                           : QSqlDatabase::addDatabase("QPSQL", m_connection);
    if (!db.isValid()) {
        m_error = QStringLiteral("the PostgreSQL driver of Qt is not installed");
        return false;
    }
    // Qt hands its connect options to libpq as they are (a ';' becomes a space).
    db.setConnectOptions(LibpqConnectString(m_settings.connection, m_connectSeconds));
    if (!db.open()) {
        m_error = sql::ErrorText(db);
        return false;
    }
    bool created;
    {
        ServerCallDeadline deadline(*this);
        created = CreateServerSchema(db, &m_error);
    }
    if (!created) {
        if (m_calls->Expired())
            m_error = QStringLiteral("the server did not answer in %1 s").arg(kCallDeadlineMs / 1000);
        db.close();
        return false;
    }
    m_open = true;
    m_error.clear();
    return true;
}

void ServerConnection::Close()
{
    m_open = false;
    m_calls->End();  // the socket's number is free for reuse once closed
    QSqlDatabase db = Database();
    if (db.isValid())
        db.close();
}

}  // namespace varnel::results
