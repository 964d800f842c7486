#include "real/TermiosSerialDriver.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace varnel::real {

namespace {

constexpr std::int64_t kNsPerMs = 1000000;
constexpr std::int64_t kNoDeadline = INT64_MAX;
constexpr std::int64_t kCloseSliceMs = 50;  // how soon a waiting call sees a close from another thread

struct Speed {
    DWORD baud;
    speed_t code;
};
const Speed kSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

bool speedCode(DWORD baud, speed_t& code)
{
    for (const Speed& s : kSpeeds)
        if (s.baud == baud) {
            code = s.code;
            return true;
        }
    return false;
}

DWORD baudOf(speed_t code)
{
    for (const Speed& s : kSpeeds)
        if (s.code == code)
            return s.baud;
    return 0;
}

std::int64_t deadlineAfterMs(std::int64_t start, std::uint64_t ms)
{
    // A year is as good as forever and keeps the sum in range.
    constexpr std::uint64_t kLongest = 365ull * 24 * 3600 * 1000;
    return start + static_cast<std::int64_t>(std::min(ms, kLongest)) * kNsPerMs;
}

// Waits for `events` on fd until the deadline (kNoDeadline: no limit) on the
// installed clock. Returns the poll events, or 0 once the deadline has passed.
// Real time is waited by poll; when the wait ends without an event the clock
// is moved on to the deadline, so a virtual clock sees the full time-out too.
// The poll goes in slices, so that a close from another thread (`closed`)
// ends the wait soon: POLLNVAL then.
short waitFor(int fd, short events, std::int64_t deadline, const std::atomic<bool>& closed)
{
    using Steady = std::chrono::steady_clock;
    Clock& clock = CurrentClock();
    for (;;) {
        std::int64_t waitMs = -1;
        if (deadline != kNoDeadline) {
            const std::int64_t left = deadline - clock.MonotonicNs();
            if (left <= 0)
                return 0;
            waitMs = std::min<std::int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX);
        }
        const Steady::time_point end = Steady::now() + std::chrono::milliseconds(std::max<std::int64_t>(waitMs, 0));
        for (;;) {
            if (closed)
                return POLLNVAL;
            std::int64_t slice = kCloseSliceMs;
            if (waitMs >= 0)
                slice = std::clamp<std::int64_t>(
                    std::chrono::ceil<std::chrono::milliseconds>(end - Steady::now()).count(), 0, kCloseSliceMs);
            pollfd p{fd, events, 0};
            const int n = ::poll(&p, 1, static_cast<int>(slice));
            if (n > 0)
                return p.revents;
            if (n < 0 && errno != EINTR)
                return POLLERR;
            if (n == 0 && waitMs >= 0 && Steady::now() >= end)
                break;
        }
        clock.SleepUntilNs(deadline);
    }
}

bool lineIoctl(int fd, unsigned long request, int bits) { return ::ioctl(fd, request, &bits) == 0; }

}  // namespace

// ---- Port names ----

std::string ComPortMap::DevicePath(const std::string& portName) const
{
    const int n = ComPortNumber(portName);
    if (n <= 0)
        return {};
    auto it = m_devices.find(n);
    return it != m_devices.end() ? it->second : "/dev/ttyS" + std::to_string(n - 1);
}

// ---- The driver ----

// One open port. A close waits for the calls still holding it (counted by
// the lookup) before its descriptor goes, so the tty is free when it returns.
struct TermiosSerialDriver::Port {
    int fd = -1;
    std::atomic<bool> closed{false};  // CloseHandle came: calls still waiting give up
    std::condition_variable idle;
    int calls = 0;                    // with m
    std::mutex m;                     // the count, and the settings below
    COMMTIMEOUTS timeouts{};
    DWORD eventMask = 0;
    // How DTR and RTS were last set through the line settings; a port comes
    // up with both raised.
    DWORD dtrControl = DTR_CONTROL_ENABLE;
    DWORD rtsControl = RTS_CONTROL_ENABLE;
    bool counts = false;             // the port answered TIOCGICOUNT at the open
    serial_icounter_struct atOpen{};

    ~Port()
    {
        if (fd >= 0)
            ::close(fd);
    }
    COMMTIMEOUTS Timeouts()
    {
        std::lock_guard<std::mutex> lock(m);
        return timeouts;
    }
};

