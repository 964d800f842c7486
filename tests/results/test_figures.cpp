// Measured figures in the store and on the server, the migration that makes
// room for them and for suspected clones, and the capability of lots.
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>

#include "figuredata.h"
#include "pgcluster.h"
#include "results/forwarder.h"
#include "results/queries.h"
#include "results/reconcile.h"
#include "results/server.h"
#include "results/sqlcolumns.h"
#include "results/store.h"
#include "support.h"

namespace varnel::results {
namespace {

using testing::PgCluster;
using testing::ProgramRecord;
using testing::TestRecord;

// Eight in the morning UTC leaves 16 hours until the lot's day changes; the test of a hundred
// thousand records counts on that.
const QDateTime kT0 = QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate);

// The outcome is worked out here by JudgeFigure from value, limit and band, so a test's figure
// never carries a verdict that contradicts its numbers. Only `twoSided` has no part in it: it is
// stored for the later judging of lots.
ResultFigure Figure(const QString& name, double value, const QString& unit, std::optional<double> limit,
                    std::optional<double> band, bool twoSided)
{
    return {name, value, unit, limit, band, twoSided, JudgeFigure(value, limit, band)};
}

// Every shape a figure takes: two-sided with band, one-sided without band,
// no limit at all, negative, zero, large and infinite values.
QList<ResultFigure> AllShapes()
{
    // Tests count on there being seven figures with seven different names, in this order. A shape
    // added here changes the expected rows, the size of the JSON object, and the server's figure
    // and name counts further down. The first is marginal (-1.25 against a limit of 2 with a band
    // of 1), the fourth fails (3 against a limit of 0), and those without a limit are only "info".
    return {Figure("baud_300_deviation", -1.25, "%", 2.0, 1.0, true),
            Figure("baud_300_achieved", 296.25, "baud", std::nullopt, std::nullopt, false),
            Figure("bit_errors", 0, "bits", 0.0, std::nullopt, false),
            Figure("com_overrun", 3, "count", 0.0, std::nullopt, false),
            Figure("line_cts_delay_worst", 61.5, "ms", 50.0, 20.0, false),
            Figure("bits_com_to_board", 7.5e9, "bits", std::nullopt, std::nullopt, false),
            Figure("ber_upper_95", std::numeric_limits<double>::infinity(), "ratio", 1e-6, std::nullopt, false)};
}

// The records of a store or a server, oldest first, with steps and figures.
QList<ResultRecord> AllRecords(const QString& connection)
{
    // A query that fails gives an empty list here, so the caller's comparison fails instead of the
    // helper. The limit of 1000 has to stay above what a test writes; the largest caller has 82
    // records.
    ResultQueries q(connection);
    RecordFilter all;
    all.limit = 1000;
    QList<ResultRecord> found = q.Records(all, true).value_or(QList<ResultRecord>{});
    // The query answers newest first; turned round, the list can be compared with records in the
    // order of their finishing times.
    std::reverse(found.begin(), found.end());
    return found;
}

// Until the forwarder's first report after this call says all is on the server.
bool WaitUntilAllSent(ResultForwarder& forwarder)
{
    // The forwarder may look idle before it has reported anything, with nothing known to be
    // waiting. Counting reports from zero makes WaitFor's first check fail, so that only a state
    // reported after this call is believed. This connection is made before WaitFor's own, and Qt
    // calls slots in the order they were connected, so the count is already raised when the
    // condition is checked.
    int reports = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&forwarder, &ResultForwarder::statusChanged, [&] { ++reports; });
    const bool sent = testing::WaitFor(&forwarder, &ResultForwarder::statusChanged, [&] {
        return reports > 0 && forwarder.ServerReachable() && forwarder.Waiting() == 0;
    });
    // The lambda refers to the local `reports`, and the forwarder outlives this function: a later
    // report would otherwise write to a variable that is gone.
    QObject::disconnect(counting);
    return sent;
}

// Writes a measured test and an unmeasured programming, closes the store, and compares what a
// second store reads from the same folder. The columns are then read by plain SQL, because a
// record that compares equal does not show how a missing limit is kept in the table.
TEST(ResultFiguresTest, KeptWithTheRecordAcrossAReopenWithNullForNoLimitOrBand)
{
    QTemporaryDir dir;
    ResultRecord test = TestRecord("VS0F0001", kT0, 11);
    test.figures = AllShapes();
    ResultRecord program = ProgramRecord("VS0F0001", kT0.addSecs(-30));  // none measured
    {
        // The inner scope destroys the first store before the folder is opened again, so the
        // records below have to come from the file.
        ResultStore store(dir.path());
        ASSERT_TRUE(store.Write(program).stored);
        const StoreOutcome stored = store.Write(test);
        ASSERT_TRUE(stored.stored) << stored.reason.toStdString();
    }
    ResultStore store(dir.path());
    EXPECT_EQ(store.Read(test.id), test);
    EXPECT_EQ(store.Read(program.id), program);
    EXPECT_EQ(AllRecords(store.ConnectionName()), (QList<ResultRecord>{program, test}));

    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT position, name, limit_value IS NULL, band IS NULL FROM result_figures"
                       " ORDER BY position"));
    QStringList rows;
    while (q.next())
        rows << QString("%1 %2 %3%4").arg(q.value(0).toInt()).arg(q.value(1).toString()).arg(q.value(2).toInt()).arg(q.value(3).toInt());
    // The two digits say whether limit and band are NULL: "00" has both, "11" neither, "01" a
    // limit without a band. The limit of bit_errors is 0.0 and still reads as set: zero is a
    // limit, not the lack of one.
    EXPECT_EQ(rows, (QStringList{"0 baud_300_deviation 00", "1 baud_300_achieved 11", "2 bit_errors 01",
                                 "3 com_overrun 01", "4 line_cts_delay_worst 00", "5 bits_com_to_board 11",
                                 "6 ber_upper_95 01"}));

    // A value that is no number is kept as one, not refused with its record.
    ResultRecord nan = TestRecord("VS0F0002", kT0.addSecs(60));
    // SQLite turns a NaN it is given into NULL, so the value needs care on the way in and out. NaN
    // also never equals itself, so this record cannot be compared whole and its fields are checked
    // one by one.
    nan.figures = {Figure("round_trip", std::numeric_limits<double>::quiet_NaN(), "ms", 10.0, 5.0, false)};
    ASSERT_TRUE(store.Write(nan).stored);
    const std::optional<ResultRecord> back = store.Read(nan.id);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->figures.size(), 1);
    EXPECT_TRUE(std::isnan(back->figures[0].value));
    EXPECT_EQ(back->figures[0].limit, 10.0);
}

