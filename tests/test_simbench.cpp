// The simulated bench: the properties the station's test bench, bridge and
// discovery rely on, checked through the platform calls the station makes.
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "sim/SimBench.h"
#include "support.h"

using varnel::sim::Bench;
using varnel::sim::BoardConfig;
using varnel::sim::Link;
using varnel::sim::LinkFault;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

class SimBenchTest : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
    }

    void TearDown() override
    {
        if (com != INVALID_HANDLE_VALUE)
            CloseHandle(com);
        if (usb)
            FT_Close(usb);
        StationTest::TearDown();
    }

    std::int64_t NowMs() const { return clock->MonotonicNs() / 1000000; }

    // Opens COM1 and device 0 as the station's test bench does.
    void OpenBoth()
    {
        com = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(com, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    }

    // Both ends to one speed, with the test bench's time-outs.
    void SetSpeed(ULONG usbBaud, const char* comDefinition)
    {
        FT_SetBaudRate(usb, usbBaud);
        FT_SetDataCharacteristics(usb, 8, 0, 0);
        FT_SetTimeouts(usb, 300, 300);
        DCB dcb{};
        dcb.DCBlength = 28;
        ASSERT_TRUE(BuildCommDCBA(comDefinition, &dcb));
        ASSERT_TRUE(SetCommState(com, &dcb));
        COMMTIMEOUTS t{20, 10, 300, 20, 200};
        ASSERT_TRUE(SetCommTimeouts(com, &t));
    }

    void SetComTimeouts(DWORD interval, DWORD mult, DWORD constant)
    {
        COMMTIMEOUTS t{interval, mult, constant, 0, 0};
        ASSERT_TRUE(SetCommTimeouts(com, &t));
    }

    void ComWriteAll(const Bytes& data)
    {
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(com, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
        ASSERT_EQ(written, data.size());
    }

    void UsbWriteAll(const Bytes& data)
    {
        DWORD done = 0;
        Bytes copy = data;
        ASSERT_EQ(FT_Write(usb, copy.data(), static_cast<DWORD>(copy.size()), &done), FT_OK);
        ASSERT_EQ(done, data.size());
    }

    // Reads until n bytes came or a read gives nothing; counts the calls.
    Bytes UsbReadUpTo(std::size_t n, int* calls = nullptr)
    {
        Bytes got;
        for (;;) {
            Bytes buf(n - got.size());
            DWORD k = 0;
            EXPECT_EQ(FT_Read(usb, buf.data(), static_cast<DWORD>(buf.size()), &k), FT_OK);
            if (calls)
                ++*calls;
            got.insert(got.end(), buf.begin(), buf.begin() + k);
            if (k == 0 || got.size() == n)
                return got;
        }
    }

    Bytes ComReadUpTo(std::size_t n, int* calls = nullptr)
    {
        Bytes got;
        for (;;) {
            Bytes buf(n - got.size());
            DWORD k = 0;
            EXPECT_TRUE(ReadFile(com, buf.data(), static_cast<DWORD>(buf.size()), &k, nullptr));
            if (calls)
                ++*calls;
            got.insert(got.end(), buf.begin(), buf.begin() + k);
            if (k == 0 || got.size() == n)
                return got;
        }
    }

    Bench bench;
    int board = 0;
    HANDLE com = INVALID_HANDLE_VALUE;
    FT_HANDLE usb = nullptr;
};

TEST_F(SimBenchTest, ComPortOpenIsExclusiveAndNamesFollowThePlatform)
{
    HANDLE a = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_FALSE(CloseHandle(a)) << "a closed handle stays closed";
    HANDLE b = CreateFileA("\\\\.\\com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(b, INVALID_HANDLE_VALUE) << "free again after the close";
    CloseHandle(b);

    HANDLE c16 = CreateFileA("COM16", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(c16, INVALID_HANDLE_VALUE);
    CloseHandle(c16);
    for (const char* name : {"COM17", "COM0", "LPT1", "COM", ""})
        EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << name;

    bench.SetPortHeldElsewhere(3, true);
    bench.SetPortExists(4, false);
    EXPECT_EQ(CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(INVALID_HANDLE_VALUE, &status));
    EXPECT_FALSE(GetCommModemStatus(nullptr, &status));
}

TEST_F(SimBenchTest, DeviceOpenIsExclusiveAndHandlesAreChecked)
{
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    FT_HANDLE h = nullptr, second = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    EXPECT_NE(FT_Open(0, &second), FT_OK);
    EXPECT_NE(FT_Open(1, &second), FT_OK) << "no device at index 1";
    EXPECT_NE(FT_Open(-1, &second), FT_OK);
    EXPECT_TRUE(bench.Board(board).open);
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_FALSE(bench.Board(board).open);

    Bytes buf(4);
    DWORD got = 99;
    EXPECT_EQ(FT_Read(h, buf.data(), 4, &got), FT_INVALID_HANDLE) << "closed handle";
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(FT_Write(nullptr, buf.data(), 4, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Read(reinterpret_cast<FT_HANDLE>(0x1234), buf.data(), 4, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetDtr(h), FT_INVALID_HANDLE);

    bench.Faults(board).heldElsewhere = true;
    EXPECT_NE(FT_Open(0, &second), FT_OK) << "another program holds the board";
    bench.Faults(board).heldElsewhere = false;
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    FT_SetBaudRate(second, 300);
    EXPECT_EQ(bench.Board(board).baud, 300u);
    FT_Close(second);
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    EXPECT_EQ(bench.Board(board).baud, 9600u) << "opening resets the line";
    FT_Close(second);
}

TEST_F(SimBenchTest, IndexesFollowTheBusAtTheLastListing)
{
    const int second = bench.Plug({FT_DEVICE_BM, "RX-52 LT", varnel::sim::EepromContents::DefaultProfile(), false});
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 2u);
    bench.Unplug(board);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_FOUND) << "index 0 still names the unplugged board";
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    FT_DEVICE type = 99;
    EXPECT_EQ(FT_GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_BM);
    EXPECT_TRUE(bench.Board(second).open);
    FT_Close(h);
}

TEST_F(SimBenchTest, SixteenBytesAt300BaudArriveOverSeveralPartialReads)
{
    OpenBoth();
    SetSpeed(300, "300,n,8,1");
    const Bytes pattern = Counting(16);

    // COM to USB: 16 bytes need 533 ms on the wire; the write time-out of
    // 20 x 16 + 200 = 520 ms lets 15 go; the last one leaves the idle line
    // with a second write.
    std::int64_t t0 = NowMs();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(com, pattern.data(), 16, &written, nullptr));
    EXPECT_EQ(written, 15u);
    EXPECT_EQ(NowMs() - t0, 520);
    ASSERT_TRUE(WriteFile(com, pattern.data() + 15, 1, &written, nullptr));
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(NowMs() - t0, 553);
    EXPECT_EQ(UsbReadUpTo(16), pattern);

    // USB to COM: the device takes the bytes at once; each COM read ends at a
    // gap over 20 ms between bytes, so the 16 bytes come in several pieces.
    t0 = NowMs();
    UsbWriteAll(pattern);
    EXPECT_EQ(NowMs() - t0, 0);
    Sleep(50);
    int calls = 0;
    EXPECT_EQ(ComReadUpTo(16, &calls), pattern);
    EXPECT_GT(calls, 2);
    EXPECT_EQ(NowMs() - t0, 533);
}

TEST_F(SimBenchTest, FixtureExchangeIsDeterministicAndFastInRealTime)
{
    auto run = [&]() {
        OpenBoth();
        SetSpeed(300, "300,n,8,1");
        const auto realStart = std::chrono::steady_clock::now();
        const std::int64_t t0 = clock->MonotonicNs();
        const Bytes pattern = Counting(16);
        for (DWORD sent = 0, w = 0; sent < 16; sent += w)
            EXPECT_TRUE(WriteFile(com, pattern.data() + sent, 16 - sent, &w, nullptr) && w > 0);
        Bytes a = UsbReadUpTo(16);
        UsbWriteAll(pattern);
        Sleep(50);
        Bytes b = ComReadUpTo(16);
        const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - realStart)
                                .count();
        EXPECT_LT(realMs, 2000);
        CloseHandle(com);
        FT_Close(usb);
        com = INVALID_HANDLE_VALUE;
        usb = nullptr;
        a.insert(a.end(), b.begin(), b.end());
        return std::make_pair(a, clock->MonotonicNs() - t0);
    };
    const auto first = run();
    const auto second = run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.first.size(), 32u);
    // Two 533 ms transfers and the idle 20 ms after the first write's time-out.
    EXPECT_EQ(first.second / 1000000, 1086);
}

