/*
 * Routes the platform-named serial calls to the SerialDriver held in one process-wide slot, and
 * parses the texts around them: COM names, device paths and line definitions. The global functions
 * drop the arguments that the driver interface has no place for and hand the driver's result back
 * unchanged. The slot starts with a driver that has no ports, so a call made before
 * InstallSerialDriver fails in the ordinary way. A handle goes to whichever driver is installed at
 * the time of the call, so the driver has to be in place before ports are opened.
 */
#include "platform/serialport.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/inifile.h"  // TrimBlanks

namespace varnel {

namespace {
// Built on first use, so a serial call from another file's static initialiser still finds a
// driver. Returns a reference because InstallSerialDriver replaces the pointer itself.
std::shared_ptr<SerialDriver>& slot()
{
    static std::shared_ptr<SerialDriver> driver = std::make_shared<NoPortSerialDriver>();
    return driver;
}

bool parseUnsigned(const std::string& s, unsigned long& out)
{
    // Nine digits keep the value at 999999999 or less, which fits a 32-bit unsigned long, so
    // strtoul cannot overflow. The digit check below refuses the signs and leading blanks that
    // strtoul would accept.
    if (s.empty() || s.size() > 9)
        return false;
    for (char c : s)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    out = std::strtoul(s.c_str(), nullptr, 10);
    return true;
}

}  // namespace

// Returns the driver installed before, so a caller can put it back later. Null installs a fresh
// NoPortSerialDriver, which keeps the slot non-null for the functions that dereference it.
std::shared_ptr<SerialDriver> InstallSerialDriver(std::shared_ptr<SerialDriver> driver)
{
    if (!driver)
        driver = std::make_shared<NoPortSerialDriver>();
    auto previous = slot();
    slot() = std::move(driver);
    return previous;
}

// The reference does not keep the driver alive: once another is installed, the slot no longer owns
// this one.
SerialDriver& CurrentSerialDriver() { return *slot(); }

BOOL CommInputLost(HANDLE h, std::uint64_t* lost) { return slot()->GetInputLost(h, lost); }
BOOL CommCounters(HANDLE h, PortCounters* counters) { return slot()->GetCounters(h, counters); }

BOOL NoPortSerialDriver::Read(HANDLE, void*, DWORD, DWORD* got)
{
    // The count is zeroed as well, so a caller that looks only at the count sees no bytes.
    if (got)
        *got = 0;
    return FALSE;
}

BOOL NoPortSerialDriver::Write(HANDLE, const void*, DWORD, DWORD* written)
{
    if (written)
        *written = 0;
    return FALSE;
}

std::string ComPortDevicePath(const std::string& portName)
{
    static const std::string prefix = "\\\\.\\";
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    return portName.rfind(prefix, 0) == 0 ? portName : prefix + portName;
}

int ComPortNumber(const std::string& name)
{
    std::string s = name;
    if (s.rfind("\\\\.\\", 0) == 0)
        s = s.substr(4);
    if (s.size() < 4)
        return 0;
    for (int i = 0; i < 3; ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != "COM"[i])
            return 0;
    unsigned long n = 0;
    // The '0' test refuses leading zeros: "COM3" gives 3, but "COM03" gives 0. s[3] exists because
    // shorter names have already returned.
    if (!parseUnsigned(s.substr(3), n) || s[3] == '0' || n < 1 || n > 255)
        return 0;
    return static_cast<int>(n);
}

}  // namespace varnel

using varnel::CurrentSerialDriver;

HANDLE CreateFileA(LPCSTR fileName, DWORD, DWORD, void*, DWORD creationDisposition, DWORD, HANDLE)
{
    // A port can only be opened, not created, so any other disposition fails before the driver is
    // asked.
    if (!fileName || creationDisposition != OPEN_EXISTING)
        return INVALID_HANDLE_VALUE;
    return CurrentSerialDriver().Open(fileName);
}

BOOL CloseHandle(HANDLE h) { return CurrentSerialDriver().Close(h); }

