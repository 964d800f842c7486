// How a station's fixture slots are set up: the [Slots] section of the
// settings file maps each slot to the USB location of its board and the COM
// port wired to it, with a model.
//
//   [Slots]
//   Slot1=1-1.1,COM3,RX-40
//   Slot2=1-1.2,COM4,RX-40,shared
//   AutoStart=1
//   UsbInTurn=1
//
// Without the section the station has one slot, the window's own selection.
#pragma once

#include <string>
#include <vector>

namespace varnel {
class TIniFile;
}

constexpr int kMaxSlots = 8;

struct SlotMapping {
    int number = 1;        // 1..8, as the operator sees it
    std::string location;  // USB port chain of the board ("1-1.4")
    std::string comPort;   // "COM3"
    std::string model;     // "RX-40"
    bool shared = false;   // its COM port is shared with other slots marked so: their port steps take turns
};

struct SlotPlan {
    std::vector<SlotMapping> slotList;  // by number; empty: no [Slots] section
    bool autoStart = false;          // a board seated in a mapped slot starts its test
    bool usbInTurn = false;          // UsbInTurn=1: the fixture's hub takes one EEPROM write at a time
    // Lines naming what was not understood (a slot left out) or what stops the
    // slots from starting (one location or one unshared COM port twice).
    std::vector<std::string> problems;

    static SlotPlan Read(const varnel::TIniFile& ini);
    // One mapping line's value; false with a reason when it is not understood.
    static bool ParseMapping(const std::string& value, SlotMapping& mapping, std::string& why);
    // Why these slots cannot run together, or empty: a location or an
    // unshared COM port given to two slots.
    static std::string Conflict(const std::vector<SlotMapping>& slotList);

    bool Configured() const { return !slotList.empty(); }
    const SlotMapping* Slot(int number) const;
};

// The models the station knows, as the Device menu lists them.
bool IsKnownModel(const std::string& model);
