#include "usb/TFtUsbDev.h"

bool TFtUsbDev::Open(const BoardAt& board)
{
    if (OpenBoard(board, &Handle) == FT_OK)
        return true;
    // Whatever the driver left in the handle is not ours to use.
    Handle = nullptr;
    return false;
}

// An object that was never opened, or whose open failed, moves no data: the
// bridge stops on that at its first transfer. Checked here so it does not
// hang on how a driver treats a zero handle.
bool TFtUsbDev::Read(void* buffer, DWORD size, DWORD* bytesRead)
{
    if (!Handle) {
        if (bytesRead)
            *bytesRead = 0;
        return false;
    }
    return FT_Read(Handle, buffer, size, bytesRead) == FT_OK;
}

bool TFtUsbDev::Write(const void* buffer, DWORD size, DWORD* bytesWritten)
{
    if (!Handle) {
        if (bytesWritten)
            *bytesWritten = 0;
        return false;
    }
    return FT_Write(Handle, const_cast<void*>(buffer), size, bytesWritten) == FT_OK;
}

bool TFtUsbDev::Close() { return FT_Close(Handle) == FT_OK; }
