// The simulated bench called from several threads, as fixture slots and the
// window's discovery call it: a waiting call holds nobody up, bytes sent from
// another thread reach a waiting read when they arrive (exactly, on a virtual
// clock with participants), a close under a waiting read ends it, program
// errors stay with their handle, and a board is found by its location.
// No window here: the file builds against the bench alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "sim/SimBench.h"

namespace {

using varnel::Clock;
using varnel::sim::Bench;
using varnel::sim::BoardConfig;
using Steady = std::chrono::steady_clock;

double MsSince(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

class SimBenchThreads : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousClock = varnel::InstallClock(clock);
        previousUsb = varnel::InstallD2xxDriver(nullptr);
        previousSerial = varnel::InstallSerialDriver(nullptr);
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
    }

    void TearDown() override
    {
        varnel::InstallSerialDriver(previousSerial);
        varnel::InstallD2xxDriver(previousUsb);
        varnel::InstallClock(previousClock);
    }

    // Real waits, for the tests that measure who holds up whom.
    void UseSystemClock() { varnel::InstallClock(std::make_shared<varnel::SystemClock>()); }

    FT_HANDLE OpenDevice(int index)
    {
        DWORD n = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        FT_HANDLE h = nullptr;
        EXPECT_EQ(FT_Open(index, &h), FT_OK);
        return h;
    }

