// A udev monitor as libudev gives it, hearing the emulated bus: the few
// libudev calls a program makes to watch USB devices come and go (usbemu.h).
// Every object these calls make is registered here; a call given an object
// the emulator did not make passes it to the real libudev, and none of the
// emulator's ever goes there.
#include <dlfcn.h>
#include <libudev.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "usbemu_detail.h"

// A context carries only its count: one reference for the caller of udev_new and one for each
// monitor made from it.
struct udev {
    int refs = 1;
};

// One event rather than a lasting device: a plug-in and the later removal are separate objects,
// and each monitor gets its own.
struct udev_device {
    int refs = 1;
    std::string action, sysname, devtype, subsystem;
};

// Readable (its eventfd) while devices wait in its queue.
struct udev_monitor {
    int refs = 1;
    udev* owner = nullptr;
    int fd = -1;
    // While this is false, publishUdev skips the monitor, and what it skips is not replayed later.
    bool receiving = false;
    std::vector<std::pair<std::string, std::string>> filters;  // subsystem, devtype ("": any)
    // Each entry holds the device's single reference until it is received or the monitor goes.
    std::deque<udev_device*> queue;
};

using namespace usbemu::detail;

namespace {

// One lock for every object and queue: monitors are few and events small.
std::mutex g_udevMutex;
// Never destroyed, so calls made during static destruction at exit still find it. It holds
// addresses of all three object types.
std::set<const void*>& g_owned = *new std::set<const void*>;
// Entries hold no reference; the last udev_monitor_unref removes the monitor before deleting it.
std::vector<udev_monitor*>& g_monitors = *new std::vector<udev_monitor*>;

// Compares the address without reading through it, so null and foreign pointers may be asked
// about. The caller must hold g_udevMutex, which is not recursive.
bool ownedLocked(const void* p)
{
    return p && g_owned.count(p);
}

bool owned(const void* p)
{
    std::lock_guard<std::mutex> g(g_udevMutex);
    return ownedLocked(p);
}

template <typename F>
F real(const char* name)
{
    // RTLD_NEXT searches after this object, so it finds libudev's function instead of the one of
    // the same name here, which would call itself. The result is null when no later library has
    // it, hence the check in each caller.
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Filters are alternatives: one match is enough. With the single filter "usb" and "usb_device", a
// device passes and its interfaces do not; with "usb" and "" both pass.
bool passesLocked(const udev_monitor& m, const std::string& subsystem, const std::string& devtype)
{
    if (m.filters.empty())
        return true;
    for (const auto& [s, t] : m.filters)
        if (s == subsystem && (t.empty() || t == devtype))
            return true;
    return false;
}

void unrefDeviceLocked(udev_device* d)
{
    if (--d->refs == 0) {
        // The address leaves the set with the object, because the allocator may reuse it for
        // something that is not the emulator's.
        g_owned.erase(d);
        delete d;
    }
}

void unrefUdevLocked(udev* u)
{
    if (--u->refs == 0) {
        g_owned.erase(u);
        delete u;
    }
}

}  // namespace

namespace usbemu::detail {

// The kernel's uevents for a device: the device, then its interfaces on
// arrival; the interfaces first on departure.
void publishUdev(const BusEvent& e)
{
    struct Item {
        std::string sysname, devtype;
    };
    // For location "1-2" with two interfaces, arrival gives 1-2, 1-2:1.0, 1-2:1.1, and departure
    // gives the same three in reverse.
    std::vector<Item> items = {{e.location, "usb_device"}};
    for (int i = 0; i < e.interfaces; ++i)
        items.push_back({e.location + ":1." + std::to_string(i), "usb_interface"});
    if (!e.arrived)
        std::reverse(items.begin(), items.end());
    // Held across all monitors, so the items of two events published at once cannot mix in a
    // queue.
    std::lock_guard<std::mutex> g(g_udevMutex);
    for (udev_monitor* m : g_monitors) {
        if (!m->receiving)
            continue;
        bool any = false;
        for (const Item& item : items) {
            if (!passesLocked(*m, "usb", item.devtype))
                continue;
            auto* d = new udev_device;
            d->action = e.arrived ? "add" : "remove";
            d->sysname = item.sysname;
            d->devtype = item.devtype;
            d->subsystem = "usb";
            g_owned.insert(d);
            m->queue.push_back(d);
            any = true;
        }
        // One write serves the whole event, since the descriptor only has to be nonzero: a device
        // with two interfaces may queue three entries but adds 1. A reader woken by it waits on
        // the mutex until publishing is done.
        const std::uint64_t one = 1;
        if (any && ::write(m->fd, &one, sizeof one) < 0) {
            // the counter is far from full
        }
    }
}

}  // namespace usbemu::detail

extern "C" {

struct udev* udev_new(void)
{
    auto* u = new udev;
    std::lock_guard<std::mutex> g(g_udevMutex);
    g_owned.insert(u);
    return u;
}

struct udev* udev_ref(struct udev* u)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(u)) {
            ++u->refs;
            return u;
        }
    }
    // The lock is already released here, so the real library never runs under it.
    auto next = real<udev* (*)(udev*)>("udev_ref");
    return next && u ? next(u) : u;
}

