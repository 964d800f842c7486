// The program: a window run, or one headless operation, on real devices or on
// the simulated bench.
#pragma once

#include <QJsonObject>

#include <memory>
#include <ostream>
#include <string>

#include "cli/options.h"
#include "real/RealDrivers.h"
#include "slot/SlotPlan.h"

class TSDIAppForm;

namespace varnel::sim {
class Bench;
}

namespace varnel::cli {

// The drivers a run uses, installed into the seams for its whole length. With
// --simulate, a bench with one FT232R board in the fixture on COM1 and the
// faults asked for; otherwise the real drivers.
// A bench given (tests: several boards) is used in place of the default one.
class Drivers {
public:
    explicit Drivers(const Options& options, sim::Bench* given = nullptr);
    ~Drivers();
    sim::Bench* bench() { return m_given ? m_given : m_bench.get(); }
    real::RealDrivers& real() { return m_real; }

private:
    std::unique_ptr<sim::Bench> m_bench;
    sim::Bench* m_given = nullptr;
    real::RealDrivers m_real;
};

// The whole program: parses the command line (help, version and a headless
// run need no display), creates the application and runs. Returns the exit code.
int runStation(int argc, char** argv);

// One headless operation through the window's own handlers, the window never
// shown. Message lines (or the JSON object) go to out; a refusal, or why the
// station could not carry the operation out, to err. appDir stands for the
// executable's folder when not empty. Needs the application object.
int runHeadless(const Options& options, std::ostream& out, std::ostream& err, const std::string& appDir = {},
                sim::Bench* bench = nullptr);

// A headless panel run of the slots options.slots lists, in a window made for
// the run: one line (or JSON object) per slot, then the summary line.
int runSlots(const Options& options, TSDIAppForm& form, std::ostream& out, std::ostream& err);

// The slots of a simulated bench of --slots: slot k's board at "1-k" on COMk.
std::vector<SlotMapping> simulatedSlots(sim::Bench& bench, const Options& options);

// What follows a usage error's line.
extern const char* const kHelpHint;

// The JSON object of a run refused before it started (a usage error).
QJsonObject refusalJson(const std::string& command, int code, const std::string& message);
void printJson(std::ostream& out, const QJsonObject& object);

}  // namespace varnel::cli
