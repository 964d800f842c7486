// Owner of one open D2XX device for as long as its user keeps it open. The
// user sets the line through Handle, calls Close, then deletes the object;
// deleting does not close.
#pragma once

#include "platform/d2xx.h"
#include "usb/BoardAt.h"

class TFtUsbDev {
public:
    TFtUsbDev() = default;

    // Each is true exactly when the driver reports FT_OK. Read and Write pass
    // the byte counts through untouched; short counts are the caller's call.
    bool Open(const BoardAt& board);
    bool Read(void* buffer, DWORD size, DWORD* bytesRead);
    bool Write(const void* buffer, DWORD size, DWORD* bytesWritten);
    bool Close();

    // Zero until an Open succeeds; left as it was by Close.
    FT_HANDLE Handle = nullptr;
};
