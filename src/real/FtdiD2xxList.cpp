// The real D2XX driver's device list: the bus as libusb describes it, the
// listing's indexes and the boards' locations, and opening a device of either.
#include <ftdi.h>
#include <libusb.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "real/FtdiD2xxDevice.h"
#include "real/FtdiD2xxDriver.h"

namespace varnel::real {

namespace {

std::vector<std::uint8_t> portPathOf(libusb_device* dev)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    return n > 0 ? std::vector<std::uint8_t>(ports, ports + n) : std::vector<std::uint8_t>();
}

bool describe(libusb_device* dev, UsbDeviceInfo& info)
{
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(dev, &d) != 0)
        return false;
    info.bus = libusb_get_bus_number(dev);
    info.portPath = portPathOf(dev);
    info.address = libusb_get_device_address(dev);
    info.vendorId = d.idVendor;
    info.productId = d.idProduct;
    info.bcdDevice = d.bcdDevice;
    info.serialIndex = d.iSerialNumber;
    return true;
}

}  // namespace

bool FtdiD2xxDriver::ensureContext()
{
    // A machine without USB (no usbfs) has no devices: tried again at every
    // listing, so that a later start of the bus is seen.
    if (!m_usb && libusb_init(&m_usb) != 0)
        m_usb = nullptr;
    return m_usb != nullptr;
}

std::vector<UsbDeviceInfo> FtdiD2xxDriver::describeBus()
{
    std::vector<UsbDeviceInfo> devices;
    if (!ensureContext())
        return devices;
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(m_usb, &devs);
    for (ssize_t i = 0; i < n; ++i) {
        UsbDeviceInfo info;
        if (describe(devs[i], info))
            devices.push_back(std::move(info));
    }
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    return devices;
}

// Asked without the lock: the station's callback is none of the driver's.
std::pair<std::uint16_t, std::uint16_t> FtdiD2xxDriver::profileIds() const
{
    return m_profileIds ? m_profileIds() : std::pair<std::uint16_t, std::uint16_t>{0, 0};
}

FT_STATUS FtdiD2xxDriver::CreateDeviceInfoList(DWORD* numDevs)
{
    const auto ids = profileIds();
    int withoutPermission = 0;
    DWORD count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_devices = describeBus();
        noteSeenLocked(m_devices);
        m_list = BuildDeviceList(m_devices, ids.first, ids.second);
        // A node that refuses access makes every open of its device fail.
        m_withoutPermission = CountWithoutPermission(m_list, m_devices, [](const std::string& node) {
            return ::access(node.c_str(), R_OK | W_OK) == 0 || errno != EACCES;
        });
        withoutPermission = m_withoutPermission;
        count = static_cast<DWORD>(m_list.size());
    }
    if (withoutPermission > 0) {
        std::lock_guard<std::mutex> lock(m_noticeMutex);
        m_notice.Raise(PermissionNoticeText());
    }
    if (numDevs)
        *numDevs = count;
    return FT_OK;
}

FT_STATUS FtdiD2xxDriver::Open(int deviceNumber, FT_HANDLE* handle)
{
    if (handle)
        *handle = nullptr;
    if (!handle)
        return FT_INVALID_PARAMETER;
    DeviceListEntry entry;
    UsbDeviceInfo info;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= m_list.size()) {
            setOpenError("no device " + std::to_string(deviceNumber) + " in the last device list");
            return FT_DEVICE_NOT_FOUND;
        }
        entry = m_list[deviceNumber];
        info = m_devices[entry.device];
    }
    return openSettling(entry, info, handle);
}

FT_STATUS FtdiD2xxDriver::GetLocation(int deviceNumber, std::string* location)
{
    if (!location)
        return FT_INVALID_PARAMETER;
    location->clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= m_list.size())
        return FT_DEVICE_NOT_FOUND;
    const DeviceListEntry& e = m_list[deviceNumber];
    *location = UsbLocation(m_devices[e.device], e.channel);
    return location->empty() ? FT_OTHER_ERROR : FT_OK;
}

