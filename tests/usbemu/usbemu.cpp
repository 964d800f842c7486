// Test-only FTDI chip emulator in place of libusb-1.0 (see usbemu.h).
//
// Every libusb call libftdi1 imports and the station makes is defined here;
// nothing reaches the real library. Each chip keeps one mutex for all its
// state; each channel has a UART thread that moves bytes between the FIFOs and
// its pty at line rate and sleeps in poll() between bytes that are due.
// Asynchronous transfers run on a thread each and complete in the caller's
// libusb_handle_events*, as libusb delivers them.
#include <fcntl.h>
#include <libusb.h>
#include <poll.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "usbemu.h"

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
constexpr int kPacket = 64;
constexpr int kCancelled = -1000;  // internal: a cancelled asynchronous transfer
constexpr auto kReadSlack = std::chrono::milliseconds(10);  // how late the UART may read the pty

struct ChipSpec {
    int type;
    std::uint16_t bcd;
    std::uint16_t pid;
    int channels;
    std::size_t rxFifo;  // serial -> USB
    std::size_t txFifo;  // USB -> serial
    std::uint16_t usbVersion;
    const char* product;  // description of a blank chip
};

// FIFO sizes as the datasheets give them (the FT232R's 256-byte buffer is
// the one that receives from the serial side).
constexpr ChipSpec kSpecs[] = {
    {USBEMU_FT232AM, 0x0200, 0x6001, 1, 128, 128, 0x0110, "USB <-> Serial"},
    {USBEMU_FT232BM, 0x0400, 0x6001, 1, 384, 128, 0x0110, "USB <-> Serial"},
    {USBEMU_FT2232C, 0x0500, 0x6010, 2, 384, 128, 0x0200, "Dual RS232"},
    {USBEMU_FT232R, 0x0600, 0x6001, 1, 256, 128, 0x0200, "FT232R USB UART"},
};

const ChipSpec* specOf(int type)
{
    for (const ChipSpec& s : kSpecs)
        if (s.type == type)
            return &s;
    return nullptr;
}

bool g_trace = false;

void plugFromEnvironment();  // USBEMU_CHIPS, at the end of this file

