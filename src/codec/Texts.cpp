/*
 * Copies, cuts and cleans the texts of a record, and builds the default one. Copying asks the
 * UTF-8 cut for the length first, so the closing zero has room.
 */
#include "codec/Texts.h"

#include <algorithm>
#include <cstring>

namespace varnel {

void CopyText(char* dest, std::size_t cap, const std::string& text)
{
    if (!dest || cap == 0)
        return;
    const std::size_t n = Utf8CutLength(text.data(), text.size(), cap - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t limit)
{
    if (length <= limit)
        return length;
    // Byte `limit` is the first one cut off. When it continues a sequence,
    // find that sequence's lead byte (at most three back).
    std::size_t lead = limit;
    // With bytes 61 C3 A9 and limit 2, the step back goes from A9 to C3; that sequence needs byte
    // 2, so only 1 byte is kept.
    while (lead > 0 && limit - lead < 3 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead == limit)
        return limit;
    const unsigned char c = static_cast<unsigned char>(text[lead]);
    // Zero marks a byte that can't lead a sequence; the cut then stays at the limit.
    const std::size_t sequence = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC0 && c < 0xE0 ? 2 : 0;
    return sequence != 0 && lead + sequence > limit ? lead : limit;
}

std::string CleanText(std::string text)
{
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

void CleanText(char* text)
{
    for (; text && *text; ++text)
        if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F)
            *text = '?';
}

std::string TakeText(const char* src)
{
    // The bounded search keeps a buffer without a closing zero from being read past its end.
    return src ? std::string(src, strnlen(src, FT_TEXT_BUFFER_SIZE - 1)) : std::string();
}

// The texts go into the strings only; the text pointers in data stay null.
EepromContents EepromContents::DefaultProfile()
{
    EepromContents e;
    FT_PROGRAM_DATA& d = e.data;
    d.Signature1 = 0x00000000;
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    d.VendorId = 0x0403;
    d.ProductId = 0x6001;
    d.MaxPower = 44;
    d.PnP = 1;
    d.SelfPowered = 0;
    d.RemoteWakeup = 1;
    d.EndpointSize = 64;
    d.SerNumEnableR = 1;
    d.Cbus0 = 2;
    d.Cbus1 = 3;
    d.Cbus2 = 1;
    d.Cbus3 = 1;
    d.Cbus4 = 5;
    d.RIsVCP = 0;
    e.manufacturer = "FTDI";
    e.manufacturerId = "FT";
    e.description = "USB Serial Converter";
    e.serialNumber = "FT000001";
    return e;
}

}  // namespace varnel
