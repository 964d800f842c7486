// A chip's UARTs: each channel's thread moves bytes between its FIFOs and
// its pty at line rate; the modem lines; plugging and unplugging.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "usbemu_detail.h"

namespace usbemu::detail {

// ---- the UART --------------------------------------------------------------

int speedOf(speed_t s)
{
    // A speed_t is a code and need not equal the rate, so it has to be looked up. An unlisted code
    // gives 0, which framesMatch takes as unknown and does not hold against the COM side.
    static const struct {
        speed_t code;
        int rate;
    } kRates[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},       {B150, 150},
                  {B200, 200},       {B300, 300},       {B600, 600},       {B1200, 1200},     {B1800, 1800},
                  {B2400, 2400},     {B4800, 4800},     {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                  {B57600, 57600},   {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
                  {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B2000000, 2000000},
                  {B3000000, 3000000}};
    for (const auto& r : kRates)
        if (r.code == s)
            return r.rate;
    return 0;
}

// Whether the COM side (the pty's line settings) frames bytes as the chip
// does: speed within 4 %, same data bits and parity. A pty keeps one set of
// settings for both ends, so the master reads the slave's.
bool framesMatch(const Channel& ch)
{
    // A descriptor that is not a terminal has no line settings to compare, so its bytes count as
    // well framed.
    termios t{};
    if (::tcgetattr(ch.fd, &t) != 0)
        return true;
    const int com = speedOf(cfgetospeed(&t));
    // The skewed clock counts, not the nominal speed. At 115200 with a factor of 1.05 the chip
    // runs at 120960; a COM side at 115200 is 5760 away, more than the 4838 allowed, so the frames
    // do not match.
    const double chip = ch.baud * ch.clockFactor;
    if (com > 0 && std::fabs(com - chip) > 0.04 * chip)
        return false;
    // Five and six data bits become 0, which equals neither 7 nor 8.
    const int comBits = (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS8 ? 8 : 0;
    if (comBits != ch.bits)
        return false;
    int comParity = 0;
    // Gives the chip's parity codes: 0 none, 1 odd, 2 even, 3 mark, 4 space. Stop bits are not
    // compared.
    if (t.c_cflag & PARENB)
        comParity = (t.c_cflag & CMSPAR) ? ((t.c_cflag & PARODD) ? 3 : 4) : ((t.c_cflag & PARODD) ? 1 : 2);
    return comParity == ch.parity;
}

std::uint8_t garble(std::uint8_t b)
{
    return static_cast<std::uint8_t>((b >> 1) ^ 0xA5);
}

void applyOutputs(Chip& c, Channel& ch)
{
    if (ch.fd < 0)
        return;
    // A line is asserted when the chip is plugged, the wire level is on and the line is not cut.
    // This must be called again after a change to any of the three.
    const bool dtr = c.plugged && ch.wireDtr && !(c.cut & USBEMU_DTR);
    const bool rts = c.plugged && ch.wireRts && !(c.cut & USBEMU_RTS);
    int bit = TIOCM_DTR;
    ::ioctl(ch.fd, dtr ? TIOCMBIS : TIOCMBIC, &bit);
    bit = TIOCM_RTS;
    ::ioctl(ch.fd, rts ? TIOCMBIS : TIOCMBIC, &bit);
}

void commandOutputsLocked(Chip& c, Channel& ch)
{
    // With neither delay nor bounce the wire follows the command at once, and changes still queued
    // are dropped so that they cannot undo it later.
    if (c.lateMs <= 0 && c.bounces <= 0) {
        ch.switching.clear();
        ch.wireDtr = ch.dtr;
        ch.wireRts = ch.rts;
        applyOutputs(c, ch);
        return;
    }
    // From the state the line is headed for, flip to the new one and back
    // `bounces` times, a millisecond apart, then stay.
    bool fromDtr = ch.switching.empty() ? ch.wireDtr : ch.switching.back().dtr;
    bool fromRts = ch.switching.empty() ? ch.wireRts : ch.switching.back().rts;
    // Starts no earlier than the last queued change, which keeps the queue in time order;
    // serviceLines looks at its front alone. With lateMs 10 and 2 bounces the line goes new at 10
    // ms, old at 11, new at 12, old at 13 and new for good at 14.
    TimePoint at = std::max(Clock::now() + std::chrono::milliseconds(c.lateMs),
                            ch.switching.empty() ? TimePoint{} : ch.switching.back().at);
    for (int i = 0; i < c.bounces; ++i) {
        ch.switching.push_back({at, ch.dtr, ch.rts});
        at += std::chrono::milliseconds(1);
        ch.switching.push_back({at, fromDtr, fromRts});
        at += std::chrono::milliseconds(1);
    }
    ch.switching.push_back({at, ch.dtr, ch.rts});
    // The UART thread may be asleep without a deadline and must learn of the queued times.
    wake(ch);
}

// Counts the data bits of one byte crossing the line and flips those the error rate picks. The
// countdown belongs to the chip, so both channels and both directions draw on it.
std::uint8_t crossLocked(Chip& c, Channel& ch, std::uint8_t v)
{
    ch.dataBits += static_cast<std::uint64_t>(ch.bits);
    if (c.bitErrorPpb == 0)
        return v;
    const double p = std::min(1.0, static_cast<double>(c.bitErrorPpb) / 1e9);
    for (int bit = 0; bit < ch.bits; ++bit) {
        // Draws the number of good bits before the next error instead of a chance for each bit.
        // With 10 left, an 8-bit byte passes and leaves 2; the next byte passes bits 0 and 1,
        // flips bit 2 and leaves -1, which asks for a new draw.
        if (c.bitsToError < 0)
            c.bitsToError = std::geometric_distribution<std::int64_t>(p)(c.bitRng);
        if (c.bitsToError-- == 0) {
            v = static_cast<std::uint8_t>(v ^ (1u << bit));
            ++ch.bitErrors;
        }
    }
    return v;
}

void cloneResetLocked(Chip& c)
{
    // plugLocked calls this before enumerateLocked, so the chip enumerates with the restored
    // image.
    if (c.cloneForgets && !c.forgetImage.empty())
        c.eeprom = c.forgetImage;
    c.eepromCache.clear();
}

// Line changes of a late or bouncing board whose time has come.
void serviceLines(Chip& c, Channel& ch, TimePoint now, TimePoint& next)
{
    bool changed = false;
    // Takes all changes that are due but drives the lines once, with the last of them: a thread
    // that wakes late merges overdue bounces.
    while (!ch.switching.empty() && ch.switching.front().at <= now) {
        ch.wireDtr = ch.switching.front().dtr;
        ch.wireRts = ch.switching.front().rts;
        ch.switching.pop_front();
        changed = true;
    }
    if (changed)
        applyOutputs(c, ch);
    if (!ch.switching.empty())
        next = std::min(next, ch.switching.front().at);
}

void readInputs(const Chip& c, const Channel& ch, bool& cts, bool& dsr)
{
    int bits = 0;
    // Both inputs read as off when there is no descriptor, when it has no modem lines, or when the
    // line is cut.
    cts = dsr = false;
    if (ch.fd < 0 || ::ioctl(ch.fd, TIOCMGET, &bits) != 0)
        return;
    cts = (bits & TIOCM_CTS) && !(c.cut & USBEMU_CTS);
    dsr = (bits & TIOCM_DSR) && !(c.cut & USBEMU_DSR);
}

std::uint8_t modemByte(const Chip& c, const Channel& ch)
{
    bool cts = false, dsr = false;
    readInputs(c, ch, cts, dsr);
    // Bit 0 is set in every case; with CTS and DSR both on the byte is 0x31.
    return static_cast<std::uint8_t>(0x01 | (cts ? 0x10 : 0) | (dsr ? 0x20 : 0));
}

std::uint8_t lineByte(const Channel& ch)
{
    // Includes the error bits gathered so far without clearing them. While the last byte is still
    // on the wire 0x20 is set alone; with no errors an idle transmitter gives 0x60.
    std::uint8_t b = ch.lineErrors;
    if (ch.tx.empty())
        b |= 0x20;  // transmitter holding register empty
    if (ch.tx.empty() && ch.txWire.empty())
        b |= 0x40;  // transmitter empty
    return b;
}

void wake(const Channel& ch)
{
    const std::uint64_t one = 1;
    // The eventfd keeps its count until read, so a wake sent just before the thread enters poll()
    // is not lost, and several wakes merge into one.
    if (ch.wake >= 0)
        (void)!::write(ch.wake, &one, sizeof one);
}

bool txAllowed(const Chip& c, const Channel& ch)
{
    // Flow value 0x100 waits for CTS and 0x200 for DSR; with other values the transmitter is not
    // held back.
    if (ch.flow != 0x100 && ch.flow != 0x200)
        return true;
    bool cts = false, dsr = false;
    readInputs(c, ch, cts, dsr);
    return ch.flow == 0x100 ? cts : dsr;
}


// Starts the bytes whose turn on the line has come and writes those whose
// last bit has gone out; `next` becomes the time of the next such event.
void serviceTx(Chip& c, Channel& ch, TimePoint now, bool match, TimePoint& next)
{
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ch.frameSeconds()));
    // The caller has already found the chip plugged, but that can change during the feed, so it is
    // tested again below.
    feedTxLocked(c, ch);
    if (!c.plugged)
        return;
    if (!ch.tx.empty()) {
        if (!txAllowed(c, ch)) {
            // Moves the line clock along while the transmitter is held; otherwise the waiting time
            // would count as free line time and the FIFO would burst out when the input came on.
            ch.txClock = std::max(ch.txClock, now);
            next = std::min(next, now + std::chrono::milliseconds(5));  // no edge to wait for: look again
        } else {
            bool started = false;
            // The clock advances by a frame per byte and not from now, so a late thread catches
            // up. With 1 ms frames and a wake-up 3 ms late, four bytes start; three of them have
            // finished and are written below, and the fourth waits in txWire.
            while (!ch.tx.empty() && ch.txClock <= now) {
                std::uint8_t v = ch.tx.front();
                ch.tx.pop_front();
                if (ch.bits == 7)
                    v &= 0x7F;
                v = crossLocked(c, ch, v);
                ch.txClock += frame;
                ch.txWire.push_back({v, !match, ch.txClock});
                started = true;
            }
            if (started) {
                feedTxLocked(c, ch);
                c.cv.notify_all();  // room in the FIFO
            }
            if (!ch.tx.empty())
                next = std::min(next, ch.txClock);
        }
    }
    std::uint8_t out[512];
    std::size_t n = 0;
    // Bytes beyond the buffer stay in txWire. Their time is already past, so the thread's next
    // poll does not wait and the following pass writes them.
    while (!ch.txWire.empty() && ch.txWire.front().at <= now && n < sizeof out) {
        const Channel::WireByte& w = ch.txWire.front();
        ++ch.txBytes;
        // On a cut TXD the byte is still sent and counted, but nothing reaches the COM side.
        if (!(c.cut & USBEMU_TXD))
            out[n++] = w.bad ? garble(w.value) : w.value;
        ch.txWire.pop_front();
    }
    if (n > 0 && ch.fd >= 0) {
        const ssize_t done = ::write(ch.fd, out, n);
        (void)done;  // a COM side that reads nothing loses what does not fit, as a UART would
    }
    if (!ch.txWire.empty())
        next = std::min(next, ch.txWire.front().at);
}

void serviceRx(Chip& c, Channel& ch, TimePoint now, TimePoint& next)
{
    bool added = false;
    while (!ch.rxWire.empty() && ch.rxWire.front().at <= now) {
        const Channel::WireByte w = ch.rxWire.front();
        ch.rxWire.pop_front();
        ++ch.rxBytes;
        ++ch.rxSeen;
        // With overrunEvery at 100, the bytes numbered 100, 200 and so on are lost, however empty
        // the FIFO is.
        const bool forcedOverrun = c.overrunEvery > 0 && ch.rxSeen % static_cast<std::uint64_t>(c.overrunEvery) == 0;
        // A lost byte still counts in rxBytes and marks an overrun in the line status; the bytes
        // already in the FIFO stay.
        if (forcedOverrun || ch.rx.size() >= c.spec->rxFifo + ch.inflightRoom) {
            ++ch.rxOverruns;
            ch.lineErrors |= 0x02;
            continue;
        }
        ch.rx.push_back(w.bad ? garble(w.value) : w.value);
        if (w.bad)
            ch.lineErrors |= 0x08;
        added = true;
    }
    // A packet carries two status bytes ahead of the data, so kPacket - 2 data bytes fill it. A
    // smaller amount wakes nobody here.
    if (added && ch.rx.size() >= kPacket - 2)
        c.cv.notify_all();  // a full packet is ready
    if (!ch.rxWire.empty())
        next = std::min(next, ch.rxWire.front().at);
}

void readWire(Chip& c, Channel& ch, TimePoint now, bool match)
{
    int avail = 0;
    if (::ioctl(ch.fd, FIONREAD, &avail) != 0 || avail <= 0)
        return;
    std::uint8_t in[16];
    // At most 16 bytes are on the receiving wire at once; the rest wait in the pty, so the
    // sender's backlog stays there and not in the chip.
    const int want = std::min<int>(avail, static_cast<int>(sizeof in - ch.rxWire.size()));
    if (want <= 0)
        return;
    // If the read fails, n is -1 and the loop below does nothing.
    const ssize_t n = ::read(ch.fd, in, static_cast<std::size_t>(want));
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ch.frameSeconds()));
    for (ssize_t i = 0; i < n; ++i) {
        if (c.cut & USBEMU_RXD)
            continue;  // the wire is cut: the COM port's bytes go nowhere
        // Bytes waiting in the pty came back to back: one read late by a
        // busy machine (up to kReadSlack) still starts where the last ended,
        // so that the line keeps its rate under load.
        ch.rxClock = std::max(ch.rxClock, now - kReadSlack) + frame;
        // With 7 data bits the top bit is dropped before the line errors are applied, so it can be
        // neither sent nor flipped.
        const std::uint8_t v = crossLocked(c, ch, static_cast<std::uint8_t>(ch.bits == 7 ? in[i] & 0x7F : in[i]));
        ch.rxWire.push_back({v, !match, ch.rxClock});
    }
}