void trace(const char* fmt, ...)
{
    if (!g_trace)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::fputs("usbemu: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
}

std::uint16_t checksum64(const std::vector<std::uint16_t>& w)
{
    std::uint16_t sum = 0xAAAA;
    for (int i = 0; i < 63; ++i) {
        sum ^= w[i];
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

std::uint16_t factoryWord(int i)
{
    return static_cast<std::uint16_t>(0x5A00 ^ (i * 0x9E37));
}

// The rate the chip's baud generator runs at for an encoded divisor: 3 MHz
// divided by an integer part (14 bits) plus eighths chosen by a sub-integer
// code (AM: two bits, 0, 1/2, 1/4, 1/8; later chips a third bit, 3/8 to 7/8).
double decodeBaud(int type, std::uint32_t enc)
{
    static const double kFraction[8] = {0, 0.5, 0.25, 0.125, 0.375, 0.625, 0.75, 0.875};
    const std::uint32_t n = enc & 0x3FFF;
    const unsigned code = (enc >> 14) & (type == USBEMU_FT232AM ? 3u : 7u);
    if (type != USBEMU_FT232AM && enc == 1)
        return 2000000.0;  // divisor 1.5
    if (n <= 1 && code == 0)
        return 3000000.0;
    return 3000000.0 / (n + kFraction[code]);
}

struct Channel {
    int index = 0;
    int fd = -1;       // pty master: the far end of the wire
    int slaveFd = -1;  // kept open so that the master never sees a hang-up
    int wake = -1;     // eventfd: settings or FIFO changed
    bool stop = false;
    std::thread uart;

    std::uint32_t divisor = 0x4138;  // 9600 at power-on
    double baud = 9600;
    int bits = 8, parity = 0, stopBits = 0, flow = 0;
    bool brk = false;
    int latency = 16;
    bool dtr = false, rts = false;

    std::deque<std::uint8_t> tx, rx;
    struct WireByte {
        std::uint8_t value;
        bool bad;
        TimePoint at;
    };
    std::deque<WireByte> txWire;  // on the line, written to the pty when complete
    std::deque<WireByte> rxWire;  // read from the pty, in the FIFO when complete
    TimePoint txClock{}, rxClock{}, lastPacket{};
    std::uint8_t lineErrors = 0;  // overrun 0x02, framing 0x08, reported once
    std::uint64_t txBytes = 0, rxBytes = 0, rxOverruns = 0;
    TimePoint hupUntil{};
    // Payload room of a bulk IN transfer waiting on this channel: the host
    // controller keeps taking packets into it whenever its thread runs.
    std::size_t inflightRoom = 0;
    // The bulk OUT transfer in progress on this channel: the host controller
    // hands its packets to the FIFO as room appears, without its caller's
    // thread (the UART's thread moves them here).
    const unsigned char* outData = nullptr;
    std::size_t outLength = 0, outOff = 0;

    double frameSeconds() const
    {
        const double stop = stopBits == 0 ? 1 : stopBits == 1 ? 1.5 : 2;
        return (1 + bits + (parity ? 1 : 0) + stop) / std::max(baud, 1.0);
    }
};

struct Chip {
    int id = 0;
    const ChipSpec* spec = nullptr;
    std::uint8_t bus = 1;
    std::vector<std::uint8_t> ports;
    std::uint8_t address = 0;
    std::vector<std::uint16_t> eeprom;
    bool plugged = false;
    unsigned generation = 0;

    // What the chip enumerated with.
    std::uint16_t vid = 0, pid = 0, bcd = 0;
    std::uint8_t attributes = 0x80, maxPower = 45;
    std::string strings[3];  // manufacturer, product, serial
    bool hasSerial = false;

    bool kernelDriver[2] = {true, true};
    libusb_device_handle* claimedBy[2] = {nullptr, nullptr};

    long unplugAfterBytes = -1, unplugAfterControl = -1;
    bool stallIn = false, stallOut = false, timeoutIn = false, timeoutOut = false;
    bool ignoreWrites = false, held = false, noAccess = false;
    unsigned cut = 0;

    int enumerations = 0, deviceResets = 0, eepromWrites = 0;

    std::mutex m;
    std::condition_variable cv;  // host side waits: FIFO room, full packet, unplug, cancel
    Channel ch[2];
};

std::mutex g_mutex;  // the bus: chips, addresses; taken before a chip's mutex
// Never destroyed: chips a test leaves plugged keep their threads until the
// process ends, and no destructor may meet a running thread at exit.
std::map<int, std::shared_ptr<Chip>>& g_chips = *new std::map<int, std::shared_ptr<Chip>>;
int g_nextId = 1;
int g_nextAddress[256];

// ---- EEPROM -> descriptors ------------------------------------------------

// Reads the user area as the chip does at power-up: a valid checksum gives
// the programmed identity and strings, anything else the chip's defaults.
void enumerateLocked(Chip& c)
{
    const ChipSpec& s = *c.spec;
    c.vid = 0x0403;
    c.pid = s.pid;
    c.attributes = 0x80;
    c.maxPower = 45;
    c.strings[0] = "FTDI";
    c.strings[1] = s.product;
    c.strings[2].clear();
    c.hasSerial = false;
    if (c.eeprom.size() >= 64 && c.eeprom[63] == checksum64(c.eeprom)) {
        std::uint8_t b[128];
        for (int i = 0; i < 64; ++i) {
            b[2 * i] = c.eeprom[i] & 0xFF;
            b[2 * i + 1] = c.eeprom[i] >> 8;
        }
        c.vid = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
        c.pid = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
        c.attributes = static_cast<std::uint8_t>(0x80 | (b[8] & 0x60));
        c.maxPower = b[9];
        for (int k = 0; k < 3; ++k) {
            c.strings[k].clear();
            const int offset = b[0x0E + 2 * k] & 0x7F;
            const int length = b[0x0F + 2 * k];
            if (length < 2 || offset + length > 126 || b[offset + 1] != 0x03)
                continue;
            for (int i = offset + 2; i + 1 < offset + length; i += 2) {
                const unsigned unit = b[i] | (b[i + 1] << 8);
                c.strings[k] += unit < 0x80 ? static_cast<char>(unit) : '?';
            }
        }
        const bool serialEnabled = s.type == USBEMU_FT232AM || (b[0x0A] & 0x08);
        c.hasSerial = serialEnabled && !c.strings[2].empty();
    }
    c.bcd = s.bcd;
    if (s.type == USBEMU_FT232BM && !c.hasSerial)
        c.bcd = 0x0200;  // the BM's known quirk, which libftdi and the station account for
}

std::vector<std::uint8_t> deviceDescriptor(const Chip& c)
{
    return {18, LIBUSB_DT_DEVICE, static_cast<std::uint8_t>(c.spec->usbVersion & 0xFF),
            static_cast<std::uint8_t>(c.spec->usbVersion >> 8), 0, 0, 0, 8,
            static_cast<std::uint8_t>(c.vid & 0xFF), static_cast<std::uint8_t>(c.vid >> 8),
            static_cast<std::uint8_t>(c.pid & 0xFF), static_cast<std::uint8_t>(c.pid >> 8),
            static_cast<std::uint8_t>(c.bcd & 0xFF), static_cast<std::uint8_t>(c.bcd >> 8), 1, 2,
            static_cast<std::uint8_t>(c.hasSerial ? 3 : 0), 1};
}

std::vector<std::uint8_t> configDescriptor(const Chip& c)
{
    const int n = c.spec->channels;
    const int total = 9 + n * (9 + 2 * 7);
    std::vector<std::uint8_t> d = {9, LIBUSB_DT_CONFIG, static_cast<std::uint8_t>(total), 0,
                                   static_cast<std::uint8_t>(n), 1, 0, c.attributes, c.maxPower};
    for (int i = 0; i < n; ++i) {
        const std::uint8_t in = static_cast<std::uint8_t>(0x81 + 2 * i), out = static_cast<std::uint8_t>(0x02 + 2 * i);
        const std::uint8_t part[] = {9, LIBUSB_DT_INTERFACE, static_cast<std::uint8_t>(i), 0, 2, 0xFF, 0xFF, 0xFF, 2,
                                     7, LIBUSB_DT_ENDPOINT, in, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0,
                                     7, LIBUSB_DT_ENDPOINT, out, LIBUSB_TRANSFER_TYPE_BULK, kPacket, 0, 0};
        d.insert(d.end(), std::begin(part), std::end(part));
    }
    return d;
}

// Index 0: the language list; 1-3 the EEPROM's strings. Empty: the chip stalls.
std::vector<std::uint8_t> stringDescriptor(const Chip& c, int index)
{
    if (index == 0)
        return {4, LIBUSB_DT_STRING, 0x09, 0x04};
    if (index < 1 || index > 3 || (index == 3 && !c.hasSerial))
        return {};
    const std::string& text = c.strings[index - 1];
    std::vector<std::uint8_t> d = {static_cast<std::uint8_t>(2 + 2 * text.size()), LIBUSB_DT_STRING};
    for (char ch : text) {
        d.push_back(static_cast<std::uint8_t>(ch));
        d.push_back(0);
    }
    return d;
}

// ---- the UART --------------------------------------------------------------

int speedOf(speed_t s)
{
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
    termios t{};
    if (::tcgetattr(ch.fd, &t) != 0)
        return true;
    const int com = speedOf(cfgetospeed(&t));
    if (com > 0 && std::fabs(com - ch.baud) > 0.04 * ch.baud)
        return false;
    const int comBits = (t.c_cflag & CSIZE) == CS7 ? 7 : (t.c_cflag & CSIZE) == CS8 ? 8 : 0;
    if (comBits != ch.bits)
        return false;
    int comParity = 0;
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
    const bool dtr = c.plugged && ch.dtr && !(c.cut & USBEMU_DTR);
    const bool rts = c.plugged && ch.rts && !(c.cut & USBEMU_RTS);
    int bit = TIOCM_DTR;
    ::ioctl(ch.fd, dtr ? TIOCMBIS : TIOCMBIC, &bit);
    bit = TIOCM_RTS;
    ::ioctl(ch.fd, rts ? TIOCMBIS : TIOCMBIC, &bit);
}

void readInputs(const Chip& c, const Channel& ch, bool& cts, bool& dsr)
{
    int bits = 0;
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
    return static_cast<std::uint8_t>(0x01 | (cts ? 0x10 : 0) | (dsr ? 0x20 : 0));
}

std::uint8_t lineByte(const Channel& ch)
{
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
    if (ch.wake >= 0)
        (void)!::write(ch.wake, &one, sizeof one);
}

bool txAllowed(const Chip& c, const Channel& ch)
{
    if (ch.flow != 0x100 && ch.flow != 0x200)
        return true;
    bool cts = false, dsr = false;
    readInputs(c, ch, cts, dsr);
    return ch.flow == 0x100 ? cts : dsr;
}

bool feedTxLocked(Chip& c, Channel& ch);

// Starts the bytes whose turn on the line has come and writes those whose
// last bit has gone out; `next` becomes the time of the next such event.
void serviceTx(Chip& c, Channel& ch, TimePoint now, bool match, TimePoint& next)
{
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ch.frameSeconds()));
    feedTxLocked(c, ch);
    if (!c.plugged)
        return;
    if (!ch.tx.empty()) {
        if (!txAllowed(c, ch)) {
            ch.txClock = std::max(ch.txClock, now);
            next = std::min(next, now + std::chrono::milliseconds(5));  // no edge to wait for: look again
        } else {
            bool started = false;
            while (!ch.tx.empty() && ch.txClock <= now) {
                std::uint8_t v = ch.tx.front();
                ch.tx.pop_front();
                if (ch.bits == 7)
                    v &= 0x7F;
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
    while (!ch.txWire.empty() && ch.txWire.front().at <= now && n < sizeof out) {
        const Channel::WireByte& w = ch.txWire.front();
        ++ch.txBytes;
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
        if (ch.rx.size() >= c.spec->rxFifo + ch.inflightRoom) {
            ++ch.rxOverruns;
            ch.lineErrors |= 0x02;
            continue;
        }
        ch.rx.push_back(w.bad ? garble(w.value) : w.value);
        if (w.bad)
            ch.lineErrors |= 0x08;
        added = true;
    }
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
    const int want = std::min<int>(avail, static_cast<int>(sizeof in - ch.rxWire.size()));
    if (want <= 0)
        return;
    const ssize_t n = ::read(ch.fd, in, static_cast<std::size_t>(want));
    const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(ch.frameSeconds()));
    for (ssize_t i = 0; i < n; ++i) {
        if (c.cut & USBEMU_RXD)
            continue;  // the wire is cut: the COM port's bytes go nowhere
        // Bytes waiting in the pty came back to back: one read late by a
        // busy machine (up to kReadSlack) still starts where the last ended,
        // so that the line keeps its rate under load.
        ch.rxClock = std::max(ch.rxClock, now - kReadSlack) + frame;
        ch.rxWire.push_back({static_cast<std::uint8_t>(ch.bits == 7 ? in[i] & 0x7F : in[i]), !match, ch.rxClock});
    }
}

void uartLoop(Chip* c, Channel* ch)
{
    std::unique_lock<std::mutex> lk(c->m);
    while (!ch->stop) {
        const TimePoint now = Clock::now();
        TimePoint next = kNever;
        bool wantRead = false;
        if (c->plugged) {
            const bool match = ch->fd < 0 || framesMatch(*ch);
            serviceTx(*c, *ch, now, match, next);
            serviceRx(*c, *ch, now, next);
            wantRead = ch->fd >= 0 && ch->rxWire.size() < 16 && now >= ch->hupUntil;
            if (ch->fd >= 0 && now < ch->hupUntil)
                next = std::min(next, ch->hupUntil);
        }
        int timeoutMs = -1;
        if (next != kNever) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(next - now).count();
            timeoutMs = us <= 0 ? 0 : static_cast<int>(std::max<long long>(1, (us + 999) / 1000));
        }
        lk.unlock();
        pollfd fds[2] = {{ch->wake, POLLIN, 0}, {ch->fd, static_cast<short>(wantRead ? POLLIN : 0), 0}};
        const int ready = ::poll(fds, wantRead ? 2 : 1, timeoutMs);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t v;
            (void)!::read(ch->wake, &v, sizeof v);
        }
        lk.lock();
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
    ch.dtr = ch.rts = false;
    ch.tx.clear();
    ch.rx.clear();
    ch.txWire.clear();
    ch.rxWire.clear();
    ch.lineErrors = 0;
    ch.txClock = ch.rxClock = ch.lastPacket = Clock::now();
    applyOutputs(c, ch);
    wake(ch);
}

void unplugLocked(Chip& c)
{
    if (!c.plugged)
        return;
    trace("chip %d unplugged", c.id);
    c.plugged = false;
    for (int i = 0; i < c.spec->channels; ++i) {
        c.ch[i].dtr = c.ch[i].rts = false;
        applyOutputs(c, c.ch[i]);
        wake(c.ch[i]);
    }
    c.claimedBy[0] = c.claimedBy[1] = nullptr;
    c.cv.notify_all();
}

void plugLocked(Chip& c)
{
    c.plugged = true;
    ++c.generation;
    ++c.enumerations;
    c.address = static_cast<std::uint8_t>(g_nextAddress[c.bus] = g_nextAddress[c.bus] % 127 + 1);
    c.kernelDriver[0] = c.kernelDriver[1] = true;  // the kernel's serial driver binds at once
    c.claimedBy[0] = c.claimedBy[1] = nullptr;
    enumerateLocked(c);
    for (int i = 0; i < c.spec->channels; ++i)
        powerOnLocked(c, c.ch[i]);
    trace("chip %d plugged: bus %d address %d %04x:%04x bcd %04x", c.id, c.bus, c.address, c.vid, c.pid, c.bcd);
}

std::shared_ptr<Chip> findChip(int id)
{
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
            c->ch[i].stop = true;
            wake(c->ch[i]);
        }
    }
    for (int i = 0; i < c->spec->channels; ++i) {
        Channel& ch = c->ch[i];
        if (ch.uart.joinable())
            ch.uart.join();
        for (int* fd : {&ch.fd, &ch.slaveFd, &ch.wake})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
    }
}

}  // namespace