struct udev* udev_unref(struct udev* u)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(u)) {
            unrefUdevLocked(u);
            return nullptr;
        }
    }
    auto next = real<udev* (*)(udev*)>("udev_unref");
    return next && u ? next(u) : nullptr;
}

struct udev_monitor* udev_monitor_new_from_netlink(struct udev* u, const char* name)
{
    // The lock is dropped between this check and the count below; the caller's own reference keeps
    // the context alive meanwhile.
    if (!owned(u)) {
        auto next = real<udev_monitor* (*)(udev*, const char*)>("udev_monitor_new_from_netlink");
        return next && u ? next(u, name) : nullptr;
    }
    if (g_refuseWatch & USBEMU_REFUSE_UDEV) {
        errno = EPERM;  // as in a container without the netlink socket's rights
        return nullptr;
    }
    // Both names give the same events; the choice is not stored.
    if (!name || (std::strcmp(name, "udev") != 0 && std::strcmp(name, "kernel") != 0)) {
        errno = EINVAL;
        return nullptr;
    }
    auto* m = new udev_monitor;
    // Starts at zero, so a poll waits until the first matching event.
    m->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> g(g_udevMutex);
    m->owner = u;
    // Lets the caller drop its context before the monitor.
    ++u->refs;
    g_owned.insert(m);
    g_monitors.push_back(m);
    return m;
}

struct udev_monitor* udev_monitor_ref(struct udev_monitor* m)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(m)) {
            ++m->refs;
            return m;
        }
    }
    auto next = real<udev_monitor* (*)(udev_monitor*)>("udev_monitor_ref");
    return next && m ? next(m) : m;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* m)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(m)) {
            if (--m->refs == 0) {
                std::erase(g_monitors, m);
                // These were never handed out, so this frees them. Devices already received belong
                // to their receivers and outlive the monitor.
                for (udev_device* d : m->queue)
                    unrefDeviceLocked(d);
                // May delete the context, if the caller has already let go of it.
                unrefUdevLocked(m->owner);
                g_owned.erase(m);
                ::close(m->fd);
                delete m;
            }
            return nullptr;
        }
    }
    auto next = real<udev_monitor* (*)(udev_monitor*)>("udev_monitor_unref");
    return next && m ? next(m) : nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor* m, const char* subsystem,
                                                    const char* devtype)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(m)) {
            if (!subsystem)
                return -EINVAL;
            // Filters are tested when an event is published, so a new one does not remove devices
            // already queued.
            m->filters.emplace_back(subsystem, devtype ? devtype : "");
            return 0;
        }
    }
    using Add = int (*)(udev_monitor*, const char*, const char*);
    auto next = real<Add>("udev_monitor_filter_add_match_subsystem_devtype");
    return next && m ? next(m, subsystem, devtype) : -EINVAL;
}

