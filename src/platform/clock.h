// The clock seam: calendar time for the log and serial numbers, a monotonic
// time base for the drivers' timing, and sleeping. Tests install a virtual
// clock whose sleeps advance time at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace varnel {

struct UtcFields {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

UtcFields UtcFromUnix(std::int64_t secondsSince1970);

class Clock;

// The installed clock (SystemClock unless replaced); Install returns the
// previous one. Installed before other threads use it (at start, in a test's
// set-up); the clocks themselves may be used from any thread.
Clock& CurrentClock();
std::shared_ptr<Clock> InstallClock(std::shared_ptr<Clock> clock);

// Lets one thread cut short another's sleep (Clock::SleepUntilOrWoken): the
// simulated bench wakes a blocked read when bytes it may want were sent from
// another thread after it worked out when to wake. Signal and Clear may come
// from any thread; a signal given before the sleep starts ends it at once.
class SleepWake {
public:
    void Signal();
    void Clear() { m_signalled = false; }
    bool Signalled() const { return m_signalled; }

private:
    friend class SystemClock;
    friend class VirtualClock;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::atomic<bool> m_signalled{false};
    std::function<void()> m_onSignal;  // set by a virtual clock while someone sleeps on it
};

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since 1970-01-01 UTC.
    virtual std::int64_t NowNs() = 0;
    // Monotonic nanoseconds; only differences mean anything.
    virtual std::int64_t MonotonicNs() = 0;
    // Blocks until MonotonicNs() >= deadline (returns at once if passed).
    virtual void SleepUntilNs(std::int64_t monotonicDeadline) = 0;
    // As SleepUntilNs, but returns early once `wake` is signalled; true when
    // the deadline was reached. A clock that cannot be woken sleeps it out.
    virtual bool SleepUntilOrWoken(std::int64_t monotonicDeadline, SleepWake& wake);

    UtcFields UtcNow();
    std::uint32_t UnixTime();  // whole seconds since 1970, unsigned 32-bit
    void SleepMs(std::uint32_t ms);

    // A thread that takes part in the clock's time for the guard's life (a
    // fixture slot's thread). A virtual clock then moves on only when every
    // participant sleeps on it; a real clock ignores participants. The clock
    // must outlive the guard; guards nest.
    class Participant {
    public:
        explicit Participant(Clock& clock = CurrentClock()) : m_clock(clock) { m_clock.Join(); }
        ~Participant() { m_clock.Leave(); }
        Participant(const Participant&) = delete;
        Participant& operator=(const Participant&) = delete;

    private:
        Clock& m_clock;
    };

    // A participant that blocks on anything but the clock (joining a thread,
    // a condition another participant sets, a lock held across a sleep) says
    // so for that wait, or time would stand still for everyone: while the
    // guard lives its thread does not hold time back, and it finds time
    // wherever the others took it when it returns. Short waits on a lock that
    // nobody holds across a sleep need no guard.
    class WaitingElsewhere {
    public:
        explicit WaitingElsewhere(Clock& clock = CurrentClock()) : m_clock(clock) { m_clock.StepAside(); }
        ~WaitingElsewhere() { m_clock.StepBack(); }
        WaitingElsewhere(const WaitingElsewhere&) = delete;
        WaitingElsewhere& operator=(const WaitingElsewhere&) = delete;

    private:
        Clock& m_clock;
    };

protected:
    virtual void Join() {}
    virtual void Leave() {}
    virtual void StepAside() {}
    virtual void StepBack() {}
};

class SystemClock : public Clock {
public:
    std::int64_t NowNs() override;
    std::int64_t MonotonicNs() override;
    void SleepUntilNs(std::int64_t deadline) override;
    bool SleepUntilOrWoken(std::int64_t deadline, SleepWake& wake) override;
};

// Time stands still until someone sleeps. With no participants a sleep moves
// it forward at once. While threads take part (Clock::Participant), time moves
// only when every participant sleeps on the clock (or waits elsewhere, as
// declared): then it jumps to the earliest of their deadlines and wakes those
// due, so each thread sees exact times and the order of their wake-ups is that
// of their deadlines. A thread that does not take part still moves time at
// once when it sleeps, waking participants whose deadlines it passes. Safe to
// use from any thread.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(std::int64_t startUnixSeconds = 1242896707);  // 2009-05-21 09:05:07 UTC
    std::int64_t NowNs() override;
    std::int64_t MonotonicNs() override { return m_elapsedNs.load(); }
    void SleepUntilNs(std::int64_t deadline) override;
    bool SleepUntilOrWoken(std::int64_t deadline, SleepWake& wake) override;

    void SetUnixTime(std::int64_t seconds);  // moves calendar time; monotonic time unchanged
    void AdvanceMs(std::int64_t ms);         // moves time on now, waking participants it passes

    // Threads taking part now; of them, those asleep on the clock.
    int Participants() const;
    int Sleeping() const;

protected:
    void Join() override;
    void Leave() override;
    void StepAside() override;
    void StepBack() override;

private:
    struct Member {
        int depth = 0;            // nested Participant guards
        int aside = 0;            // nested WaitingElsewhere guards
        bool asleep = false;      // in a sleep, not yet released
        std::int64_t deadline = 0;
    };
    bool sleep(std::int64_t deadline, SleepWake* wake);
    void moveOn();      // with the lock: the jump, once every participant sleeps or waits elsewhere
    void releaseDue();  // with the lock: wakes the sleepers whose deadline has come

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::thread::id, Member> m_members;
    std::int64_t m_epochNs;
    std::atomic<std::int64_t> m_elapsedNs{0};
};

}  // namespace varnel