// ---- libusb objects --------------------------------------------------------

struct libusb_context {
    std::mutex m;
    std::condition_variable cv;
    std::deque<libusb_transfer*> done;  // completed, callbacks not yet run
};

struct libusb_device {
    std::atomic<int> refs{1};
    libusb_context* ctx = nullptr;
    std::shared_ptr<Chip> chip;
    unsigned generation = 0;
    std::uint8_t bus = 0, address = 0;
    std::vector<std::uint8_t> ports;
    std::vector<std::uint8_t> device;  // descriptors as enumerated
    std::vector<std::uint8_t> config;
};

struct libusb_device_handle {
    libusb_device* dev = nullptr;
    std::shared_ptr<Chip> chip;
    unsigned generation = 0;
    bool autoDetach = false;
    bool autoDetached[2] = {false, false};
};

namespace {

std::mutex g_defaultMutex;
libusb_context* g_default = nullptr;
int g_defaultRefs = 0;

libusb_context* contextOf(libusb_context* ctx)
{
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> g(g_defaultMutex);
    return g_default;
}

bool liveLocked(const libusb_device_handle* h)
{
    return h->chip->plugged && h->chip->generation == h->generation;
}

struct TransferPriv {
    std::thread worker;
    std::atomic<bool> cancel{false};
    bool inflight = false;
    libusb_context* ctx = nullptr;
};
constexpr std::size_t kPrivSize = (sizeof(TransferPriv) + 15) & ~std::size_t(15);

TransferPriv* privOf(libusb_transfer* t)
{
    return reinterpret_cast<TransferPriv*>(reinterpret_cast<char*>(t) - kPrivSize);
}

bool cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load();
}

// Counts bulk payload against the unplug-after-bytes fault: how many of n
// bytes may still move; the chip is pulled once the budget is spent.
std::size_t budgetLocked(Chip& c, std::size_t n)
{
    if (c.unplugAfterBytes < 0)
        return n;
    return std::min<std::size_t>(n, static_cast<std::size_t>(c.unplugAfterBytes));
}

void spendLocked(Chip& c, std::size_t n)
{
    if (c.unplugAfterBytes < 0)
        return;
    c.unplugAfterBytes -= static_cast<long>(n);
    if (c.unplugAfterBytes <= 0) {
        c.unplugAfterBytes = -1;
        unplugLocked(c);
    }
}

// Moves whole packets of the OUT transfer in progress into the FIFO while
// it has room; true if any moved. The chip may be pulled on the way.
bool feedTxLocked(Chip& c, Channel& ch)
{
    bool moved = false;
    while (ch.outData && ch.outOff < ch.outLength && c.plugged && !c.timeoutOut && !c.stallOut) {
        const std::size_t packet = std::min<std::size_t>(kPacket, ch.outLength - ch.outOff);
        if (c.spec->txFifo - ch.tx.size() < packet)
            break;
        const std::size_t allowed = budgetLocked(c, packet);
        if (ch.tx.empty() && ch.txWire.empty())
            ch.txClock = std::max(ch.txClock, Clock::now());
        ch.tx.insert(ch.tx.end(), ch.outData + ch.outOff, ch.outData + ch.outOff + allowed);
        ch.outOff += allowed;
        moved = true;
        spendLocked(c, allowed);
    }
    if (moved)
        c.cv.notify_all();  // the transfer's caller counts what went
    return moved;
}

// Waits on the chip until pred, the deadline, an unplug or a cancel.
template <class Pred>
void waitLocked(Chip& c, std::unique_lock<std::mutex>& lk, TimePoint deadline, const std::atomic<bool>* cancel,
                Pred pred)
{
    auto stopWaiting = [&] { return pred() || !c.plugged || cancelled(cancel); };
    if (deadline == kNever)
        c.cv.wait(lk, stopWaiting);
    else
        c.cv.wait_until(lk, deadline, stopWaiting);
}

int channelOfEndpoint(const Chip& c, unsigned char ep, bool& in)
{
    in = (ep & 0x80) != 0;
    const int n = in ? (ep & 0x7F) - 1 : ep - 2;
    if (n < 0 || n % 2 != 0 || n / 2 >= c.spec->channels)
        return -1;
    return n / 2;
}

