// Test-only FTDI chip emulator in place of libusb-1.0 (see usbemu.h).
//
// Every libusb call libftdi1 imports and the station makes is defined in
// this library (the asynchronous transfers in usbemu_async.cpp, hot-plug and
// polling in usbemu_bus.cpp); nothing reaches the real library. The
// emulator's internals: usbemu_detail.h.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "usbemu_detail.h"

using namespace usbemu::detail;

extern "C" {

// ---- libusb-1.0 ---------------------------------------------------------------

int LIBUSB_CALL libusb_init(libusb_context** ctx)
{
    // Happens once per process, on the first libusb_init for whatever context. Threads that call
    // at the same time wait until it is finished.
    static std::once_flag fromEnvironment;
    std::call_once(fromEnvironment, plugFromEnvironment);
    if (!ctx) {
        // A null ctx stands for the shared default context, which is counted: two such calls
        // create it once and need two libusb_exit(nullptr) calls to delete it. Contexts handed out
        // through ctx are not counted.
        std::lock_guard<std::mutex> g(g_defaultMutex);
        if (g_defaultRefs++ == 0)
            g_default = new libusb_context;
        return 0;
    }
    *ctx = new libusb_context;
    return 0;
}

// The context leaves the bus's listeners in its destructor (usbemu_bus.cpp).
void LIBUSB_CALL libusb_exit(libusb_context* ctx)
{
    if (ctx) {
        delete ctx;
        return;
    }
    std::lock_guard<std::mutex> g(g_defaultMutex);
    // The test for a positive count makes a surplus exit do nothing.
    if (g_defaultRefs > 0 && --g_defaultRefs == 0) {
        delete g_default;
        g_default = nullptr;
    }
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    // Every option is accepted and ignored; the variable arguments are not read.
    return 0;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void)
{
    // Static, because callers keep the returned pointer and never free it.
    static const libusb_version v = {1, 0, 26, 0, "", "varnel usbemu"};
    return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    // Hot-plug support is denied while the refusal bit is set, which sends callers down their
    // polling path. Capabilities other than these two give 0.
    return capability == LIBUSB_CAP_HAS_CAPABILITY ||
           (capability == LIBUSB_CAP_HAS_HOTPLUG && !(g_refuseWatch & USBEMU_REFUSE_HOTPLUG));
}

const char* LIBUSB_CALL libusb_error_name(int code)
{
    // The results are string literals, so the caller must not free them.
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    // LIBUSB_ERROR_OTHER has no case of its own and shares this text with unknown codes.
    default: return "Other error";
    }
}

