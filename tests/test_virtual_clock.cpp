// The virtual clock with several threads: participants see exact times in the
// order of their deadlines, threads that do not take part keep the old jump,
// and nobody is left asleep when a participant leaves, waits elsewhere or is
// woken.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace {

using varnel::Clock;
using varnel::SleepWake;
using varnel::VirtualClock;

constexpr std::int64_t kMs = 1000000;

// Wake-ups seen by the threads of one test: who, at which clock time (ms).
struct Log {
    void Add(const std::string& who, std::int64_t ns)
    {
        std::lock_guard<std::mutex> l(m);
        entries.emplace_back(ns / kMs, who);
    }
    // Wake-ups in the order they happened, which is that of time; those at
    // one instant by name, since threads woken together run in any order.
    std::vector<std::pair<std::int64_t, std::string>> Sorted()
    {
        std::lock_guard<std::mutex> l(m);
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(),
                                   [](const auto& x, const auto& y) { return x.first < y.first; }))
            << "a thread woke before time reached it";
        auto v = entries;
        std::sort(v.begin(), v.end());
        return v;
    }
    std::mutex m;
    std::vector<std::pair<std::int64_t, std::string>> entries;
};

// Waits (real time, bounded) until `done` holds; false if it never did.
template <class F>
bool Eventually(F done, int ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(VirtualClockThreads, ParticipantsWakeAtTheirDeadlinesInOrder)
{
    struct Case {
        const char* name;
        std::vector<std::int64_t> a, b;  // absolute deadlines in ms
    };
    const Case cases[] = {
        {"interleaved", {10, 30, 50}, {20, 40, 60}},
        {"one long among many short", {5, 10, 15, 20, 25, 30}, {23}},
        {"equal deadlines", {10, 30}, {30, 40}},
        {"a deadline already passed", {10, 5, 20}, {15}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        Log log;
        std::latch ready(2);
        auto run = [&](const char* who, const std::vector<std::int64_t>& deadlines) {
            Clock::Participant in(clock);
            ready.arrive_and_wait();  // both take part before either sleeps
            for (std::int64_t d : deadlines) {
                clock.SleepUntilNs(d * kMs);
                log.Add(who, clock.MonotonicNs());
            }
        };
        std::thread a(run, "A", c.a);
        std::thread b(run, "B", c.b);
        a.join();
        b.join();

        // Each thread wakes exactly at its deadline (or at once, when it has
        // passed), and time runs through them in order.
        std::vector<std::pair<std::int64_t, std::string>> expected;
        std::int64_t at = 0;
        for (std::int64_t d : c.a)
            expected.emplace_back(at = std::max(at, d), "A");
        at = 0;
        for (std::int64_t d : c.b)
            expected.emplace_back(at = std::max(at, d), "B");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(log.Sorted(), expected);
        EXPECT_EQ(clock.Participants(), 0);
    }
}

// Three participants stepping at their own rates: every wake-up exact, none
// before time reached it.
TEST(VirtualClockThreads, ThreeSteppingParticipantsStayExact)
{
    VirtualClock clock;
    Log log;
    std::latch ready(3);
    auto run = [&](const char* who, std::int64_t step, int n) {
        Clock::Participant in(clock);
        ready.arrive_and_wait();
        for (int i = 0; i < n; ++i) {
            clock.SleepMs(static_cast<std::uint32_t>(step));
            log.Add(who, clock.MonotonicNs());
        }
    };
    std::thread a(run, "A", 3, 40), b(run, "B", 7, 20), c(run, "C", 11, 10);
    a.join();
    b.join();
    c.join();
    std::vector<std::pair<std::int64_t, std::string>> expected;
    for (int i = 1; i <= 40; ++i)
        expected.emplace_back(3 * i, "A");
    for (int i = 1; i <= 20; ++i)
        expected.emplace_back(7 * i, "B");
    for (int i = 1; i <= 10; ++i)
        expected.emplace_back(11 * i, "C");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(log.Sorted(), expected);
    EXPECT_EQ(clock.MonotonicNs(), 140 * kMs);  // B's last sleep ends last: 20 * 7 ms
}

// A thread that does not take part moves time at once, as before, whether
// or not participants exist; a participant whose deadline it passes wakes
// then, and one whose deadline lies beyond sleeps on (held there by a second
// participant that runs).
TEST(VirtualClockThreads, ANonParticipantStillMovesTimeAtOnce)
{
    VirtualClock clock;
    clock.SleepUntilNs(25 * kMs);
    EXPECT_EQ(clock.MonotonicNs(), 25 * kMs);
    clock.SleepMs(5);
    EXPECT_EQ(clock.MonotonicNs(), 30 * kMs);

    std::atomic<std::int64_t> wokeAt{-1};
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::latch ready(2);
    std::thread sleeper([&] {
        Clock::Participant in(clock);
        ready.arrive_and_wait();
        clock.SleepUntilNs(100 * kMs);
        wokeAt = clock.MonotonicNs();
    });
    std::thread runner([&] {
        Clock::Participant in(clock);
        ready.arrive_and_wait();
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
    });
    EXPECT_TRUE(Eventually([&] { return clock.Sleeping() == 1; }));
    clock.SleepUntilNs(60 * kMs);  // this thread takes no part: no waiting for the participants
    EXPECT_EQ(clock.MonotonicNs(), 60 * kMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(wokeAt.load(), -1) << "woken before its deadline";
    clock.AdvanceMs(50);
    EXPECT_TRUE(Eventually([&] { return wokeAt.load() >= 0; }));
    EXPECT_EQ(wokeAt.load(), 110 * kMs);
    {
        std::lock_guard<std::mutex> l(m);
        done = true;
    }
    cv.notify_all();
    sleeper.join();
    runner.join();
}

// While one participant runs, another's sleep holds; when the runner leaves,
// time moves to the sleeper's deadline. Nested guards count once.
TEST(VirtualClockThreads, LeavingReleasesTheOthers)
{
    VirtualClock clock;
    std::atomic<std::int64_t> wokeAt{-1};
    std::mutex m;
    std::condition_variable cv;
    bool leave = false;
    std::latch ready(2);
    std::thread sleeper([&] {
        Clock::Participant in(clock);
        ready.arrive_and_wait();
        clock.SleepUntilNs(100 * kMs);
        wokeAt = clock.MonotonicNs();
    });
    std::thread runner([&] {
        {
            Clock::Participant outer(clock);
            Clock::Participant inner(clock);
            ready.arrive_and_wait();
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return leave; });
        }
        // Gone: its sleeps no longer hold anyone.
    });
    EXPECT_TRUE(Eventually([&] { return clock.Sleeping() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(wokeAt.load(), -1);
    EXPECT_EQ(clock.MonotonicNs(), 0) << "time moved while a participant ran";
    EXPECT_EQ(clock.Participants(), 2);
    {
        std::lock_guard<std::mutex> l(m);
        leave = true;
    }
    cv.notify_all();
    runner.join();
    sleeper.join();
    EXPECT_EQ(wokeAt.load(), 100 * kMs);
    EXPECT_EQ(clock.Participants(), 0);
}

// A participant that waits for another participant's signal says so, and
// the other's sleeps go on meanwhile (without the guard neither would ever
// run again). Time is not held for the waiter: it reads the time as it finds
// it, here the signal's, as the signaller then leaves.
TEST(VirtualClockThreads, WaitingElsewhereLetsTheOthersSleep)
{
    VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::int64_t seen = -1, after = -1;
    std::vector<std::int64_t> signallerTimes;
    std::latch start(2);
    std::thread waiter([&] {
        Clock::Participant in(clock);
        start.arrive_and_wait();
        {
            Clock::WaitingElsewhere away(clock);
            std::unique_lock<std::mutex> l(m);
            cv.wait(l, [&] { return ready; });
        }
        seen = clock.MonotonicNs();
        clock.SleepUntilNs(seen + 5 * kMs);
        after = clock.MonotonicNs();
    });
    std::thread signaller([&] {
        Clock::Participant in(clock);
        start.arrive_and_wait();
        for (std::int64_t t : {10, 20, 40}) {
            clock.SleepUntilNs(t * kMs);
            signallerTimes.push_back(clock.MonotonicNs() / kMs);
        }
        {
            std::lock_guard<std::mutex> l(m);
            ready = true;
        }
        cv.notify_all();
    });
    signaller.join();
    waiter.join();
    EXPECT_EQ(signallerTimes, (std::vector<std::int64_t>{10, 20, 40}));
    EXPECT_EQ(seen, 40 * kMs);
    EXPECT_EQ(after, 45 * kMs);
}

// A sleeper woken through its SleepWake returns at the time of the signal,
// and time cannot pass it meanwhile; a signal given before the sleep ends it
// at once.
TEST(VirtualClockThreads, AWokenSleeperReturnsAtTheSignal)
{
    VirtualClock clock;
    SleepWake wake;
    Log log;
    std::latch start(2);
    std::thread reader([&] {
        Clock::Participant in(clock);
        start.arrive_and_wait();
        const bool reached = clock.SleepUntilOrWoken(1000 * kMs, wake);
        log.Add(reached ? "reader deadline" : "reader woken", clock.MonotonicNs());
        wake.Clear();
        clock.SleepUntilOrWoken(15 * kMs, wake);
        log.Add("reader", clock.MonotonicNs());
    });
    std::thread writer([&] {
        Clock::Participant in(clock);
        start.arrive_and_wait();
        clock.SleepUntilNs(10 * kMs);
        wake.Signal();
        log.Add("writer", clock.MonotonicNs());
        clock.SleepUntilNs(20 * kMs);
        log.Add("writer", clock.MonotonicNs());
    });
    reader.join();
    writer.join();
    using E = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(log.Sorted(), (E{{10, "reader woken"}, {10, "writer"}, {15, "reader"}, {20, "writer"}}));

    SleepWake early;
    early.Signal();
    const std::int64_t before = clock.MonotonicNs();
    EXPECT_FALSE(clock.SleepUntilOrWoken(before + 50 * kMs, early));
    EXPECT_EQ(clock.MonotonicNs(), before) << "a non-participant's woken sleep moves nothing either";
}

TEST(SystemClockWake, ASignalEndsTheSleepEarly)
{
    varnel::SystemClock clock;
    SleepWake wake;
    const std::int64_t t0 = clock.MonotonicNs();
    EXPECT_TRUE(clock.SleepUntilOrWoken(t0 + 20 * kMs, wake));
    EXPECT_GE(clock.MonotonicNs() - t0, 20 * kMs);

    std::thread signaller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        wake.Signal();
    });
    const std::int64_t t1 = clock.MonotonicNs();
    EXPECT_FALSE(clock.SleepUntilOrWoken(t1 + 10000 * kMs, wake));
    EXPECT_LT(clock.MonotonicNs() - t1, 5000 * kMs);
    signaller.join();
}

}  // namespace
