// The emulated bus as its listeners hear it: libusb's hot-plug callbacks and
// pollable context, the udev monitor, hubs and their moves, storms.
#include <errno.h>
#include <libudev.h>

#include <algorithm>
#include <set>

#include "usbemu_fixture.h"

using namespace usbemutest;

namespace {

// One call of a hot-plug callback, kept as plain values so that it outlives the libusb_device it
// came from. The defaulted comparison lets a whole log be checked against an expected vector,
// order included.
struct Heard {
    int tag;
    int event;
    std::string location;
    bool operator==(const Heard&) const = default;
};

// The user data of one registered callback. Several listeners may write to one log, which shows
// the order between them; the listener and its log must stay alive while the callback can still
// run.
struct Listener {
    std::vector<Heard>* log;
    int tag;
    int result;  // what the callback returns: 1 disarms it
};

// Builds the name the Linux kernel uses for a device: bus 1 with ports {2, 3} gives "1-2.3". That
// makes libusb's view comparable with the udev names. If the port lookup fails, n is negative, the
// loop does not run and the result is a bare "1-", which matches no expected place.
std::string LocationOf(libusb_device* dev)
{
    uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, 8);
    std::string s = std::to_string(libusb_get_bus_number(dev)) + "-";
    for (int i = 0; i < n; ++i)
        s += (i ? "." : "") + std::to_string(ports[i]);
    return s;
}

// Runs inside libusb's event handling or, with ENUMERATE, inside the registration itself. It
// therefore just notes the event and makes no libusb call that would handle events again.
int LIBUSB_CALL Record(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user)
{
    auto* l = static_cast<Listener*>(user);
    l->log->push_back({l->tag, event, LocationOf(dev)});
    return l->result;
}

// With ms at 0 it reports the present state without waiting. A timeout and a failed poll both give
// false.
bool Readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

// A udev monitor's waiting events, "add 1-2" / "remove 1-2:1.0".
std::vector<std::string> Drain(udev_monitor* m)
{
    std::vector<std::string> got;
    // The monitor does not block: once its queue is empty the receive returns null and sets errno
    // to EAGAIN. The check after the loop uses this to tell an emptied queue from a failed
    // receive.
    while (udev_device* d = udev_monitor_receive_device(m)) {
        EXPECT_STREQ(udev_device_get_subsystem(d), "usb");
        const std::string devtype = udev_device_get_devtype(d);
        const bool iface = devtype == "usb_interface";
        EXPECT_TRUE(iface || devtype == "usb_device") << devtype;
        // Interface names carry a colon, as in "1-4:1.0", and device names do not, so the name has
        // to agree with the reported devtype.
        EXPECT_EQ(std::string(udev_device_get_sysname(d)).find(':') != std::string::npos, iface);
        got.push_back(std::string(udev_device_get_action(d)) + " " + udev_device_get_sysname(d));
        // Each received event is a reference owned by the caller.
        udev_device_unref(d);
    }
    EXPECT_EQ(errno, EAGAIN);
    return got;
}

// Adds to the base fixture what the bus tests share: one udev context, the monitors made from it,
// and helpers that plug chips and hubs at a chosen chain of ports.
class UsbEmuBus : public UsbEmu {
protected:
    void TearDown() override
    {
        // The monitors go before the context they were made from, and the base fixture is torn
        // down last.
        for (udev_monitor* m : monitors)
            udev_monitor_unref(m);
        if (udevCtx)
            udev_unref(udevCtx);
        // Refusals set by a test would otherwise carry over into the next one. The pointer is
        // checked because gtest runs TearDown even after a fatal failure in SetUp, when it may not
        // have been filled in.
        if (api.refuse_watch)
            api.refuse_watch(0);
        UsbEmu::TearDown();
    }

    // A null devtype leaves the monitor unfiltered. The filter is added before receiving starts,
    // so no unwanted event can slip into the queue between the two calls. The fixture keeps
    // ownership, so callers must not unref the result; on failure they get null and have to check
    // it.
    udev_monitor* Monitor(const char* devtype, bool enable = true)
    {
        if (!udevCtx)
            udevCtx = udev_new();
        udev_monitor* m = udev_monitor_new_from_netlink(udevCtx, "udev");
        EXPECT_NE(m, nullptr);
        if (!m)
            return nullptr;
        if (devtype) {
            EXPECT_EQ(udev_monitor_filter_add_match_subsystem_devtype(m, "usb", devtype), 0);
        }
        if (enable) {
            EXPECT_EQ(udev_monitor_enable_receiving(m), 0);
        }
        monitors.push_back(m);
        return m;
    }

