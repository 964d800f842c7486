// Figures measured beside the fixture test: the chips' baud divisors, the
// bit error bound, the simulated bench's bad boards each caught by the
// figure meant for it, and limits and bands from [Quality].
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/simfaults.h"
#include "codec/BaudDivisor.h"
#include "platform/inifile.h"
#include "sim/SimBench.h"
#include "support.h"
#include "test/FixtureTest.h"
#include "test/Quality.h"

using varnel::results::ResultFigure;
using varnel::sim::Bench;

namespace {

// The lines of a run, as the window would show them.
struct Recorded : SlotProgress {
    void Line(const std::string& l) override { lines.push_back(l); }
    void Note(const std::string& l) override { lines.push_back(l); }
    void Banner(const std::string&, const QColor&) override {}
    void Status(const std::string&) override {}
    void Busy(const std::string&) override {}
    std::vector<std::string> lines;
};

const char* const kChecks[12] = {
    "Activate DTR",   "Deactivate DTR", "Activate RTS",   "Deactivate RTS",    "Activate CTS",      "Deactivate CTS",
    "Activate DSR",   "Deactivate DSR", "Rx at 300 Baud", "Tx at 300 Baud",    "Rx at 115200 Baud", "Tx at 115200 Baud",
};

std::optional<ResultFigure> Figure(const FixtureTestResult& r, const char* name)
{
    for (const ResultFigure& f : r.figures)
        if (f.name == QLatin1String(name))
            return f;
    return std::nullopt;
}

bool TwelveChecksPassed(const FixtureTestResult& r)
{
    if (r.steps.size() < 12)
        return false;
    for (int i = 0; i < 12; ++i)
        if (r.steps[i].name != kChecks[i] || !r.steps[i].ok)
            return false;
    return true;
}

// The lines after the twelve checks (and after the extended step's, if any).
std::vector<std::string> FigureLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> after;
    bool past = false;
    for (const std::string& l : lines) {
        if (past && l.rfind(kExtendedStep, 0) != 0)
            after.push_back(l);
        if (l.rfind("Tx at 115200 Baud... ", 0) == 0)
            past = true;
    }
    return after;
}

class QualityTest : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
    }

    FixtureTestResult Run(const QualityLimits& limits = {})
    {
        progress.lines.clear();
        return RunFixtureTest("COM1", 0, progress, limits);
    }

    QualityLimits FromIni(const std::string& text)
    {
        const std::string path = dir + "quality.ini";
        std::ofstream(path) << "[FTDI]\nVID=1027\n" << text;
        return ReadQualityLimits(path);
    }

    Bench bench;
    int board = -1;
    Recorded progress;
};

}  // namespace

// ---- the chips' divisors ----

TEST(BaudDivisor, TheChipsGridGivesTheRateItRunsAt)
{
    struct Case {
        FT_DEVICE chip;
        std::uint32_t baud;
        std::uint32_t value;
        double achieved;
    };
    const Case cases[] = {
        {FT_DEVICE_232R, 300, 10000, 300},
        {FT_DEVICE_232R, 9600, 0x4138, 9600},           // 312.5: the half's code is 1
        {FT_DEVICE_232R, 38400, 0xC04E, 38400},         // 78.125: the eighth's code is 3
        {FT_DEVICE_232R, 115200, 26, 24e6 / 208},       // 26 exactly: 115384.6, +0.16 %
        {FT_DEVICE_232R, 1000000, 3, 1e6},
        {FT_DEVICE_232R, 2000000, 1, 2e6},              // 1.5 has a code of its own
        {FT_DEVICE_232R, 3000000, 0, 3e6},              // and so has 1
        {FT_DEVICE_BM, 685714, 0x10004, 24e6 / 35},     // 4.375: code 4 in the top bits
        {FT_DEVICE_2232C, 615385, 0x1C004, 24e6 / 39},  // 4.875: code 7
        // The AM keeps 1/8, 1/4 and 1/2 only.
        {FT_DEVICE_AM, 38400, 0xC04E, 38400},
        {FT_DEVICE_AM, 685714, 0x8004, 24e6 / 34},      // 3/8 falls to 1/4
        {FT_DEVICE_AM, 615385, 5, 600000},              // 7/8 rounds up to the next whole
        {FT_DEVICE_AM, 3000000, 0, 3e6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.chip) + " at " + std::to_string(c.baud));
        const varnel::BaudDivisor d = varnel::FtdiBaudDivisor(c.chip, c.baud);
        EXPECT_EQ(d.value, c.value);
        EXPECT_NEAR(d.achieved, c.achieved, 1e-6 * c.achieved);
    }
}