TEST_F(SimBenchTest, OnTheSystemClockTransfersTakeTheirWireTime)
{
    varnel::InstallClock(std::make_shared<varnel::SystemClock>());
    OpenBoth();
    SetSpeed(9600, "9600,n,8,1");
    const Bytes pattern = Counting(100);  // 104 ms at 9600 baud
    const auto start = std::chrono::steady_clock::now();
    ComWriteAll(pattern);
    const auto afterWrite = std::chrono::steady_clock::now();
    EXPECT_EQ(UsbReadUpTo(100), pattern);
    UsbWriteAll(pattern);
    EXPECT_EQ(ComReadUpTo(100), pattern);
    const auto end = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    EXPECT_GE(afterWrite - start, milliseconds(104));
    EXPECT_GE(end - afterWrite, milliseconds(104));
    EXPECT_LT(end - start, milliseconds(1000));
    varnel::InstallClock(clock);
}

TEST_F(SimBenchTest, ReadTimeOutsReturnFewerBytesWithSuccess)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");

    // Device side: 15 of 16 bytes, then the 300 ms read time-out.
    ComWriteAll(Counting(15));
    Bytes buf(16);
    DWORD got = 0;
    std::int64_t t0 = NowMs();
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &got), FT_OK);
    EXPECT_EQ(got, 15u);
    EXPECT_EQ(NowMs() - t0, 300);
    t0 = NowMs();
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(NowMs() - t0, 300);

    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        std::size_t waiting;   // bytes already received when the read starts
        DWORD ask;
        DWORD expectGot;
        std::int64_t expectMs;
    };
    const Case cases[] = {
        {"total = 10 x 8 + 300, nothing there", {0, 10, 300, 0, 0}, 0, 8, 0, 380},
        {"total time-out with some bytes", {0, 10, 300, 0, 0}, 3, 8, 3, 380},
        {"interval timer after the first byte", {20, 10, 300, 0, 0}, 3, 8, 3, 20},
        {"interval alone waits for the first byte forever: nothing can come", {20, 0, 0, 0, 0}, 0, 8, 0, 0},
        {"MAXDWORD/0/0 returns at once", {MAXDWORD, 0, 0, 0, 0}, 3, 8, 3, 0},
        {"MAXDWORD/0/0 with nothing there", {MAXDWORD, 0, 0, 0, 0}, 0, 8, 0, 0},
        {"MAXDWORD/MAXDWORD/c waits for a first byte up to c", {MAXDWORD, MAXDWORD, 100, 0, 0}, 0, 8, 0, 100},
        {"MAXDWORD/MAXDWORD/c returns with the first bytes", {MAXDWORD, MAXDWORD, 100, 0, 0}, 2, 8, 2, 0},
        {"count reached before any time-out", {0, 10, 300, 0, 0}, 8, 8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbWriteAll(Counting(c.waiting));
        Sleep(10);  // all of it arrives (1 ms at most)
        COMMTIMEOUTS t = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(com, &t));
        t0 = NowMs();
        Bytes in(c.ask);
        ASSERT_TRUE(ReadFile(com, in.data(), c.ask, &got, nullptr));
        EXPECT_EQ(got, c.expectGot);
        EXPECT_EQ(NowMs() - t0, c.expectMs);
        PurgeComm(com, PURGE_RXCLEAR);
    }

    COMMTIMEOUTS bad{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(com, &bad));
}

