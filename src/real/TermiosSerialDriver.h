// COM ports on Linux: the serial seam rendered on termios, for the test
// bench's and the bridge's ports.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/serialport.h"

struct termios;
struct serial_icounter_struct;

namespace varnel::real {

// Which device a COM port name opens: "COMn" or "\\.\COMn" is /dev/ttyS(n-1)
// unless the map names another device for port n (the station's settings
// name them, e.g. COM3=/dev/serial/by-id/usb-...).
class ComPortMap {
public:
    ComPortMap() = default;
    explicit ComPortMap(std::map<int, std::string> devices) : m_devices(std::move(devices)) {}

    // The device path, or "" for a name that is no COM port.
    std::string DevicePath(const std::string& portName) const;
    const std::map<int, std::string>& Overrides() const { return m_devices; }

private:
    std::map<int, std::string> m_devices;  // port number -> device path
};

// Line settings between the platform's record and termios. TermiosFromDcb
// makes `t` raw (CLOCAL, CREAD, VMIN 1) with the record's speed, data bits,
// parity, stop bits and flow control, and returns false, leaving `t` as it
// was, for what termios cannot do (odd speeds, 1.5 stop bits, DSR flow, DTR
// handshake, CTS flow without RTS handshake or the reverse). DcbFromTermios
// fills those fields back; it leaves DTR and RTS control as they are unless
// RTS handshaking is on.
bool TermiosFromDcb(const DCB& dcb, termios& t);
void DcbFromTermios(const termios& t, DCB& dcb);

// Exclusive, synchronous ports: the descriptor stays non-blocking and every
// wait is a poll against a deadline on the installed clock's monotonic time.
// Handles are numbers that are never reused. Calls may come from several
// threads: the handle table is under a lock held only to look a port up, a
// call keeps its port (and so its descriptor) while it waits, and a close
// from another thread ends a waiting read or write, which then fails, and
// returns once no call holds the port.
// What the kernel's counters moved by between two readings of one port.
PortCounters CountersBetween(const serial_icounter_struct& from, const serial_icounter_struct& to);

class TermiosSerialDriver : public SerialDriver {
public:
    explicit TermiosSerialDriver(ComPortMap ports = {});
    ~TermiosSerialDriver() override;

    HANDLE Open(const std::string& name) override;
    BOOL Close(HANDLE h) override;
    BOOL Read(HANDLE h, void* buffer, DWORD toRead, DWORD* got) override;
    BOOL Write(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written) override;
    BOOL EscapeCommFunction(HANDLE h, DWORD func) override;
    BOOL GetCommModemStatus(HANDLE h, DWORD* modemStat) override;
    BOOL GetCommState(HANDLE h, DCB* dcb) override;
    BOOL SetCommState(HANDLE h, const DCB* dcb) override;
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override;
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override;
    BOOL SetCommMask(HANDLE h, DWORD mask) override;
    BOOL PurgeComm(HANDLE h, DWORD flags) override;
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override;
    // TIOCGICOUNT against what it said at the open (the kernel counts since
    // the driver bound the port); FALSE where the port keeps no counters (a pty).
    BOOL GetCounters(HANDLE h, PortCounters* counters) override;

    const ComPortMap& Ports() const { return m_map; }

private:
    struct Port;
    std::shared_ptr<Port> find(HANDLE h) const;

    ComPortMap m_map;
    mutable std::mutex m_mutex;  // the table and the next handle
    std::map<std::uintptr_t, std::shared_ptr<Port>> m_ports;
    std::uintptr_t m_nextHandle = 0x5000;
};

}  // namespace varnel::real