// Newest chip first: libusb's order is discovery order, which callers must not rely on.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> devs;
    {
        // The lock order is g_mutex first, then the chip's own mutex. libusb_reset_device takes
        // them the same way; the reverse order could deadlock with this loop.
        std::lock_guard<std::mutex> g(g_mutex);
        for (auto it = g_chips.rbegin(); it != g_chips.rend(); ++it) {
            Chip& c = *it->second;
            std::lock_guard<std::mutex> lk(c.m);
            // An unplugged chip stays in g_chips, so it has to be skipped here.
            if (!c.plugged)
                continue;
            // The device is a snapshot of the chip at this moment. Its descriptors do not follow
            // later changes, and the generation ties it to the present plugging, which libusb_open
            // checks.
            auto* d = new libusb_device;
            d->ctx = ctx;
            d->chip = it->second;
            d->generation = c.generation;
            d->bus = c.bus;
            d->address = c.address;
            d->ports = c.ports;
            d->device = deviceDescriptor(c);
            d->config = configDescriptor(c);
            devs.push_back(d);
        }
    }
    // The extra zeroed entry is the null terminator that libusb_free_device_list looks for. With
    // no chip plugged the caller still gets an array, holding just that entry, and a count of 0.
    auto** out = static_cast<libusb_device**>(std::calloc(devs.size() + 1, sizeof(libusb_device*)));
    if (!out) {
        // The caller has not seen these devices yet, so they are deleted without regard to their
        // reference counts.
        for (libusb_device* d : devs)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(devs.begin(), devs.end(), out);
    *list = out;
    return static_cast<ssize_t>(devs.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev)
{
    if (dev)
        dev->refs.fetch_add(1);
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // Being atomic, it lets exactly one thread see that value and delete.
    if (dev && dev->refs.fetch_sub(1) == 1)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref)
{
    if (!list)
        return;
    // With unref zero only the array goes, and the caller still owns a reference to each device.
    if (unref)
        for (libusb_device** d = list; *d; ++d)
            libusb_unref_device(*d);
    std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev)
{
    return dev->bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev)
{
    return dev->address;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev)
{
    // The last entry of the path is the port the device itself sits on; an empty path gives 0.
    return dev->ports.empty() ? 0 : dev->ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len)
{
    if (!dev || len < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Checked before copying, so a short buffer is left untouched: a path of two ports with len 1
    // gives OVERFLOW, with len 2 it returns 2.
    if (static_cast<int>(dev->ports.size()) > len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(dev->ports.begin(), dev->ports.end(), ports);
    return static_cast<int>(dev->ports.size());
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*)
{
    // No hub is modelled as a device, so even a chip with a longer port path has no parent.
    return nullptr;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_FULL;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char)
{
    // The same size for every endpoint, including ones the chip does not have.
    return kPacket;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    // The fields come from the raw descriptor bytes taken when the device was listed. Two-byte
    // values have their low byte first: 03 04 at offset 8 gives the vendor 0x0403.
    const std::uint8_t* d = dev->device.data();
    desc->bLength = d[0];
    desc->bDescriptorType = d[1];
    desc->bcdUSB = static_cast<uint16_t>(d[2] | (d[3] << 8));
    desc->bDeviceClass = d[4];
    desc->bDeviceSubClass = d[5];
    desc->bDeviceProtocol = d[6];
    desc->bMaxPacketSize0 = d[7];
    desc->idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
    desc->idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
    desc->bcdDevice = static_cast<uint16_t>(d[12] | (d[13] << 8));
    desc->iManufacturer = d[14];
    desc->iProduct = d[15];
    desc->iSerialNumber = d[16];
    desc->bNumConfigurations = d[17];
    return 0;
}

namespace {
// One allocation holds the whole descriptor tree, enough for two interfaces with one setting and
// two endpoints each. config must stay the first member, because libusb_free_config_descriptor
// frees the block through its address.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interfaces[2];
    libusb_interface_descriptor alts[2];
    libusb_endpoint_descriptor endpoints[2][2];
};
}  // namespace

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** out)
{
    if (!dev || !out)
        return LIBUSB_ERROR_INVALID_PARAM;
    // There is a single configuration, at index 0. Its bConfigurationValue is 1, which is what the
    // by-value lookup below compares.
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const std::vector<std::uint8_t>& d = dev->config;
    // calloc leaves the fields not filled in below, such as the extra descriptor pointers and
    // lengths, null and zero.
    auto* b = static_cast<ConfigBlock*>(std::calloc(1, sizeof(ConfigBlock)));
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    libusb_config_descriptor& c = b->config;
    c.bLength = d[0];
    c.bDescriptorType = d[1];
    c.wTotalLength = static_cast<uint16_t>(d[2] | (d[3] << 8));
    c.bNumInterfaces = d[4];
    c.bConfigurationValue = d[5];
    c.iConfiguration = d[6];
    c.bmAttributes = d[7];
    c.MaxPower = d[8];
    c.interface = b->interfaces;
    // The arrays in ConfigBlock have two entries, so a chip with more interfaces would need a
    // larger block.
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        // The configuration header takes 9 bytes and each interface 23: its own 9 and two
        // endpoints of 7. Interface 1 therefore starts at byte 32 and its second endpoint at 48.
        const std::uint8_t* p = d.data() + 9 + i * 23;
        libusb_interface_descriptor& a = b->alts[i];
        a.bLength = p[0];
        a.bDescriptorType = p[1];
        a.bInterfaceNumber = p[2];
        a.bAlternateSetting = p[3];
        a.bNumEndpoints = p[4];
        a.bInterfaceClass = p[5];
        a.bInterfaceSubClass = p[6];
        a.bInterfaceProtocol = p[7];
        a.iInterface = p[8];
        // This pointer and the altsetting one lead into the same block and are valid until it is
        // freed.
        a.endpoint = b->endpoints[i];
        for (int e = 0; e < 2; ++e) {
            const std::uint8_t* q = p + 9 + 7 * e;
            libusb_endpoint_descriptor& ep = b->endpoints[i][e];
            ep.bLength = q[0];
            ep.bDescriptorType = q[1];
            ep.bEndpointAddress = q[2];
            ep.bmAttributes = q[3];
            ep.wMaxPacketSize = static_cast<uint16_t>(q[4] | (q[5] << 8));
            ep.bInterval = q[6];
        }
        b->interfaces[i].altsetting = &a;
        b->interfaces[i].num_altsetting = 1;
    }
    *out = &b->config;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      struct libusb_config_descriptor** config)
{
    return value == 1 ? libusb_get_config_descriptor(dev, 0, config) : LIBUSB_ERROR_NOT_FOUND;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    std::free(config);  // the first member of its ConfigBlock
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    Chip& c = *dev->chip;
    std::lock_guard<std::mutex> lk(c.m);
    // The generation check refuses a device listed before a replug, even though its chip is back;
    // the caller has to list again.
    if (!c.plugged || c.generation != dev->generation)
        return LIBUSB_ERROR_NO_DEVICE;
    if (c.noAccess)
        return LIBUSB_ERROR_ACCESS;
    // noAccess refuses for as long as it is set, while this counter runs out: at 2, two opens fail
    // and the third succeeds.
    if (c.noAccessOpens > 0) {
        --c.noAccessOpens;
        return LIBUSB_ERROR_ACCESS;
    }
    auto* h = new libusb_device_handle;
    // The handle takes its own reference, so the caller may free the device list right after
    // opening. libusb_close gives it back.
    h->dev = libusb_ref_device(dev);
    h->chip = dev->chip;
    h->generation = dev->generation;
    *handle = h;
    return 0;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid, uint16_t pid)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    // A matching device that cannot be opened is passed over and the search goes on. A failed
    // listing gives a negative n, and the loop does not run.
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == vid && d.idProduct == pid && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return h;
}

