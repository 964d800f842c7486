// A timer on the window's thread that measures its own lateness: how much
// later than its interval each tick came. While the station works, the
// window's event loop must stay within a few frames.
//
// Time the thread spent runnable but waiting for a CPU (the kernel's run
// queue, read from schedstat) is the machine's lateness, not the window's:
// it is subtracted, so a loaded runner does not fail the check while a
// window that works, sleeps or blocks on a lock in its handlers still does.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <cstdio>

class LatenessProbe {
public:
    explicit LatenessProbe(int intervalMs = 5) : m_interval(intervalMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            Measure();
            ++m_ticks;
        });
    }
    void Start()
    {
        m_clock.start();
        m_last = 0;
        m_lastQueued = RunQueueUs();
        m_worst = 0;
        m_worstWall = 0;
        m_ticks = 0;
        m_timer.start();
    }
    // A tick still due counts too: a stall just before the stop is not lost.
    void Stop()
    {
        if (m_timer.isActive())
            Measure();
        m_timer.stop();
    }
    // The window's own lateness: wall lateness less the run-queue wait.
    qint64 WorstMs() const { return m_worst / 1000; }
    // As the wall clock saw it, machine included.
    qint64 WorstWallMs() const { return m_worstWall / 1000; }
    int Ticks() const { return m_ticks; }

private:
    void Measure()
    {
        const qint64 now = m_clock.nsecsElapsed() / 1000;
        const qint64 queued = RunQueueUs();
        const qint64 late = now - m_last - m_interval * 1000;
        m_worstWall = std::max(m_worstWall, late);
        m_worst = std::max(m_worst, late - (queued - m_lastQueued));
        m_last = now;
        m_lastQueued = queued;
    }
    // How long this thread has waited on a run queue, in µs; 0 where the
    // kernel does not tell (then the wall lateness is all there is).
    static qint64 RunQueueUs()
    {
        std::FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
        if (!f)
            return 0;
        unsigned long long running = 0, waiting = 0;
        const int got = std::fscanf(f, "%llu %llu", &running, &waiting);
        std::fclose(f);
        return got == 2 ? static_cast<qint64>(waiting / 1000ULL) : 0;
    }

    int m_interval;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;  // all in µs
    qint64 m_lastQueued = 0;
    qint64 m_worst = 0;
    qint64 m_worstWall = 0;
    int m_ticks = 0;
};
