// A wait on a condition that ends at a deadline of the installed clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace varnel::real {

// One wait for `changed` (no deadline when `forever`); false once the
// deadline has passed. When real time runs out first, a virtual clock is
// moved on to the deadline to match.
inline bool WaitUntilDeadline(std::condition_variable& changed, std::unique_lock<std::mutex>& lock, Clock& clock,
                              std::int64_t deadlineNs, bool forever)
{
    if (forever) {
        changed.wait(lock);
        return true;
    }
    const std::int64_t left = deadlineNs - clock.MonotonicNs();
    if (left <= 0)
        return false;
    if (changed.wait_for(lock, std::chrono::nanoseconds(left)) == std::cv_status::timeout) {
        lock.unlock();
        clock.SleepUntilNs(deadlineNs);
        lock.lock();
    }
    return true;
}

}  // namespace varnel::real