TEST_F(SimBenchTest, InterByteGapsEndAReadOnlyOnceTheFirstByteCame)
{
    bench.AttachPeer(2, 300);
    HANDLE port = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(BuildCommDCBA("300,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS t{20, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t));

    // Bytes leave every 100 ms and take 33.3 ms each on the wire.
    bench.PeerSendPaced({1, 2, 3}, 10.0);
    const std::int64_t t0 = NowMs();
    Bytes in(8);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, in.data(), 8, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(NowMs() - t0, 53) << "33 ms for the first byte without the timer, then a 20 ms gap";
    ASSERT_TRUE(ReadFile(port, in.data(), 8, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(in[0], 2);
    EXPECT_EQ(NowMs() - t0, 153);
    CloseHandle(port);
}

// Each fixture link: how to drive its source and read its destination.
struct LinkCase {
    Link link;
    const char* name;
    bool fromDevice;  // source on the device, destination on the COM port
    DWORD setFunc, clrFunc;
    FT_STATUS (*set)(FT_HANDLE);
    FT_STATUS (*clr)(FT_HANDLE);
    DWORD bit;
};

class FixtureLinkTest : public SimBenchTest {
protected:
    bool Destination(const LinkCase& c)
    {
        if (c.fromDevice) {
            DWORD s = 0;
            EXPECT_TRUE(GetCommModemStatus(com, &s));
            return (s & c.bit) != 0;
        }
        ULONG s = 0;
        EXPECT_EQ(FT_GetModemStatus(usb, &s), FT_OK);
        return (s & c.bit) != 0;
    }
    void Drive(const LinkCase& c, bool on)
    {
        if (c.fromDevice)
            (on ? c.set : c.clr)(usb);
        else
            EXPECT_TRUE(EscapeCommFunction(com, on ? c.setFunc : c.clrFunc));
    }
};

const LinkCase kLinks[] = {
    {Link::DeviceDtrToPortDsr, "device DTR -> port DSR", true, 0, 0, FT_SetDtr, FT_ClrDtr, MS_DSR_ON},
    {Link::DeviceRtsToPortCts, "device RTS -> port CTS", true, 0, 0, FT_SetRts, FT_ClrRts, MS_CTS_ON},
    {Link::PortRtsToDeviceCts, "port RTS -> device CTS", false, SETRTS, CLRRTS, nullptr, nullptr, FT_MODEM_STATUS_CTS},
    {Link::PortDtrToDeviceDsr, "port DTR -> device DSR", false, SETDTR, CLRDTR, nullptr, nullptr, FT_MODEM_STATUS_DSR},
};

TEST_F(FixtureLinkTest, ModemLinesFollowWithinTheSettleTimeUnlessFaulted)
{
    OpenBoth();
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.name);
        for (LinkFault fault : {LinkFault::None, LinkFault::StuckActive, LinkFault::Open, LinkFault::Slow}) {
            SCOPED_TRACE(static_cast<int>(fault));
            bench.Fixture().links = {};
            EscapeCommFunction(com, CLRRTS);
            EscapeCommFunction(com, CLRDTR);
            FT_ClrDtr(usb);
            FT_ClrRts(usb);
            Sleep(200);
            bench.Fixture().links[static_cast<std::size_t>(c.link)] = fault;

            Drive(c, true);
            Sleep(varnel::sim::kLineSettleMs - 1);
            const bool early = Destination(c);
            Sleep(50 - (varnel::sim::kLineSettleMs - 1));  // the station's settle delay
            const bool at50 = Destination(c);
            Sleep(40);
            const bool at90 = Destination(c);
            Drive(c, false);
            Sleep(50);
            const bool off50 = Destination(c);
            switch (fault) {
            case LinkFault::None:
                EXPECT_FALSE(early);
                EXPECT_TRUE(at50);
                EXPECT_FALSE(off50);
                break;
            case LinkFault::StuckActive:
                EXPECT_TRUE(at50);
                EXPECT_TRUE(off50);
                break;
            case LinkFault::Open:
                EXPECT_FALSE(at50);
                EXPECT_FALSE(at90);
                break;
            case LinkFault::Slow:
                EXPECT_FALSE(at50);
                EXPECT_TRUE(at90);
                EXPECT_TRUE(off50) << "still high 50 ms after the source fell";
                break;
            }
        }
    }
    bench.Fixture().links = {};

    // The other lines of each side stay as they are: only the linked bit moves.
    Sleep(200);
    FT_SetDtr(usb);
    Sleep(50);
    DWORD s = 0;
    GetCommModemStatus(com, &s);
    EXPECT_EQ(s, MS_DSR_ON);
    ULONG u = 0;
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, 0u);
}

TEST_F(SimBenchTest, PortLinesComeFromTheLineSettingsAndDropAtClose)
{
    OpenBoth();
    ULONG u = 0;
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, FT_MODEM_STATUS_CTS | FT_MODEM_STATUS_DSR) << "a fresh port raises DTR and RTS";
    DCB dcb{};
    dcb.DCBlength = 28;
    ASSERT_TRUE(GetCommState(com, &dcb));
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(com, &dcb));
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, FT_MODEM_STATUS_CTS);
    EXPECT_FALSE(bench.Port(1).dtr);
    CloseHandle(com);
    com = INVALID_HANDLE_VALUE;
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, 0u);
}

