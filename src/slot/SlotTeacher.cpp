/*
 * Learns which USB location belongs to which slot by comparing successive lists of the boards on
 * the bus. The first call to See only records what is already there; later calls give each new
 * location to the slot being asked for, then move on. Apply writes the result into a SlotPlan,
 * choosing the most portable name for the hub the boards share, using the hub list from the latest
 * See.
 */
#include "slot/SlotTeacher.h"

#include <algorithm>

// Drops a channel, then the last port: "1-1.4:A" gives "1-1". A board directly on the PC, such as
// "1-3", gives the root hub "1-0", and text without a usable chain gives an empty string.
std::string ParentHub(const std::string& location)
{
    std::string chain = location.substr(0, location.find(':'));
    const std::size_t dash = chain.find('-');
    if (dash == std::string::npos || dash + 1 >= chain.size())
        return {};
    const std::size_t dot = chain.rfind('.');
    if (dot == std::string::npos || dot < dash)
        return chain.substr(0, dash) + "-0";
    return chain.substr(0, dot);
}

namespace {

// The place of location below hub: "1-3.2:A" below "1-3" is "2:A".
std::string PlaceBelow(const std::string& hub, const std::string& location)
{
    const std::size_t dash = hub.find('-');
    if (dash != std::string::npos && hub.substr(dash + 1) == "0")
        return location.substr(dash + 1);
    // Needs a location that IsBelow accepts for this hub; the extra 1 skips the dot.
    return location.substr(hub.size() + 1);
}

// True at any depth. The dot is checked so that "1-31.2" does not count as below "1-3"; for a root
// hub, sharing the bus number is enough.
bool IsBelow(const std::string& hub, const std::string& location)
{
    const std::size_t dash = hub.find('-');
    if (dash != std::string::npos && hub.substr(dash + 1) == "0")
        return location.compare(0, dash + 1, hub.substr(0, dash + 1)) == 0;
    return location.size() > hub.size() + 1 && location.compare(0, hub.size(), hub) == 0 && location[hub.size()] == '.';
}

}  // namespace

SlotTeacher::SlotTeacher(std::vector<int> numbers) : m_numbers(std::move(numbers)) {}

std::string SlotTeacher::Prompt() const
{
    if (Done())
        return "All " + std::to_string(m_numbers.size()) + " slots taught";
    return "Seat a board in slot " + std::to_string(Current());
}

// Empty when nothing is learnt or when the direct parents differ: "1-3.1" and "1-3.4.2" have the
// parents "1-3" and "1-3.4", so they share none.
std::string SlotTeacher::CommonHub() const
{
    std::string common;
    for (const auto& [number, location] : m_learnt) {
        const std::string parent = ParentHub(location);
        if (common.empty())
            common = parent;
        else if (parent != common)
            return {};
    }
    return common;
}

std::vector<std::string> SlotTeacher::See(const std::vector<std::string>& boards,
                                          const std::vector<varnel::UsbHubSeen>& hubs)
{
    std::vector<std::string> lines;
    m_hubs = hubs;
    std::set<std::string> now(boards.begin(), boards.end());
    if (!m_started) {
        // Boards already seated are not the ones the operator is asked for.
        m_started = true;
        m_present = std::move(now);
        return lines;
    }
    std::vector<std::string> arrived;
    // Both sets are sorted, as set_difference requires. Boards that arrive together are taken in
    // text order of location, and one unplugged for a call counts as new again.
    std::set_difference(now.begin(), now.end(), m_present.begin(), m_present.end(), std::back_inserter(arrived));
    m_present = std::move(now);
    for (const std::string& location : arrived) {
        if (Done()) {
            lines.push_back("The board at " + location + " is on no slot: every slot is taught");
            continue;
        }
        // Stops two slots from learning one location, which SlotPlan::Conflict would report.
        const auto twice = std::find_if(m_learnt.begin(), m_learnt.end(),
                                        [&](const auto& learnt) { return learnt.second == location; });
        if (twice != m_learnt.end()) {
            lines.push_back("The board at " + location + " sits where slot " + std::to_string(twice->first) +
                            "'s sat: seat slot " + std::to_string(Current()) + "'s board in its own socket");
            continue;
        }
        // The first board names the fixture's hub; the others must sit below it.
        const std::string hub = m_learnt.empty() ? std::string() : ParentHub(m_learnt.begin()->second);
        // A refused board leaves m_next alone, so the same slot is still asked for. After a first
        // board at "1-3.1", "1-3.4.2" is accepted and "1-4.1" is not.
        if (!hub.empty() && !IsBelow(hub, location)) {
            lines.push_back("The board at " + location + " is not below the fixture's hub (" + hub +
                            "): it is on no slot");
            continue;
        }
        // Current is read for both the entry and the line before m_next moves on; otherwise the
        // line would name the wrong slot.
        m_learnt[Current()] = location;
        lines.push_back("Slot " + std::to_string(Current()) + ": " + location);
        ++m_next;
    }
    return lines;
}

std::vector<std::string> SlotTeacher::Apply(SlotPlan& plan) const
{
    std::vector<std::string> notes;
    const std::string hub = CommonHub();
    const auto found = std::find_if(m_hubs.begin(), m_hubs.end(), [&](const auto& h) { return h.location == hub; });
    // A root hub such as "1-0" is not named in the plan; the slots then keep whole locations.
    const bool belowRoot = hub.size() > 2 && hub.compare(hub.size() - 2, 2, "-0") == 0;
    plan.hub = {};
    if (!hub.empty() && !belowRoot) {
        if (found == m_hubs.end()) {
            plan.hub.location = hub;
        } else {
            // The count includes the found hub itself, so 1 means that nothing else on the bus
            // answers to that name.
            auto alike = [&](bool withSerial) {
                return std::count_if(m_hubs.begin(), m_hubs.end(), [&](const varnel::UsbHubSeen& h) {
                    return h.vendorId == found->vendorId && h.productId == found->productId &&
                           (!withSerial || h.serial == found->serial);
                });
            };
            // Its IDs and serial follow the hub to any port of the PC; two
            // hubs alike leave only its own port chain.
            if (!found->serial.empty() && alike(true) == 1) {
                plan.hub.vendorId = found->vendorId;
                plan.hub.productId = found->productId;
                plan.hub.serial = found->serial;
            } else if (alike(false) == 1) {
                // Without a serial the IDs alone will do, as long as this is the only hub that has
                // them.
                plan.hub.vendorId = found->vendorId;
                plan.hub.productId = found->productId;
            } else {
                plan.hub.location = hub;
                HubName ids;
                ids.vendorId = found->vendorId;
                ids.productId = found->productId;
                notes.push_back("Hubs alike (" + ids.Text() + ", no serial of their own) cannot be told apart: "
                                "the fixture's hub is named by its port chain " + hub +
                                ", so its cable must stay in that port of the PC");
            }
        }
    }
    for (SlotMapping& m : plan.slotList) {
        const auto learnt = m_learnt.find(m.number);
        if (learnt == m_learnt.end())
            continue;
        // The place follows the form Read expects: relative when a hub is named, whole otherwise.
        // The location is known already, so the slot is placed without a call to Place.
        m.place = plan.hub.Given() ? PlaceBelow(hub, learnt->second) : learnt->second;
        m.location = learnt->second;
    }
    plan.hubLocation = plan.hub.Given() ? hub : std::string();
    return notes;
}
