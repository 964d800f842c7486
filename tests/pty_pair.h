// One pseudo-terminal pair: the master stays with its owner (a test, the
// chip emulator's UART, or the far end of a COM port); the slave is a path,
// opened by whoever plays the serial port. Shared by the tests on ptys and
// the benchmark's real-driver rows.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

struct PtyPair {
    int master = -1;
    std::string slave;

    PtyPair()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            return;
        slave = name;
    }
    ~PtyPair() { CloseMaster(); }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master >= 0 && !slave.empty(); }
    // The far end hangs up.
    void CloseMaster()
    {
        if (master >= 0)
            ::close(master);
        master = -1;
    }
};
