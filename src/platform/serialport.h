// Serial-port services as the station uses them: our own declarations with
// the platform's names. Every call except BuildCommDCBA (a pure parse) and
// Sleep (the clock seam) forwards to the serial driver installed at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/d2xx.h"  // DWORD, WORD

using BOOL = int;
using BYTE = std::uint8_t;
using HANDLE = void*;
using LPCSTR = const char*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD MAXDWORD = 0xFFFFFFFFu;

// EscapeCommFunction codes
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;

// GetCommModemStatus bits
constexpr DWORD MS_CTS_ON = 0x10;
constexpr DWORD MS_DSR_ON = 0x20;
constexpr DWORD MS_RING_ON = 0x40;
constexpr DWORD MS_RLSD_ON = 0x80;

// PurgeComm flags
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;

constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// Line settings record; 28 bytes, as the platform lays it out.
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD wReserved;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
    WORD wReserved1;
};
static_assert(sizeof(DCB) == 28, "DCB must keep the platform's 28-byte layout");

// Writes: with a total time-out (multiplier x bytes + constant, not 0) a
// write returns when its bytes are sent or at the time-out with those that
// went. With both write fields 0 a write never waits: it puts into the port's
// transmit queue what fits there now and returns that count at once; the
// bytes leave at the line rate after it has returned.
struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);
BOOL CloseHandle(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD toRead, DWORD* got, void* overlapped);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD toWrite, DWORD* written, void* overlapped);
BOOL EscapeCommFunction(HANDLE handle, DWORD func);
BOOL GetCommModemStatus(HANDLE handle, DWORD* modemStat);
BOOL BuildCommDCBA(LPCSTR definition, DCB* dcb);
BOOL GetCommState(HANDLE handle, DCB* dcb);
BOOL SetCommState(HANDLE handle, DCB* dcb);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS* timeouts);
BOOL SetCommMask(HANDLE handle, DWORD mask);
BOOL PurgeComm(HANDLE handle, DWORD flags);
void Sleep(DWORD milliseconds);

namespace varnel {

// Port number (1..255) of "COMn" or "\\.\COMn" (letters in any case); 0 for
// any other name.
int ComPortNumber(const std::string& name);

// The name a COM port is opened by: "\\.\" + portName, the platform's device
// namespace, the only form that reaches ports above COM9. A name that has the
// prefix already is returned as it is.
std::string ComPortDevicePath(const std::string& portName);

// What a port counted since it was opened, as the kernel's TIOCGICOUNT
// gives it: bytes each way, line errors, and the changes of each modem input.
struct PortCounters {
    std::uint64_t rx = 0, tx = 0;
    std::uint64_t framing = 0, parity = 0, overrun = 0, bufferOverrun = 0, breaks = 0;
    std::uint64_t ctsChanges = 0, dsrChanges = 0, ringChanges = 0, dcdChanges = 0;
};

// What a serial driver implements. One instance is installed per process.
class SerialDriver {
public:
    virtual ~SerialDriver() = default;
    // Exclusive open (shareMode is always 0 from the station). INVALID_HANDLE_VALUE on failure.
    virtual HANDLE Open(const std::string& name) = 0;
    virtual BOOL Close(HANDLE h) = 0;
    virtual BOOL Read(HANDLE h, void* buffer, DWORD toRead, DWORD* got) = 0;
    virtual BOOL Write(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written) = 0;
    virtual BOOL EscapeCommFunction(HANDLE h, DWORD func) = 0;
    virtual BOOL GetCommModemStatus(HANDLE h, DWORD* modemStat) = 0;
    virtual BOOL GetCommState(HANDLE h, DCB* dcb) = 0;
    virtual BOOL SetCommState(HANDLE h, const DCB* dcb) = 0;
    virtual BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) = 0;
    virtual BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) = 0;
    virtual BOOL SetCommMask(HANDLE h, DWORD mask) = 0;
    virtual BOOL PurgeComm(HANDLE h, DWORD flags) = 0;
    // Our extension: received bytes lost since the port was opened because
    // the port's receive buffer or its UART overflowed, as far as the driver
    // can tell; FALSE when it cannot tell.
    virtual BOOL GetInputLost(HANDLE, std::uint64_t*) { return FALSE; }
    // Our extension: the port's counters (see PortCounters); FALSE when the
    // driver keeps none.
    virtual BOOL GetCounters(HANDLE, PortCounters*) { return FALSE; }
};

// A driver with no ports: every open fails.
class NoPortSerialDriver : public SerialDriver {
public:
    HANDLE Open(const std::string&) override { return INVALID_HANDLE_VALUE; }
    BOOL Close(HANDLE) override { return FALSE; }
    BOOL Read(HANDLE, void*, DWORD, DWORD* got) override;
    BOOL Write(HANDLE, const void*, DWORD, DWORD* written) override;
    BOOL EscapeCommFunction(HANDLE, DWORD) override { return FALSE; }
    BOOL GetCommModemStatus(HANDLE, DWORD*) override { return FALSE; }
    BOOL GetCommState(HANDLE, DCB*) override { return FALSE; }
    BOOL SetCommState(HANDLE, const DCB*) override { return FALSE; }
    BOOL GetCommTimeouts(HANDLE, COMMTIMEOUTS*) override { return FALSE; }
    BOOL SetCommTimeouts(HANDLE, const COMMTIMEOUTS*) override { return FALSE; }
    BOOL SetCommMask(HANDLE, DWORD) override { return FALSE; }
    BOOL PurgeComm(HANDLE, DWORD) override { return FALSE; }
};

// Passes every call on to another driver. Wrappers that watch or change a
// few calls (tests, the benchmark) derive from it and override only those.
class ForwardingSerialDriver : public SerialDriver {
public:
    explicit ForwardingSerialDriver(std::shared_ptr<SerialDriver> inner) : m_inner(std::move(inner)) {}
    HANDLE Open(const std::string& name) override { return m_inner->Open(name); }
    BOOL Close(HANDLE h) override { return m_inner->Close(h); }
    BOOL Read(HANDLE h, void* b, DWORD n, DWORD* got) override { return m_inner->Read(h, b, n, got); }
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* written) override { return m_inner->Write(h, b, n, written); }
    BOOL EscapeCommFunction(HANDLE h, DWORD f) override { return m_inner->EscapeCommFunction(h, f); }
    BOOL GetCommModemStatus(HANDLE h, DWORD* s) override { return m_inner->GetCommModemStatus(h, s); }
    BOOL GetCommState(HANDLE h, DCB* d) override { return m_inner->GetCommState(h, d); }
    BOOL SetCommState(HANDLE h, const DCB* d) override { return m_inner->SetCommState(h, d); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override { return m_inner->GetCommTimeouts(h, t); }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override { return m_inner->SetCommTimeouts(h, t); }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return m_inner->SetCommMask(h, mask); }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return m_inner->PurgeComm(h, flags); }
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override { return m_inner->GetInputLost(h, lost); }
    BOOL GetCounters(HANDLE h, PortCounters* c) override { return m_inner->GetCounters(h, c); }

protected:
    std::shared_ptr<SerialDriver> m_inner;
};

std::shared_ptr<SerialDriver> InstallSerialDriver(std::shared_ptr<SerialDriver> driver);
SerialDriver& CurrentSerialDriver();

// The lost-byte count of the installed driver (see SerialDriver::GetInputLost).
BOOL CommInputLost(HANDLE h, std::uint64_t* lost);
// The installed driver's counters of a port (see SerialDriver::GetCounters).
BOOL CommCounters(HANDLE h, PortCounters* counters);

}  // namespace varnel