TermiosSerialDriver::TermiosSerialDriver(ComPortMap ports) : m_map(std::move(ports)) {}

TermiosSerialDriver::~TermiosSerialDriver()
{
    std::vector<std::uintptr_t> open;
    for (const auto& [id, port] : m_ports)
        open.push_back(id);
    for (std::uintptr_t id : open)
        Close(reinterpret_cast<HANDLE>(id));
}

// The port for one call, counted while the call holds it; the table, or a
// close waiting for the count, keeps it alive meanwhile.
std::shared_ptr<TermiosSerialDriver::Port> TermiosSerialDriver::find(HANDLE h) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_ports.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == m_ports.end())
        return nullptr;
    Port* port = it->second.get();
    std::lock_guard<std::mutex> count(port->m);
    ++port->calls;
    return std::shared_ptr<Port>(port, [](Port* done) {
        std::lock_guard<std::mutex> count(done->m);
        if (--done->calls == 0)
            done->idle.notify_all();
    });
}

HANDLE TermiosSerialDriver::Open(const std::string& name)
{
    const std::string path = m_map.DevicePath(name);
    if (path.empty())
        return INVALID_HANDLE_VALUE;
    // Close-on-exec: a program the station starts must not keep the port busy.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return INVALID_HANDLE_VALUE;
    termios t{};
    // flock holds against this process, its children and root alike;
    // TIOCEXCL also keeps programs that do not lock from opening the tty.
    if (::tcgetattr(fd, &t) != 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return INVALID_HANDLE_VALUE;
    }
    ::ioctl(fd, TIOCEXCL);

    auto port = std::make_shared<Port>();
    port->fd = fd;
    port->counts = ::ioctl(fd, TIOCGICOUNT, &port->atOpen) == 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uintptr_t id = m_nextHandle;
    m_nextHandle += 4;
    m_ports[id] = std::move(port);
    return reinterpret_cast<HANDLE>(id);
}

BOOL TermiosSerialDriver::Close(HANDLE h)
{
    std::shared_ptr<Port> port;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_ports.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == m_ports.end())
            return FALSE;
        port = std::move(it->second);
        m_ports.erase(it);
    }
    port->closed = true;  // a call waiting on another thread returns within a slice
    ::ioctl(port->fd, TIOCNXCL);
    // Output still queued (a stopped line) would hold close for up to 30 s.
    ::tcflush(port->fd, TCOFLUSH);
    {
        std::unique_lock<std::mutex> count(port->m);
        port->idle.wait(count, [&] { return port->calls == 0; });
    }
    const int fd = std::exchange(port->fd, -1);
    return ::close(fd) == 0 ? TRUE : FALSE;
}

BOOL TermiosSerialDriver::Read(HANDLE h, void* buffer, DWORD toRead, DWORD* got)
{
    if (got)
        *got = 0;
    const auto port = find(h);
    if (!port || (!buffer && toRead > 0))
        return FALSE;
    auto* out = static_cast<unsigned char*>(buffer);
    const COMMTIMEOUTS t = port->Timeouts();
    Clock& clock = CurrentClock();
    const std::int64_t start = clock.MonotonicNs();

    // The platform's forms: MAXDWORD/0/0 returns at once with what is there;
    // MAXDWORD/MAXDWORD/c returns at the first byte or after c. Otherwise the
    // total time-out is multiplier x bytes + constant (none when both are 0)
    // and the interval time-out runs from each byte received.
    const bool noWait = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 &&
                        t.ReadTotalTimeoutConstant == 0;
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    std::int64_t totalDeadline = kNoDeadline;
    if (noWait)
        totalDeadline = start;
    else if (firstByte)
        totalDeadline = deadlineAfterMs(start, t.ReadTotalTimeoutConstant);
    else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)
        totalDeadline = deadlineAfterMs(start, std::uint64_t(t.ReadTotalTimeoutMultiplier) * toRead +
                                                   t.ReadTotalTimeoutConstant);
    const bool interval = !noWait && !firstByte && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;

    DWORD done = 0;
    std::int64_t lastByte = start;
    bool hungUp = false;
    while (done < toRead) {
        const ssize_t r = ::read(port->fd, out + done, toRead - done);
        if (r > 0) {
            done += static_cast<DWORD>(r);
            lastByte = clock.MonotonicNs();
            if (firstByte)
                break;
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if ((r < 0 && errno != EAGAIN) || (r == 0 && hungUp)) {  // the device is gone
            if (got)
                *got = done;
            return FALSE;
        }
        std::int64_t deadline = totalDeadline;
        if (interval && done > 0)
            deadline = std::min(deadline, deadlineAfterMs(lastByte, t.ReadIntervalTimeout));
        const short ev = waitFor(port->fd, POLLIN, deadline, port->closed);
        if (port->closed) {
            if (got)
                *got = done;
            return FALSE;
        }
        if (ev == 0)
            break;  // timed out: success with what came
        if (ev & (POLLHUP | POLLERR | POLLNVAL))
            hungUp = true;  // the next read takes what is left, then fails
    }
    if (got)
        *got = done;
    return TRUE;
}

