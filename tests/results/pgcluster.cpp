/*
 * Runs a throwaway PostgreSQL server out of one temporary folder, which holds its data, its log
 * and its Unix socket. Init() has to succeed before Start(): it finds the binaries, settles which
 * user runs them and creates the data that Start() serves. Both launch their server program
 * through the setpriv command line from Command(), and a step that fails returns false with the
 * reason in m_error. Freeze() suspends or resumes the running server's processes, and Stop(), also
 * called on destruction, ends them.
 */
#include "pgcluster.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <pwd.h>
#include <unistd.h>

namespace varnel::results::testing {

namespace {

// The newest installed server, e.g. /usr/lib/postgresql/15/bin.
QString ServerBinDir()
{
    QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, since as text "9" would rank above "15". A name that is no whole
    // number, such as "9.6", counts as 0 and goes last.
    std::sort(versions.begin(), versions.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& v : versions) {
        const QString bin = root.filePath(v + QStringLiteral("/bin"));
        if (QFileInfo(bin + QStringLiteral("/initdb")).isExecutable())
            return bin;
    }
    return {};
}

}  // namespace

PgCluster::PgCluster() : m_dir(QDir::tempPath() + QStringLiteral("/varnel-pg-XXXXXX")) {}

PgCluster::~PgCluster()
{
    // The server has to be gone before the members, its folder among them, are destroyed.
    Stop();
}

QString PgCluster::Connection() const
{
    // libpq takes a host that is an absolute path as the socket's folder, the one Start() passes
    // with -k.
    return QStringLiteral("host=%1 dbname=postgres user=varnel").arg(m_dir.path());
}

QStringList PgCluster::Command(const QString& program, const QStringList& args) const
{
    // The server refuses to run as root; and it dies with the test, however the test ends.
    QStringList command{"--pdeathsig", "KILL"};
    if (m_asRoot)
        command << "--reuid=nobody" << "--regid=nogroup" << "--clear-groups";
    // The "--" ends setpriv's own options, so "-D" and the rest reach the program. setpriv then
    // becomes that program under the same process ID, which is why Freeze() and Stop() can signal
    // processId() directly.
    return command << "--" << m_bin + u'/' + program << args;
}

bool PgCluster::Run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("setpriv"), Command(program, args));
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        m_error = QStringLiteral("%1 failed: %2 %3").arg(program, p.errorString(), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

bool PgCluster::Init()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // A socket path is limited to about 100 bytes.
    if (m_dir.path().size() > 80) {
        // The server appends a name such as "/.s.PGSQL.5432", 14 characters, so a path of 80 still
        // ends at 94.
        m_error = QStringLiteral("temporary folder path too long for a socket: %1").arg(m_dir.path());
        return false;
    }
    m_bin = ServerBinDir();
    if (m_bin.isEmpty()) {
        m_error = QStringLiteral("initdb not found under /usr/lib/postgresql (scripts/deps.sh installs postgresql)");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty()) {
        m_error = QStringLiteral("setpriv (util-linux) not found");
        return false;
    }
    // Must be set before Run(), because Command() reads it to decide whether to drop root.
    m_asRoot = ::geteuid() == 0;
    if (m_asRoot) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody) {
            m_error = QStringLiteral("running as root without a user nobody");
            return false;
        }
        // initdb and postgres run as nobody then, and must be able to write in a folder root
        // created.
        if (::chown(QFile::encodeName(m_dir.path()).constData(), nobody->pw_uid, nobody->pw_gid) != 0) {
            m_error = QStringLiteral("cannot hand %1 to nobody").arg(m_dir.path());
            return false;
        }
    }
    return Run(QStringLiteral("initdb"), {"-D", m_dir.filePath("data"), "-U", "varnel", "-A", "trust", "-E", "UTF8",
                                          "--no-sync", "--no-instructions"});
}

bool PgCluster::Start()
{
    m_server = std::make_unique<QProcess>();
    m_server->setProcessChannelMode(QProcess::MergedChannels);
    // A file needs no reader, whereas a pipe left undrained would in time block the server.
    m_server->setStandardOutputFile(m_dir.filePath("server.log"), QIODevice::Append);
    // The empty listen_addresses turns TCP off, leaving only the socket. The settings turned off
    // give up crash safety for speed, which data meant to be discarded can afford.
    m_server->start(QStringLiteral("setpriv"),
                    Command(QStringLiteral("postgres"),
                            {"-D", m_dir.filePath("data"), "-k", m_dir.path(), "-c", "listen_addresses=", "-c",
                             "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off", "-c",
                             "shared_buffers=16MB", "-c", "max_connections=30"}));
    if (!m_server->waitForStarted(30000)) {
        m_error = QStringLiteral("postgres did not start: %1").arg(m_server->errorString());
        return false;
    }
    // Ready once it answers on its socket.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 120000) {
        if (m_server->state() != QProcess::Running) {
            QFile log(m_dir.filePath("server.log"));
            log.open(QIODevice::ReadOnly);
            m_error = QStringLiteral("postgres stopped: %1").arg(QString::fromLocal8Bit(log.readAll()));
            return false;
        }
        QProcess ready;
        ready.start(m_bin + QStringLiteral("/pg_isready"), {"-q", "-h", m_dir.path(), "-U", "varnel", "-d", "postgres"});
        if (ready.waitForFinished(30000) && ready.exitStatus() == QProcess::NormalExit && ready.exitCode() == 0) {
            m_running = true;
            return true;
        }
        QThread::msleep(50);
    }
    m_error = QStringLiteral("postgres did not get ready in 120 s");
    return false;
}

void PgCluster::Freeze(bool frozen)
{
    if (!m_server || m_server->state() != QProcess::Running)
        return;
    // The postmaster and its descendants, from each process's parent in /proc.
    QList<pid_t> tree{static_cast<pid_t>(m_server->processId())};
    // A child can be listed before its parent has joined the tree, so passes repeat until one adds
    // nothing. With server 998, child 999 and grandchild 1000, the names sort as text: 1000 is
    // skipped first, 999 joins, and the second pass adds 1000.
    bool grown = true;
    while (grown) {
        grown = false;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            bool number = false;
            const pid_t pid = entry.toInt(&number);
            if (!number || tree.contains(pid))
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
            // A process may end between the listing and this read.
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // "pid (name) state ppid ...": the name may hold spaces, so from the last ')'.
            const QByteArray line = stat.readAll();
            // "812 (a b) S 640 ..." leaves "S", "640", so the parent is field 1.
            const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && tree.contains(static_cast<pid_t>(fields[1].toInt()))) {
                tree.append(pid);
                grown = true;
            }
        }
    }
    // Stopping a parent does not stop its children, so every process gets the signal itself.
    for (pid_t pid : tree)
        ::kill(pid, frozen ? SIGSTOP : SIGCONT);
    m_frozen = frozen;
}

void PgCluster::Stop()
{
    if (!m_server)
        return;
    // A stopped process does not act on SIGQUIT until continued, and the wait below would run its
    // full 30 s.
    if (m_frozen)
        Freeze(false);
    // Immediate shutdown: the cluster is thrown away.
    if (m_server->state() == QProcess::Running) {
        ::kill(static_cast<pid_t>(m_server->processId()), SIGQUIT);
        if (!m_server->waitForFinished(30000))
            m_server->kill();
        m_server->waitForFinished(30000);
    }
    m_server.reset();
    m_running = false;
}

}  // namespace varnel::results::testing