// The kernel releases what a closed handle held; it does not bind its driver again.
void LIBUSB_CALL libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    {
        // The lock ends with this block, before the deletion of the handle through which the mutex
        // is reached.
        std::lock_guard<std::mutex> lk(h->chip->m);
        for (auto& holder : h->chip->claimedBy)
            if (holder == h)
                holder = nullptr;
    }
    libusb_unref_device(h->dev);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h)
{
    return h ? h->dev : nullptr;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config)
{
    std::lock_guard<std::mutex> lk(h->chip->m);
    // liveLocked expects the chip's mutex to be held already, as it is at each call in these
    // functions.
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int config)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // 0 and -1 ask for the unconfigured state. They are accepted but change nothing, and
    // libusb_get_configuration goes on giving 1.
    if (config != 1 && config != -1 && config != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    // Any claim blocks the change, the caller's own included.
    if (c.claimedBy[0] || c.claimedBy[1] || c.held)
        return LIBUSB_ERROR_BUSY;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    // Claiming twice through the same handle succeeds and is not counted, so one release undoes
    // both.
    if (c.claimedBy[n] == h)
        return 0;
    if (c.held || c.claimedBy[n])
        return LIBUSB_ERROR_BUSY;
    // A bound kernel driver blocks the claim unless the handle has auto-detach on. The check comes
    // after the busy test, so a failed claim never detaches the driver.
    if (c.kernelDriver[n]) {
        if (!h->autoDetach)
            return LIBUSB_ERROR_BUSY;
        c.kernelDriver[n] = false;
        // Remembered per handle and interface, so that the release can bind the driver again.
        h->autoDetached[n] = true;
    }
    c.claimedBy[n] = h;
    trace("chip %d interface %d claimed", c.id, n);
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    // Another handle's claim is reported just like no claim at all.
    if (c.claimedBy[n] != h)
        return LIBUSB_ERROR_NOT_FOUND;
    c.claimedBy[n] = nullptr;
    // Only a driver that the claim itself detached comes back. One removed by
    // libusb_detach_kernel_driver left no mark here and stays off.
    if (h->autoDetached[n]) {
        h->autoDetached[n] = false;
        c.kernelDriver[n] = true;
    }
    trace("chip %d interface %d released, kernel driver %d", c.id, n, c.kernelDriver[n]);
    return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int n, int alt)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels || c.claimedBy[n] != h)
        return LIBUSB_ERROR_NOT_FOUND;
    // The interfaces have no alternate setting besides 0.
    return alt == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// An interface another program holds through usbfs shows no kernel driver,