    // Each chip gets the same serial number and strings, so tests tell them apart by id and place.
    // The port chain is copied without a length check and must fit the array in usbemu_chip. A
    // failed plug is recorded as a test failure, yet the bad id is still returned.
    int PlugAt(std::vector<uint8_t> ports, uint16_t vid = 0x0403)
    {
        uint16_t words[128];
        usbemu_chip chip{};
        chip.type = USBEMU_FT232R;
        std::copy(ports.begin(), ports.end(), chip.ports);
        chip.port_count = static_cast<int>(ports.size());
        chip.eeprom_count = api.make_image(USBEMU_FT232R, vid, 0x6001, "Varnel", "RX-40", "EMU00009", words, 128);
        chip.eeprom = words;
        // No UART descriptor is attached to either channel; 0 from the zeroed struct would be a
        // real descriptor.
        chip.uart_fd[0] = chip.uart_fd[1] = -1;
        const int id = api.plug(&chip);
        EXPECT_GT(id, 0);
        return id;
    }

    // The total is the number of ports the hub itself reports in its descriptor, whereas
    // port_count is the length of the chain leading to it. The serial may be null.
    int PlugHub(std::vector<uint8_t> ports, const char* serial, int total = 4)
    {
        usbemu_hub hub{};
        hub.vid = 0x05E3;
        hub.pid = 0x0610;
        hub.serial = serial;
        hub.port_total = total;
        std::copy(ports.begin(), ports.end(), hub.ports);
        hub.port_count = static_cast<int>(ports.size());
        const int id = api.plug_hub(&hub);
        EXPECT_GT(id, 0);
        return id;
    }

    // The zero timeout delivers what is already waiting and returns without blocking. The
    // callbacks have run by then, so a log can be checked right after. A failed assertion leaves
    // this helper but not the test that called it.
    void Handle()
    {
        timeval zero{0, 0};
        ASSERT_EQ(libusb_handle_events_timeout_completed(usb, &zero, nullptr), 0);
    }

    udev* udevCtx = nullptr;
    std::vector<udev_monitor*> monitors;
};

