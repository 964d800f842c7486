// The shared PostgreSQL server that many stations write to.
#pragma once

#include <QSqlDatabase>
#include <QString>

namespace varnel::results {

// `[Results] Server=`: a libpq connection string, keyword/value
// ("host=db.example dbname=varnel user=station") or URI form. The password
// comes from ~/.pgpass or PGPASSWORD only: one written in the string is
// removed and `warning` says so.
struct ServerSettings {
    QString connection;
    QString warning;

    bool IsSet() const { return !connection.trimmed().isEmpty(); }
    static ServerSettings FromIni(const QString& value);
};

// One connection to the server, on the thread that created the object.
class ServerConnection {
public:
    explicit ServerConnection(ServerSettings settings);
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

private:
    ServerSettings m_settings;
    QString m_connection;
    bool m_open = false;
    QString m_error;
};

// Creates the tables and indexes on the server if they are missing.
bool CreateServerSchema(QSqlDatabase db, QString* error);

}  // namespace varnel::results