BOOL TermiosSerialDriver::Write(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written)
{
    if (written)
        *written = 0;
    const auto port = find(h);
    if (!port || (!buffer && toWrite > 0))
        return FALSE;
    const auto* in = static_cast<const unsigned char*>(buffer);
    const COMMTIMEOUTS t = port->Timeouts();
    const bool timed = t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0;
    const std::int64_t deadline =
        timed ? deadlineAfterMs(CurrentClock().MonotonicNs(),
                                std::uint64_t(t.WriteTotalTimeoutMultiplier) * toWrite + t.WriteTotalTimeoutConstant)
              : kNoDeadline;

    DWORD done = 0;
    BOOL ok = TRUE;
    while (done < toWrite) {
        const ssize_t r = ::write(port->fd, in + done, toWrite - done);
        if (r > 0) {
            done += static_cast<DWORD>(r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno != EAGAIN) {
            ok = FALSE;
            break;
        }
        if (!timed)
            break;  // the tty's buffer is full: the rest is the caller's to send later
        const short ev = waitFor(port->fd, POLLOUT, deadline, port->closed);
        if (port->closed) {
            ok = FALSE;
            break;
        }
        if (ev == 0)
            break;  // timed out: success with the bytes taken
        if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
            ok = FALSE;
            break;
        }
    }
    // With a time-out the count is what the port took before it. Without one
    // the write ends as soon as the tty's buffer is full, and the bytes it
    // took leave at the line rate after the call: no tcdrain.
    if (written)
        *written = done;
    return ok;
}

// The serial driver's counts of characters lost to a UART overrun and to a
// full tty buffer. Ports without them (a pseudo-terminal) cannot tell.
BOOL TermiosSerialDriver::GetInputLost(HANDLE h, std::uint64_t* lost)
{
    const auto port = find(h);
    serial_icounter_struct c{};
    if (!port || !lost || ::ioctl(port->fd, TIOCGICOUNT, &c) != 0)
        return FALSE;
    *lost = static_cast<std::uint64_t>(c.overrun) + static_cast<std::uint64_t>(c.buf_overrun);
    return TRUE;
}

PortCounters CountersBetween(const serial_icounter_struct& from, const serial_icounter_struct& to)
{
    // The kernel's counters are ints that wrap: the difference modulo 2^32.
    auto moved = [](int a, int b) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
    };
    PortCounters c;
    c.rx = moved(from.rx, to.rx);
    c.tx = moved(from.tx, to.tx);
    c.framing = moved(from.frame, to.frame);
    c.parity = moved(from.parity, to.parity);
    c.overrun = moved(from.overrun, to.overrun);
    c.bufferOverrun = moved(from.buf_overrun, to.buf_overrun);
    c.breaks = moved(from.brk, to.brk);
    c.ctsChanges = moved(from.cts, to.cts);
    c.dsrChanges = moved(from.dsr, to.dsr);
    c.ringChanges = moved(from.rng, to.rng);
    c.dcdChanges = moved(from.dcd, to.dcd);
    return c;
}

BOOL TermiosSerialDriver::GetCounters(HANDLE h, PortCounters* counters)
{
    const auto port = find(h);
    serial_icounter_struct now{};
    if (!port || !counters || !port->counts || ::ioctl(port->fd, TIOCGICOUNT, &now) != 0)
        return FALSE;
    *counters = CountersBetween(port->atOpen, now);
    return TRUE;
}

