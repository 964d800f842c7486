// FTDI devices on Linux: the D2XX seam rendered on libusb-1.0 (device list,
// EEPROM words, data) and libftdi1 (opening, line settings, modem lines).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/d2xx.h"
#include "real/FtdiDeviceList.h"

struct libusb_context;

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
    std::string LastProgramError() const override { return m_lastProgramError; }
    FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial16,
                            char* description64) override;

    // Devices of the last list whose USB device node this process may not
    // read and write: present, but every open would fail.
    int DevicesWithoutPermission() const;

    // Where the operator is told, once per run, that devices are present but
    // not accessible. A problem seen before a receiver is set is handed over
    // when it is set.
    void SetPermissionNotice(std::function<void(const std::string&)> notice);
    static const char* PermissionNoticeText();

private:
    struct Device;
    Device* find(FT_HANDLE handle);
    // An open device that is still there: FT_OK, else the status every call gives.
    FT_STATUS live(FT_HANDLE handle, Device*& d);
    bool ensureContext();

    ProfileIds m_profileIds;
    libusb_context* m_usb = nullptr;
    bool m_usbFailed = false;
    std::vector<UsbDeviceInfo> m_devices;   // of the last listing
    std::vector<DeviceListEntry> m_list;    // indexes given to FT_Open
    int m_withoutPermission = 0;
    std::map<std::uintptr_t, std::unique_ptr<Device>> m_open;
    std::uintptr_t m_nextHandle = 0x1000;
    OnceNotice m_notice;
    std::string m_lastProgramError;
};

}  // namespace varnel::real
