// Texts of the D2XX record: fixed buffers ending in a zero byte.
#pragma once

#include <cstddef>
#include <string>

#include "platform/d2xx.h"

namespace varnel {

// Copies `text` into `dest` (capacity `cap` bytes), cut to cap - 1 bytes at
// a character boundary (Utf8CutLength) and ended with a zero byte. A null
// destination or no room is left alone.
void CopyText(char* dest, std::size_t cap, const std::string& text);

// How many of the first `length` bytes of `text` to keep so that at most
// `limit` remain and no UTF-8 sequence is split: a sequence that does not
// fit whole is dropped whole. Bytes that form no UTF-8 sequence (8-bit
// texts) count as characters of their own.
std::size_t Utf8CutLength(const char* text, std::size_t length, std::size_t limit);

// The text with every control character (below 0x20, and 0x7F) replaced by
// '?': what a board's text may show in a label or a log row, always one line.
std::string CleanText(std::string text);
// The same in place, up to the zero byte; null is left alone.
void CleanText(char* text);

// The text in a record buffer of FT_TEXT_BUFFER_SIZE bytes; null gives "".
std::string TakeText(const char* src);

// An EEPROM record with its four texts held beside it (the record's text
// pointers are not used).
struct EepromContents {
    FT_PROGRAM_DATA data{};
    std::string manufacturer;
    std::string manufacturerId;
    std::string description;
    std::string serialNumber;

    // The station's default profile: what "write the default profile" puts in
    // the settings file and what a fresh simulated board holds (serial
    // "FT000001"). Its integer fields are also the defaults of absent keys.
    static EepromContents DefaultProfile();
};

}  // namespace varnel