int bulkIn(libusb_device_handle* h, Channel& ch, unsigned char* data, int length, int* actual, TimePoint deadline,
           const std::atomic<bool>* cancel, std::unique_lock<std::mutex>& lk)
{
    Chip& c = *h->chip;
    int off = 0;
    for (;;) {
        if (!liveLocked(h))
            return LIBUSB_ERROR_NO_DEVICE;
        if (cancelled(cancel))
            return kCancelled;
        if (c.stallIn)
            return LIBUSB_ERROR_PIPE;
        const TimePoint now = Clock::now();
        if (c.timeoutIn) {
            if (now >= deadline)
                return LIBUSB_ERROR_TIMEOUT;
            waitLocked(c, lk, deadline, cancel, [&] { return !c.timeoutIn; });
            continue;
        }
        const bool full = ch.rx.size() >= kPacket - 2;
        const bool latencyOver = now >= ch.lastPacket + std::chrono::milliseconds(std::max(ch.latency, 1));
        if (length - off < 2)
            return off > 0 ? 0 : LIBUSB_ERROR_OVERFLOW;
        if (full || latencyOver) {
            std::size_t n = std::min<std::size_t>({ch.rx.size(), kPacket - 2, static_cast<std::size_t>(length - off - 2)});
            const std::size_t allowed = budgetLocked(c, n);
            data[off] = modemByte(c, ch);
            data[off + 1] = lineByte(ch);
            ch.lineErrors = 0;
            for (std::size_t i = 0; i < allowed; ++i) {
                data[off + 2 + i] = ch.rx.front();
                ch.rx.pop_front();
            }
            off += 2 + static_cast<int>(allowed);
            *actual = off;
            ch.lastPacket = now;
            spendLocked(c, allowed);
            if (!c.plugged)
                return LIBUSB_ERROR_NO_DEVICE;
            // A short packet ends the transfer, as does a full buffer.
            if (2 + allowed < static_cast<std::size_t>(kPacket) || off >= length)
                return 0;
            continue;
        }
        if (now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        const TimePoint latencyAt = ch.lastPacket + std::chrono::milliseconds(std::max(ch.latency, 1));
        ch.inflightRoom = static_cast<std::size_t>((length - off) / kPacket) * (kPacket - 2);
        waitLocked(c, lk, std::min(deadline, latencyAt), cancel,
                   [&] { return ch.rx.size() >= kPacket - 2 || c.stallIn || c.timeoutIn; });
        ch.inflightRoom = 0;
    }
}

int bulkOut(libusb_device_handle* h, Channel& ch, const unsigned char* data, int length, int* actual,
            TimePoint deadline, const std::atomic<bool>* cancel, std::unique_lock<std::mutex>& lk)
{
    Chip& c = *h->chip;
    // One transfer at a time on the endpoint, as the host controller queues them.
    waitLocked(c, lk, deadline, cancel, [&] { return ch.outData == nullptr; });
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (cancelled(cancel))
        return kCancelled;
    if (ch.outData)
        return LIBUSB_ERROR_TIMEOUT;
    ch.outData = data;
    ch.outLength = static_cast<std::size_t>(length);
    ch.outOff = 0;
    const auto done = [&](int rc) {
        *actual = static_cast<int>(ch.outOff);
        ch.outData = nullptr;
        ch.outLength = ch.outOff = 0;
        c.cv.notify_all();  // the next transfer on this endpoint
        return rc;
    };
    for (;;) {
        if (feedTxLocked(c, ch))
            wake(ch);
        if (!liveLocked(h))
            return done(LIBUSB_ERROR_NO_DEVICE);
        if (ch.outOff == ch.outLength)
            return done(0);
        if (cancelled(cancel))
            return done(kCancelled);
        if (c.stallOut)
            return done(LIBUSB_ERROR_PIPE);
        if (Clock::now() >= deadline)
            return done(LIBUSB_ERROR_TIMEOUT);
        const std::size_t packet = std::min<std::size_t>(kPacket, ch.outLength - ch.outOff);
        waitLocked(c, lk, deadline, cancel, [&] {
            return ch.outOff == ch.outLength || c.stallOut ||
                   (!c.timeoutOut && c.spec->txFifo - ch.tx.size() >= packet);
        });
    }
}

int doBulk(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length, int* actual,
           unsigned timeoutMs, const std::atomic<bool>* cancel)
{
    *actual = 0;
    if (!h || length < 0 || (!data && length > 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    Chip& c = *h->chip;
    std::unique_lock<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    bool in = false;
    const int n = channelOfEndpoint(c, ep, in);
    if (n < 0)
        return LIBUSB_ERROR_IO;
    if (c.claimedBy[n] != h && (c.claimedBy[n] || c.kernelDriver[n] || c.held))
        return LIBUSB_ERROR_BUSY;
    const TimePoint deadline = timeoutMs ? Clock::now() + std::chrono::milliseconds(timeoutMs) : kNever;
    return in ? bulkIn(h, c.ch[n], data, length, actual, deadline, cancel, lk)
              : bulkOut(h, c.ch[n], data, length, actual, deadline, cancel, lk);
}

int copyOut(const std::vector<std::uint8_t>& d, unsigned char* data, std::uint16_t length)
{
    if (d.empty())
        return LIBUSB_ERROR_PIPE;
    const int n = std::min<int>(length, static_cast<int>(d.size()));
    if (n > 0 && data)
        std::memcpy(data, d.data(), static_cast<std::size_t>(n));
    return n;
}

int standardRequestLocked(Chip& c, std::uint8_t type, std::uint8_t req, std::uint16_t value, unsigned char* data,
                          std::uint16_t length)
{
    if (type == 0x80 && req == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        switch (value >> 8) {
        case LIBUSB_DT_DEVICE: return copyOut(deviceDescriptor(c), data, length);
        case LIBUSB_DT_CONFIG: return copyOut(configDescriptor(c), data, length);
        case LIBUSB_DT_STRING: return copyOut(stringDescriptor(c, value & 0xFF), data, length);
        default: return LIBUSB_ERROR_PIPE;
        }
    }
    if (type == 0x80 && req == LIBUSB_REQUEST_GET_STATUS)
        return copyOut({0, 0}, data, length);
    if (type == 0x80 && req == LIBUSB_REQUEST_GET_CONFIGURATION)
        return copyOut({1}, data, length);
    if (type == 0x00 && req == LIBUSB_REQUEST_SET_CONFIGURATION && value == 1)
        return 0;
    return LIBUSB_ERROR_PIPE;
}

int vendorRequestLocked(Chip& c, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                        unsigned char* data, std::uint16_t length)
{
    const bool in = (type & 0x80) != 0;
    Channel& ch = c.ch[c.spec->channels == 2 && (index & 0xFF) == 2 ? 1 : 0];
    const int words = static_cast<int>(c.eeprom.size());
    switch (req) {
    case 0x00:  // reset: 0 the port, 1 the FIFO towards the serial side, 2 the one towards USB
        if (value == 0 || value == 1) {
            ch.tx.clear();
            ch.txWire.clear();
        }
        if (value == 0 || value == 2) {
            ch.rx.clear();
            ch.rxWire.clear();
        }
        if (value == 0)
            ch.lineErrors = 0;
        c.cv.notify_all();
        wake(ch);
        return 0;
    case 0x01:  // modem control: the high byte says which of the low byte's bits count
        if (value & 0x0100)
            ch.dtr = value & 0x01;
        if (value & 0x0200)
            ch.rts = value & 0x02;
        applyOutputs(c, ch);
        return 0;
    case 0x02:
        ch.flow = index & 0xFF00;
        wake(ch);
        return 0;
    case 0x03: {
        // Bit 16 of the divisor: wIndex bit 0 on single-channel chips; on the
        // FT2232C wIndex's low byte is the channel and the bit sits in its high byte.
        std::uint32_t high = 0;
        if (c.spec->type != USBEMU_FT232AM)
            high = (c.spec->channels == 2 ? (index >> 8) : index) & 1;
        ch.divisor = value | (high << 16);
        ch.baud = decodeBaud(c.spec->type, ch.divisor);
        trace("chip %d channel %d: divisor 0x%05x = %.1f baud", c.id, ch.index, ch.divisor, ch.baud);
        wake(ch);
        return 0;
    }
    case 0x04:
        ch.bits = (value & 0xFF) == 7 ? 7 : 8;
        ch.parity = (value >> 8) & 0x07;
        ch.stopBits = (value >> 11) & 0x03;
        ch.brk = (value >> 14) & 1;
        wake(ch);
        return 0;
    case 0x05: {
        if (!in)
            return LIBUSB_ERROR_PIPE;
        return copyOut({modemByte(c, ch), lineByte(ch)}, data, length);
    }
    case 0x06:
    case 0x07:
    case 0x0B: return 0;  // event and error characters, bit mode: accepted, not emulated
    case 0x09:
        ch.latency = value & 0xFF;
        c.cv.notify_all();
        return 0;
    case 0x0A: return in ? copyOut({static_cast<std::uint8_t>(ch.latency)}, data, length) : LIBUSB_ERROR_PIPE;
    case 0x0C: return in ? copyOut({0xFF}, data, length) : LIBUSB_ERROR_PIPE;
    case 0x90:
        if (!in)
            return LIBUSB_ERROR_PIPE;
        {
            const std::uint16_t w = c.eeprom[index % words];
            return copyOut({static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)}, data, length);
        }
    case 0x91: {
        ++c.eepromWrites;
        const int address = index % words;
        const bool factory = c.spec->type == USBEMU_FT232R && address >= 64;
        if (!c.ignoreWrites && !factory)
            c.eeprom[address] = value;
        return 0;
    }
    case 0x92:
        ++c.eepromWrites;
        if (!c.ignoreWrites)
            std::fill(c.eeprom.begin(), c.eeprom.begin() + (c.spec->type == USBEMU_FT232R ? 64 : words), 0xFFFF);
        return 0;
    default: return LIBUSB_ERROR_PIPE;
    }
}

int doControl(libusb_device_handle* h, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
              unsigned char* data, std::uint16_t length)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (c.unplugAfterControl == 0) {
        c.unplugAfterControl = -1;
        unplugLocked(c);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (c.unplugAfterControl > 0)
        --c.unplugAfterControl;
    int rc = LIBUSB_ERROR_PIPE;
    switch (type & 0x60) {
    case LIBUSB_REQUEST_TYPE_STANDARD: rc = standardRequestLocked(c, type, req, value, data, length); break;
    case LIBUSB_REQUEST_TYPE_VENDOR: rc = vendorRequestLocked(c, type, req, value, index, data, length); break;
    default: break;
    }
    trace("chip %d control %02x %02x value %04x index %04x length %u -> %d", c.id, type, req, value, index, length, rc);
    return rc;
}

__attribute__((constructor)) void init()
{
    const char* t = ::getenv("USBEMU_TRACE");
    g_trace = t && *t && *t != '0';
}

}  // namespace

// ---- the test API -----------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) int usbemu_active(void)
{
    return 1;
}

__attribute__((visibility("default"))) int usbemu_make_image(int type, uint16_t vid, uint16_t pid,
                                                             const char* manufacturer, const char* product,
                                                             const char* serial, uint16_t* words, int max)
{
    const ChipSpec* s = specOf(type);
    if (!s || !words)
        return -EINVAL;
    const int count = type == USBEMU_FT232R ? 128 : 64;
    if (max < count)
        return -ENOSPC;
    std::uint8_t b[128] = {};
    b[2] = vid & 0xFF;
    b[3] = vid >> 8;
    b[4] = pid & 0xFF;
    b[5] = pid >> 8;
    b[6] = s->bcd & 0xFF;
    b[7] = s->bcd >> 8;
    b[8] = 0x80;
    b[9] = 45;
    b[0x0A] = serial && *serial ? 0x08 : 0;
    if (type == USBEMU_FT2232C)
        b[0x14] = 0x46;
    int pos = 0x18;
    const char* texts[3] = {manufacturer, product, serial};
    for (int k = 0; k < 3; ++k) {
        const std::size_t n = texts[k] ? std::strlen(texts[k]) : 0;
        const int length = 2 + 2 * static_cast<int>(n);
        if (pos + length > 126)
            return -ENOSPC;
        b[0x0E + 2 * k] = static_cast<std::uint8_t>(pos | 0x80);
        b[0x0F + 2 * k] = static_cast<std::uint8_t>(length);
        b[pos] = static_cast<std::uint8_t>(length);
        b[pos + 1] = LIBUSB_DT_STRING;
        for (std::size_t i = 0; i < n; ++i)
            b[pos + 2 + 2 * i] = static_cast<std::uint8_t>(texts[k][i]);
        pos += length;
    }
    std::vector<std::uint16_t> w(64);
    for (int i = 0; i < 64; ++i)
        w[i] = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    w[63] = checksum64(w);
    std::copy(w.begin(), w.end(), words);
    for (int i = 64; i < count; ++i)
        words[i] = factoryWord(i);
    return count;
}

__attribute__((visibility("default"))) int usbemu_plug(const struct usbemu_chip* cfg)
{
    const ChipSpec* s = cfg ? specOf(cfg->type) : nullptr;
    if (!s)
        return -EINVAL;
    int size = s->type == USBEMU_FT232R ? 128 : cfg->eeprom_words ? cfg->eeprom_words : 64;
    if (size != 64 && size != 128 && size != 256)
        return -EINVAL;
    auto c = std::make_shared<Chip>();
    c->spec = s;
    c->bus = cfg->bus ? cfg->bus : 1;
    c->eeprom.assign(static_cast<std::size_t>(size), 0xFFFF);
    if (cfg->eeprom)
        for (int i = 0; i < std::min(cfg->eeprom_count, size); ++i)
            c->eeprom[i] = cfg->eeprom[i];
    if (s->type == USBEMU_FT232R && (!cfg->eeprom || cfg->eeprom_count <= 64))
        for (int i = 64; i < 128; ++i)
            c->eeprom[i] = factoryWord(i);
    for (int i = 0; i < s->channels; ++i) {
        Channel& ch = c->ch[i];
        ch.index = i;
        ch.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (cfg->uart_fd[i] >= 0) {
            ch.fd = ::fcntl(cfg->uart_fd[i], F_DUPFD_CLOEXEC, 0);
            if (ch.fd < 0) {
                const int error = errno;
                destroy(c);
                return -error;
            }
            ::fcntl(ch.fd, F_SETFL, ::fcntl(ch.fd, F_GETFL) | O_NONBLOCK);
            char name[128];
            if (::ptsname_r(ch.fd, name, sizeof name) == 0) {
                ch.slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
                termios t{};
                if (ch.slaveFd >= 0 && ::tcgetattr(ch.slaveFd, &t) == 0) {
                    ::cfmakeraw(&t);  // no echo of the chip's bytes back into it before the COM side opens
                    ::tcsetattr(ch.slaveFd, TCSANOW, &t);
                }
            }
        }
    }
    std::lock_guard<std::mutex> g(g_mutex);
    c->id = g_nextId++;
    if (cfg->port_count > 0)
        c->ports.assign(cfg->ports, cfg->ports + std::min(cfg->port_count, 7));
    else
        c->ports = {static_cast<std::uint8_t>(c->id)};
    {
        std::lock_guard<std::mutex> lk(c->m);
        plugLocked(*c);
    }
    for (int i = 0; i < s->channels; ++i)
        c->ch[i].uart = std::thread(uartLoop, c.get(), &c->ch[i]);
    g_chips[c->id] = c;
    return c->id;
}

__attribute__((visibility("default"))) int usbemu_unplug(int id)
{
    auto c = findChip(id);
    if (!c)
        return -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    unplugLocked(*c);
    return 0;
}

__attribute__((visibility("default"))) int usbemu_replug(int id)
{
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_chips.find(id);
    if (it == g_chips.end())
        return -ENOENT;
    std::lock_guard<std::mutex> lk(it->second->m);
    unplugLocked(*it->second);
    plugLocked(*it->second);
    return 0;
}

__attribute__((visibility("default"))) int usbemu_remove(int id)
{
    std::shared_ptr<Chip> c;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = g_chips.find(id);
        if (it == g_chips.end())
            return -ENOENT;
        c = it->second;
        g_chips.erase(it);
    }
    destroy(c);
    return 0;
}

