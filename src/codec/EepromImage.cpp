/*
 * Converts between an FT_PROGRAM_DATA record and the words of a chip's EEPROM, both ways through a
 * 128-byte copy of the 64 user words. A constant table, looked up by chip type, gives sizes and
 * string positions, and a chip missing from it is refused. Encoding checks the record first, then
 * lays its fields over the bytes of the image read or over blank defaults, adds the strings and
 * computes the checksum last. Decoding tests the checksum first and fills a local record, so the
 * caller's record and text buffers change only once nothing can fail.
 */
#include "codec/EepromImage.h"

#include <array>
#include <cstring>

#include "codec/Texts.h"

namespace varnel {

namespace {

constexpr int kUserWords = 64;
constexpr int kUserBytes = kUserWords * 2;
// Byte 126 (0x7E) is the low byte of the last user word. Strings and trailer may run up to it but
// not into it.
constexpr int kChecksumByte = kUserBytes - 2;

using Bytes = std::array<std::uint8_t, kUserBytes>;

// What differs between chips. The user area has the same size for all of them, so imageWords above
// 64 means that factory words follow it.
struct Layout {
    FT_DEVICE chip;
    int imageWords;
    int stringStart;      // byte address of the first string descriptor
    int stringSpace;      // characters, all three texts together
    std::uint16_t release;  // bcdDevice of a blank image
    bool pnpTrailer;      // empty descriptor and PnP byte after the serial number
};

// String space: what the chip's user area holds with room to spare, as the
// vendor states it (AM, BM 48; FT2232C 45); the FT232R's strings start four
// bytes later and carry the PnP trailer, so 46 is all that fits before the
// checksum.
constexpr Layout kLayouts[] = {
    {FT_DEVICE_AM, 64, 0x14, 48, 0x0200, false},
    {FT_DEVICE_BM, 64, 0x14, 48, 0x0400, false},
    {FT_DEVICE_2232C, 64, 0x16, 45, 0x0500, true},
    {FT_DEVICE_232R, 128, 0x18, 46, 0x0600, true},
};

// The pointer leads into the constant table and stays valid. Null means an unsupported chip, which
// callers must test before using it.
const Layout* layoutOf(FT_DEVICE chip)
{
    for (const Layout& l : kLayouts)
        if (l.chip == chip)
            return &l;
    return nullptr;
}

// The result is false in every case, so the decoder can return the call directly; the encoder
// returns nullopt itself. A null why drops the reason.
bool fail(std::string* why, const std::string& text)
{
    if (why)
        *why = text;
    return false;
}

// Words are split low byte first, whatever the host's byte order. The image must hold at least 64
// words; both callers make sure of that before calling.
Bytes userBytes(const EepromWords& image)
{
    Bytes b{};
    for (int i = 0; i < kUserWords; ++i) {
        b[2 * i] = static_cast<std::uint8_t>(image[i] & 0xFF);
        b[2 * i + 1] = static_cast<std::uint8_t>(image[i] >> 8);
    }
    return b;
}

// What the chip's bytes are when nothing valid was read: all options off.
Bytes blankBytes(const Layout& l)
{
    Bytes b{};
    // Low byte first, so release 0x0600 is stored as 00 at 0x06 and 06 at 0x07.
    b[0x06] = l.release & 0xFF;
    b[0x07] = l.release >> 8;
    if (l.chip == FT_DEVICE_2232C)
        b[0x14] = 0x46;  // EEPROM type 93C46, the 64-word part the layout assumes
    if (l.chip == FT_DEVICE_232R) {
        b[0x0C] = 0x00;  // USB 2.00
        b[0x0D] = 0x02;
    }
    return b;
}

// Any nonzero value counts as set, so a record field holding 2 cannot spill into the neighbouring
// option bit.
std::uint8_t flag(unsigned value, std::uint8_t bit) { return value ? bit : 0; }

// Bits outside the mask keep what the base image had. Byte 0xE3 with mask 0x0E and bits 0x04
// becomes 0xE5: the upper nibble and bit 0 survive.
void setBits(std::uint8_t& byte, std::uint8_t mask, std::uint8_t bits)
{
    byte = static_cast<std::uint8_t>((byte & ~mask) | (bits & mask));
}

void putText(char* dest, const std::string& s) { CopyText(dest, FT_TEXT_BUFFER_SIZE, s); }

}  // namespace

int EepromImageWords(FT_DEVICE chip)
{
    const Layout* l = layoutOf(chip);
    return l ? l->imageWords : 0;
}

int EepromUserWords(FT_DEVICE chip) { return layoutOf(chip) ? kUserWords : 0; }

int EepromStringSpace(FT_DEVICE chip)
{
    const Layout* l = layoutOf(chip);
    return l ? l->stringSpace : 0;
}

// Each word is XORed in and the sum then rotated left by one, so the order of the words matters as
// well as their values. The loop stops before the last user word, where the result itself is
// stored, and an image shorter than userWords is summed only as far as it goes.
std::uint16_t EepromChecksum(const EepromWords& image, int userWords)
{
    std::uint16_t sum = 0xAAAA;
    for (int i = 0; i < userWords - 1 && i < static_cast<int>(image.size()); ++i) {
        sum ^= image[i];
        sum = static_cast<std::uint16_t>((sum << 1) | (sum >> 15));
    }
    return sum;
}

bool EepromImageValid(FT_DEVICE chip, const EepromWords& image)
{
    const Layout* l = layoutOf(chip);
    // The size test must come first, since the comparison below reads word 63.
    if (!l || static_cast<int>(image.size()) < kUserWords)
        return false;
    // Blank parts fail here by arithmetic: 63 zero words only rotate 0xAAAA and end at 0x5555, not
    // 0; 63 words of 0xFFFF give 0xAAAA, not 0xFFFF.
    return image[kUserWords - 1] == EepromChecksum(image, kUserWords);
}

std::optional<EepromWords> EncodeEepromImage(FT_DEVICE chip, const FT_PROGRAM_DATA& r, const EepromWords& base,
                                             std::string* why)
{
    const Layout* l = layoutOf(chip);
    if (!l) {
        fail(why, "no EEPROM layout for chip type " + std::to_string(chip));
        return std::nullopt;
    }
    // An empty base is allowed and means nothing was read. Any other must have the exact size,
    // because the factory words are copied from it by index.
    if (!base.empty() && static_cast<int>(base.size()) != l->imageWords) {
        fail(why, "the image read has " + std::to_string(base.size()) + " words, the chip " +
                      std::to_string(l->imageWords));
        return std::nullopt;
    }

    // The sizes are in bytes, and each byte later takes one 16-bit unit in its descriptor. This is
    // why the total can be compared with the layout's character count.
    const std::string texts[3] = {TakeText(r.Manufacturer), TakeText(r.Description), TakeText(r.SerialNumber)};
    const size_t total = texts[0].size() + texts[1].size() + texts[2].size();
    if (total > static_cast<size_t>(l->stringSpace)) {
        fail(why, "manufacturer, description and serial need " + std::to_string(total) +
                      " characters, the chip holds " + std::to_string(l->stringSpace));
        return std::nullopt;
    }
    // A board with either ID 0 is found by no listing that looks for the
    // vendor's boards, and so can never be programmed again.
    if (r.VendorId == 0 || r.ProductId == 0) {
        fail(why, std::string(r.VendorId == 0 ? "VID" : "PID") + " 0 is not an ID a board can be found by");
        return std::nullopt;
    }
    if (r.MaxPower > 500) {
        fail(why, "MaxPower " + std::to_string(r.MaxPower) + " mA is above the 500 mA a USB device may draw");
        return std::nullopt;
    }
    if (chip == FT_DEVICE_232R) {
        // The chip defines functions 0-12 for CBUS0-3 (I/O and bit-bang modes
        // included) and 0-9 for CBUS4; anything else leaves a pin undefined.
        const UCHAR cbus[5] = {r.Cbus0, r.Cbus1, r.Cbus2, r.Cbus3, r.Cbus4};
        for (int i = 0; i < 5; ++i) {
            const int highest = i < 4 ? 0x0C : 0x09;
            if (cbus[i] > highest) {
                fail(why, "Cbus" + std::to_string(i) + " value " + std::to_string(cbus[i]) + " is not a function of the pin (0-" +
                              std::to_string(highest) + ")");
                return std::nullopt;
            }
        }
    }

    EepromWords image(l->imageWords, 0);
    // Runs only for a chip with more than 64 words. Without a base these words stay zero.
    for (int i = kUserWords; i < l->imageWords && !base.empty(); ++i)
        image[i] = base[i];  // factory area, never changed
    // A base with a bad checksum gives nothing to the user bytes, although its factory words were
    // copied above.
    Bytes b = EepromImageValid(chip, base) ? userBytes(base) : blankBytes(*l);

    b[0x02] = r.VendorId & 0xFF;
    b[0x03] = r.VendorId >> 8;
    b[0x04] = r.ProductId & 0xFF;
    b[0x05] = r.ProductId >> 8;
    // Bit 7 is set in every image. Remote wakeup without self power gives 0xA0.
    b[0x08] = static_cast<std::uint8_t>(0x80 | flag(r.SelfPowered, 0x40) | flag(r.RemoteWakeup, 0x20));
    // Stored in units of 2 mA, so an odd value loses one: 45 is stored as 22 and reads back as 44.
    // The 500 mA limit gives 250, which fits the byte.
    b[0x09] = static_cast<std::uint8_t>(r.MaxPower / 2);

    // Option bytes the record describes only in part go through setBits to keep the other bits of
    // the base; bytes it describes fully are assigned whole.
    switch (chip) {
    case FT_DEVICE_BM:
        setBits(b[0x0A], 0x1F,
                flag(r.IsoIn, 0x01) | flag(r.IsoOut, 0x02) | flag(r.PullDownEnable, 0x04) |
                    flag(r.SerNumEnable, 0x08) | flag(r.USBVersionEnable, 0x10));
        b[0x0C] = r.USBVersion & 0xFF;
        b[0x0D] = r.USBVersion >> 8;
        break;
    case FT_DEVICE_2232C:
        // Channel modes as the chip reads them: 245 FIFO 0x01, fast opto-isolated
        // serial 0x02, 245 FIFO CPU target 0x04; none of them: UART.
        setBits(b[0x00], 0x1F,
                flag(r.IFAIsFifo, 0x01) | flag(r.IFAIsFastSer, 0x02) | flag(r.IFAIsFifoTar, 0x04) |
                    flag(r.AIsVCP, 0x08) | flag(r.AIsHighCurrent, 0x10));
        setBits(b[0x01], 0x1F,
                flag(r.IFBIsFifo, 0x01) | flag(r.IFBIsFastSer, 0x02) | flag(r.IFBIsFifoTar, 0x04) |
                    flag(r.BIsVCP, 0x08) | flag(r.BIsHighCurrent, 0x10));
        setBits(b[0x0A], 0x7F,
                flag(r.IsoInA, 0x01) | flag(r.IsoOutA, 0x02) | flag(r.PullDownEnable5, 0x04) |
                    flag(r.SerNumEnable5, 0x08) | flag(r.USBVersionEnable5, 0x10) | flag(r.IsoInB, 0x20) |
                    flag(r.IsoOutB, 0x40));
        b[0x0C] = r.USBVersion5 & 0xFF;
        b[0x0D] = r.USBVersion5 >> 8;
        break;
    case FT_DEVICE_232R:
        // Bit 3 set loads the vendor's D2XX driver instead of the virtual COM port.
        setBits(b[0x00], 0x0E, flag(r.UseExtOsc, 0x02) | flag(r.HighDriveIOs, 0x04) | flag(!r.RIsVCP, 0x08));
        b[0x01] = r.EndpointSize;
        setBits(b[0x0A], 0x0C, flag(r.PullDownEnableR, 0x04) | flag(r.SerNumEnableR, 0x08));
        b[0x0B] = static_cast<std::uint8_t>(flag(r.InvertTXD, 0x01) | flag(r.InvertRXD, 0x02) |
                                            flag(r.InvertRTS, 0x04) | flag(r.InvertCTS, 0x08) |
                                            flag(r.InvertDTR, 0x10) | flag(r.InvertDSR, 0x20) |
                                            flag(r.InvertDCD, 0x40) | flag(r.InvertRI, 0x80));
        // The range check above keeps every value below 16, so two share a byte without overlap:
        // Cbus0 = 2 and Cbus1 = 3 give 0x32.
        b[0x14] = static_cast<std::uint8_t>(r.Cbus0 | (r.Cbus1 << 4));
        b[0x15] = static_cast<std::uint8_t>(r.Cbus2 | (r.Cbus3 << 4));
        setBits(b[0x16], 0x0F, r.Cbus4);
        break;
    default:  // AM: the common fields only
        break;
    }

    // String descriptors, one after the other; the bytes after them stay as read.
    int pos = l->stringStart;
    for (int k = 0; k < 3; ++k) {
        // Two header bytes and two per character. "FTDI" at 0x18 takes 10 bytes, gets the pointer
        // 0x98 with length 10, and puts the next descriptor at 0x22. An empty text still gets its
        // two header bytes.
        const int length = 2 + 2 * static_cast<int>(texts[k].size());
        b[0x0E + 2 * k] = static_cast<std::uint8_t>(pos | 0x80);
        b[0x0F + 2 * k] = static_cast<std::uint8_t>(length);
        b[pos] = static_cast<std::uint8_t>(length);
        // The USB descriptor type for a string; the decoder rejects a descriptor without it.
        b[pos + 1] = 0x03;
        for (size_t i = 0; i < texts[k].size(); ++i) {
            b[pos + 2 + 2 * i] = static_cast<std::uint8_t>(texts[k][i]);
            b[pos + 3 + 2 * i] = 0x00;
        }
        pos += length;
    }
    // The trailer must follow the serial number directly, since the decoder looks for it where
    // that descriptor ends.
    if (l->pnpTrailer) {
        b[pos] = 0x02;
        b[pos + 1] = 0x03;
        b[pos + 2] = flag(r.PnP, 0x01);
        pos += 3;
    }
    // A full FT232R starts at 24, adds 6 header bytes, 92 text bytes and the 3 trailer bytes, and
    // ends at 125. One more character would give 127 and fail here.
    if (pos > kChecksumByte) {  // the string space above keeps this from happening
        fail(why, "the texts run into the checksum");
        return std::nullopt;
    }

    for (int i = 0; i < kUserWords; ++i)
        image[i] = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    // Computed after all other words are in place, and replaces the old checksum carried over from
    // the base.
    image[kUserWords - 1] = EepromChecksum(image, kUserWords);
    return image;
}

bool DecodeEepromImage(FT_DEVICE chip, const EepromWords& image, FT_PROGRAM_DATA& record, std::string* why)
{
    const Layout* l = layoutOf(chip);
    if (!l)
        return fail(why, "no EEPROM layout for chip type " + std::to_string(chip));
    if (static_cast<int>(image.size()) < kUserWords)
        return fail(why, "the image has " + std::to_string(image.size()) + " words");
    if (!EepromImageValid(chip, image))
        return fail(why, "the EEPROM is blank or its checksum is wrong");
    const Bytes b = userBytes(image);

    std::string texts[3];
    // Stays -1 when there is no serial descriptor, and the PnP byte is then not looked for.
    int serialEnd = -1;
    for (int k = 0; k < 3; ++k) {
        const int length = b[0x0F + 2 * k];
        // A zero length means no descriptor, which is accepted and leaves the text empty.
        if (length == 0)
            continue;
        const int offset = b[0x0E + 2 * k] & 0x7F;
        // The order of the tests matters: the first two together keep the offset at 124 or below,
        // so reading the type byte stays inside the array.
        if (length < 2 || offset + length > kChecksumByte || b[offset + 1] != 0x03)
            return fail(why, "string descriptor " + std::to_string(k) + " lies outside the image");
        // Takes whole units only, so the last byte of an odd length is ignored.
        for (int i = offset + 2; i + 1 < offset + length; i += 2) {
            const unsigned unit = b[i] | (b[i + 1] << 8);
            if (unit == 0)
                break;  // the text ends here, whatever the length byte says
            texts[k] += unit < 0x100 ? static_cast<char>(unit) : '?';
        }
        // Uses the length byte even if the text stopped early at a zero, because the trailer
        // follows the descriptor and not the text.
        if (k == 2)
            serialEnd = offset + length;
    }

    // Starts from zero and takes over the caller's header and text pointers, so that the final
    // assignment does not lose them.
    FT_PROGRAM_DATA r{};
    r.Signature1 = record.Signature1;
    r.Signature2 = record.Signature2;
    r.Version = record.Version;
    r.Manufacturer = record.Manufacturer;
    r.ManufacturerId = record.ManufacturerId;
    r.Description = record.Description;
    r.SerialNumber = record.SerialNumber;

    r.VendorId = static_cast<WORD>(b[0x02] | (b[0x03] << 8));
    r.ProductId = static_cast<WORD>(b[0x04] | (b[0x05] << 8));
    r.SelfPowered = (b[0x08] & 0x40) ? 1 : 0;
    r.RemoteWakeup = (b[0x08] & 0x20) ? 1 : 0;
    r.MaxPower = static_cast<WORD>(b[0x09] * 2);
    // If the bytes after the serial number do not form an empty descriptor, PnP stays 0 and
    // decoding goes on.
    if (l->pnpTrailer && serialEnd >= 0 && serialEnd + 2 < kChecksumByte && b[serialEnd] == 0x02 &&
        b[serialEnd + 1] == 0x03)
        r.PnP = b[serialEnd + 2] ? 1 : 0;

    const std::uint8_t opt = b[0x0A];
    const WORD usbVersion = static_cast<WORD>(b[0x0C] | (b[0x0D] << 8));
    switch (chip) {
    case FT_DEVICE_BM:
        r.Rev4 = 1;
        r.IsoIn = opt & 0x01 ? 1 : 0;
        r.IsoOut = opt & 0x02 ? 1 : 0;
        r.PullDownEnable = opt & 0x04 ? 1 : 0;
        r.SerNumEnable = opt & 0x08 ? 1 : 0;
        r.USBVersionEnable = opt & 0x10 ? 1 : 0;
        r.USBVersion = usbVersion;
        break;
    case FT_DEVICE_2232C:
        r.Rev5 = 1;
        r.IsoInA = opt & 0x01 ? 1 : 0;
        r.IsoOutA = opt & 0x02 ? 1 : 0;
        r.PullDownEnable5 = opt & 0x04 ? 1 : 0;
        r.SerNumEnable5 = opt & 0x08 ? 1 : 0;
        r.USBVersionEnable5 = opt & 0x10 ? 1 : 0;
        r.IsoInB = opt & 0x20 ? 1 : 0;
        r.IsoOutB = opt & 0x40 ? 1 : 0;
        r.USBVersion5 = usbVersion;
        r.IFAIsFifo = b[0x00] & 0x01 ? 1 : 0;
        r.IFAIsFastSer = b[0x00] & 0x02 ? 1 : 0;
        r.IFAIsFifoTar = b[0x00] & 0x04 ? 1 : 0;
        r.AIsVCP = b[0x00] & 0x08 ? 1 : 0;
        r.AIsHighCurrent = b[0x00] & 0x10 ? 1 : 0;
        r.IFBIsFifo = b[0x01] & 0x01 ? 1 : 0;
        r.IFBIsFastSer = b[0x01] & 0x02 ? 1 : 0;
        r.IFBIsFifoTar = b[0x01] & 0x04 ? 1 : 0;
        r.BIsVCP = b[0x01] & 0x08 ? 1 : 0;
        r.BIsHighCurrent = b[0x01] & 0x10 ? 1 : 0;
        break;
    case FT_DEVICE_232R:
        r.UseExtOsc = b[0x00] & 0x02 ? 1 : 0;
        r.HighDriveIOs = b[0x00] & 0x04 ? 1 : 0;
        // Stored inverted: a set bit means RIsVCP is 0, matching the encoder.
        r.RIsVCP = b[0x00] & 0x08 ? 0 : 1;
        r.EndpointSize = b[0x01];
        r.PullDownEnableR = opt & 0x04 ? 1 : 0;
        r.SerNumEnableR = opt & 0x08 ? 1 : 0;
        r.InvertTXD = b[0x0B] & 0x01 ? 1 : 0;
        r.InvertRXD = b[0x0B] & 0x02 ? 1 : 0;
        r.InvertRTS = b[0x0B] & 0x04 ? 1 : 0;
        r.InvertCTS = b[0x0B] & 0x08 ? 1 : 0;
        r.InvertDTR = b[0x0B] & 0x10 ? 1 : 0;
        r.InvertDSR = b[0x0B] & 0x20 ? 1 : 0;
        r.InvertDCD = b[0x0B] & 0x40 ? 1 : 0;
        r.InvertRI = b[0x0B] & 0x80 ? 1 : 0;
        r.Cbus0 = b[0x14] & 0x0F;
        r.Cbus1 = b[0x14] >> 4;
        r.Cbus2 = b[0x15] & 0x0F;
        r.Cbus3 = b[0x15] >> 4;
        r.Cbus4 = b[0x16] & 0x0F;
        break;
    default:
        break;
    }

    const std::string& serial = texts[2];
    // No check follows from here on, so the caller's buffers can be written through the copied
    // pointers.
    putText(r.Manufacturer, texts[0]);
    putText(r.Description, texts[1]);
    putText(r.SerialNumber, serial);
    // "FT000001" gives "FT". The size test keeps the subtraction from wrapping round; a serial of
    // six characters or fewer gives an empty ID.
    putText(r.ManufacturerId, serial.size() > 6 ? serial.substr(0, serial.size() - 6) : std::string());
    record = r;
    return true;
}

}  // namespace varnel