    // COM1 at the device's 9600 8N1; writes without time-outs return at once.
    HANDLE OpenCom(DWORD readTotalMs)
    {
        HANDLE com = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(com, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t{0, 0, readTotalMs, 0, 0};
        EXPECT_TRUE(SetCommTimeouts(com, &t));
        return com;
    }

    std::shared_ptr<varnel::VirtualClock> clock = std::make_shared<varnel::VirtualClock>();
    std::shared_ptr<varnel::Clock> previousClock;
    std::shared_ptr<varnel::D2xxDriver> previousUsb;
    std::shared_ptr<varnel::SerialDriver> previousSerial;
    Bench bench;
    int board = 0;
};

// One device waits 1.5 s for bytes that never come; meanwhile two threads
// list the bus and ask every location, another reads a second board's
// EEPROM and another reads the bench's state. None of them waits for the
// sleeping read.
TEST_F(SimBenchThreads, AWaitingReadHoldsNobodyUp)
{
    UseSystemClock();
    BoardConfig bm;
    bm.chipType = FT_DEVICE_BM;
    bench.Plug(bm);
    FT_HANDLE reader = OpenDevice(0);
    FT_HANDLE other = nullptr;
    ASSERT_EQ(FT_Open(1, &other), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(reader, 1500, 0), FT_OK);

    std::atomic<bool> done{false};
    FT_STATUS readStatus = FT_OTHER_ERROR;
    DWORD got = 99;
    double readMs = 0;
    std::thread r([&] {
        const auto t0 = Steady::now();
        std::uint8_t buf[16];
        readStatus = FT_Read(reader, buf, sizeof buf, &got);
        readMs = MsSince(t0);
        done = true;
    });
    struct Worker {
        double longestMs = 0;
        int rounds = 0;
        bool allOk = true;
    };
    Worker listers[2], eeprom, state;
    auto timed = [&](Worker& w, auto round) {
        while (!done) {
            const auto t0 = Steady::now();
            w.allOk = round() && w.allOk;
            w.longestMs = std::max(w.longestMs, MsSince(t0));
            ++w.rounds;
        }
    };
    auto list = [&] {
        DWORD n = 0;
        bool ok = FT_CreateDeviceInfoList(&n) == FT_OK && n == 2;
        for (DWORD i = 0; i < n; ++i) {
            std::string where;
            ok = varnel::DeviceLocation(static_cast<int>(i), &where) == FT_OK && !where.empty() && ok;
        }
        return ok;
    };
    auto readEeprom = [&] {
        char t[4][FT_TEXT_BUFFER_SIZE];
        FT_PROGRAM_DATA d = varnel::EepromContents::DefaultProfile().data;
        d.Manufacturer = t[0];
        d.ManufacturerId = t[1];
        d.Description = t[2];
        d.SerialNumber = t[3];
        return FT_EE_Read(other, &d) == FT_OK;
    };
    auto readState = [&] {
        return bench.BoardSnapshot(board).open && bench.PortSnapshot(1).number == 1 &&
               bench.PluggedBoards().size() == 2;
    };
    std::thread l0([&] { timed(listers[0], list); });
    std::thread l1([&] { timed(listers[1], list); });
    std::thread e([&] { timed(eeprom, readEeprom); });
    std::thread s([&] { timed(state, readState); });
    r.join();
    l0.join();
    l1.join();
    e.join();
    s.join();

    EXPECT_EQ(readStatus, FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(readMs, 1450);
    for (const Worker* w : {&listers[0], &listers[1], &eeprom, &state}) {
        EXPECT_TRUE(w->allOk);
        EXPECT_GE(w->rounds, 10) << "calls waited for the sleeping read";
        EXPECT_LT(w->longestMs, 750) << "a call waited for the sleeping read";
    }
    FT_Close(reader);
    FT_Close(other);
}

// A read waiting with a long time-out gets bytes another thread sends after
// it began, when they arrive rather than at its time-out: on either end of
// the fixture.
TEST_F(SimBenchThreads, BytesFromAnotherThreadWakeAWaitingRead)
{
    UseSystemClock();
    FT_HANDLE usb = OpenDevice(0);
    ASSERT_EQ(FT_SetTimeouts(usb, 5000, 0), FT_OK);
    HANDLE com = OpenCom(5000);
    const std::uint8_t data[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        bool deviceReads;
    };
    for (const Case c : {Case{"device reads, COM port sends", true}, Case{"COM port reads, device sends", false}}) {
        SCOPED_TRACE(c.name);
        std::thread sender([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            DWORD n = 0;
            std::uint8_t copy[4] = {1, 2, 3, 4};
            if (c.deviceReads)
                EXPECT_TRUE(WriteFile(com, copy, 4, &n, nullptr));
            else
                EXPECT_EQ(FT_Write(usb, copy, 4, &n), FT_OK);
            EXPECT_EQ(n, 4u);
        });
        const auto t0 = Steady::now();
        std::uint8_t buf[4] = {};
        DWORD got = 0;
        if (c.deviceReads)
            EXPECT_EQ(FT_Read(usb, buf, 4, &got), FT_OK);
        else
            EXPECT_TRUE(ReadFile(com, buf, 4, &got, nullptr));
        const double ms = MsSince(t0);
        sender.join();
        EXPECT_EQ(got, 4u);
        EXPECT_TRUE(std::equal(buf, buf + 4, data));
        EXPECT_GE(ms, 100);
        EXPECT_LT(ms, 2500) << "the read slept to its time-out";
    }
    CloseHandle(com);
    FT_Close(usb);
}

// Two fixture slots on a virtual clock: one reads, the other sends at 50 ms.
// The read returns exactly when the last byte's stop bit arrives.
TEST_F(SimBenchThreads, ParticipantsSeeBytesArriveAtExactTimes)
{
    struct Case {
        const char* name;
        bool deviceReads;
        ULONG baud;
        DWORD bytes;
        std::int64_t frameNs;  // 10 bits at the rate, as the bench times them
    };
    const Case cases[] = {
        {"COM port to device, 9600", true, 9600, 10, 1041666},
        {"device to COM port, 9600", false, 9600, 10, 1041666},
        {"device to COM port, 115200", false, 115200, 64, 86805},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FT_HANDLE usb = OpenDevice(0);
        ASSERT_EQ(FT_SetBaudRate(usb, c.baud), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(usb, 1000, 0), FT_OK);
        HANDLE com = OpenCom(1000);
        DCB dcb{};
        ASSERT_TRUE(GetCommState(com, &dcb));
        dcb.BaudRate = c.baud;
        ASSERT_TRUE(SetCommState(com, &dcb));
        const std::int64_t start = clock->MonotonicNs();

        std::int64_t returnedAt = -1, sentAt = -1;
        DWORD got = 0;
        std::latch ready(2);
        std::thread reader([&] {
            Clock::Participant slot(*clock);
            ready.arrive_and_wait();
            std::vector<std::uint8_t> buf(c.bytes);
            if (c.deviceReads)
                EXPECT_EQ(FT_Read(usb, buf.data(), c.bytes, &got), FT_OK);
            else
                EXPECT_TRUE(ReadFile(com, buf.data(), c.bytes, &got, nullptr));
            returnedAt = clock->MonotonicNs();
        });
        std::thread sender([&] {
            Clock::Participant slot(*clock);
            ready.arrive_and_wait();
            clock->SleepUntilNs(start + 50000000);
            std::vector<std::uint8_t> out(c.bytes, 0x5A);
            DWORD n = 0;
            if (c.deviceReads)
                EXPECT_TRUE(WriteFile(com, out.data(), c.bytes, &n, nullptr));
            else
                EXPECT_EQ(FT_Write(usb, out.data(), c.bytes, &n), FT_OK);
            sentAt = clock->MonotonicNs();
            clock->SleepUntilNs(start + 900000000);  // still taking part while the bytes travel
        });
        reader.join();
        sender.join();
        EXPECT_EQ(got, c.bytes);
        EXPECT_EQ(sentAt - start, 50000000);
        EXPECT_EQ(returnedAt - start, 50000000 + static_cast<std::int64_t>(c.bytes) * c.frameNs);
        CloseHandle(com);
        FT_Close(usb);
    }
}

// A handle closed by another thread under a waiting read ends the read at
// once; later calls on it fail as on any closed handle. The same for a port.
TEST_F(SimBenchThreads, ACloseUnderAWaitingReadEndsIt)
{
    UseSystemClock();
    FT_HANDLE usb = OpenDevice(0);
    ASSERT_EQ(FT_SetTimeouts(usb, 3000, 0), FT_OK);
    HANDLE com = OpenCom(3000);
    std::uint8_t buf[8];
    DWORD got = 99;

    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(FT_Close(usb), FT_OK);
    });
    auto t0 = Steady::now();
    EXPECT_EQ(FT_Read(usb, buf, sizeof buf, &got), FT_INVALID_HANDLE);
    EXPECT_LT(MsSince(t0), 1500);
    EXPECT_EQ(got, 0u);
    closer.join();
    EXPECT_EQ(FT_Read(usb, buf, sizeof buf, &got), FT_INVALID_HANDLE);
    EXPECT_FALSE(bench.Board(board).open);

