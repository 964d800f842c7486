// A programmed board's UART tried with parity on: a few bytes each way at
// 115200 8E1 between the board and its fixture's COM port. The fixture test
// runs 8N1 only; a clone whose UART ignores the parity it is set to sends
// frames the port cannot take.
#pragma once

#include <string>

#include "platform/d2xx.h"

struct LoopbackResult {
    bool ran = false;     // bytes came back: the board sits on this port
    bool passed = false;  // every byte arrived right both ways, no parity or framing error
    std::string why;      // not run: why not; failed: what went wrong
};

// Bytes each way.
constexpr unsigned kLoopbackBytes = 16;

// Opens comPort, sets it and the board to 115200 8E1, sends kLoopbackBytes
// each way and sets the board back to 8N1. A port that does not open, or a
// loop in which no byte came back either way (the board is not on that
// port's fixture), has not run.
LoopbackResult ParityLoopback(FT_HANDLE board, const std::string& comPort);
