// A server that hangs, and how late the event loop of the test's thread runs
// meanwhile.
#pragma once

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QObject>
#include <QRegularExpression>
#include <QTimer>

#include <sys/types.h>

#include <algorithm>
#include <csignal>
#include <functional>

#include "pgcluster.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" void __sanitizer_purge_allocator();  // the runtime's, as sanitizer/allocator_interface.h declares it
#endif

namespace varnel::results::testing {

// Every process of a throw-away cluster stopped (SIGSTOP), as a hung machine:
// connections are accepted by the kernel, and nothing answers. Thawed when it
// goes.
class FrozenCluster {
public:
    explicit FrozenCluster(const PgCluster& pg)
    {
        const QString dir =
            QRegularExpression(QStringLiteral("host=(\\S+)")).match(pg.Connection()).captured(1);
        QFile pidFile(dir + QStringLiteral("/data/postmaster.pid"));
        if (!pidFile.open(QIODevice::ReadOnly))
            return;
        const pid_t postmaster = pidFile.readLine().trimmed().toInt();
        if (postmaster <= 0)
            return;
        // The postmaster first, so that it starts no process after the list is made.
        ::kill(postmaster, SIGSTOP);
        m_pids << postmaster;
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            // pid (comm) state ppid ...: the command may hold blanks, so read after its ')'.
            const QByteArray text = stat.readAll();
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            if (fields.size() > 1 && fields[1].toInt() == postmaster) {
                const pid_t child = entry.toInt();
                ::kill(child, SIGSTOP);
                m_pids << child;
            }
        }
    }
    ~FrozenCluster() { Thaw(); }
    FrozenCluster(const FrozenCluster&) = delete;
    FrozenCluster& operator=(const FrozenCluster&) = delete;

    bool Frozen() const { return !m_pids.isEmpty(); }
    void Thaw()
    {
        for (pid_t pid : m_pids)
            ::kill(pid, SIGCONT);
        m_pids.clear();
    }

private:
    QList<pid_t> m_pids;
};

// The worst lateness of a 10 ms timer on this thread's event loop, from its
// making on: how long the loop was held at a time. Time the thread stood
// ready to run while other processes had the processors (the kernel's
// run-queue wait) is left out: that is the machine's load, not the loop's.
class LatenessProbe {
public:
    static constexpr int kTickMs = 10;

    LatenessProbe()
    {
#ifdef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed memory in a quarantine and recycles it
        // in one go when full, holding whichever thread frees at that moment
        // for a few hundred ms late in a long test run: emptied here, so that
        // what is measured is the loop, not the sanitizer.
        __sanitizer_purge_allocator();
#endif
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kTickMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_worstMs = std::max(m_worstMs, LateNow());
            m_lastMs = m_clock.elapsed();
            m_lastQueuedNs = QueuedNs();
        });
        m_clock.start();
        m_lastQueuedNs = QueuedNs();
        m_timer.start();
    }

    // Counting the time since the last tick, so that a loop held right now counts too.
    qint64 WorstMs() const { return std::max(m_worstMs, LateNow()); }

private:
    // This thread's run-queue wait so far (/proc/thread-self/schedstat: on
    // the processor, waiting to run, time slices; in ns).
    static qint64 QueuedNs()
    {
        QFile stat(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = stat.readAll().split(' ');
        return fields.size() > 1 ? fields[1].toLongLong() : 0;
    }

    qint64 LateNow() const
    {
        const qint64 queuedMs = (QueuedNs() - m_lastQueuedNs) / 1000000;
        return m_clock.elapsed() - m_lastMs - kTickMs - queuedMs;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastMs = 0;
    qint64 m_lastQueuedNs = 0;
    qint64 m_worstMs = 0;
};

// Runs the event loop until done() holds or the time is up; returns done().
inline bool RunUntil(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

}  // namespace varnel::results::testing
