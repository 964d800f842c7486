// Which USB devices the station lists, in which order, and as which chip:
// pure functions over device descriptions, so that they are testable
// without USB.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/d2xx.h"

namespace varnel::real {

constexpr std::uint16_t kFtdiVendorId = 0x0403;

// What the bus tells about one device, before it is opened.
struct UsbDeviceInfo {
    std::uint8_t bus = 0;
    std::vector<std::uint8_t> portPath;  // hub ports from the root hub down
    std::uint8_t address = 0;
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t serialIndex = 0;  // iSerialNumber
};

// One entry of the station's device list.
struct DeviceListEntry {
    std::size_t device = 0;  // index into the descriptions given
    int channel = 0;         // 0: the chip's only interface; 1, 2: FT2232C interface A, B
    FT_DEVICE chip = FT_DEVICE_UNKNOWN;
};

// The chip type code from the release number: 0x200 AM (BM when the device
// has no serial number string), 0x400 BM, 0x500 FT2232C, 0x600 FT232R, any
// other: FT_DEVICE_UNKNOWN.
FT_DEVICE ChipTypeOf(std::uint16_t bcdDevice, std::uint8_t serialIndex);

// Every device with the chip maker's vendor ID (any product ID: programmed
// boards carry their own), and every device with the loaded profile's
// VID:PID (0:0 matches nothing), ordered by bus and then port path; an
// FT2232C gives one entry per interface, A before B.
std::vector<DeviceListEntry> BuildDeviceList(const std::vector<UsbDeviceInfo>& devices, std::uint16_t profileVendorId,
                                             std::uint16_t profileProductId);

// Where the device sits, as the kernel names its port chain: "1-1.4" (bus 1,
// root port 1, port 4 of the hub below); the interface of an FT2232C entry
// after a colon ("1-1.4:A", "1-1.4:B"). Empty when the bus gave no ports.
std::string UsbLocation(const UsbDeviceInfo& device, int channel);

// The device node usbfs gives the device: /dev/bus/usb/BBB/DDD.
std::string UsbDeviceNode(const UsbDeviceInfo& device);

// Listed chips (an FT2232C once) whose device node `accessible` refuses.
int CountWithoutPermission(const std::vector<DeviceListEntry>& list, const std::vector<UsbDeviceInfo>& devices,
                           const std::function<bool(const std::string& node)>& accessible);

// A message for the operator given at most once per run, held back until
// someone is there to receive it.
class OnceNotice {
public:
    void Raise(const std::string& text)
    {
        if (m_given || m_due)
            return;
        m_due = true;
        m_text = text;
        deliver();
    }
    void SetReceiver(std::function<void(const std::string&)> receiver)
    {
        m_receiver = std::move(receiver);
        deliver();
    }

private:
    void deliver()
    {
        if (m_due && m_receiver) {
            m_due = false;
            m_given = true;
            m_receiver(m_text);
        }
    }
    std::function<void(const std::string&)> m_receiver;
    std::string m_text;
    bool m_due = false;
    bool m_given = false;
};

}  // namespace varnel::real
