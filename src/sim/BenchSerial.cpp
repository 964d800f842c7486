// The serial side of the simulated bench: COM ports and the serial calls on
// them.
#include "sim/BenchSerial.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/BenchImpl.h"

namespace varnel::sim {

// Answers Win32-style serial calls on the simulated COM ports. Calls on a handle go through
// UsePort, which brings the bench to the present, logs the call and finds the port; opening gives
// out the token that UsePort later looks up. Writes put bytes on the port's wire through
// SendFromPort, and reads take from its rx buffer what Advance has delivered. PortRead and
// PortWrite take the Lock because their sleep releases the mutex, so others may change the port
// meanwhile. Settings live in the port's DCB and time-outs, which opening and closing leave as
// they are.
DCB FreshPortDcb()
{
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

// Port numbers start at 1, so 0, which a fixture uses for no port, gives null like any number out
// of range.
PortRt* Bench::Impl::FindPort(int n)
{
    return n >= 1 && n <= kPortCount ? &ports[static_cast<std::size_t>(n - 1)] : nullptr;
}

PortRt& Bench::Impl::PortAt(int n)
{
    PortRt* p = FindPort(n);
    if (!p)
        throw std::out_of_range("no simulated COM port " + std::to_string(n));
    return *p;
}

// StopBits is passed on as the Win32 code, not a count: 0 means one stop bit and 2 means two.
Format Bench::Impl::PortFormat(const PortRt& p)
{
    return {p.st.dcb.BaudRate, p.st.dcb.ByteSize, p.st.dcb.Parity, p.st.dcb.StopBits};
}

// Keeps two records in step: the Signal stamped with the time, from which Follow works out
// settling, and the plain state in st.
void Bench::Impl::SetPortLine(PortRt& p, bool dtrLine, bool on, std::int64_t now)
{
    (dtrLine ? p.dtr : p.rts).Set(on, now);
    (dtrLine ? p.st.dtr : p.st.rts) = on;
}

// Resolves a port handle for the call `name`. Null when the call must fail.
PortRt* Bench::Impl::UsePort(HANDLE h, const char* name)
{
    // Counted before the handle is checked, so refused calls count too.
    ++serialCalls;
    Advance();
    auto it = comHandles.find(reinterpret_cast<std::uintptr_t>(h));
    if (!h || h == INVALID_HANDLE_VALUE || it == comHandles.end())
        return nullptr;
    PortRt& p = PortAt(it->second.port);
    // Logged before the closed check: a call on a stale handle fails but still appears in its
    // port's list.
    p.st.calls.emplace_back(name);
    if (it->second.closed || !p.st.exists)
        return nullptr;
    return &p;
}

HANDLE Bench::Impl::PortOpen(const std::string& name)
{
    ++serialCalls;
    Advance();
    PortRt* p = FindPort(varnel::ComPortNumber(name));
    if (!p)
        return INVALID_HANDLE_VALUE;
    p->st.calls.emplace_back("CreateFileA");
    // A port has one holder at a time; a second open fails until ReleasePort has run.
    if (!p->st.exists || p->st.heldElsewhere || p->st.open)
        return INVALID_HANDLE_VALUE;
    const std::int64_t now = Now();
    p->st.open = true;
    // Bytes that came in while the port was closed are not shown to the new holder.
    p->rx.clear();
    // Opening raises DTR and RTS as the port's settings say.
    SetPortLine(*p, true, p->st.dcb.fDtrControl != DTR_CONTROL_DISABLE, now);
    SetPortLine(*p, false, p->st.dcb.fRtsControl != RTS_CONTROL_DISABLE, now);
    HANDLE h = NewToken();
    comHandles[reinterpret_cast<std::uintptr_t>(h)] = {p->st.number, false};
    Notify();
    return h;
}

void Bench::Impl::ReleasePort(PortRt& p)
{
    const std::int64_t now = Now();
    p.st.open = false;
    p.rx.clear();
    SetPortLine(p, true, false, now);
    SetPortLine(p, false, false, now);
    // Entries are flagged, not erased: a PortRead asleep on this port holds an iterator to its
    // entry and finds out here that it must end.
    for (auto& [token, entry] : comHandles)
        if (entry.port == p.st.number)
            entry.closed = true;
}

BOOL Bench::Impl::PortClose(HANDLE h)
{
    PortRt* p = UsePort(h, "CloseHandle");
    if (!p)
        return FALSE;
    ReleasePort(*p);
    Notify();
    return TRUE;
}

// Each turn of the loop drains rx, checks whether the read is satisfied or out of time, then
// sleeps until more can matter. A time-out is still TRUE, with the shorter count in got. The
// time-outs are copied at the start, so a later PortSetTimeouts does not affect a read already
// waiting.
BOOL Bench::Impl::PortRead(Lock& lock, HANDLE h, void* buffer, DWORD toRead, DWORD* got)
{
    if (got)
        *got = 0;
    PortRt* p = UsePort(h, "ReadFile");
    if (!p || !got || (!buffer && toRead > 0))
        return FALSE;
    auto* out = static_cast<std::uint8_t*>(buffer);
    const COMMTIMEOUTS t = p->st.timeouts;
    const std::int64_t start = Now();
    const bool noWait =
        t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
    // MAXDWORD, MAXDWORD, c: return as soon as any byte is there, else after c.
    const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                           t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
    std::int64_t totalDeadline = kNever;
    if (firstByte) {
        totalDeadline = start + static_cast<std::int64_t>(t.ReadTotalTimeoutConstant) * kNsPerMs;
    } else if (!noWait && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)) {
        // With multiplier 2, constant 50 and 10 bytes asked for, the limit is 2 * 10 + 50 = 70 ms
        // from the start.
        const std::int64_t ms = static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * toRead +
                                static_cast<std::int64_t>(t.ReadTotalTimeoutConstant);
        totalDeadline = start + ms * kNsPerMs;
    }
    const bool interval = !firstByte && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
    DWORD have = 0;
    std::int64_t lastArrival = start;
    const auto handle = comHandles.find(reinterpret_cast<std::uintptr_t>(h));  // entries stay
    for (;;) {
        Advance();
        // The mutex was free during the sleep, so the handle may be closed by now. The read then
        // ends with the bytes already copied out.
        if (handle->second.closed || !p->st.exists || !p->st.open)
            break;
        while (have < toRead && !p->rx.empty()) {
            out[have++] = p->rx.front().value;
            // A byte buffered long before the call counts as arriving at its start; otherwise its
            // old stamp would make the interval timer expire at once.
            lastArrival = std::max(start, p->rx.front().at);
            p->rx.pop_front();
        }
        if (have == toRead || noWait || (firstByte && have > 0))
            break;
        std::int64_t deadline = totalDeadline;
        // The interval timer runs between bytes once the first has come.
        if (interval && have > 0)
            deadline = std::min(deadline, lastArrival + static_cast<std::int64_t>(t.ReadIntervalTimeout) * kNsPerMs);
        const std::int64_t now = Now();
        // Checked after draining, so a byte that arrives exactly at the deadline is still
        // returned.
        if (now >= deadline)
            break;
        // All-zero read time-outs wait for the full count; when nothing more
        // can arrive, the read returns what is there instead of hanging.
        // With an interval timer every arrival matters: it restarts the timer.
        const std::size_t k = firstByte || interval ? 1 : toRead - have;
        // With 10 bytes wanted, 4 in hand and no interval timer, k is 6. The next line leaves the
        // loop if no wake-up time exists or it is not in the future, since another turn would hang
        // or spin.
        const std::int64_t wake = std::min(deadline, NextWake({EpKind::Port, p->st.number}, k, deadline));
        if (wake == kNever || wake <= now)
            break;
        SleepUnlocked(lock, wake);
    }
    *got = have;
    return TRUE;
}

// Both time-outs zero means queue what fits and return at once; otherwise the call blocks until
// its bytes have left or the time-out ends.
BOOL Bench::Impl::PortWrite(Lock& lock, HANDLE h, const void* buffer, DWORD toWrite, DWORD* written)
{
    if (written)
        *written = 0;
    PortRt* p = UsePort(h, "WriteFile");
    if (!p || !written || (!buffer && toWrite > 0))
        return FALSE;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const COMMTIMEOUTS t = p->st.timeouts;
    const std::int64_t start = Now();
    const Format f = PortFormat(*p);
    if (t.WriteTotalTimeoutMultiplier == 0 && t.WriteTotalTimeoutConstant == 0) {
        // No time-out: the transmit queue takes what fits and the call
        // returns. A byte counts as queued until its last bit has left.
        const std::int64_t frame = FrameNs(f);
        const std::int64_t backlog = std::max<std::int64_t>(0, p->tx.busyUntil - start);
        // Rounds up, so a byte partly sent still takes a place. With a 1 ms frame and 2.5 ms of
        // backlog, 3 are queued; a queue of 8 then has room for 5.
        const auto queued = static_cast<std::size_t>((backlog + frame - 1) / frame);
        const std::size_t room = queued < p->st.txQueue ? p->st.txQueue - queued : 0;
        const DWORD take = static_cast<DWORD>(std::min<std::size_t>(toWrite, room));
        for (DWORD i = 0; i < take; ++i)
            SendFromPort(*p, in[i], start);
        // A reader asleep chose its wake-up time before these bytes existed and must work it out
        // again.
        if (take > 0)
            WakeSleepers();
        *written = take;
        return TRUE;
    }
    const std::int64_t totalMs = static_cast<std::int64_t>(t.WriteTotalTimeoutMultiplier) * toWrite +
                                 static_cast<std::int64_t>(t.WriteTotalTimeoutConstant);
    const std::int64_t deadline = start + totalMs * kNsPerMs;
    DWORD sent = 0;
    std::int64_t end = start;
    // A write returns when its bytes are on the wire, or at its time-out
    // with those that made it.
    for (; sent < toWrite; ++sent) {
        // On an idle line with 1 ms frames and a 3 ms limit, bytes ending at 1, 2 and 3 ms go out;
        // the fourth would end at 4 ms and is not sent.
        const std::int64_t byteEnd = std::max(start, p->tx.busyUntil) + FrameNs(f);
        if (byteEnd > deadline)
            break;
        SendFromPort(*p, in[sent], start);
        end = byteEnd;
    }
    *written = sent;
    if (sent > 0)
        WakeSleepers();
    // A partial write waits out its whole time-out, as the real call would.
    const std::int64_t until = sent == toWrite ? end : deadline;
    // Other calls can end a sleep early, hence the loop on the clock.
    while (Now() < until)
        SleepUnlocked(lock, until);
    Advance();
    return TRUE;
}

BOOL Bench::Impl::PortEscape(HANDLE h, DWORD func)
{
    PortRt* p = UsePort(h, "EscapeCommFunction");
    if (!p)
        return FALSE;
    const std::int64_t now = Now();
    switch (func) {
    case SETRTS: SetPortLine(*p, false, true, now); return TRUE;
    case CLRRTS: SetPortLine(*p, false, false, now); return TRUE;
    case SETDTR: SetPortLine(*p, true, true, now); return TRUE;
    case CLRDTR: SetPortLine(*p, true, false, now); return TRUE;
    // Other function codes fail and leave the lines alone.
    default: return FALSE;
    }
}

BOOL Bench::Impl::PortGetModemStatus(HANDLE h, DWORD* status)
{
    PortRt* p = UsePort(h, "GetCommModemStatus");
    if (!p || !status)
        return FALSE;
    *status = PortModemStatus(*p, Now());
    return TRUE;
}

BOOL Bench::Impl::PortGetState(HANDLE h, DCB* dcb)
{
    PortRt* p = UsePort(h, "GetCommState");
    if (!p || !dcb)
        return FALSE;
    *dcb = p->st.dcb;
    return TRUE;
}

BOOL Bench::Impl::PortSetState(HANDLE h, const DCB* dcb)
{
    PortRt* p = UsePort(h, "SetCommState");
    if (!p || !dcb || p->st.refusesState)
        return FALSE;
    // Checked before the copy, so a refused DCB leaves the old settings and lines in force.
    if (dcb->BaudRate == 0 || dcb->BaudRate > 3000000 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
        dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS)
        return FALSE;
    p->st.dcb = *dcb;
    const std::int64_t now = Now();
    // Both lines are driven again from the DCB, overriding PortEscape: after CLRRTS, a DCB with
    // RTS_CONTROL_ENABLE raises RTS.
    SetPortLine(*p, true, dcb->fDtrControl != DTR_CONTROL_DISABLE, now);
    SetPortLine(*p, false, dcb->fRtsControl != RTS_CONTROL_DISABLE, now);
    return TRUE;
}

BOOL Bench::Impl::PortGetTimeouts(HANDLE h, COMMTIMEOUTS* t)
{
    PortRt* p = UsePort(h, "GetCommTimeouts");
    if (!p || !t)
        return FALSE;
    *t = p->st.timeouts;
    return TRUE;
}

BOOL Bench::Impl::PortSetTimeouts(HANDLE h, const COMMTIMEOUTS* t)
{
    PortRt* p = UsePort(h, "SetCommTimeouts");
    if (!p || !t)
        return FALSE;
    // This combination is refused, which is why PortRead's first-byte mode expects a constant
    // below MAXDWORD.
    if (t->ReadIntervalTimeout == MAXDWORD && t->ReadTotalTimeoutMultiplier == MAXDWORD &&
        t->ReadTotalTimeoutConstant == MAXDWORD)
        return FALSE;
    p->st.timeouts = *t;
    return TRUE;
}

BOOL Bench::Impl::PortSetMask(HANDLE h, DWORD mask)
{
    PortRt* p = UsePort(h, "SetCommMask");
    if (!p)
        return FALSE;
    p->st.commMask = mask;
    return TRUE;
}

BOOL Bench::Impl::PortPurge(HANDLE h, DWORD flags)
{
    PortRt* p = UsePort(h, "PurgeComm");
    if (!p || (flags & ~0xFu) != 0)
        return FALSE;
    if (flags & PURGE_RXCLEAR)
        p->rx.clear();
    if (flags & (PURGE_TXCLEAR | PURGE_TXABORT)) {
        // Bytes not yet started on the line are dropped.
        const std::int64_t now = Now();
        auto& q = p->tx.queue;
        // Works from the newest byte back. With 1 ms frames starting at 0, 1 and 2 ms and a purge
        // at 1.5 ms, the third goes and the second finishes.
        while (!q.empty() && q.back().start > now)
            q.pop_back();
        // Pulls the line's busy time back to the last byte kept, so the next write does not wait
        // for dropped ones.
        p->tx.busyUntil = std::max(now, q.empty() ? now : q.back().arrive);
    }
    // PURGE_RXABORT does not cut short a read waiting on another thread: it
    // ends at its own time-out, or when what it waits for arrives.
    return TRUE;
}

BOOL Bench::Impl::PortInputLost(HANDLE h, std::uint64_t* lost)
{
    PortRt* p = UsePort(h, "GetInputLost");
    if (!p || !lost)
        return FALSE;
    *lost = p->st.rxLost;
    return TRUE;
}

}  // namespace varnel::sim