// One channel's thread. It holds the chip's mutex while it works and releases it around poll();
// each service function lowers `next` to its earliest event, which sets how long the thread
// sleeps.
void uartLoop(Chip* c, Channel* ch)
{
    std::unique_lock<std::mutex> lk(c->m);
    while (!ch->stop) {
        const TimePoint now = Clock::now();
        TimePoint next = kNever;
        bool wantRead = false;
        if (c->plugged) {
            // A channel without a descriptor still sends at line rate and counts its bytes; they
            // just go nowhere.
            const bool match = ch->fd < 0 || framesMatch(*ch);
            serviceTx(*c, *ch, now, match, next);
            serviceRx(*c, *ch, now, next);
            serviceLines(*c, *ch, now, next);
            wantRead = ch->fd >= 0 && ch->rxWire.size() < 16 && now >= ch->hupUntil;
            if (ch->fd >= 0 && now < ch->hupUntil)
                next = std::min(next, ch->hupUntil);
        }
        int timeoutMs = -1;
        if (next != kNever) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
            // Rounded up to whole milliseconds, so that poll() does not return just before the
            // event and spin: 1 microsecond waits 1 ms, 1001 wait 2 ms. An event already due gives
            // 0.
            timeoutMs = us <= 0 ? 0 : static_cast<int>(std::max<long long>(1, (us + 999) / 1000));
        }
        lk.unlock();
        pollfd fds[2] = {{ch->wake, POLLIN, 0}, {ch->fd, static_cast<short>(wantRead ? POLLIN : 0), 0}};
        // The pty is left out of the set when nothing is to be read from it, because poll()
        // reports a hang-up even when no events are asked for and would return at once each time.
        const int ready = ::poll(fds, wantRead ? 2 : 1, timeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            // Resets the eventfd; left unread, it would make every later poll() return
            // immediately.
            std::uint64_t v;
            (void)!::read(ch->wake, &v, sizeof v);
        }
        lk.lock();
        // The chip may have been unplugged while the mutex was free, so that is tested again, and
        // framesMatch below reads the settings afresh.
        if (ready > 0 && wantRead && c->plugged) {
            if (fds[1].revents & POLLIN)
                readWire(*c, *ch, Clock::now(), framesMatch(*ch));
            else if (fds[1].revents & (POLLHUP | POLLERR))
                ch->hupUntil = Clock::now() + std::chrono::milliseconds(20);  // nobody on the far end
        }
    }
}