__attribute__((visibility("default"))) void usbemu_remove_all(void)
{
    std::map<int, std::shared_ptr<Chip>> all;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        all.swap(g_chips);
    }
    for (auto& [id, c] : all)
        destroy(c);
}

__attribute__((visibility("default"))) int usbemu_fault(int id, int fault, long arg)
{
    auto c = findChip(id);
    if (!c)
        return -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    switch (fault) {
    case USBEMU_UNPLUG_AFTER_BYTES:
        c->unplugAfterBytes = arg < 0 ? -1 : arg;
        if (arg == 0)
            unplugLocked(*c);
        break;
    case USBEMU_UNPLUG_AFTER_CONTROL: c->unplugAfterControl = arg < 0 ? -1 : arg; break;
    case USBEMU_STALL_IN: c->stallIn = arg != 0; break;
    case USBEMU_STALL_OUT: c->stallOut = arg != 0; break;
    case USBEMU_TIMEOUT_IN: c->timeoutIn = arg != 0; break;
    case USBEMU_TIMEOUT_OUT: c->timeoutOut = arg != 0; break;
    case USBEMU_IGNORE_EEPROM_WRITES: c->ignoreWrites = arg != 0; break;
    case USBEMU_HELD: c->held = arg != 0; break;
    case USBEMU_NO_ACCESS: c->noAccess = arg != 0; break;
    case USBEMU_CUT_LINES:
        c->cut = static_cast<unsigned>(arg);
        for (int i = 0; i < c->spec->channels; ++i)
            applyOutputs(*c, c->ch[i]);
        break;
    default: return -EINVAL;
    }
    c->cv.notify_all();
    return 0;
}