// ---- the bound of the bit error rate ----

TEST(BitErrorBound, ChiSquareBoundOfTheErrorsSeen)
{
    struct Case {
        std::uint64_t errors, bits;
        double bound;  // half the chi-square 95 % quantile with 2k + 2 degrees, over the bits
    };
    const Case cases[] = {
        {0, 1000000, 2.995732 / 1e6},  // the familiar 3 / n
        {1, 1000000, 4.743865 / 1e6},
        {2, 100000, 6.295794 / 1e5},
        {10, 1000000, 33.924 / 2 / 1e6},    // the tables' 95 % quantile for 22 degrees
        {99, 10000000, 233.994 / 2 / 1e7},  // and for 200
        {0, 1, 1},  // never above 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.errors) + " in " + std::to_string(c.bits));
        EXPECT_NEAR(BerUpper95(c.errors, c.bits), c.bound, 2e-4 * c.bound);
    }
}

TEST_F(QualityTest, TheBoundOfAnInjectedRateLiesAboveItAndClose)
{
    // The extended step's half a million bits at 1e-4: about 50 errors,
    // whose bound lies above the rate and well within twice it.
    const double rate = 1e-4;
    bench.EditFixture(0, [&](varnel::sim::FixtureFaults& f) {
        f.bitErrorRate = rate;
        f.bitErrorSeed = 7;
    });
    QualityLimits limits;
    limits.extended = true;
    const FixtureTestResult r = Run(limits);
    const auto bits = Figure(r, "bits_com_to_board")->value + Figure(r, "bits_board_to_com")->value;
    const auto errors = Figure(r, "bit_errors")->value;
    const auto bound = Figure(r, "ber_upper_95")->value;
    ASSERT_GT(bits, 500000);
    EXPECT_NEAR(errors, rate * bits, 4 * std::sqrt(rate * bits));  // the injected rate, within 4 sigma
    EXPECT_GT(bound, rate);
    EXPECT_LT(bound, 1.5 * rate);
    EXPECT_DOUBLE_EQ(bound, BerUpper95(static_cast<std::uint64_t>(errors), static_cast<std::uint64_t>(bits)));
    EXPECT_EQ(Figure(r, "bit_errors")->outcome, "fail");
    EXPECT_FALSE(r.Passed());
}

// ---- good and bad boards ----

TEST_F(QualityTest, AGoodBoardPassesWithEveryFigureInsideItsBand)
{
    const FixtureTestResult r = Run();
    EXPECT_TRUE(r.Passed());
    EXPECT_TRUE(FigureLines(progress.lines).empty());
    const char* const expected[] = {
        "baud_300_achieved", "baud_300_deviation", "baud_115200_achieved", "baud_115200_deviation",
        "bits_com_to_board", "bits_board_to_com", "bit_errors", "ber_upper_95", "bytes_lost", "com_framing",
        "com_parity", "com_overrun", "com_buffer_overrun", "com_break", "board_framing", "board_parity",
        "board_overrun", "board_break", "line_dtr_missed", "line_dtr_delay_median", "line_dtr_delay_worst",
        "line_rts_missed", "line_cts_missed", "line_dsr_missed", "line_dsr_delay_worst", "line_dtr_bounces",
        "line_rts_bounces", "line_cts_bounces", "line_dsr_bounces", "round_trip", "latency_timer"};
    for (const char* name : expected) {
        SCOPED_TRACE(name);
        const auto f = Figure(r, name);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->outcome, f->limit ? "ok" : "info");
    }
    EXPECT_NEAR(Figure(r, "baud_115200_achieved")->value, 115384.6, 0.1);  // the FT232R's divisor
    EXPECT_NEAR(Figure(r, "baud_115200_deviation")->value, 0, 0.05);
    EXPECT_NEAR(Figure(r, "baud_300_deviation")->value, 0, 0.05);
    EXPECT_EQ(Figure(r, "bit_errors")->value, 0);
    const double bits = Figure(r, "bits_com_to_board")->value + Figure(r, "bits_board_to_com")->value;
    EXPECT_NEAR(Figure(r, "ber_upper_95")->value * bits, 2.995732, 1e-4);
    // The bench's lines follow in 5 ms: the last 1 ms poll that read the old state came at 4 ms.
    EXPECT_EQ(Figure(r, "line_dtr_delay_worst")->value, 4);
    EXPECT_EQ(Figure(r, "line_cts_delay_median")->value, 4);
    for (const char* line : {"line_dtr_bounces", "line_rts_bounces", "line_cts_bounces", "line_dsr_bounces"})
        EXPECT_EQ(Figure(r, line)->value, 0) << line;
    EXPECT_EQ(Figure(r, "latency_timer")->value, 16);
    EXPECT_GT(Figure(r, "round_trip")->value, 0);
    EXPECT_LT(Figure(r, "round_trip")->value, 1);
}

