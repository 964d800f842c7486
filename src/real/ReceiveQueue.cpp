/*
 * Strips the status bytes from the chip's packets, keeps the data in a bounded ring and hands it
 * to a reader that waits with a deadline. One mutex guards the ring, the counters and the failure
 * flag. One condition variable serves both directions: PutPackets wakes Take, Take wakes
 * WaitForRoom, and Fail wakes both. A failure is final, as nothing resets the flag.
 */
#include "real/ReceiveQueue.h"

#include <algorithm>
#include <chrono>

#include "platform/clock.h"
#include "real/ClockWait.h"

namespace varnel::real {

ReceiveQueue::ReceiveQueue(std::size_t capacity) : m_ring(capacity) {}

std::size_t ReceiveQueue::Room() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.Room();
}

std::size_t ReceiveQueue::Size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ring.Size();
}

void ReceiveQueue::PutPackets(const std::uint8_t* data, std::size_t length, std::size_t maxPacket)
{
    // A packet size of 0 would never advance the loop below, and one of 1 or 2 leaves no space for
    // data.
    if (maxPacket <= 2 || length == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With 64-byte packets, a transfer of 100 bytes splits into 64 and 36, which give 62 and
        // 34 data bytes.
        for (std::size_t at = 0; at < length; at += maxPacket) {
            const std::size_t end = std::min(length, at + maxPacket);
            m_modem = data[at] & 0xF0;
            const std::uint8_t line = at + 1 < end ? data[at + 1] : 0;
            if (line & kOverrunError) {
                ++m_overruns;
                ++m_lineErrors.overrun;
            }
            m_lineErrors.parity += (line & kParityError) ? 1 : 0;
            m_lineErrors.framing += (line & kFramingError) ? 1 : 0;
            m_lineErrors.breaks += (line & kBreak) ? 1 : 0;
            if (end > at + 2)
                m_dropped += (end - at - 2) - m_ring.Append(data + at + 2, end - at - 2);
        }
    }
    m_changed.notify_all();
}

bool ReceiveQueue::Take(std::uint8_t* out, std::size_t want, std::uint32_t timeoutMs, std::size_t& got)
{
    got = 0;
    Clock& clock = CurrentClock();
    // Widened before multiplying: 5000 ms is 5000000000 ns, more than 32 bits hold.
    const std::int64_t deadline = clock.MonotonicNs() + std::int64_t(timeoutMs) * 1000000;
    std::unique_lock<std::mutex> lock(m_mutex);
    // The ring can never hold more than its capacity, so a larger request would wait in vain.
    want = std::min(want, m_ring.Capacity());
    while (m_ring.Size() < want && !m_failed)
        if (!WaitUntilDeadline(m_changed, lock, clock, deadline, timeoutMs == 0))
            break;
    // Failure wins over data: bytes still in the ring are not handed out.
    if (m_failed)
        return false;
    got = m_ring.Drop(m_ring.Peek(out, want));
    lock.unlock();
    m_changed.notify_all();  // room for the drain
    return true;
}

bool ReceiveQueue::WaitForRoom(std::size_t bytes, int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Runs on real time, not the installed clock. Failure ends the wait too, so the result is
    // tested again afterwards.
    m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                       [&] { return m_failed || m_ring.Room() >= bytes; });
    return !m_failed && m_ring.Room() >= bytes;
}

void ReceiveQueue::Fail()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_failed = true;
    }
    m_changed.notify_all();
}

bool ReceiveQueue::Failed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

std::uint8_t ReceiveQueue::LastModemStatus() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_modem;
}

std::uint64_t ReceiveQueue::Dropped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dropped;
}

std::uint64_t ReceiveQueue::Overruns() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_overruns;
}

BoardLineErrors ReceiveQueue::LineErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lineErrors;
}

}  // namespace varnel::real