int udev_monitor_enable_receiving(struct udev_monitor* m)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(m)) {
            m->receiving = true;
            return 0;
        }
    }
    auto next = real<int (*)(udev_monitor*)>("udev_monitor_enable_receiving");
    return next && m ? next(m) : -EINVAL;
}

int udev_monitor_get_fd(struct udev_monitor* m)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        // The descriptor stays the monitor's and is closed with its last reference. Callers should
        // only poll it: reading it would clear the signal while devices still wait.
        if (ownedLocked(m))
            return m->fd;
    }
    auto next = real<int (*)(udev_monitor*)>("udev_monitor_get_fd");
    return next && m ? next(m) : -EINVAL;
}

// Never blocks: null with EAGAIN when nothing waits, as on the non-blocking socket.
struct udev_device* udev_monitor_receive_device(struct udev_monitor* m)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(m)) {
            if (m->queue.empty()) {
                errno = EAGAIN;
                return nullptr;
            }
            udev_device* d = m->queue.front();
            m->queue.pop_front();
            // One read resets the counter whatever its sum, so it must wait for the last device.
            // After two events the counter is 2; reading at the first device would leave the rest
            // queued behind a descriptor that no longer polls readable.
            if (m->queue.empty()) {
                std::uint64_t count = 0;
                if (::read(m->fd, &count, sizeof count) < 0) {
                    // already reset
                }
            }
            // The queue's reference passes to the caller, who ends it with udev_device_unref.
            return d;
        }
    }
    auto next = real<udev_device* (*)(udev_monitor*)>("udev_monitor_receive_device");
    return next && m ? next(m) : nullptr;
}

struct udev_device* udev_device_ref(struct udev_device* d)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(d)) {
            ++d->refs;
            return d;
        }
    }
    auto next = real<udev_device* (*)(udev_device*)>("udev_device_ref");
    return next && d ? next(d) : d;
}

struct udev_device* udev_device_unref(struct udev_device* d)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(d)) {
            unrefDeviceLocked(d);
            return nullptr;
        }
    }
    auto next = real<udev_device* (*)(udev_device*)>("udev_device_unref");
    return next && d ? next(d) : nullptr;
}

}  // extern "C"

namespace {

// The text getters differ only in the field they give.
const char* text(udev_device* d, const char* name, std::string udev_device::*field, bool nullWhenEmpty)
{
    {
        std::lock_guard<std::mutex> g(g_udevMutex);
        if (ownedLocked(d)) {
            // The returned pointer is into the device's own string, which is not changed after
            // publishing, so it lasts until the device's last reference is dropped.
            const std::string& s = d->*field;
            return nullWhenEmpty && s.empty() ? nullptr : s.c_str();
        }
    }
    // The name must be the libudev getter for the same field, or real and emulated devices would
    // answer differently.
    auto next = real<const char* (*)(udev_device*)>(name);
    return next && d ? next(d) : nullptr;
}

}  // namespace

extern "C" {

const char* udev_device_get_action(struct udev_device* d)
{
    return text(d, "udev_device_get_action", &udev_device::action, true);
}

const char* udev_device_get_sysname(struct udev_device* d)
{
    // An empty name comes back as "", where the other getters give null.
    return text(d, "udev_device_get_sysname", &udev_device::sysname, false);
}

const char* udev_device_get_devtype(struct udev_device* d)
{
    return text(d, "udev_device_get_devtype", &udev_device::devtype, true);
}

const char* udev_device_get_subsystem(struct udev_device* d)
{
    return text(d, "udev_device_get_subsystem", &udev_device::subsystem, true);
}

}  // extern "C"
