// Reading a board: its EEPROM record and its chip type, through a handle or
// by its index, with no window and no module data.
#pragma once

#include <string>

#include "platform/d2xx.h"
#include "usb/BoardAt.h"
#include "slot/SlotProgress.h"

// A board's EEPROM as one read gave it. The texts are the buffers' contents
// with control characters shown as '?', as labels and log rows show them.
struct BoardRead {
    bool opened = true;  // false: the board could not be opened (by index)
    bool read = false;   // the EEPROM read succeeded
    // Every field of the record; its text pointers are not kept.
    FT_PROGRAM_DATA data{};
    std::string manufacturer, manufacturerId, description, serial;
    WORD vid = 0, pid = 0;
    std::string openError;  // why the open failed, when the driver says
};

// FT_EE_Read through an open handle.
BoardRead ReadBoard(FT_HANDLE handle);
// Opens the board at index, reads its EEPROM and closes it.
BoardRead ReadBoardAt(const BoardAt& board);

// The chip and USB IDs the device reports of itself through its handle, into board.
void NoteChip(FT_HANDLE handle, BoardSeen& board);

// The chip type of the board at index as the read-back shows it: its name,
// "FT Open failed" or "FT GetDeviceType FAILED!".
std::string ChipTypeAt(const BoardAt& board);
// The name of a chip type ("FT232R").
std::string ChipTypeName(FT_DEVICE type);
