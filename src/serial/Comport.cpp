#include "serial/Comport.h"

COMMTIMEOUTS SavedTimeouts{};
COMMTIMEOUTS NoWaitTimeouts{MAXDWORD, 0, 0, 0, 0};
DCB PortDcb{};

namespace {

HANDLE openPort(const char* path, const char* definition, COMMTIMEOUTS& saved, DCB& dcb)
{
    // Share mode 0: a port already open anywhere, this process included, is refused.
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    GetCommTimeouts(port, &saved);
    SetCommTimeouts(port, &NoWaitTimeouts);

    // The port's current settings are the base; the definition and the four
    // handshake fields below are all that change.
    dcb.DCBlength = sizeof(DCB);
    GetCommState(port, &dcb);
    BuildCommDCBA(definition, &dcb);
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;

    if (!SetCommState(port, &dcb)) {
        SetCommTimeouts(port, &saved);
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

}  // namespace

HANDLE OpenComPort(const char* path, const char* definition)
{
    return openPort(path, definition, SavedTimeouts, PortDcb);
}

HANDLE OpenComPort(const char* path, const char* definition, COMMTIMEOUTS& saved)
{
    DCB dcb{};
    return openPort(path, definition, saved, dcb);
}

void CloseComPort(HANDLE port) { CloseComPort(port, SavedTimeouts); }

void CloseComPort(HANDLE port, const COMMTIMEOUTS& saved)
{
    if (port == INVALID_HANDLE_VALUE)
        return;
    SetCommMask(port, 0);
    // Abandon a pending read only; both buffers keep their contents.
    PurgeComm(port, PURGE_RXABORT);
    // The seam's call takes a pointer it does not write through.
    COMMTIMEOUTS former = saved;
    SetCommTimeouts(port, &former);
    CloseHandle(port);
}
