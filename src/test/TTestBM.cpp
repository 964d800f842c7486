#include "test/TTestBM.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/clock.h"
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

constexpr std::int64_t kPollNs = 1000000;  // the step of a timed modem-status wait

}  // namespace

void BitTally::Compare(int direction, const unsigned char* sent, const unsigned char* got, std::size_t n)
{
    bits[direction] += 8 * n;
    for (std::size_t i = 0; i < n; ++i)
        errors[direction] += static_cast<unsigned>(std::popcount(static_cast<unsigned>(sent[i] ^ got[i])));
}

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

template <typename Read>
DWORD TTestBM::WaitTimed(Read read, DWORD mask, bool on, LineTiming& timing)
{
    varnel::Clock& clock = varnel::CurrentClock();
    const std::int64_t start = clock.MonotonicNs();
    const std::int64_t settled = start + static_cast<std::int64_t>(SettleDelay) * 1000000;
    ++timing.commanded;
    // Polled until seen, then left to the end of the settle time as before:
    // the check's own read comes at the same moment either way. The delay is
    // the time of the last read that still showed the old state: a poll that
    // oversleeps on a busy PC cannot make a good line look late.
    // After the change showed, the polls go on to the end of the settle time
    // and count each flip of the line: a contact or driver that chatters
    // and settles where it was told. A line that ends elsewhere fails its
    // check; its flips are no bounces of this change.
    std::int64_t unchanged = start;
    bool seen = false, last = !on;
    int flips = 0;
    while (clock.MonotonicNs() < settled) {
        clock.SleepUntilNs(std::min(clock.MonotonicNs() + kPollNs, settled));
        const std::int64_t readAt = clock.MonotonicNs();
        const bool now = (read() & mask) != 0;
        if (!seen && now == on) {
            seen = true;
            ++timing.detected;
            timing.delaysMs.push_back(static_cast<double>(unchanged - start) / 1e6);
        } else if (seen && now != last) {
            ++flips;
        }
        last = now;
        if (!seen)
            unchanged = readAt;
    }
    clock.SleepUntilNs(settled);
    const DWORD status = read();
    if (seen && ((status & mask) != 0) == on)
        timing.bounces += flips;
    return status;
}

DWORD TTestBM::WaitComModemStatus(DWORD mask, bool on, LineTiming& timing)
{
    return WaitTimed([this] { return ComModemStatus(); }, mask, on, timing);
}

DWORD TTestBM::WaitUsbModemStatus(DWORD mask, bool on, LineTiming& timing)
{
    return WaitTimed([this] { return UsbModemStatus(); }, mask, on, timing);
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
    if (Tally)
        Tally->Compare(0, pattern, received, n);
    return std::memcmp(received, pattern, n) == 0;
}

bool TTestBM::CheckUsbToCom(const unsigned char* pattern, unsigned char* received, DWORD n)
{
    UsbToComNs = 0;
    // The device sends only with its CTS and DSR seen active from our side.
    SetComRts();
    if (!(WaitUsbModemStatus() & FT_MODEM_STATUS_CTS))
        return false;
    SetComDtr();
    if (!(WaitUsbModemStatus() & FT_MODEM_STATUS_DSR))
        return false;

    varnel::Clock& clock = varnel::CurrentClock();
    const std::int64_t started = clock.MonotonicNs();
    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) { return UsbDev->Write(pattern + at, count, moved); }))
        return false;

    Sleep(50);

    std::memset(received, 0, n);
    if (!MoveAll(n, [&](DWORD at, DWORD count, DWORD* moved) {
            return ReadFile(ComHandle, received + at, count, moved, nullptr) != FALSE;
        }))
        return false;
    const std::int64_t ended = clock.MonotonicNs();
    if (Tally)
        Tally->Compare(1, pattern, received, n);
    if (std::memcmp(received, pattern, n) != 0)
        return false;
    UsbToComNs = ended - started;
    return true;
}
