#include "serial/Comport.h"

COMMTIMEOUTS SavedTimeouts{};
COMMTIMEOUTS NoWaitTimeouts{MAXDWORD, 0, 0, 0, 0};
DCB PortDcb{};

HANDLE OpenComPort(const char* path, const char* definition)
{
    // Share mode 0: a port already open anywhere, this process included, is refused.
    HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    GetCommTimeouts(port, &SavedTimeouts);
    SetCommTimeouts(port, &NoWaitTimeouts);

    // The port's current settings are the base; the definition and the four
    // handshake fields below are all that change.
    PortDcb.DCBlength = sizeof(DCB);
    GetCommState(port, &PortDcb);
    BuildCommDCBA(definition, &PortDcb);
    PortDcb.fOutxCtsFlow = 0;
    PortDcb.fOutxDsrFlow = 0;
    PortDcb.fDtrControl = DTR_CONTROL_ENABLE;
    PortDcb.fRtsControl = RTS_CONTROL_ENABLE;

    if (!SetCommState(port, &PortDcb)) {
        SetCommTimeouts(port, &SavedTimeouts);
        CloseHandle(port);
        return INVALID_HANDLE_VALUE;
    }
    return port;
}

void CloseComPort(HANDLE port)
{
    if (port == INVALID_HANDLE_VALUE)
        return;
    SetCommMask(port, 0);
    // Abandon a pending read only; both buffers keep their contents.
    PurgeComm(port, PURGE_RXABORT);
    SetCommTimeouts(port, &SavedTimeouts);
    CloseHandle(port);
}
