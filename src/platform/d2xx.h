// D2XX operations as the station uses them. Our own declarations; every call
// forwards to the driver installed at start-up (simulated bench or real USB).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using UCHAR = std::uint8_t;
using ULONG = std::uint32_t;
using USHORT = std::uint16_t;
using LPDWORD = DWORD*;

using FT_STATUS = ULONG;
using FT_HANDLE = void*;
using FT_DEVICE = ULONG;

enum : FT_STATUS {
    FT_OK = 0,
    FT_INVALID_HANDLE = 1,
    FT_DEVICE_NOT_FOUND = 2,
    FT_DEVICE_NOT_OPENED = 3,
    FT_IO_ERROR = 4,
    FT_INSUFFICIENT_RESOURCES = 5,
    FT_INVALID_PARAMETER = 6,
    FT_INVALID_BAUD_RATE = 7,
    FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
    FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
    FT_FAILED_TO_WRITE_DEVICE = 10,
    FT_EEPROM_READ_FAILED = 11,
    FT_EEPROM_WRITE_FAILED = 12,
    FT_EEPROM_ERASE_FAILED = 13,
    FT_EEPROM_NOT_PRESENT = 14,
    FT_EEPROM_NOT_PROGRAMMED = 15,
    FT_INVALID_ARGS = 16,
    FT_NOT_SUPPORTED = 17,
    FT_OTHER_ERROR = 18,
};

// Chip type codes returned by FT_GetDeviceInfo.
enum : FT_DEVICE {
    FT_DEVICE_BM = 0,
    FT_DEVICE_AM = 1,
    FT_DEVICE_100AX = 2,
    FT_DEVICE_UNKNOWN = 3,
    FT_DEVICE_2232C = 4,
    FT_DEVICE_232R = 5,
};

// Modem status bits (low byte of FT_GetModemStatus).
constexpr ULONG FT_MODEM_STATUS_CTS = 0x10;
constexpr ULONG FT_MODEM_STATUS_DSR = 0x20;

// EEPROM record, version 2 layout. The four text fields point at
// caller-owned buffers; FT_EE_Read writes the device's texts into them.
struct FT_PROGRAM_DATA {
    DWORD Signature1;  // 0x00000000
    DWORD Signature2;  // 0xFFFFFFFF
    DWORD Version;     // 2
    WORD VendorId;
    WORD ProductId;
    char* Manufacturer;
    char* ManufacturerId;
    char* Description;
    char* SerialNumber;
    WORD MaxPower;  // mA
    WORD PnP;
    WORD SelfPowered;
    WORD RemoteWakeup;
    // BM extension
    UCHAR Rev4;
    UCHAR IsoIn;
    UCHAR IsoOut;
    UCHAR PullDownEnable;
    UCHAR SerNumEnable;
    UCHAR USBVersionEnable;
    WORD USBVersion;
    // FT2232C extension
    UCHAR Rev5;
    UCHAR IsoInA;
    UCHAR IsoInB;
    UCHAR IsoOutA;
    UCHAR IsoOutB;
    UCHAR PullDownEnable5;
    UCHAR SerNumEnable5;
    UCHAR USBVersionEnable5;
    WORD USBVersion5;
    UCHAR AIsHighCurrent;
    UCHAR BIsHighCurrent;
    UCHAR IFAIsFifo;
    UCHAR IFAIsFifoTar;
    UCHAR IFAIsFastSer;
    UCHAR AIsVCP;
    UCHAR IFBIsFifo;
    UCHAR IFBIsFifoTar;
    UCHAR IFBIsFastSer;
    UCHAR BIsVCP;
    // FT232R extension
    UCHAR UseExtOsc;
    UCHAR HighDriveIOs;
    UCHAR EndpointSize;
    UCHAR PullDownEnableR;
    UCHAR SerNumEnableR;
    UCHAR InvertTXD;
    UCHAR InvertRXD;
    UCHAR InvertRTS;
    UCHAR InvertCTS;
    UCHAR InvertDTR;
    UCHAR InvertDSR;
    UCHAR InvertDCD;
    UCHAR InvertRI;
    UCHAR Cbus0;
    UCHAR Cbus1;
    UCHAR Cbus2;
    UCHAR Cbus3;
    UCHAR Cbus4;
    UCHAR RIsVCP;  // last byte of the FT232R extension: driver selection
};

