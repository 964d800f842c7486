// FTDI devices on Linux: the D2XX seam rendered on libusb-1.0 (device list,
// EEPROM words, data) and libftdi1 (opening, line settings, modem lines).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/d2xx.h"
#include "real/FtdiDeviceList.h"
#include "real/UsbWatch.h"

struct libusb_context;
struct libusb_device;
struct ftdi_context;

namespace varnel::real {

class FtdiD2xxDriver : public D2xxDriver {
public:
    // The profile's VID:PID, asked at every listing: boards programmed with
    // another vendor ID are listed too.
    using ProfileIds = std::function<std::pair<std::uint16_t, std::uint16_t>()>;

    explicit FtdiD2xxDriver(ProfileIds profileIds = {});
    ~FtdiD2xxDriver() override;
    FtdiD2xxDriver(const FtdiD2xxDriver&) = delete;
    FtdiD2xxDriver& operator=(const FtdiD2xxDriver&) = delete;

    FT_STATUS CreateDeviceInfoList(DWORD* numDevs) override;
    FT_STATUS Open(int deviceNumber, FT_HANDLE* handle) override;
    FT_STATUS Close(FT_HANDLE handle) override;
    FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* got) override;
    FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD toWrite, DWORD* done) override;
    FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) override;
    FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) override;
    FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) override;
    FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) override;
    FT_STATUS SetDtr(FT_HANDLE handle, bool on) override;
    FT_STATUS SetRts(FT_HANDLE handle, bool on) override;
    FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG* status) override;
    FT_STATUS EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override;
    FT_STATUS EE_Program(FT_HANDLE handle, const FT_PROGRAM_DATA* data) override;
    std::string LastProgramError(FT_HANDLE handle) const override;
    std::string LastProgramError() const override;  // kept for callers not yet moved: any handle's
    // The port chain from libusb (bus, then libusb_get_port_numbers), an
    // FT2232C's channel after a colon as the list gives its two entries;
    // FT_OTHER_ERROR for a device whose port chain libusb could not give.
    FT_STATUS GetLocation(int deviceNumber, std::string* location) override;
    FT_STATUS OpenByLocation(const std::string& location, FT_HANDLE* handle) override;
    FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial16,
                            char* description64) override;
    FT_STATUS GetQueueStatus(FT_HANDLE handle, DWORD* rxBytes) override;
    FT_STATUS SetLatencyTimer(FT_HANDLE handle, UCHAR ms) override;
    FT_STATUS GetLatencyTimer(FT_HANDLE handle, UCHAR* ms) override;
    // Bytes the host queue dropped when full, plus one for each packet in
    // which the chip reported an overrun of its FIFO (a lower bound there).
    FT_STATUS GetRxLost(FT_HANDLE handle, std::uint64_t* lost) override;
    // The error bits of the line status byte heading each packet from the
    // chip since the open, counted per packet.
    FT_STATUS GetLineErrors(FT_HANDLE handle, BoardLineErrors* errors) override;
    // A USB port reset: the chip re-enumerates from its EEPROM. The handle is
    // closed first (its threads stopped), so nothing of ours talks to the chip
    // while it is away. On an FT2232C it resets both channels.
    FT_STATUS CyclePort(FT_HANDLE handle) override;

    // Bus events from a udev monitor, else libusb's hot-plug (UsbWatch),
    // made at the first call; -1 when neither can be had.
    int EventDescriptor() override;
    std::vector<UsbEvent> TakeEvents() override;
    // Devices of class 9: the serial number from the hub's string
    // descriptor, its ports from its hub descriptor; from sysfs when the hub
    // cannot be opened.
    std::vector<UsbHubSeen> ListHubs() override;
    // A board that arrived less than kSettleMs ago may refuse an open while
    // udev sets its node's permissions or the kernel's serial driver lets go:
    // Open and OpenByLocation try again, with back-off, until that much time
    // has passed since its arrival; a board on the bus for longer fails at once.
    static constexpr int kSettleMs = 2000;
    std::string LastOpenError() const override;

    // Devices of the last list whose USB device node this process may not
    // read and write: present, but every open would fail.
    int DevicesWithoutPermission() const;

    // Where the operator is told, once per run, that devices are present but
    // not accessible. A problem seen before a receiver is set is handed over
    // when it is set.
    void SetPermissionNotice(std::function<void(const std::string&)> notice);
    static const char* PermissionNoticeText();

private:
    // Every call may come from any thread. One lock covers the device list
    // and the handle table, and is held only to look things up: a call holds
    // its device, counted, and waits for data or EEPROM words without the
    // lock, so a slow board stalls neither a listing nor other boards. A
    // close takes the device out of the table, ends the calls still waiting
    // on it and waits for them to let go before the device goes. Calls on
    // one device that talk to the chip take turns on its own lock.
    struct Device;
    using DevicePtr = std::shared_ptr<Device>;
    DevicePtr find(FT_HANDLE handle) const;
    DevicePtr take(FT_HANDLE handle);
    // An open device that is still there: FT_OK, else the status every call gives.
    FT_STATUS live(FT_HANDLE handle, DevicePtr& d) const;
    bool ensureContext();                                // with the lock
    std::vector<UsbDeviceInfo> describeBus();            // with the lock
    std::pair<std::uint16_t, std::uint16_t> profileIds() const;
    // Why one try to open failed: worth another try while the board settles, or not.
    struct OpenFailure {
        enum Kind { None, Access, Busy, OwnHandle, Gone, Other } kind = None;
        std::string detail;
    };
    FT_STATUS openEntry(const DeviceListEntry& entry, const UsbDeviceInfo& info, FT_HANDLE* handle,
                        OpenFailure& why);
    static OpenFailure classifyOpenFailure(int ftdiStatus, libusb_device* target, struct ftdi_context* ftdi);
    FT_STATUS openSettling(const DeviceListEntry& entry, const UsbDeviceInfo& info, FT_HANDLE* handle);
    void noteSeenLocked(const std::vector<UsbDeviceInfo>& devices);  // arrival times of the devices listed
    void setOpenError(std::string why) const;
    void setProgramError(FT_HANDLE handle, const std::string& why);

    ProfileIds m_profileIds;
    mutable std::mutex m_mutex;  // everything below but the notice
    libusb_context* m_usb = nullptr;
    std::vector<UsbDeviceInfo> m_devices;   // of the last listing
    std::vector<DeviceListEntry> m_list;    // indexes given to FT_Open
    int m_withoutPermission = 0;
    std::map<std::uintptr_t, DevicePtr> m_open;
    std::uintptr_t m_nextHandle = 0x1000;
    std::string m_lastProgramError;  // of any handle
    std::mutex m_noticeMutex;
    OnceNotice m_notice;
    // When each device was first listed at its location (by its address):
    // a new address there is a new arrival.
    struct Seen {
        std::uint8_t address = 0;
        std::chrono::steady_clock::time_point since;
    };
    std::map<std::string, Seen> m_seen;
    const std::uint64_t m_serial;  // tells this driver's per-thread open errors from an earlier one's
    std::mutex m_watchMutex;
    bool m_watchTried = false;
    std::unique_ptr<UsbWatch> m_watch;
};

}  // namespace varnel::real
