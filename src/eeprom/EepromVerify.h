// Verify after write: a programmed board's EEPROM read back, before and
// after a port reset, against the record written. A chip that takes a write
// and then shows something else is not the chip it claims to be.
#pragma once

#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "usb/BoardAt.h"
#include "usb/EepromReader.h"

// The fields a read differs in from the record written to a `chip`, by the
// record's names ("VendorId", "Description", "SerialNumber"), in record
// order, then "checksum" when the image of what was read has another
// checksum word than the image written. The written record is taken as the
// chip stores it (texts cut to what fits, other chips' fields dropped).
// {"EEPROM read"} when the read failed.
std::vector<std::string> EepromDifferences(FT_DEVICE chip, const FT_PROGRAM_DATA& written, const BoardRead& read);

// "SerialNumber, Description"
std::string JoinFields(const std::vector<std::string>& fields);

struct VerifyResult {
    bool failed = false;       // the board could not be verified (not a clone: gone, reset refused)
    bool counterfeit = false;  // it took the write and reads back otherwise
    bool kept = false;         // it reads back what was written (after the reset, where there was one)
    std::vector<std::string> fields;  // what differs
    std::string error;         // for the programming's error line
    std::vector<std::string> notes;   // for after the verdict line
};

// How long a board may take to come back from its port reset.
constexpr int kResetBackMs = 5000;

// Reads the EEPROM back through `handle`, resets the port (the chip reloads
// its EEPROM), waits on the installed clock for the board to be back at its
// location, reads again and checks its chip type (FT_DEVICE_UNKNOWN: not
// checked). With a loopbackPort, the fixture's COM port, a board that kept
// its write then has its UART tried at 8E1 (see ParityLoopback): wrong bytes
// fail it; a loop that could not run is a note. Takes the handle: it is
// closed on return.
VerifyResult VerifyWritten(FT_HANDLE handle, const BoardAt& board, FT_DEVICE chip, const FT_PROGRAM_DATA& written,
                           const std::string& loopbackPort = {});
