// The bus as its listeners hear it: libusb's hot-plug callbacks and pollable
// context, the events every plug and unplug publishes, hubs and storms.
#include <stdlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "usbemu_detail.h"

using namespace usbemu::detail;

namespace usbemu::detail {

// Spreads every arrival and departure to the listeners and offers the test calls that cause them
// for hubs and groups of chips. An event is a snapshot of the chip taken under its mutex; publish
// queues it on each context that has callbacks, then passes it to the udev side. Queued events
// wait until the program handles the context's events, where deliverHotplug runs the callbacks
// with no context lock held. Locks are taken in the order g_mutex, chip, g_busMutex, context, and
// code that needs several must keep to it.
std::atomic<int> g_refuseWatch{0};

namespace {

// Taken after a chip's mutex (plugs publish with it held), before a context's.
std::mutex g_busMutex;
// Allocated once and never destroyed, so a context that is destroyed late during program exit can
// still erase itself from the set.
std::set<libusb_context*>& g_contexts = *new std::set<libusb_context*>;

bool matches(int filter, int value)
{
    return filter == LIBUSB_HOTPLUG_MATCH_ANY || filter == value;
}

libusb_device* deviceOf(libusb_context* ctx, const BusEvent& e)
{
    // Filled from the event rather than from the chip, so a callback sees the address and
    // descriptors of that moment even if the chip has since been moved or plugged again. The
    // caller gives the device back with libusb_unref_device.
    auto* d = new libusb_device;
    d->ctx = ctx;
    d->chip = e.chip;
    d->generation = e.generation;
    d->bus = e.bus;
    d->address = e.address;
    d->ports = e.ports;
    d->device = e.device;
    d->config = e.config;
    return d;
}

// Asked again right before each call, because an earlier callback for the same event may have
// deregistered this one. Locks the context, so the caller must not hold its mutex.
bool armed(libusb_context* ctx, int handle)
{
    std::lock_guard<std::mutex> lk(ctx->m);
    return std::any_of(ctx->callbacks.begin(), ctx->callbacks.end(),
                       [&](const HotplugCallback& cb) { return cb.handle == handle; });
}

// Calls one callback for a device if its filters let the event through;
// returns what the callback returned (0 when not called).
int offer(libusb_context* ctx, const HotplugCallback& cb, libusb_device* dev, libusb_hotplug_event event)
{
    libusb_device_descriptor d{};
    libusb_get_device_descriptor(dev, &d);
    if (!(cb.events & event) || !matches(cb.vid, d.idVendor) || !matches(cb.pid, d.idProduct) ||
        !matches(cb.cls, d.bDeviceClass))
        return 0;
    return cb.fn(ctx, dev, event, cb.user);
}

}  // namespace

// Bus 1 with ports {1, 4} gives "1-1.4"; an empty chain is the root hub, "1-0".
std::string locationOf(std::uint8_t bus, const std::vector<std::uint8_t>& ports)
{
    std::string s = std::to_string(bus) + "-";
    if (ports.empty())
        return s + "0";
    for (std::size_t i = 0; i < ports.size(); ++i)
        s += (i ? "." : "") + std::to_string(ports[i]);
    return s;
}

// The caller holds the chip's mutex, so that generation, address and descriptors belong to the
// same plug.
BusEvent eventOfLocked(Chip& c, bool arrived)
{
    BusEvent e;
    e.arrived = arrived;
    e.location = locationOf(c.bus, c.ports);
    // The shared pointer keeps the chip alive while the event waits in a queue, even if a test
    // removes the chip meanwhile.
    e.chip = c.weak_from_this().lock();
    e.generation = c.generation;
    e.bus = c.bus;
    e.address = c.address;
    e.ports = c.ports;
    e.device = deviceDescriptor(c);
    e.config = configDescriptor(c);
    e.interfaces = c.hub ? 1 : c.spec->channels;
    return e;
}

void publish(const BusEvent& e)
{
    {
        std::lock_guard<std::mutex> g(g_busMutex);
        for (libusb_context* ctx : g_contexts) {
            std::lock_guard<std::mutex> lk(ctx->m);
            // A context without callbacks queues nothing, so a callback registered later does not
            // hear old events. An event without a chip has no device to show to a callback and
            // goes to udev alone.
            if (ctx->callbacks.empty() || !e.chip)
                continue;
            ctx->hotplug.push_back(e);
            ctx->signalLocked();
        }
    }
    publishUdev(e);
}

// From the caller's libusb_handle_events*: the callbacks still armed, each
// event once; a callback that returns 1 is done.
void deliverHotplug(libusb_context* ctx, const std::deque<BusEvent>& events)
{
    for (const BusEvent& e : events) {
        libusb_device* dev = deviceOf(ctx, e);
        std::vector<HotplugCallback> callbacks;
        {
            std::lock_guard<std::mutex> lk(ctx->m);
            // Copied anew for each event, so callbacks may register or deregister others while
            // they run; one registered during this event is first offered the next.
            callbacks = ctx->callbacks;
        }
        for (const HotplugCallback& cb : callbacks)
            if (armed(ctx, cb.handle) &&
                offer(ctx, cb, dev, e.arrived ? LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED : LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT))
                libusb_hotplug_deregister_callback(ctx, cb.handle);
        libusb_unref_device(dev);
    }
}

}  // namespace usbemu::detail