BOOL ReadFile(HANDLE h, void* buffer, DWORD toRead, DWORD* got, void*)
{
    return CurrentSerialDriver().Read(h, buffer, toRead, got);
}

BOOL WriteFile(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written, void*)
{
    return CurrentSerialDriver().Write(h, buffer, toWrite, written);
}

BOOL EscapeCommFunction(HANDLE h, DWORD func) { return CurrentSerialDriver().EscapeCommFunction(h, func); }
BOOL GetCommModemStatus(HANDLE h, DWORD* s) { return CurrentSerialDriver().GetCommModemStatus(h, s); }
BOOL GetCommState(HANDLE h, DCB* dcb) { return CurrentSerialDriver().GetCommState(h, dcb); }
BOOL SetCommState(HANDLE h, DCB* dcb) { return CurrentSerialDriver().SetCommState(h, dcb); }
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) { return CurrentSerialDriver().GetCommTimeouts(h, t); }
BOOL SetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) { return CurrentSerialDriver().SetCommTimeouts(h, t); }
BOOL SetCommMask(HANDLE h, DWORD mask) { return CurrentSerialDriver().SetCommMask(h, mask); }
BOOL PurgeComm(HANDLE h, DWORD flags) { return CurrentSerialDriver().PurgeComm(h, flags); }

void Sleep(DWORD ms) { varnel::CurrentClock().SleepMs(ms); }

// "baud,parity,data,stop", e.g. "115200,N,8,1". Only the fields the
// definition names change, plus the handshake fields a definition without a
// handshake suffix implies (none, DTR and RTS on). A malformed text changes nothing.
BOOL BuildCommDCBA(LPCSTR definition, DCB* dcb)
{
    if (!definition || !dcb)
        return FALSE;
    std::vector<std::string> parts;
    std::string text(definition), cur;
    for (char c : text) {
        if (c == ',') {
            parts.push_back(varnel::TrimBlanks(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    // The last field has no comma after it and is added here. "9600,N,8,1," therefore makes five
    // parts and an empty text makes one, and the count refuses both.
    parts.push_back(varnel::TrimBlanks(cur));
    if (parts.size() != 4)
        return FALSE;

    unsigned long baud = 0, bits = 0;
    if (!varnel::parseUnsigned(parts[0], baud) || baud == 0)
        return FALSE;
    if (parts[1].size() != 1)
        return FALSE;
    BYTE parity;
    switch (std::toupper(static_cast<unsigned char>(parts[1][0]))) {
    case 'N': parity = NOPARITY; break;
    case 'E': parity = EVENPARITY; break;
    case 'O': parity = ODDPARITY; break;
    case 'M': parity = MARKPARITY; break;
    case 'S': parity = SPACEPARITY; break;
    default: return FALSE;
    }
    if (!varnel::parseUnsigned(parts[2], bits) || bits < 5 || bits > 8)
        return FALSE;
    BYTE stop;
    if (parts[3] == "1")
        stop = ONESTOPBIT;
    else if (parts[3] == "1.5")
        stop = ONE5STOPBITS;
    else if (parts[3] == "2")
        stop = TWOSTOPBITS;
    else
        return FALSE;

    // The first write to the record comes after the last check. "115200,N,8,1" stores 115200,
    // NOPARITY with fParity 0, 8 and ONESTOPBIT.
    dcb->BaudRate = static_cast<DWORD>(baud);
    dcb->Parity = parity;
    dcb->fParity = parity != NOPARITY ? 1 : 0;
    dcb->ByteSize = static_cast<BYTE>(bits);
    dcb->StopBits = stop;
    dcb->fBinary = 1;
    dcb->fOutX = 0;
    dcb->fInX = 0;
    dcb->fOutxCtsFlow = 0;
    dcb->fOutxDsrFlow = 0;
    dcb->fDtrControl = DTR_CONTROL_ENABLE;
    dcb->fRtsControl = RTS_CONTROL_ENABLE;
    return TRUE;
}
