// The shared PostgreSQL server that many stations write to.
#pragma once

#include <QSqlDatabase>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "results/conninfo.h"

namespace varnel::results {

// `[Results] Server=`: a libpq connection string, keyword/value
// ("host=db.example dbname=varnel user=station") or URI form. The password
// comes from ~/.pgpass or PGPASSWORD only: one written in the string is
// removed and `warning` says so.
struct ServerSettings {
    QString connection;  // without any password; safe to show
    QString warning;

    bool IsSet() const { return !connection.trimmed().isEmpty(); }
    static ServerSettings FromIni(const QString& value);
};

// A server that stopped answering (a hung machine accepts the connection but
// never replies) is not bounded by the server's own time-outs. The calls of
// one connection share this object with whoever may have to end them: past
// its deadline, or on Abort() from any thread, the connection's socket is
// shut down, so the call waiting on it returns at once with an error.
class ServerCalls : public std::enable_shared_from_this<ServerCalls> {
public:
    // From any thread: ends the call under way; no connect or call follows.
    void Abort();
    bool Aborted() const { return m_aborted; }
    // The last call ended because its deadline passed.
    bool Expired() const { return m_expired; }

private:
    friend class ServerConnection;
    friend class ServerCallDeadline;
    friend class ServerWatchdog;
    void Begin(int socket, std::chrono::steady_clock::time_point deadline);
    void End();
    // The watchdog's side: shuts the socket down when the deadline has passed;
    // returns the deadline still ahead (max() when nothing is under way).
    std::chrono::steady_clock::time_point Check(std::chrono::steady_clock::time_point now);

    std::mutex m_mutex;
    int m_socket = -1;  // of the call under way
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<bool> m_aborted{false};
    std::atomic<bool> m_expired{false};
};

// One connection to the server, on the thread that created the object.
class ServerConnection {
public:
    // A call that gets no answer this long is ended (see ServerCalls).
    static constexpr int kCallDeadlineMs = 8000;

    // connectSeconds: the longest a connect may take, all hosts together.
    explicit ServerConnection(ServerSettings settings, std::shared_ptr<ServerCalls> calls = {},
                              int connectSeconds = kConnectTotalSeconds);
    ~ServerConnection();
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Connects unless connected, and creates the server's tables the first
    // time (under a lock, so that stations starting together do not collide).
    bool Open();
    // After a failed statement: the next Open() connects anew.
    void Close();
    bool IsOpen() const { return m_open; }
    QString Error() const { return m_error; }
    QString ConnectionName() const { return m_connection; }
    QSqlDatabase Database() const;
    const std::shared_ptr<ServerCalls>& Calls() const { return m_calls; }

private:
    friend class ServerCallDeadline;
    int Socket() const;

    ServerSettings m_settings;
    std::shared_ptr<ServerCalls> m_calls;
    int m_connectSeconds;
    QString m_connection;
    bool m_open = false;
    QString m_error;
};

// While it lives, the calls on an open connection end by `ms` from now at the
// latest; on the connection's thread.
class ServerCallDeadline {
public:
    explicit ServerCallDeadline(ServerConnection& server, int ms = ServerConnection::kCallDeadlineMs);
    ~ServerCallDeadline();
    ServerCallDeadline(const ServerCallDeadline&) = delete;
    ServerCallDeadline& operator=(const ServerCallDeadline&) = delete;

private:
    ServerCalls& m_calls;
};

// For a thread the station stopped waiting for: its objects are kept to the
// end of the process instead of being destroyed, as the process may be
// exiting under that thread.
void KeepToTheEnd(std::shared_ptr<void> object);

// Creates the tables and indexes on the server if they are missing.
bool CreateServerSchema(QSqlDatabase db, QString* error);

}  // namespace varnel::results
