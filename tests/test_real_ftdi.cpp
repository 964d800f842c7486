// The libftdi D2XX driver's parts that need no device: the device list
// filter and order, chip types, the receive queue its drain fills, the
// permission notice, and the driver itself on a bus without FTDI devices.
#include <libusb.h>

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/d2xx.h"
#include "real/FtdiD2xxDriver.h"
#include "real/FtdiDeviceList.h"
#include "real/ReceiveQueue.h"
#include "real/TransmitQueue.h"

using varnel::real::BuildDeviceList;
using varnel::real::ChipTypeOf;
using varnel::real::DeviceListEntry;
using varnel::real::ReceiveQueue;
using varnel::real::TransmitQueue;
using varnel::real::UsbDeviceInfo;

namespace {

long MsSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Chip packets of 64 bytes: two status bytes, then data.
std::vector<std::uint8_t> Packets(const std::vector<std::vector<std::uint8_t>>& payloads, std::uint8_t modem = 0x11)
{
    std::vector<std::uint8_t> out;
    for (const auto& p : payloads) {
        out.push_back(modem);
        out.push_back(0x60);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

std::vector<std::uint8_t> Counting(std::size_t n, std::uint8_t from = 0)
{
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

struct SystemClockFixture : ::testing::Test {
    void SetUp() override { previous = varnel::InstallClock(std::make_shared<varnel::SystemClock>()); }
    void TearDown() override { varnel::InstallClock(previous); }
    std::shared_ptr<varnel::Clock> previous;
};
using ReceiveQueueTest = SystemClockFixture;

}  // namespace

TEST(FtdiDeviceList, ChipTypeFromReleaseNumber)
{
    const struct {
        std::uint16_t bcd;
        std::uint8_t serialIndex;
        FT_DEVICE chip;
    } cases[] = {
        {0x0200, 3, FT_DEVICE_AM}, {0x0200, 0, FT_DEVICE_BM},      {0x0400, 3, FT_DEVICE_BM},
        {0x0400, 0, FT_DEVICE_BM}, {0x0500, 3, FT_DEVICE_2232C},   {0x0600, 3, FT_DEVICE_232R},
        {0x0700, 3, FT_DEVICE_UNKNOWN},  // FT2232H and later chips
        {0x0000, 0, FT_DEVICE_UNKNOWN},  {0x0601, 3, FT_DEVICE_UNKNOWN},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ChipTypeOf(c.bcd, c.serialIndex), c.chip) << std::hex << c.bcd << " serial index " << int(c.serialIndex);
}

TEST(FtdiDeviceList, FilterAndOrder)
{
    // In the order the bus reported them.
    const std::vector<UsbDeviceInfo> devices = {
        {2, {1, 4}, 9, 0x0403, 0x6001, 0x0600, 3},  // 0: FT232R, bus 2
        {1, {3}, 5, 0x046D, 0xC077, 0x7200, 0},     // 1: a mouse
        {1, {1, 2}, 7, 0x0403, 0xFA3C, 0x0600, 3},  // 2: programmed with its own PID
        {1, {1}, 4, 0x0403, 0x6010, 0x0500, 3},     // 3: FT2232C
        {1, {2}, 6, 0x1B3F, 0x2008, 0x0400, 3},     // 4: the profile's VID:PID
        {1, {1, 2, 1}, 8, 0x0403, 0x6001, 0x0200, 0},  // 5: BM with a blank EEPROM, behind a hub
        {1, {4}, 10, 0x1B3F, 0x2009, 0x0400, 3},    // 6: the profile's vendor, another product
    };
    struct Want {
        std::size_t device;
        int channel;
        FT_DEVICE chip;
    };
    const std::vector<Want> want = {
        {3, 1, FT_DEVICE_2232C}, {3, 2, FT_DEVICE_2232C},  // bus 1 port 1: interfaces A, B
        {2, 0, FT_DEVICE_232R},                            // bus 1 ports 1.2
        {5, 0, FT_DEVICE_BM},                              // bus 1 ports 1.2.1
        {4, 0, FT_DEVICE_BM},                              // bus 1 port 2
        {0, 0, FT_DEVICE_232R},                            // bus 2
    };
    const std::vector<DeviceListEntry> list = BuildDeviceList(devices, 0x1B3F, 0x2008);
    ASSERT_EQ(list.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(list[i].device, want[i].device) << "entry " << i;
        EXPECT_EQ(list[i].channel, want[i].channel) << "entry " << i;
        EXPECT_EQ(list[i].chip, want[i].chip) << "entry " << i;
    }

    // Before a profile is loaded its IDs are 0:0, which matches nothing.
    std::vector<UsbDeviceInfo> zero = devices;
    zero.push_back({3, {1}, 2, 0x0000, 0x0000, 0x0600, 0});
    EXPECT_EQ(BuildDeviceList(zero, 0, 0).size(), 5u);
    EXPECT_TRUE(BuildDeviceList({}, 0x0403, 0x6001).empty());
}

// Locations as the kernel names port chains; the interface of an FT2232C
// entry after a colon; nothing for a device the bus gave no ports.
TEST(FtdiDeviceList, LocationsFromBusAndPorts)
{
    struct Case {
        UsbDeviceInfo device;
        int channel;
        const char* location;
    };
    const Case cases[] = {
        {{1, {4}, 5, 0x0403, 0x6001, 0x0600, 3}, 0, "1-4"},
        {{1, {1, 4}, 5, 0x0403, 0x6001, 0x0600, 3}, 0, "1-1.4"},
        {{3, {2, 1, 7}, 5, 0x0403, 0x6001, 0x0600, 3}, 0, "3-2.1.7"},
        {{1, {1, 4}, 5, 0x0403, 0x6010, 0x0500, 3}, 1, "1-1.4:A"},
        {{1, {1, 4}, 5, 0x0403, 0x6010, 0x0500, 3}, 2, "1-1.4:B"},
        {{12, {10}, 5, 0x0403, 0x6001, 0x0600, 3}, 0, "12-10"},
        {{1, {}, 1, 0x0403, 0x6001, 0x0600, 3}, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(varnel::real::UsbLocation(c.device, c.channel), c.location) << c.location;
}

TEST(FtdiDeviceList, PermissionProblemsCountedPerChip)
{
    const std::vector<UsbDeviceInfo> devices = {
        {1, {1}, 4, 0x0403, 0x6010, 0x0500, 3},  // FT2232C: two entries, one device node
        {1, {2}, 12, 0x0403, 0x6001, 0x0600, 3},
    };
    const auto list = BuildDeviceList(devices, 0, 0);
    ASSERT_EQ(list.size(), 3u);
    std::vector<std::string> asked;
    auto refuseAll = [&](const std::string& node) {
        asked.push_back(node);
        return false;
    };
    EXPECT_EQ(varnel::real::CountWithoutPermission(list, devices, refuseAll), 2);
    EXPECT_EQ(asked, (std::vector<std::string>{"/dev/bus/usb/001/004", "/dev/bus/usb/001/012"}));
    auto onlyFirst = [](const std::string& node) { return node != "/dev/bus/usb/001/012"; };
    EXPECT_EQ(varnel::real::CountWithoutPermission(list, devices, onlyFirst), 1);
}

TEST(FtdiDeviceList, PermissionNoticeOnceAndHeldForTheWindow)
{
    varnel::real::OnceNotice notice;
    std::vector<std::string> shown;
    notice.Raise("first");  // start-up discovery, before the window can show it
    EXPECT_TRUE(shown.empty());
    notice.SetReceiver([&](const std::string& t) { shown.push_back(t); });
    notice.Raise("again");  // every later discovery pass
    notice.SetReceiver([&](const std::string& t) { shown.push_back("second receiver: " + t); });
    EXPECT_EQ(shown, std::vector<std::string>{"first"});

    varnel::real::OnceNotice later;
    later.SetReceiver([&](const std::string& t) { shown.push_back(t); });
    later.Raise("plugged later");
    later.Raise("plugged later");
    EXPECT_EQ(shown, (std::vector<std::string>{"first", "plugged later"}));
}

TEST_F(ReceiveQueueTest, StripsTheStatusBytesOfEveryPacket)
{
    ReceiveQueue q;
    // A transfer of two full packets ended by a short one, then transfers of
    // a status-only packet (what the chip sends every latency period).
    const auto a = Counting(62), b = Counting(62, 62), c = Counting(5, 124);
    const auto transfer = Packets({a, b, c}, 0x31);
    q.PutPackets(transfer.data(), transfer.size(), 64);
    EXPECT_EQ(q.LastModemStatus(), 0x30);
    const auto idle = Packets({{}}, 0x01);
    q.PutPackets(idle.data(), idle.size(), 64);
    EXPECT_EQ(q.Size(), 129u);
    EXPECT_EQ(q.LastModemStatus(), 0x00);  // low nibble masked; the last packet counts

    std::vector<std::uint8_t> got(200);
    std::size_t n = 0;
    ASSERT_TRUE(q.Take(got.data(), 200, 1, n));
    got.resize(n);
    EXPECT_EQ(got, Counting(129));
}

TEST_F(ReceiveQueueTest, ReadsWaitForTheCountOrTheTimeOut)
{
    ReceiveQueue q;
    std::uint8_t buf[16];
    std::size_t n = 99;

    // Nothing comes: a short (empty) read once the time-out has passed, never before.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(q.Take(buf, 16, 120, n));
    EXPECT_EQ(n, 0u);
    EXPECT_GE(MsSince(t0), 120);
    EXPECT_LT(MsSince(t0), 120 + 150);

    // 15 of 16 bytes: the read still waits its whole time-out, then gives the 15.
    const auto p15 = Packets({Counting(15)});
    q.PutPackets(p15.data(), p15.size(), 64);
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(q.Take(buf, 16, 100, n));
    EXPECT_EQ(n, 15u);
    EXPECT_GE(MsSince(t0), 100);

    // Bytes arriving in pieces: the read returns as soon as the count is there.
    std::thread feeder([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto p = Packets({Counting(4, static_cast<std::uint8_t>(4 * i))});
            q.PutPackets(p.data(), p.size(), 64);
        }
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(q.Take(buf, 16, 2000, n));
    const long ms = MsSince(t0);
    feeder.join();
    EXPECT_EQ(n, 16u);
    EXPECT_GE(ms, 120);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + 16), Counting(16));

    // No time-out (0): waits for the count however long it takes.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const auto p = Packets({Counting(3)});
        q.PutPackets(p.data(), p.size(), 64);
    });
    t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(q.Take(buf, 3, 0, n));
    late.join();
    EXPECT_EQ(n, 3u);
    EXPECT_GE(MsSince(t0), 150);
}

// The drain asks only for what fits: a reader busy elsewhere for a while
// finds every byte, in order, and none was dropped.
TEST_F(ReceiveQueueTest, ABusyReaderLosesNothing)
{
    ReceiveQueue q;
    constexpr std::size_t kTotal = 3 * ReceiveQueue::kCapacity;  // more than the buffer holds
    std::thread drain([&] {
        std::size_t sent = 0;
        while (sent < kTotal) {
            const std::size_t packets = std::min<std::size_t>(64, q.Room() / 64);
            if (packets == 0) {
                q.WaitForRoom(64, 100);
                continue;
            }
            std::vector<std::vector<std::uint8_t>> payloads;
            for (std::size_t i = 0; i < packets && sent < kTotal; ++i) {
                const std::size_t n = std::min<std::size_t>(62, kTotal - sent);
                std::vector<std::uint8_t> p(n);
                for (std::size_t k = 0; k < n; ++k)
                    p[k] = static_cast<std::uint8_t>((sent + k) % 251);
                payloads.push_back(p);
                sent += n;
            }
            const auto t = Packets(payloads);
            q.PutPackets(t.data(), t.size(), 64);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the station is busy elsewhere
    std::vector<std::uint8_t> all;
    std::vector<std::uint8_t> buf(1024);
    while (all.size() < kTotal) {
        std::size_t n = 0;
        ASSERT_TRUE(q.Take(buf.data(), buf.size(), 2000, n));
        ASSERT_GT(n, 0u);
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    drain.join();
    EXPECT_EQ(q.Dropped(), 0u);
    for (std::size_t i = 0; i < kTotal; ++i)
        ASSERT_EQ(all[i], i % 251) << "byte " << i;
}

TEST_F(ReceiveQueueTest, AFullBufferDropsAndCounts)
{
    ReceiveQueue q(100);
    const auto t = Packets({Counting(62), Counting(62, 62)});
    q.PutPackets(t.data(), t.size(), 64);
    EXPECT_EQ(q.Size(), 100u);
    EXPECT_EQ(q.Room(), 0u);
    EXPECT_EQ(q.Dropped(), 24u);
    EXPECT_FALSE(q.WaitForRoom(1, 10));
}

TEST_F(ReceiveQueueTest, AVanishedDeviceFailsWaitingAndLaterReads)
{
    ReceiveQueue q;
    const auto p = Packets({Counting(4)});
    q.PutPackets(p.data(), p.size(), 64);
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        q.Fail();
    });
    std::uint8_t buf[16];
    std::size_t n = 99;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Take(buf, 16, 5000, n));  // woken at once, not at its time-out
    unplug.join();
    EXPECT_LT(MsSince(t0), 2000);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(q.Take(buf, 1, 10, n));
    EXPECT_FALSE(q.WaitForRoom(1, 10));
}

using TransmitQueueTest = SystemClockFixture;

// A write goes into the queue at once while there is room; a full queue makes
// it wait for the writer up to its time-out (none: until all is in), and the
// chip gets every byte once, in order, also when it takes part of a transfer.
TEST_F(TransmitQueueTest, WritesWaitOnlyForRoomAndKeepTheOrder)
{
    TransmitQueue q(100);
    const auto data = Counting(250);
    std::size_t put = 0;

    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(q.Put(data.data(), 60, 5000, put));
    EXPECT_EQ(put, 60u);
    EXPECT_LT(MsSince(t0), 50) << "room enough: no wait";

    // Nobody takes: 40 more fit, then the time-out ends the write short.
    t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(q.Put(data.data() + 60, 90, 80, put));
    EXPECT_EQ(put, 40u);
    EXPECT_GE(MsSince(t0), 80);
    EXPECT_EQ(q.Size(), 100u);

    // A writer whose chip acknowledges 7 bytes at a time, part of each look.
    std::vector<std::uint8_t> atChip;
    std::thread writer([&] {
        std::uint8_t buf[32];
        while (atChip.size() < data.size()) {
            const std::size_t n = q.Peek(buf, sizeof buf, 100);
            const std::size_t taken = std::min<std::size_t>(n, 7);
            atChip.insert(atChip.end(), buf, buf + taken);
            q.Consume(taken);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(q.Put(data.data() + 100, 150, 0, put));
    EXPECT_EQ(put, 150u);
    EXPECT_TRUE(q.WaitEmpty(5000));
    writer.join();
    EXPECT_EQ(atChip, data);
    EXPECT_EQ(q.Size(), 0u);
}

TEST_F(TransmitQueueTest, AVanishedDeviceFailsWaitingAndLaterWrites)
{
    TransmitQueue q(10);
    const auto data = Counting(30);
    std::size_t put = 0;
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        q.Fail();
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(q.Put(data.data(), 30, 0, put));  // woken, though it had no time-out
    unplug.join();
    EXPECT_LT(MsSince(t0), 2000);
    EXPECT_EQ(put, 10u);
    EXPECT_EQ(q.Size(), 0u) << "what the chip never took is dropped";
    EXPECT_FALSE(q.Put(data.data(), 1, 10, put));
    EXPECT_FALSE(q.WaitEmpty(10));
    std::uint8_t b = 0;
    EXPECT_EQ(q.Peek(&b, 1, 10), 0u);
}

// On the virtual clock a read that times out moves time on by its time-out.
TEST(ReceiveQueueVirtualTime, TimeOutAdvancesTheClock)
{
    auto clock = std::make_shared<varnel::VirtualClock>();
    auto previous = varnel::InstallClock(clock);
    ReceiveQueue q;
    std::uint8_t buf[4];
    std::size_t n = 0;
    const std::int64_t before = clock->MonotonicNs();
    EXPECT_TRUE(q.Take(buf, 4, 70, n));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(clock->MonotonicNs() - before, 70 * 1000000);
    varnel::InstallClock(previous);
}

namespace {
// FTDI devices the bus shows this machine, counted with libusb itself.
int FtdiDevicesPresent()
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 0;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    int count = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(devs[i], &d) == 0 && d.idVendor == 0x0403)
            ++count;
    }
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return count;
}
}  // namespace

// The real driver where no FTDI device is attached (any CI machine): an
// empty list, and every open and every call on a handle failing cleanly.
TEST(FtdiD2xxDriverTest, WithoutDevices)
{
    if (FtdiDevicesPresent() > 0)
        GTEST_SKIP() << "an FTDI device is attached to this machine";
    auto driver = std::make_shared<varnel::real::FtdiD2xxDriver>([] { return std::make_pair(0x1B3F, 0x2008); });
    auto previous = varnel::InstallD2xxDriver(driver);
    std::vector<std::string> notices;
    driver->SetPermissionNotice([&](const std::string& t) { notices.push_back(t); });

    DWORD count = 99;
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);  // again, with its context kept
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(driver->DevicesWithoutPermission(), 0);
    EXPECT_TRUE(notices.empty());

    for (int index : {0, 1, -1}) {
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1234);
        EXPECT_EQ(FT_Open(index, &h), FT_DEVICE_NOT_FOUND) << index;
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(driver->Open(0, nullptr), FT_INVALID_PARAMETER);
    std::string where = "x";
    EXPECT_EQ(varnel::DeviceLocation(0, &where), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(where, "");
    FT_HANDLE byLocation = reinterpret_cast<FT_HANDLE>(0x1234);
    EXPECT_EQ(varnel::OpenDeviceAt("1-1", &byLocation), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(byLocation, nullptr);

    // A handle it never gave out, such as the one a failed open leaves.
    for (FT_HANDLE h : {static_cast<FT_HANDLE>(nullptr), reinterpret_cast<FT_HANDLE>(0x1000)}) {
        std::uint8_t buf[4] = {};
        DWORD n = 99;
        EXPECT_EQ(FT_Read(h, buf, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        n = 99;
        EXPECT_EQ(FT_Write(h, buf, 4, &n), FT_INVALID_HANDLE);
        EXPECT_EQ(n, 0u);
        EXPECT_EQ(FT_SetBaudRate(h, 115200), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetDataCharacteristics(h, 8, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetFlowControl(h, 0, 0, 0), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetTimeouts(h, 300, 300), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_SetDtr(h), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_ClrRts(h), FT_INVALID_HANDLE);
        ULONG status = 0;
        EXPECT_EQ(FT_GetModemStatus(h, &status), FT_INVALID_HANDLE);
        FT_PROGRAM_DATA data{};
        data.Signature2 = 0xFFFFFFFF;
        data.Version = 2;
        EXPECT_EQ(FT_EE_Read(h, &data), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_EE_Program(h, &data), FT_INVALID_HANDLE);
        EXPECT_EQ(varnel::LastProgramError(h), "");
        FT_DEVICE type = 0;
        DWORD id = 0;
        char serial[16], description[64];
        EXPECT_EQ(FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr), FT_INVALID_HANDLE);
        EXPECT_EQ(FT_Close(h), FT_INVALID_HANDLE);
    }
    varnel::InstallD2xxDriver(previous);
}