__attribute__((visibility("default"))) int usbemu_state(int id, struct usbemu_state* st)
{
    auto c = findChip(id);
    if (!c || !st)
        return c ? -EINVAL : -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    std::memset(st, 0, sizeof *st);
    st->plugged = c->plugged;
    st->bus = c->bus;
    st->address = c->address;
    st->vid = c->vid;
    st->pid = c->pid;
    st->bcd = c->bcd;
    st->enumerations = c->enumerations;
    st->device_resets = c->deviceResets;
    st->eeprom_writes = c->eepromWrites;
    for (int i = 0; i < c->spec->channels; ++i) {
        const Channel& ch = c->ch[i];
        st->kernel_driver[i] = c->kernelDriver[i] && !c->held;
        st->claimed[i] = c->claimedBy[i] != nullptr;
        auto& o = st->channel[i];
        o.baud = ch.baud;
        o.divisor = ch.divisor;
        o.data_bits = ch.bits;
        o.parity = ch.parity;
        o.stop_bits = ch.stopBits;
        o.flow = ch.flow;
        o.latency_ms = ch.latency;
        o.dtr = ch.dtr;
        o.rts = ch.rts;
        bool cts = false, dsr = false;
        readInputs(*c, ch, cts, dsr);
        o.cts = cts;
        o.dsr = dsr;
        o.tx_bytes = ch.txBytes;
        o.rx_bytes = ch.rxBytes;
        o.rx_overruns = ch.rxOverruns;
        o.rx_fifo = static_cast<int>(ch.rx.size());
    }
    return 0;
}

__attribute__((visibility("default"))) int usbemu_eeprom_read(int id, uint16_t* words, int max)
{
    auto c = findChip(id);
    if (!c)
        return -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    for (int i = 0; i < std::min(max, static_cast<int>(c->eeprom.size())) && words; ++i)
        words[i] = c->eeprom[i];
    return static_cast<int>(c->eeprom.size());
}

__attribute__((visibility("default"))) int usbemu_eeprom_write(int id, const uint16_t* words, int count)
{
    auto c = findChip(id);
    if (!c || !words)
        return c ? -EINVAL : -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    for (int i = 0; i < std::min(count, static_cast<int>(c->eeprom.size())); ++i)
        c->eeprom[i] = words[i];
    return 0;
}

// ---- libusb-1.0 ---------------------------------------------------------------

int LIBUSB_CALL libusb_init(libusb_context** ctx)
{
    static std::once_flag fromEnvironment;
    std::call_once(fromEnvironment, plugFromEnvironment);
    if (!ctx) {
        std::lock_guard<std::mutex> g(g_defaultMutex);
        if (g_defaultRefs++ == 0)
            g_default = new libusb_context;
        return 0;
    }
    *ctx = new libusb_context;
    return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx)
{
    if (ctx) {
        delete ctx;
        return;
    }
    std::lock_guard<std::mutex> g(g_defaultMutex);
    if (g_defaultRefs > 0 && --g_defaultRefs == 0) {
        delete g_default;
        g_default = nullptr;
    }
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}

int LIBUSB_CALL libusb_set_option(libusb_context*, enum libusb_option, ...)
{
    return 0;
}

const struct libusb_version* LIBUSB_CALL libusb_get_version(void)
{
    static const libusb_version v = {1, 0, 26, 0, "", "varnel usbemu"};
    return &v;
}

int LIBUSB_CALL libusb_has_capability(uint32_t capability)
{
    return capability == LIBUSB_CAP_HAS_CAPABILITY;
}

const char* LIBUSB_CALL libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

const char* LIBUSB_CALL libusb_strerror(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    default: return "Other error";
    }
}

// Newest chip first: libusb's order is discovery order, which callers must not rely on.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    if (!list)
        return LIBUSB_ERROR_INVALID_PARAM;
    std::vector<libusb_device*> devs;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        for (auto it = g_chips.rbegin(); it != g_chips.rend(); ++it) {
            Chip& c = *it->second;
            std::lock_guard<std::mutex> lk(c.m);
            if (!c.plugged)
                continue;
            auto* d = new libusb_device;
            d->ctx = ctx;
            d->chip = it->second;
            d->generation = c.generation;
            d->bus = c.bus;
            d->address = c.address;
            d->ports = c.ports;
            d->device = deviceDescriptor(c);
            d->config = configDescriptor(c);
            devs.push_back(d);
        }
    }
    auto** out = static_cast<libusb_device**>(std::calloc(devs.size() + 1, sizeof(libusb_device*)));
    if (!out) {
        for (libusb_device* d : devs)
            delete d;
        return LIBUSB_ERROR_NO_MEM;
    }
    std::copy(devs.begin(), devs.end(), out);
    *list = out;
    return static_cast<ssize_t>(devs.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev)
{
    if (dev)
        dev->refs.fetch_add(1);
    return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev)
{
    if (dev && dev->refs.fetch_sub(1) == 1)
        delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref)
{
    if (!list)
        return;
    if (unref)
        for (libusb_device** d = list; *d; ++d)
            libusb_unref_device(*d);
    std::free(list);
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev)
{
    return dev->bus;
}

uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev)
{
    return dev->address;
}

uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev)
{
    return dev->ports.empty() ? 0 : dev->ports.back();
}

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* ports, int len)
{
    if (!dev || len < 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (static_cast<int>(dev->ports.size()) > len)
        return LIBUSB_ERROR_OVERFLOW;
    std::copy(dev->ports.begin(), dev->ports.end(), ports);
    return static_cast<int>(dev->ports.size());
}

libusb_device* LIBUSB_CALL libusb_get_parent(libusb_device*)
{
    return nullptr;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device*)
{
    return LIBUSB_SPEED_FULL;
}

int LIBUSB_CALL libusb_get_max_packet_size(libusb_device*, unsigned char)
{
    return kPacket;
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    if (!dev || !desc)
        return LIBUSB_ERROR_INVALID_PARAM;
    const std::uint8_t* d = dev->device.data();
    desc->bLength = d[0];
    desc->bDescriptorType = d[1];
    desc->bcdUSB = static_cast<uint16_t>(d[2] | (d[3] << 8));
    desc->bDeviceClass = d[4];
    desc->bDeviceSubClass = d[5];
    desc->bDeviceProtocol = d[6];
    desc->bMaxPacketSize0 = d[7];
    desc->idVendor = static_cast<uint16_t>(d[8] | (d[9] << 8));
    desc->idProduct = static_cast<uint16_t>(d[10] | (d[11] << 8));
    desc->bcdDevice = static_cast<uint16_t>(d[12] | (d[13] << 8));
    desc->iManufacturer = d[14];
    desc->iProduct = d[15];
    desc->iSerialNumber = d[16];
    desc->bNumConfigurations = d[17];
    return 0;
}

namespace {
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interfaces[2];
    libusb_interface_descriptor alts[2];
    libusb_endpoint_descriptor endpoints[2][2];
};
}  // namespace

