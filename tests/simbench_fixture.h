// The simulated bench's test fixture: one board plugged and placed in the
// fixture, with the station's ways of opening and using both of its ends.
#pragma once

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

namespace simbenchtest {

using varnel::sim::Bench;
using varnel::sim::BoardConfig;
using varnel::sim::Link;
using varnel::sim::LinkFault;

using Bytes = std::vector<std::uint8_t>;

// Values count up from 0 and wrap after 255, as the elements are single bytes: Counting(258) ends
// in 255, 0, 1.
inline Bytes Counting(std::size_t n)
{
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{0});
    return b;
}

class SimBenchTest : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        // The base must go first: it installs null drivers, which would undo bench.Install() if it
        // ran later.
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
    }

    void TearDown() override
    {
        // Both ends are closed before the base puts the previous drivers back. A test that closes
        // one itself must also reset the member, or it is closed again here.
        if (com != INVALID_HANDLE_VALUE)
            CloseHandle(com);
        if (usb)
            FT_Close(usb);
        StationTest::TearDown();
    }

    // Virtual time in whole milliseconds, rounded down: 1,999,999 ns gives 1.
    std::int64_t NowMs() const { return clock->MonotonicNs() / 1000000; }

    // Opens COM1 and device 0 as the station's test bench does.
    void OpenBoth()
    {
        com = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(com, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        // FT_Open takes an index into the list this call builds, so the list comes first.
        ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    }

    // Both ends to one speed, with the test bench's time-outs.
    void SetSpeed(ULONG usbBaud, const char* comDefinition)
    {
        FT_SetBaudRate(usb, usbBaud);
        // 8 data bits, one stop bit and no parity; the COM end gets its format from comDefinition
        // and must agree.
        FT_SetDataCharacteristics(usb, 8, 0, 0);
        FT_SetTimeouts(usb, 300, 300);
        DCB dcb{};
        dcb.DCBlength = 28;
        ASSERT_TRUE(BuildCommDCBA(comDefinition, &dcb));
        ASSERT_TRUE(SetCommState(com, &dcb));
        // Reads allow 10 ms a byte plus 300, writes 20 ms a byte plus 200: for 10 bytes, 400 ms
        // either way. A gap of over 20 ms between bytes also ends a read.
        COMMTIMEOUTS t{20, 10, 300, 20, 200};
        ASSERT_TRUE(SetCommTimeouts(com, &t));
    }

    // The two zeros at the end leave writes without a time limit.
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
        // FT_Write takes a non-const buffer, hence the copy.
        Bytes copy = data;
        ASSERT_EQ(FT_Write(usb, copy.data(), static_cast<DWORD>(copy.size()), &done), FT_OK);
        ASSERT_EQ(done, data.size());
    }

    // Reads until n bytes came or a read gives nothing; counts the calls.
    Bytes UsbReadUpTo(std::size_t n, int* calls = nullptr)
    {
        Bytes got;
        for (;;) {
            // Only the missing bytes are asked for, so the result never exceeds n. With n = 10,
            // reads of 4 and 6 make two calls; 4 and then nothing also make two, and return 4
            // bytes.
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
            // buf has the size of the request, so only the k bytes that came are kept.
            got.insert(got.end(), buf.begin(), buf.begin() + k);
            if (k == 0 || got.size() == n)
                return got;
        }
    }

    Bench bench;
    int board = 0;
    // The value a failed CreateFileA returns, so TearDown has nothing to close after one.
    HANDLE com = INVALID_HANDLE_VALUE;
    FT_HANDLE usb = nullptr;
};

}  // namespace simbenchtest