BOOL TermiosSerialDriver::EscapeCommFunction(HANDLE h, DWORD func)
{
    const auto port = find(h);
    if (!port)
        return FALSE;
    switch (func) {
    case SETDTR: return lineIoctl(port->fd, TIOCMBIS, TIOCM_DTR) ? TRUE : FALSE;
    case CLRDTR: return lineIoctl(port->fd, TIOCMBIC, TIOCM_DTR) ? TRUE : FALSE;
    case SETRTS: return lineIoctl(port->fd, TIOCMBIS, TIOCM_RTS) ? TRUE : FALSE;
    case CLRRTS: return lineIoctl(port->fd, TIOCMBIC, TIOCM_RTS) ? TRUE : FALSE;
    default: return FALSE;
    }
}

BOOL TermiosSerialDriver::GetCommModemStatus(HANDLE h, DWORD* modemStat)
{
    const auto port = find(h);
    int bits = 0;
    if (!port || !modemStat || ::ioctl(port->fd, TIOCMGET, &bits) != 0)
        return FALSE;
    *modemStat = (bits & TIOCM_CTS ? MS_CTS_ON : 0) | (bits & TIOCM_DSR ? MS_DSR_ON : 0) |
                 (bits & TIOCM_RI ? MS_RING_ON : 0) | (bits & TIOCM_CD ? MS_RLSD_ON : 0);
    return TRUE;
}

BOOL TermiosSerialDriver::GetCommState(HANDLE h, DCB* dcb)
{
    const auto port = find(h);
    termios t{};
    if (!port || !dcb || ::tcgetattr(port->fd, &t) != 0)
        return FALSE;
    *dcb = DCB{};
    {
        std::lock_guard<std::mutex> lock(port->m);
        dcb->fDtrControl = port->dtrControl;
        dcb->fRtsControl = port->rtsControl;
    }
    DcbFromTermios(t, *dcb);
    return TRUE;
}

bool TermiosFromDcb(const DCB& dcb, termios& t)
{
    // Refuse what termios cannot do as asked rather than do something else.
    speed_t speed;
    if (!speedCode(dcb.BaudRate, speed))
        return false;
    tcflag_t size;
    switch (dcb.ByteSize) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 8: size = CS8; break;
    default: return false;
    }
    tcflag_t parity;
    switch (dcb.Parity) {
    case NOPARITY: parity = 0; break;
    case ODDPARITY: parity = PARENB | PARODD; break;
    case EVENPARITY: parity = PARENB; break;
    case MARKPARITY: parity = PARENB | PARODD | CMSPAR; break;
    case SPACEPARITY: parity = PARENB | CMSPAR; break;
    default: return false;
    }
    if (dcb.StopBits != ONESTOPBIT && dcb.StopBits != TWOSTOPBITS)
        return false;
    // CRTSCTS couples CTS output flow and RTS handshaking; DSR flow and DTR
    // handshaking do not exist here.
    const bool rtsHandshake = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (dcb.fOutxDsrFlow || dcb.fDtrControl > DTR_CONTROL_ENABLE || dcb.fRtsControl > RTS_CONTROL_HANDSHAKE ||
        bool(dcb.fOutxCtsFlow) != rtsHandshake)
        return false;

    // Raw bytes: no line editing, echo, signals or character translation.
    t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= size | parity | CLOCAL | CREAD;
    if (dcb.StopBits == TWOSTOPBITS)
        t.c_cflag |= CSTOPB;
    if (rtsHandshake)
        t.c_cflag |= CRTSCTS;
    if (parity)
        t.c_iflag |= INPCK;
    if (dcb.fOutX)
        t.c_iflag |= IXON;
    if (dcb.fInX)
        t.c_iflag |= IXOFF;
    if (dcb.XonChar)
        t.c_cc[VSTART] = static_cast<cc_t>(dcb.XonChar);
    if (dcb.XoffChar)
        t.c_cc[VSTOP] = static_cast<cc_t>(dcb.XoffChar);
    // One byte satisfies the line discipline, so "nothing yet" is EAGAIN and
    // a read of 0 means the line hung up.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return true;
}

