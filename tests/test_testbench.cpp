// The test bench on the simulated fixture: opening and releasing both ends,
// the modem lines, the speed set-up and the two data checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "sim/SimBench.h"
#include "support.h"
#include "test/TTestBM.h"
#include "usb/TFtUsbDev.h"

using varnel::sim::Bench;
using varnel::sim::Link;
using varnel::sim::LinkFault;
using varnel::sim::BoardState;
using varnel::sim::PortState;

namespace {

// The tests spell this port out as "COM3" when they open a bench, so the number and those names
// have to change together.
constexpr int kPort = 3;

// Wraps the bench's serial driver to refuse or shorten chosen calls.
struct FaultySerial : varnel::ForwardingSerialDriver {
    using ForwardingSerialDriver::ForwardingSerialDriver;
    // A refused write returns before *written is set. A shortened one still reaches the bench,
    // with the smaller count: 64 bytes under a limit of 5 go through as 5, and the caller has to
    // send the remaining 59 itself.
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* written) override
    {
        if (failWrite)
            return FALSE;
        return m_inner->Write(h, b, std::min(n, writeLimit), written);
    }
    BOOL GetCommModemStatus(HANDLE h, DWORD* s) override
    {
        // A refused read leaves *s as the caller had it, so a zero status seen by a test comes
        // from the code that called, not from this wrapper.
        return failModemStatus ? FALSE : m_inner->GetCommModemStatus(h, s);
    }
    BOOL SetCommState(HANDLE h, const DCB* d) override
    {
        // The record is copied before the refusal is decided, so lastDcb also holds settings that
        // failSetCommState turned down.
        lastDcb = *d;
        ++setCommStateCalls;
        return failSetCommState ? FALSE : m_inner->SetCommState(h, d);
    }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override
    {
        return failSetCommTimeouts ? FALSE : m_inner->SetCommTimeouts(h, t);
    }

    bool failWrite = false;
    bool failModemStatus = false;
    bool failSetCommState = false;
    bool failSetCommTimeouts = false;
    // The largest DWORD shortens nothing, since std::min(n, writeLimit) is then n. Zero turns each
    // write into one of no bytes, which is a different case from failWrite.
    DWORD writeLimit = 0xFFFFFFFFu;
    DCB lastDcb{};
    int setCommStateCalls = 0;
};

// Wraps the bench's D2XX driver in the same way.
struct FaultyUsb : varnel::ForwardingD2xxDriver {
    using ForwardingD2xxDriver::ForwardingD2xxDriver;
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        // There is no refusal flag on this side; a limit of 0 is how a test makes the device
        // accept nothing.
        return m_inner->Write(h, b, std::min(n, writeLimit), done);
    }
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* s) override
    {
        return failModemStatus ? FT_IO_ERROR : m_inner->GetModemStatus(h, s);
    }

    bool failModemStatus = false;
    DWORD writeLimit = 0xFFFFFFFFu;
};

// Gives each test one good board, placed in the fixture of COM3, with the simulated drivers
// installed before the first device call. The tests then open TTestBM on port and device index
// themselves, and compare what it reports with the bench's own record of port state, board state,
// call names and time.
struct TestBenchTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, kPort);
        DWORD count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        // Exactly one board is listed, so index 0 is this board and index 1 is an empty place,
        // which the missing-device test relies on.
        ASSERT_EQ(count, 1u);
    }

    // Puts the wrappers between the station and the bench.
    void InstallFaulty()
    {
        // The wrappers go around the bench's own drivers and pass handles on unchanged, so they
        // can be installed while a TTestBM is already open. Each call makes new wrappers with the
        // default flags; the shared pointers let a test switch faults on afterwards.
        serial = std::make_shared<FaultySerial>(bench.SerialDriver());
        usb = std::make_shared<FaultyUsb>(bench.UsbDriver());
        varnel::InstallSerialDriver(serial);
        varnel::InstallD2xxDriver(usb);
    }

    // The logs run on for the life of the bench, so tests that check one step take the count
    // before and after it and compare the difference.
    int Count(const std::vector<std::string>& calls, const std::string& name) const
    {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }

    Bench bench;
    int board = -1;
    std::shared_ptr<FaultySerial> serial;
    std::shared_ptr<FaultyUsb> usb;
    // 256 bytes is the longest exchange tested. The pattern starts as zeros and is filled by
    // CheckComToUsb, so tests run that check before they compare what CheckUsbToCom brought back.
    unsigned char pattern[256] = {};
    unsigned char received[256] = {};
};

