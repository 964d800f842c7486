// The results view's questions, asked of the station's store or of the shared
// server with the same SQL.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

#include "results/quality.h"
#include "results/record.h"

namespace varnel::results {

// Figures of one period. A board is a serial number; a test record without
// one counts as a board of its own. Retests and first passes are counted
// within the period.
struct PeriodCounts {
    qint64 tested = 0;  // test records
    qint64 passed = 0;
    qint64 failed = 0;
    qint64 boards = 0;           // boards tested
    qint64 firstPassPassed = 0;  // boards whose first test in the period passed
    qint64 retests = 0;          // tests of a board after its first: tested - boards
    qint64 programmed = 0;       // programmings that passed
    qint64 programmingFailed = 0;  // FAIL or COUNTERFEIT-SUSPECT

    // Percent of the boards that passed their first test; 0 with none.
    double FirstPassYield() const { return boards ? 100.0 * double(firstPassPassed) / double(boards) : 0.0; }
    bool operator==(const PeriodCounts&) const = default;
};

struct CheckFailures {
    int step = 0;
    QString name;  // e.g. "Tx at 300 Baud"
    qint64 count = 0;
    bool operator==(const CheckFailures&) const = default;
};

// Tests of one fixture slot: a slot whose yield falls is often a worn fixture.
struct SlotYield {
    int slot = kSlotUnknown;  // 1 to 8; kSlotUnknown for records that do not know theirs
    qint64 tested = 0;        // test records that ran (any verdict but ERROR)
    qint64 passed = 0;
    qint64 failed = 0;

    // Percent of the tests that passed; 0 with none.
    double Yield() const { return tested ? 100.0 * double(passed) / double(tested) : 0.0; }
    bool operator==(const SlotYield&) const = default;
};

// RecordFilter::slot for records of every slot.
inline constexpr int kAllSlots = -1;

struct RecordFilter {
    QDateTime from;  // finished at or after; invalid: no bound
    QDateTime to;    // finished before; invalid: no bound
    QString serial;  // the serial or its beginning; empty: all
    QString kind;    // "program", "test" or empty for both
    int slot = kAllSlots;  // 1 to 8, kSlotUnknown for records without a slot, or kAllSlots
    int limit = 100;
    int offset = 0;
};

// Queries on one open connection (ResultStore::ConnectionName() or
// ServerConnection::ConnectionName()), on the thread that owns it. Each
// returns nothing on failure, with the reason in LastError().
class ResultQueries {
public:
    explicit ResultQueries(QString connectionName) : m_connection(std::move(connectionName)) {}

    // Records finished in [from, to), of one slot unless kAllSlots.
    std::optional<PeriodCounts> Counts(const QDateTime& from, const QDateTime& to, int slot = kAllSlots);
    // Failed steps of the tests finished in [from, to), most frequent first.
    std::optional<QList<CheckFailures>> FailuresByCheck(const QDateTime& from, const QDateTime& to,
                                                        int slot = kAllSlots);
    // The slots of the records finished in [from, to), kSlotUnknown first
    // when some records do not know theirs.
    std::optional<QList<int>> Slots(const QDateTime& from, const QDateTime& to);
    // Per slot, in slot order, the tests among the records the filter finds
    // (paging aside); slots without a test that ran are left out.
    std::optional<QList<SlotYield>> SlotYields(const RecordFilter& filter);
    // Newest first, one page; with their steps and figures when asked.
    std::optional<QList<ResultRecord>> Records(const RecordFilter& filter, bool withSteps = false);
    // How many records the filter finds, paging aside.
    std::optional<qint64> CountRecords(const RecordFilter& filter);
    // Every record of one serial, programming and tests, oldest first, with steps and figures.
    std::optional<QList<ResultRecord>> History(const QString& serial);

    // The names of the figures the records hold, sorted.
    std::optional<QStringList> FigureNames();
    // One figure over the records finished in [from, to): its histogram in
    // `bins` equal bins from the least to the greatest value, and its lots
    // with their Cpk and drift (quality.h). Three passes, whatever the count.
    std::optional<FigureDistribution> Distribution(const QString& name, const QDateTime& from, const QDateTime& to,
                                                   int bins = 20);

    QString LastError() const { return m_error; }

    // Local midnight to the next local midnight around `now`.
    static std::pair<QDateTime, QDateTime> Today(const QDateTime& now = QDateTime::currentDateTime());

private:
    QString m_connection;
    QString m_error;
};

// The shown records for a spreadsheet: one line per record, the columns of
// `results` up to log_row, the failed steps' names, then slot (empty when not
// known) and run_group, after the columns of earlier exports. A cell beginning with '=', '+', '-',
// '@', a tab or a carriage return gets a leading "'", so that no spreadsheet
// runs it as a formula; JSON keeps every text as it is.
QByteArray ToCsv(const QList<ResultRecord>& records);
// An array of objects with the columns of `results`, their steps and their
// figures; slot and run_group are null when not known.
QByteArray ToJson(const QList<ResultRecord>& records);
// name -> {value, unit, limit, band, outcome}, limit and band null when the
// figure has none, as a headless run's JSON carries them.
QJsonObject FiguresJson(const QList<ResultFigure>& figures);

}  // namespace varnel::results
