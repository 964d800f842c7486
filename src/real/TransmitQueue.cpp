/*
 * Holds bytes in a bounded ring between the threads that call Put and one writer, which copies the
 * oldest with Peek and removes them with Consume once they are acknowledged. Bytes being sent stay
 * in the ring and count in Size, so WaitEmpty succeeds only after their Consume. One mutex guards
 * the ring and the failed flag, and one condition variable carries every change, so each waiter
 * tests its own condition again. Fail is final: nothing resets the flag.
 */
#include "real/TransmitQueue.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "real/ClockWait.h"

namespace varnel::real {

TransmitQueue::TransmitQueue(std::size_t capacity) : m_ring(capacity) {}

std::size_t TransmitQueue::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.Size();
}

bool TransmitQueue::Put(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs, std::size_t& put)
{
    put = 0;
    Clock& clock = CurrentClock();
    const std::int64_t deadline = clock.MonotonicNs() + std::int64_t(timeoutMs) * 1000000;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Each round appends what fits and then waits for Consume to make room. With 96 bytes free and
    // 200 to put, 96 go in first and the other 104 follow in later rounds.
    while (!m_failed) {
        const std::size_t n = m_ring.Append(data + put, length - put);
        put += n;
        if (n > 0)
            m_changed.notify_all();  // bytes for the writer
        if (put == length || !WaitUntilDeadline(m_changed, lock, clock, deadline, timeoutMs == 0))
            break;
    }
    return !m_failed;
}

std::size_t TransmitQueue::Peek(std::uint8_t* out, std::size_t max, int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_failed || m_ring.Size() > 0; });
    if (m_failed)
        return 0;
    return m_ring.Peek(out, max);
}

void TransmitQueue::Consume(std::size_t n)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        n = m_ring.Drop(n);
    }
    if (n > 0)
        m_changed.notify_all();  // room for writers, perhaps empty for Close
}

bool TransmitQueue::WaitEmpty(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_failed || m_ring.Size() == 0; });
    return !m_failed && m_ring.Size() == 0;
}

void TransmitQueue::Fail()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
        m_ring.Clear();
    }
    m_changed.notify_all();
}

bool TransmitQueue::Failed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

}  // namespace varnel::real
