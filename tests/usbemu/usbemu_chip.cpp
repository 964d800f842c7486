// The emulated chip: its types and their FIFO sizes, the bus, tracing, and
// the descriptors a chip enumerates with from its EEPROM.
#include <stdarg.h>
#include <stdlib.h>

#include <cstdio>

#include "usbemu_detail.h"

namespace usbemu::detail {

// FIFO sizes as the datasheets give them (the FT232R's 256-byte buffer is
// the one that receives from the serial side).
constexpr ChipSpec kSpecs[] = {
    {USBEMU_FT232AM, 0x0200, 0x6001, 1, 128, 128, 0x0110, "USB <-> Serial"},
    {USBEMU_FT232BM, 0x0400, 0x6001, 1, 384, 128, 0x0110, "USB <-> Serial"},
    {USBEMU_FT2232C, 0x0500, 0x6010, 2, 384, 128, 0x0200, "Dual RS232"},
    {USBEMU_FT232R, 0x0600, 0x6001, 1, 256, 128, 0x0200, "FT232R USB UART"},
    {kHubType, 0x0100, 0, 0, 0, 0, 0x0200, "USB Hub"},
};

const ChipSpec* specOf(int type)
{
    for (const ChipSpec& s : kSpecs)
        if (s.type == type)
            return &s;
    return nullptr;
}

bool g_trace = false;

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

std::mutex g_mutex;
// Never destroyed: chips a test leaves plugged keep their threads until the
// process ends, and no destructor may meet a running thread at exit.
std::map<int, std::shared_ptr<Chip>>& g_chips = *new std::map<int, std::shared_ptr<Chip>>;
int g_nextId = 1;
int g_nextAddress[256];

__attribute__((constructor)) void init()
{
    const char* t = ::getenv("USBEMU_TRACE");
    g_trace = t && *t && *t != '0';
}

// ---- EEPROM -> descriptors ------------------------------------------------

// Reads the user area as the chip does at power-up: a valid checksum gives
// the programmed identity and strings, anything else the chip's defaults.
void enumerateLocked(Chip& c)
{
    const ChipSpec& s = *c.spec;
    if (c.hub) {
        c.vid = c.hubVid;
        c.pid = c.hubPid;
        c.bcd = s.bcd;
        c.strings[0] = "Varnel";
        c.strings[1] = s.product;
        c.strings[2] = c.hubSerial;
        c.hasSerial = !c.hubSerial.empty();
        return;
    }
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
            static_cast<std::uint8_t>(c.spec->usbVersion >> 8), static_cast<std::uint8_t>(c.hub ? LIBUSB_CLASS_HUB : 0),
            0, 0, c.hub ? std::uint8_t{64} : std::uint8_t{8},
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

}  // namespace usbemu::detail
