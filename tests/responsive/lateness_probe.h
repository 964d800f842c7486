// A timer on the window's thread that measures its own lateness: how much
// later than its interval each tick came. While the station works, the
// window's event loop must stay within a few frames.
#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

class LatenessProbe {
public:
    explicit LatenessProbe(int intervalMs = 5) : m_interval(intervalMs)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.elapsed();
            m_worst = std::max(m_worst, now - m_last - m_interval);
            m_last = now;
            ++m_ticks;
        });
    }
    void Start()
    {
        m_clock.start();
        m_last = 0;
        m_worst = 0;
        m_ticks = 0;
        m_timer.start();
    }
    void Stop() { m_timer.stop(); }
    qint64 WorstMs() const { return m_worst; }
    int Ticks() const { return m_ticks; }

private:
    int m_interval;
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_worst = 0;
    int m_ticks = 0;
};