// Callbacks armed with their filters hear plugs from the context's event
// handling, announced by its one pollable descriptor; ENUMERATE offers what
// is already there at once; a callback returning 1 or deregistered hears no more.
TEST_F(UsbEmuBus, HotplugCallbacksHearTheBusThroughTheContextsDescriptor)
{
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    const int first = PlugAt({1});
    std::vector<Heard> log;
    // The four differ by filter and result: tag 1 takes everything, tag 2 takes arrivals of vendor
    // 0x1234, tag 3 returns 1 and tag 4 takes hubs. They share one log, so a wrong filter shows up
    // as a missing or extra entry.
    Listener all{&log, 1, 0}, foreign{&log, 2, 0}, once{&log, 3, 1}, hubs{&log, 4, 0};
    const int both = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    libusb_hotplug_callback_handle hAll = 0, hForeign = 0, hOnce = 0, hHubs = 0;
    ASSERT_EQ(libusb_hotplug_register_callback(usb, both, LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Record, &all, &hAll),
              0);
    EXPECT_EQ(log, (std::vector<Heard>{{1, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-1"}}))
        << "offered while registering";
    ASSERT_EQ(libusb_hotplug_register_callback(usb, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, 0x1234,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Record, &foreign,
                                               &hForeign),
              0);
    // Its ENUMERATE return value of 1 does not disarm it.
    ASSERT_EQ(libusb_hotplug_register_callback(usb, both, LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Record, &once,
                                               &hOnce),
              0);
    ASSERT_EQ(libusb_hotplug_register_callback(usb, both, 0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                               LIBUSB_CLASS_HUB, Record, &hubs, &hHubs),
              0);
    // An empty event mask is not a valid registration, so it must be refused.
    EXPECT_NE(libusb_hotplug_register_callback(usb, 0, 0, -1, -1, -1, Record, &all, nullptr), 0);
    // Drops what the ENUMERATE registrations logged, so that the next comparison holds new events
    // alone.
    log.clear();

    const libusb_pollfd** fds = libusb_get_pollfds(usb);
    ASSERT_TRUE(fds && fds[0]);
    EXPECT_EQ(fds[1], nullptr);
    // The descriptor number is copied out because the list is freed just below; the descriptor
    // itself stays open with the context.
    const int fd = fds[0]->fd;
    EXPECT_EQ(fds[0]->events, POLLIN);
    libusb_free_pollfds(fds);
    // A result of 1 means that the caller need not track libusb's timeouts: polling the descriptor
    // is enough.
    EXPECT_EQ(libusb_pollfds_handle_timeouts(usb), 1);
    EXPECT_FALSE(Readable(fd, 0));

    PlugAt({2, 3}, 0x1234);
    EXPECT_TRUE(Readable(fd, 1000));
    EXPECT_TRUE(log.empty()) << "delivered only from the context's event handling";
    Handle();
    // The chip matches tags 1, 2 and 3, which are called in the order they were registered; tag 4
    // wants hubs. Tag 3 returns 1 here and is gone from the next round on.
    EXPECT_EQ(log, (std::vector<Heard>{{1, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-2.3"},
                                       {2, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-2.3"},
                                       {3, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-2.3"}}));
    EXPECT_FALSE(Readable(fd, 0));

    log.clear();
    ASSERT_EQ(api.unplug(first), 0);
    const int hub = PlugHub({7}, nullptr);
    Handle();
    // Tag 1 hears both changes in the order they happened. Tag 4 hears the hub but not the chip
    // that left, tag 2 filters out the hub's vendor, and tag 3 was disarmed by its own return
    // value.
    EXPECT_EQ(log, (std::vector<Heard>{{1, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, "1-1"},
                                       {1, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-7"},
                                       {4, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-7"}}));

    log.clear();
    libusb_hotplug_deregister_callback(usb, hAll);
    libusb_hotplug_deregister_callback(usb, hAll);  // twice is harmless
    ASSERT_EQ(api.replug(first), 0);
    ASSERT_EQ(api.remove(hub), 0);
    Handle();
    // The chip's return goes unheard: tag 1 is deregistered, tag 2 wants another vendor and tag 4
    // another class.
    EXPECT_EQ(log, (std::vector<Heard>{{4, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, "1-7"}}));

    // No callback left: nothing queues, the descriptor stays quiet.
    libusb_hotplug_deregister_callback(usb, hForeign);
    // This callback already disarmed itself by returning 1, so the call has nothing left to
    // remove.
    libusb_hotplug_deregister_callback(usb, hOnce);
    libusb_hotplug_deregister_callback(usb, hHubs);
    ASSERT_EQ(api.unplug(first), 0);
    // Waits 50 ms, not 0, so that a late wake-up would be noticed as well.
    EXPECT_FALSE(Readable(fd, 50));
}

// Monitors hear "add" and "remove" of subsystem usb once receiving: the
// device by its location and, unfiltered, its interfaces, in the kernel's
// order; their descriptor is readable exactly while events wait.
TEST_F(UsbEmuBus, UdevMonitorsHearDevicesAndInterfacesAsTheKernelNamesThem)
{
    // Three monitors see the same plug: one without a filter, one for devices alone and one that
    // never starts receiving. Each has its own queue, so draining one takes nothing from the
    // others.
    udev_monitor* everything = Monitor(nullptr);
    udev_monitor* devices = Monitor("usb_device");
    udev_monitor* idle = Monitor("usb_device", false);
    ASSERT_TRUE(everything && devices && idle);
    const int fd = udev_monitor_get_fd(devices);
    EXPECT_FALSE(Readable(fd, 0));

    const int dual = Plug(USBEMU_FT2232C, nullptr, "EMU00002", 0x0403, 0, "RX-40", 0, 4);
    EXPECT_TRUE(Readable(fd, 1000));
    EXPECT_EQ(Drain(everything), (std::vector<std::string>{"add 1-4", "add 1-4:1.0", "add 1-4:1.1"}));
    EXPECT_EQ(Drain(devices), (std::vector<std::string>{"add 1-4"}));
    EXPECT_FALSE(Readable(fd, 0));

    ASSERT_EQ(api.unplug(dual), 0);
    // Removal runs in the reverse order of arrival: the interfaces from the last to the first,
    // then the device that held them.
    EXPECT_EQ(Drain(everything), (std::vector<std::string>{"remove 1-4:1.1", "remove 1-4:1.0", "remove 1-4"}));
    EXPECT_EQ(Drain(devices), (std::vector<std::string>{"remove 1-4"}));
    EXPECT_TRUE(Drain(idle).empty()) << "never enabled";

    // libudev knows the event sources "udev" and "kernel"; another name gives null.
    EXPECT_EQ(udev_monitor_new_from_netlink(udevCtx, "nonsense"), nullptr);
    // Each mask must block its own channel and leave the other working. The last row, 0, checks
    // that lifting the refusals restores both.
    const struct {
        int mask;
        bool udev, hotplug;
    } refusals[] = {{USBEMU_REFUSE_UDEV, false, true}, {USBEMU_REFUSE_HOTPLUG, true, false}, {0, true, true}};
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.mask);
        api.refuse_watch(r.mask);
        udev_monitor* m = udev_monitor_new_from_netlink(udevCtx, "udev");
        EXPECT_EQ(m != nullptr, r.udev);
        if (m)
            udev_monitor_unref(m);
        EXPECT_EQ(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0, r.hotplug);
        libusb_hotplug_callback_handle h = 0;
        // The null user pointer is never used: without ENUMERATE nothing is offered during
        // registration, and the callback is removed again before any event is handled. Record
        // would dereference it.
        const int rc = libusb_hotplug_register_callback(usb, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, 0, -1, -1, -1, Record,
                                                        nullptr, &h);
        EXPECT_EQ(rc == 0, r.hotplug);
        if (rc == 0)
            libusb_hotplug_deregister_callback(usb, h);
    }
}

// A hub lists as class 9 with its strings and hub descriptor; moving it
// takes it and what sits below it off the bus, deepest first, and back under
// the new chain, the hub first, each with a new address.
TEST_F(UsbEmuBus, HubsListAsHubsAndMoveWithEverythingBelowThem)
{
    // The hub sits at port 3 with two chips on its own ports, while the chip at port 5 hangs
    // directly off the bus and serves as the control that must not move.
    const int hub = PlugHub({3}, "HUB0001");
    const int a = PlugAt({3, 1}), b = PlugAt({3, 2}), apart = PlugAt({5});
    udev_monitor* m = Monitor("usb_device");
    ASSERT_TRUE(m);

    libusb_device* dev = Find(usb, hub);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
    EXPECT_EQ(d.bDeviceClass, LIBUSB_CLASS_HUB);
    EXPECT_EQ(d.idVendor, 0x05E3);
    EXPECT_EQ(d.idProduct, 0x0610);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(dev, &h), 0);
    unsigned char text[64] = {};
    EXPECT_GT(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "HUB0001");
    unsigned char desc[16] = {};
    // 0xA0 is a class request to the device, read direction. A hub with up to 7 ports answers with
    // 9 bytes: 7 fixed ones and one for each of its two port bitmaps. Byte 2 holds the port count.
    EXPECT_EQ(libusb_control_transfer(h, 0xA0, LIBUSB_REQUEST_GET_DESCRIPTOR, LIBUSB_DT_HUB << 8, 0, desc, 16, 100), 9);
    EXPECT_EQ(desc[2], 4) << "ports";
    EXPECT_LT(libusb_control_transfer(h, 0xC0, 0x90, 0, 0, desc, 2, 100), 0) << "a hub has no EEPROM requests";
    libusb_close(h);
    libusb_unref_device(dev);

    const usbemu_state before[3] = {State(a), State(b), State(apart)};
    const uint8_t to[] = {6, 2};
    ASSERT_EQ(api.move_hub(hub, 1, to, 2), 0);
    const std::vector<std::string> heard = Drain(m);
    // Three devices each leave and return, which makes six events; the chip at port 5 adds none.
    // The assertion is fatal because the lines below index into the vector.
    ASSERT_EQ(heard.size(), 6u);
    // The two chips are siblings and either may go first, so they are compared as a set. The hub's
    // place is fixed: after them on removal, before them on arrival.
    EXPECT_EQ(std::set<std::string>(heard.begin(), heard.begin() + 2),
              (std::set<std::string>{"remove 1-3.1", "remove 1-3.2"}));
    EXPECT_EQ(heard[2], "remove 1-3");
    EXPECT_EQ(heard[3], "add 1-6.2");
    EXPECT_EQ(std::set<std::string>(heard.begin() + 4, heard.end()),
              (std::set<std::string>{"add 1-6.2.1", "add 1-6.2.2"}));

    EXPECT_NE(State(a).address, before[0].address);
    EXPECT_NE(State(b).address, before[1].address);
    EXPECT_EQ(State(apart).address, before[2].address) << "not below the hub";
    for (const auto& [id, where] : {std::pair{a, "1-6.2.1"}, std::pair{b, "1-6.2.2"}, std::pair{apart, "1-5"}}) {
        libusb_device* moved = Find(usb, id);
        ASSERT_NE(moved, nullptr);
        EXPECT_EQ(LocationOf(moved), where);
        libusb_unref_device(moved);
    }

    // Seven ports would still do for the hub itself, but its chips would then sit eight deep, so
    // the depth check has to count what hangs below the hub.
    const uint8_t deep[] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(api.move_hub(hub, 1, deep, 7), -EINVAL) << "the chips below would sit deeper than USB allows";
    EXPECT_EQ(api.move_hub(a, 1, to, 2), -EINVAL) << "a chip is no hub";
    EXPECT_EQ(api.move_hub(999, 1, to, 2), -ENOENT);
}

// Bursts change many chips at once; a doubled arrival reaches both kinds of
// listener and an orphan removal the udev monitors, the bus unchanged; the
// first opens of a chip udev has not yet given to the user are refused.
TEST_F(UsbEmuBus, StormsDoubledAndOrphanEventsAndRefusedFirstOpens)
{
    std::vector<int> ids;
    for (uint8_t port = 1; port <= 8; ++port)
        ids.push_back(PlugAt({port}));
    udev_monitor* m = Monitor("usb_device");
    ASSERT_TRUE(m);
    std::vector<Heard> log;
    Listener all{&log, 1, 0};
    const int both = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    ASSERT_EQ(libusb_hotplug_register_callback(usb, both, 0, -1, -1, -1, Record, &all, nullptr), 0);
    // Counts the devices libusb lists now, hubs and chips alike. The list is freed with its
    // references, so just the number leaves the lambda.
    auto listed = [&] {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(usb, &list);
        libusb_free_device_list(list, 1);
        return n;
    };

    // The last argument is 0 to pull chips out and 1 to put them back. The result counts the chips
    // that changed state, which is why repeating the burst gives 0.
    EXPECT_EQ(api.burst(ids.data(), 8, 0), 8);
    EXPECT_EQ(api.burst(ids.data(), 8, 0), 0) << "already gone";
    EXPECT_EQ(listed(), 0);
    EXPECT_EQ(Drain(m).size(), 8u);
    EXPECT_EQ(api.burst(ids.data(), 8, 1), 8);
    EXPECT_EQ(listed(), 8);
    const std::vector<std::string> back = Drain(m);
    EXPECT_EQ(back.size(), 8u);
    EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](const std::string& s) { return s.rfind("add 1-", 0) == 0; }));
    Handle();
    // Eight departures and eight arrivals wait until the context is handled. A chip that left and
    // came back in between still yields both events.
    EXPECT_EQ(log.size(), 16u);

    log.clear();
    const uint8_t third[] = {3}, empty[] = {9};
    // The first argument is 1 for an arrival and 0 for a removal, followed by the bus and the port
    // chain. Port 3 holds a chip and gives 1; port 9 is empty and gives 0, though the monitor
    // still hears the removal.
    EXPECT_EQ(api.bus_event(1, 1, third, 1), 1);
    EXPECT_EQ(api.bus_event(0, 1, empty, 1), 0);
    EXPECT_EQ(Drain(m), (std::vector<std::string>{"add 1-3", "remove 1-9"}));
    Handle();
    EXPECT_EQ(log, (std::vector<Heard>{{1, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, "1-3"}})) << "no device for the orphan";
    EXPECT_EQ(listed(), 8);

    // The value is a number of opens to refuse: with 2, the first two fail and the third goes
    // through. USBEMU_NO_ACCESS below is a switch instead and does not run out.
    ASSERT_EQ(api.fault(ids[0], USBEMU_NO_ACCESS_OPENS, 2), 0);
    libusb_device* dev = Find(usb, ids[0]);
    ASSERT_NE(dev, nullptr);
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
    ASSERT_EQ(libusb_open(dev, &h), 0);
    libusb_close(h);
    ASSERT_EQ(api.fault(ids[0], USBEMU_NO_ACCESS, 1), 0);
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS);
    EXPECT_EQ(libusb_open(dev, &h), LIBUSB_ERROR_ACCESS) << "refused until switched off";
    libusb_unref_device(dev);
}

}  // namespace