// Wire time of n bytes at 10 bits a byte.
double WireMs(int n, int baud) { return n * 10 * 1000.0 / baud; }

}  // namespace

// The port is opened first, and a failure there ends the set-up: no device object is made, and the
// board's call log stays empty even though index 0 holds a good board.
TEST_F(TestBenchTest, PortThatDoesNotOpenLeavesTheDeviceAlone)
{
    struct Case {
        const char* what;
        std::string name;
        bool exists;
        bool held;
    };
    // The last two rows leave COM3 present and free, so the name alone is the reason for the
    // failure.
    const Case cases[] = {
        {"no such port", "COM3", false, false},
        {"port taken by another program", "COM3", true, true},
        {"name that names no port", "LPT1", true, false},
        {"empty name", "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both conditions are set on each pass, so no row inherits the state of the row before it.
        bench.SetPortExists(kPort, c.exists);
        bench.SetPortHeldElsewhere(kPort, c.held);
        {
            // The inner scope ends the bench before the board is looked at, so the empty call log
            // covers its destruction as well.
            TTestBM bm(c.name, 0);
            EXPECT_EQ(bm.IsReady(), 0);
            EXPECT_EQ(bm.ComHandle, INVALID_HANDLE_VALUE);
            EXPECT_EQ(bm.UsbDev, nullptr);
        }
        EXPECT_FALSE(bench.Board(board).open);
        EXPECT_TRUE(bench.Board(board).calls.empty());
    }
}

// A bench that is not ready can still own an open port: here ComHandle is valid and UsbDev exists,
// but the device did not open. Destruction has to give the port back all the same.
TEST_F(TestBenchTest, MissingDeviceFreesThePortForTheNextBench)
{
    {
        TTestBM bm("COM3", 1);  // one board: index 1 is empty
        EXPECT_EQ(bm.IsReady(), 0);
        EXPECT_NE(bm.ComHandle, INVALID_HANDLE_VALUE);
        ASSERT_NE(bm.UsbDev, nullptr);
        EXPECT_TRUE(bench.Port(kPort).open);
    }
    EXPECT_FALSE(bench.Port(kPort).open);
    EXPECT_EQ(Count(bench.Board(board).calls, "FT_Close"), 0);  // never opened, never closed

    // Opening the same port again shows that the handle was really released, as a serial port
    // admits one owner at a time.
    TTestBM next("COM3", 0);
    EXPECT_EQ(next.IsReady(), 1);
}

TEST_F(TestBenchTest, SecondBenchOnTheSamePortIsNotReady)
{
    TTestBM first("COM3", 0);
    ASSERT_EQ(first.IsReady(), 1);
    {
        TTestBM second("COM3", 0);
        EXPECT_EQ(second.IsReady(), 0);
        EXPECT_EQ(second.UsbDev, nullptr);
    }
    // The second bench's end took nothing from the first.
    EXPECT_TRUE(bench.Port(kPort).open);
    EXPECT_TRUE(bench.Board(board).open);
    // Raising the device's DTR and seeing DSR at the port uses both of the first bench's handles,
    // so this shows they still work and not merely that they are marked open.
    first.SetUsbDtr();
    EXPECT_NE(first.WaitComModemStatus() & MS_DSR_ON, 0u);
}

// The board moves to the fixture of each port in turn, and the bench made in the loop body is
// destroyed before the next pass, which frees device index 0 again. The range goes past COM9,
// above which Windows opens a port only by its device-prefixed name.
TEST_F(TestBenchTest, EveryPortOfTheMenuOpens)
{
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        bench.PlaceInFixture(board, n);
        TTestBM bm("COM" + std::to_string(n), 0);
        EXPECT_EQ(bm.IsReady(), 1);
        EXPECT_EQ(bm.SettleDelay, 50u);
        EXPECT_TRUE(bench.Port(n).open);
    }
}

