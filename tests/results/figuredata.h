// Records with measured figures for the quality tests of the store, the
// server and the view: lots whose baud deviation rises slowly, all inside the
// limit, beside a stable lot.
#pragma once

#include <functional>

#include "results/figures.h"
#include "support.h"

namespace varnel::results::testing {

// The first day of the lots, as its UTC calendar date names it.
inline QDateTime LotsStart()
{
    return QDateTime::fromString("2024-04-01T09:00:00Z", Qt::ISODate);
}

inline ResultFigure DeviationFigure(double value)
{
    ResultFigure f;
    f.name = QStringLiteral("baud_115200_deviation");
    f.value = value;
    f.unit = QStringLiteral("%");
    f.limit = 2.0;
    f.band = 1.0;
    f.twoSided = true;
    f.outcome = JudgeFigure(value, f.limit, f.band);
    return f;
}

// The means of RX-40's lots, day by day: it moves toward the limit of 2 %
// slowly, then its last lot has gone 30 % of the way from the earlier lots'
// mean (0.2925) to the limit. RX-41 stays at 0.30.
inline constexpr double kDriftingMeans[] = {0.20, 0.22, 0.30, 0.45, 0.80};
inline constexpr double kStableMean = 0.30;
// Eight boards a lot around its mean: sample sigma 0.04.
inline constexpr double kLotOffsets[] = {-0.06, -0.04, -0.02, 0.0, 0.0, 0.02, 0.04, 0.06};

// A passing test per board, with its deviation and an achieved rate beside it.
inline void WriteDriftingLots(const std::function<void(const ResultRecord&)>& write)
{
    int board = 0;
    for (int day = 0; day < int(std::size(kDriftingMeans)); ++day) {
        for (const auto& [model, mean] : {std::pair{QStringLiteral("RX-40"), kDriftingMeans[day]},
                                          std::pair{QStringLiteral("RX-41"), kStableMean}}) {
            for (double offset : kLotOffsets) {
                const QDateTime at = LotsStart().addDays(day).addSecs(60 * ++board % 36000);
                ResultRecord r = TestRecord(QStringLiteral("VSL%1").arg(board, 5, 10, QLatin1Char('0')), at);
                r.model = model;
                r.figures = {DeviationFigure(mean + offset)};
                ResultFigure achieved;
                achieved.name = QStringLiteral("baud_115200_achieved");
                achieved.value = 115200 * (1 + (mean + offset) / 100);
                achieved.unit = QStringLiteral("baud");
                r.figures.append(achieved);
                write(r);
            }
        }
    }
}

}  // namespace varnel::results::testing
