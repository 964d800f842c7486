/*
 * Sends the FT_* calls and their varnel companions to the one driver held in slot(), and defines
 * the answers given when no device exists or a driver lacks an operation. Until a driver is
 * installed, the slot holds a NoDeviceD2xxDriver, which lists no boards and refuses to open one.
 * The forwarders keep no state and check nothing: arguments, handles and statuses pass straight
 * through, so what a bad handle or a null pointer does is up to the driver.
 */
#include "platform/d2xx.h"

namespace varnel {

namespace {
// The static is created once, on first use, but replacing the pointer takes no lock; that is why a
// driver goes in before other threads call.
std::shared_ptr<D2xxDriver>& slot()
{
    static std::shared_ptr<D2xxDriver> driver = std::make_shared<NoDeviceD2xxDriver>();
    return driver;
}
}  // namespace

std::shared_ptr<D2xxDriver> InstallD2xxDriver(std::shared_ptr<D2xxDriver> driver)
{
    if (!driver)
        driver = std::make_shared<NoDeviceD2xxDriver>();
    // The returned copy keeps the old driver alive for the caller to put back later. Handles are
    // not tracked: one opened earlier goes to whichever driver is installed at the time of the
    // call.
    auto previous = slot();
    slot() = std::move(driver);
    return previous;
}

// The reference does not share ownership, so it is good only while the driver stays installed or
// someone else holds it.
D2xxDriver& CurrentD2xxDriver() { return *slot(); }

std::string LastProgramError(FT_HANDLE handle) { return slot()->LastProgramError(handle); }
std::string LastProgramError() { return slot()->LastProgramError(); }

FT_STATUS DeviceLocation(int deviceNumber, std::string* location)
{
    return CurrentD2xxDriver().GetLocation(deviceNumber, location);
}

FT_STATUS OpenDeviceAt(const std::string& location, FT_HANDLE* handle)
{
    return CurrentD2xxDriver().OpenByLocation(location, handle);
}

int DeviceEventDescriptor() { return CurrentD2xxDriver().EventDescriptor(); }
std::vector<UsbEvent> TakeDeviceEvents() { return CurrentD2xxDriver().TakeEvents(); }
std::vector<UsbHubSeen> DeviceHubs() { return CurrentD2xxDriver().ListHubs(); }
std::string LastOpenError() { return CurrentD2xxDriver().LastOpenError(); }

// Default for drivers that know no locations. The text is emptied so that a caller cannot take an
// earlier board's location for this one's.
FT_STATUS D2xxDriver::GetLocation(int, std::string* location)
{
    if (location)
        location->clear();
    return FT_NOT_SUPPORTED;
}

FT_STATUS D2xxDriver::OpenByLocation(const std::string&, FT_HANDLE* handle)
{
    if (handle)
        *handle = nullptr;
    return FT_NOT_SUPPORTED;
}

// No boards is a valid answer, not a failure: the count is 0 and the status FT_OK. Open is where
// the absence becomes an error.
FT_STATUS NoDeviceD2xxDriver::CreateDeviceInfoList(DWORD* numDevs)
{
    if (numDevs)
        *numDevs = 0;
    return FT_OK;
}

FT_STATUS NoDeviceD2xxDriver::Open(int, FT_HANDLE* handle)
{
    if (handle)
        *handle = nullptr;
    return FT_DEVICE_NOT_FOUND;
}

FT_STATUS NoDeviceD2xxDriver::Read(FT_HANDLE, void*, DWORD, DWORD* got)
{
    // Zeroed even on failure, so a caller that looks at the count alone handles no bytes. Write
    // does the same.
    if (got)
        *got = 0;
    return FT_INVALID_HANDLE;
}

FT_STATUS NoDeviceD2xxDriver::Write(FT_HANDLE, const void*, DWORD, DWORD* done)
{
    if (done)
        *done = 0;
    return FT_INVALID_HANDLE;
}

// Default of the base class. NoDeviceD2xxDriver inherits it, so with no driver installed this call
// gives FT_NOT_SUPPORTED, not the FT_INVALID_HANDLE of Read and Write.
FT_STATUS D2xxDriver::GetQueueStatus(FT_HANDLE, DWORD* rxBytes)
{
    if (rxBytes)
        *rxBytes = 0;
    return FT_NOT_SUPPORTED;
}

FT_STATUS DeviceRxLost(FT_HANDLE h, std::uint64_t* lost) { return CurrentD2xxDriver().GetRxLost(h, lost); }
FT_STATUS DeviceLineErrors(FT_HANDLE h, BoardLineErrors* errors) { return CurrentD2xxDriver().GetLineErrors(h, errors); }
FT_STATUS CycleDevicePort(FT_HANDLE h) { return CurrentD2xxDriver().CyclePort(h); }

}  // namespace varnel

