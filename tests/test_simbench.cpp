// The simulated bench: the properties the station's test bench, bridge and
// discovery rely on, checked through the platform calls the station makes.
#include <chrono>
#include <cstring>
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
}  // namespace
