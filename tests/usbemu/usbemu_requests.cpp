// The host side of a chip: libusb's objects, and the control and bulk
// requests the chip answers.
#include <algorithm>
#include <cstring>

#include "usbemu_detail.h"

// ---- libusb objects --------------------------------------------------------
namespace usbemu::detail {

std::mutex g_defaultMutex;
libusb_context* g_default = nullptr;
int g_defaultRefs = 0;

// Null stands for the default context, as in libusb's API; the result is still null when there is
// none.
libusb_context* contextOf(libusb_context* ctx)
{
    if (ctx)
        return ctx;
    std::lock_guard<std::mutex> g(g_defaultMutex);
    return g_default;
}

// The generation tells one plugging from another: a handle with an older number stays dead even
// when the same chip is plugged again. Call it with the chip's mutex held.
bool liveLocked(const libusb_device_handle* h)
{
    return h->chip->plugged && h->chip->generation == h->generation;
}
// A null flag means that the transfer can't be cancelled.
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

// With a budget of 100, a packet of 64 leaves 36, the next one moves only 36 bytes, and the chip
// is pulled. Both directions and both channels draw on the same budget.
void spendLocked(Chip& c, std::size_t n)
{
    if (c.unplugAfterBytes < 0)
        return;
    c.unplugAfterBytes -= static_cast<long>(n);
    if (c.unplugAfterBytes <= 0) {
        // Disarmed before the unplug, so the chip isn't pulled again by the same fault once it is
        // back.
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
        // A packet goes in whole or waits: with 70 bytes in a 128-byte FIFO there is room for 58,
        // so a packet of 64 stays out, while a last packet of 8 would fit.
        if (c.spec->txFifo - ch.tx.size() < packet)
            break;
        const std::size_t allowed = budgetLocked(c, packet);
        // Only an idle line has its clock brought up to the present; with bytes still queued or on
        // the wire, the clock goes on from where they put it.
        if (ch.tx.empty() && ch.txWire.empty())
            ch.txClock = std::max(ch.txClock, Clock::now());
        ch.tx.insert(ch.tx.end(), ch.outData + ch.outOff, ch.outData + ch.outOff + allowed);
        // Counted before the budget is spent, so a transfer cut off by the unplug still reports
        // the bytes that went.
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
    // The caller isn't told why the wait ended and must check each condition again. Whoever sets
    // the cancel flag must also notify c.cv, or a wait without a deadline may not see it.
    auto stopWaiting = [&] { return pred() || !c.plugged || cancelled(cancel); };
    if (deadline == kNever)
        c.cv.wait(lk, stopWaiting);
    else
        c.cv.wait_until(lk, deadline, stopWaiting);
}

// IN endpoints 0x81 and 0x83 and OUT endpoints 0x02 and 0x04 give channels 0 and 1, matching
// configDescriptor. Others, such as 0x82, give -1, as does every endpoint of a hub, which has no
// channels.
int channelOfEndpoint(const Chip& c, unsigned char ep, bool& in)
{
    in = (ep & 0x80) != 0;
    const int n = in ? (ep & 0x7F) - 1 : ep - 2;
    if (n < 0 || n % 2 != 0 || n / 2 >= c.spec->channels)
        return -1;
    return n / 2;
}

// Builds the transfer from packets of two status bytes and up to 62 data bytes. A packet goes out
// when 62 bytes are there or the latency timer has run out, even with no data. The lock is
// released only while waiting, so each round starts by checking the chip's state again.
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
        // A packet needs room for its two status bytes. With a length of 65, the full first packet
        // leaves one byte and the transfer ends well; a length of 1 can't take even one packet.
        if (length - off < 2)
            return off > 0 ? 0 : LIBUSB_ERROR_OVERFLOW;
        if (full || latencyOver) {
            // With 80 bytes waiting and a length of 100, the first packet takes 62. The other 18
            // don't fill a packet, so they follow once the latency has passed, and the transfer
            // ends with 84 bytes.
            std::size_t n = std::min<std::size_t>({ch.rx.size(), kPacket - 2, static_cast<std::size_t>(length - off - 2)});
            const std::size_t allowed = budgetLocked(c, n);
            data[off] = modemByte(c, ch);
            data[off + 1] = lineByte(ch);
            // Cleared once it is in a packet, so each error is reported to the host once.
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
        // Checked after the packet, so data due right at the deadline is still delivered. On a
        // timeout, *actual keeps the full packets already copied.
        if (now >= deadline)
            return LIBUSB_ERROR_TIMEOUT;
        const TimePoint latencyAt = ch.lastPacket + std::chrono::milliseconds(std::max(ch.latency, 1));
        // Only whole packets count: 4096 free bytes are 64 packets, so 3968 bytes of payload. It
        // is set back to 0 after the wait, as the room exists only while this transfer is waiting.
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
    // Still taken after the wait, so the deadline passed before the earlier transfer ended.
    if (ch.outData)
        return LIBUSB_ERROR_TIMEOUT;
    // The caller's buffer is used in place, and feedTxLocked may read it from the UART's thread
    // whenever this one waits. From here on every exit must go through done, or that thread would
    // keep a stale pointer and the next transfer would never get its turn.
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
        // Comes before the check for completion: if the last packet spends the unplug budget, the
        // result is NO_DEVICE although all bytes went.
        if (!liveLocked(h))
            return done(LIBUSB_ERROR_NO_DEVICE);
        // Comes before the cancel check, so a transfer that is already complete reports success.
        if (ch.outOff == ch.outLength)
            return done(0);
        if (cancelled(cancel))
            return done(kCancelled);
        if (c.stallOut)
            return done(LIBUSB_ERROR_PIPE);
        if (Clock::now() >= deadline)
            return done(LIBUSB_ERROR_TIMEOUT);
        const std::size_t packet = std::min<std::size_t>(kPacket, ch.outLength - ch.outOff);
        // The UART's thread may have fed the last packet during the wait, so completion ends it as
        // well as room for the next packet. With timeoutOut set, free room doesn't count and the
        // wait goes on.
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
    // The handle that claimed the interface always passes. Without a claim, a transfer is let
    // through only if no other handle has the interface, the kernel driver is detached and the
    // chip isn't held.
    if (c.claimedBy[n] != h && (c.claimedBy[n] || c.kernelDriver[n] || c.held))
        return LIBUSB_ERROR_BUSY;
    // A timeout of 0 means no limit, as in libusb.
    const TimePoint deadline = timeoutMs ? Clock::now() + std::chrono::milliseconds(timeoutMs) : kNever;
    return in ? bulkIn(h, c.ch[n], data, length, actual, deadline, cancel, lk)
              : bulkOut(h, c.ch[n], data, length, actual, deadline, cancel, lk);
}

// An empty vector stands for a stall. Otherwise the answer is cut to the length asked for: of the
// FT2232C's 55-byte configuration, a request for 9 bytes gets just the header.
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
        // The high byte is the descriptor's type and the low byte its index, so 0x0303 asks for
        // string 3, the serial number.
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
    // Configuration 1 is the only one configDescriptor offers; setting another, 0 included,
    // stalls.
    if (type == 0x00 && req == LIBUSB_REQUEST_SET_CONFIGURATION && value == 1)
        return 0;
    return LIBUSB_ERROR_PIPE;
}

int vendorRequestLocked(Chip& c, std::uint8_t type, std::uint8_t req, std::uint16_t value, std::uint16_t index,
                        unsigned char* data, std::uint16_t length)
{
    const bool in = (type & 0x80) != 0;
    // On a two-channel chip a low byte of 2 means the second channel and anything else the first.
    // The EEPROM requests use index as a word address instead and leave ch alone.
    Channel& ch = c.ch[c.spec->channels == 2 && (index & 0xFF) == 2 ? 1 : 0];
    // Word addresses wrap at this count: with 64 words, index 70 reaches word 6.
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
        // Emptying tx may make the room that a waiting bulkOut needs.
        c.cv.notify_all();
        wake(ch);
        return 0;
    case 0x01:  // modem control: the high byte says which of the low byte's bits count
        // 0x0101 raises DTR and leaves RTS as it was; 0x0200 drops RTS alone.
        if (value & 0x0100)
            ch.dtr = value & 0x01;
        if (value & 0x0200)
            ch.rts = value & 0x02;
        commandOutputsLocked(c, ch);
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
        // For 0x4138 the integer part is 312 and the code 1 adds a half: 3000000 / 312.5 = 9600
        // baud.
        ch.baud = decodeBaud(c.spec->type, ch.divisor);
        trace("chip %d channel %d: divisor 0x%05x = %.1f baud", c.id, ch.index, ch.divisor, ch.baud);
        wake(ch);
        return 0;
    }
    case 0x04:
        // 0x1208 gives 8 data bits, parity 2 and stop code 2, which frameSeconds counts as 12 bit
        // times with the start bit. Any data size but 7 is taken as 8.
        ch.bits = (value & 0xFF) == 7 ? 7 : 8;
        ch.parity = c.ignoreParity ? 0 : (value >> 8) & 0x07;
        ch.stopBits = (value >> 11) & 0x03;
        ch.brk = (value >> 14) & 1;
        wake(ch);
        return 0;
    case 0x05: {
        if (!in)
            return LIBUSB_ERROR_PIPE;
        // Line errors are read here without being cleared, so the next bulk packet still reports
        // them.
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
            // A written word still in a clone's cache hides the EEPROM's own, so it reads back as
            // written although the EEPROM never got it.
            const auto cached = c.eepromCache.find(index % words);
            const std::uint16_t w = cached != c.eepromCache.end() ? cached->second : c.eeprom[index % words];
            return copyOut({static_cast<std::uint8_t>(w & 0xFF), static_cast<std::uint8_t>(w >> 8)}, data, length);
        }
    case 0x91: {
        // Counts the request even when the write is then ignored.
        ++c.eepromWrites;
        const int address = index % words;
        // An FT232R's words from 64 up can't be changed; the write is dropped but still answered
        // with success. The erase below spares them too.
        const bool factory = c.spec->type == USBEMU_FT232R && address >= 64;
        if (c.cloneCache && !c.ignoreWrites && !factory)
            c.eepromCache[address] = value;
        else if (!c.ignoreWrites && !factory)
            c.eeprom[address] = value;
        return 0;
    }
    case 0x92:
        ++c.eepromWrites;
        if (c.cloneCache && !c.ignoreWrites) {
            for (int a = 0; a < (c.spec->type == USBEMU_FT232R ? 64 : words); ++a)
                c.eepromCache[a] = 0xFFFF;
        } else if (!c.ignoreWrites)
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
    // With a count of 2, two requests are answered and the third pulls the chip. A negative count
    // turns the fault off.
    if (c.unplugAfterControl == 0) {
        c.unplugAfterControl = -1;
        unplugLocked(c);
        return LIBUSB_ERROR_NO_DEVICE;
    }
    if (c.unplugAfterControl > 0)
        --c.unplugAfterControl;
    // Stays the answer for whatever no case below handles, as a chip stalls a request it doesn't
    // know.
    int rc = LIBUSB_ERROR_PIPE;
    switch (type & 0x60) {
    case LIBUSB_REQUEST_TYPE_STANDARD: rc = standardRequestLocked(c, type, req, value, data, length); break;
    case LIBUSB_REQUEST_TYPE_VENDOR:
        rc = c.hub ? LIBUSB_ERROR_PIPE : vendorRequestLocked(c, type, req, value, index, data, length);
        break;
    case LIBUSB_REQUEST_TYPE_CLASS:
        // A hub's own descriptor: its number of ports, all powered together.
        if (c.hub && type == 0xA0 && req == LIBUSB_REQUEST_GET_DESCRIPTOR && (value >> 8) == LIBUSB_DT_HUB)
            rc = copyOut({9, LIBUSB_DT_HUB, static_cast<std::uint8_t>(c.hubPorts), 0, 0, 50, 0, 0, 0xFF}, data, length);
        break;
    default: break;
    }
    trace("chip %d control %02x %02x value %04x index %04x length %u -> %d", c.id, type, req, value, index, length, rc);
    return rc;
}

}  // namespace usbemu::detail