TEST_F(QualityTest, EachBadBoardIsCaughtByTheFigureMeantForIt)
{
    struct Case {
        const char* fault;  // as --sim-fault names it
        const char* figure;
        const char* line;       // how its line starts
        bool checksPass;        // the twelve checks do not see it
    };
    const Case cases[] = {
        {"baud-skew", "baud_115200_deviation", "baud_115200_deviation 2.5 % exceeds limit 2 %", true},
        {"baud-skew", "baud_300_deviation", "baud_300_deviation 2.667 % exceeds limit 2 %", true},
        {"late-line", "line_dtr_delay_worst", "line_dtr_delay_worst 39 ms exceeds limit 30 ms", true},
        // Four flips back and each back again after both changes, seen by the 1 ms polls.
        {"bouncing-line", "line_rts_bounces", "line_rts_bounces 16 exceeds limit 0", true},
        // 1024 bytes back to back, 384 through: each 64th of the rest is lost.
        {"overrun", "board_overrun", "board_overrun 10 exceeds limit 0", true},
        {"overrun", "bytes_lost", "bytes_lost 10 exceeds limit 0", true},
        {"bit-errors", "bit_errors", "bit_errors ", true},
        // Faults the checks see already fail their figures too.
        {"dtr-slow", "line_dtr_missed", "line_dtr_missed 1 exceeds limit 0", false},
        {"byte-changed", "bit_errors", "bit_errors 2 bits exceeds limit 0 bits", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + ", " + c.figure);
        bench.Unplug(board);
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
        bench.Fixture(0) = {};
        ASSERT_TRUE(varnel::cli::isSimFault(c.fault));
        varnel::cli::applySimFault(bench, c.fault);

        const FixtureTestResult r = Run();
        EXPECT_TRUE(r.Ran());
        EXPECT_FALSE(r.Passed());
        EXPECT_GT(r.errors, 0);
        EXPECT_EQ(TwelveChecksPassed(r), c.checksPass);
        const auto f = Figure(r, c.figure);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->outcome, "fail");
        const auto lines = FigureLines(progress.lines);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
            << testing::PrintToString(lines);
        // Every line after the checks names a figure that failed or came close.
        for (const std::string& l : lines) {
            const QString name = QString::fromStdString(l.substr(0, l.find(' ')));
            const auto named = std::find_if(r.figures.begin(), r.figures.end(),
                                            [&](const ResultFigure& x) { return x.name == name; });
            ASSERT_NE(named, r.figures.end()) << l;
            EXPECT_NE(named->outcome, "ok") << l;
        }
    }
}

// ---- limits from the profile ----

TEST_F(QualityTest, QualitySectionSetsLimitsAndBands)
{
    const QualityLimits absent = FromIni("");
    EXPECT_EQ(absent.baudDeviationLimit, 2);
    EXPECT_EQ(absent.baudDeviationBand, 1);
    EXPECT_EQ(absent.bitErrorLimit, 0);
    EXPECT_FALSE(absent.berLimit.has_value());
    EXPECT_FALSE(absent.extended);

    const QualityLimits set = FromIni(
        "[Quality]\nBaudDeviationLimit=3.5\nBerLimit=1e-6\nLineDelayLimit=\nRoundTripBand=junk\nExtended=1\n");
    EXPECT_EQ(set.baudDeviationLimit, 3.5);
    EXPECT_EQ(set.baudDeviationBand, 1);
    EXPECT_EQ(set.berLimit, 1e-6);
    EXPECT_FALSE(set.lineDelayLimit.has_value());  // set empty: held to nothing
    EXPECT_EQ(set.roundTripBand, QualityLimits{}.roundTripBand);  // no number: the default
    EXPECT_TRUE(set.extended);
}

