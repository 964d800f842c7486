// The host-side receive buffer of one open FTDI device. A drain thread
// inside the driver fills it from the chip's bulk packets without pause, so
// that a caller busy elsewhere loses nothing to the chip's small FIFO; the
// station's own thread takes from it in FT_Read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/d2xx.h"
#include "real/ByteRing.h"

namespace varnel::real {

class ReceiveQueue {
public:
    static constexpr std::size_t kCapacity = 64 * 1024;

    explicit ReceiveQueue(std::size_t capacity = kCapacity);

    // Free space in bytes.
    std::size_t Room() const;
    std::size_t Size() const;

    // Appends the data of a bulk transfer from the chip: packets of
    // `maxPacket` bytes (the last one may be shorter), each starting with
    // the modem status and line status bytes. Data that does not fit is
    // dropped and counted; the drain asks for no more than Room().
    void PutPackets(const std::uint8_t* data, std::size_t length, std::size_t maxPacket);

    // Waits until `want` bytes are there, the deadline passes (monotonic
    // time of the installed clock; 0 ms: no time-out) or the queue has
    // failed; then takes up to `want` bytes. Returns false once failed.
    bool Take(std::uint8_t* out, std::size_t want, std::uint32_t timeoutMs, std::size_t& got);

    // For the drain thread: waits up to `ms` for `bytes` of room; false if
    // there is still none (or the queue failed).
    bool WaitForRoom(std::size_t bytes, int ms);

    // The device is gone: every waiting and later Take fails.
    void Fail();
    bool Failed() const;

    std::uint8_t LastModemStatus() const;  // high nibble of the last packet's first byte
    std::uint64_t Dropped() const;
    // Packets whose line status reported an overrun of the chip's own FIFO:
    // at least one byte lost each.
    std::uint64_t Overruns() const;
    // Packets whose line status reported each error: a count of packets,
    // each standing for one byte or more.
    BoardLineErrors LineErrors() const;
    static constexpr std::uint8_t kOverrunError = 0x02;  // line status bits
    static constexpr std::uint8_t kParityError = 0x04;
    static constexpr std::uint8_t kFramingError = 0x08;
    static constexpr std::uint8_t kBreak = 0x10;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    ByteRing m_ring;
    bool m_failed = false;
    std::uint8_t m_modem = 0;
    std::uint64_t m_dropped = 0;
    std::uint64_t m_overruns = 0;
    BoardLineErrors m_lineErrors;
};

}  // namespace varnel::real
