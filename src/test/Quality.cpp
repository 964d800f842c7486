/*
 * Turns the [Quality] section into limits and holds measured figures to them. Reading starts from
 * the defaults in QualityLimits and replaces only what the profile validly states. FigureSheet
 * judges a figure once, as it is added; the failure count and the operator's lines both come from
 * those stored outcomes, so the two agree. The error-rate bound is a calculation of its own, whose
 * result goes onto a sheet like any other figure.
 */
#include "test/Quality.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/inifile.h"

namespace {

constexpr const char* kSection = "Quality";

void ReadLimit(const varnel::TIniFile& ini, const char* key, std::optional<double>& limit)
{
    if (!ini.ValueExists(kSection, key))
        return;
    const std::string text = ini.ReadString(kSection, key, "");
    // Blank text has to be caught before the parse: strtod would give 0 for it, and the check
    // below would take that as a limit of 0, the strictest there is, instead of none.
    if (text.find_first_not_of(" \t") == std::string::npos) {
        limit.reset();
        return;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    // The whole text must be one finite number from 0 up: "2.5 " is taken, while "2 %", "-1" and
    // "inf" leave the default standing.
    if (end && *end == '\0' && std::isfinite(v) && v >= 0)
        limit = v;
}

// P(X <= k) for X ~ Poisson(lambda), summed in logs so large k stays finite.
double PoissonAtMost(std::uint64_t k, double lambda)
{
    // Also keeps log(0) out of the loop below.
    if (lambda <= 0)
        return 1;
    double term = -lambda;  // log of P(X = 0)
    double sum = std::exp(term);
    for (std::uint64_t i = 1; i <= k; ++i) {
        term += std::log(lambda) - std::log(static_cast<double>(i));
        sum += std::exp(term);
    }
    return sum;
}

std::string UnitText(const QString& unit)
{
    if (unit == "count" || unit == "ratio" || unit.isEmpty())
        return {};
    return " " + unit.toStdString();
}

}  // namespace

QualityLimits ReadQualityLimits(const varnel::TIniFile& ini)
{
    QualityLimits q;
    ReadLimit(ini, "BaudDeviationLimit", q.baudDeviationLimit);
    ReadLimit(ini, "BaudDeviationBand", q.baudDeviationBand);
    ReadLimit(ini, "BitErrorLimit", q.bitErrorLimit);
    ReadLimit(ini, "BerLimit", q.berLimit);
    ReadLimit(ini, "LineErrorLimit", q.lineErrorLimit);
    ReadLimit(ini, "LineMissedLimit", q.lineMissedLimit);
    ReadLimit(ini, "LineBounceLimit", q.lineBounceLimit);
    ReadLimit(ini, "LineDelayLimit", q.lineDelayLimit);
    ReadLimit(ini, "LineDelayBand", q.lineDelayBand);
    ReadLimit(ini, "RoundTripLimit", q.roundTripLimit);
    ReadLimit(ini, "RoundTripBand", q.roundTripBand);
    q.extended = ini.ReadInteger(kSection, "Extended", 0) != 0;
    return q;
}

QualityLimits ReadQualityLimits(const std::string& profilePath)
{
    return ReadQualityLimits(varnel::TIniFile(profilePath));
}

double BerUpper95(std::uint64_t errors, std::uint64_t bits)
{
    // The lambda whose Poisson tail P(X <= errors) is 5 %: half the 95 %
    // chi-square quantile with 2 * errors + 2 degrees of freedom.
    double lo = 0;
    // The tail falls as lambda grows, so lo stays where it is above 5 % and hi where it is not.
    // With no errors hi starts at 13 and closes in on 2.996, where exp(-2.996) is 0.05.
    double hi = 3.0 + 2.0 * static_cast<double>(errors) + 10.0 * std::sqrt(static_cast<double>(errors) + 1.0);
    for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
        const double mid = (lo + hi) / 2;
        (PoissonAtMost(errors, mid) > 0.05 ? lo : hi) = mid;
    }
    // Taking hi rather than lo errs upwards. A rate cannot pass 1, yet 2.996 over 2 bits would
    // give 1.498, hence the cap.
    const double bound = hi / static_cast<double>(bits);
    return bound < 1 ? bound : 1;
}

void FigureSheet::Add(const char* name, double value, const char* unit, std::optional<double> limit,
                      std::optional<double> band, bool twoSided)
{
    varnel::results::ResultFigure f;
    f.name = QString::fromLatin1(name);
    f.value = value;
    f.unit = QString::fromLatin1(unit);
    f.limit = limit;
    // A band means nothing without a limit, so dropping the limit in the profile silences the
    // marginal line too.
    f.band = limit ? band : std::nullopt;
    f.twoSided = twoSided;
    f.outcome = varnel::results::JudgeFigure(value, f.limit, f.band);
    m_figures.append(f);
}

int FigureSheet::Failed() const
{
    int n = 0;
    for (const auto& f : m_figures)
        if (f.outcome == varnel::results::kFigureFail)
            ++n;
    return n;
}

std::vector<std::string> FigureSheet::Lines() const
{
    std::vector<std::string> lines;
    for (const auto& f : m_figures) {
        const std::string unit = UnitText(f.unit);
        const std::string head = f.name.toStdString() + " " + FigureText(f.value) + unit;
        if (f.outcome == varnel::results::kFigureFail)
            lines.push_back(head + " exceeds limit " + FigureText(*f.limit) + unit);
        else if (f.outcome == varnel::results::kFigureMarginal)
            lines.push_back(head + " marginal (band " + FigureText(*f.band) + unit + ")");
    }
    return lines;
}

std::string FigureText(double value)
{
    char text[64];
    const double size = std::fabs(value);
    // Three decimals would show 0.0000015 as 0; this form gives 1.5e-06. Zero itself takes the
    // fixed form.
    if (size != 0 && (size < 0.001 || size >= 1e9)) {
        std::snprintf(text, sizeof text, "%.3g", value);
        return text;
    }
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string s = text;
    // The fixed form has a decimal point, which stops the trimming: "40.000" becomes "40." and
    // then "40", not "4".
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.')
        s.pop_back();
    // A value of negative zero arrives here as "-0".
    return s == "-0" ? "0" : s;
}
