// The test fixture of the simulated bench: which board it joins to which COM
// port, and its fault switches.
#pragma once

#include "sim/SimBench.h"

namespace varnel::sim {

struct FixtureRt {
    int board = -1;
    int port = 0;
    FixtureFaults faults;
    int portToDeviceCount = 0;  // bytes put on each fixture direction since placement
    int deviceToPortCount = 0;
};

}  // namespace varnel::sim
