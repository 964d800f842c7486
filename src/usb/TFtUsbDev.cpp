#include "usb/TFtUsbDev.h"

bool TFtUsbDev::Open(int deviceIndex) { return FT_Open(deviceIndex, &Handle) == FT_OK; }

bool TFtUsbDev::Read(void* buffer, DWORD size, DWORD* bytesRead)
{
    // A handle that was never opened is refused by the driver itself.
    return FT_Read(Handle, buffer, size, bytesRead) == FT_OK;
}

bool TFtUsbDev::Write(const void* buffer, DWORD size, DWORD* bytesWritten)
{
    return FT_Write(Handle, const_cast<void*>(buffer), size, bytesWritten) == FT_OK;
}

bool TFtUsbDev::Close() { return FT_Close(Handle) == FT_OK; }