TEST_F(SimBenchTest, UnplugMakesEveryLaterCallOnTheHandleFail)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    FT_SetDtr(usb);
    bench.Unplug(board);
    Bytes buf(4);
    DWORD n = 0;
    EXPECT_EQ(FT_Read(usb, buf.data(), 4, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(usb, buf.data(), 4, &n), FT_IO_ERROR);
    ULONG status = 0;
    EXPECT_NE(FT_GetModemStatus(usb, &status), FT_OK);
    EXPECT_NE(FT_SetBaudRate(usb, 300), FT_OK);
    EXPECT_NE(FT_Close(usb), FT_OK);
    EXPECT_EQ(FT_Read(usb, buf.data(), 4, &n), FT_INVALID_HANDLE) << "released by the close";
    usb = nullptr;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);

    // The bench keeps the board's record, and its lines fell with the power.
    const auto& st = bench.Board(board);
    EXPECT_FALSE(st.plugged);
    EXPECT_FALSE(st.open);
    EXPECT_EQ(st.calls.back(), "FT_Read");
    Sleep(10);
    DWORD s = 0;
    GetCommModemStatus(com, &s);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(ComReadUpTo(4).size(), 0u);
}

TEST_F(SimBenchTest, TimedUnplugsHappenWhereTheyAreDue)
{
    // After k further calls.
    OpenBoth();
    bench.Faults(board).unplugAfterOps = 2;
    EXPECT_EQ(FT_SetDtr(usb), FT_OK);
    EXPECT_EQ(FT_ClrDtr(usb), FT_OK);
    EXPECT_EQ(FT_SetRts(usb), FT_DEVICE_NOT_FOUND);
    EXPECT_FALSE(bench.Board(board).plugged);

    // At a bench time that falls inside a blocking read.
    const int second = bench.Plug();
    bench.PlaceInFixture(second, 1);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    FT_SetTimeouts(h, 300, 300);
    bench.Faults(second).unplugAtMs = bench.NowMs() + 100;
    Bytes buf(4);
    const std::int64_t t0 = NowMs();
    EXPECT_EQ(FT_Read(h, buf.data(), 4, &n), FT_IO_ERROR);
    EXPECT_EQ(NowMs() - t0, 100);
    EXPECT_FALSE(bench.Board(second).plugged);

    // Or noticed by the next listing, as the station's timer does.
    const int third = bench.Plug();
    bench.Faults(third).unplugAtMs = bench.NowMs() + 1000;
    FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 1u);
    Sleep(1000);
    FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 0u);
}

TEST_F(SimBenchTest, MismatchedLineSettingsCorruptTheData)
{
    OpenBoth();
    struct Case {
        const char* what;
        ULONG usbBaud;
        UCHAR usbParity;
        const char* comDefinition;
    };
    const Case cases[] = {
        {"300 against 115200", 300, 0, "115200,n,8,1"},
        {"115200 against 9600", 115200, 0, "9600,n,8,1"},
        {"even parity against none", 115200, 2, "115200,n,8,1"},
    };
    const Bytes pattern = Counting(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetSpeed(c.usbBaud, c.comDefinition);
        FT_SetDataCharacteristics(usb, 8, 0, c.usbParity);
        ComWriteAll(pattern);
        const Bytes atUsb = UsbReadUpTo(16);
        UsbWriteAll(pattern);
        Sleep(50);
        const Bytes atCom = ComReadUpTo(16);
        for (const Bytes* got : {&atUsb, &atCom}) {
            ASSERT_EQ(got->size(), 16u);
            for (std::size_t i = 0; i < 16; ++i)
                EXPECT_NE((*got)[i], pattern[i]) << "byte " << i;
        }
    }
    // Within 3 % the receiver still samples right.
    SetSpeed(115200, "115200,n,8,1");
    FT_SetBaudRate(usb, 113000);
    ComWriteAll(pattern);
    EXPECT_EQ(UsbReadUpTo(16), pattern);
}

TEST_F(SimBenchTest, DataFaultsOfTheFixture)
{
    struct Case {
        const char* what;
        void (*set)(varnel::sim::FixtureFaults&);
        std::vector<int> toUsb;  // indexes of the pattern that arrive, -2: index changed
        std::vector<int> toCom;
    };
    auto all = [](int n) {
        std::vector<int> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), 0);
        return v;
    };
    std::vector<int> changed = all(8);
    changed[3] = -2;
    const Case cases[] = {
        {"COM transmit to device receive cut", [](auto& f) { f.portToDeviceMissing = true; }, {}, all(8)},
        {"device transmit to COM receive cut", [](auto& f) { f.deviceToPortMissing = true; }, all(8), {}},
        {"byte 3 changed", [](auto& f) { f.changeByteAt = 3; }, changed, changed},
        {"dropped after 5 bytes", [](auto& f) { f.dropAfterBytes = 5; }, all(5), all(5)},
    };
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    const Bytes pattern = Counting(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.Fixture() = {};
        c.set(bench.Fixture());
        bench.PlaceInFixture(board, 1);  // counts bytes from here
        ComWriteAll(pattern);
        const Bytes atUsb = UsbReadUpTo(8);
        UsbWriteAll(pattern);
        Sleep(5);
        const Bytes atCom = ComReadUpTo(8);
        for (auto [got, want] : {std::pair{&atUsb, &c.toUsb}, std::pair{&atCom, &c.toCom}}) {
            ASSERT_EQ(got->size(), want->size());
            for (std::size_t i = 0; i < got->size(); ++i) {
                if ((*want)[i] == -2)
                    EXPECT_NE((*got)[i], pattern[i]) << i;
                else
                    EXPECT_EQ((*got)[i], pattern[static_cast<std::size_t>((*want)[i])]) << i;
            }
        }
    }
}