int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index, struct libusb_config_descriptor** out)
{
    if (!dev || !out)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    const std::vector<std::uint8_t>& d = dev->config;
    auto* b = static_cast<ConfigBlock*>(std::calloc(1, sizeof(ConfigBlock)));
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    libusb_config_descriptor& c = b->config;
    c.bLength = d[0];
    c.bDescriptorType = d[1];
    c.wTotalLength = static_cast<uint16_t>(d[2] | (d[3] << 8));
    c.bNumInterfaces = d[4];
    c.bConfigurationValue = d[5];
    c.iConfiguration = d[6];
    c.bmAttributes = d[7];
    c.MaxPower = d[8];
    c.interface = b->interfaces;
    for (int i = 0; i < c.bNumInterfaces; ++i) {
        const std::uint8_t* p = d.data() + 9 + i * 23;
        libusb_interface_descriptor& a = b->alts[i];
        a.bLength = p[0];
        a.bDescriptorType = p[1];
        a.bInterfaceNumber = p[2];
        a.bAlternateSetting = p[3];
        a.bNumEndpoints = p[4];
        a.bInterfaceClass = p[5];
        a.bInterfaceSubClass = p[6];
        a.bInterfaceProtocol = p[7];
        a.iInterface = p[8];
        a.endpoint = b->endpoints[i];
        for (int e = 0; e < 2; ++e) {
            const std::uint8_t* q = p + 9 + 7 * e;
            libusb_endpoint_descriptor& ep = b->endpoints[i][e];
            ep.bLength = q[0];
            ep.bDescriptorType = q[1];
            ep.bEndpointAddress = q[2];
            ep.bmAttributes = q[3];
            ep.wMaxPacketSize = static_cast<uint16_t>(q[4] | (q[5] << 8));
            ep.bInterval = q[6];
        }
        b->interfaces[i].altsetting = &a;
        b->interfaces[i].num_altsetting = 1;
    }
    *out = &b->config;
    return 0;
}

int LIBUSB_CALL libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

int LIBUSB_CALL libusb_get_config_descriptor_by_value(libusb_device* dev, uint8_t value,
                                                      struct libusb_config_descriptor** config)
{
    return value == 1 ? libusb_get_config_descriptor(dev, 0, config) : LIBUSB_ERROR_NOT_FOUND;
}

void LIBUSB_CALL libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    std::free(config);  // the first member of its ConfigBlock
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    if (!dev || !handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    Chip& c = *dev->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!c.plugged || c.generation != dev->generation)
        return LIBUSB_ERROR_NO_DEVICE;
    if (c.noAccess)
        return LIBUSB_ERROR_ACCESS;
    auto* h = new libusb_device_handle;
    h->dev = libusb_ref_device(dev);
    h->chip = dev->chip;
    h->generation = dev->generation;
    *handle = h;
    return 0;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vid, uint16_t pid)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    for (ssize_t i = 0; i < n && !h; ++i) {
        libusb_device_descriptor d{};
        libusb_get_device_descriptor(list[i], &d);
        if (d.idVendor == vid && d.idProduct == pid && libusb_open(list[i], &h) != 0)
            h = nullptr;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return h;
}

// The kernel releases what a closed handle held; it does not bind its driver again.
void LIBUSB_CALL libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    {
        std::lock_guard<std::mutex> lk(h->chip->m);
        for (auto& holder : h->chip->claimedBy)
            if (holder == h)
                holder = nullptr;
    }
    libusb_unref_device(h->dev);
    delete h;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* h)
{
    return h ? h->dev : nullptr;
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* h, int* config)
{
    std::lock_guard<std::mutex> lk(h->chip->m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* h, int config)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (config != 1 && config != -1 && config != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    if (c.claimedBy[0] || c.claimedBy[1] || c.held)
        return LIBUSB_ERROR_BUSY;
    return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    if (c.claimedBy[n] == h)
        return 0;
    if (c.held || c.claimedBy[n])
        return LIBUSB_ERROR_BUSY;
    if (c.kernelDriver[n]) {
        if (!h->autoDetach)
            return LIBUSB_ERROR_BUSY;
        c.kernelDriver[n] = false;
        h->autoDetached[n] = true;
    }
    c.claimedBy[n] = h;
    trace("chip %d interface %d claimed", c.id, n);
    return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (c.claimedBy[n] != h)
        return LIBUSB_ERROR_NOT_FOUND;
    c.claimedBy[n] = nullptr;
    if (h->autoDetached[n]) {
        h->autoDetached[n] = false;
        c.kernelDriver[n] = true;
    }
    trace("chip %d interface %d released, kernel driver %d", c.id, n, c.kernelDriver[n]);
    return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* h, int n, int alt)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels || c.claimedBy[n] != h)
        return LIBUSB_ERROR_NOT_FOUND;
    return alt == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

// An interface another program holds through usbfs shows no kernel driver,
// and there is none to detach.
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    return c.kernelDriver[n] && !c.held ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels || !c.kernelDriver[n] || c.held) {
        errno = ENODATA;
        return LIBUSB_ERROR_NOT_FOUND;
    }
    c.kernelDriver[n] = false;
    return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int n)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (n < 0 || n >= c.spec->channels)
        return LIBUSB_ERROR_NOT_FOUND;
    if (c.kernelDriver[n] || c.claimedBy[n] || c.held)
        return LIBUSB_ERROR_BUSY;
    c.kernelDriver[n] = true;
    return 0;
}

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable)
{
    if (!h)
        return LIBUSB_ERROR_INVALID_PARAM;
    h->autoDetach = enable != 0;
    return 0;
}

int LIBUSB_CALL libusb_clear_halt(libusb_device_handle* h, unsigned char)
{
    std::lock_guard<std::mutex> lk(h->chip->m);
    return liveLocked(h) ? 0 : LIBUSB_ERROR_NO_DEVICE;  // a stall fault stays until switched off
}

// A port reset: the chip reads its EEPROM again. With other descriptors it
// leaves the bus and comes back under a new address, as after a replug.
int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h)
{
    Chip& c = *h->chip;
    std::lock_guard<std::mutex> g(g_mutex);
    std::lock_guard<std::mutex> lk(c.m);
    if (!liveLocked(h))
        return LIBUSB_ERROR_NO_DEVICE;
    ++c.deviceResets;
    const std::vector<std::uint8_t> before = deviceDescriptor(c), config = configDescriptor(c);
    const std::string strings[3] = {c.strings[0], c.strings[1], c.strings[2]};
    enumerateLocked(c);
    const bool same = before == deviceDescriptor(c) && config == configDescriptor(c) && strings[0] == c.strings[0] &&
                      strings[1] == c.strings[1] && strings[2] == c.strings[2];
    if (!same) {
        unplugLocked(c);
        plugLocked(c);
        return LIBUSB_ERROR_NOT_FOUND;
    }
    for (int i = 0; i < c.spec->channels; ++i)
        powerOnLocked(c, c.ch[i]);
    c.cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int)
{
    return doControl(h, type, req, value, index, data, length);
}

int LIBUSB_CALL libusb_bulk_transfer(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout)
{
    int actual = 0;
    const int rc = doBulk(h, ep, data, length, &actual, timeout, nullptr);
    if (transferred)
        *transferred = actual;
    return rc;
}

