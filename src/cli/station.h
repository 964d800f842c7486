// The program: a window run, or one headless operation, on real devices or on
// the simulated bench.
#pragma once

#include <memory>
#include <ostream>
#include <string>

#include "cli/options.h"
#include "real/RealDrivers.h"

namespace varnel::sim {
class Bench;
}

namespace varnel::cli {

// The drivers a run uses, installed into the seams for its whole length. With
// --simulate, a bench with one FT232R board in the fixture on COM1 and the
// faults asked for; otherwise the real drivers.
class Drivers {
public:
    explicit Drivers(const Options& options);
    ~Drivers();
    sim::Bench* bench() { return m_bench.get(); }
    real::RealDrivers& real() { return m_real; }

private:
    std::unique_ptr<sim::Bench> m_bench;
    real::RealDrivers m_real;
};

// The whole program: parses the command line (help, version and a headless
// run need no display), creates the application and runs. Returns the exit code.
int runStation(int argc, char** argv);

// One headless operation through the window's own handlers, the window never
// shown. Message lines (or the JSON object) go to out. appDir stands for the
// executable's folder when not empty. Needs the application object.
int runHeadless(const Options& options, std::ostream& out, std::ostream& err, const std::string& appDir = {});

}  // namespace varnel::cli
