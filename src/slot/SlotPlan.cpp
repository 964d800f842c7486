/*
 * Turns the [Slots] section into a SlotPlan, ties that plan to the USB bus and gives it back as
 * lines to write. Read settles the hub before the slot lines, parses each value, sorts the slots
 * by number and looks for conflicts; what it cannot use goes into problems instead of stopping it.
 * When a hub is named, slot locations stay empty until Place gets the hubs on the bus. Place
 * derives location from place and leaves place alone, so it can run again when the bus changes,
 * and Lines writes place back.
 */
#include "slot/SlotPlan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "platform/inifile.h"
#include "platform/serialport.h"

namespace {

// Strips spaces and tabs only. A blank string returns early, because substr would throw on a start
// of npos.
std::string Trim(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Keeps empty parts, so there is one part more than there are commas: "1-1.1,,RX-40" gives three
// with an empty middle, and an empty value gives one empty part. ParseMapping counts on this.
std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = s.find(',', from);
        parts.push_back(Trim(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from)));
        if (comma == std::string::npos)
            return parts;
        from = comma + 1;
    }
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A USB port chain as drivers name it: bus, '-', ports joined by '.', and
// an optional ":A"/":B" for a channel of a dual chip.
bool IsLocation(const std::string& s)
{
    const std::size_t dash = s.find('-');
    if (dash == 0 || dash == std::string::npos || s.size() > 40)
        return false;
    std::string body = s.substr(dash + 1);
    // The size check leaves at least one character once the channel is cut: "1.4:A" becomes "1.4",
    // while a bare ":A" stays whole and fails the digit check.
    if (body.size() > 2 && body[body.size() - 2] == ':' && (body.back() == 'A' || body.back() == 'B'))
        body.resize(body.size() - 2);
    auto digits = [](const std::string& t) {
        return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(s.substr(0, dash)) || body.empty() || body.front() == '.' || body.back() == '.')
        return false;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = body.find('.', from);
        // digits refuses an empty part, so two dots in a row, as in "1-1..4", are turned down
        // here.
        if (!digits(body.substr(from, dot == std::string::npos ? std::string::npos : dot - from)))
            return false;
        if (dot == std::string::npos)
            return true;
        from = dot + 1;
    }
}

// Ports below a hub: "2", "2.4", with an optional channel.
bool IsPlace(const std::string& s)
{
    // A bus number is put in front so that the same check serves. A whole chain such as "1-3"
    // becomes "1-1-3" and fails on its second dash, so it cannot pass for a place below a hub.
    return s.size() < 30 && IsLocation("1-" + s);
}

}  // namespace

std::string BelowHub(const std::string& hubLocation, const std::string& place)
{
    const std::size_t dash = hubLocation.find('-');
    // Ports of a root hub follow the dash directly, so its 0 is replaced; below other hubs the
    // place is appended after a dot.
    if (dash != std::string::npos && hubLocation.substr(dash + 1) == "0")
        return hubLocation.substr(0, dash + 1) + place;
    return hubLocation + "." + place;
}

// The port chain wins over the IDs. Either form can be read back by Parse, which Lines needs when
// it writes the Hub line.
std::string HubName::Text() const
{
    if (!location.empty())
        return location;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", vendorId, productId);
    return serial.empty() ? ids : std::string(ids) + ":" + serial;
}

// Tries a port chain first, then the IDs. hub is assigned only on success, so after a false return
// it still holds what it held before.
bool HubName::Parse(const std::string& value, HubName& hub, std::string& why)
{
    const std::string v = Trim(value);
    if (IsLocation(v) && v.find(':') == std::string::npos) {
        hub = {};
        hub.location = v;
        return true;
    }
    // Length and characters are checked first, so stoul cannot throw and the value fits 16 bits.
    auto hex4 = [](const std::string& t, std::uint16_t& out) {
        if (t.size() != 4 || !std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return false;
        out = static_cast<std::uint16_t>(std::stoul(t, nullptr, 16));
        return true;
    };
    const std::size_t first = v.find(':');
    const std::size_t second = first == std::string::npos ? std::string::npos : v.find(':', first + 1);
    HubName h;
    if (first == std::string::npos || !hex4(v.substr(0, first), h.vendorId) ||
        !hex4(v.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1), h.productId)) {
        why = "\"" + v + "\" is neither VID:PID[:serial] such as 05e3:0610 nor a port chain such as 1-3";
        return false;
    }
    // The rest of the text is the serial, further colons included; an empty rest means any serial.
    if (second != std::string::npos)
        h.serial = v.substr(second + 1);
    hub = h;
    return true;
}