TEST_F(TestBenchTest, DestructionLowersThePortLinesAndClosesBothEnds)
{
    {
        TTestBM bm("COM3", 0);
        ASSERT_EQ(bm.IsReady(), 1);
        bm.SetComRts();
        bm.SetComDtr();
        bm.SetUsbDtr();
        bm.SetUsbRts();
        // The lines are first seen raised, so finding them low after the block proves that
        // destruction lowered them.
        EXPECT_TRUE(bench.Port(kPort).rts);
        EXPECT_TRUE(bench.Port(kPort).dtr);
    }
    EXPECT_FALSE(bench.Port(kPort).rts);
    EXPECT_FALSE(bench.Port(kPort).dtr);
    EXPECT_FALSE(bench.Port(kPort).open);
    EXPECT_FALSE(bench.Board(board).open);
    const auto& calls = bench.Board(board).calls;
    EXPECT_EQ(Count(calls, "FT_Close"), 1);
    // The device's own lines are not touched on the way out.
    EXPECT_EQ(Count(calls, "FT_ClrDtr"), 0);
    EXPECT_EQ(Count(calls, "FT_ClrRts"), 0);
}

// The fixture crosses the lines: DTR at one end is read as DSR at the other, and RTS as CTS. The
// wait belongs to the read, not to the action that changes the line.
TEST_F(TestBenchTest, ModemLinesAreReadFiftyMillisecondsAfterTheAction)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    bm.ClearComLines();

    struct Case {
        const char* what;
        std::function<void()> action;
        bool usbSide;  // read at the device (else at the port)
        DWORD bit;
        bool expected;
    };
    // The order matters: each "off" row lowers the line the row before it raised, so it tests a
    // real change and not a line that was low from the start.
    const Case cases[] = {
        {"device DTR on", [&] { bm.SetUsbDtr(); }, false, MS_DSR_ON, true},
        {"device DTR off", [&] { bm.ClearUsbDtr(); }, false, MS_DSR_ON, false},
        {"device RTS on", [&] { bm.SetUsbRts(); }, false, MS_CTS_ON, true},
        {"device RTS off", [&] { bm.ClearUsbRts(); }, false, MS_CTS_ON, false},
        {"port RTS on", [&] { bm.SetComRts(); }, true, FT_MODEM_STATUS_CTS, true},
        {"port RTS off", [&] { bm.ClearComRts(); }, true, FT_MODEM_STATUS_CTS, false},
        {"port DTR on", [&] { bm.SetComDtr(); }, true, FT_MODEM_STATUS_DSR, true},
        {"port DTR off", [&] { bm.ClearComDtr(); }, true, FT_MODEM_STATUS_DSR, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.action();
        // The time is taken after the action, so the 50 ms measured is the read's own settling
        // wait.
        const std::int64_t before = bench.NowMs();
        const DWORD status = c.usbSide ? bm.WaitUsbModemStatus() : bm.WaitComModemStatus();
        EXPECT_EQ(bench.NowMs() - before, 50);
        EXPECT_EQ((status & c.bit) != 0, c.expected);
    }
}

TEST_F(TestBenchTest, SlowFixtureLineFailsTheFiftyMillisecondRead)
{
    // This link lags by more than 50 ms but has followed by 100 ms, so the first read misses the
    // change and the second one, another 50 ms later, sees it.
    bench.Fixture().links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::Slow;
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    bm.SetUsbDtr();
    EXPECT_EQ(bm.WaitComModemStatus() & MS_DSR_ON, 0u);
    EXPECT_NE(bm.WaitComModemStatus() & MS_DSR_ON, 0u);  // 100 ms after the action it has followed
}

