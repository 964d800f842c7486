// The termios port's counters: TIOCGICOUNT against its reading at the open.
#include <linux/serial.h>

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "platform/serialport.h"
#include "pty_pair.h"
#include "real/TermiosSerialDriver.h"

// The port's counters are what TIOCGICOUNT moved by since the open, each
// kernel field in its place, across the kernel's wrap of its ints; a pty
// keeps none, and its port says so rather than giving zeros.
TEST(TermiosCounters, AreTheKernelsSinceTheOpenAndAPtyHasNone)
{
    serial_icounter_struct from{}, to{};
    int* const fromFields[] = {&from.rx, &from.tx, &from.frame, &from.parity, &from.overrun, &from.buf_overrun,
                               &from.brk, &from.cts, &from.dsr, &from.rng, &from.dcd};
    int* const toFields[] = {&to.rx, &to.tx, &to.frame, &to.parity, &to.overrun, &to.buf_overrun,
                             &to.brk, &to.cts, &to.dsr, &to.rng, &to.dcd};
    for (int i = 0; i < 11; ++i) {
        *fromFields[i] = 1000 * (i + 1);
        *toFields[i] = 1000 * (i + 1) + i + 1;  // field i moved by i + 1
    }
    from.rx = INT_MAX;  // wrapped: INT_MAX -> INT_MIN + 4 is 5 more
    to.rx = INT_MIN + 4;
    const varnel::PortCounters c = varnel::real::CountersBetween(from, to);
    const std::uint64_t got[] = {c.rx,      c.tx,         c.framing,    c.parity,      c.overrun,   c.bufferOverrun,
                                 c.breaks,  c.ctsChanges, c.dsrChanges, c.ringChanges, c.dcdChanges};
    const std::uint64_t want[] = {5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(got[i], want[i]) << "field " << i;

    PtyPair pty;
    ASSERT_TRUE(pty.Ok());
    auto driver = std::make_shared<varnel::real::TermiosSerialDriver>(varnel::real::ComPortMap({{3, pty.slave}}));
    const auto previous = varnel::InstallSerialDriver(driver);
    const HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    varnel::PortCounters none;
    none.rx = 77;
    EXPECT_EQ(varnel::CommCounters(h, &none), FALSE);
    EXPECT_EQ(none.rx, 77u) << "left as it was";
    CloseHandle(h);
    EXPECT_EQ(varnel::CommCounters(h, &none), FALSE) << "a closed handle";
    varnel::InstallSerialDriver(previous);
}