libusb_context::libusb_context()
{
    // Non-blocking, because the event call reads it after a plain timeout too, when the counter is
    // 0 and a blocking read would hang.
    eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard<std::mutex> g(g_busMutex);
    g_contexts.insert(this);
}

libusb_context::~libusb_context()
{
    {
        // Leaves the set before the descriptor is closed, so that publish can no longer reach this
        // context and write to a closed descriptor.
        std::lock_guard<std::mutex> g(g_busMutex);
        g_contexts.erase(this);
    }
    if (eventFd >= 0)
        ::close(eventFd);
}

// The caller holds the context's mutex. Two kinds of waiter are woken: the write makes the
// descriptor readable for programs that poll it, the condition variable wakes threads blocked in
// the event call.
void libusb_context::signalLocked()
{
    const std::uint64_t one = 1;
    if (::write(eventFd, &one, sizeof one) < 0) {
        // the counter is far from full: nothing to do
    }
    cv.notify_all();
}

extern "C" {

int LIBUSB_CALL libusb_hotplug_register_callback(libusb_context* ctx, int events, int flags, int vendor_id,
                                                 int product_id, int dev_class, libusb_hotplug_callback_fn cb_fn,
                                                 void* user_data, libusb_hotplug_callback_handle* callback_handle)
{
    ctx = contextOf(ctx);
    if (g_refuseWatch & USBEMU_REFUSE_HOTPLUG)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    const int known = LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT;
    // At least one known event and no unknown bits are required. The lower bound of -1 admits
    // LIBUSB_HOTPLUG_MATCH_ANY in each of the three filters.
    if (!ctx || !cb_fn || !(events & known) || (events & ~known) || (flags & ~LIBUSB_HOTPLUG_ENUMERATE) ||
        vendor_id < -1 || vendor_id > 0xFFFF || product_id < -1 || product_id > 0xFFFF || dev_class < -1 ||
        dev_class > 0xFF)
        return LIBUSB_ERROR_INVALID_PARAM;
    HotplugCallback cb;
    cb.events = events;
    cb.vid = vendor_id;
    cb.pid = product_id;
    cb.cls = dev_class;
    cb.fn = cb_fn;
    cb.user = user_data;
    {
        // Handle and entry are made under one lock, so concurrent registrations get different
        // handles.
        std::lock_guard<std::mutex> lk(ctx->m);
        cb.handle = ctx->nextHandle++;
        ctx->callbacks.push_back(cb);
    }
    if (callback_handle)
        *callback_handle = cb.handle;
    // Armed before the devices already there are offered: one that arrives
    // meanwhile may be heard twice, as libusb warns. The return value of
    // these calls does not disarm the callback.
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) && (events & LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)) {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        for (ssize_t i = 0; i < n; ++i)
            offer(ctx, cb, list[i], LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        if (n >= 0)
            libusb_free_device_list(list, 1);
    }
    return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_hotplug_deregister_callback(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    ctx = contextOf(ctx);
    if (!ctx)
        return;
    std::lock_guard<std::mutex> lk(ctx->m);
    std::erase_if(ctx->callbacks, [&](const HotplugCallback& cb) { return cb.handle == handle; });
    // With the last callback gone nobody is left to hear the queued events, and a callback
    // registered afterwards must not receive them.
    if (ctx->callbacks.empty())
        ctx->hotplug.clear();
}

void* LIBUSB_CALL libusb_hotplug_get_user_data(libusb_context* ctx, libusb_hotplug_callback_handle handle)
{
    ctx = contextOf(ctx);
    if (!ctx)
        return nullptr;
    std::lock_guard<std::mutex> lk(ctx->m);
    for (const HotplugCallback& cb : ctx->callbacks)
        if (cb.handle == handle)
            return cb.user;
    return nullptr;
}

// One descriptor per context, readable while events wait; no timeouts of
// its own to arm.
const struct libusb_pollfd** LIBUSB_CALL libusb_get_pollfds(libusb_context* ctx)
{
    ctx = contextOf(ctx);
    if (!ctx)
        return nullptr;
    // List and entry share one allocation, so a single free releases both. The list comes first,
    // which makes its address that of the block, and calloc leaves list[1] null as the terminator.
    struct Block {
        const libusb_pollfd* list[2];
        libusb_pollfd fd;
    };
    auto* b = static_cast<Block*>(std::calloc(1, sizeof(Block)));
    if (!b)
        return nullptr;
    b->fd.fd = ctx->eventFd;
    b->fd.events = POLLIN;
    b->list[0] = &b->fd;
    return b->list;
}

void LIBUSB_CALL libusb_free_pollfds(const struct libusb_pollfd** pollfds)
{
    std::free(pollfds);  // the first member of its Block
}

void LIBUSB_CALL libusb_set_pollfd_notifiers(libusb_context*, libusb_pollfd_added_cb, libusb_pollfd_removed_cb, void*)
{
}  // the one descriptor never changes

int LIBUSB_CALL libusb_pollfds_handle_timeouts(libusb_context*)
{
    // In libusb's terms, 1 means the library handles timeouts itself and the caller need not wake
    // up for them.
    return 1;
}

int LIBUSB_CALL libusb_get_next_timeout(libusb_context*, struct timeval*)
{
    // 0 means no timeout is pending; the timeval is left untouched.
    return 0;
}

// ---- the test API: hubs, moves, storms --------------------------------------

__attribute__((visibility("default"))) int usbemu_plug_hub(const struct usbemu_hub* cfg)
{
    // A chain holds at most 7 ports, the size of the ports array; a port_count of 0 is allowed and
    // makes this the root hub.
    if (!cfg || cfg->port_total < 1 || cfg->port_total > 15 || cfg->port_count < 0 || cfg->port_count > 7)
        return -EINVAL;
    auto c = std::make_shared<Chip>();
    c->spec = specOf(kHubType);
    c->hub = true;
    c->hubPorts = cfg->port_total;
    c->hubVid = cfg->vid;
    c->hubPid = cfg->pid;
    c->hubSerial = cfg->serial ? cfg->serial : "";
    c->bus = cfg->bus ? cfg->bus : 1;
    c->ports.assign(cfg->ports, cfg->ports + cfg->port_count);
    // Held until the hub is plugged, so that others who take g_mutex find it in the map only once
    // it is on the bus.
    std::lock_guard<std::mutex> g(g_mutex);
    c->id = g_nextId++;
    g_chips[c->id] = c;
    std::lock_guard<std::mutex> lk(c->m);
    plugLocked(*c);
    return c->id;
}

__attribute__((visibility("default"))) int usbemu_move_hub(int id, uint8_t bus, const uint8_t* ports, int count)
{
    if (!ports || count < 1 || count > 7)
        return -EINVAL;
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_chips.find(id);
    if (it == g_chips.end())
        return -ENOENT;
    const std::shared_ptr<Chip> hub = it->second;
    // A root hub cannot move: its empty chain would be a prefix of every chain on the bus.
    if (!hub->hub || hub->ports.empty())
        return -EINVAL;
    const std::uint8_t oldBus = hub->bus;
    // A copy, because the hub's own chain is rewritten first in the last loop while the chips
    // below it still need the old length.
    const std::vector<std::uint8_t> oldPorts = hub->ports;
    std::vector<std::shared_ptr<Chip>> below;  // the hub itself and what sits under it
    for (auto& [cid, c] : g_chips)
        if (c->bus == oldBus && c->ports.size() >= oldPorts.size() &&
            std::equal(oldPorts.begin(), oldPorts.end(), c->ports.begin()))
            below.push_back(c);
    // Checked for all before anything is unplugged, so a refusal leaves the bus as it was. A chip
    // at {1, 4, 2} under a hub at {1} moved to a chain of 6 would need 3 - 1 + 6 = 8 ports.
    for (const auto& c : below)
        if (c->ports.size() - oldPorts.size() + static_cast<std::size_t>(count) > 7)
            return -EINVAL;
    // Longest chain first, so departures run from the leaves up to the hub; the last loop walks
    // the list backwards to plug the hub first.
    std::stable_sort(below.begin(), below.end(),
                     [](const auto& a, const auto& b) { return a->ports.size() > b->ports.size(); });
    // Kept in the order of below. Chips that were already unplugged get the new chain too but stay
    // unplugged.
    std::vector<bool> wasPlugged;
    for (const auto& c : below) {
        std::lock_guard<std::mutex> lk(c->m);
        wasPlugged.push_back(c->plugged);
        unplugLocked(*c);
    }
    for (std::size_t i = below.size(); i-- > 0;) {
        Chip& c = *below[i];
        std::lock_guard<std::mutex> lk(c.m);
        // The new chain replaces the hub's part and the rest is kept: with the hub going from {1}
        // to {2, 3}, a chip at {1, 4} lands on {2, 3, 4}.
        std::vector<std::uint8_t> moved(ports, ports + count);
        moved.insert(moved.end(), c.ports.begin() + static_cast<long>(oldPorts.size()), c.ports.end());
        c.ports = std::move(moved);
        c.bus = bus ? bus : 1;
        if (wasPlugged[i])
            plugLocked(c);
    }
    return 0;
}

__attribute__((visibility("default"))) int usbemu_burst(const int* ids, int count, int arrive)
{
    if (!ids || count < 0)
        return -EINVAL;
    // One hold of g_mutex spans the whole storm, which is what keeps a listing that takes it from
    // seeing half of it.
    std::lock_guard<std::mutex> g(g_mutex);
    int changed = 0;
    for (int i = 0; i < count; ++i) {
        auto it = g_chips.find(ids[i]);
        if (it == g_chips.end())
            return -ENOENT;
        Chip& c = *it->second;
        std::lock_guard<std::mutex> lk(c.m);
        // A chip already in the wanted state is skipped and not counted, so an id given twice
        // counts once.
        if (arrive && !c.plugged) {
            plugLocked(c);
            ++changed;
        } else if (!arrive && c.plugged) {
            unplugLocked(c);
            ++changed;
        }
    }
    return changed;
}

__attribute__((visibility("default"))) int usbemu_bus_event(int arrived, uint8_t bus, const uint8_t* ports, int count)
{
    if (count < 0 || count > 7 || (count && !ports))
        return -EINVAL;
    const std::vector<std::uint8_t> chain(ports, ports + count);
    const std::uint8_t b = bus ? bus : 1;
    std::lock_guard<std::mutex> g(g_mutex);
    for (auto& [id, c] : g_chips) {
        std::lock_guard<std::mutex> lk(c->m);
        if (c->plugged && c->bus == b && c->ports == chain) {
            // Something is plugged at that place, so the event carries its real descriptors and
            // reaches hot-plug callbacks as well; the chip's own state is not touched. Returns 1
            // in this case, 0 when the place is empty.
            publish(eventOfLocked(*c, arrived != 0));
            return 1;
        }
    }
    // No chip is set, so publish gives this event to the udev side only.
    BusEvent e;
    e.arrived = arrived != 0;
    e.location = locationOf(b, chain);
    e.bus = b;
    e.ports = chain;
    publish(e);
    return 0;
}

__attribute__((visibility("default"))) void usbemu_refuse_watch(int mask)
{
    // Replaces the whole mask. Hot-plug refusal is tested when a callback is registered, so
    // callbacks already armed go on hearing events.
    g_refuseWatch = mask;
}

}  // extern "C"
