// Which board an operation opens: by its USB location when the slot knows
// it (a slot station, where list indexes move as boards come and go), else by
// its index in the device list, as the window's own selection does.
#pragma once

#include <string>

#include "platform/d2xx.h"

struct BoardAt {
    BoardAt(int listIndex = 0) : index(listIndex) {}  // NOLINT: an index is a board
    BoardAt(int listIndex, std::string usbLocation) : index(listIndex), location(std::move(usbLocation)) {}
    int index = 0;
    std::string location;  // empty: by index
};

inline FT_STATUS OpenBoard(const BoardAt& board, FT_HANDLE* handle)
{
    return board.location.empty() ? FT_Open(board.index, handle) : varnel::OpenDeviceAt(board.location, handle);
}
