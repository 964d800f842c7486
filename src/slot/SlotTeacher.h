// Teaching a station where its slots' boards sit: the operator seats one
// board per slot, in turn, and each board that arrives on the bus is taken
// as the current slot's. What is learnt goes into the [Slots] plan: the
// fixture's hub by the best name it has, each slot's port below it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "slot/SlotPlan.h"

class SlotTeacher {
public:
    // The slots to teach, by number, in the order they are taught.
    explicit SlotTeacher(std::vector<int> numbers);

    // The bus as a discovery pass found it: where boards sit, and the hubs.
    // The first call only notes the boards already there. Returns the lines
    // for the operator: what was learnt and what was refused, and why.
    std::vector<std::string> See(const std::vector<std::string>& boards, const std::vector<varnel::UsbHubSeen>& hubs);

    // "Seat a board in slot 2", or that every slot is taught.
    std::string Prompt() const;
    bool Done() const { return m_next >= m_numbers.size(); }
    int Current() const { return Done() ? 0 : m_numbers[m_next]; }
    const std::map<int, std::string>& Learnt() const { return m_learnt; }

    // Writes what was learnt into plan: the hub and each taught slot's place.
    // Returns what the operator should know (hubs that cannot be told apart).
    std::vector<std::string> Apply(SlotPlan& plan) const;

private:
    // The hub every learnt board sits below ("1-3"; "1-0" for root ports).
    std::string CommonHub() const;

    std::vector<int> m_numbers;
    std::size_t m_next = 0;
    bool m_started = false;
    std::set<std::string> m_present;  // boards on the bus at the last pass
    std::map<int, std::string> m_learnt;  // slot number -> location
    std::vector<varnel::UsbHubSeen> m_hubs;  // as last seen
};

// The hub a location sits directly below: "1-3.2" -> "1-3", "1-2" -> "1-0";
// a channel suffix is left out. Empty for what is no location.
std::string ParentHub(const std::string& location);