TEST(ResultFiguresTest, AFigureThatCannotBeWrittenLeavesNothingOfTheRecord)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // The trigger stands in for a write that fails midway. It refuses one figure by name, so the
    // record, its steps and the first figure can already be in when the error comes, and the store
    // has to take them all back.
    ASSERT_TRUE(QSqlQuery(store.Database())
                    .exec("CREATE TRIGGER refuse BEFORE INSERT ON result_figures WHEN NEW.name = 'round_trip'"
                          " BEGIN SELECT RAISE(ABORT, 'figure refused'); END"));
    ResultRecord r = TestRecord("VS0F0003", kT0);
    // The accepted figure comes first in the list and the refused one last, to leave something
    // that must be undone.
    r.figures = {Figure("bit_errors", 0, "bits", 0.0, std::nullopt, false),
                 Figure("round_trip", 1.5, "ms", 10.0, 5.0, false)};
    const StoreOutcome out = store.Write(r);
    EXPECT_FALSE(out.stored);
    EXPECT_EQ(out.reason, "figure refused");
    EXPECT_FALSE(store.Read(r.id).has_value());
    QSqlQuery q(store.Database());
    // Counts cannot be negative, so a sum of zero proves all three tables empty in one query.
    ASSERT_TRUE(q.exec("SELECT (SELECT COUNT(*) FROM results) + (SELECT COUNT(*) FROM result_steps)"
                       " + (SELECT COUNT(*) FROM result_figures)"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
}

// A store as the station before figures made it: the verdict CHECK of three
// verdicts, no result_figures, user_version 4, with records and steps.
void MakeStoreBeforeFigures(const QString& path, const QList<ResultRecord>& records)
{
    // An ASSERT in this helper returns from the helper only, not from the test that called it;
    // callers therefore check HasFatalFailure before going on. The connection has a name of its
    // own and lives in the inner scope, since Qt wants every database and query object gone before
    // removeDatabase.
    const QString name = UniqueConnectionName("before-figures");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        // Each statement is run by itself, as Qt's SQLite driver executes one statement per call.
        // The version is set last, when the tables it describes exist.
        for (const char* statement : {
                 "CREATE TABLE results (id TEXT PRIMARY KEY NOT NULL,"
                 " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
                 " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR')),"
                 " started_utc TEXT NOT NULL, finished_utc TEXT NOT NULL,"
                 " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL, com_port TEXT NOT NULL,"
                 " serial TEXT NOT NULL, description TEXT NOT NULL, manufacturer TEXT NOT NULL,"
                 " vid INTEGER NOT NULL, pid INTEGER NOT NULL, chip TEXT NOT NULL,"
                 " profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL, software_version TEXT NOT NULL,"
                 " log_row TEXT NOT NULL, forwarded INTEGER NOT NULL DEFAULT 0, serial_bytes BLOB,"
                 " description_bytes BLOB, manufacturer_bytes BLOB, log_row_bytes BLOB,"
                 " recovered INTEGER NOT NULL DEFAULT 0, log_file TEXT, log_offset INTEGER,"
                 " slot INTEGER DEFAULT 1, run_group TEXT)",
                 "CREATE TABLE result_steps (result_id TEXT NOT NULL REFERENCES results (id),"
                 " step INTEGER NOT NULL, name TEXT NOT NULL, ok INTEGER NOT NULL, duration_ms INTEGER NOT NULL,"
                 " PRIMARY KEY (result_id, step))",
                 "CREATE TABLE serials (serial TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL,"
                 " reserved_utc TEXT NOT NULL, result_id TEXT, state TEXT NOT NULL DEFAULT 'reserved',"
                 " forwarded INTEGER NOT NULL DEFAULT 0)",
                 "PRAGMA user_version = 4"})
            ASSERT_TRUE(q.exec(statement)) << statement << ": " << sql::ErrorText(q).toStdString();
        // The rows go in through today's column lists and bind functions, which works because the
        // old table already has all those columns. Figures are not written, so a record passed in
        // has to be without them if it is to compare equal later.
        for (const ResultRecord& r : records) {
            q.prepare(QString("INSERT INTO results (%1, %2) VALUES (%3, %4)")
                          .arg(sql::ResultColumns(), sql::LocalColumns(), sql::ResultPlaceholders(),
                               sql::LocalPlaceholders()));
            sql::BindResult(q, r);
            sql::BindLocal(q, r);
            ASSERT_TRUE(q.exec()) << sql::ErrorText(q).toStdString();
            ASSERT_TRUE(sql::InsertSteps(q, r)) << sql::ErrorText(q).toStdString();
        }
        // Proves that the made store really is an old one. If its CHECK took the new verdict, the
        // migration tests could pass without the migration ever widening it.
        ResultRecord clone = ProgramRecord("VS0C0000", kT0);
        clone.verdict = kVerdictCounterfeit;
        q.prepare(QString("INSERT INTO results (%1) VALUES (%2)").arg(sql::ResultColumns(), sql::ResultPlaceholders()));
        sql::BindResult(q, clone);
        ASSERT_FALSE(q.exec()) << "the old CHECK refuses the new verdict";
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Makes an old store with four records, notes their row numbers, and lets ResultStore migrate it
// on opening. It then checks that nothing was lost or renumbered, and that the migrated tables
// take what the old ones refused.
TEST(ResultFiguresTest, AStoreBeforeFiguresKeepsEveryRowAndIdAndTakesFiguresAndSuspectedClones)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(ResultStore::kFileName);
    const QList<ResultRecord> before = {ProgramRecord("VS0M0001", kT0), TestRecord("VS0M0001", kT0.addSecs(20), 9),
                                        TestRecord("VS0M0001", kT0.addSecs(40)),
                                        ProgramRecord("VS0M0002", kT0.addSecs(60), false)};
    MakeStoreBeforeFigures(path, before);
    if (HasFatalFailure())
        return;
    // Row number and id are joined into one string, such as "1:" and the id, so one list
    // comparison catches both a lost row and a row that got another number when its table was
    // rebuilt.
    auto rowids = [](QSqlDatabase db) {
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec("SELECT rowid || ':' || id FROM results ORDER BY rowid"));
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    };
    QStringList rowidsBefore;
    {
        // The row numbers have to be read through a plain connection, since opening a ResultStore
        // would already migrate the file. The nested scope lets go of the database before its
        // connection is removed.
        const QString name = UniqueConnectionName("peek");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
            db.setDatabaseName(path);
            ASSERT_TRUE(db.open());
            rowidsBefore = rowids(db);
        }
        QSqlDatabase::removeDatabase(name);
    }
    ASSERT_EQ(rowidsBefore.size(), 4);

    // Opening is what migrates: the file goes in with user_version 4 and has to come out with 5.
    ResultStore store(dir.path());
    ASSERT_TRUE(store.IsOpen()) << store.OpenError().toStdString();
    EXPECT_EQ(rowids(store.Database()), rowidsBefore);
    EXPECT_EQ(AllRecords(store.ConnectionName()), before);
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("PRAGMA integrity_check"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "ok");
    ASSERT_TRUE(q.exec("PRAGMA user_version"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 5);
    // A SELECT that is not finished keeps its read transaction open; it is ended here before the
    // store writes.
    q.finish();

    ResultRecord clone = ProgramRecord("VS0M0003", kT0.addSecs(80));
    clone.verdict = kVerdictCounterfeit;
    clone.figures = AllShapes();
    const StoreOutcome stored = store.Write(clone);
    ASSERT_TRUE(stored.stored) << stored.reason.toStdString();
    EXPECT_EQ(store.Read(clone.id), clone);
    // The migration has to widen the list of verdicts, not drop the check: an unknown verdict is
    // still refused, with a reason that names it.
    ResultRecord bogus = TestRecord("VS0M0004", kT0.addSecs(90));
    bogus.verdict = "MAYBE";
    EXPECT_EQ(store.Write(bogus).reason, "unknown verdict \"MAYBE\"");
    // The clone's serial ends as a failed programming in the ledger.
    ASSERT_TRUE(q.exec("SELECT state FROM serials WHERE serial = 'VS0M0003'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), "failed");
    q.finish();

    // A suspected clone is a programming that did not pass.
    ResultQueries queries(store.ConnectionName());
    // Five records are in the period: the four old ones and the clone; the refused "MAYBE" is not.
    // One programming passed, and one failed plus the clone make two failed. Of the two tests, one
    // passed. The first record finished exactly at the start of the period and counts, so the
    // start is inclusive.
    const std::optional<PeriodCounts> counts = queries.Counts(kT0, kT0.addDays(1));
    ASSERT_TRUE(counts.has_value()) << queries.LastError().toStdString();
    EXPECT_EQ(counts->programmed, 1);
    EXPECT_EQ(counts->programmingFailed, 2);
    EXPECT_EQ(counts->tested, 2);
    EXPECT_EQ(counts->passed, 1);
}

TEST(ResultFiguresTest, TheExportsJsonCarriesEachFigureByNameWithNullForNoLimitOrBand)
{
    ResultRecord r = TestRecord("VS0J0001", kT0);
    r.figures = AllShapes();
    const QJsonObject json = QJsonDocument::fromJson(ToJson({r})).array()[0].toObject();
    const QJsonObject figures = json["figures"].toObject();
    // Figures are keyed by name, so seven keys also show that no two names collided. JSON has no
    // number for infinity; the infinite ber_upper_95 is therefore checked only through this count.
    EXPECT_EQ(figures.keys().size(), 7);
    EXPECT_EQ(figures["baud_300_deviation"].toObject(),
              (QJsonObject{{"value", -1.25}, {"unit", "%"}, {"limit", 2.0}, {"band", 1.0}, {"outcome", "marginal"}}));
    // A missing limit has to appear as an explicit null: an object without the key would not
    // compare equal to this one.
    EXPECT_EQ(figures["baud_300_achieved"].toObject(),
              (QJsonObject{{"value", 296.25}, {"unit", "baud"}, {"limit", QJsonValue()}, {"band", QJsonValue()},
                           {"outcome", "info"}}));
    EXPECT_EQ(figures["com_overrun"].toObject()["outcome"].toString(), "fail");
    EXPECT_TRUE(figures["com_overrun"].toObject()["band"].isNull());
    EXPECT_TRUE(QJsonDocument::fromJson(ToJson({TestRecord("VS0J0002", kT0)})).array()[0].toObject()["figures"]
                    .toObject()
                    .isEmpty());
}

// Stores kept beside earlier logs bring their figures along, and a store from
// before figures merges without them.
TEST(ResultFiguresTest, AnEarlierStoreMergesWithItsFiguresAndOneBeforeFiguresWithout)
{
    // Three folders play the station, a store with figures and a store from before them. Both
    // sources are merged into the same station, one after the other.
    QTemporaryDir stationDir, earlierDir, olderDir;
    ResultStore station(stationDir.path());
    ResultRecord measured = TestRecord("VS0E0001", kT0, 12);
    measured.figures = AllShapes();
    ResultRecord clone = ProgramRecord("VS0E0002", kT0.addSecs(5));
    clone.verdict = kVerdictCounterfeit;
    {
        // The earlier store is closed at the end of this scope, so MergeStore finds a file that
        // nobody else has open.
        ResultStore earlier(earlierDir.path());
        ASSERT_TRUE(earlier.Write(measured).stored);
        ASSERT_TRUE(earlier.Write(clone).stored);
    }
    MergeOutcome out = MergeStore(station, QDir(earlierDir.path()).filePath(ResultStore::kFileName));
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(out.records, 2);
    EXPECT_EQ(station.Read(measured.id), measured);
    EXPECT_EQ(station.Read(clone.id), clone);

    const ResultRecord old = TestRecord("VS0E0003", kT0.addSecs(10));
    const QString olderPath = QDir(olderDir.path()).filePath(ResultStore::kFileName);
    MakeStoreBeforeFigures(olderPath, {old});
    if (HasFatalFailure())
        return;
    // The outcome counts this merge alone: 1, not 3, though the station now holds records from
    // both sources.
    out = MergeStore(station, olderPath);
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(out.records, 1);
    EXPECT_EQ(station.Read(old.id), old);
}

// The expected values are the distance from the mean to the nearest limit that counts, divided by
// three sigma. They are written as fractions so that each can be checked by hand.
TEST(ResultFiguresTest, CpkOfHandWorkedCases)
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        qint64 count;
        double mean, sigma;
        std::optional<double> limit;
        bool twoSided;
        std::optional<double> cpk;
    };
    // With a limit of 2 on both sides, a mean of 0.5 is 1.5 from the upper one, and 1.5 / (3 *
    // 0.25) = 2. A mean of -1 is 1 from the lower one, and 1 / (3 * 0.5) is about 0.67. One-sided,
    // only the upper distance counts, and it turns negative past the limit. Fewer than five values
    // or no limit give no result. Without spread the result is infinite, with the sign telling on
    // which side of the limit the mean lies.
    const Case cases[] = {
        {"two-sided, nearer the upper limit", 8, 0.5, 0.25, 2.0, true, 1.5 / 0.75},
        {"two-sided, nearer the lower limit", 8, -1.0, 0.5, 2.0, true, 1.0 / 1.5},
        {"one-sided", 5, 1.0, 1.0, 4.0, false, 1.0},
        {"one-sided, the mean past the limit", 5, 5.0, 1.0, 4.0, false, -1.0 / 3},
        {"one-sided, the lower side does not count", 5, -6.0, 1.0, 4.0, false, 10.0 / 3},
        {"four values say nothing", 4, 0.5, 0.25, 2.0, true, std::nullopt},
        {"no limit", 50, 0.5, 0.25, std::nullopt, true, std::nullopt},
        {"no spread inside the limit", 6, 0.5, 0.0, 2.0, true, inf},
        {"no spread outside the limit", 6, 3.0, 0.0, 2.0, true, -inf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<double> cpk = Cpk(c.count, c.mean, c.sigma, c.limit, c.twoSided);
        ASSERT_EQ(cpk.has_value(), c.cpk.has_value());
        // Infinities are compared exactly: infinity minus infinity is NaN, which EXPECT_NEAR would
        // reject even when both agree.
        if (cpk && std::isinf(*c.cpk)) {
            EXPECT_EQ(*cpk, *c.cpk);
        } else if (cpk) {
            EXPECT_NEAR(*cpk, *c.cpk, 1e-12);
        }
    }
}

// Five boards make up the lot, and two more records test what must stay out of it: one with a NaN
// on the same day, one with another figure two days later.
TEST(ResultFiguresTest, ALotsDistributionMeanSigmaAndCpkFromTheStore)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // Five boards of one lot: mean 0.9, sample variance 2.2 / 4, and one past the band.
    const double values[] = {0.0, 0.5, 1.0, 1.0, 2.0};
    int n = 0;
    for (double v : values) {
        ++n;
        ResultRecord r = TestRecord(QString("VS0D%1").arg(n), kT0.addSecs(n));
        r.figures = {Figure("baud_300_deviation", v, "%", 2.0, 1.0, true)};
        ASSERT_TRUE(store.Write(r).stored);
    }
    ResultRecord other = TestRecord("VS0D9", kT0.addSecs(30));  // a NaN, left out, and another figure
    other.figures = {Figure("baud_300_deviation", std::numeric_limits<double>::quiet_NaN(), "%", 2.0, 1.0, true),
                     Figure("round_trip", 3.0, "ms", 10.0, 5.0, false)};
    ASSERT_TRUE(store.Write(other).stored);
    ResultRecord later = TestRecord("VS0D10", kT0.addDays(2));
    later.figures = {Figure("bit_errors", 1, "bits", 0.0, std::nullopt, false)};
    ASSERT_TRUE(store.Write(later).stored);

    ResultQueries q(store.ConnectionName());
    // Names come sorted and from the whole store: bit_errors was measured only two days after the
    // others and is still listed.
    EXPECT_EQ(q.FigureNames(), (QStringList{"baud_300_deviation", "bit_errors", "round_trip"}));
    const std::optional<FigureDistribution> d = q.Distribution("baud_300_deviation", kT0, kT0.addDays(1), 4);
    ASSERT_TRUE(d.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(d->unit, "%");
    EXPECT_EQ(d->limit, 2.0);
    EXPECT_EQ(d->band, 1.0);
    EXPECT_TRUE(d->twoSided);
    EXPECT_EQ(d->count, 5);
    // Of the five values only 2.0 is marginal. It lies exactly on the limit and does not fail, and
    // the two values of 1.0 do not count as marginal either.
    EXPECT_EQ(d->marginal, 1);
    EXPECT_EQ(d->failed, 0);
    // Four bins share the range from 0 to 2, each 0.5 wide. A value on an edge belongs to the bin
    // above it, so both 1.0 are in the third bin; only the last bin includes its upper edge and
    // takes the 2.0.
    EXPECT_EQ(d->bins, (QList<FigureBin>{{0.0, 0.5, 1}, {0.5, 1.0, 1}, {1.0, 1.5, 2}, {1.5, 2.0, 1}}));
    ASSERT_EQ(d->lots.size(), 1);
    const FigureLot& lot = d->lots[0];
    EXPECT_EQ(lot.model, "RX-40");
    EXPECT_EQ(lot.day, "2024-03-05");
    EXPECT_NEAR(lot.mean, 0.9, 1e-12);
    EXPECT_NEAR(lot.sigma, std::sqrt(0.55), 1e-12);
    ASSERT_TRUE(lot.cpk.has_value());
    // The upper limit is the nearer one: 2 - 0.9 = 1.1, against 2.9 to the lower.
    EXPECT_NEAR(*lot.cpk, 1.1 / (3 * std::sqrt(0.55)), 1e-12);
    EXPECT_TRUE(lot.drift.isEmpty()) << "a lot alone has nothing to drift from";

    // No values in the period is an answer, not an error: the distribution exists, with a count of
    // zero and no bins.
    const std::optional<FigureDistribution> none = q.Distribution("bit_errors", kT0, kT0.addDays(1));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->count, 0);
    EXPECT_TRUE(none->bins.isEmpty());
}