TEST_F(TestBenchTest, FailedStatusReadYieldsNoLineActive)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    bm.SetUsbDtr();
    bm.SetUsbRts();
    bm.SetComRts();
    bm.SetComDtr();
    // All four lines are seen active first. Without this, a zero status later could just mean that
    // nothing was raised.
    ASSERT_EQ(bm.WaitComModemStatus() & (MS_CTS_ON | MS_DSR_ON), MS_CTS_ON | MS_DSR_ON);
    // 0x30 is the CTS bit 0x10 and the DSR bit 0x20 together.
    ASSERT_EQ(bm.WaitUsbModemStatus() & 0x30u, 0x30u);
    InstallFaulty();
    serial->failModemStatus = true;
    usb->failModemStatus = true;
    // The wrapper did not write a status, so the zero shows that the bench treats a failed read as
    // "no line active" and does not hand on a leftover value.
    EXPECT_EQ(bm.WaitComModemStatus(), 0u);
    EXPECT_EQ(bm.WaitUsbModemStatus(), 0u);
}

TEST_F(TestBenchTest, SpeedSetUpConfiguresBothEnds)
{
    struct Case {
        bool fast;
        DWORD baud;
    };
    // Each pass opens a new bench, so the second speed is not helped by settings the first one
    // made on the device.
    for (const Case c : {Case{false, 300}, Case{true, 115200}}) {
        SCOPED_TRACE(c.baud);
        TTestBM bm("COM3", 0);
        ASSERT_EQ(bm.IsReady(), 1);
        // Leave odd settings on the port: the record must not start from them.
        DCB odd{};
        odd.DCBlength = 28;
        odd.BaudRate = 4800;
        odd.ByteSize = 7;
        odd.Parity = EVENPARITY;
        odd.XonLim = 2048;
        odd.XoffLim = 512;
        odd.XonChar = 0x11;
        odd.EofChar = 0x1a;
        odd.fOutxCtsFlow = 1;
        // The odd settings go in before the wrappers do, so lastDcb holds what the speed set-up
        // sends and not this record.
        ASSERT_TRUE(SetCommState(bm.ComHandle, &odd));
        InstallFaulty();

        EXPECT_TRUE(c.fast ? bm.SetSpeed115200() : bm.SetSpeed300());

        // A set-up that read the port's settings and changed a few fields would carry the odd ones
        // over, for example XonChar 0x11 or XonLim 2048. The zeros below show that the record is
        // built from nothing.
        const DCB& d = serial->lastDcb;
        EXPECT_EQ(d.DCBlength, 28u);
        EXPECT_EQ(d.BaudRate, c.baud);
        EXPECT_EQ(d.ByteSize, 8);
        EXPECT_EQ(d.Parity, NOPARITY);
        EXPECT_EQ(d.StopBits, ONESTOPBIT);
        EXPECT_EQ(d.fOutxCtsFlow, 0u);
        EXPECT_EQ(d.XonLim, 0);
        EXPECT_EQ(d.XoffLim, 0);
        EXPECT_EQ(d.XonChar, 0);
        EXPECT_EQ(d.EofChar, 0);
        // lastDcb is what was asked for; the port's state is what arrived at the bench.
        const PortState& port = bench.Port(kPort);
        EXPECT_EQ(port.dcb.BaudRate, c.baud);
        EXPECT_EQ(port.timeouts.ReadIntervalTimeout, 20u);
        // A read of n bytes may take 10 * n + 300 ms and a write 20 * n + 200 ms: for 16 bytes,
        // 460 and 520 ms. The 300 baud test counts on these limits, so changing them changes its
        // expected times.
        EXPECT_EQ(port.timeouts.ReadTotalTimeoutMultiplier, 10u);
        EXPECT_EQ(port.timeouts.ReadTotalTimeoutConstant, 300u);
        EXPECT_EQ(port.timeouts.WriteTotalTimeoutMultiplier, 20u);
        EXPECT_EQ(port.timeouts.WriteTotalTimeoutConstant, 200u);
        const BoardState& b = bench.Board(board);
        EXPECT_EQ(b.baud, c.baud);
        EXPECT_EQ(b.wordLength, 8);
        // In D2XX, 0 stands for one stop bit, and 0 for no parity.
        EXPECT_EQ(b.stopBits, 0);
        EXPECT_EQ(b.parity, 0);
        EXPECT_EQ(b.readTimeoutMs, 300u);
        EXPECT_EQ(b.writeTimeoutMs, 300u);
    }
}