TEST_F(QualityTest, LimitsFromTheProfileDecideTheVerdict)
{
    struct Case {
        const char* what;
        const char* quality;
        const char* fault;  // nullptr: a good board
        bool passes;
        const char* line;  // the first figure line it shows; nullptr: none
        std::size_t lineCount;
        const char* figure;
        const char* outcome;
    };
    const Case cases[] = {
        {"a tightened delay limit fails a good board", "[Quality]\nLineDelayLimit=2\nLineDelayBand=1\n", nullptr,
         false, "line_dtr_delay_worst 4 ms exceeds limit 2 ms", 4, "line_dtr_delay_worst", "fail"},
        {"a bound held to a limit", "[Quality]\nBerLimit=1e-9\n", nullptr, false, "ber_upper_95 ", 1,
         "ber_upper_95", "fail"},
        {"a widened limit passes a skewed board", "[Quality]\nBaudDeviationLimit=3\nBaudDeviationBand=3\n",
         "baud-skew", true, nullptr, 0, "baud_115200_deviation", "ok"},
        {"inside the limit, past the band: flagged", "[Quality]\nBaudDeviationLimit=3\n", "baud-skew", true,
         "baud_300_deviation 2.667 % marginal (band 1 %)", 2, "baud_115200_deviation", "marginal"},
        {"a limit set empty holds to nothing", "[Quality]\nLineDelayLimit=\n", "late-line", true, nullptr, 0,
         "line_dtr_delay_worst", "info"},
        {"a late line inside a wider band is flagged only", "[Quality]\nLineDelayLimit=45\n", "late-line", true,
         "line_dtr_delay_worst 39 ms marginal (band 20 ms)", 1, "line_dtr_delay_worst", "marginal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.Unplug(board);
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
        bench.Fixture(0) = {};
        if (c.fault)
            varnel::cli::applySimFault(bench, c.fault);
        const FixtureTestResult r = Run(FromIni(c.quality));
        EXPECT_EQ(r.Passed(), c.passes);
        EXPECT_TRUE(TwelveChecksPassed(r));
        const auto lines = FigureLines(progress.lines);
        ASSERT_EQ(lines.size(), c.lineCount) << testing::PrintToString(lines);
        if (c.line) {
            EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        }
        const auto f = Figure(r, c.figure);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->outcome, c.outcome);
    }
}

TEST_F(QualityTest, TheExtendedStepHasItsLineAfterTheChecks)
{
    QualityLimits limits;
    limits.extended = true;
    const std::int64_t start = clock->MonotonicNs();
    const FixtureTestResult withStep = Run(limits);
    const std::int64_t extendedNs = clock->MonotonicNs() - start;
    ASSERT_EQ(withStep.steps.size(), 13u);
    EXPECT_EQ(withStep.steps[12].name, kExtendedStep);
    EXPECT_TRUE(withStep.steps[12].ok);
    EXPECT_TRUE(withStep.Passed());
    EXPECT_EQ(progress.lines.back(), std::string(kExtendedStep) + "... OK");
    // Half a million bits or more, in about 3 s.
    const double bits = Figure(withStep, "bits_com_to_board")->value + Figure(withStep, "bits_board_to_com")->value;
    EXPECT_GT(bits, 500000);
    EXPECT_LT(Figure(withStep, "ber_upper_95")->value, 6e-6);

    const std::int64_t plainStart = clock->MonotonicNs();
    const FixtureTestResult plain = Run();
    const std::int64_t plainNs = clock->MonotonicNs() - plainStart;
    EXPECT_EQ(plain.steps.size(), 12u);
    EXPECT_NEAR(static_cast<double>(extendedNs - plainNs) / 1e9, 3.0, 0.3);

    // A board that loses bytes on the way fails the step itself.
    bench.Unplug(board);
    board = bench.Plug();
    bench.PlaceInFixture(board, 1);
    varnel::cli::applySimFault(bench, "overrun");
    const FixtureTestResult lossy = Run(limits);
    ASSERT_EQ(lossy.steps.size(), 13u);
    EXPECT_FALSE(lossy.steps[12].ok);
}

TEST_F(QualityTest, ASkewPastTheUartsToleranceCountsFramingErrorsOnBothSides)
{
    // 5 % off: past the 3 % a UART samples through, so the checks fail and
    // both ends count the bytes they could not frame.
    bench.EditFaults(board, [](varnel::sim::BoardFaults& f) { f.baudSkewPercent = 5; });
    const FixtureTestResult r = Run();
    EXPECT_FALSE(r.Passed());
    EXPECT_FALSE(TwelveChecksPassed(r));
    for (const char* name : {"com_framing", "board_framing"}) {
        SCOPED_TRACE(name);
        const auto f = Figure(r, name);
        ASSERT_TRUE(f.has_value());
        EXPECT_GT(f->value, 0);
        EXPECT_EQ(f->outcome, "fail");
    }
    EXPECT_EQ(Figure(r, "com_buffer_overrun")->value, 0);
    const auto lines = FigureLines(progress.lines);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("com_framing ", 0) == 0; }));
}