// Each case: lots of one model in day order, the last one judged.
TEST(ResultFiguresTest, DriftIsFlaggedByTheMeansShareOfTheWayToTheLimitOrAFallingCpk)
{
    // The defaults give a two-sided limit of 2, so most cases need to state only the count, mean
    // and sigma that matter to them.
    auto lot = [](const char* model, const char* day, qint64 n, double mean, double sigma,
                  std::optional<double> limit = 2.0, bool twoSided = true) {
        FigureLot l;
        l.model = model;
        l.day = day;
        l.count = n;
        l.mean = mean;
        l.sigma = sigma;
        l.limit = limit;
        l.twoSided = twoSided;
        return l;
    };
    struct Case {
        const char* what;
        QList<FigureLot> lots;
        const char* flagged;  // the start of the last lot's warning; empty: none
    };
    // The way is the distance from the earlier mean to the limit: from 0 to 2, a move of 0.6 is 30
    // % and flagged, 0.4 is 20 % and not. One-sided from 2 to 4, the same 0.6 is again 30 % of 2.
    // In the Cpk case the mean hardly moves, but (2 - 0.1) / (3 * 0.6) = 1.06 is below 1.33 while
    // the earlier lot had 6.67. The judged lot needs five values itself; earlier lots are pooled,
    // so two of four are enough together.
    const QList<Case> cases = {
        {"30 % of the way up", {lot("A", "d1", 8, 0.0, 0.1), lot("A", "d2", 8, 0.6, 0.1)}, "mean moved 0.6 of the 2 "},
        {"20 % of the way up", {lot("A", "d1", 8, 0.0, 0.1), lot("A", "d2", 8, 0.4, 0.1)}, ""},
        {"30 % of the way down", {lot("A", "d1", 8, 0.0, 0.1), lot("A", "d2", 8, -0.6, 0.1)}, "mean moved -0.6 of the 2 "},
        {"one-sided, away from the limit",
         {lot("A", "d1", 8, 2.0, 0.1, 4.0, false), lot("A", "d2", 8, 0.0, 0.1, 4.0, false)}, ""},
        {"one-sided, toward the limit",
         {lot("A", "d1", 8, 2.0, 0.1, 4.0, false), lot("A", "d2", 8, 2.6, 0.1, 4.0, false)}, "mean moved 0.6 of the 2 "},
        {"Cpk fell below 1.33", {lot("A", "d1", 8, 0.0, 0.1), lot("A", "d2", 8, 0.1, 0.6)}, "Cpk fell to 1.06 from "},
        {"Cpk low all along", {lot("A", "d1", 8, 0.0, 0.6), lot("A", "d2", 8, 0.1, 0.6)}, ""},
        {"four values", {lot("A", "d1", 8, 0.0, 0.1), lot("A", "d2", 4, 0.9, 0.1)}, ""},
        {"earlier lots of four", {lot("A", "d1", 4, 0.0, 0.1), lot("A", "d2", 8, 0.9, 0.1)}, ""},
        {"pooled earlier lots", {lot("A", "d1", 4, 0.0, 0.1), lot("A", "d2", 4, 0.0, 0.1), lot("A", "d3", 8, 0.9, 0.1)},
         "mean moved 0.9 of the 2 "},
        {"no limit", {lot("A", "d1", 8, 0.0, 0.1, std::nullopt), lot("A", "d2", 8, 1.9, 0.1, std::nullopt)}, ""},
        {"another model's lots are no history", {lot("A", "d1", 8, 0.0, 0.1), lot("B", "d2", 8, 1.0, 0.1)}, ""},
    };
    // Taken by value, because JudgeLots writes its warnings into the lots and the table is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        JudgeLots(c.lots);
        for (int i = 0; i + 1 < c.lots.size(); ++i)
            EXPECT_TRUE(c.lots[i].drift.isEmpty()) << c.lots[i].drift.toStdString();
        // Only the start of the warning is compared, which leaves the rest of its wording free to
        // change.
        const QString drift = c.lots.back().drift, flagged = QString::fromLatin1(c.flagged);
        if (flagged.isEmpty())
            EXPECT_TRUE(drift.isEmpty()) << drift.toStdString();
        else
            EXPECT_TRUE(drift.startsWith(flagged)) << drift.toStdString();
    }
}

