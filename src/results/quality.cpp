/*
 * Turns the stored values of one named figure into a distribution for a period: totals, one lot
 * per model and day, and a histogram. Distribution() reads sums rather than single values, lets
 * JudgeLots() rate each lot's capability and drift, then counts the bins with a last query. Sums
 * is the common ground: it takes the database's sums for one lot and also pools finished lots, so
 * both go through the same mean and sigma. The order matters, because the lots must be complete
 * and sorted before they are judged, and the bin edges need the smallest and largest value of the
 * lots. A failed query leaves its text in m_error and returns nothing.
 */
#include "results/quality.h"

#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>

#include "results/queries.h"
#include "results/sqlcolumns.h"

namespace varnel::results {

namespace {

std::optional<double> OptionalDouble(const QVariant& v)
{
    return v.isNull() ? std::nullopt : std::optional<double>(v.toDouble());
}

// A lot's values as sums, so that lots can be pooled.
struct Sums {
    qint64 n = 0;
    double sum = 0;
    double squares = 0;

    // Works back from mean and sigma to the plain sums, so that lots of different sizes pool with
    // their proper weight. The values 1 and 3 have mean 2 and sigma squared 2: sum becomes 4 and
    // squares 2 * 1 + 4 * 2 = 10, which is 1 + 9.
    void Add(const FigureLot& lot)
    {
        n += lot.count;
        sum += lot.mean * double(lot.count);
        squares += (lot.count > 1 ? lot.sigma * lot.sigma * double(lot.count - 1) : 0.0) +
                   lot.mean * lot.mean * double(lot.count);
    }
    double Mean() const { return n ? sum / double(n) : 0.0; }
    // The sample deviation, with n - 1 as divisor. For the values 1 and 3 it is the root of (10 -
    // 16 / 2) / 1 = 2.
    double Sigma() const
    {
        if (n < 2)
            return 0;
        // Rounding may leave a constant lot a tiny negative variance.
        return std::sqrt(std::max(0.0, (squares - sum * sum / double(n)) / double(n - 1)));
    }
};

QString Number(double v) { return QString::number(v, 'g', 3); }

// The warning for `lot` after the pooled earlier lots of its model; empty: none.
QString Drift(const FigureLot& lot, const Sums& earlier)
{
    // The first lot of a model meets an empty `earlier` and so ends here without a warning.
    if (!lot.limit || lot.count < kCpkMinimumValues || earlier.n < kCpkMinimumValues)
        return {};
    const double before = earlier.Mean();
    const double moved = lot.mean - before;
    // The limit the mean moves toward; a one-sided figure has only the upper.
    if (!lot.twoSided && moved <= 0)
        return {};
    // A two-sided limit is stored as one positive number, so a mean that falls heads for its
    // negative. With limit 5, an earlier mean of 1 and a lot mean of -1, the target is -5 and the
    // room 6.
    const double target = moved >= 0 ? *lot.limit : -*lot.limit;
    const double room = std::abs(target - before);
    // With limit 5 and an earlier mean of 1 the room is 4, so a lot mean of 2.2 has moved 1.2,
    // more than the quarter (1), and is flagged. A room of 0, the earlier mean right on the limit,
    // leaves only the Cpk test below.
    if (room > 0 && std::abs(moved) > kDriftShare * room)
        return QStringLiteral("mean moved %1 of the %2 from the earlier lots' mean %3 to the limit %4")
            .arg(Number(moved), Number(room), Number(before), Number(target));
    // The earlier lots are rated against this lot's limit, not their own, so a changed limit alone
    // does not look like a fall in Cpk.
    const std::optional<double> was = Cpk(earlier.n, before, earlier.Sigma(), lot.limit, lot.twoSided);
    if (lot.cpk && was && *lot.cpk < kCpkTarget && *was >= kCpkTarget)
        return QStringLiteral("Cpk fell to %1 from %2 of the earlier lots").arg(Number(*lot.cpk), Number(*was));
    return {};
}

}  // namespace

// Built from the same constants the code tests, so the text follows when a threshold changes.
// arg() fills every place of a marker at once, which is why %1 and %3 may stand twice.
QString DriftRuleText()
{
    return QStringLiteral(
               "A lot is the records of one model finished on one calendar day (UTC). A lot is flagged "
               "when, against the earlier lots of its model in the period (pooled, at least %1 values "
               "each), its mean has moved more than %2 % of the way from their mean to the limit it "
               "moves toward, or its Cpk fell below %3 while theirs was at least %3. Cpk needs %1 values.")
        .arg(kCpkMinimumValues)
        .arg(kDriftShare * 100)
        .arg(kCpkTarget);
}

std::optional<double> Cpk(qint64 count, double mean, double sigma, const std::optional<double>& limit, bool twoSided)
{
    if (!limit || count < kCpkMinimumValues)
        return std::nullopt;
    // Negative once the mean is past a limit, which makes the Cpk negative too. With limit 5, mean
    // 2 and sigma 0.5, held on both sides, the room is min(3, 7) = 3 and the Cpk 3 / 1.5 = 2.
    const double room = twoSided ? std::min(*limit - mean, mean + *limit) : *limit - mean;
    if (sigma <= 0)
        return room >= 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    return room / (3 * sigma);
}

void JudgeLots(QList<FigureLot>& lots)
{
    Sums earlier;
    for (int i = 0; i < lots.size(); ++i) {
        FigureLot& lot = lots[i];
        // Pooling starts afresh where the model changes. This compares neighbours only, so lots of
        // one model that do not stand together would lose their earlier lots.
        if (i == 0 || lots[i - 1].model != lot.model)
            earlier = {};
        // Set before Drift(), which reads lot.cpk.
        lot.cpk = Cpk(lot.count, lot.mean, lot.sigma, lot.limit, lot.twoSided);
        lot.drift = Drift(lot, earlier);
        // Added after judging, so a lot is not compared with itself. Flagged lots are pooled as
        // well, so a lasting shift gradually becomes part of the mean that later lots are measured
        // against.
        earlier.Add(lot);
    }
}

QList<FigureLot> FigureDistribution::Drifting() const
{
    QList<FigureLot> out;
    for (const FigureLot& lot : lots)
        if (!lot.drift.isEmpty())
            out.append(lot);
    return out;
}

// An empty table gives an empty list; nothing is returned only when the query fails. The recursion
// ends with a NULL row once no greater name is left, and the outer SELECT drops that row.
std::optional<QStringList> ResultQueries::FigureNames()
{
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    // One step of the name index per name, however many values each has.
    if (!q.exec(QStringLiteral("WITH RECURSIVE names (name) AS ("
                               " SELECT MIN(name) FROM result_figures"
                               " UNION ALL SELECT (SELECT MIN(f.name) FROM result_figures f WHERE f.name > names.name)"
                               " FROM names WHERE names.name IS NOT NULL)"
                               " SELECT name FROM names WHERE name IS NOT NULL"))) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

std::optional<FigureDistribution> ResultQueries::Distribution(const QString& name, const QDateTime& from,
                                                              const QDateTime& to, int binCount)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    // A period of few records is read from its records to their figures
    // ("|| ''" keeps SQLite off the name index), a long one from the name's
    // values: whichever walks fewer rows.
    qint64 records = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM results WHERE finished_utc >= ? AND finished_utc < ?"));
        q.addBindValue(IsoUtc(from));
        q.addBindValue(IsoUtc(to));
        if (!q.exec() || !q.next()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        records = q.value(0).toLongLong();
    }
    // Exactly 20000 records still go by the records; 20001 go by the name.
    constexpr qint64 kByRecordsUpTo = 20000;
    // Shared by the three queries below, so that the limits, the lots and the bins come from the
    // same choice of values.
    const QString joined = QStringLiteral(" FROM results r JOIN result_figures f ON f.result_id = r.id WHERE ") +
                           (records <= kByRecordsUpTo ? QStringLiteral("f.name || '' = ?") : QStringLiteral("f.name = ?")) +
                           QStringLiteral(" AND r.finished_utc >= ? AND r.finished_utc < ?"
                                          // No NaN (NULL) nor infinity: they have no place on a scale.
                                          " AND f.value BETWEEN -1e308 AND 1e308");
    // Follows the order of the placeholders in `joined`. A query with placeholders of its own in
    // the select list must bind those first.
    auto bind = [&](QSqlQuery& q) {
        q.addBindValue(name);
        q.addBindValue(IsoUtc(from));
        q.addBindValue(IsoUtc(to));
    };
    FigureDistribution d;
    d.name = name;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT f.unit, f.limit_value, f.band, f.two_sided") + joined +
                  QStringLiteral(" ORDER BY r.finished_utc DESC, r.id DESC LIMIT 1"));
        bind(q);
        if (!q.exec()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        if (!q.next())
            return d;  // not measured in the period
        d.unit = q.value(0).toString();
        d.limit = OptionalDouble(q.value(1));
        d.band = OptionalDouble(q.value(2));
        d.twoSided = q.value(3).toInt() != 0;
    }
    {
        // Sums per lot in one pass; a lot's limit is the widest its records held.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // The first ten characters of finished_utc are the date, which makes the lot's day. Sums
        // are fetched instead of deviations because Sums works the sigma out itself.
        q.prepare(QStringLiteral("SELECT r.model, substr(r.finished_utc, 1, 10), COUNT(*), SUM(f.value),"
                                 " SUM(f.value * f.value), MIN(f.value), MAX(f.value),"
                                 " SUM(CASE WHEN f.outcome = 'marginal' THEN 1 ELSE 0 END),"
                                 " SUM(CASE WHEN f.outcome = 'fail' THEN 1 ELSE 0 END),"
                                 " MAX(f.limit_value), MAX(f.band), MAX(f.two_sided)") +
                  joined + QStringLiteral(" GROUP BY 1, 2 ORDER BY 1, 2"));
        bind(q);
        if (!q.exec()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        while (q.next()) {
            FigureLot lot;
            lot.model = q.value(0).toString();
            lot.day = q.value(1).toString();
            Sums s{q.value(2).toLongLong(), q.value(3).toDouble(), q.value(4).toDouble()};
            lot.count = s.n;
            lot.mean = s.Mean();
            lot.sigma = s.Sigma();
            lot.min = q.value(5).toDouble();
            lot.max = q.value(6).toDouble();
            lot.marginal = q.value(7).toLongLong();
            lot.failed = q.value(8).toLongLong();
            lot.limit = OptionalDouble(q.value(9));
            lot.band = OptionalDouble(q.value(10));
            lot.twoSided = q.value(11).toInt() != 0;
            // d.count is still 0 at the first lot, which then sets both ends; the initial 0 would
            // otherwise pass for a measured value. The count must therefore be raised after these
            // two lines.
            d.min = d.count ? std::min(d.min, lot.min) : lot.min;
            d.max = d.count ? std::max(d.max, lot.max) : lot.max;
            d.count += lot.count;
            d.marginal += lot.marginal;
            d.failed += lot.failed;
            d.lots.append(lot);
        }
    }
    // The query's ORDER BY model and day gives the order this needs.
    JudgeLots(d.lots);

    // The histogram from the counts below each inner edge, in one more pass:
    // comparisons mean the same in both databases, where rounding casts do not.
    binCount = std::max(1, d.max > d.min ? binCount : 1);
    // With equal values there is just one bin, of width 0, and no inner edge to ask for.
    const double width = (d.max - d.min) / binCount;
    QStringList below;
    for (int k = 1; k < binCount; ++k)
        below << QStringLiteral("SUM(CASE WHEN f.value < ? THEN 1 ELSE 0 END)");
    QList<qint64> cumulative;
    if (!below.isEmpty()) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // One column per inner edge: four bins from 0 to 8 ask for the counts below 2, 4 and 6. A
        // value of exactly 2 is not below 2 and so falls in the second bin.
        q.prepare(QStringLiteral("SELECT ") + below.join(QStringLiteral(", ")) + joined);
        for (int k = 1; k < binCount; ++k)
            q.addBindValue(d.min + k * width);
        bind(q);
        if (!q.exec() || !q.next()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        for (int k = 0; k + 1 < binCount; ++k)
            cumulative << q.value(k).toLongLong();
    }
    // The last bin is closed by the total instead of a comparison, so the largest value is counted
    // in it.
    cumulative << d.count;
    qint64 before = 0;
    for (int k = 0; k < binCount; ++k) {
        // Each bin is the difference of two neighbouring counts: 3, 7 and 10 give bins of 3, 4 and
        // 3. The last upper edge is d.max itself, since min + binCount * width may be off by
        // rounding.
        d.bins.append({d.min + k * width, k + 1 == binCount ? d.max : d.min + (k + 1) * width, cumulative[k] - before});
        before = cumulative[k];
    }
    return d;
}

}  // namespace varnel::results