TEST_F(SimBenchTest, BytesArrivingAtAFullBufferAreLostAndCounted)
{
    OpenBoth();
    SetSpeed(921600, "921600,n,8,1");
    ComWriteAll(Bytes(70000, 0x55));
    EXPECT_EQ(bench.BoardRxQueued(board), varnel::sim::kDeviceRxBuffer);
    EXPECT_EQ(bench.Board(board).rxLost, 70000u - varnel::sim::kDeviceRxBuffer);

    UsbWriteAll(Bytes(5000, 0xAA));
    Sleep(1000);
    EXPECT_EQ(bench.PortRxQueued(1), varnel::sim::kPortRxBuffer);
    EXPECT_EQ(bench.Port(1).rxLost, 5000u - varnel::sim::kPortRxBuffer);
    PurgeComm(com, PURGE_RXCLEAR);
    EXPECT_EQ(bench.PortRxQueued(1), 0u);
}

TEST_F(SimBenchTest, PeerExchangesWithItsPortAtItsLineRate)
{
    bench.AttachPeer(3, 115200);
    HANDLE port = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = 28;
    GetCommState(port, &dcb);
    ASSERT_TRUE(BuildCommDCBA("115200,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS noWait{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &noWait));

    const std::int64_t t0 = bench.NowMs();
    bench.PeerSendPaced(Bytes(100, 7), 1000.0);  // one byte a millisecond
    Sleep(50);
    Bytes in(1024);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, in.data(), 1024, &got, nullptr));
    EXPECT_EQ(got, 50u);
    const auto sent = bench.PeerSendTimesMs();
    ASSERT_EQ(sent.size(), 100u);
    EXPECT_EQ(sent[99] - t0, 99);

    const Bytes out = {'h', 'e', 'l', 'l', 'o'};
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, out.data(), 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(bench.PeerReceived(), out) << "the write returned when its bytes were on the wire";
    const auto times = bench.PeerReceiveTimesMs();
    ASSERT_EQ(times.size(), 5u);
    EXPECT_EQ(times.back(), bench.NowMs());

    // A port at another rate than the peer gets garbage.
    ASSERT_TRUE(BuildCommDCBA("9600,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    ASSERT_TRUE(WriteFile(port, out.data(), 5, &written, nullptr));
    const Bytes all = bench.PeerReceived();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_NE(Bytes(all.begin() + 5, all.end()), out);
    CloseHandle(port);
}

TEST_F(SimBenchTest, EchoFirmwareSendsBackWhatTheDeviceSends)
{
    BoardConfig cfg;
    cfg.echoFirmware = true;
    const int echo = bench.Plug(cfg);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetBaudRate(usb, 300);
    FT_SetDataCharacteristics(usb, 8, 0, 0);
    FT_SetTimeouts(usb, 300, 300);
    Bytes pattern = Counting(16);
    UsbWriteAll(pattern);
    // Out and back at 300 baud: byte i is home at (i + 2) x 33.3 ms, so the
    // first 300 ms read brings 8 of them.
    Bytes buf(16);
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &n), FT_OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(UsbReadUpTo(8), Bytes(pattern.begin() + 8, pattern.end()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Bytes(pattern.begin(), pattern.begin() + 8));
    FT_Close(usb);
    usb = nullptr;
    EXPECT_EQ(bench.Board(echo).calls.front(), "FT_Open");
    EXPECT_EQ(bench.Board(echo).calls.back(), "FT_Close");

    // Firmware at a fixed rate: a device at another rate gets garbage back.
    cfg.firmwareBaud = 9600;
    bench.Plug(cfg);
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(2, &usb), FT_OK);
    FT_SetBaudRate(usb, 115200);
    FT_SetTimeouts(usb, 100, 100);
    UsbWriteAll(pattern);
    const Bytes back = UsbReadUpTo(16);
    ASSERT_EQ(back.size(), 16u);
    EXPECT_NE(back, pattern);
}

TEST_F(SimBenchTest, FirmwareSinksAndSendsAtItsLineRate)
{
    BoardConfig cfg;
    cfg.sinkFirmware = true;
    cfg.firmwareBaud = 9600;
    const int far = bench.Plug(cfg);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetBaudRate(usb, 9600);
    FT_SetDataCharacteristics(usb, 8, 0, 0);
    FT_SetTimeouts(usb, 150, 150);

    // 96 bytes at 9600 baud take 100 ms; a sink keeps them and sends nothing back.
    const std::int64_t t0 = NowMs();
    Bytes out = Counting(96);
    UsbWriteAll(out);
    Bytes buf(16);
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bench.FirmwareReceived(far), out);
    const auto got = bench.FirmwareReceiveTimesMs(far);
    ASSERT_EQ(got.size(), 96u);
    EXPECT_NEAR(got.front() - t0, 1, 1);
    EXPECT_NEAR(got.back() - t0, 100, 1);

    // As a source it sends back to back at its line rate, in order.
    Bytes in(48);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(0xC0 ^ (i * 7));
    const std::int64_t t1 = NowMs();
    bench.FirmwareSend(far, in);
    const auto sent = bench.FirmwareSendTimesMs(far);
    ASSERT_EQ(sent.size(), 48u);
    EXPECT_NEAR(sent.back() - t1, 49, 1);
    EXPECT_EQ(UsbReadUpTo(48), in);
    EXPECT_NEAR(NowMs() - t1, 50, 1);

    // A device that is not open loses what the firmware sends meanwhile.
    FT_Close(usb);
    usb = nullptr;
    bench.FirmwareSend(far, in);
    Sleep(100);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetTimeouts(usb, 50, 50);
    EXPECT_TRUE(UsbReadUpTo(48).empty());
}