FT_STATUS FtdiD2xxDriver::OpenByLocation(const std::string& location, FT_HANDLE* handle)
{
    if (handle)
        *handle = nullptr;
    if (!handle)
        return FT_INVALID_PARAMETER;
    if (location.empty())
        return FT_DEVICE_NOT_FOUND;
    // The bus as it stands now, not the last list: its indexes may have
    // moved, and the list is left as the last listing made it.
    const auto ids = profileIds();
    DeviceListEntry entry;
    UsbDeviceInfo info;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const std::vector<UsbDeviceInfo> devices = describeBus();
        noteSeenLocked(devices);
        for (const DeviceListEntry& e : BuildDeviceList(devices, ids.first, ids.second))
            if (UsbLocation(devices[e.device], e.channel) == location) {
                entry = e;
                info = devices[e.device];
                found = true;
                break;
            }
    }
    if (!found) {
        setOpenError("no board at " + location);
        return FT_DEVICE_NOT_FOUND;
    }
    return openSettling(entry, info, handle);
}

// Opens a device of a list without the lock (it talks to the chip), then
// enters it into the table.
FT_STATUS FtdiD2xxDriver::openEntry(const DeviceListEntry& entry, const UsbDeviceInfo& info, FT_HANDLE* handle,
                                    OpenFailure& why)
{
    {
        // Our own handle holds it: no other try will do better.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, open] : m_open)
            if (open->info.bus == info.bus && open->info.portPath == info.portPath &&
                open->entry.channel == entry.channel) {
                why.kind = OpenFailure::OwnHandle;
                return FT_DEVICE_NOT_OPENED;
            }
    }
    auto dev = std::make_shared<Device>();
    dev->entry = entry;
    dev->info = info;
    dev->ftdi = ftdi_new();
    if (!dev->ftdi)
        return FT_INSUFFICIENT_RESOURCES;
    // The kernel's serial driver comes back when the station lets go, so the
    // board's tty is there again after a test.
    dev->ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    if (dev->entry.channel != 0 &&
        ftdi_set_interface(dev->ftdi, dev->entry.channel == 1 ? INTERFACE_A : INTERFACE_B) != 0)
        return FT_OTHER_ERROR;

    // Found again by its place on the bus in the context libftdi opened.
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(dev->ftdi->usb_ctx, &devs);
    libusb_device* target = nullptr;
    for (ssize_t i = 0; i < n && !target; ++i) {
        UsbDeviceInfo found;
        if (describe(devs[i], found) && found.bus == dev->info.bus && found.portPath == dev->info.portPath &&
            found.vendorId == dev->info.vendorId && found.productId == dev->info.productId)
            target = devs[i];
    }
    // Claimed by another program, no permission, gone: one status, and the
    // reason told apart for the operator.
    const int opened = target ? ftdi_usb_open_dev(dev->ftdi, target) : -1;
    if (target && opened < 0)
        why = classifyOpenFailure(opened, target, dev->ftdi);
    if (n >= 0)
        libusb_free_device_list(devs, 1);
    if (!target) {
        why.kind = OpenFailure::Gone;
        return FT_DEVICE_NOT_FOUND;
    }
    if (opened < 0) {
        ftdi_free(dev->ftdi);
        dev->ftdi = nullptr;
        return FT_DEVICE_NOT_OPENED;
    }

    // The state the vendor's driver opens with: 9600 8N1 (set by the open;
    // on the FT2232C libftdi's 9600 went to interface A), no flow control,
    // its latency.
    if (dev->entry.chip == FT_DEVICE_2232C)
        dev->setFt2232cBaud(9600);
    ftdi_set_line_property(dev->ftdi, BITS_8, STOP_BIT_1, NONE);
    ftdi_setflowctrl(dev->ftdi, SIO_DISABLE_FLOW_CTRL);
    ftdi_set_latency_timer(dev->ftdi, kLatencyMs);
    ftdi_tciflush(dev->ftdi);
    Device* d = dev.get();
    d->drain = std::thread([d] { d->drainLoop(); });
    d->writer = std::thread([d] { d->writeLoop(); });

    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uintptr_t id = m_nextHandle;
    m_nextHandle += 8;
    m_open[id] = std::move(dev);
    *handle = reinterpret_cast<FT_HANDLE>(id);
    return FT_OK;
}

int FtdiD2xxDriver::DevicesWithoutPermission() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_withoutPermission;
}

const char* FtdiD2xxDriver::PermissionNoticeText()
{
    return "USB device(s) found but not accessible: install the udev rule 70-varnel-ftdi.rules "
           "(see README, Hardware), then unplug and replug the board";
}

void FtdiD2xxDriver::SetPermissionNotice(std::function<void(const std::string&)> notice)
{
    std::lock_guard<std::mutex> lock(m_noticeMutex);
    m_notice.SetReceiver(std::move(notice));
}

}  // namespace varnel::real
