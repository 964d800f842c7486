// Boards coming and going on the USB bus, heard without polling: a udev
// monitor of USB devices, or libusb's hot-plug on a context of its own where
// no udev monitor can be made (a container without the netlink socket).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/d2xx.h"

struct udev;
struct udev_monitor;
struct libusb_context;

namespace varnel::real {

class UsbWatch {
public:
    enum class Source { None, Udev, Hotplug };

    UsbWatch();
    ~UsbWatch();
    UsbWatch(const UsbWatch&) = delete;
    UsbWatch& operator=(const UsbWatch&) = delete;

    Source From() const { return m_source; }
    // Readable while events wait; -1 when neither way works.
    int Descriptor() const { return m_fd; }
    // The events waiting now, oldest first; never blocks. One thread at a time.
    std::vector<UsbEvent> Take();

    // The location of a udev "usb_device" as the driver names it: "1-1.4"
    // as it is, a root hub "usbN" as "N-0"; empty for anything else.
    static std::string LocationOfSysname(const std::string& sysname);

private:
    bool watchUdev();
    bool watchHotplug();
    void takeUdev(std::vector<UsbEvent>& events);
    struct Callbacks;  // libusb's, with its types

    Source m_source = Source::None;
    int m_fd = -1;
    udev* m_udev = nullptr;
    udev_monitor* m_monitor = nullptr;
    libusb_context* m_usb = nullptr;
    int m_hotplug = 0;
    std::mutex m_mutex;              // the events the hot-plug callback heard
    std::vector<UsbEvent> m_heard;
};

}  // namespace varnel::real
