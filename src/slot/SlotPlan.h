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
// With Hub= the locations are the port chains below the fixture's hub, so
// the fixture's cable may move to another port of the PC and keep its slots:
//
//   Hub=05e3:0610:HB0042     (VID:PID[:serial], or the hub's own chain: 1-3)
//   Slot1=1,COM3,RX-40       (port 1 of that hub; "2.4": port 4 of the hub on its port 2)
//   Slot2=?,COM4,RX-40       (not taught yet: the slot waits for Slots > Teach)
//
// Without the section the station has one slot, the window's own selection.
#pragma once

#include <string>
#include <vector>

#include "platform/d2xx.h"

namespace varnel {
class TIniFile;
}

constexpr int kMaxSlots = 8;

struct SlotMapping {
    int number = 1;        // 1..8, as the operator sees it
    std::string place;     // as written: below the hub when one is named, "?" not taught yet
    std::string location;  // USB port chain of the board ("1-1.4"); empty while its hub is not found
    std::string comPort;   // "COM3"
    std::string model;     // "RX-40"
    bool shared = false;   // its COM port is shared with other slots marked so: their port steps take turns
};

// The fixture's hub as Hub= names it: by its own port chain, or by its IDs
// and serial (which follow it to any port of the PC).
struct HubName {
    std::string location;  // "1-3"; empty: by IDs
    std::uint16_t vendorId = 0, productId = 0;
    std::string serial;    // empty: any
    bool Given() const { return !location.empty() || vendorId != 0 || productId != 0; }
    std::string Text() const;
    static bool Parse(const std::string& value, HubName& hub, std::string& why);
};

// "1-3" and "2.4" -> "1-3.2.4"; the root hub "1-0" and "2" -> "1-2".
std::string BelowHub(const std::string& hubLocation, const std::string& place);

struct SlotPlan {
    std::vector<SlotMapping> slotList;  // by number; empty: no [Slots] section
    HubName hub;                        // not Given(): places are whole locations
    std::string hubLocation;            // where the hub was last found
    bool autoStart = false;          // a board seated in a mapped slot starts its test
    bool usbInTurn = false;          // UsbInTurn=1: the fixture's hub takes one EEPROM write at a time
    // Lines naming what was not understood (a slot left out) or what stops the
    // slots from starting (one location or one unshared COM port twice).
    std::vector<std::string> problems;

    static SlotPlan Read(const varnel::TIniFile& ini);
    // One mapping line's value; false with a reason when it is not understood.
    // belowHub: the place is a port chain below the fixture's hub.
    static bool ParseMapping(const std::string& value, SlotMapping& mapping, std::string& why,
                             bool belowHub = false);
    // Finds the named hub among those on the bus and sets each slot's
    // location below it; without a hub the places are the locations. Empty,
    // or why the slots cannot be placed now (the hub is not there, or two
    // hubs answer to its name).
    std::string Place(const std::vector<varnel::UsbHubSeen>& hubs);
    // The [Slots] section as it should be written, in key order.
    std::vector<std::pair<std::string, std::string>> Lines() const;
    // Why these slots cannot run together, or empty: a location or an
    // unshared COM port given to two slots.
    static std::string Conflict(const std::vector<SlotMapping>& slotList);

    bool Configured() const { return !slotList.empty(); }
    const SlotMapping* Slot(int number) const;
};

// The models the station knows, as the Device menu lists them.
bool IsKnownModel(const std::string& model);