// Capacity of each text buffer the record points at (79 characters + NUL).
constexpr int FT_TEXT_BUFFER_SIZE = 80;

// The operations, with the platform's names. They forward to the installed
// driver; with no driver installed they fail with FT_DEVICE_NOT_FOUND.
FT_STATUS FT_CreateDeviceInfoList(LPDWORD lpdwNumDevs);
FT_STATUS FT_Open(int deviceNumber, FT_HANDLE* pHandle);
FT_STATUS FT_Close(FT_HANDLE ftHandle);
FT_STATUS FT_Read(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToRead, LPDWORD lpdwBytesReturned);
FT_STATUS FT_Write(FT_HANDLE ftHandle, void* lpBuffer, DWORD dwBytesToWrite, LPDWORD lpdwBytesWritten);
FT_STATUS FT_SetBaudRate(FT_HANDLE ftHandle, ULONG baudRate);
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE ftHandle, UCHAR wordLength, UCHAR stopBits, UCHAR parity);
FT_STATUS FT_SetFlowControl(FT_HANDLE ftHandle, USHORT flowControl, UCHAR xon, UCHAR xoff);
FT_STATUS FT_SetTimeouts(FT_HANDLE ftHandle, ULONG readTimeout, ULONG writeTimeout);
FT_STATUS FT_SetDtr(FT_HANDLE ftHandle);
FT_STATUS FT_ClrDtr(FT_HANDLE ftHandle);
FT_STATUS FT_SetRts(FT_HANDLE ftHandle);
FT_STATUS FT_ClrRts(FT_HANDLE ftHandle);
FT_STATUS FT_GetModemStatus(FT_HANDLE ftHandle, ULONG* pModemStatus);
FT_STATUS FT_EE_Read(FT_HANDLE ftHandle, FT_PROGRAM_DATA* pData);
FT_STATUS FT_EE_Program(FT_HANDLE ftHandle, FT_PROGRAM_DATA* pData);
FT_STATUS FT_GetDeviceInfo(FT_HANDLE ftHandle, FT_DEVICE* pftType, LPDWORD lpdwID, char* pcSerialNumber,
                           char* pcDescription, void* pvDummy);
FT_STATUS FT_GetQueueStatus(FT_HANDLE ftHandle, LPDWORD lpdwAmountInRxQueue);
FT_STATUS FT_SetLatencyTimer(FT_HANDLE ftHandle, UCHAR ucLatency);
FT_STATUS FT_GetLatencyTimer(FT_HANDLE ftHandle, UCHAR* pucLatency);

