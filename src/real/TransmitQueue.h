// The host-side transmit buffer of one open FTDI device. FT_Write puts its
// bytes here and returns; a writer thread inside the driver keeps the chip's
// small FIFO fed from it, so a caller never waits for the wire unless the
// buffer is full.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "real/ByteRing.h"

namespace varnel::real {

class TransmitQueue {
public:
    static constexpr std::size_t kCapacity = 4096;

    explicit TransmitQueue(std::size_t capacity = kCapacity);

    // Bytes written and not yet taken by the chip.
    std::size_t Size() const;

    // Appends what fits; with no room, waits until there is room, the
    // deadline passes (monotonic time of the installed clock; 0 ms: until
    // everything is in) or the queue fails. `put` says how many went in, in
    // order from the start. Returns false once failed.
    bool Put(const std::uint8_t* data, std::size_t length, std::uint32_t timeoutMs, std::size_t& put);

    // For the writer thread: waits up to `ms` for bytes, then copies up to
    // `max` of the oldest without removing them; 0 when there are none.
    std::size_t Peek(std::uint8_t* out, std::size_t max, int ms);
    // The chip acknowledged the first `n` bytes.
    void Consume(std::size_t n);

    // Waits up to `ms` until every byte is out; true if so (never once failed).
    bool WaitEmpty(int ms);

    // The device is gone or the writer stops: bytes still here are dropped,
    // and every waiting and later Put fails.
    void Fail();
    bool Failed() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    ByteRing m_ring;
    bool m_failed = false;
};

}  // namespace varnel::real
