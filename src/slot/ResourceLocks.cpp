/*
 * Grants named resources as whole sets under one mutex: a taker sleeps until none of its names is
 * held, inserts them together, and the Held it gets back erases them when destroyed.
 */
#include "slot/ResourceLocks.h"

#include <algorithm>

#include "platform/clock.h"

ResourceLocks::Held::~Held()
{
    // A default-made or moved-from Held has a null pointer and releases nothing.
    if (m_locks)
        m_locks->Release(m_names);
}

ResourceLocks::Held ResourceLocks::Take(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::unique_lock lock(m_mutex);
    auto free = [&] {
        return std::none_of(names.begin(), names.end(), [&](const std::string& n) { return m_held.count(n) > 0; });
    };
    if (!free()) {
        // Not a wait on the clock: a test's virtual time may move on meanwhile.
        const varnel::Clock::WaitingElsewhere aside;
        m_freed.wait(lock, free);
    }
    m_held.insert(names.begin(), names.end());
    return Held(this, std::move(names));
}

bool ResourceLocks::Holding(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    return m_held.count(name) > 0;
}

void ResourceLocks::Release(const std::vector<std::string>& names)
{
    {
        std::lock_guard lock(m_mutex);
        for (const std::string& n : names)
            m_held.erase(n);
    }
    // Wakes every waiter, since each waits for its own set of names.
    m_freed.notify_all();
}
