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

// A fault is named NAME or NAME@SLOT, SLOT a digit 1..8; plain NAME is slot 1.
bool isSimFault(const std::string& given);
// The slot a valid name gives (1..8); 0 for a name isSimFault refuses.
int simFaultSlot(const std::string& given);

// Switches the fault on, on the board in the slot's fixture (slot k is
// fixture k - 1), that fixture and its COM port. std::out_of_range when the
// bench has no fixture for the slot; a name isSimFault refuses changes nothing.
void applySimFault(varnel::sim::Bench& bench, const std::string& given);

}  // namespace varnel::cli
