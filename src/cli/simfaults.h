// Bench faults a command line may switch on by name (--sim-fault NAME, or
// NAME@SLOT for the fixture of another slot).
#pragma once

#include <string>
#include <vector>

namespace varnel::sim {
class Bench;
}

namespace varnel::cli {

struct SimFault {
    const char* name;
    const char* what;
};

// Every name, in the order the usage lists them.
const std::vector<SimFault>& simFaults();

// A fault spec is NAME or NAME@SLOT, SLOT a digit 1..8; plain NAME is slot 1.
bool isSimFault(const std::string& spec);
// The slot a valid spec names (1..8); 0 for a spec isSimFault refuses.
int simFaultSlot(const std::string& spec);

// Switches the fault on, on the board in the slot's fixture (slot k is
// fixture k - 1), that fixture and its COM port. std::out_of_range when the
// bench has no fixture for the slot; a spec isSimFault refuses changes nothing.
void applySimFault(varnel::sim::Bench& bench, const std::string& spec);

}  // namespace varnel::cli
