// Records and image helpers shared by the EEPROM codec's tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/EepromImage.h"
#include "codec/Texts.h"

namespace eepromimagetest {

using varnel::DecodeEepromImage;
using varnel::EepromWords;
using varnel::EncodeEepromImage;

const FT_DEVICE kChips[] = {FT_DEVICE_AM, FT_DEVICE_BM, FT_DEVICE_2232C, FT_DEVICE_232R};

// A record with its own text buffers.
struct Record {
    FT_PROGRAM_DATA d{};
    char manufacturer[FT_TEXT_BUFFER_SIZE]{};
    char manufacturerId[FT_TEXT_BUFFER_SIZE]{};
    char description[FT_TEXT_BUFFER_SIZE]{};
    char serial[FT_TEXT_BUFFER_SIZE]{};

    // Signature1 stays 0 from the initialiser of d; the texts start empty.
    Record()
    {
        d.Signature2 = 0xFFFFFFFF;
        d.Version = 2;
        d.VendorId = 0x0403;  // IDs of 0 are refused
        d.ProductId = 0x6001;
        point();
    }
    // Copying d brings along pointers into the other record's buffers, so the texts are copied and
    // point() aims them at this record's own.
    Record(const Record& o) : d(o.d)
    {
        std::memcpy(manufacturer, o.manufacturer, sizeof manufacturer);
        std::memcpy(manufacturerId, o.manufacturerId, sizeof manufacturerId);
        std::memcpy(description, o.description, sizeof description);
        std::memcpy(serial, o.serial, sizeof serial);
        point();
    }
    Record& operator=(const Record&) = delete;

    // Needed after every assignment to d as a whole, which overwrites the four pointers.
    void point()
    {
        d.Manufacturer = manufacturer;
        d.ManufacturerId = manufacturerId;
        d.Description = description;
        d.SerialNumber = serial;
    }
    // Text too long for its buffer is cut to leave room for the zero byte. The manufacturer ID is
    // not touched.
    void SetTexts(const std::string& m, const std::string& desc, const std::string& s)
    {
        std::snprintf(manufacturer, sizeof manufacturer, "%s", m.c_str());
        std::snprintf(description, sizeof description, "%s", desc.c_str());
        std::snprintf(serial, sizeof serial, "%s", s.c_str());
    }
};

// The station's default profile with a programmed serial number.
inline Record DefaultProfile()
{
    const varnel::EepromContents e = varnel::EepromContents::DefaultProfile();
    Record r;
    // This also replaces the text pointers, so point() must follow before the record is used.
    r.d = e.data;
    r.point();
    r.SetTexts(e.manufacturer, e.description, e.serialNumber);
    std::snprintf(r.manufacturerId, sizeof r.manufacturerId, "%s", e.manufacturerId.c_str());
    return r;
}

// Words hold their low byte first: address 5 is the upper half of word 2, address 4 the lower.
inline std::uint8_t Byte(const EepromWords& image, int address)
{
    const std::uint16_t w = image[address / 2];
    return static_cast<std::uint8_t>(address % 2 ? w >> 8 : w & 0xFF);
}

// The word's other byte is kept: writing 0x12 to address 4 turns a word 2 of 0xABCD into 0xAB12.
inline void SetByte(EepromWords& image, int address, std::uint8_t value)
{
    std::uint16_t& w = image[address / 2];
    w = address % 2 ? static_cast<std::uint16_t>((w & 0x00FF) | (value << 8))
                    : static_cast<std::uint16_t>((w & 0xFF00) | value);
}

// To be called after the last SetByte, or the stored checksum no longer fits the contents. The
// image must have at least 64 words.
inline void Reseal(EepromWords& image) { image[63] = varnel::EepromChecksum(image, 64); }

// A refused record fails the test with the encoder's reason but does not stop it: the caller gets
// a zeroed image of the chip's size, so indexing into it stays in range.
inline EepromWords Encode(FT_DEVICE chip, const Record& r, const EepromWords& base = {})
{
    std::string why;
    auto image = EncodeEepromImage(chip, r.d, base, &why);
    EXPECT_TRUE(image.has_value()) << why;
    return image.value_or(EepromWords(varnel::EepromImageWords(chip), 0));
}

}  // namespace eepromimagetest
