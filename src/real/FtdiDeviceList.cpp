/*
 * Turns descriptions of the bus into an ordered list of entries, and derives a location text and a
 * device node from a description. An entry refers to its device by index, so it is valid only with
 * the vector the list was built from. Nothing here keeps state or calls USB itself; the access
 * check is a callback of the caller.
 */
#include "real/FtdiDeviceList.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace varnel::real {

FT_DEVICE ChipTypeOf(std::uint16_t bcdDevice, std::uint8_t serialIndex)
{
    switch (bcdDevice) {
    case 0x0200: return serialIndex == 0 ? FT_DEVICE_BM : FT_DEVICE_AM;  // a BM with a blank EEPROM reports 0x200
    case 0x0400: return FT_DEVICE_BM;
    case 0x0500: return FT_DEVICE_2232C;
    case 0x0600: return FT_DEVICE_232R;
    default: return FT_DEVICE_UNKNOWN;
    }
}

std::vector<DeviceListEntry> BuildDeviceList(const std::vector<UsbDeviceInfo>& devices, std::uint16_t profileVendorId,
                                             std::uint16_t profileProductId)
{
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const UsbDeviceInfo& d = devices[i];
        const bool profileIds = (profileVendorId != 0 || profileProductId != 0) && d.vendorId == profileVendorId &&
                                d.productId == profileProductId;
        if (d.vendorId == kFtdiVendorId || profileIds)
            order.push_back(i);
    }
    // The bus lists devices in discovery order; bus and port path stay put
    // across re-plugging into the same socket.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const UsbDeviceInfo& x = devices[a];
        const UsbDeviceInfo& y = devices[b];
        if (x.bus != y.bus)
            return x.bus < y.bus;
        // Paths compare port by port as numbers: {1} comes before {1,4}, and {1,4} before {1,10}.
        if (x.portPath != y.portPath)
            return x.portPath < y.portPath;
        // Decides only between devices of equal bus and path, such as two that both reported no
        // ports.
        return x.address < y.address;
    });

    std::vector<DeviceListEntry> list;
    for (std::size_t i : order) {
        const FT_DEVICE chip = ChipTypeOf(devices[i].bcdDevice, devices[i].serialIndex);
        if (chip == FT_DEVICE_2232C) {
            // Both entries carry the same index and stay next to each other, which
            // CountWithoutPermission relies on to count the chip once.
            list.push_back({i, 1, chip});
            list.push_back({i, 2, chip});
        } else {
            list.push_back({i, 0, chip});
        }
    }
    return list;
}

std::string UsbLocation(const UsbDeviceInfo& device, int channel)
{
    // Without ports there is no place to name; GetLocation turns the empty text into
    // FT_OTHER_ERROR.
    if (device.portPath.empty())
        return {};
    std::string text = std::to_string(device.bus) + "-";
    for (std::size_t i = 0; i < device.portPath.size(); ++i)
        text += (i ? "." : "") + std::to_string(device.portPath[i]);
    if (channel != 0)
        text += channel == 1 ? ":A" : ":B";
    return text;
}

std::string UsbDeviceNode(const UsbDeviceInfo& device)
{
    // Both numbers are at most 255, so the path takes 20 characters and the terminator: bus 1,
    // address 12 gives /dev/bus/usb/001/012.
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03u/%03u", device.bus, device.address);
    return path;
}

int CountWithoutPermission(const std::vector<DeviceListEntry>& list, const std::vector<UsbDeviceInfo>& devices,
                           const std::function<bool(const std::string& node)>& accessible)
{
    int count = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0 && list[i].device == list[i - 1].device)
            continue;  // the second interface of the same chip
        if (!accessible(UsbDeviceNode(devices[list[i].device])))
            ++count;
    }
    return count;
}

}  // namespace varnel::real
