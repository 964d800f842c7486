#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace varnel {

UtcFields UtcFromUnix(std::int64_t s)
{
    // Civil-from-days (proleptic Gregorian), valid for any 64-bit second count we meet.
    std::int64_t days = s / 86400;
    std::int64_t rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    UtcFields f;
    f.hour = static_cast<int>(rem / 3600);
    f.minute = static_cast<int>(rem % 3600 / 60);
    f.second = static_cast<int>(rem % 60);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    f.year = static_cast<int>(yoe + era * 400 + (f.month <= 2 ? 1 : 0));
    return f;
}

UtcFields Clock::UtcNow()
{
    std::int64_t ns = NowNs();
    std::int64_t s = ns / 1000000000;
    if (ns < 0 && s * 1000000000 != ns)
        --s;
    return UtcFromUnix(s);
}

std::uint32_t Clock::UnixTime()
{
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(NowNs() / 1000000000));
}

void Clock::SleepMs(std::uint32_t ms)
{
    SleepUntilNs(MonotonicNs() + static_cast<std::int64_t>(ms) * 1000000);
}

std::int64_t SystemClock::NowNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t SystemClock::MonotonicNs()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void SystemClock::SleepUntilNs(std::int64_t deadline)
{
    using namespace std::chrono;
    std::this_thread::sleep_until(steady_clock::time_point(nanoseconds(deadline)));
}

VirtualClock::VirtualClock(std::int64_t startUnixSeconds) : m_epochNs(startUnixSeconds * 1000000000) {}

void VirtualClock::SleepUntilNs(std::int64_t deadline)
{
    if (deadline > m_elapsedNs)
        m_elapsedNs = deadline;
}

void VirtualClock::SetUnixTime(std::int64_t seconds) { m_epochNs = seconds * 1000000000 - m_elapsedNs; }

namespace {
std::shared_ptr<Clock>& slot()
{
    static std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}
}  // namespace

Clock& CurrentClock() { return *slot(); }

std::shared_ptr<Clock> InstallClock(std::shared_ptr<Clock> clock)
{
    if (!clock)
        clock = std::make_shared<SystemClock>();
    auto previous = slot();
    slot() = std::move(clock);
    return previous;
}

}  // namespace varnel