// The lots come from the shared test data: 80 boards in ten lots. Only the last lot of one model
// may be flagged, while no board has failed or even become marginal; the warning has to come from
// the lots' means alone.
TEST(ResultFiguresTest, ALotWhoseSkewGrowsSlowlyIsFlaggedBeforeAnyBoardFails)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // ASSERT_TRUE inside the lambda leaves only the lambda, so writing goes on after a refused
    // record; the count of 80 below would then be short as well.
    testing::WriteDriftingLots([&](const ResultRecord& r) { ASSERT_TRUE(store.Write(r).stored); });
    ResultQueries q(store.ConnectionName());
    const QDateTime from = testing::LotsStart().addDays(-1), to = testing::LotsStart().addDays(6);
    const std::optional<FigureDistribution> d = q.Distribution("baud_115200_deviation", from, to);
    ASSERT_TRUE(d.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(d->count, 80);
    EXPECT_EQ(d->failed, 0);
    EXPECT_EQ(d->marginal, 0);
    ASSERT_EQ(d->lots.size(), 10);
    QStringList flagged;
    for (const FigureLot& lot : d->Drifting())
        flagged << lot.model + " " + lot.day;
    EXPECT_EQ(flagged, QStringList{"RX-40 2024-04-05"});
    // The fifth lot is the flagged one. Its Cpk is (2 - 0.80) / (3 * 0.04) = 10, far above 1.33,
    // so it is the move of the mean that raised the warning, not a falling Cpk.
    const FigureLot& last = d->lots[4];
    EXPECT_NEAR(last.mean, 0.80, 1e-9);
    EXPECT_NEAR(last.sigma, 0.04, 1e-9);
    EXPECT_NEAR(*last.cpk, 1.2 / 0.12, 1e-6);
    const std::optional<PeriodCounts> counts = q.Counts(from, to);
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->failed, 0) << "no board failed";
}

