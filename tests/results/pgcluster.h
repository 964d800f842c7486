// A throw-away PostgreSQL cluster for one test: its own temporary folder,
// reachable only on a Unix socket in that folder, run as an unprivileged
// user (nobody when the tests run as root), stopped and removed at the end.
#pragma once

#include <QString>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace varnel::results::testing {

class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // initdb; false when no cluster can be made here (see Error()).
    bool Init();
    bool Start();
    void Stop();
    bool Running() const { return m_running; }
    // Stops (SIGSTOP) or continues (SIGCONT) the server and every process it
    // started: a server that hangs, its connections open but never answering.
    void Freeze(bool frozen);

    // A libpq connection string for the cluster (valid before Start too).
    QString Connection() const;
    QString Error() const { return m_error; }

private:
    QStringList Command(const QString& program, const QStringList& args) const;
    bool Run(const QString& program, const QStringList& args);

    QTemporaryDir m_dir;
    QString m_bin;
    bool m_asRoot = false;
    std::unique_ptr<QProcess> m_server;
    bool m_running = false;
    bool m_frozen = false;
    QString m_error;
};

}  // namespace varnel::results::testing

// Skips the test with the reason when no cluster can be started.
#define VARNEL_START_PG(cluster)                                                  \
    do {                                                                          \
        if (!(cluster).Init())                                                    \
            GTEST_SKIP() << "no PostgreSQL cluster: " << (cluster).Error().toStdString(); \
        ASSERT_TRUE((cluster).Start()) << (cluster).Error().toStdString();        \
    } while (0)
