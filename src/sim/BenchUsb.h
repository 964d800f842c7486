// The USB side of the simulated bench: a board as the bench runs it, and an
// open D2XX handle.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "codec/EepromImage.h"
#include "sim/BenchWire.h"
#include "sim/SimBench.h"

namespace varnel::sim {

struct BoardRt {
    BoardState st;
    // The EEPROM of a chip with a known layout, as the chip holds it; empty
    // for other chips, whose record is kept as programmed in st.config.eeprom.
    varnel::EepromWords image;
    std::deque<RxByte> rx;
    Wire tx;    // device transmit
    Wire fwTx;  // firmware transmit (echo and FirmwareSend, into the device)
    Signal dtr, rts;
    // Records of the sink firmware, deques for the reason given at PeerRt.
    std::deque<std::uint8_t> fwReceived;
    std::deque<std::int64_t> fwReceivedAt;
    std::deque<std::int64_t> fwSentAt;
    // A clone's part as it was before the first write since power-up, which
    // a port reset brings back.
    bool cloneSaved = false;
    varnel::EepromWords cloneImage;
    EepromContents cloneContents;
    std::int64_t backAt = -1;  // off the bus after a port reset until then (ns); -1: not
};

struct UsbHandle {
    int board = 0;
    bool closed = false;
    std::string programError;  // why its last FT_EE_Program was refused
};

}  // namespace varnel::sim
