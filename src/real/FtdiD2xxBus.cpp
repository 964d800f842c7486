// The real D2XX driver and the bus: events as boards come and go, the hubs,
// and opening a board that has just arrived, with the reason an open failed.
#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "real/FtdiD2xxDevice.h"
#include "real/FtdiD2xxDriver.h"

namespace varnel::real {

namespace {

using Clock = std::chrono::steady_clock;

// openSettling doubles its pause between these two limits: 20, 40, 80, 160, then 320 ms for each
// further try.
constexpr auto kFirstPause = std::chrono::milliseconds(20);
constexpr auto kLongestPause = std::chrono::milliseconds(320);
// Applies to each request. ListHubs tries two descriptor types, so a silent hub can cost it about
// a second.
constexpr unsigned kHubRequestMs = 500;

// Per thread, per driver: slots open their boards on threads of their own.
thread_local std::map<std::uint64_t, std::string> t_openErrors;

std::string readSysfs(const std::string& device, const char* attribute)
{
    // A missing attribute leaves the stream unopened and the line empty, so callers see absence as
    // an empty text.
    std::ifstream in("/sys/bus/usb/devices/" + device + "/" + attribute);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

int FtdiD2xxDriver::EventDescriptor()
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // The try is remembered even when it finds no source, so later calls return -1 without
    // building the watch again.
    if (!m_watchTried) {
        m_watchTried = true;
        m_watch = std::make_unique<UsbWatch>();
        if (m_watch->From() == UsbWatch::Source::None)
            m_watch.reset();
    }
    return m_watch ? m_watch->Descriptor() : -1;
}

std::vector<UsbEvent> FtdiD2xxDriver::TakeEvents()
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // Does not create the watch itself; without one the list is empty.
    return m_watch ? m_watch->Take() : std::vector<UsbEvent>();
}

std::vector<UsbHubSeen> FtdiD2xxDriver::ListHubs()
{
    libusb_device** devs = nullptr;
    ssize_t n = 0;
    {
        // The lock covers only the shared context and the taking of the list. The list holds a
        // reference to each device, so the slow hub requests below run without holding up other
        // users of m_mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!ensureContext())
            return {};
        n = libusb_get_device_list(m_usb, &devs);
    }
    struct Found {
        std::uint8_t bus;
        std::vector<std::uint8_t> ports;
        UsbHubSeen hub;
    };
    std::vector<Found> found;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(devs[i], &d) != 0 || d.bDeviceClass != LIBUSB_CLASS_HUB)
            continue;
        UsbDeviceInfo info;
        info.bus = libusb_get_bus_number(devs[i]);
        std::uint8_t ports[8];
        // A root hub has no port numbers and gives 0, so its path stays empty; the root hub of bus
        // 1 gets the location "1-0" below.
        const int count = libusb_get_port_numbers(devs[i], ports, sizeof ports);
        if (count > 0)
            info.portPath.assign(ports, ports + count);
        UsbHubSeen hub;
        hub.location = info.portPath.empty() ? std::to_string(info.bus) + "-0" : UsbLocation(info, 0);
        hub.vendorId = d.idVendor;
        hub.productId = d.idProduct;
        libusb_device_handle* h = nullptr;
        if (libusb_open(devs[i], &h) == 0) {
            unsigned char text[128] = {};
            if (d.iSerialNumber && libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text) > 0)
                hub.serial = reinterpret_cast<const char*>(text);
            // The hub's class descriptor: USB 2 (0x29), else SuperSpeed (0x2A).
            for (const std::uint16_t type : {0x29, 0x2A}) {
                unsigned char desc[16] = {};
                // 0xA0 is a class request to the device, answered towards the host; the descriptor
                // type goes in the high byte of the value, so 0x29 is sent as 0x2900.
                const int got = libusb_control_transfer(h, 0xA0, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                                        static_cast<std::uint16_t>(type << 8), 0, desc, sizeof desc,
                                                        kHubRequestMs);
                // Byte 2 holds the number of downstream ports, so three bytes are enough. A failed
                // or shorter answer moves on to the next type.
                if (got >= 3) {
                    hub.ports = desc[2];
                    break;
                }
            }
            libusb_close(h);
        } else {
            // A hub that cannot be opened is read from sysfs instead, where a root hub is named
            // "usb1" rather than by a port path.
            const std::string name = info.portPath.empty() ? "usb" + std::to_string(info.bus) : hub.location;
            hub.serial = readSysfs(name, "serial");
            const std::string children = readSysfs(name, "maxchild");
            hub.ports = children.empty() ? 0 : std::atoi(children.c_str());
        }
        found.push_back({info.bus, info.portPath, std::move(hub)});
    }
    // A negative count means that no list was made, so there is nothing to free. The 1 also drops
    // the list's reference to each device.
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    // Ports are compared as numbers, so port 2 comes before port 10, which sorting the location
    // texts would reverse. A hub comes before the hubs below it, since its path is a prefix of
    // theirs.
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return std::tie(a.bus, a.ports) < std::tie(b.bus, b.ports); });
    std::vector<UsbHubSeen> hubs;
    for (Found& f : found)
        hubs.push_back(std::move(f.hub));
    return hubs;
}

