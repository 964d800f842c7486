/*
 * Reports USB devices that arrive or leave, through one descriptor the caller can wait on. The
 * constructor tries a udev monitor first and falls back to libusb hot-plug; m_source records the
 * choice, and Take and the destructor branch on it. In the udev case Take reads the monitor
 * directly. In the hot-plug case Take runs libusb's event handling, whose callback fills m_heard
 * under the mutex, and then empties that list. Both ways name a device by the same location text.
 */
#include "real/UsbWatch.h"

#include <libudev.h>
#include <libusb.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include "real/FtdiDeviceList.h"

namespace varnel::real {

// Static functions, because libusb takes plain function pointers; `self` is the UsbWatch given at
// registration. Being nested, they can reach its private members.
struct UsbWatch::Callbacks {
    static int LIBUSB_CALL hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self);
    static void LIBUSB_CALL added(int fd, short events, void* self);
    static void LIBUSB_CALL removed(int fd, void* self);
};

UsbWatch::UsbWatch()
{
    if (watchUdev())
        m_source = Source::Udev;
    else if (watchHotplug())
        m_source = Source::Hotplug;
}

UsbWatch::~UsbWatch()
{
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    if (m_udev)
        udev_unref(m_udev);
    if (m_usb) {
        // The epoll set is closed only after libusb_exit, because the descriptor notifiers stay
        // registered until then and `removed` still uses m_fd.
        if (m_hotplug)
            libusb_hotplug_deregister_callback(m_usb, m_hotplug);
        libusb_exit(m_usb);
    }
    if (m_source == Source::Hotplug && m_fd >= 0)
        ::close(m_fd);  // our epoll set; the monitor's own descriptor went with it
}

// Devices only (not their interfaces), from udev rather than the kernel
// where udev runs: it has set the node's permissions by the time it tells.
// Without it (a container) nobody sends udev's events: the kernel's are
// heard instead, and opens wait for the node's permissions themselves.
bool UsbWatch::watchUdev()
{
    m_udev = udev_new();
    if (!m_udev)
        return false;
    const bool udevRuns = ::access("/run/udev/control", F_OK) == 0;
    m_monitor = udev_monitor_new_from_netlink(m_udev, udevRuns ? "udev" : "kernel");
    if (m_monitor && udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "usb", "usb_device") >= 0 &&
        udev_monitor_enable_receiving(m_monitor) >= 0) {
        // This descriptor belongs to the monitor: unreferencing the monitor closes it, so it is
        // never closed separately.
        m_fd = udev_monitor_get_fd(m_monitor);
        if (m_fd >= 0)
            return true;
    }
    if (m_monitor)
        udev_monitor_unref(m_monitor);
    udev_unref(m_udev);
    // Back to the initial state, so that watchHotplug can take over m_fd and the destructor does
    // not release these a second time.
    m_monitor = nullptr;
    m_udev = nullptr;
    m_fd = -1;
    return false;
}

// libusb's descriptors may be several and may change: one epoll set holds
// them all, so the caller still watches a single descriptor.
bool UsbWatch::watchHotplug()
{
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) || libusb_init(&m_usb) != 0) {
        m_usb = nullptr;
        return false;
    }
    m_fd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ok = m_fd >= 0;
    if (ok) {
        // The notifiers report only later changes, so the descriptors libusb already has are added
        // by hand first. The list ends with a null pointer.
        const libusb_pollfd** fds = libusb_get_pollfds(m_usb);
        ok = fds != nullptr;
        for (const libusb_pollfd** p = fds; ok && *p; ++p)
            Callbacks::added((*p)->fd, (*p)->events, this);
        libusb_free_pollfds(fds);
        libusb_set_pollfd_notifiers(m_usb, Callbacks::added, Callbacks::removed, this);
    }
    const int events = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // The flags are 0, without LIBUSB_HOTPLUG_ENUMERATE, so devices already plugged in produce no
    // arrival events; only changes from here on are heard.
    if (ok)
        ok = libusb_hotplug_register_callback(m_usb, events, 0, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              LIBUSB_HOTPLUG_MATCH_ANY, Callbacks::hotplug, this,
                                              &m_hotplug) == LIBUSB_SUCCESS;
    if (ok)
        return true;
    m_hotplug = 0;
    // The notifiers go first, so that libusb_exit does not call back into an object that is giving
    // up this source.
    libusb_set_pollfd_notifiers(m_usb, nullptr, nullptr, nullptr);
    libusb_exit(m_usb);
    m_usb = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    return false;
}