// and there is none to detach.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    return c.kernelDriver[n] && !c.held ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels || !c.kernelDriver[n] || c.held) {
        // libftdi reads errno after a failed detach, so it must not keep a value from some earlier
        // call.
        errno = ENODATA;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    c.kernelDriver[n] = false;
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    // A claimed interface cannot take the driver back; the holder has to release it first.
    if (c.kernelDriver[n] || c.claimedBy[n] || c.held)
        return LIBUSB_ERROR_BUSY;
    c.kernelDriver[n] = true;
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    // Only later claims look at this. A driver already detached, or a claim already made, is not
    // affected.
    h->autoDetach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char)
{
    std::lock_guard<std::mutex> lk(h->chip->m);
    return liveLocked(h) ? 0 : LIBUSB_ERROR_NO_DEVICE;  // a stall fault stays until switched off
}

// A port reset: the chip reads its EEPROM again. With other descriptors it
// leaves the bus and comes back under a new address, as after a replug.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h)
{
    Chip& c = *h->chip;
    // g_mutex comes before the chip's mutex, in the same order as in libusb_get_device_list.
    std::lock_guard<std::mutex> g(g_mutex);
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    ++c.deviceResets;
    // Descriptors and strings are copied before the chip is enumerated anew, because the
    // comparison below needs both states.
    const std::vector<std::uint8_t> before = deviceDescriptor(c), config = configDescriptor(c);
    const std::string strings[3] = {c.strings[0], c.strings[1], c.strings[2]};
    cloneResetLocked(c);
    enumerateLocked(c);
    const bool same = before == deviceDescriptor(c) && config == configDescriptor(c) && strings[0] == c.strings[0] &&
                      strings[1] == c.strings[1] && strings[2] == c.strings[2];
    if (!same) {
        // The new plugging leaves this handle behind. NOT_FOUND is how libusb tells the caller to
        // close it and look for the device again.
        unplugLocked(c);
        plugLocked(c);
        return LIBUSB_ERROR_NOT_FOUND;
    }
    // With the same descriptors the handle and its claims stay valid, and just the channels start
    // over.
    for (int i = 0; i < c.spec->channels; ++i)
        powerOnLocked(c, c.ch[i]);
    // Wakes the threads waiting on the chip so that they look at its changed state.
    c.cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int)
{
    // The caller's timeout, the unnamed last parameter, has no effect on control transfers.
    return doControl(h, type, req, value, index, data, length);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout)
{
    int actual = 0;
    const int rc = doBulk(h, ep, data, length, &actual, timeout, nullptr);
    // The count is passed on even when the transfer fails: a chip unplugged after 1000 of 4096
    // bytes gives NO_DEVICE together with 1000. A null pointer means the caller does not want it.
    if (transferred)
        *transferred = actual;
    return rc;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int* transferred,
                                          unsigned int)
{
    if (transferred)
        *transferred = 0;
    return LIBUSB_ERROR_IO;  // the chips have no interrupt endpoints
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                   int length)
{
    if (!h || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // String index 0 holds the language table, not a text, and in a descriptor it means that there
    // is no string.
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    // A descriptor's length is a single byte, so 255 bytes hold the longest one.
    unsigned char buf[255];
    // The request value has the descriptor type in its high byte and the index in its low one, so
    // string 2 is 0x0302. 0x0409 is the language ID of US English.
    const int n = doControl(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                            static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), 0x0409, buf, sizeof buf);
    if (n < 0)
        return n;
    // Rejects a reply without the two-byte header, one of another type, and one that claims to be
    // longer than what arrived.
    if (n < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > n)
        return LIBUSB_ERROR_IO;
    int out = 0;
    // The text is UTF-16 with the low byte first, and each unit outside ASCII becomes a question
    // mark. The bytes 08 03 41 00 42 00 E9 00 give "AB?" and 3; with length 3 the loop stops at
    // "AB", keeping one byte for the terminator.
    for (int i = 2; i + 1 < buf[0] && out < length - 1; i += 2)
        data[out++] = (buf[i + 1] || (buf[i] & 0x80)) ? '?' : buf[i];
    data[out] = 0;
    // The terminator is not counted, so a length of 1 gives an empty text and 0.
    return out;
}

}  // extern "C"
