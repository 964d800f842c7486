// The wire and timing model of the simulated bench: character framing, the
// transmit lines that carry bytes at their sender's rate, the modem outputs
// that destinations follow with a delay, and the receive buffers' entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "sim/SimBench.h"

namespace varnel::sim {

constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

inline std::int64_t Now() { return varnel::CurrentClock().MonotonicNs(); }

// Character framing of one end of a wire.
struct Format {
    ULONG baud = 9600;
    UCHAR bits = 8;
    UCHAR parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    UCHAR stop = 0;    // 0 one, 1 one and a half, 2 two
};

// Time one character occupies the line: start bit, data, parity, stop bits.
std::int64_t FrameNs(const Format& f);

enum class EpKind { None, Device, Firmware, Port, Peer };

struct Endpoint {
    EpKind kind = EpKind::None;
    int id = 0;
    bool operator==(const Endpoint&) const = default;
};

struct WireByte {
    std::int64_t start;   // first bit on the line
    std::int64_t arrive;  // last bit at the receiver
    std::uint8_t value;
    Format format;  // the sender's
    Endpoint dest;
};

// One transmit line: bytes leave back to back at the sender's rate.
struct Wire {
    std::int64_t busyUntil = 0;
    std::deque<WireByte> queue;  // in flight, in arrival order

    std::int64_t Send(std::uint8_t value, const Format& f, Endpoint dest, std::int64_t notBefore)
    {
        const std::int64_t start = std::max(notBefore, busyUntil);
        const std::int64_t end = start + FrameNs(f);
        busyUntil = end;
        if (dest.kind != EpKind::None)
            queue.push_back({start, end, value, f, dest});
        return start;
    }
};

// A modem output with its recent changes, so that a destination can follow it
// with a delay.
struct Signal {
    bool initial = false;
    bool current = false;
    std::vector<std::pair<std::int64_t, bool>> changes;

    void Set(bool v, std::int64_t now)
    {
        // Changes old enough for every settle time are folded into the start value.
        const std::int64_t horizon = now - 2 * kSlowLineSettleMs * kNsPerMs;
        std::size_t drop = 0;
        while (drop < changes.size() && changes[drop].first < horizon)
            initial = changes[drop++].second;
        changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(drop));
        if (v != current) {
            changes.emplace_back(now, v);
            current = v;
        }
    }

    bool At(std::int64_t t, std::int64_t settleNs) const
    {
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            if (it->first + settleNs <= t)
                return it->second;
        return initial;
    }

    // How long before t the value At(t, settleNs) gives took effect; -1 when
    // it is the start value.
    std::int64_t SinceSettled(std::int64_t t, std::int64_t settleNs) const
    {
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            if (it->first + settleNs <= t)
                return t - (it->first + settleNs);
        return -1;
    }
};

struct RxByte {
    std::int64_t at;
    std::uint8_t value;
};

}  // namespace varnel::sim