namespace varnel {

// A board arrived at or left a USB location ("1-1.4", see GetLocation).
struct UsbEvent {
    bool arrived = false;
    std::string location;
};

// A hub on the bus: where it sits, its identity, its number of ports.
struct UsbHubSeen {
    std::string location;  // port chain of the hub itself ("1-3"; a root hub: "1-0")
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;    // empty: the hub has none
    int ports = 0;
};

// Line errors the chip reported on its receive side since the device was
// opened: the status bytes of each packet it sends carry overrun, parity,
// framing and break bits.
struct BoardLineErrors {
    std::uint64_t overrun = 0;
    std::uint64_t parity = 0;
    std::uint64_t framing = 0;
    std::uint64_t breaks = 0;
};

// What a D2XX driver implements. One instance is installed per process.
class D2xxDriver {
public:
    virtual ~D2xxDriver() = default;
    virtual FT_STATUS CreateDeviceInfoList(DWORD* numDevs) = 0;
    virtual FT_STATUS Open(int deviceNumber, FT_HANDLE* handle) = 0;
    virtual FT_STATUS Close(FT_HANDLE handle) = 0;
    virtual FT_STATUS Read(FT_HANDLE handle, void* buffer, DWORD toRead, DWORD* got) = 0;
    virtual FT_STATUS Write(FT_HANDLE handle, const void* buffer, DWORD toWrite, DWORD* done) = 0;
    virtual FT_STATUS SetBaudRate(FT_HANDLE handle, ULONG baud) = 0;
    virtual FT_STATUS SetDataCharacteristics(FT_HANDLE handle, UCHAR wordLength, UCHAR stopBits, UCHAR parity) = 0;
    virtual FT_STATUS SetFlowControl(FT_HANDLE handle, USHORT flow, UCHAR xon, UCHAR xoff) = 0;
    virtual FT_STATUS SetTimeouts(FT_HANDLE handle, ULONG readMs, ULONG writeMs) = 0;
    virtual FT_STATUS SetDtr(FT_HANDLE handle, bool on) = 0;
    virtual FT_STATUS SetRts(FT_HANDLE handle, bool on) = 0;
    virtual FT_STATUS GetModemStatus(FT_HANDLE handle, ULONG* status) = 0;
    virtual FT_STATUS EE_Read(FT_HANDLE handle, FT_PROGRAM_DATA* data) = 0;
    virtual FT_STATUS EE_Program(FT_HANDLE handle, const FT_PROGRAM_DATA* data) = 0;
    virtual FT_STATUS GetDeviceInfo(FT_HANDLE handle, FT_DEVICE* type, DWORD* id, char* serial16,
                                    char* description64) = 0;
    // Bytes waiting in the receive queue; the latency timer (ms) after which
    // the chip hands over a part-filled packet. A driver without them says
    // FT_NOT_SUPPORTED.
    virtual FT_STATUS GetQueueStatus(FT_HANDLE, DWORD* rxBytes);
    virtual FT_STATUS SetLatencyTimer(FT_HANDLE, UCHAR) { return FT_NOT_SUPPORTED; }
    virtual FT_STATUS GetLatencyTimer(FT_HANDLE, UCHAR*) { return FT_NOT_SUPPORTED; }
    // Our extension: received bytes the driver or the chip had to drop since
    // the device was opened because a buffer was full, as far as the driver
    // can tell. FT_NOT_SUPPORTED when it cannot tell at all.
    virtual FT_STATUS GetRxLost(FT_HANDLE, std::uint64_t*) { return FT_NOT_SUPPORTED; }
    // Our own addition to the D2XX calls, whose statuses say little: why the
    // last EE_Program on this handle failed, in words for the operator
    // ("manufacturer, description and serial need 52 characters, the chip
    // holds 46"); empty when the driver knows no more than the status, the
    // call succeeded, or the handle is closed. Boards programmed on several
    // threads each get their own reason.
    virtual std::string LastProgramError(FT_HANDLE) const { return {}; }
    // The same for the last EE_Program on any handle. Kept for callers not
    // yet moved to the form above; with several threads programming it may
    // give another board's reason.
    virtual std::string LastProgramError() const { return {}; }
    // Our extension: where a board sits, its USB port chain as the kernel
    // names it ("1-1.4": bus 1, port 1, then port 4 of the hub below), with
    // the channel after a colon for a chip of two ("1-1.4:A"). A location
    // stays the board's while it stays in its socket, whatever the order of
    // the list. GetLocation gives that of the device at an index of the last
    // device list; OpenByLocation opens the board sitting there now, as the
    // bus stands at the call (FT_DEVICE_NOT_FOUND when none does).
    virtual FT_STATUS GetLocation(int, std::string* location);
    virtual FT_STATUS OpenByLocation(const std::string&, FT_HANDLE* handle);