void DcbFromTermios(const termios& t, DCB& dcb)
{
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = baudOf(::cfgetospeed(&t));
    dcb.fBinary = 1;
    dcb.fParity = (t.c_cflag & PARENB) ? 1 : 0;
    const bool crtscts = (t.c_cflag & CRTSCTS) != 0;
    dcb.fOutxCtsFlow = crtscts ? 1 : 0;
    dcb.fOutxDsrFlow = 0;
    if (crtscts)
        dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = (t.c_iflag & IXON) ? 1 : 0;
    dcb.fInX = (t.c_iflag & IXOFF) ? 1 : 0;
    switch (t.c_cflag & CSIZE) {
    case CS5: dcb.ByteSize = 5; break;
    case CS6: dcb.ByteSize = 6; break;
    case CS7: dcb.ByteSize = 7; break;
    default: dcb.ByteSize = 8; break;
    }
    if (!(t.c_cflag & PARENB))
        dcb.Parity = NOPARITY;
    else if (t.c_cflag & CMSPAR)
        dcb.Parity = (t.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        dcb.Parity = (t.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    dcb.StopBits = (t.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    dcb.XonChar = static_cast<char>(t.c_cc[VSTART]);
    dcb.XoffChar = static_cast<char>(t.c_cc[VSTOP]);
}

BOOL TermiosSerialDriver::SetCommState(HANDLE h, const DCB* dcb)
{
    const auto port = find(h);
    termios before{};
    if (!port || !dcb || ::tcgetattr(port->fd, &before) != 0)
        return FALSE;
    termios t = before;
    if (!TermiosFromDcb(*dcb, t))
        return FALSE;
    const speed_t speed = ::cfgetospeed(&t);
    const bool rtsHandshake = dcb->fRtsControl == RTS_CONTROL_HANDSHAKE;
    if (::tcsetattr(port->fd, TCSANOW, &t) != 0)
        return FALSE;

    // tcsetattr succeeds when any part was taken (a pseudo-terminal keeps 8
    // bits without parity whatever it is told): check the whole, and put the
    // port back as it was when it did not take it.
    termios back{};
    const tcflag_t kept = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
    if (::tcgetattr(port->fd, &back) != 0 || (back.c_cflag & kept) != (t.c_cflag & kept) ||
        ::cfgetospeed(&back) != speed || ::cfgetispeed(&back) != speed || (back.c_lflag & ICANON)) {
        ::tcsetattr(port->fd, TCSANOW, &before);
        return FALSE;
    }

    // DTR and RTS as the record says. A tty without modem lines (ENOTTY,
    // EINVAL) takes the settings anyway; any other failure is one.
    auto line = [&](bool on, int bit) {
        return lineIoctl(port->fd, on ? TIOCMBIS : TIOCMBIC, bit) || errno == ENOTTY || errno == EINVAL;
    };
    if (!line(dcb->fDtrControl == DTR_CONTROL_ENABLE, TIOCM_DTR))
        return FALSE;
    if (!rtsHandshake && !line(dcb->fRtsControl == RTS_CONTROL_ENABLE, TIOCM_RTS))
        return FALSE;
    std::lock_guard<std::mutex> lock(port->m);
    port->dtrControl = dcb->fDtrControl;
    port->rtsControl = dcb->fRtsControl;
    return TRUE;
}

BOOL TermiosSerialDriver::GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t)
{
    const auto port = find(h);
    if (!port || !t)
        return FALSE;
    *t = port->Timeouts();
    return TRUE;
}

BOOL TermiosSerialDriver::SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t)
{
    const auto port = find(h);
    if (!port || !t)
        return FALSE;
    std::lock_guard<std::mutex> lock(port->m);
    port->timeouts = *t;
    return TRUE;
}

BOOL TermiosSerialDriver::SetCommMask(HANDLE h, DWORD mask)
{
    const auto port = find(h);
    if (!port)
        return FALSE;
    std::lock_guard<std::mutex> lock(port->m);
    port->eventMask = mask;  // nothing here waits for port events
    return TRUE;
}

BOOL TermiosSerialDriver::PurgeComm(HANDLE h, DWORD flags)
{
    const auto port = find(h);
    if (!port || (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)))
        return FALSE;
    // The abort flags cancel pending operations, and with synchronous calls on
    // one thread there are none; only the clear flags drop data.
    if ((flags & PURGE_RXCLEAR) && ::tcflush(port->fd, TCIFLUSH) != 0)
        return FALSE;
    if ((flags & PURGE_TXCLEAR) && ::tcflush(port->fd, TCOFLUSH) != 0)
        return FALSE;
    return TRUE;
}

}  // namespace varnel::real