TEST_F(TestBenchTest, SpeedSetUpReportsTheComSideOnly)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    InstallFaulty();

    // Each COM call is refused on its own, with the other one working, so a result that ignored
    // either of them would show.
    serial->failSetCommState = true;
    EXPECT_FALSE(bm.SetSpeed300());
    serial->failSetCommState = false;
    serial->failSetCommTimeouts = true;
    EXPECT_FALSE(bm.SetSpeed115200());
    serial->failSetCommTimeouts = false;

    // A device that is gone refuses its settings unnoticed.
    bench.Unplug(board);
    EXPECT_TRUE(bm.SetSpeed300());
}

TEST_F(TestBenchTest, ThreeHundredBaudPassesOverPartialTransfers)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    ASSERT_TRUE(bm.SetSpeed300());

    // 16 bytes need 533 ms on the wire: the port's write time-out (20 * 16 +
    // 200 = 520 ms) ends the first write one byte short, and the check carries
    // on with the last byte.
    int writesBefore = Count(bench.Port(kPort).calls, "WriteFile");
    std::int64_t t0 = bench.NowMs();
    ASSERT_TRUE(bm.CheckComToUsb(pattern, received, 16));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(pattern[i], i);
    EXPECT_EQ(Count(bench.Port(kPort).calls, "WriteFile") - writesBefore, 2);
    // The first write stops at 520 ms with 15 bytes sent, and the last byte takes 33.3 ms more,
    // about 553 ms in all.
    EXPECT_NEAR(bench.NowMs() - t0, 520 + WireMs(1, 300), 2);

    // Back the other way the port's reads (at most 460 ms, ended by a 20 ms gap)
    // each get part of the pattern.
    std::memset(received, 0xee, sizeof received);
    const int readsBefore = Count(bench.Port(kPort).calls, "ReadFile");
    t0 = bench.NowMs();
    ASSERT_TRUE(bm.CheckUsbToCom(pattern, received, 16));
    // The buffer was filled with 0xee beforehand, a value outside the pattern's 0 to 15, so data
    // left over from the first check cannot pass as received.
    EXPECT_EQ(std::memcmp(received, pattern, 16), 0);
    // One read lasts at most 460 ms and the 16 bytes need 533 ms on the wire, so a single read
    // cannot fetch them all.
    EXPECT_GE(Count(bench.Port(kPort).calls, "ReadFile") - readsBefore, 2);
    // Two 50 ms status reads, then the wire time (the 50 ms pause overlaps it).
    EXPECT_NEAR(bench.NowMs() - t0, 100 + WireMs(16, 300), 2);
    // The port's RTS and DTR stay raised for the caller to lower.
    EXPECT_TRUE(bench.Port(kPort).rts);
    EXPECT_TRUE(bench.Port(kPort).dtr);
}

// With 256 bytes the pattern holds each byte value from 0 to 255 once, so a link that lost the top
// bit of a byte would fail here, though not in the 16-byte exchanges.
TEST_F(TestBenchTest, FastExchangeOfAFullBuffer)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    ASSERT_TRUE(bm.SetSpeed115200());
    ASSERT_TRUE(bm.CheckComToUsb(pattern, received, 256));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(pattern[i], i);
    ASSERT_TRUE(bm.CheckUsbToCom(pattern, received, 256));
    EXPECT_EQ(std::memcmp(received, pattern, 256), 0);
}

TEST_F(TestBenchTest, PartialWritesAreCarriedOnAndEmptyWritesEndTheCheck)
{
    TTestBM bm("COM3", 0);
    ASSERT_EQ(bm.IsReady(), 1);
    ASSERT_TRUE(bm.SetSpeed115200());
    InstallFaulty();
    // Neither limit divides 64, so the last write is a short remainder: 12 writes of 5 and one of
    // 4 at the port, 9 of 7 and one of 1 at the device.
    serial->writeLimit = 5;
    usb->writeLimit = 7;
    EXPECT_TRUE(bm.CheckComToUsb(pattern, received, 64));
    EXPECT_TRUE(bm.CheckUsbToCom(pattern, received, 64));

    // A write that takes no bytes makes no progress. The check has to give up on it, or carrying
    // on with the rest would loop forever.
    serial->writeLimit = 0;
    EXPECT_FALSE(bm.CheckComToUsb(pattern, received, 64));
    // The limit is lifted first, so the next failure comes from the refused write alone.
    serial->writeLimit = 0xFFFFFFFFu;
    serial->failWrite = true;
    EXPECT_FALSE(bm.CheckComToUsb(pattern, received, 64));
    serial->failWrite = false;
    usb->writeLimit = 0;
    EXPECT_FALSE(bm.CheckUsbToCom(pattern, received, 64));
}