bool IsKnownModel(const std::string& model)
{
    return model == "RX-40" || model == "RX-52 LT" || model == "RX-52 HB";
}

// m is written only after every check has passed, and its number is left to the caller. "?" is
// accepted as a place with or without a hub.
bool SlotPlan::ParseMapping(const std::string& value, SlotMapping& m, std::string& why, bool belowHub)
{
    const std::vector<std::string> parts = Split(value);
    if (parts.size() < 3 || parts.size() > 4) {
        why = "give location,COM port,model[,shared]";
        return false;
    }
    if (parts[0] != "?" && !(belowHub ? IsPlace(parts[0]) : IsLocation(parts[0]))) {
        why = "\"" + parts[0] + "\" is not " +
              (belowHub ? std::string("a port chain below the hub such as 2 or 1.4") : "a USB location such as 1-1.4");
        return false;
    }
    const int port = varnel::ComPortNumber(parts[1]);
    if (port < 1 || port > 255) {
        why = "\"" + parts[1] + "\" is not a COM port";
        return false;
    }
    if (!IsKnownModel(parts[2])) {
        why = "\"" + parts[2] + "\" is not a model (RX-40, RX-52 LT, RX-52 HB)";
        return false;
    }
    if (parts.size() == 4 && Lower(parts[3]) != "shared") {
        why = "\"" + parts[3] + "\" is not understood (only shared may follow the model)";
        return false;
    }
    m.place = parts[0];
    // Below a hub the location depends on where that hub sits, so it stays empty here for Place to
    // fill.
    m.location = belowHub || parts[0] == "?" ? std::string() : parts[0];
    // Rebuilt from the number, so that one port has one spelling and Conflict can compare ports as
    // text.
    m.comPort = "COM" + std::to_string(port);
    m.model = parts[2];
    m.shared = parts.size() == 4;
    return true;
}

// Reports the first clash found. It compares places, not locations, because locations are still
// empty while a hub has not been found.
std::string SlotPlan::Conflict(const std::vector<SlotMapping>& slotList)
{
    std::map<std::string, const SlotMapping*> byLocation, byPort;
    for (const SlotMapping& m : slotList) {
        if (m.place == "?")
            ;  // not taught yet: no place to share
        else if (auto [it, fresh] = byLocation.emplace(m.place, &m); !fresh)
            return "Slots " + std::to_string(it->second->number) + " and " + std::to_string(m.number) +
                   " are both mapped to the USB location " + m.place;
        // emplace keeps the first slot on a port, and comparing with that one is enough: if slots
        // 1 and 2 share COM3 and slot 3 is not marked shared, slot 3 clashes with slot 1.
        if (auto [it, fresh] = byPort.emplace(m.comPort, &m); !fresh && !(it->second->shared && m.shared))
            return "Slots " + std::to_string(it->second->number) + " and " + std::to_string(m.number) +
                   " are both mapped to " + m.comPort + ": map another port, or mark both shared";
    }
    return {};
}

