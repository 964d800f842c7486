// A figure's spread over many boards: its distribution, its capability per
// lot (Cpk) and a lot whose mean drifts toward the limit while every board
// still passes.
#pragma once

#include <QList>
#include <QString>

#include <optional>

namespace varnel::results {

// Fewer values than this say nothing about a lot's spread: no Cpk is given.
inline constexpr int kCpkMinimumValues = 5;
// A lot below this is no longer capable, though its boards may all pass.
inline constexpr double kCpkTarget = 1.33;
// A lot whose mean has gone this share of the way from the earlier lots' mean
// to the limit it moves toward is drifting.
inline constexpr double kDriftShare = 0.25;

// The rule the drift warnings follow, as the view's tooltip and the operator see it.
QString DriftRuleText();

// min(limit - mean, mean + limit) / (3 sigma) for a figure held on both sides
// of zero, (limit - mean) / (3 sigma) for one held above only; nothing with
// fewer than kCpkMinimumValues values or without a limit. A sigma of 0 gives
// an infinite Cpk (of the mean's sign inside or outside the limit).
std::optional<double> Cpk(qint64 count, double mean, double sigma, const std::optional<double>& limit, bool twoSided);

// One lot: the records of one model finished on one calendar day (UTC).
struct FigureLot {
    QString model;
    QString day;  // "2024-03-05"
    qint64 count = 0;
    double mean = 0;
    double sigma = 0;  // sample standard deviation; 0 with one value
    double min = 0;
    double max = 0;
    qint64 marginal = 0;  // values past the band, inside the limit
    qint64 failed = 0;    // values past the limit
    std::optional<double> limit;
    std::optional<double> band;
    bool twoSided = false;
    std::optional<double> cpk;
    // Empty, or why the lot is drifting toward its limit (see DriftRuleText()).
    QString drift;

    bool operator==(const FigureLot&) const = default;
};

// Values in [from, to); the last bin holds its upper edge too.
struct FigureBin {
    double from = 0;
    double to = 0;
    qint64 count = 0;

    bool operator==(const FigureBin&) const = default;
};

struct FigureDistribution {
    QString name;
    QString unit;
    // As the newest record in the period held it.
    std::optional<double> limit;
    std::optional<double> band;
    bool twoSided = false;
    qint64 count = 0;
    qint64 marginal = 0;
    qint64 failed = 0;
    double min = 0;
    double max = 0;
    QList<FigureBin> bins;
    QList<FigureLot> lots;  // by model, then day

    // The lots with a drift warning.
    QList<FigureLot> Drifting() const;
};

// Sets each lot's Cpk and its drift warning: each lot against the earlier
// lots of its model among `lots` (sorted by model, then day).
void JudgeLots(QList<FigureLot>& lots);

}  // namespace varnel::results