// Power-on (and port reset) state of a channel's settings and FIFOs.
void powerOnLocked(Chip& c, Channel& ch)
{
    ch.divisor = 0x4138;
    ch.baud = decodeBaud(c.spec->type, ch.divisor);
    ch.bits = 8;
    ch.parity = ch.stopBits = ch.flow = 0;
    ch.brk = false;
    ch.latency = 16;
    ch.dtr = ch.rts = ch.wireDtr = ch.wireRts = false;
    ch.switching.clear();
    ch.tx.clear();
    ch.rx.clear();
    ch.txWire.clear();
    ch.rxWire.clear();
    ch.lineErrors = 0;
    // The line clocks start from now, so time spent unplugged does not count as line time to catch
    // up on.
    ch.txClock = ch.rxClock = ch.lastPacket = Clock::now();
    applyOutputs(c, ch);
    wake(ch);
}

void unplugLocked(Chip& c)
{
    // A second unplug publishes no second event.
    if (!c.plugged)
        return;
    trace("chip %d unplugged", c.id);
    // Cleared before applyOutputs, which then releases DTR and RTS. The FIFOs are left alone here;
    // powerOnLocked empties them at the next plug.
    c.plugged = false;
    for (int i = 0; i < c.spec->channels; ++i) {
        c.ch[i].dtr = c.ch[i].rts = c.ch[i].wireDtr = c.ch[i].wireRts = false;
        c.ch[i].switching.clear();
        applyOutputs(c, c.ch[i]);
        wake(c.ch[i]);
    }
    c.claimedBy[0] = c.claimedBy[1] = nullptr;
    // Wakes threads waiting on the chip, so they can notice that it has gone.
    c.cv.notify_all();
    publish(eventOfLocked(c, false));
}