TEST_F(TestBenchTest, DataFaultsFailTheirCheck)
{
    struct Case {
        const char* what;
        std::function<void()> fault;
        bool comToUsb;  // the check that fails
        int minMs;      // the check waits at least this long
    };
    // The 15-byte row shows how a minimum is made up: 15 bytes take 500 ms at 300 baud, then the
    // device's 300 ms read time-out passes while the last byte is missing, 800 ms in all. A
    // minimum of 0 makes no demand on time.
    const Case cases[] = {
        {"port to device cut", [&] { bench.Fixture().portToDeviceMissing = true; }, true, 300},
        {"device returns 15 of 16 bytes", [&] { bench.Fixture().dropAfterBytes = 15; }, true,
         static_cast<int>(WireMs(15, 300)) + 300},
        {"one byte changed", [&] { bench.Fixture().changeByteAt = 7; }, true, 0},
        {"device to port cut", [&] { bench.Fixture().deviceToPortMissing = true; }, false, 0},
        {"board unplugged", [&] { bench.Unplug(board); }, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.Fixture() = {};
        bench.PlaceInFixture(board, kPort);  // byte counts start again
        TTestBM bm("COM3", 0);
        ASSERT_EQ(bm.IsReady(), 1);
        ASSERT_TRUE(bm.SetSpeed300());
        // The fault comes after the set-up, because a board unplugged earlier would already fail
        // the IsReady check.
        c.fault();
        const std::int64_t t0 = bench.NowMs();
        if (c.comToUsb) {
            EXPECT_FALSE(bm.CheckComToUsb(pattern, received, 16));
            EXPECT_GE(bench.NowMs() - t0, c.minMs);
        } else {
            // The first direction must still pass, which pins the failure on the way from device
            // to port.
            ASSERT_TRUE(bm.CheckComToUsb(pattern, received, 16));
            EXPECT_FALSE(bm.CheckUsbToCom(pattern, received, 16));
        }
        // The unplugging row has to stay last in the table: the return ends the whole test, so
        // rows placed after it would be skipped without notice.
        if (!bench.Board(board).plugged)
            return;  // the last case leaves no board to reuse
    }
}

// CheckUsbToCom confirms the device's inputs before it sends: CTS with the first status read, DSR
// with the second. An open RTS link therefore ends it after 50 ms and an open DTR link after 100
// ms.
TEST_F(TestBenchTest, MissingInputLinkFailsBeforeTheDeviceSends)
{
    struct Case {
        Link link;
        int statusReads;  // status reads before giving up
    };
    for (const Case c : {Case{Link::PortRtsToDeviceCts, 1}, Case{Link::PortDtrToDeviceDsr, 2}}) {
        SCOPED_TRACE(static_cast<int>(c.link));
        bench.Fixture() = {};
        bench.Fixture().links[static_cast<int>(c.link)] = LinkFault::Open;
        TTestBM bm("COM3", 0);
        ASSERT_EQ(bm.IsReady(), 1);
        ASSERT_TRUE(bm.SetSpeed300());
        // The port-to-device check passes with either link open, and it fills the pattern before
        // the count and the clock are taken.
        ASSERT_TRUE(bm.CheckComToUsb(pattern, received, 16));
        const int writes = Count(bench.Board(board).calls, "FT_Write");
        const std::int64_t t0 = bench.NowMs();
        EXPECT_FALSE(bm.CheckUsbToCom(pattern, received, 16));
        EXPECT_EQ(bench.NowMs() - t0, 50 * c.statusReads);
        // An unchanged write count shows that the check stopped at the modem lines, and did not
        // send data and then fail to receive it.
        EXPECT_EQ(Count(bench.Board(board).calls, "FT_Write"), writes);
        EXPECT_TRUE(bench.Port(kPort).rts);  // left raised
    }
}