void UsbWatch::Callbacks::added(int fd, short events, void* self)
{
    epoll_event e{};
    e.events = ((events & POLLIN) ? EPOLLIN : 0u) | ((events & POLLOUT) ? EPOLLOUT : 0u);
    e.data.fd = fd;
    ::epoll_ctl(static_cast<UsbWatch*>(self)->m_fd, EPOLL_CTL_ADD, fd, &e);
}

void UsbWatch::Callbacks::removed(int fd, void* self)
{
    ::epoll_ctl(static_cast<UsbWatch*>(self)->m_fd, EPOLL_CTL_DEL, fd, nullptr);
}

// From libusb_handle_events* in Take: the device's place, even for one gone.
int UsbWatch::Callbacks::hotplug(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self)
{
    UsbDeviceInfo info;
    info.bus = libusb_get_bus_number(dev);
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    // A root hub has no port numbers, so n is 0 and the location becomes the bus number with "-0",
    // such as "2-0". That matches what LocationOfSysname makes of "usb2".
    if (n > 0)
        info.portPath.assign(ports, ports + n);
    UsbEvent e;
    e.arrived = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
    e.location = n > 0 ? UsbLocation(info, 0) : std::to_string(info.bus) + "-0";
    auto* watch = static_cast<UsbWatch*>(self);
    std::lock_guard<std::mutex> lock(watch->m_mutex);
    watch->m_heard.push_back(std::move(e));
    // Zero keeps the callback registered; any other value would make libusb drop it.
    return 0;
}

std::string UsbWatch::LocationOfSysname(const std::string& sysname)
{
    // "usb3" gives "3-0". A bare "usb" falls through and, having no dash, gives an empty string.
    // Below, "1-1.4" passes unchanged, while the colon in "1-1.4:1.0" marks an interface and gives
    // an empty string.
    if (sysname.rfind("usb", 0) == 0 && sysname.size() > 3)
        return sysname.substr(3) + "-0";
    const std::size_t dash = sysname.find('-');
    if (dash == std::string::npos || dash == 0 || sysname.find(':') != std::string::npos)
        return {};
    return sysname;
}

void UsbWatch::takeUdev(std::vector<UsbEvent>& events)
{
    // Drains everything queued, since one wake-up of the descriptor may stand for several events;
    // null means no more are waiting.
    while (udev_device* d = udev_monitor_receive_device(m_monitor)) {
        const char* action = udev_device_get_action(d);
        const char* devtype = udev_device_get_devtype(d);
        const char* subsystem = udev_device_get_subsystem(d);
        const char* sysname = udev_device_get_sysname(d);
        const bool add = action && std::strcmp(action, "add") == 0;
        const bool remove = action && std::strcmp(action, "remove") == 0;
        const std::string location = sysname ? LocationOfSysname(sysname) : std::string();
        // The filter already says so; an interface or a "bind" is still no arrival.
        if ((add || remove) && devtype && std::strcmp(devtype, "usb_device") == 0 && subsystem &&
            std::strcmp(subsystem, "usb") == 0 && !location.empty())
            events.push_back({add, location});
        // The action, type and name strings belong to `d`, so it is released only after they have
        // been compared and the location copied.
        udev_device_unref(d);
    }
}

std::vector<UsbEvent> UsbWatch::Take()
{
    std::vector<UsbEvent> events;
    if (m_source == Source::Udev) {
        takeUdev(events);
    } else if (m_source == Source::Hotplug) {
        timeval zero{0, 0};
        // The zero timeout handles what is pending and returns at once. The hot-plug callback runs
        // inside this call and locks m_mutex, so the lock below must come after it; holding it
        // here would deadlock.
        libusb_handle_events_timeout_completed(m_usb, &zero, nullptr);
        std::lock_guard<std::mutex> lock(m_mutex);
        events.swap(m_heard);
    }
    return events;
}

}  // namespace varnel::real
