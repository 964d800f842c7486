/*
 * Turns nanosecond counts into calendar fields and lets threads sleep, either on the machine's
 * clocks or on a virtual one that moves only in jumps. On the virtual clock, calendar time is
 * m_epochNs plus m_elapsedNs, and m_mutex guards the changes to both. A participant going to sleep
 * records its deadline; once no participant is left running, moveOn jumps to the earliest deadline
 * and releaseDue frees the sleepers it reached. A thread has to Join before it sleeps, or its
 * sleep moves time at once for everyone.
 */
#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

namespace varnel {

// Example: 1242896707 gives day 14385 with 32707 s left, so 09:05:07. Shifted, the day is 733853:
// era 5, day 3368 of the era, year 9 of it, day 81 counted from 1 March, hence mp 2 and 2009-5-21.
UtcFields UtcFromUnix(std::int64_t s)
{
    // Civil-from-days (proleptic Gregorian), valid for any 64-bit second count we meet.
    std::int64_t days = s / 86400;
    std::int64_t rem = s % 86400;
    // Division truncates toward zero, so -1 gives day 0 and rem -1; the correction makes it day
    // -1, 23:59:59.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    UtcFields f;
    f.hour = static_cast<int>(rem / 3600);
    f.minute = static_cast<int>(rem % 3600 / 60);
    f.second = static_cast<int>(rem % 60);
    // Counts from 1 March of year 0, which puts a leap day at the end of its year, where it shifts
    // no later month.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    f.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    f.year = static_cast<int>(yoe + era * 400 + (f.month <= 2 ? 1 : 0));
    return f;
}

UtcFields Clock::UtcNow()
{
    std::int64_t ns = NowNs();
    std::int64_t s = ns / 1000000000;
    // Rounds down before 1970: -1 ns belongs to second -1, not to second 0.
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
    // Widened before multiplying, since 5000 ms in nanoseconds already exceeds 32 bits.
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

bool SystemClock::SleepUntilOrWoken(std::int64_t deadline, SleepWake& wake)
{
    using namespace std::chrono;
    std::unique_lock<std::mutex> lock(wake.m_mutex);
    // wait_until returns the predicate's last value, so a signal present when the wait ends counts
    // as woken even if the deadline has passed too.
    return !wake.m_cv.wait_until(lock, steady_clock::time_point(nanoseconds(deadline)),
                                 [&] { return wake.m_signalled.load(); });
}

void SleepWake::Signal()
{
    // Held while the flag changes, so a sleeper between its check and its wait cannot miss the
    // notice. The callback takes the clock's lock inside this one, which fixes the lock order.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = true;
    if (m_onSignal)
        m_onSignal();
    m_cv.notify_all();
}

bool Clock::SleepUntilOrWoken(std::int64_t deadline, SleepWake& wake)
{
    if (wake.Signalled())
        return false;
    SleepUntilNs(deadline);
    return true;
}

VirtualClock::VirtualClock(std::int64_t startUnixSeconds) : m_epochNs(startUnixSeconds * 1000000000) {}

std::int64_t VirtualClock::NowNs()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_epochNs + m_elapsedNs.load();
}

void VirtualClock::SetUnixTime(std::int64_t seconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Takes off the time already elapsed, so NowNs reads exactly `seconds` now: with 5 s elapsed,
    // setting 100 stores 95.
    m_epochNs = seconds * 1000000000 - m_elapsedNs.load();
}

void VirtualClock::AdvanceMs(std::int64_t ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_elapsedNs += ms * 1000000;
    releaseDue();
}

void VirtualClock::SleepUntilNs(std::int64_t deadline) { sleep(deadline, nullptr); }

bool VirtualClock::SleepUntilOrWoken(std::int64_t deadline, SleepWake& wake) { return sleep(deadline, &wake); }

// True when the deadline was reached, false when a signal ended the sleep before it. A deadline
// already passed returns true even with a signal pending.
bool VirtualClock::sleep(std::int64_t deadline, SleepWake* wake)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (deadline <= m_elapsedNs.load())
        return true;
    const auto it = m_members.find(std::this_thread::get_id());
    if (it == m_members.end()) {
        // Not taking part: time jumps at once, as it always has.
        if (wake && wake->m_signalled)
            return false;
        m_elapsedNs = deadline;
        releaseDue();
        return true;
    }
    Member& me = it->second;  // only this thread erases it
    if (wake) {
        // A signal must release this thread under the clock's lock at once,
        // before anyone can see it still asleep and move time past it.
        lock.unlock();
        {
            // Taken with the clock's lock released: Signal locks the wake first and the clock
            // second, and the reverse order here could deadlock.
            std::lock_guard<std::mutex> w(wake->m_mutex);
            wake->m_onSignal = [this, &me] {
                std::lock_guard<std::mutex> l(m_mutex);
                if (me.asleep) {
                    me.asleep = false;
                    m_changed.notify_all();
                }
            };
        }
        lock.lock();
    }
    // Checked again because a signal given before the callback was in place released nobody.
    if (!wake || !wake->m_signalled) {
        me.asleep = true;
        me.deadline = deadline;
        // May release this very thread, if its deadline is the earliest; the wait below then
        // returns at once.
        moveOn();
        m_changed.wait(lock, [&] { return !me.asleep; });
    }
    const bool reached = m_elapsedNs.load() >= deadline;
    lock.unlock();
    if (wake) {
        std::lock_guard<std::mutex> w(wake->m_mutex);
        // The callback refers to this clock and this member, so it must not outlast the sleep.
        wake->m_onSignal = nullptr;
    }
    return reached;
}

// With sleepers due at 30 and 50 ms and nobody running, time goes to 30 and only the first is
// released; the second waits for the next call.
void VirtualClock::moveOn()
{
    std::int64_t next = std::numeric_limits<std::int64_t>::max();
    for (const auto& [id, m] : m_members) {
        if (m.asleep)
            next = std::min(next, m.deadline);
        else if (m.aside == 0)
            return;  // someone is still running: time stands
    }
    if (next == std::numeric_limits<std::int64_t>::max())
        return;  // nobody asleep on the clock: nothing to move to
    if (next > m_elapsedNs.load())
        m_elapsedNs = next;
    releaseDue();
}

// Clears the flag here rather than when the thread resumes, so a released thread counts as running
// at once and moveOn cannot pass it by.
void VirtualClock::releaseDue()
{
    bool any = false;
    for (auto& [id, m] : m_members)
        if (m.asleep && m.deadline <= m_elapsedNs.load()) {
            m.asleep = false;
            any = true;
        }
    if (any)
        m_changed.notify_all();
}

void VirtualClock::Join()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_members[std::this_thread::get_id()].depth;
}

void VirtualClock::Leave()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_members.find(std::this_thread::get_id());
    // Only the outermost guard's end removes the member; inner ones just lower the depth.
    if (it == m_members.end() || --it->second.depth > 0)
        return;
    m_members.erase(it);
    moveOn();  // the others may all be asleep, waiting for this one
}

void VirtualClock::StepAside()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_members.find(std::this_thread::get_id());
    if (it == m_members.end())
        return;
    ++it->second.aside;
    // This thread may have been the last one holding time back.
    moveOn();
}

void VirtualClock::StepBack()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_members.find(std::this_thread::get_id());
    if (it != m_members.end() && it->second.aside > 0)
        --it->second.aside;
}

int VirtualClock::Participants() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_members.size());
}

int VirtualClock::Sleeping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& [id, m] : m_members)
        n += m.asleep ? 1 : 0;
    return n;
}

namespace {
// Built on first use, so it is ready even for code that runs during static initialisation.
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