using varnel::CurrentD2xxDriver;

FT_STATUS FT_CreateDeviceInfoList(LPDWORD n) { return CurrentD2xxDriver().CreateDeviceInfoList(n); }
FT_STATUS FT_Open(int i, FT_HANDLE* h) { return CurrentD2xxDriver().Open(i, h); }
FT_STATUS FT_Close(FT_HANDLE h) { return CurrentD2xxDriver().Close(h); }
FT_STATUS FT_Read(FT_HANDLE h, void* b, DWORD n, LPDWORD got) { return CurrentD2xxDriver().Read(h, b, n, got); }
FT_STATUS FT_Write(FT_HANDLE h, void* b, DWORD n, LPDWORD done) { return CurrentD2xxDriver().Write(h, b, n, done); }
FT_STATUS FT_SetBaudRate(FT_HANDLE h, ULONG baud) { return CurrentD2xxDriver().SetBaudRate(h, baud); }
FT_STATUS FT_SetDataCharacteristics(FT_HANDLE h, UCHAR w, UCHAR s, UCHAR p)
{
    return CurrentD2xxDriver().SetDataCharacteristics(h, w, s, p);
}
FT_STATUS FT_SetFlowControl(FT_HANDLE h, USHORT f, UCHAR on, UCHAR off)
{
    return CurrentD2xxDriver().SetFlowControl(h, f, on, off);
}
FT_STATUS FT_SetTimeouts(FT_HANDLE h, ULONG r, ULONG w) { return CurrentD2xxDriver().SetTimeouts(h, r, w); }
// The set and clear calls for DTR, and likewise for RTS, meet in one driver method that takes the
// level wanted.
FT_STATUS FT_SetDtr(FT_HANDLE h) { return CurrentD2xxDriver().SetDtr(h, true); }
FT_STATUS FT_ClrDtr(FT_HANDLE h) { return CurrentD2xxDriver().SetDtr(h, false); }
FT_STATUS FT_SetRts(FT_HANDLE h) { return CurrentD2xxDriver().SetRts(h, true); }
FT_STATUS FT_ClrRts(FT_HANDLE h) { return CurrentD2xxDriver().SetRts(h, false); }
FT_STATUS FT_GetModemStatus(FT_HANDLE h, ULONG* s) { return CurrentD2xxDriver().GetModemStatus(h, s); }
FT_STATUS FT_EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d) { return CurrentD2xxDriver().EE_Read(h, d); }
FT_STATUS FT_EE_Program(FT_HANDLE h, FT_PROGRAM_DATA* d) { return CurrentD2xxDriver().EE_Program(h, d); }
// The last argument is ignored. No buffer sizes are passed on, so both text buffers must have room
// for what the driver writes.
FT_STATUS FT_GetDeviceInfo(FT_HANDLE h, FT_DEVICE* t, LPDWORD id, char* s, char* d, void*)
{
    return CurrentD2xxDriver().GetDeviceInfo(h, t, id, s, d);
}
FT_STATUS FT_GetQueueStatus(FT_HANDLE h, LPDWORD n) { return CurrentD2xxDriver().GetQueueStatus(h, n); }
FT_STATUS FT_SetLatencyTimer(FT_HANDLE h, UCHAR ms) { return CurrentD2xxDriver().SetLatencyTimer(h, ms); }
FT_STATUS FT_GetLatencyTimer(FT_HANDLE h, UCHAR* ms) { return CurrentD2xxDriver().GetLatencyTimer(h, ms); }