    closer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(CloseHandle(com));
    });
    t0 = Steady::now();
    got = 99;
    EXPECT_TRUE(ReadFile(com, buf, sizeof buf, &got, nullptr));  // a port read ends with what it has
    EXPECT_LT(MsSince(t0), 1500);
    EXPECT_EQ(got, 0u);
    closer.join();
    EXPECT_FALSE(ReadFile(com, buf, sizeof buf, &got, nullptr));
}

// Two threads program two boards with records their chips refuse, each for
// its own reason: each handle keeps its own, whatever the other did last.
TEST_F(SimBenchThreads, ProgramErrorsStayWithTheirHandle)
{
    BoardConfig bm;
    bm.chipType = FT_DEVICE_BM;  // 48 characters of strings; the FT232R holds 46
    bench.Plug(bm);
    FT_HANDLE h[2] = {OpenDevice(0), nullptr};
    ASSERT_EQ(FT_Open(1, &h[1]), FT_OK);
    const std::string reason[2] = {"manufacturer, description and serial need 50 characters, the chip holds 46",
                                   "manufacturer, description and serial need 60 characters, the chip holds 48"};
    auto program = [&](int i, const std::string& description) {
        char texts[4][FT_TEXT_BUFFER_SIZE] = {"Varnel", "VW", "", "VW000001"};
        std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", description.c_str());
        FT_PROGRAM_DATA d = varnel::EepromContents::DefaultProfile().data;
        d.Manufacturer = texts[0];
        d.ManufacturerId = texts[1];
        d.Description = texts[2];
        d.SerialNumber = texts[3];
        return FT_EE_Program(h[i], &d);
    };
    std::atomic<int> wrong{0};
    std::latch start(2);
    auto slot = [&](int i, std::size_t descriptionLength) {
        start.arrive_and_wait();
        for (int k = 0; k < 100; ++k) {
            if (program(i, std::string(descriptionLength, 'D')) != FT_INVALID_PARAMETER ||
                varnel::LastProgramError(h[i]) != reason[i])
                ++wrong;
        }
    };
    std::thread a(slot, 0, 36), b(slot, 1, 46);  // 6 + 8 more characters each
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    const std::string any = varnel::LastProgramError();
    EXPECT_TRUE(any == reason[0] || any == reason[1]) << any;

    // A good record clears its own handle's reason only; a closed handle has none.
    EXPECT_EQ(program(1, "RX-52"), FT_OK);
    EXPECT_EQ(varnel::LastProgramError(h[1]), "");
    EXPECT_EQ(varnel::LastProgramError(h[0]), reason[0]);
    EXPECT_EQ(FT_Close(h[0]), FT_OK);
    EXPECT_EQ(varnel::LastProgramError(h[0]), "");
    EXPECT_EQ(FT_Close(h[1]), FT_OK);
}

