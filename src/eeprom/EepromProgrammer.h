// Programming one board's EEPROM from a profile with a fresh serial number,
// with no window and no module data.
#pragma once

#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "slot/SlotProgress.h"
#include "slot/SlotRecord.h"
#include "usb/BoardAt.h"

// A profile as loaded: every field of the record, its texts beside it.
struct ProfileRecord {
    FT_PROGRAM_DATA data{};  // text pointers not used
    std::string manufacturer, manufacturerId, description;
};

struct ProgramResult {
    bool refused = false;     // no ledger kept the serial: no device was touched
    bool openFailed = false;  // the board did not open
    bool ok = false;          // the EEPROM took the record, and kept it across a port reset
    // The board acknowledged the write, then read back otherwise (at once or
    // after its port reset): a clone, not a board that failed. Not ok.
    bool counterfeit = false;
    bool kept = false;  // the EEPROM reads back what was written: the board's IDs are the profile's
    std::vector<std::string> differing;  // the fields it read back otherwise ("SerialNumber")
    std::string error;        // why the driver says it failed, when it says
    std::string serial;       // the serial made (and written, when ok)
    BoardSeen board;          // chip and IDs through the programming's handle
    // Lines for after the verdict line (a manufacturer ID cut for the serial).
    std::vector<std::string> warnings;
};

// Reserves a serial through record (or, where the settings allow it, takes
// the second's serial, never lastSerial again), then programs the board at
// deviceIndex, then verifies the write across a port reset (see VerifyWritten;
// loopbackPort: the COM port of the board's fixture, empty where it sits on none).
// Waits for the ledger and the board: call it off the window's thread.
ProgramResult ProgramBoard(const BoardAt& board, const ProfileRecord& profile, const std::string& lastSerial,
                           SlotRecord& record, SlotProgress& progress, const std::string& loopbackPort = {});
