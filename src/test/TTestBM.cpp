#include "test/TTestBM.h"

#include <cstring>

#include "usb/TFtUsbDev.h"

namespace {

// Moves n bytes in as many calls of move(offset, count, &moved) as it takes.
// A failed call, or one that moved nothing, ends the transfer unfinished.
template <typename Move>
bool MoveAll(DWORD n, Move move)
{
    DWORD done = 0;
    while (done < n) {
        DWORD part = 0;
        if (!move(done, n - done, &part))
            return false;
        if (part == 0)
            return false;
        done += part;
    }
    return true;
}

}  // namespace

TTestBM::TTestBM(const std::string& portName, const BoardAt& board)
{
    // Exclusive, synchronous open; the port keeps its own line settings and
    // time-outs until a speed set-up.
    ComHandle = CreateFileA(varnel::ComPortDevicePath(portName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (ComHandle == INVALID_HANDLE_VALUE)
        return;
    UsbDev = std::make_unique<TFtUsbDev>();
    if (UsbDev->Open(board))
        Ready = 1;
}

TTestBM::~TTestBM()
{
    if (Ready == 1) {
        ClearComRts();
        ClearComDtr();
        CloseHandle(ComHandle);
        UsbDev->Close();
        UsbDev.reset();
        Ready = 0;
        return;
    }
    // Never ready: the device was not opened, so it is not closed.
    if (ComHandle != INVALID_HANDLE_VALUE)
        CloseHandle(ComHandle);
    UsbDev.reset();
}

BOOL TTestBM::SetComRts() { return EscapeCommFunction(ComHandle, SETRTS); }
BOOL TTestBM::ClearComRts() { return EscapeCommFunction(ComHandle, CLRRTS); }
BOOL TTestBM::SetComDtr() { return EscapeCommFunction(ComHandle, SETDTR); }
BOOL TTestBM::ClearComDtr() { return EscapeCommFunction(ComHandle, CLRDTR); }

BOOL TTestBM::ClearComLines()
{
    const BOOL rts = ClearComRts();
    const BOOL dtr = ClearComDtr();
    return rts && dtr;
}

FT_STATUS TTestBM::SetUsbDtr() { return FT_SetDtr(UsbDev->Handle); }
FT_STATUS TTestBM::ClearUsbDtr() { return FT_ClrDtr(UsbDev->Handle); }
FT_STATUS TTestBM::SetUsbRts() { return FT_SetRts(UsbDev->Handle); }
FT_STATUS TTestBM::ClearUsbRts() { return FT_ClrRts(UsbDev->Handle); }

DWORD TTestBM::ComModemStatus()
{
    DWORD status = 0;
    GetCommModemStatus(ComHandle, &status);
    return status;
}

DWORD TTestBM::WaitComModemStatus()
{
    Sleep(SettleDelay);
    return ComModemStatus();
}

DWORD TTestBM::UsbModemStatus()
{
    ULONG status = 0;
    FT_GetModemStatus(UsbDev->Handle, &status);
    return status;
}

DWORD TTestBM::WaitUsbModemStatus()
{
    Sleep(SettleDelay);
    return UsbModemStatus();
}

bool TTestBM::SetSpeed300() { return SetSpeed(300, "300,n,8,1"); }
bool TTestBM::SetSpeed115200() { return SetSpeed(115200, "115200,n,8,1"); }

bool TTestBM::SetSpeed(ULONG baud, const char* definition)
{
    // The USB side's refusals go unnoticed; the result is the COM side's.
    FT_SetBaudRate(UsbDev->Handle, baud);
    FT_SetDataCharacteristics(UsbDev->Handle, 8, 0, 0);
    FT_SetTimeouts(UsbDev->Handle, 300, 300);

    DCB dcb;
    std::memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = 28;
    if (!BuildCommDCBA(definition, &dcb))
        return false;
    if (!SetCommState(ComHandle, &dcb))
        return false;
    // A read of n bytes may take 10 * n + 300 ms and ends after a 20 ms gap;
    // a write of n bytes may take 20 * n + 200 ms.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 20;
    timeouts.ReadTotalTimeoutMultiplier = 10;
    timeouts.ReadTotalTimeoutConstant = 300;
    timeouts.WriteTotalTimeoutMultiplier = 20;
    timeouts.WriteTotalTimeoutConstant = 200;
    if (!SetCommTimeouts(ComHandle, &timeouts))
        return false;
    return true;
}

bool TTestBM::CheckComToUsb(unsigned char* pattern, unsigned char* received, DWORD n)
{
    for (DWORD i = 0; i < n; ++i)
        pattern[i] = static_cast<unsigned char>(i);

    // Carry on from partial writes.
    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) {
            return WriteFile(ComHandle, pattern + at, count, moved, nullptr) != FALSE;
        }))
        return false;

    std::memset(received, 0, n);
    // Each read waits up to the device's 300 ms time-out; at 300 baud one read
    // cannot hold the whole pattern, so carry on until nothing more arrives.
    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) { return UsbDev->Read(received + at, count, moved); }))
        return false;
    return std::memcmp(received, pattern, n) == 0;
}

bool TTestBM::CheckUsbToCom(const unsigned char* pattern, unsigned char* received, DWORD n)
{
    // The device sends only with its CTS and DSR seen active from our side.
    SetComRts();
    if (!(WaitUsbModemStatus() & FT_MODEM_STATUS_CTS))
        return false;
    SetComDtr();
    if (!(WaitUsbModemStatus() & FT_MODEM_STATUS_DSR))
        return false;

    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) { return UsbDev->Write(pattern + at, count, moved); }))
        return false;

    Sleep(50);

    std::memset(received, 0, n);
    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) {
            return ReadFile(ComHandle, received + at, count, moved, nullptr) != FALSE;
        }))
        return false;
    return std::memcmp(received, pattern, n) == 0;
}
