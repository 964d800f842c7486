// Owner of one open D2XX device. The user calls Close before deleting it;
// deleting does not close.
#pragma once

#include "platform/d2xx.h"

class TFtUsbDev {
public:
    TFtUsbDev() = default;
    bool Open(int deviceIndex);
    bool Read(void* buffer, DWORD size, DWORD* bytesRead);
    bool Write(const void* buffer, DWORD size, DWORD* bytesWritten);
    bool Close();

    FT_HANDLE Handle = nullptr;
};
