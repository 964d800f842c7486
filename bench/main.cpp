// varnel-bench: the station's speed as its users feel it, on the simulated
// bench in real time, against the limits the stated waits and the lines set.
// Prints one row per measure: median, min and max of the runs, the floor or
// reference, their ratio, the target and whether it is met.
#include <QApplication>

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench.h"

namespace {

void Usage(const char* program)
{
    std::fprintf(stderr,
                 "usage: %s [--quick] [--only=GROUP] [--runs=N] [--seconds=S] [--baud=RATE] [--long=S]\n"
                 "  --quick       a smoke run: 3 runs a figure, one bridge run of 2 s a figure, no long run\n"
                 "  --only=GROUP  fixture, bridge, discovery, startup, programming, realstack, panel, hotplug, verify or quality\n"
                 "  --runs=N      runs a figure (at least 1; the default is 5)\n"
                 "  --seconds=S   seconds of bridge traffic a run (the default is 10; 30 on the real drivers)\n"
                 "  --baud=RATE   bridge rows for one device-side rate: 9600, 57600 or 115200\n"
                 "  --long=S      seconds of the long bridge run, 115200 both ways (the default is 600; 0: none)\n",
                 program);
}

std::string CpuModel()
{
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            // Adding 2 steps over the colon and the blank after it; a line without a colon is
            // returned whole.
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    // Also the result when the file cannot be opened, since getline then fails at once.
    return "unknown CPU";
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    // The zeros stand when the file cannot be read, so the line then shows 0.00 0.00 0.00.
    double a = 0, b = 0, c = 0;
    in >> a >> b >> c;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", a, b, c);
    return text;
}

std::string Number(double v, int decimals)
{
    if (std::isnan(v))
        return "-";
    // Small figures keep four decimals whatever the row's precision.
    if (v != 0 && std::fabs(v) < 0.1)
        decimals = std::max(decimals, 4);
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

const char* VerdictText(vbench::Verdict v)
{
    switch (v) {
    case vbench::Verdict::Met: return "yes";
    case vbench::Verdict::Missed: return "NO";
    case vbench::Verdict::Info: return "-";
    case vbench::Verdict::Failed: return "FAILED";
    }
    // Reached for a value outside the enum; the switch has no default, so a compiler can warn when
    // a new verdict lacks its case.
    return "?";
}

void PrintHeader()
{
    // The column widths here and in PrintRow must be changed together, or the titles no longer
    // stand over their figures.
    std::printf("%-36s %10s %10s %10s %5s %10s %7s  %-17s %s\n", "Measure", "Median", "Min", "Max", "Unit",
                "Floor/ref", "Ratio", "Target", "Met");
}

void PrintRow(const vbench::Row& r)
{
    const int d = r.decimals;
    std::printf("%-36s %10s %10s %10s %5s %10s %7s  %-17s %s\n", r.measure.c_str(),
                Number(r.samples.Median(), d).c_str(), Number(r.samples.Min(), d).c_str(),
                Number(r.samples.Max(), d).c_str(), r.unit.c_str(), Number(r.reference, d).c_str(),
                Number(r.Ratio(), 3).c_str(), r.target.c_str(), VerdictText(r.verdict));
    std::string note = r.note;
    // Each line after the first is indented like the first. The step of 5 passes the newline and
    // its four spaces; without it, find would meet the same newline again and the loop would not
    // end. In "ab\ncd" the newline is at 2 and the search resumes at 7, on the "c".
    for (std::size_t at = 0; (at = note.find('\n', at)) != std::string::npos; at += 5)
        note.replace(at, 1, "\n    ");
    if (!note.empty())
        std::printf("    %s\n", note.c_str());
    std::fflush(stdout);
}

// A virtual machine's host that takes CPU time for others delays every
// thread of the bench: said after each group, so its figures can be read.
void PrintSteal(const char* group, const vbench::HostSteal& steal)
{
    // NaN means there is no figure to report, and the group then gets no line.
    const double p = steal.Percent();
    if (!std::isnan(p))
        std::printf("    (%s: CPU time taken by the virtual machine's host: %.1f %%)\n", group, p);
    std::fflush(stdout);
}

using Measure = std::vector<vbench::Row> (*)(const vbench::Options&);

// The groups of rows, in the order of a full run: those measured in this
// process, then those on the real drivers (null: none).
struct Group {
    const char* name;
    Measure here;
    Measure preloaded;
};
// The order here is the order of the table. A group with both functions, such as panel, prints the
// rows of this process first and those of its child after them.
constexpr Group kGroups[] = {
    {"fixture", vbench::FixtureRows, nullptr},
    {"discovery", vbench::DiscoveryRows, nullptr},
    {"startup", vbench::StartupRows, nullptr},
    {"programming", vbench::ProgrammingRows, nullptr},
    {"bridge", vbench::BridgeRows, nullptr},
    {"realstack", nullptr, vbench::RealStackRows},
    {"panel", vbench::PanelRows, vbench::PanelRealRows},
    {"hotplug", nullptr, vbench::HotplugRows},
    {"verify", nullptr, vbench::VerifyRows},
    {"quality", vbench::QualityRows, nullptr},
};

// Exact match on the name; null tells main that an --only value or a child's group is unknown.
const Group* FindGroup(const std::string& name)
{
    for (const Group& g : kGroups)
        if (name == g.name)
            return &g;
    return nullptr;
}

// The real-driver rows need the pty shim and the chip emulator loaded before
// anything else: they run in a child of this program started with both
// preloaded (--preloaded-rows=GROUP), which prints its rows into the same table.
constexpr const char* kPreloadedChildArg = "--preloaded-rows=";

bool RunPreloaded(int argc, char* argv[], const std::string& self, const std::string& group)
{
    // What is still buffered here must go out before the child writes to the same stdout, or its
    // rows could land above earlier ones.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        std::string preload = VARNEL_BENCH_PRELOAD;
        // Libraries the caller already preloads are kept, after the bench's own.
        if (const char* before = getenv("LD_PRELOAD"); before && *before)
            preload += std::string(":") + before;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        std::string childArg = kPreloadedChildArg + group;
        // The group argument goes first because main looks for it in argv[1]; the caller's options
        // follow, so the child measures with the same settings. For panel with --quick the child
        // gets: self, --preloaded-rows=panel, --quick.
        std::vector<char*> args{const_cast<char*>(self.c_str()), childArg.data()};
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(self.c_str(), args.data());
        // Reached when execv fails. _exit leaves without running the parent's exit handlers in the
        // copy, and 127 makes the parent count the group as failed.
        _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return false;
    // A child killed by a signal counts as failed, as does any exit code but 0.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc >= 2 && std::strcmp(argv[1], vbench::kStartupProbeArg) == 0)
        return vbench::StartupProbe(argc, argv);

    vbench::Options o;
    // Values that mean "not given". longSeconds needs -1, since --long=0 is a valid request for no
    // long run.
    double seconds = 0, longSeconds = -1;
    int runs = 0;
    const std::size_t childArgLength = std::strlen(kPreloadedChildArg);
    const bool isChild = argc >= 2 && std::strncmp(argv[1], kPreloadedChildArg, childArgLength) == 0;
    const Group* preloadedChild = isChild ? FindGroup(argv[1] + childArgLength) : nullptr;
    // A known group without real-driver rows, such as fixture, is refused too: its function
    // pointer is null.
    if (isChild && (!preloadedChild || !preloadedChild->preloaded)) {
        Usage(argv[0]);
        return 2;
    }
    for (int i = isChild ? 2 : 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a.rfind("--only=", 0) == 0) {
            o.only = a.substr(7);
        } else if (a.rfind("--runs=", 0) == 0 && std::atoi(a.c_str() + 7) >= 1) {
            runs = std::atoi(a.c_str() + 7);
        } else if (a == "--baud=9600" || a == "--baud=57600" || a == "--baud=115200") {
            o.bridgeBaud = static_cast<unsigned>(std::atoi(a.c_str() + 7));
        } else if (a.rfind("--long=", 0) == 0 && std::atof(a.c_str() + 7) >= 0) {
            longSeconds = std::atof(a.c_str() + 7);
        } else if (a.rfind("--seconds=", 0) == 0 && std::atof(a.c_str() + 10) > 0) {
            seconds = std::atof(a.c_str() + 10);
        } else {
            Usage(argv[0]);
            return 2;
        }
    }
    // Applied before --quick, which caps it: --quick --runs=10 gives 3 runs a figure, --quick
    // --runs=2 gives 2, and the bridge gets one run either way.
    if (runs > 0)
        o.runs = o.bridgeRuns = runs;
    if (o.quick) {
        o.runs = std::min(o.runs, 3);
        o.bridgeRuns = 1;
        o.bridgeSeconds = 2;
        o.drainSeconds = 1;
        o.discoveryTicks = 500;
        o.longSeconds = 0;
        o.realBridgeSeconds = 5;
    }
    // Applied after --quick, so an explicit --long or --seconds wins over the smoke run's values.
    if (longSeconds >= 0)
        o.longSeconds = longSeconds;
    if (seconds > 0)
        o.bridgeSeconds = o.realBridgeSeconds = seconds;
    if (!o.only.empty() && !FindGroup(o.only)) {
        Usage(argv[0]);
        return 2;
    }
    char self[4096] = {};
    // readlink writes no terminating null, so the string is built from the returned length.
    // RunPreloaded starts this path; argv[0] is the fallback.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    o.self = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv[0]);

    // No display is needed, and the figures are comparable from machine to machine.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while this object is constructed, so the variable must be set before
    // it.
    QApplication app(argc, argv);
    QApplication::setApplicationName("Varnel");
    // Texts are collected instead of shown, so no box waits for someone to close it; they are
    // printed after the rows.
    TSDIAppForm::errorBox = [](QWidget*, const QString& text) {
        vbench::ErrorBoxes().push_back(text.toLocal8Bit().toStdString());
    };
    // The child prints no header and no machine lines, because its rows continue the parent's
    // table. Its exit code is what RunPreloaded reads.
    if (preloadedChild) {
        bool failed = false;
        for (const vbench::Row& r : preloadedChild->preloaded(o)) {
            PrintRow(r);
            failed = failed || r.verdict == vbench::Verdict::Failed;
        }
        for (const std::string& e : vbench::ErrorBoxes())
            std::printf("error box shown by the station: %s\n", e.c_str());
        return failed ? 1 : 0;
    }

    utsname un{};
    uname(&un);
    std::printf("varnel-bench: %s run, %d runs a figure (bridge: %d runs of %.0f s of traffic, one of %.0f s)%s\n",
                o.quick ? "quick" : "full", o.runs, o.bridgeRuns, o.bridgeSeconds, o.longSeconds,
                o.quick ? "; a smoke run, its bridge figures are rough" : "");
    std::printf("machine: %ld cores, %s, %s %s; Qt %s, platform offscreen%s\n", sysconf(_SC_NPROCESSORS_ONLN),
                CpuModel().c_str(), un.sysname, un.release, qVersion(),
#ifdef NDEBUG
                ""
#else
                "; NOT a release build: figures are not representative"
#endif
    );
    std::printf("load average at start: %s\n\n", LoadAverage().c_str());
    PrintHeader();

    bool failed = false;
    const std::int64_t t0 = vbench::MonoNs();
    for (const Group& g : kGroups) {
        if (!o.only.empty() && o.only != g.name)
            continue;
        // Constructed before the group's runs and read after them, so it must stay inside the
        // loop.
        const vbench::HostSteal steal;
        if (g.here)
            for (const vbench::Row& r : g.here(o)) {
                PrintRow(r);
                failed = failed || r.verdict == vbench::Verdict::Failed;
            }
        // The call stands left of the || so that the child runs even when an earlier group has
        // failed.
        if (g.preloaded)
            failed = !RunPreloaded(argc, argv, o.self, g.name) || failed;
        PrintSteal(g.name, steal);
    }
    std::printf("\nload average at end: %s; %.0f s in all\n", LoadAverage().c_str(),
                static_cast<double>(vbench::MonoNs() - t0) / 1e9);
    for (const std::string& e : vbench::ErrorBoxes())
        std::printf("error box shown by the station: %s\n", e.c_str());
    // A missed target still exits with 0; 1 means a Failed row or a child that failed, and 2 is
    // kept for wrong arguments.
    return failed ? 1 : 0;
}
