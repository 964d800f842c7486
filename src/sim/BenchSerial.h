// The serial side of the simulated bench: a COM port as the bench runs it,
// the peer equipment on a port, and an open port handle.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "sim/BenchWire.h"
#include "sim/SimBench.h"

namespace varnel::sim {

constexpr int kPortCount = 16;

struct PortRt {
    PortState st;
    std::deque<RxByte> rx;
    Wire tx;
    Signal dtr, rts;
};

struct PeerRt {
    bool attached = false;
    int port = 0;
    Format format;
    Wire tx;
    // Records of a whole run (millions of bytes in a long one): a deque
    // grows without moving what it holds, so recording never stalls the bench.
    std::deque<std::uint8_t> received;
    std::deque<std::int64_t> receivedAt;
    std::deque<std::int64_t> sentAt;
};

struct ComHandle {
    int port = 0;
    bool closed = false;
};

// A port's settings before its first open.
DCB FreshPortDcb();

}  // namespace varnel::sim
