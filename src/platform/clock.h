// The clock seam: calendar time for the log and serial numbers, a monotonic
// time base for the drivers' timing, and sleeping. Tests install a virtual
// clock whose sleeps advance time at once.
#pragma once

#include <cstdint>
#include <memory>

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

class Clock {
public:
    virtual ~Clock() = default;
    // Nanoseconds since 1970-01-01 UTC.
    virtual std::int64_t NowNs() = 0;
    // Monotonic nanoseconds; only differences mean anything.
    virtual std::int64_t MonotonicNs() = 0;
    // Blocks until MonotonicNs() >= deadline (returns at once if passed).
    virtual void SleepUntilNs(std::int64_t monotonicDeadline) = 0;

    UtcFields UtcNow();
    std::uint32_t UnixTime();  // whole seconds since 1970, unsigned 32-bit
    void SleepMs(std::uint32_t ms);
};

class SystemClock : public Clock {
public:
    std::int64_t NowNs() override;
    std::int64_t MonotonicNs() override;
    void SleepUntilNs(std::int64_t deadline) override;
};

// Time stands still until someone sleeps; a sleep moves it forward at once.
class VirtualClock : public Clock {
public:
    explicit VirtualClock(std::int64_t startUnixSeconds = 1242896707);  // 2009-05-21 09:05:07 UTC
    std::int64_t NowNs() override { return m_epochNs + m_elapsedNs; }
    std::int64_t MonotonicNs() override { return m_elapsedNs; }
    void SleepUntilNs(std::int64_t deadline) override;

    void SetUnixTime(std::int64_t seconds);  // moves calendar time; monotonic time unchanged
    void AdvanceMs(std::int64_t ms) { m_elapsedNs += ms * 1000000; }

private:
    std::int64_t m_epochNs;
    std::int64_t m_elapsedNs = 0;
};

// The installed clock (SystemClock unless replaced); Install returns the previous one.
Clock& CurrentClock();
std::shared_ptr<Clock> InstallClock(std::shared_ptr<Clock> clock);

}  // namespace varnel
