// What a board's measured figures are held to ([Quality] in the profile),
// the 95 % bound of a bit error rate, and the sheet that judges each figure
// against its limit and band and says which fail or come close.
#pragma once

#include <QList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/figures.h"

namespace varnel {
class TIniFile;
}

// Limits and marginal bands; a limit left unset holds the figure to nothing.
// The defaults are what a production line would start from.
struct QualityLimits {
    std::optional<double> baudDeviationLimit = 2, baudDeviationBand = 1;  // %, either side
    std::optional<double> bitErrorLimit = 0;                              // bits
    std::optional<double> berLimit;                                       // ratio; none: measured only
    std::optional<double> lineErrorLimit = 0;  // framing, parity, overrun, break counts, bytes lost
    std::optional<double> lineMissedLimit = 0;                            // modem-line changes not seen
    std::optional<double> lineBounceLimit = 0;  // flips of a modem line after its change, per line
    std::optional<double> lineDelayLimit = 30, lineDelayBand = 20;        // ms, worst per line
    std::optional<double> roundTripLimit = 40, roundTripBand = 20;        // ms, one byte there and back
    bool extended = false;  // the longer burst at 115200 after the twelve checks
};

// Reads [Quality] of the profile: an absent section or key keeps its
// default, a key set empty drops that limit, a value that is no number
// keeps the default.
QualityLimits ReadQualityLimits(const varnel::TIniFile& ini);
QualityLimits ReadQualityLimits(const std::string& profilePath);

// The one-sided 95 % upper bound of a bit error rate after `errors` in
// `bits` (the chi-square form of the Clopper-Pearson bound): 3.0 / bits
// for no error. bits must be above 0.
double BerUpper95(std::uint64_t errors, std::uint64_t bits);

// The figures of one test in the order measured, each judged as it is added.
class FigureSheet {
public:
    void Add(const char* name, double value, const char* unit, std::optional<double> limit = std::nullopt,
             std::optional<double> band = std::nullopt, bool twoSided = false);

    const QList<varnel::results::ResultFigure>& Figures() const { return m_figures; }
    int Failed() const;
    // A line for each figure past its limit or band, e.g.
    // "baud_115200_deviation 2.4 % exceeds limit 2 %".
    std::vector<std::string> Lines() const;

private:
    QList<varnel::results::ResultFigure> m_figures;
};

// A value as the lines show it: up to three decimals, no trailing zeros.
std::string FigureText(double value);
