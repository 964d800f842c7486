// The real D2XX driver hearing the emulated bus: events from its udev monitor
// or, without one, libusb's hot-plug; opens of boards that have just arrived;
// the hubs. Through the D2XX seam, with the driver installed as the program does.
#include <set>

#include "realstack_fixture.h"

using namespace realstacktest;
using varnel::UsbEvent;

namespace {

struct Counts {
    int arrived = 0, left = 0;
    bool operator==(const Counts&) const = default;
    friend std::ostream& operator<<(std::ostream& os, const Counts& c)
    {
        return os << c.arrived << " arrived, " << c.left << " left";
    }
};

class RealStackBus : public RealStack {
protected:
    void SetUp() override
    {
        RealStack::SetUp();
        InstallDriver();
    }
    void TearDown() override
    {
        if (api.refuse_watch)
            api.refuse_watch(0);
        RealStack::TearDown();
    }

    void InstallDriver()
    {
        driver = std::make_shared<varnel::real::FtdiD2xxDriver>();
        varnel::InstallD2xxDriver(driver);
    }

    static bool Readable(int fd, int ms)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) == 1;
    }

    // The events until none has come for `quietMs`.
    static std::vector<UsbEvent> Settle(int fd, int quietMs = 100)
    {
        std::vector<UsbEvent> all;
        while (Readable(fd, quietMs))
            for (UsbEvent& e : varnel::TakeDeviceEvents())
                all.push_back(std::move(e));
        return all;
    }

    static std::vector<std::string> Listed()
    {
        DWORD n = 0;
        EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        std::vector<std::string> locations;
        for (DWORD i = 0; i < n; ++i) {
            std::string where;
            EXPECT_EQ(varnel::DeviceLocation(static_cast<int>(i), &where), FT_OK);
            locations.push_back(where);
        }
        return locations;
    }

    std::shared_ptr<varnel::real::FtdiD2xxDriver> driver;
};

std::vector<std::pair<bool, std::string>> Flat(const std::vector<UsbEvent>& events)
{
    std::vector<std::pair<bool, std::string>> v;
    for (const UsbEvent& e : events)
        v.emplace_back(e.arrived, e.location);
    return v;
}

// udev names devices by their sysfs names: a root hub "usbN", an interface
// after a colon; only devices are boards' locations.
TEST(UsbWatchNames, SysnamesGiveLocationsOfDevicesOnly)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1-1.4", "1-1.4"}, {"3-2", "3-2"}, {"usb2", "2-0"}, {"1-1.4:1.0", ""}, {"usb", ""}, {"-3", ""}, {"hub", ""},
    };
    for (const auto& [sysname, location] : cases)
        EXPECT_EQ(varnel::real::UsbWatch::LocationOfSysname(sysname), location) << sysname;
}

// Either way of hearing the bus gives the boards' locations as GetLocation
// names them; neither: -1 and no events, the station polls.
TEST_F(RealStackBus, TheUdevMonitorOrElseHotplugHearsTheBoardsComeAndGo)
{
    const struct {
        int refuse;
        bool heard;
    } ways[] = {{0, true}, {USBEMU_REFUSE_UDEV, true}, {USBEMU_REFUSE_UDEV | USBEMU_REFUSE_HOTPLUG, false}};
    std::uint8_t port = 1;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.refuse);
        api.refuse_watch(way.refuse);
        InstallDriver();
        const int fd = varnel::DeviceEventDescriptor();
        EXPECT_EQ(fd >= 0, way.heard);
        EXPECT_EQ(varnel::DeviceEventDescriptor(), fd) << "made once";
        const int id = PlugOn({port, 2});
        const std::string where = "1-" + std::to_string(port) + ".2";
        EXPECT_EQ(Listed(), std::vector<std::string>{where});
        if (!way.heard) {
            EXPECT_TRUE(varnel::TakeDeviceEvents().empty());
        } else {
            EXPECT_TRUE(Readable(fd, 1000));
            EXPECT_EQ(Flat(varnel::TakeDeviceEvents()), (std::vector<std::pair<bool, std::string>>{{true, where}}));
            EXPECT_FALSE(Readable(fd, 0));
            EXPECT_TRUE(varnel::TakeDeviceEvents().empty()) << "never blocks";
            ASSERT_EQ(api.unplug(id), 0);
            EXPECT_EQ(Flat(Settle(fd)), (std::vector<std::pair<bool, std::string>>{{false, where}}));
        }
        ASSERT_EQ(api.remove(id), 0);
        ++port;
    }
}

