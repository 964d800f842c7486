// The emulator's test API (usbemu.h), and the chips USBEMU_CHIPS plugs at load.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "usbemu_detail.h"

using namespace usbemu::detail;

// ---- the test API -----------------------------------------------------------

extern "C" {

__attribute__((visibility("default"))) int usbemu_active(void)
{
    return 1;
}

// Builds the image in a byte array, packs the bytes into little-endian words and copies them out
// last, so a call that fails leaves the caller's words untouched. The result is the number of
// words written: 128 for the FT232R, 64 for the other types.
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
    // Low byte first: vid 0x0403 gives b[2] = 0x03 and b[3] = 0x04, which the packing below turns
    // back into word 1 = 0x0403.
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
    // The strings follow one another from byte 0x18. A six-character manufacturer takes 2 + 12 =
    // 14 bytes, so the product then starts at 0x26. A null text still gets a two-byte descriptor
    // with no characters.
    int pos = 0x18;
    const char* texts[3] = {manufacturer, product, serial};
    for (int k = 0; k < 3; ++k) {
        const std::size_t n = texts[k] ? std::strlen(texts[k]) : 0;
        const int length = 2 + 2 * static_cast<int>(n);
        // Bytes 126 and 127 belong to the checksum, so the strings share 102 bytes. With three
        // two-byte headers that leaves room for 48 characters in all.
        if (pos + length > 126)
            return -ENOSPC;
        // The offset stays below 126, so bit 7 is free to be set: an offset of 0x18 is stored as
        // 0x98.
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
    // Computed once the other 63 words are final; a later change to any of them would need a new
    // checksum.
    w[63] = checksum64(w);
    std::copy(w.begin(), w.end(), words);
    // Runs for the FT232R alone, whose upper 64 words lie outside the checksummed half.
    for (int i = 64; i < count; ++i)
        words[i] = factoryWord(i);
    return count;
}

// Builds the chip privately, then numbers, plugs and registers it under g_mutex. Returns the new
// id or a negative errno value. A channel without a UART needs uart_fd = -1, since 0 counts as a
// valid descriptor.
__attribute__((visibility("default"))) int usbemu_plug(const struct usbemu_chip* cfg)
{
    const ChipSpec* s = cfg ? specOf(cfg->type) : nullptr;
    if (!s || s->type == kHubType)
        return -EINVAL;
    // The FT232R has 128 words whatever eeprom_words says; for the other types 0 means 64.
    int size = s->type == USBEMU_FT232R ? 128 : cfg->eeprom_words ? cfg->eeprom_words : 64;
    if (size != 64 && size != 128 && size != 256)
        return -EINVAL;
    auto c = std::make_shared<Chip>();
    c->spec = s;
    c->bus = cfg->bus ? cfg->bus : 1;
    // Words the caller does not supply keep the value 0xFFFF.
    c->eeprom.assign(static_cast<std::size_t>(size), 0xFFFF);
    if (cfg->eeprom)
        for (int i = 0; i < std::min(cfg->eeprom_count, size); ++i)
            c->eeprom[i] = cfg->eeprom[i];
    // An FT232R image of at most 64 words covers the lower half, so the upper half gets the
    // factory words. A longer image keeps what the caller put there.
    if (s->type == USBEMU_FT232R && (!cfg->eeprom || cfg->eeprom_count <= 64))
        for (int i = 64; i < 128; ++i)
            c->eeprom[i] = factoryWord(i);
    for (int i = 0; i < s->channels; ++i) {
        Channel& ch = c->ch[i];
        ch.index = i;
        ch.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (cfg->uart_fd[i] >= 0) {
            // The chip owns this duplicate and closes it in destroy(), while the caller keeps its
            // own descriptor. Both share one open file description, so the O_NONBLOCK set below
            // also applies to the caller's.
            ch.fd = ::fcntl(cfg->uart_fd[i], F_DUPFD_CLOEXEC, 0);
            if (ch.fd < 0) {
                // Saved first, because the calls made by destroy() may change errno.
                const int error = errno;
                destroy(c);
                return -error;
            }
            ::fcntl(ch.fd, F_SETFL, ::fcntl(ch.fd, F_GETFL) | O_NONBLOCK);
            char name[128];
            // Succeeds for a pty master; another kind of descriptor gets no slaveFd. Holding the
            // slave open keeps the master from reporting a hang-up whenever the COM side closes
            // its end.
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
    // g_mutex is taken before the chip's own mutex, here and in usbemu_replug; the reverse order
    // could deadlock. It must still be held in plugLocked, which advances the shared
    // g_nextAddress.
    std::lock_guard<std::mutex> g(g_mutex);
    c->id = g_nextId++;
    // At most seven port numbers are kept. Without a port path the chip sits in the port numbered
    // by its id.
    if (cfg->port_count > 0)
        c->ports.assign(cfg->ports, cfg->ports + std::min(cfg->port_count, 7));
    else
        c->ports = {static_cast<std::uint8_t>(c->id)};
    {
        std::lock_guard<std::mutex> lk(c->m);
        plugLocked(*c);
    }
    // Started after plugLocked, so that a thread's first pass finds the power-on settings and
    // clocks. The threads hold plain pointers to the chip, which is why destroy() must join them
    // before the last reference goes.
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
    // The chip stays registered and its threads keep running, so the id remains good for
    // usbemu_replug. Unplugging a chip that is already out also returns 0.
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
    // Does nothing if the chip is already out, so a replug also serves to plug an unplugged chip
    // back in. Both steps happen under one lock, so no other holder of it sees the chip between
    // them.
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
        // Taken out of the map first, so new lookups fail, then destroyed with g_mutex released:
        // joining the UART threads can take time and should not hold up calls for other chips.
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
        // Empties the registry in one step; the chips are then destroyed without g_mutex, as in
        // usbemu_remove.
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
    // The chip's mutex covers the change of setting and its side effects, so a UART thread sees
    // both or neither.
    std::lock_guard<std::mutex> lk(c->m);
    switch (fault) {
    case USBEMU_UNPLUG_AFTER_BYTES:
        // A negative count disarms the fault, and 0 unplugs the chip at once.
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
    case USBEMU_NO_ACCESS_OPENS: c->noAccessOpens = arg < 0 ? 0 : static_cast<int>(arg); break;
    case USBEMU_BIT_ERRORS:
        c->bitErrorPpb = arg < 0 ? 0 : static_cast<std::uint64_t>(arg);
        // Seeding from the id makes runs repeatable by default. A seed given earlier, or a
        // sequence already under way, is kept when the rate changes.
        if (!c->seeded)
            c->bitRng.seed(static_cast<std::uint64_t>(c->id));
        c->seeded = true;
        // Discards the distance drawn at the old rate; crossLocked draws a new one at the next
        // bit.
        c->bitsToError = -1;
        break;
    case USBEMU_BIT_ERROR_SEED:
        c->bitRng.seed(static_cast<std::uint64_t>(arg));
        c->seeded = true;
        c->bitsToError = -1;
        break;
    case USBEMU_BAUD_SKEW:
        for (int i = 0; i < c->spec->channels; ++i) {
            // The argument counts hundredths of a percent: 500 gives a factor of 1.05, a clock 5 %
            // fast, and -500 gives 0.95. It applies to all of the chip's channels.
            c->ch[i].clockFactor = 1.0 + static_cast<double>(arg) / 10000.0;
            wake(c->ch[i]);
        }
        break;
    case USBEMU_LATE_LINES: c->lateMs = arg < 0 ? 0 : static_cast<int>(arg); break;
    case USBEMU_BOUNCE_LINES: c->bounces = arg < 0 ? 0 : static_cast<int>(arg); break;
    case USBEMU_IGNORE_PARITY: c->ignoreParity = arg != 0; break;
    case USBEMU_RX_OVERRUN: c->overrunEvery = arg < 0 ? 0 : arg; break;
    case USBEMU_CLONE_FORGETS:
        c->cloneForgets = arg != 0;
        // The image as it stands at this call is what cloneResetLocked brings back, so later
        // EEPROM changes are lost at the next plug.
        c->forgetImage = c->eeprom;
        break;
    case USBEMU_CLONE_CACHE:
        c->cloneCache = arg != 0;
        c->eepromCache.clear();
        break;
    case USBEMU_CUT_LINES:
        c->cut = static_cast<unsigned>(arg);
        // DTR and RTS are driven levels and must be set again now. The other cut lines are tested
        // whenever they are read or bytes cross them.
        for (int i = 0; i < c->spec->channels; ++i)
            applyOutputs(*c, c->ch[i]);
        break;
    default: return -EINVAL;
    }
    // Threads waiting on the chip look at their conditions again under the new settings.
    c->cv.notify_all();
    return 0;
}

__attribute__((visibility("default"))) int usbemu_state(int id, struct usbemu_state* st)
{
    auto c = findChip(id);
    if (!c || !st)
        return c ? -EINVAL : -ENOENT;
    // Everything is copied under one lock, so the figures belong to the same moment.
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
        // While the chip is held, the kernel driver is reported as absent even if it is bound.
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
        // DTR and RTS are the commanded levels. On a late or bouncing board the levels on the wire
        // can still differ.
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
        o.bit_errors = ch.bitErrors;
        // Counts the data bits of both directions, without start, parity or stop bits, so
        // bit_errors divided by it gives the observed error rate.
        o.bits_crossed = ch.dataBits;
    }
    return 0;
}

__attribute__((visibility("default"))) int usbemu_eeprom_read(int id, uint16_t* words, int max)
{
    auto c = findChip(id);
    if (!c)
        return -ENOENT;
    std::lock_guard<std::mutex> lk(c->m);
    // A null buffer copies nothing, yet the call still returns the size, so a caller can ask for
    // the size first.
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
    // Changes the image directly: words past count stay, the excess of a long input is ignored, no
    // checksum is computed and eepromWrites does not move.
    for (int i = 0; i < std::min(count, static_cast<int>(c->eeprom.size())); ++i)
        c->eeprom[i] = words[i];
    return 0;
}

}  // extern "C"

// ---- chips plugged at load ------------------------------------------------------
namespace usbemu::detail {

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
    // The last item ends at list.size(), which puts start one past it and stops the loop.
    // "FT232R,FT232BM" has 14 characters: the items are 0 to 6 and 7 to 14, then start is 15. A
    // trailing comma yields one more, empty item.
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
            // The socket number still advances, so an unknown name leaves a gap and the chips
            // after it keep their places.
            continue;
        }
        // Zeroed fields select the defaults of usbemu_plug: bus 1 and the type's usual EEPROM
        // size.
        usbemu_chip chip{};
        chip.type = type;
        chip.ports[0] = static_cast<std::uint8_t>(socket);
        chip.port_count = 1;
        // Zero would be taken as descriptor 0, so both channels are marked as having no UART.
        chip.uart_fd[0] = chip.uart_fd[1] = -1;
        std::uint16_t words[128];
        const std::string product = "Emulated " + name, serial = "EMU0000" + std::to_string(socket);
        chip.eeprom_count = usbemu_make_image(type, 0x0403, type == USBEMU_FT2232C ? 0x6010 : 0x6001, "Varnel",
                                              product.c_str(), serial.c_str(), words, 128);
        // If the image could not be made, the chip is plugged with no image given. The local array
        // suffices because usbemu_plug copies the words.
        chip.eeprom = chip.eeprom_count > 0 ? words : nullptr;
        if (!link.empty()) {
            char slave[128] = {};
            const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            // The slave cannot be opened until grantpt and unlockpt have succeeded. On failure the
            // chip is still plugged, but without a UART.
            if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
                ::ptsname_r(master, slave, sizeof slave) != 0) {
                std::fprintf(stderr, "usbemu: USBEMU_CHIPS: no pty for %s\n", link.c_str());
            } else {
                ::unlink(link.c_str());
                // symlink() refuses an existing path, hence the unlink before it, which clears a
                // link left by an earlier run. If linking fails, the pty still becomes the chip's
                // UART.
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

}  // namespace usbemu::detail
