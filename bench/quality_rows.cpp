// Benchmark rows of the figures measured of each board: the time the
// extended step adds to a test at 115200 baud, and the bound of the bit
// error rate it reaches.
#include <fstream>
#include <string>

#include "bench.h"
#include "test/FixtureTest.h"

namespace vbench {

namespace {

constexpr const char* kSettings = "[PortSettings]\nComPort=COM1\nDevice=RX-40\nBaudRate=9600\n";

// ber_upper_95 of the window's last test; NaN when it has none.
double LastBound(TSDIAppForm& form)
{
    for (const auto& f : form.lastOutcome().test.figures)
        if (f.name == QLatin1String("ber_upper_95"))
            return f.value;
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

// Times the same click test twice on one rig and one window, first with the plain settings and
// then with the extended step on. On failure both rows come back Failed and without samples.
std::vector<Row> QualityRows(const Options& o)
{
    Row added;
    added.measure = "Extended step, added time per board (115200 baud)";
    added.unit = "ms";
    added.target = "<= 3000 ms";
    added.decimals = 0;
    Row bound;
    bound.measure = "Extended step, BER bound (95 %) per board";
    bound.unit = "ratio";
    bound.target = "< 1e-6";
    bound.decimals = 9;

    Rig rig(kSettings);
    const int board = rig.bench.Plug();
    rig.bench.PlaceInFixture(board, 1);
    TSDIAppForm& form = rig.Start();

    Row plain;
    Samples cpu;
    std::string status = TimeTestClicks(form, o.runs, plain, cpu);
    // Read before the second round, whose tests replace the last outcome.
    const double plainBound = LastBound(form);
    // Opening truncates the file, so the port settings are written again. The temporary stream
    // closes at the semicolon, so the file is complete before the next click.
    std::ofstream(rig.dir + "default.ini", std::ios::binary) << kSettings << "[Quality]\nExtended=1\n";
    Row extended;
    if (status.empty())
        status = TimeTestClicks(form, o.runs, extended, cpu);
    // A passing status alone does not show that the step ran, so the last memo line must name it.
    if (!status.empty() || rig.LastMemoLine() != std::string(kExtendedStep) + "... OK") {
        added.verdict = bound.verdict = Verdict::Failed;
        added.note = "the test did not pass with its extended step: status \"" + status + "\", last line \"" +
                     rig.LastMemoLine() + "\"";
        return {added, bound};
    }
    // With a plain median of 4000 ms, extended times of 6900, 7000 and 7200 give 2900, 3000 and
    // 3200; the spread shown is the extended round's alone.
    for (double v : {extended.samples.Min(), extended.samples.Median(), extended.samples.Max()})
        added.samples.Add(v - plain.samples.Median());
    added.verdict = added.samples.Median() <= 3000 ? Verdict::Met : Verdict::Missed;
    added.note = Fmt("test %.0f ms without the step, %.0f ms with it (medians of %d)", plain.samples.Median(),
                     extended.samples.Median(), o.runs);
    bound.samples.Add(LastBound(form));
    // A missing figure is NaN, which compares false here and gives Missed.
    bound.verdict = bound.samples.Median() < 1e-6 ? Verdict::Met : Verdict::Missed;
    bound.note = Fmt("%.2g without the step. 3 s at 115200 carry about 2 x 276000 data bits both ways at once;"
                     " a bound below 1e-6 needs 3.0e6 error-free bits, about 13 s full duplex at 115200",
                     plainBound);
    return {added, bound};
}

}  // namespace vbench