// The store's records, their figures included, reach a server that predates
// figures and suspected clones exactly once; its older rows stay, and the
// server answers the quality queries as the store does.
TEST(ResultFiguresTest, FiguresAndSuspectedClonesReachAServerBeforeThemOnce)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    const ServerSettings settings = ServerSettings::FromIni(pg.Connection());
    // Opening this connection sets up the current tables, which the statements below then take
    // back to the state before figures.
    ServerConnection earlier(settings);
    ASSERT_TRUE(earlier.Open()) << earlier.Error().toStdString();
    QSqlQuery q(earlier.Database());
    // The constraint can be dropped by this name because PostgreSQL itself names a column's CHECK
    // after table and column.
    for (const char* statement :
         {"DROP TABLE result_figures", "ALTER TABLE results DROP CONSTRAINT results_verdict_check",
          "ALTER TABLE results ADD CONSTRAINT results_verdict_check CHECK (verdict IN ('PASS', 'FAIL', 'ERROR'))"})
        ASSERT_TRUE(q.exec(statement)) << statement << ": " << sql::ErrorText(q).toStdString();
    // Written before the upgrade and dated a day before kT0, this row shows that the server's own
    // rows survive. It is also the oldest of all, which fixes its place in the comparison below.
    const ResultRecord old = TestRecord("VS0S0000", kT0.addDays(-1));
    q.prepare(QString("INSERT INTO results (%1) VALUES (%2)").arg(sql::ResultColumns(), sql::ResultPlaceholders()));
    sql::BindResult(q, old);
    ASSERT_TRUE(q.exec()) << sql::ErrorText(q).toStdString();
    ASSERT_TRUE(sql::InsertSteps(q, old));
    q.finish();

    QTemporaryDir dir;
    ResultStore store(dir.path());
    testing::WriteDriftingLots([&](const ResultRecord& r) { ASSERT_TRUE(store.Write(r).stored); });
    ResultRecord clone = ProgramRecord("VS0S0001", kT0);
    clone.verdict = kVerdictCounterfeit;
    clone.figures = AllShapes();
    ASSERT_TRUE(store.Write(clone).stored);
    {
        // The scope ends the forwarder once everything is sent, so the second one further down
        // starts afresh on the same store.
        ResultForwarder forwarder(store.Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(forwarder)) << forwarder.StatusText().toStdString();
    }
    ServerConnection server(settings);
    ASSERT_TRUE(server.Open()) << server.Error().toStdString();
    QList<ResultRecord> expected = AllRecords(store.ConnectionName());
    // Eighty boards of the drifting lots and the clone.
    ASSERT_EQ(expected.size(), 81);
    expected.prepend(old);
    const QList<ResultRecord> onTheServer = AllRecords(server.ConnectionName());
    ASSERT_EQ(onTheServer.size(), expected.size());
    // Compared one by one, so that a failure names the serial and both figure counts. The size is
    // asserted first, which keeps the index inside both lists.
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(onTheServer[i], expected[i]) << expected[i].serial.toStdString() << " figures "
                                               << onTheServer[i].figures.size() << " of " << expected[i].figures.size();

    // Sent again after a stop before the marks: the server keeps one copy.
    ASSERT_TRUE(QSqlQuery(store.Database()).exec("UPDATE results SET forwarded = 0"));
    {
        ResultForwarder forwarder(store.Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(forwarder)) << forwarder.StatusText().toStdString();
    }
    QSqlQuery count(server.Database());
    ASSERT_TRUE(count.exec("SELECT COUNT(*) FROM result_figures"));
    ASSERT_TRUE(count.next());
    // Two figures for each of the 80 boards and seven for the clone: 167. The old row has none,
    // and the second sending must not have added any.
    EXPECT_EQ(count.value(0).toInt(), 80 * 2 + 7);

    ResultQueries onStore(store.ConnectionName()), onServer(server.ConnectionName());
    const QDateTime from = testing::LotsStart().addDays(-1), to = testing::LotsStart().addDays(6);
    // The same query runs on SQLite and on PostgreSQL. Bins, days and the presence of a warning
    // have to agree exactly; means only within 1e-9, since the two may add floating-point values
    // in a different order.
    for (const char* name : {"baud_115200_deviation", "baud_115200_achieved"}) {
        SCOPED_TRACE(name);
        const auto local = onStore.Distribution(name, from, to);
        const auto shared = onServer.Distribution(name, from, to);
        ASSERT_TRUE(local && shared) << onServer.LastError().toStdString();
        EXPECT_EQ(shared->bins, local->bins);
        ASSERT_EQ(shared->lots.size(), local->lots.size());
        for (int i = 0; i < local->lots.size(); ++i) {
            EXPECT_EQ(shared->lots[i].day, local->lots[i].day);
            EXPECT_EQ(shared->lots[i].drift.isEmpty(), local->lots[i].drift.isEmpty());
            EXPECT_NEAR(shared->lots[i].mean, local->lots[i].mean, 1e-9);
        }
    }
    EXPECT_EQ(onServer.FigureNames(), onStore.FigureNames());
    EXPECT_EQ(onServer.FigureNames()->size(), 9) << "the clone's seven and the lots' two";
    // Only the clone falls into this day: the old row finished a day earlier and the lots were
    // made in April.
    const std::optional<PeriodCounts> counts = onServer.Counts(kT0, kT0.addDays(1));
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->programmingFailed, 1);
}

}  // namespace
}  // namespace varnel::results

