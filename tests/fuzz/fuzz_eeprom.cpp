// Fuzz target: the EEPROM image decoder. The first input byte picks the chip
// (and whether the checksum is made valid, so that most inputs decode); the
// rest are the image's bytes. Properties: decoding never crashes, the texts
// stay inside their buffers, and an image encoded from a decoded record
// decodes to the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <string>

#include "codec/EepromImage.h"

namespace {

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

constexpr FT_DEVICE kChips[] = {FT_DEVICE_AM, FT_DEVICE_BM, FT_DEVICE_2232C, FT_DEVICE_232R, FT_DEVICE_100AX};
constexpr std::size_t kGuard = 16;
constexpr char kGuardByte = '\x5A';

// A record whose four text buffers sit between guard bytes.
struct Record {
    FT_PROGRAM_DATA d{};
    char texts[4][kGuard + FT_TEXT_BUFFER_SIZE + kGuard];

    Record()
    {
        std::memset(texts, kGuardByte, sizeof texts);
        d.Signature2 = 0xFFFFFFFF;
        d.Version = 2;
        d.Manufacturer = texts[0] + kGuard;
        d.ManufacturerId = texts[1] + kGuard;
        d.Description = texts[2] + kGuard;
        d.SerialNumber = texts[3] + kGuard;
    }

    // After a decode: every text ends inside its buffer and nothing was
    // written around it. After a refusal: the buffers are untouched.
    void checkTexts(bool decoded) const
    {
        for (const auto& t : texts) {
            for (std::size_t i = 0; i < kGuard; ++i)
                if (t[i] != kGuardByte || t[kGuard + FT_TEXT_BUFFER_SIZE + i] != kGuardByte)
                    violated("a text was written outside its buffer");
            if (decoded && !std::memchr(t + kGuard, '\0', FT_TEXT_BUFFER_SIZE))
                violated("a text does not end inside its buffer");
            for (std::size_t i = 0; !decoded && i < FT_TEXT_BUFFER_SIZE; ++i)
                if (t[kGuard + i] != kGuardByte)
                    violated("a refused image changed a text");
        }
    }
};

bool sameRecord(const Record& a, const Record& b)
{
    // The fields from MaxPower to RIsVCP lie back to back, without padding.
    constexpr std::size_t from = offsetof(FT_PROGRAM_DATA, MaxPower);
    constexpr std::size_t to = offsetof(FT_PROGRAM_DATA, RIsVCP) + sizeof(UCHAR);
    return a.d.VendorId == b.d.VendorId && a.d.ProductId == b.d.ProductId &&
           std::memcmp(reinterpret_cast<const char*>(&a.d) + from, reinterpret_cast<const char*>(&b.d) + from,
                       to - from) == 0 &&
           std::strcmp(a.d.Manufacturer, b.d.Manufacturer) == 0 &&
           std::strcmp(a.d.ManufacturerId, b.d.ManufacturerId) == 0 &&
           std::strcmp(a.d.Description, b.d.Description) == 0 &&
           std::strcmp(a.d.SerialNumber, b.d.SerialNumber) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const FT_DEVICE chip = kChips[(data[0] & 0x7F) % (sizeof kChips / sizeof kChips[0])];
    const bool seal = (data[0] & 0x80) == 0;
    ++data;
    --size;
    const int words = varnel::EepromImageWords(chip);
    varnel::EepromWords image(static_cast<std::size_t>(words > 0 ? words : 64), 0xFFFF);
    for (std::size_t i = 0; i < image.size() && 2 * i + 1 < size; ++i)
        image[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    if (seal && words > 0)
        image[63] = varnel::EepromChecksum(image, 64);

    Record first;
    const bool decoded = varnel::DecodeEepromImage(chip, image, first.d);
    first.checkTexts(decoded);
    if (!decoded)
        return 0;

    const auto again = varnel::EncodeEepromImage(chip, first.d, image);
    if (!again)
        return 0;  // a value the encoder refuses (no ID, too much power, ...)
    Record second;
    if (!varnel::DecodeEepromImage(chip, *again, second.d))
        violated("an encoded record does not decode");
    second.checkTexts(true);
    if (!sameRecord(first, second))
        violated("encode(decode(x)) decodes to another record");
    return 0;
}