// A doubled arrival and a removal where nothing sat are passed on as heard;
// the list, not the events, says what is on the bus.
TEST_F(RealStackBus, DoubledAndOrphanEventsLeaveTheListAsTheBusHoldsIt)
{
    const int fd = varnel::DeviceEventDescriptor();
    ASSERT_GE(fd, 0);
    PlugOn({1}, "VWBUS001");
    PlugOn({2}, "VWBUS002");
    const std::uint8_t first[] = {1}, nothing[] = {6};
    EXPECT_EQ(api.bus_event(1, 1, first, 1), 1);
    EXPECT_EQ(api.bus_event(0, 1, nothing, 1), 0);
    EXPECT_EQ(Flat(Settle(fd)), (std::vector<std::pair<bool, std::string>>{
                                    {true, "1-1"}, {true, "1-2"}, {true, "1-1"}, {false, "1-6"}}));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1-1", "1-2"}));
}

// Boards opened on threads of their own at once, each just arrived: refused
// at first and then allowed, it opens; never allowed or held by another
// program, it fails once its settling time is over, each thread with its own
// reason; a second try then fails at once. Our own open handle fails at once.
TEST_F(RealStackBus, OpeningANewBoardWaitsForItToSettleAndSaysWhyItFailed)
{
    const struct {
        int fault;
        long arg;
        FT_STATUS status;
        std::string reason;  // "": none; else a part of it
    } cases[] = {
        {USBEMU_NO_ACCESS_OPENS, 3, FT_OK, ""},
        {USBEMU_NO_ACCESS, 1, FT_DEVICE_NOT_OPENED, varnel::real::FtdiD2xxDriver::PermissionNoticeText()},
        {USBEMU_HELD, 1, FT_DEVICE_NOT_OPENED, "held by another program"},
    };
    constexpr int n = static_cast<int>(std::size(cases));
    for (int i = 0; i < n; ++i) {
        const int id = PlugOn({static_cast<std::uint8_t>(i + 1)}, "VWBUS00" + std::to_string(i + 1));
        ASSERT_EQ(api.fault(id, cases[i].fault, cases[i].arg), 0);
    }
    ASSERT_EQ(Listed().size(), static_cast<std::size_t>(n));

    struct Outcome {
        FT_STATUS status = FT_OTHER_ERROR, again = FT_OTHER_ERROR;
        std::string reason, againReason;
        double ms = 0, againMs = 0;
        FT_HANDLE handle = nullptr;
    };
    std::vector<Outcome> out(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([i, &out] {
            Outcome& o = out[i];
            const std::string where = "1-" + std::to_string(i + 1);
            auto t0 = Clock::now();
            o.status = varnel::OpenDeviceAt(where, &o.handle);
            o.ms = MsSince(t0);
            o.reason = varnel::LastOpenError();
            if (o.status == FT_OK)
                return;
            t0 = Clock::now();
            FT_HANDLE h = nullptr;
            o.again = varnel::OpenDeviceAt(where, &h);
            o.againMs = MsSince(t0);
            o.againReason = varnel::LastOpenError();
        });
    for (std::thread& t : threads)
        t.join();

    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const Outcome& o = out[i];
        EXPECT_EQ(o.status, cases[i].status);
        if (cases[i].reason.empty()) {
            EXPECT_EQ(o.reason, "");
            EXPECT_LT(o.ms, 1500);
            continue;
        }
        EXPECT_NE(o.reason.find(cases[i].reason), std::string::npos) << o.reason;
        EXPECT_GT(o.ms, 1500) << "tried while the board settled";
        EXPECT_LT(o.ms, 3500);
        EXPECT_EQ(o.again, cases[i].status);
        EXPECT_EQ(o.againReason, o.reason);
        EXPECT_LT(o.againMs, 500) << "settled long ago: no more waiting";
    }
    EXPECT_EQ(varnel::LastOpenError(), "") << "this thread opened nothing";

    ASSERT_NE(out[0].handle, nullptr);
    FT_HANDLE twice = nullptr;
    const auto t0 = Clock::now();
    EXPECT_EQ(varnel::OpenDeviceAt("1-1", &twice), FT_DEVICE_NOT_OPENED);
    EXPECT_LT(MsSince(t0), 500);
    EXPECT_NE(varnel::LastOpenError().find("already open in this station"), std::string::npos);
    EXPECT_EQ(varnel::OpenDeviceAt("1-9", &twice), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(varnel::LastOpenError(), "no board at 1-9");
    EXPECT_EQ(FT_Close(out[0].handle), FT_OK);
}

// 1 000 unplug-replug cycles across eight ports, with bursts of all eight
// among them, on either way of hearing the bus: every departure and arrival
// is heard, in order for each port, and nothing more.
TEST_F(RealStackBus, AThousandPlugCyclesOnEightPortsAreAllHeardAndNoMore)
{
    for (const int refuse : {0, static_cast<int>(USBEMU_REFUSE_UDEV)}) {
        SCOPED_TRACE(refuse);
        api.refuse_watch(refuse);
        InstallDriver();
        std::vector<int> ids;
        for (std::uint8_t port = 1; port <= 8; ++port)
            ids.push_back(PlugOn({port}, "VWSTRM0" + std::to_string(port)));
        const int fd = varnel::DeviceEventDescriptor();
        ASSERT_GE(fd, 0);

        std::map<std::string, Counts> expected, heard;
        std::map<std::string, bool> lastArrived;
        bool ordered = true;
        std::atomic<int> heardTotal{0};
        std::atomic<bool> stop{false};
        std::thread consumer([&] {
            while (!stop) {
                if (!Readable(fd, 20))
                    continue;
                for (const UsbEvent& e : varnel::TakeDeviceEvents()) {
                    Counts& c = heard[e.location];
                    (e.arrived ? c.arrived : c.left)++;
                    auto [it, first] = lastArrived.try_emplace(e.location, e.arrived);
                    if (first ? e.arrived : it->second == e.arrived)
                        ordered = false;  // plugged at the start: a departure comes first, then they alternate
                    it->second = e.arrived;
                    ++heardTotal;
                }
            }
        });
        for (int cycle = 0; cycle < 1000; ++cycle) {
            if (cycle % 100 == 99) {
                ASSERT_EQ(api.burst(ids.data(), 8, 0), 8);
                ASSERT_EQ(api.burst(ids.data(), 8, 1), 8);
                for (int k = 1; k <= 8; ++k) {
                    expected["1-" + std::to_string(k)].left++;
                    expected["1-" + std::to_string(k)].arrived++;
                }
                continue;
            }
            const int k = cycle % 8;
            ASSERT_EQ(api.unplug(ids[k]), 0);
            ASSERT_EQ(api.replug(ids[k]), 0);
            expected["1-" + std::to_string(k + 1)].left++;
            expected["1-" + std::to_string(k + 1)].arrived++;
        }
        // Until all came, and a while longer for any that should not.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int total = 0;
        for (const auto& [where, c] : expected)
            total += c.arrived + c.left;
        while (Clock::now() < deadline && heardTotal < total)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
        consumer.join();
        EXPECT_EQ(heard, expected);
        EXPECT_TRUE(ordered);
        EXPECT_EQ(Listed().size(), 8u);
        api.remove_all();
    }
}

// Hubs are listed with their serial numbers and ports; moving one moves the
// boards below it to new locations, heard as departures and arrivals.
TEST_F(RealStackBus, HubsAreListedAndAHubMoveChangesTheLocationsBelowIt)
{
    const int fixtureHub = PlugHub("HUBSER01", 4, 2);
    ASSERT_GT(fixtureHub, 0);
    ASSERT_GT(PlugHub(nullptr, 7, 4), 0);
    PlugOn({2, 1}, "VWHUB001");
    PlugOn({2, 3}, "VWHUB002");
    const int fd = varnel::DeviceEventDescriptor();
    ASSERT_GE(fd, 0);

    const std::vector<varnel::UsbHubSeen> hubs = varnel::DeviceHubs();
    ASSERT_EQ(hubs.size(), 2u);
    EXPECT_EQ(hubs[0].location, "1-2");
    EXPECT_EQ(hubs[0].serial, "HUBSER01");
    EXPECT_EQ(hubs[0].ports, 4);
    EXPECT_EQ(hubs[0].vendorId, 0x05E3);
    EXPECT_EQ(hubs[0].productId, 0x0610);
    EXPECT_EQ(hubs[1].location, "1-4");
    EXPECT_EQ(hubs[1].serial, "");
    EXPECT_EQ(hubs[1].ports, 7);
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1-2.1", "1-2.3"})) << "hubs are no boards";

    const std::uint8_t to[] = {5};
    ASSERT_EQ(api.move_hub(fixtureHub, 1, to, 1), 0);
    std::set<std::pair<bool, std::string>> heard;
    for (const auto& e : Flat(Settle(fd)))
        heard.insert(e);
    EXPECT_EQ(heard, (std::set<std::pair<bool, std::string>>{{false, "1-2.1"}, {false, "1-2.3"}, {false, "1-2"},
                                                              {true, "1-5"}, {true, "1-5.1"}, {true, "1-5.3"}}));
    EXPECT_EQ(Listed(), (std::vector<std::string>{"1-5.1", "1-5.3"}));
    EXPECT_EQ(varnel::DeviceHubs().at(0).location, "1-4");
    EXPECT_EQ(varnel::DeviceHubs().at(1).location, "1-5");
    FT_HANDLE h = nullptr;
    EXPECT_EQ(varnel::OpenDeviceAt("1-2.3", &h), FT_DEVICE_NOT_FOUND);
    ASSERT_EQ(varnel::OpenDeviceAt("1-5.3", &h), FT_OK);
    EXPECT_EQ(FT_Close(h), FT_OK);
}

}  // namespace
