// A measured figure of one board: a value beside the limit it is held to and
// the marginal band before that limit. Kept with the record, so that a lot's
// drift toward a limit shows before boards fail.
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace varnel::results {

inline constexpr const char* kFigureOk = "ok";              // inside its band
inline constexpr const char* kFigureMarginal = "marginal";  // past the band, inside the limit: passes, flagged
inline constexpr const char* kFigureFail = "fail";          // past the limit: fails the board
inline constexpr const char* kFigureInfo = "info";          // measured, held to no limit

struct ResultFigure {
    QString name;  // a stable key, e.g. "baud_115200_deviation"
    double value = 0;
    QString unit;  // "%", "ms", "bits", "count", ...
    // A figure is judged by its magnitude: |value| > limit fails, |value| >
    // band is marginal. No limit: the figure is only measured.
    std::optional<double> limit;
    std::optional<double> band;
    // The limit holds on both sides of zero (a deviation); otherwise the
    // figure is never negative and only an upper limit applies.
    bool twoSided = false;
    QString outcome = kFigureInfo;

    bool operator==(const ResultFigure&) const = default;
};

// The outcome of value against limit and band, by the rule above.
inline QString JudgeFigure(double value, const std::optional<double>& limit, const std::optional<double>& band)
{
    const double size = value < 0 ? -value : value;
    if (!limit)
        return kFigureInfo;
    if (size > *limit)
        return kFigureFail;
    if (band && size > *band)
        return kFigureMarginal;
    return kFigureOk;
}

}  // namespace varnel::results
