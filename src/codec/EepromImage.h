// The EEPROM image of an FTDI chip and the FT_PROGRAM_DATA record it holds:
// pure conversions, no USB traffic. Used by the real D2XX driver (read the
// words, decode; encode, write the words) and by the simulated boards, which
// keep their EEPROM as an image.
//
// Layouts (byte addresses in the first 64 words, the part every supported chip
// reads at power-up; the last of those words is the checksum):
//   00-01  chip options (FT2232C: channel A / B; FT232R: oscillator, drive,
//          driver; endpoint size)        02-03 vendor ID     04-05 product ID
//   06-07  release number (chip type)   08 bmAttributes       09 max power / 2 mA
//   0A     options: isochronous, pull-downs, serial number, USB version
//   0B     FT232R: line inversion       0C-0D USB version
//   0E-13  manufacturer, product, serial: (offset | 0x80, length) each
//   14-16  FT2232C: EEPROM type at 14; FT232R: CBUS nibbles
//   then the three string descriptors (FT2232C and FT232R add an empty
//   descriptor and the PnP byte), free space, checksum at 7E-7F.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/d2xx.h"

namespace varnel {

using EepromWords = std::vector<std::uint16_t>;

// Words of a chip's image as read (FT232R: 64 user words and 64 factory
// words); 0 for a chip without a known layout.
int EepromImageWords(FT_DEVICE chip);

// Words at the start of the image that the codec writes and the checksum
// covers (the checksum is the last of them); 0 for an unknown chip.
int EepromUserWords(FT_DEVICE chip);

// Most characters manufacturer, description and serial number may have in
// total on this chip; 0 for an unknown chip.
int EepromStringSpace(FT_DEVICE chip);

// The checksum of the first userWords - 1 words.
std::uint16_t EepromChecksum(const EepromWords& image, int userWords);

// True when the user words of the image carry a valid checksum.
bool EepromImageValid(FT_DEVICE chip, const EepromWords& image);

// The image of `record` for `chip`. Every byte the record does not describe is
// taken from `base` (the image read from the chip); the factory words of an
// FT232R are always copied from it. A base that is empty, blank (all 0xFFFF,
// all zero) or otherwise without a valid checksum gives chip defaults for
// those bytes. The header of the record is not looked at; text pointers may
// be null (empty text). Returns nullopt, with the reason in *why, when the
// texts do not fit or a value cannot be stored.
std::optional<EepromWords> EncodeEepromImage(FT_DEVICE chip, const FT_PROGRAM_DATA& record,
                                             const EepromWords& base = {}, std::string* why = nullptr);

// Fills `record` from the image: the header and the text pointers stay, every
// other field is set (fields of other chips to zero), the four texts go into
// the buffers the record points at (each FT_TEXT_BUFFER_SIZE bytes, null
// pointers are skipped), cut to 79 characters. The manufacturer ID is not
// stored in the chip: it is the serial number without its last six
// characters, as in the vendor's and the station's serial numbers. Returns
// false, with the reason in *why and the record untouched, for an image
// without a valid checksum or with string pointers outside the image.
bool DecodeEepromImage(FT_DEVICE chip, const EepromWords& image, FT_PROGRAM_DATA& record,
                       std::string* why = nullptr);

}  // namespace varnel