// Boards sit at their locations: by default one made from the id, or one
// given at the plug. An unplug changes the list's order, not where the
// others sit; a board plugged into a freed socket is found there.
TEST_F(SimBenchThreads, BoardsAreFoundByLocationWhateverTheListOrder)
{
    const int second = bench.Plug();
    const int third = bench.Plug({}, "1-1.4");
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<std::string> where(n);
    for (DWORD i = 0; i < n; ++i)
        ASSERT_EQ(varnel::DeviceLocation(static_cast<int>(i), &where[i]), FT_OK);
    EXPECT_EQ(where, (std::vector<std::string>{"1-2", "1-3", "1-1.4"}));
    std::string none = "x";
    EXPECT_EQ(varnel::DeviceLocation(3, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(none, "");

    bench.Unplug(board);
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::string first;
    ASSERT_EQ(varnel::DeviceLocation(0, &first), FT_OK);
    EXPECT_EQ(first, "1-3") << "the list moved up";
    FT_HANDLE h = nullptr;
    ASSERT_EQ(varnel::OpenDeviceAt("1-1.4", &h), FT_OK);
    EXPECT_TRUE(bench.Board(third).open);
    EXPECT_FALSE(bench.Board(second).open);
    FT_Close(h);
    EXPECT_EQ(varnel::OpenDeviceAt("1-2", &h), FT_DEVICE_NOT_FOUND) << "its board was pulled";
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(varnel::OpenDeviceAt("", &h), FT_DEVICE_NOT_FOUND);

    const int fourth = bench.Plug({}, "1-2");
    ASSERT_EQ(varnel::OpenDeviceAt("1-2", &h), FT_OK);
    EXPECT_TRUE(bench.Board(fourth).open);
    FT_HANDLE again = nullptr;
    EXPECT_EQ(varnel::OpenDeviceAt("1-2", &again), FT_DEVICE_NOT_OPENED) << "already open";
    FT_Close(h);

    // One board to a socket.
    EXPECT_THROW(bench.SetLocation(second, "1-1.4"), std::invalid_argument);
    EXPECT_THROW(bench.Plug({}, "1-1.4"), std::invalid_argument);
    bench.SetLocation(fourth, "2-1");
    EXPECT_EQ(bench.BoardSnapshot(fourth).location, "2-1");
    EXPECT_EQ(varnel::OpenDeviceAt("1-2", &h), FT_DEVICE_NOT_FOUND);
}

// The fixture by index: the one there is, index 0, also without an index.
TEST_F(SimBenchThreads, TheFixtureIsAddressedByIndex)
{
    EXPECT_EQ(bench.FixtureCount(), 1);
    EXPECT_EQ(&bench.Fixture(), &bench.Fixture(0));
    EXPECT_EQ(bench.FixtureBoard(0), board);
    EXPECT_EQ(bench.FixturePort(), 1);
    bench.EditFixture(0, [](varnel::sim::FixtureFaults& f) { f.changeByteAt = 3; });
    EXPECT_EQ(bench.FixtureSnapshot().changeByteAt, 3);
    EXPECT_THROW(bench.Fixture(1), std::out_of_range);
    EXPECT_THROW(bench.PlaceInFixture(board, 2, 1), std::out_of_range);
    bench.PlaceInFixture(-1, 0, 0);
    EXPECT_EQ(bench.FixtureBoard(), -1);
}

}  // namespace