TEST_F(SimBenchTest, CappedDeviceWritesAndRefusedLineSettings)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    bench.Faults(board).writeCap = 10;
    Bytes out = Counting(25);
    DWORD done = 0;
    ASSERT_EQ(FT_Write(usb, out.data(), 25, &done), FT_OK);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(ComReadUpTo(25), Bytes(out.begin(), out.begin() + 10));

    bench.SetPortRefusesState(1, true);
    DCB dcb{};
    dcb.DCBlength = 28;
    ASSERT_TRUE(BuildCommDCBA("9600,n,8,1", &dcb));
    EXPECT_FALSE(SetCommState(com, &dcb));
    EXPECT_EQ(bench.Port(1).dcb.BaudRate, 115200u);
    EXPECT_EQ(bench.Port(1).calls.back(), "SetCommState");
    bench.SetPortRefusesState(1, false);
    EXPECT_TRUE(SetCommState(com, &dcb));
    EXPECT_EQ(bench.Port(1).dcb.BaudRate, 9600u);
}

namespace {

// A record for FT_EE_Program with its texts in `texts`.
struct EepromRecord {
    char texts[4][FT_TEXT_BUFFER_SIZE] = {};
    FT_PROGRAM_DATA data{};

    EepromRecord()
    {
        data.Signature2 = 0xFFFFFFFF;
        data.Version = 2;
        PointAtTexts();
    }
    // A copy points at its own texts.
    EepromRecord(const EepromRecord& o) : data(o.data)
    {
        std::memcpy(texts, o.texts, sizeof texts);
        PointAtTexts();
    }
    void PointAtTexts()
    {
        data.Manufacturer = texts[0];
        data.ManufacturerId = texts[1];
        data.Description = texts[2];
        data.SerialNumber = texts[3];
    }
    EepromRecord& operator=(const EepromRecord&) = delete;
    void SetTexts(const std::string& manufacturer, const std::string& id, const std::string& description,
                  const std::string& serial)
    {
        std::snprintf(texts[0], FT_TEXT_BUFFER_SIZE, "%s", manufacturer.c_str());
        std::snprintf(texts[1], FT_TEXT_BUFFER_SIZE, "%s", id.c_str());
        std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", description.c_str());
        std::snprintf(texts[3], FT_TEXT_BUFFER_SIZE, "%s", serial.c_str());
    }
};

}  // namespace

// Chips without an EEPROM layout (FT100AX, codes the station does not know)
// keep the record as it was programmed, every field and text.
TEST_F(SimBenchTest, EepromOfAChipWithoutLayoutReadsBackExactlyWhatWasProgrammed)
{
    EepromRecord w;
    // Every byte of the record gets a distinct value, texts aside.
    auto* raw = reinterpret_cast<unsigned char*>(&w.data);
    for (std::size_t i = offsetof(FT_PROGRAM_DATA, VendorId); i < sizeof w.data; ++i)
        raw[i] = static_cast<unsigned char>(i * 7 + 1);
    w.PointAtTexts();
    w.SetTexts("Varnel Werke", "VW", std::string(79, 'd'), "VW0A1B2C");

    int index = 0;
    for (const FT_DEVICE chip : std::array<FT_DEVICE, 3>{FT_DEVICE_100AX, FT_DEVICE_UNKNOWN, 77}) {
        SCOPED_TRACE(chip);
        BoardConfig config;
        config.chipType = chip;
        const int plain = bench.Plug(config);
        ++index;
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);
        ASSERT_EQ(FT_Open(index, &usb), FT_OK);
        ASSERT_EQ(FT_EE_Program(usb, &w.data), FT_OK);

        char back[4][FT_TEXT_BUFFER_SIZE];
        std::memset(back, 'x', sizeof back);
        FT_PROGRAM_DATA r{};
        r.Signature2 = 0xFFFFFFFF;
        r.Version = 2;
        r.Manufacturer = back[0];
        r.ManufacturerId = back[1];
        r.Description = back[2];
        r.SerialNumber = back[3];
        ASSERT_EQ(FT_EE_Read(usb, &r), FT_OK);
        // Fields only: the padding after the last one is no part of the record.
        constexpr std::size_t kFieldsEnd = offsetof(FT_PROGRAM_DATA, RIsVCP) + sizeof w.data.RIsVCP;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&r) + offsetof(FT_PROGRAM_DATA, MaxPower),
                              reinterpret_cast<const char*>(&w.data) + offsetof(FT_PROGRAM_DATA, MaxPower),
                              kFieldsEnd - offsetof(FT_PROGRAM_DATA, MaxPower)),
                  0);
        EXPECT_EQ(r.VendorId, w.data.VendorId);
        EXPECT_EQ(r.ProductId, w.data.ProductId);
        EXPECT_EQ(r.Manufacturer, back[0]) << "the caller's buffers stay";
        for (int i = 0; i < 4; ++i)
            EXPECT_STREQ(back[i], w.texts[i]);

        FT_DEVICE type = 0;
        DWORD id = 0;
        char serial[16], desc[64];
        ASSERT_EQ(FT_GetDeviceInfo(usb, &type, &id, serial, desc, nullptr), FT_OK);
        EXPECT_EQ(type, chip);
        EXPECT_EQ(id, (DWORD{w.data.VendorId} << 16) | w.data.ProductId);
        EXPECT_STREQ(serial, "VW0A1B2C");
        EXPECT_EQ(std::string(desc), std::string(63, 'd'));

        // Null text pointers: the numbers come, the texts are skipped.
        FT_PROGRAM_DATA bare{};
        bare.Signature2 = 0xFFFFFFFF;
        bare.Version = 2;
        ASSERT_EQ(FT_EE_Read(usb, &bare), FT_OK);
        EXPECT_EQ(bare.VendorId, w.data.VendorId);

        // A record with a wrong header is refused either way.
        for (auto spoil : {+[](FT_PROGRAM_DATA& d) { d.Signature1 = 1; }, +[](FT_PROGRAM_DATA& d) { d.Signature2 = 0; },
                           +[](FT_PROGRAM_DATA& d) { d.Version = 1; }}) {
            FT_PROGRAM_DATA bad = w.data;
            spoil(bad);
            EXPECT_EQ(FT_EE_Program(usb, &bad), FT_INVALID_PARAMETER);
            EXPECT_EQ(FT_EE_Read(usb, &bad), FT_INVALID_PARAMETER);
        }
        EXPECT_EQ(bench.Board(plain).config.eeprom.serialNumber, "VW0A1B2C");
        EXPECT_EQ(bench.Board(plain).config.eeprom.description, std::string(79, 'd'));
        FT_Close(usb);
        usb = nullptr;
    }
}

