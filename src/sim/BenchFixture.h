// The test fixture of the simulated bench: which board it joins to which COM
// port, and its fault switches.
#pragma once

#include <cstdint>
#include <random>

#include "sim/SimBench.h"

namespace varnel::sim {

struct FixtureRt {
    int board = -1;
    int port = 0;
    FixtureFaults faults;
    int portToDeviceCount = 0;  // bytes put on each fixture direction since placement
    int deviceToPortCount = 0;
    // Bit errors: the generator, seeded at the first byte after placement,
    // and the clean bits still to pass before the next flip.
    bool bitErrorsSeeded = false;
    std::mt19937_64 bitErrorRng;
    std::int64_t bitsToNextError = 0;
    int backToBack = 0;  // bytes the port has sent back to back toward the board
};

}  // namespace varnel::sim
