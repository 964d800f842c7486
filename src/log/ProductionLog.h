// The production log's format and its appends, with no window: a header
// block once per run, then one fixed-width row per programming or test,
// composed in memory and appended whole or not at all.
#pragma once

#include <cstdint>
#include <string>

#include "platform/clock.h"

namespace productionlog {

// Appends text to a row being composed, padded with blanks to width; a
// board's control characters are shown as '?', so a row is one line.
void AppendField(std::string& row, const char* text, int width);
// The date column: "2009-5-21,9:5:7".
std::string DateText(const varnel::UtcFields& t);
// The rule, column titles and rule, with their line ends.
std::string HeaderBlock();
inline constexpr const char* kLineEnd = "\r\n";

// Appends data to the end of path, all of it or nothing (see the .cpp).
// `why` gets the reason to show when it was not written; `at` the offset of
// the block's first byte.
bool AppendWhole(const std::string& path, const std::string& data, std::string& why, std::int64_t* at = nullptr);
// "Log row not written: <path>[: <why>]".
std::string NotWritten(const std::string& path, const std::string& why);

// A row's columns.
struct RowFields {
    std::string date;
    const char* serial = nullptr;
    bool passed = false;
    const char* manufacturer = nullptr;
    unsigned vid = 0, pid = 0;
    const char* description = nullptr;
    // "OK", "X" or "NA" each.
    const char* eeprom = "NA";
    const char* dtr = "NA";
    const char* rts = "NA";
    const char* cts = "NA";
    const char* dsr = "NA";
    const char* rx300 = "NA";
    const char* rx115200 = "NA";
};

// The row's columns in order, each text with its width; the last has width 3.
struct Column {
    const char* text;
    int width;
};
inline constexpr int kColumns = 13;
struct Columns {
    char ids[32];
    Column column[kColumns];
};
// ids holds the VID and PID column's text; columns point into it and into f.
void MakeColumns(const RowFields& f, Columns& out);
// The row without its line end.
std::string ComposeRow(const RowFields& f);

// What a row's write came to: the row, its offset in the file (-1: not
// written) and the lines to show after the verdict when something was not written.
struct Written {
    std::string row;
    std::int64_t offset = -1;
    std::string headerWarning;
    std::string rowWarning;
};
// Writes the header block first when header is true (not retried after a
// failure), then the row.
Written WriteRow(const std::string& path, const RowFields& fields, bool header);

}  // namespace productionlog