namespace varnel::results {
namespace {

// 100 000 tests over about 100 days, two models, four figures each: the
// quality queries answer from the indexes and sums, not by reading records.
TEST(ResultFiguresTest, AHundredThousandRecordsAnswerQuickly)
{
    // 100000 records 86 seconds apart span 8.6 million seconds, about 99.5 days, so the period of
    // the queries below, up to day 120, takes them all in.
    constexpr int kRecords = 100000;
    constexpr int kSpacing = 86;  // seconds between records
    QTemporaryDir dir;
    ResultStore store(dir.path());
    QSqlDatabase db = store.Database();
    // Saves waiting for the disk, which a throw-away store can do without. It has to come before
    // the transaction, as SQLite does not change this setting inside one.
    ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA synchronous = OFF"));
    ASSERT_TRUE(db.transaction());
    QSqlQuery q(db);
    const qint64 t0 = kT0.toSecsSinceEpoch();
    const QString time = "strftime('%Y-%m-%dT%H:%M:%S', " + QString::number(t0) + " + " + QString::number(kSpacing) +
                         " * n, 'unixepoch') || '.000Z'";
    // The rows are made by SQL, not by the store's Write, to keep the setup short. The select list
    // has to follow the order of ResultColumns. The id ends in the record's number: 24 characters
    // come before it, which is why the figures' insert reads it back with substr from the 25th.
    // Even numbers are RX-40, odd ones RX-41, and number 1 finishes at 08:01:26.
    ASSERT_TRUE(q.exec("WITH RECURSIVE g (n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n + 1 < " +
                       QString::number(kRecords) + ") INSERT INTO results (" + sql::ResultColumns() +
                       ") SELECT printf('00000000-0000-4000-8000-%012d', n), 'test', 'PASS', " + time + ", " + time +
                       ", 'bench-1', 'Ada', CASE n % 2 WHEN 0 THEN 'RX-40' ELSE 'RX-41' END, 'COM1',"
                       " printf('GN%06d', n), '', '', 1027, 24577, 'FT232R', '', '', '1.0', '', 1, NULL FROM g"))
        << sql::ErrorText(q).toStdString();
    // Deviation (n * 37 % 100) / 100 %: 0 to 0.99, inside the band.
    ASSERT_TRUE(q.exec("INSERT INTO result_figures (" + sql::FigureColumns() +
                       ") SELECT id, p.position, p.name, CASE p.position WHEN 0 THEN (CAST(substr(id, 25) AS INTEGER)"
                       " * 37 % 100) / 100.0 ELSE p.position END, '%', 2.0, 1.0, 1, 'ok' FROM results,"
                       " (SELECT 0 AS position, 'baud_115200_deviation' AS name UNION ALL SELECT 1, 'baud_300_deviation'"
                       " UNION ALL SELECT 2, 'round_trip' UNION ALL SELECT 3, 'latency_timer') AS p"))
        << sql::ErrorText(q).toStdString();
    q.finish();
    ASSERT_TRUE(db.commit());

    ResultQueries queries(store.ConnectionName());
    const QDateTime from = kT0.addDays(-1), to = kT0.addDays(120);
    // restart() returns the time so far and begins again at zero, so each query is timed by
    // itself. The times are printed before any check, to be seen even when one fails.
    QElapsedTimer took;
    took.start();
    const std::optional<QStringList> names = queries.FigureNames();
    const qint64 namesMs = took.restart();
    const std::optional<FigureDistribution> all = queries.Distribution("baud_115200_deviation", from, to);
    const qint64 allMs = took.restart();
    const std::optional<FigureDistribution> day = queries.Distribution("baud_115200_deviation", kT0, kT0.addDays(1));
    const qint64 dayMs = took.elapsed();
    std::cout << "figure names: " << namesMs << " ms, distribution of 100 000: " << allMs
              << " ms, of a day: " << dayMs << " ms\n";
    ASSERT_TRUE(names && all && day) << queries.LastError().toStdString();
    EXPECT_EQ(*names, (QStringList{"baud_115200_deviation", "baud_300_deviation", "latency_timer", "round_trip"}));
    EXPECT_EQ(all->count, kRecords);
    // Every record has to land in exactly one bin; a value lost at an edge or counted twice would
    // change the sum.
    qint64 binned = 0;
    for (const FigureBin& b : all->bins)
        binned += b.count;
    EXPECT_EQ(binned, kRecords);
    // The call gave no number of bins, so this is the default. Since 37 and 100 share no factor,
    // each value from 0.00 to 0.99 occurs equally often, a thousand times, and the first bin holds
    // 0.00 to 0.04: 5000 records.
    EXPECT_EQ(all->bins.size(), 20);
    EXPECT_EQ(all->bins.front().count, kRecords / 20) << "0.00 to 0.0495: five values of each hundred";

    // The first day's lot of RX-40 (its records until midnight UTC) against the values made for it.
    const int untilMidnight = 16 * 3600;
    double sum = 0;
    int count = 0;
    // Steps of two pick the even numbers, RX-40's. The last one before midnight is 668, at 57448
    // of 57600 seconds, which makes 335 boards.
    for (int n = 0; n * kSpacing < untilMidnight; n += 2) {
        sum += (n * 37 % 100) / 100.0;
        ++count;
    }
    // The period runs 24 hours from 08:00 and so touches two UTC dates; the first lot is the one
    // of the first date.
    ASSERT_FALSE(day->lots.isEmpty());
    EXPECT_EQ(day->lots[0].model, "RX-40");
    EXPECT_EQ(day->lots[0].count, count);
    EXPECT_NEAR(day->lots[0].mean, sum / count, 1e-9);
    // The limits are loose enough for a slow machine, yet a day's query that had to read all the
    // records would be likely to miss its 250 ms.
    EXPECT_LT(dayMs, 250);
    EXPECT_LT(namesMs + allMs, 5000);
}

}  // namespace
}  // namespace varnel::results
