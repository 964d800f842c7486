// Bench faults a command line may switch on by name (--sim-fault NAME).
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
bool isSimFault(const std::string& name);
int simFaultSlot(const std::string& spec);

// Switches the fault on, on the board in the fixture and the fixture's COM port.
void applySimFault(varnel::sim::Bench& bench, const std::string& name);

}  // namespace varnel::cli