SlotPlan SlotPlan::Read(const varnel::TIniFile& ini)
{
    SlotPlan plan;
    // The hub needs a pass of its own, since it decides whether "2" or "1-1.2" is a valid place,
    // and its key may stand after the slots.
    for (const std::string& key : ini.ReadSectionKeys("Slots"))
        if (Lower(key) == "hub") {
            std::string why;
            if (!HubName::Parse(ini.ReadString("Slots", key, ""), plan.hub, why))
                plan.problems.push_back("Slots: Hub not understood: " + why);
        }
    for (const std::string& key : ini.ReadSectionKeys("Slots")) {
        const std::string lower = Lower(key);
        if (lower == "hub")
            continue;
        if (lower == "autostart" || lower == "usbinturn") {
            (lower == "autostart" ? plan.autoStart : plan.usbInTurn) = ini.ReadInteger("Slots", key, 0) == 1;
            continue;
        }
        int number = 0;
        // Reads a single digit, "slot3" giving 3, so this test holds only while kMaxSlots is 9 or
        // less.
        if (lower.size() == 5 && lower.rfind("slot", 0) == 0 && lower[4] >= '1' && lower[4] <= '0' + kMaxSlots)
            number = lower[4] - '0';
        if (number == 0) {
            plan.problems.push_back("Slots: " + key + " is not a slot (Slot1 to Slot" + std::to_string(kMaxSlots) + ")");
            continue;
        }
        SlotMapping m;
        m.number = number;
        std::string why;
        if (!ParseMapping(ini.ReadString("Slots", key, ""), m, why, plan.hub.Given())) {
            plan.problems.push_back("Slots: " + key + " left out: " + why);
            continue;
        }
        // Checked after parsing, so a line that was left out does not hold its number against a
        // later good one.
        if (plan.Slot(number)) {
            plan.problems.push_back("Slots: " + key + " given twice: the first is kept");
            continue;
        }
        plan.slotList.push_back(m);
    }
    std::sort(plan.slotList.begin(), plan.slotList.end(),
              [](const SlotMapping& a, const SlotMapping& b) { return a.number < b.number; });
    // Conflicting slots stay in the list; the entry in problems is the only sign of them.
    if (const std::string conflict = Conflict(plan.slotList); !conflict.empty())
        plan.problems.push_back(conflict);
    return plan;
}

std::string SlotPlan::Place(const std::vector<varnel::UsbHubSeen>& hubs)
{
    std::string problem;
    // Cleared first, so a hub that has gone or is ambiguous also empties the location of each slot
    // below it.
    hubLocation.clear();
    if (hub.Given()) {
        std::vector<const varnel::UsbHubSeen*> found;
        for (const varnel::UsbHubSeen& h : hubs) {
            // A name by chain compares only the chain. A name by IDs compares both IDs, and the
            // serial only when one was given.
            const bool named = hub.location.empty()
                                   ? h.vendorId == hub.vendorId && h.productId == hub.productId &&
                                         (hub.serial.empty() || h.serial == hub.serial)
                                   : h.location == hub.location;
            if (named)
                found.push_back(&h);
        }
        if (found.empty())
            problem = "The fixture's hub " + hub.Text() + " is not on the bus: its slots wait for it";
        else if (found.size() > 1)
            problem = "Hubs at " + found[0]->location + " and " + found[1]->location + " both answer to " +
                      hub.Text() + " and cannot be told apart: name the fixture's hub by its port chain (Hub=" +
                      found[0]->location + ")";
        else
            hubLocation = found[0]->location;
    }
    for (SlotMapping& m : slotList) {
        if (m.place == "?")
            m.location.clear();
        else if (!hub.Given())
            m.location = m.place;
        else
            m.location = hubLocation.empty() ? std::string() : BelowHub(hubLocation, m.place);
    }
    return problem;
}

// Writes place rather than location, so the text does not change when the hub moves. Switches that
// are off are omitted, which Read takes as off.
std::vector<std::pair<std::string, std::string>> SlotPlan::Lines() const
{
    std::vector<std::pair<std::string, std::string>> lines;
    if (hub.Given())
        lines.emplace_back("Hub", hub.Text());
    for (const SlotMapping& m : slotList)
        lines.emplace_back("Slot" + std::to_string(m.number),
                           m.place + "," + m.comPort + "," + m.model + (m.shared ? ",shared" : ""));
    if (autoStart)
        lines.emplace_back("AutoStart", "1");
    if (usbInTurn)
        lines.emplace_back("UsbInTurn", "1");
    return lines;
}

// The pointer leads into slotList, so it does not outlast a change to that list; null when no slot
// has the number.
const SlotMapping* SlotPlan::Slot(int number) const
{
    for (const SlotMapping& m : slotList)
        if (m.number == number)
            return &m;
    return nullptr;
}