std::string FtdiD2xxDriver::LastOpenError() const
{
    // Finds only what the calling thread stored, so the reason must be asked for on the thread
    // that made the open.
    const auto it = t_openErrors.find(m_serial);
    return it == t_openErrors.end() ? std::string() : it->second;
}

void FtdiD2xxDriver::setOpenError(std::string why) const
{
    if (why.empty())
        t_openErrors.erase(m_serial);
    else
        t_openErrors[m_serial] = std::move(why);
}

// Records since when each location has held its present device. openSettling reads m_seen under
// m_mutex, so the caller must hold that lock here.
void FtdiD2xxDriver::noteSeenLocked(const std::vector<UsbDeviceInfo>& devices)
{
    const auto now = Clock::now();
    for (const UsbDeviceInfo& d : devices) {
        const std::string location = UsbLocation(d, 0);
        if (location.empty())
            continue;
        auto [it, added] = m_seen.try_emplace(location, Seen{d.address, now});
        // A new address at a known location means the board was plugged in again or reset, so its
        // time starts afresh. An unchanged address keeps the old time; otherwise each listing
        // would prolong the settling.
        if (!added && it->second.address != d.address)
            it->second = Seen{d.address, now};
    }
}

// libftdi's status says which step failed (-4 the open, -5 the claim); the
// device itself says why an open is refused.
FtdiD2xxDriver::OpenFailure FtdiD2xxDriver::classifyOpenFailure(int ftdiStatus, libusb_device* target,
                                                                ftdi_context* ftdi)
{
    OpenFailure why;
    why.detail = ftdi_get_error_string(ftdi);
    libusb_device_handle* probe = nullptr;
    // Opens the device once more without libftdi to get libusb's own error code, which ftdiStatus
    // does not carry. The handle is closed at once, as only the code matters.
    const int rc = libusb_open(target, &probe);
    if (rc == 0)
        libusb_close(probe);
    // The order decides: a claim that failed with -5 counts as Gone when the probe finds no
    // device, and as Busy when the probe succeeds.
    if (rc == LIBUSB_ERROR_ACCESS)
        why.kind = OpenFailure::Access;
    else if (rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND)
        why.kind = OpenFailure::Gone;
    else if (ftdiStatus == -5 || rc == LIBUSB_ERROR_BUSY)
        why.kind = OpenFailure::Busy;
    else if (ftdiStatus == -4 && rc == 0)
        why.kind = OpenFailure::Access;  // refused a moment ago, allowed now: udev was at work
    else
        why.kind = OpenFailure::Other;
    return why;
}

// Tries again while the failure may pass by itself, that is Access or Busy, until kSettleMs after
// the board was first seen. A board that has been on the bus longer gets one try and its error at
// once.
FT_STATUS FtdiD2xxDriver::openSettling(const DeviceListEntry& entry, const UsbDeviceInfo& info, FT_HANDLE* handle)
{
    // Stands when the board has no sighting at its present address; settling then counts from this
    // call.
    Clock::time_point settled = Clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_seen.find(UsbLocation(info, 0));
        if (it != m_seen.end() && it->second.address == info.address)
            settled = it->second.since;
    }
    settled += std::chrono::milliseconds(kSettleMs);
    auto pause = std::chrono::duration_cast<Clock::duration>(kFirstPause);
    for (;;) {
        OpenFailure why;
        const FT_STATUS status = openEntry(entry, info, handle, why);
        if (status == FT_OK) {
            setOpenError({});
            return status;
        }
        // Taken after the try, so a slow open uses up settling time too.
        const auto now = Clock::now();
        const bool transient = why.kind == OpenFailure::Access || why.kind == OpenFailure::Busy;
        if (!transient || now >= settled) {
            const std::string where = "the board at " + UsbLocation(info, entry.channel);
            switch (why.kind) {
            case OpenFailure::Access: setOpenError(PermissionNoticeText()); break;
            case OpenFailure::Busy:
                setOpenError(where + " is held by another program (a terminal, a serial console or another "
                                     "station): close it there, then try again");
                break;
            case OpenFailure::OwnHandle: setOpenError(where + " is already open in this station"); break;
            case OpenFailure::Gone: setOpenError(where + " has left the bus"); break;
            default: setOpenError(where + " could not be opened: " + why.detail); break;
            }
            return status;
        }
        // Cut to the time left, so one last try follows the end of settling: with 50 ms left and a
        // pause of 80, it sleeps 50 and tries again.
        std::this_thread::sleep_for(std::min(pause, settled - now));
        pause = std::min(pause * 2, std::chrono::duration_cast<Clock::duration>(kLongestPause));
    }
}

}  // namespace varnel::real