    // Our extension: the bus tells when boards come and go. EventDescriptor
    // is a descriptor that turns readable when events wait (-1: this driver
    // cannot tell, the station only polls); TakeEvents takes them without
    // blocking. Events may come doubled or without their pair: they are a
    // hint to look at the bus again, never a count.
    virtual int EventDescriptor() { return -1; }
    virtual std::vector<UsbEvent> TakeEvents() { return {}; }
    // The hubs on the bus, for slots named below a fixture's hub.
    virtual std::vector<UsbHubSeen> ListHubs() { return {}; }
    // Why the last Open or OpenByLocation on the calling thread failed, in
    // words for the operator; empty when it succeeded or nothing more is known.
    virtual std::string LastOpenError() const { return {}; }
    // Our extension: the board's own line-error counts (see BoardLineErrors);
    // FT_NOT_SUPPORTED when the driver cannot tell.
    virtual FT_STATUS GetLineErrors(FT_HANDLE, BoardLineErrors*) { return FT_NOT_SUPPORTED; }
    // Our extension: resets the board as a replug would (a USB port reset
    // and a fresh enumeration, so the chip reloads its EEPROM). The handle
    // is closed by the call, whatever it returns; the board is found again
    // with OpenByLocation once it is back. FT_NOT_SUPPORTED where the chip
    // or the driver cannot do it.
    virtual FT_STATUS CyclePort(FT_HANDLE) { return FT_NOT_SUPPORTED; }
};

// A driver with no devices: every list is empty, every open fails.
class NoDeviceD2xxDriver : public D2xxDriver {
public:
    FT_STATUS CreateDeviceInfoList(DWORD* numDevs) override;
    FT_STATUS Open(int, FT_HANDLE* handle) override;
    FT_STATUS Close(FT_HANDLE) override { return FT_INVALID_HANDLE; }
    FT_STATUS Read(FT_HANDLE, void*, DWORD, DWORD* got) override;
    FT_STATUS Write(FT_HANDLE, const void*, DWORD, DWORD* done) override;
    FT_STATUS SetBaudRate(FT_HANDLE, ULONG) override { return FT_INVALID_HANDLE; }
    FT_STATUS SetDataCharacteristics(FT_HANDLE, UCHAR, UCHAR, UCHAR) override { return FT_INVALID_HANDLE; }
    FT_STATUS SetFlowControl(FT_HANDLE, USHORT, UCHAR, UCHAR) override { return FT_INVALID_HANDLE; }
    FT_STATUS SetTimeouts(FT_HANDLE, ULONG, ULONG) override { return FT_INVALID_HANDLE; }
    FT_STATUS SetDtr(FT_HANDLE, bool) override { return FT_INVALID_HANDLE; }
    FT_STATUS SetRts(FT_HANDLE, bool) override { return FT_INVALID_HANDLE; }
    FT_STATUS GetModemStatus(FT_HANDLE, ULONG*) override { return FT_INVALID_HANDLE; }
    FT_STATUS EE_Read(FT_HANDLE, FT_PROGRAM_DATA*) override { return FT_INVALID_HANDLE; }
    FT_STATUS EE_Program(FT_HANDLE, const FT_PROGRAM_DATA*) override { return FT_INVALID_HANDLE; }
    FT_STATUS GetDeviceInfo(FT_HANDLE, FT_DEVICE*, DWORD*, char*, char*) override { return FT_INVALID_HANDLE; }
};

// Passes every call on to another driver. Wrappers that watch or change a
// few calls (tests, the benchmark) derive from it and override only those.
class ForwardingD2xxDriver : public D2xxDriver {
public:
    explicit ForwardingD2xxDriver(std::shared_ptr<D2xxDriver> inner) : m_inner(std::move(inner)) {}
    FT_STATUS CreateDeviceInfoList(DWORD* n) override { return m_inner->CreateDeviceInfoList(n); }
    FT_STATUS Open(int i, FT_HANDLE* h) override { return m_inner->Open(i, h); }
    FT_STATUS Close(FT_HANDLE h) override { return m_inner->Close(h); }
    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override { return m_inner->Read(h, b, n, got); }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        return m_inner->Write(h, b, n, done);
    }
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) override { return m_inner->SetBaudRate(h, baud); }
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR w, UCHAR s, UCHAR p) override
    {
        return m_inner->SetDataCharacteristics(h, w, s, p);
    }
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT f, UCHAR on, UCHAR off) override
    {
        return m_inner->SetFlowControl(h, f, on, off);
    }
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG r, ULONG w) override { return m_inner->SetTimeouts(h, r, w); }
    FT_STATUS SetDtr(FT_HANDLE h, bool on) override { return m_inner->SetDtr(h, on); }
    FT_STATUS SetRts(FT_HANDLE h, bool on) override { return m_inner->SetRts(h, on); }
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* s) override { return m_inner->GetModemStatus(h, s); }
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d) override { return m_inner->EE_Read(h, d); }
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d) override { return m_inner->EE_Program(h, d); }
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* t, DWORD* id, char* s, char* d) override
    {
        return m_inner->GetDeviceInfo(h, t, id, s, d);
    }
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) override { return m_inner->GetQueueStatus(h, n); }
    FT_STATUS SetLatencyTimer(FT_HANDLE h, UCHAR ms) override { return m_inner->SetLatencyTimer(h, ms); }
    FT_STATUS GetLatencyTimer(FT_HANDLE h, UCHAR* ms) override { return m_inner->GetLatencyTimer(h, ms); }
    FT_STATUS GetRxLost(FT_HANDLE h, std::uint64_t* n) override { return m_inner->GetRxLost(h, n); }
    std::string LastProgramError(FT_HANDLE h) const override { return m_inner->LastProgramError(h); }
    std::string LastProgramError() const override { return m_inner->LastProgramError(); }
    FT_STATUS GetLocation(int i, std::string* l) override { return m_inner->GetLocation(i, l); }
    FT_STATUS OpenByLocation(const std::string& l, FT_HANDLE* h) override { return m_inner->OpenByLocation(l, h); }
    int EventDescriptor() override { return m_inner->EventDescriptor(); }
    std::vector<UsbEvent> TakeEvents() override { return m_inner->TakeEvents(); }
    std::vector<UsbHubSeen> ListHubs() override { return m_inner->ListHubs(); }
    std::string LastOpenError() const override { return m_inner->LastOpenError(); }
    FT_STATUS GetLineErrors(FT_HANDLE h, BoardLineErrors* e) override { return m_inner->GetLineErrors(h, e); }
    FT_STATUS CyclePort(FT_HANDLE h) override { return m_inner->CyclePort(h); }