// Needs both g_mutex and the chip's mutex. The settings and FIFOs are reset before the arrival is
// published.
void plugLocked(Chip& c)
{
    c.plugged = true;
    ++c.generation;
    ++c.enumerations;
    // Each bus counts through addresses 1 to 127: 126 is followed by 127, and 127 by 127 % 127 + 1
    // = 1.
    c.address = static_cast<std::uint8_t>(g_nextAddress[c.bus] = g_nextAddress[c.bus] % 127 + 1);
    c.kernelDriver[0] = c.kernelDriver[1] = true;  // the kernel's serial driver binds at once
    c.claimedBy[0] = c.claimedBy[1] = nullptr;
    cloneResetLocked(c);
    enumerateLocked(c);
    for (int i = 0; i < c.spec->channels; ++i)
        powerOnLocked(c, c.ch[i]);
    trace("chip %d plugged: bus %d address %d %04x:%04x bcd %04x", c.id, c.bus, c.address, c.vid, c.pid, c.bcd);
    publish(eventOfLocked(c, true));
}

std::shared_ptr<Chip> findChip(int id)
{
    // g_mutex is released on return, before a caller takes the chip's mutex. The shared pointer
    // keeps the chip's memory alive even if another thread removes it meanwhile.
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_chips.find(id);
    return it == g_chips.end() ? nullptr : it->second;
}

void destroy(const std::shared_ptr<Chip>& c)
{
    {
        std::lock_guard<std::mutex> lk(c->m);
        unplugLocked(*c);
        for (int i = 0; i < c->spec->channels; ++i) {
            // Set under the mutex the thread holds when it tests stop; the wake then ends a poll()
            // that has no deadline.
            c->ch[i].stop = true;
            wake(c->ch[i]);
        }
    }
    for (int i = 0; i < c->spec->channels; ++i) {
        Channel& ch = c->ch[i];
        // The mutex must be free here, since a thread needs it to leave its loop. A chip whose
        // set-up failed has no threads yet, hence the test.
        if (ch.uart.joinable())
            ch.uart.join();
        // Closed after the join, because the threads poll these descriptors without holding the
        // mutex.
        for (int* fd : {&ch.fd, &ch.slaveFd, &ch.wake})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
}

}  // namespace usbemu::detail