// An FT232R (the fixture's board) keeps an image: a program and a read go
// through it, so the board gives back what the chip stores and refuses, with
// nothing changed, what the chip cannot hold.
TEST_F(SimBenchTest, EepromOfAChipWithALayoutGoesThroughItsImage)
{
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    auto read = [&] {
        auto r = std::make_unique<EepromRecord>();
        std::memset(r->texts, 'x', sizeof r->texts);
        EXPECT_EQ(FT_EE_Read(usb, &r->data), FT_OK);
        return r;
    };

    EepromRecord w;
    w.SetTexts("Varnel Werke", "XYZ", "RX-40 Serial Adapter", "VW0A1B2C");  // 40 of 46 characters
    w.data.VendorId = 0x0403;
    w.data.ProductId = 0xFA3C;
    w.data.MaxPower = 91;  // stored in 2 mA steps
    w.data.PnP = 7;
    w.data.RemoteWakeup = 1;
    w.data.SerNumEnableR = 1;
    w.data.RIsVCP = 1;
    w.data.InvertRXD = 1;
    w.data.EndpointSize = 64;
    w.data.Cbus0 = 1;
    w.data.Cbus1 = 2;
    w.data.Cbus2 = 3;
    w.data.Cbus3 = 12;
    w.data.Cbus4 = 9;
    w.data.Rev4 = 1;  // fields of other chips
    w.data.IsoIn = 1;
    w.data.AIsVCP = 1;
    w.data.USBVersion = 0x0110;
    ASSERT_EQ(FT_EE_Program(usb, &w.data), FT_OK);

    const auto r = read();
    EXPECT_STREQ(r->texts[0], "Varnel Werke");
    EXPECT_STREQ(r->texts[1], "VW") << "the ID is not stored: the serial number without its last six characters";
    EXPECT_STREQ(r->texts[2], "RX-40 Serial Adapter");
    EXPECT_STREQ(r->texts[3], "VW0A1B2C");
    const FT_PROGRAM_DATA& d = r->data;
    EXPECT_EQ(d.ProductId, 0xFA3C);
    EXPECT_EQ(d.MaxPower, 90);
    EXPECT_EQ(d.PnP, 1);
    EXPECT_EQ(d.RemoteWakeup, 1);
    EXPECT_EQ(d.SerNumEnableR, 1);
    EXPECT_EQ(d.RIsVCP, 1);
    EXPECT_EQ(d.InvertRXD, 1);
    EXPECT_EQ(d.InvertTXD, 0);
    EXPECT_EQ(d.EndpointSize, 64);
    EXPECT_EQ((std::array<int, 5>{d.Cbus0, d.Cbus1, d.Cbus2, d.Cbus3, d.Cbus4}), (std::array<int, 5>{1, 2, 3, 12, 9}));
    EXPECT_EQ((std::array<int, 4>{d.Rev4, d.IsoIn, d.AIsVCP, d.USBVersion}), (std::array<int, 4>{0, 0, 0, 0}));
    // The bench shows the chip as a read gives it.
    const varnel::sim::EepromContents& shown = bench.Board(board).config.eeprom;
    EXPECT_EQ(shown.manufacturerId, "VW");
    EXPECT_EQ(shown.data.MaxPower, 90);
    EXPECT_EQ(shown.data.Rev4, 0);

    // What the chip cannot hold is refused and leaves the EEPROM as it was;
    // texts that fill the string space exactly are taken.
    const struct {
        const char* what;
        void (*change)(EepromRecord&);
        FT_STATUS status;
    } cases[] = {
        {"texts over the 46 characters", [](EepromRecord& e) { std::strcpy(e.texts[2], "RX-40 Serial Adapter 1234567"); },
         FT_INVALID_PARAMETER},
        {"over 500 mA", [](EepromRecord& e) { e.data.MaxPower = 502; }, FT_INVALID_PARAMETER},
        {"no function 10 on CBUS4", [](EepromRecord& e) { e.data.Cbus4 = 10; }, FT_INVALID_PARAMETER},
        {"texts of exactly 46 characters", [](EepromRecord& e) { std::strcpy(e.texts[2], "RX-40 Serial Adapter 12345"); },
         FT_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = read();
        EepromRecord changed(w);
        c.change(changed);
        EXPECT_EQ(FT_EE_Program(usb, &changed.data), c.status);
        const auto after = read();
        if (c.status != FT_OK) {
            EXPECT_EQ(std::memcmp(&after->texts, &before->texts, sizeof before->texts), 0);
            EXPECT_EQ(after->data.MaxPower, before->data.MaxPower);
            EXPECT_EQ(after->data.Cbus4, before->data.Cbus4);
        } else {
            EXPECT_STREQ(after->texts[2], changed.texts[2]);
        }
        EXPECT_EQ(bench.Board(board).config.eeprom.description, after->texts[2]);
    }
}

// The configured contents are programmed at plug time: each layout reads back
// its own fields of the default profile; contents the chip cannot hold leave
// it blank until the station programs it.
TEST_F(SimBenchTest, PluggedBoardsStartWithTheirContentsAsTheChipHoldsThem)
{
    const struct {
        FT_DEVICE chip;
        int pnp, cbus4, endpointSize, rev4, rev5;
    } chips[] = {
        {FT_DEVICE_AM, 0, 0, 0, 0, 0},
        {FT_DEVICE_BM, 0, 0, 0, 1, 0},
        {FT_DEVICE_2232C, 1, 0, 0, 0, 1},
        {FT_DEVICE_232R, 1, 5, 64, 0, 0},
    };
    for (const auto& c : chips) {
        SCOPED_TRACE(c.chip);
        BoardConfig config;
        config.chipType = c.chip;
        config.eeprom.manufacturerId = "QQ";
        const varnel::sim::EepromContents& e = bench.Board(bench.Plug(config)).config.eeprom;
        EXPECT_EQ(e.manufacturer, "FTDI");
        EXPECT_EQ(e.manufacturerId, "FT");
        EXPECT_EQ(e.serialNumber, "FT000001");
        EXPECT_EQ(e.data.MaxPower, 44);
        EXPECT_EQ((std::array<int, 5>{e.data.PnP, e.data.Cbus4, e.data.EndpointSize, e.data.Rev4, e.data.Rev5}),
                  (std::array<int, 5>{c.pnp, c.cbus4, c.endpointSize, c.rev4, c.rev5}));
    }

    BoardConfig tooLong;
    tooLong.eeprom.description = std::string(60, 'd');
    const int blank = bench.Plug(tooLong);
    EXPECT_EQ(bench.Board(blank).config.eeprom.serialNumber, "");
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(n, 6u);
    ASSERT_EQ(FT_Open(5, &usb), FT_OK);
    EepromRecord r;
    EXPECT_EQ(FT_EE_Read(usb, &r.data), FT_EEPROM_NOT_PROGRAMMED);
    r.SetTexts("FTDI", "FT", "USB Serial Converter", "FT000002");
    r.data.MaxPower = 100;
    r.data.VendorId = 0x0403;
    r.data.ProductId = 0x6001;
    ASSERT_EQ(FT_EE_Program(usb, &r.data), FT_OK);
    EXPECT_EQ(FT_EE_Read(usb, &r.data), FT_OK);
    EXPECT_EQ(bench.Board(blank).config.eeprom.serialNumber, "FT000002");
}

TEST_F(SimBenchTest, DeviceFaultSwitchesFailTheirCalls)
{
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    FT_PROGRAM_DATA d{};
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    char t[4][FT_TEXT_BUFFER_SIZE] = {"A", "B", "C", "D"};
    d.Manufacturer = t[0];
    d.ManufacturerId = t[1];
    d.Description = t[2];
    d.SerialNumber = t[3];
    auto& f = bench.Faults(board);
    f.eeReadFails = true;
    EXPECT_NE(FT_EE_Read(usb, &d), FT_OK);
    EXPECT_STREQ(t[0], "A") << "a failed read leaves the buffers";
    f.eeProgramFails = true;
    EXPECT_NE(FT_EE_Program(usb, &d), FT_OK);
    EXPECT_EQ(bench.Board(board).config.eeprom.manufacturer, "FTDI") << "nothing programmed";
    f.getDeviceInfoFails = true;
    FT_DEVICE type = 77;
    EXPECT_NE(FT_GetDeviceInfo(usb, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, 77u);

    bench.CreateDeviceInfoListFails() = true;
    n = 5;
    EXPECT_NE(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    bench.CreateDeviceInfoListFails() = false;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
}

TEST_F(SimBenchTest, CallsAreLoggedPerBoardAndPort)
{
    const auto before = bench.SerialCallCount();
    OpenBoth();
    FT_ClrDtr(usb);
    FT_Close(usb);
    usb = nullptr;
    EscapeCommFunction(com, CLRRTS);
    SetCommMask(com, 0);
    PurgeComm(com, PURGE_RXABORT);
    CloseHandle(com);
    com = INVALID_HANDLE_VALUE;
    EXPECT_EQ(bench.Board(board).calls, (std::vector<std::string>{"FT_Open", "FT_ClrDtr", "FT_Close"}));
    EXPECT_EQ(bench.Port(1).calls, (std::vector<std::string>{"CreateFileA", "EscapeCommFunction", "SetCommMask",
                                                             "PurgeComm", "CloseHandle"}));
    EXPECT_EQ(bench.SerialCallCount() - before, 5u);
    DCB dcb{};
    BuildCommDCBA("300,n,8,1", &dcb);
    Sleep(1);
    EXPECT_EQ(bench.SerialCallCount() - before, 5u) << "a parse and a sleep are no port calls";
    CloseHandle(INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.SerialCallCount() - before, 6u);
}
}  // namespace