protected:
    std::shared_ptr<D2xxDriver> m_inner;
};

// Installs the driver the FT_* calls forward to and returns the previous one.
// Passing nullptr restores the no-device driver. Installed at start, before
// other threads call: the calls themselves may come from any thread, each
// driver being safe for that.
std::shared_ptr<D2xxDriver> InstallD2xxDriver(std::shared_ptr<D2xxDriver> driver);
D2xxDriver& CurrentD2xxDriver();

// The lost-byte count of the installed driver (see D2xxDriver::GetRxLost).
FT_STATUS DeviceRxLost(FT_HANDLE handle, std::uint64_t* lost);

// The installed driver's LastProgramError for a handle.
std::string LastProgramError(FT_HANDLE handle);
// The installed driver's LastProgramError of any handle, kept for callers not
// yet moved to the form above.
std::string LastProgramError();

// The installed driver's GetLocation and OpenByLocation (see D2xxDriver).
FT_STATUS DeviceLocation(int deviceNumber, std::string* location);
FT_STATUS OpenDeviceAt(const std::string& location, FT_HANDLE* handle);

// The installed driver's bus events, hubs and open-failure reason (see D2xxDriver).
int DeviceEventDescriptor();
std::vector<UsbEvent> TakeDeviceEvents();
std::vector<UsbHubSeen> DeviceHubs();
std::string LastOpenError();

// The installed driver's GetLineErrors and CyclePort (see D2xxDriver).
FT_STATUS DeviceLineErrors(FT_HANDLE handle, BoardLineErrors* errors);
FT_STATUS CycleDevicePort(FT_HANDLE handle);

}  // namespace varnel
