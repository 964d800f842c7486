// The benchmark program's shared pieces: samples, table rows, the options,
// and a station window on its own simulated bench in its own folder.
#pragma once

#include <QTemporaryDir>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/SDIMain.h"
#include "sim/SimBench.h"

namespace vbench {

struct Options {
    bool quick = false;
    int runs = 5;                // runs per figure
    int bridgeRuns = 5;          // runs per bridge figure
    double bridgeSeconds = 10;   // traffic per bridge run
    double longSeconds = 600;    // the one long run, 115200 both ways (0: none)
    double drainSeconds = 3;     // most the bridge gets after the traffic to deliver the rest
    double realBridgeSeconds = 30;  // traffic per bridge run on the real drivers (each rate, each way)
    unsigned bridgeBaud = 0;     // one device-side rate only (0: all)
    int discoveryTicks = 2000;   // ticks per discovery run
    std::string only;            // one group of rows, or all
    std::string self;            // this program's path, for the start-up probe
};

class Samples {
public:
    void Add(double v) { m_values.push_back(v); }
    bool Empty() const { return m_values.empty(); }
    std::size_t Size() const { return m_values.size(); }
    double Median() const;
    double Min() const;
    double Max() const;

private:
    std::vector<double> m_values;
};

enum class Verdict { Met, Missed, Info, Failed };

struct Row {
    std::string measure;
    std::string unit;
    Samples samples;
    double reference = std::numeric_limits<double>::quiet_NaN();  // floor or reference, same unit
    std::string target;
    Verdict verdict = Verdict::Info;
    std::string note;  // printed under the row
    int decimals = 1;

    double Ratio() const { return std::isnan(reference) || reference == 0 ? reference : samples.Median() / reference; }
};

// printf into a std::string.
template <typename... A>
std::string Fmt(const char* format, A... args)
{
    char text[512];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

// Monotonic wall time (the clock the simulated bench runs on) and the
// process's CPU time.
std::int64_t MonoNs();
double CpuMs();

// The share of the machine's CPU time that the host of a virtual machine
// took for others since Start() (the steal column of /proc/stat), in %: the
// timing of every thread suffers with it. NaN where the kernel does not tell.
class HostSteal {
public:
    HostSteal() { Start(); }
    void Start();
    double Percent() const;

private:
    static bool Read(unsigned long long& total, unsigned long long& steal);
    unsigned long long m_total = 0, m_steal = 0;
    bool m_ok = false;
};

// Runs the event loop for about `ms` milliseconds (timers, repaints).
void Pump(int ms);

// A station window in a fresh folder of its own, on a simulated bench that
// the caller fills before Start(). The window goes before the bench.
class Rig {
public:
    explicit Rig(const std::string& defaultIni = std::string());
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Installs the bench and builds the window as at program start, with
    // the slots given (none: the settings file's, if any).
    TSDIAppForm& Start(bool show = true, std::vector<SlotMapping> slotMappings = {});
    TSDIAppForm& Form() { return *m_form; }
    std::string LastMemoLine() const;

    varnel::sim::Bench bench;
    std::string dir;

private:
    QTemporaryDir m_tmp;
    std::unique_ptr<TSDIAppForm> m_form;
};

// The fixture test's floor: its stated waits, 800 ms (a 50 ms settle before
// each of the 12 status reads, the 50 ms sleep of each device-to-port check
// and the 50 ms after each exchange), plus the wire times of its exchanges,
// each both ways: 16 bytes at 300 baud and 256 at 115200 (10 bits a byte).
constexpr double kFixtureWaitsMs = 12 * 50.0 + 2 * 50.0 + 2 * 50.0;
constexpr double kFixtureWire300Ms = 2 * 16 * 10 * 1000.0 / 300;
constexpr double kFixtureWire115200Ms = 2 * 256 * 10 * 1000.0 / 115200;
// The figures measured after the checks add their bursts at 115200: 2048
// bytes from the board, 1024 to it, and five one-byte round trips.
constexpr double kFixtureFiguresMs = (2048 + 1024 + 2 * 5) * 10 * 1000.0 / 115200;
constexpr double kFixtureFloorMs = kFixtureWaitsMs + kFixtureWire300Ms + kFixtureWire115200Ms + kFixtureFiguresMs;

// Clicks "Test" `runs` times with a good board in the fixture, adding each
// click's wall time to `row` and its CPU time to `cpu`; the discovery timer
// runs between clicks. Returns the status text of a click that did not pass,
// empty when all passed.
std::string TimeTestClicks(TSDIAppForm& form, int runs, Row& row, Samples& cpu);

// Error boxes the station raised during the run (none are shown).
std::vector<std::string>& ErrorBoxes();

std::vector<Row> FixtureRows(const Options& o);
std::vector<Row> BridgeRows(const Options& o);
std::vector<Row> DiscoveryRows(const Options& o);
std::vector<Row> StartupRows(const Options& o);
std::vector<Row> ProgrammingRows(const Options& o);
// A slot station's panel runs on the simulated bench.
std::vector<Row> PanelRows(const Options& o);
// On the real drivers against the chip emulator; need it and the pty shim
// preloaded (main() runs them in a child that has both).
std::vector<Row> RealStackRows(const Options& o);
std::vector<Row> PanelRealRows(const Options& o);
// Boards plugged in and found by bus events against the timer alone; needs
// the chip emulator preloaded, as above.
std::vector<Row> HotplugRows(const Options& o);
// Verify after write against a plain re-read, on the real drivers over the chip emulator.
std::vector<Row> VerifyRows(const Options& o);
// The figures of the fixture test: the extended step's added time and its bound.
std::vector<Row> QualityRows(const Options& o);

// The child side of the start-up row: builds the window as the station does,
// prints when it is shown, and exits.
int StartupProbe(int argc, char* argv[]);
constexpr const char* kStartupProbeArg = "--startup-probe";

}  // namespace vbench