int LIBUSB_CALL libusb_interrupt_transfer(libusb_device_handle*, unsigned char, unsigned char*, int, int* transferred,
                                          unsigned int)
{
    if (transferred)
        *transferred = 0;
    return LIBUSB_ERROR_IO;  // the chips have no interrupt endpoints
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t index, unsigned char* data,
                                                   int length)
{
    if (!h || !data || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (index == 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    unsigned char buf[255];
    const int n = doControl(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                            static_cast<uint16_t>((LIBUSB_DT_STRING << 8) | index), 0x0409, buf, sizeof buf);
    if (n < 0)
        return n;
    if (n < 2 || buf[1] != LIBUSB_DT_STRING || buf[0] > n)
        return LIBUSB_ERROR_IO;
    int out = 0;
    for (int i = 2; i + 1 < buf[0] && out < length - 1; i += 2)
        data[out++] = (buf[i + 1] || (buf[i] & 0x80)) ? '?' : buf[i];
    data[out] = 0;
    return out;
}

// ---- asynchronous transfers --------------------------------------------------

struct libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets)
{
    if (isoPackets < 0)
        return nullptr;
    const std::size_t size =
        kPrivSize + sizeof(libusb_transfer) + static_cast<std::size_t>(isoPackets) * sizeof(libusb_iso_packet_descriptor);
    void* raw = std::calloc(1, size);
    if (!raw)
        return nullptr;
    new (raw) TransferPriv;
    auto* t = reinterpret_cast<libusb_transfer*>(static_cast<char*>(raw) + kPrivSize);
    t->num_iso_packets = isoPackets;
    return t;
}

void LIBUSB_CALL libusb_free_transfer(struct libusb_transfer* t)
{
    if (!t)
        return;
    TransferPriv* p = privOf(t);
    if (p->worker.joinable()) {
        p->cancel = true;
        if (t->dev_handle) {
            std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
            t->dev_handle->chip->cv.notify_all();
        }
        p->worker.join();
    }
    if ((t->flags & LIBUSB_TRANSFER_FREE_BUFFER) && t->buffer)
        std::free(t->buffer);
    p->~TransferPriv();
    std::free(p);
}

int LIBUSB_CALL libusb_submit_transfer(struct libusb_transfer* t)
{
    if (!t || !t->dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    TransferPriv* p = privOf(t);
    if (p->inflight)
        return LIBUSB_ERROR_BUSY;
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK && t->type != LIBUSB_TRANSFER_TYPE_CONTROL)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
        if (!liveLocked(t->dev_handle))
            return LIBUSB_ERROR_NO_DEVICE;
    }
    if (p->worker.joinable())
        p->worker.join();
    libusb_context* ctx = contextOf(t->dev_handle->dev->ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    p->ctx = ctx;
    p->inflight = true;
    p->cancel = false;
    p->worker = std::thread([t, p] {
        int actual = 0, rc = 0;
        if (t->type == LIBUSB_TRANSFER_TYPE_CONTROL) {
            const unsigned char* s = t->buffer;
            const uint16_t value = static_cast<uint16_t>(s[2] | (s[3] << 8));
            const uint16_t index = static_cast<uint16_t>(s[4] | (s[5] << 8));
            const uint16_t length = static_cast<uint16_t>(s[6] | (s[7] << 8));
            rc = doControl(t->dev_handle, s[0], s[1], value, index, t->buffer + LIBUSB_CONTROL_SETUP_SIZE, length);
            actual = rc > 0 ? rc : 0;
            rc = rc > 0 ? 0 : rc;
        } else {
            rc = doBulk(t->dev_handle, t->endpoint, t->buffer, t->length, &actual, t->timeout, &p->cancel);
        }
        t->actual_length = actual;
        switch (rc) {
        case 0: t->status = LIBUSB_TRANSFER_COMPLETED; break;
        case LIBUSB_ERROR_TIMEOUT: t->status = LIBUSB_TRANSFER_TIMED_OUT; break;
        case LIBUSB_ERROR_PIPE: t->status = LIBUSB_TRANSFER_STALL; break;
        case LIBUSB_ERROR_NO_DEVICE: t->status = LIBUSB_TRANSFER_NO_DEVICE; break;
        case kCancelled: t->status = LIBUSB_TRANSFER_CANCELLED; break;
        default: t->status = LIBUSB_TRANSFER_ERROR; break;
        }
        std::lock_guard<std::mutex> g(p->ctx->m);
        p->ctx->done.push_back(t);
        p->ctx->cv.notify_all();
    });
    return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(struct libusb_transfer* t)
{
    if (!t)
        return LIBUSB_ERROR_INVALID_PARAM;
    TransferPriv* p = privOf(t);
    if (!p->inflight)
        return LIBUSB_ERROR_NOT_FOUND;
    p->cancel = true;
    std::lock_guard<std::mutex> lk(t->dev_handle->chip->m);
    t->dev_handle->chip->cv.notify_all();
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    ctx = contextOf(ctx);
    if (!ctx)
        return LIBUSB_ERROR_INVALID_PARAM;
    const auto wait = tv ? std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec)
                         : std::chrono::microseconds(std::chrono::seconds(60));
    std::deque<libusb_transfer*> done;
    {
        std::unique_lock<std::mutex> lk(ctx->m);
        ctx->cv.wait_for(lk, wait, [&] { return !ctx->done.empty() || (completed && *completed); });
        done.swap(ctx->done);
    }
    for (libusb_transfer* t : done) {
        TransferPriv* p = privOf(t);
        p->worker.join();
        p->inflight = false;
        const auto flags = t->flags;
        if (t->callback)
            t->callback(t);
        if (flags & LIBUSB_TRANSFER_FREE_TRANSFER)
            libusb_free_transfer(t);
    }
    return 0;
}

int LIBUSB_CALL libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events(libusb_context* ctx)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
}

int LIBUSB_CALL libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    timeval tv{60, 0};
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

}  // extern "C"

// ---- chips plugged at load ------------------------------------------------------

namespace {

// USBEMU_CHIPS, read at the process's first libusb_init, plugs chips for a
// program that knows nothing of the emulator (the station started by hand):
//   USBEMU_CHIPS="FT232R@/tmp/emu/ttyFIXTURE,FT2232C,FT232BM"
// Each item is a chip type (FT232AM, FT232BM, FT2232C, FT232R), in sockets 1,
// 2, 3 ... in that order, with an image of "Varnel", "Emulated <type>" and
// serial number EMU0000<n>. After "@", a path where a symlink to the slave
// end of a new pty pair is made: the pair's master is the chip's UART (its
// first channel), the slave the COM port on the fixture.
void plugFromEnvironment()
{
    const char* env = ::getenv("USBEMU_CHIPS");
    if (!env || !*env)
        return;
    const std::string list = env;
    std::size_t start = 0;
    for (int socket = 1; start <= list.size(); ++socket) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, end - start);
        start = end + 1;
        const std::size_t at = item.find('@');
        const std::string name = item.substr(0, at), link = at == std::string::npos ? "" : item.substr(at + 1);
        static const struct {
            const char* name;
            int type;
        } kTypes[] = {{"FT232AM", USBEMU_FT232AM}, {"FT232BM", USBEMU_FT232BM}, {"FT2232C", USBEMU_FT2232C},
                      {"FT232R", USBEMU_FT232R}};
        int type = 0;
        for (const auto& t : kTypes)
            if (name == t.name)
                type = t.type;
        if (!type) {
            std::fprintf(stderr, "usbemu: USBEMU_CHIPS: unknown chip type '%s'\n", name.c_str());
            continue;
        }
        usbemu_chip chip{};
        chip.type = type;
        chip.ports[0] = static_cast<std::uint8_t>(socket);
        chip.port_count = 1;
        chip.uart_fd[0] = chip.uart_fd[1] = -1;
        std::uint16_t words[128];
        const std::string product = "Emulated " + name, serial = "EMU0000" + std::to_string(socket);
        chip.eeprom_count = usbemu_make_image(type, 0x0403, type == USBEMU_FT2232C ? 0x6010 : 0x6001, "Varnel",
                                              product.c_str(), serial.c_str(), words, 128);
        chip.eeprom = chip.eeprom_count > 0 ? words : nullptr;
        if (!link.empty()) {
            char slave[128] = {};
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
                ::ptsname_r(master, slave, sizeof slave) != 0) {
                std::fprintf(stderr, "usbemu: USBEMU_CHIPS: no pty for %s\n", link.c_str());
            } else {
                ::unlink(link.c_str());
                if (::symlink(slave, link.c_str()) != 0)
                    std::fprintf(stderr, "usbemu: USBEMU_CHIPS: cannot link %s to %s\n", link.c_str(), slave);
                chip.uart_fd[0] = master;
            }
        }
        if (usbemu_plug(&chip) < 0)
            std::fprintf(stderr, "usbemu: USBEMU_CHIPS: cannot plug %s\n", item.c_str());
        if (chip.uart_fd[0] >= 0)
            ::close(chip.uart_fd[0]);  // the chip holds its own duplicate
    }
}

}  // namespace
