// The results view's queries on the station's own store.
#include <QElapsedTimer>
#include <QHash>
#include <QJsonValue>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "knowndata.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {
namespace {

// Checks the counts, failure lists, searches and exports made from stored results against figures
// worked out separately. The query tests each fill a store in a temporary folder and then open
// ResultQueries on that store's connection name, so the data must be written and the store must
// stay alive while queries run. The export tests need no store: they hand one record at a time to
// ToCsv and ToJson and compare the text. The last two tests share a fixture that builds 100 000
// rows by one rule twice, in memory and in SQL, so the two versions of the rule must be changed
// together.
TEST(ResultQueriesTest, KnownDayOnTheStationsStore)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // ASSERT_TRUE returns from the lambda only, not from the test: a failed write marks the test
    // as failed, but the figures below are still compared.
    testing::WriteKnownData([&](const ResultRecord& r) { ASSERT_TRUE(store.Write(r).stored); });
    ResultQueries q(store.ConnectionName());
    testing::ExpectKnownFigures(q);
}

TEST(ResultQueriesTest, SlotFilterAndYieldPerSlotOnTheStationsStore)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // The written records are kept because the expected slot figures are checked against this same
    // list.
    const QList<ResultRecord> written = testing::SlotData();
    for (const ResultRecord& r : written)
        ASSERT_TRUE(store.Write(r).stored);
    ResultQueries q(store.ConnectionName());
    testing::ExpectSlotFigures(q, written);
}

// A test the station could not run (COM port missing, board not opened)
// tested no board: it counts neither as a test nor as a failure.
TEST(ResultQueriesTest, StationFaultsAreNoTests)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    const QDateTime t0 = testing::KnownDayStart();
    // Ten seconds into the day, so the record lies inside the counted period and only its verdict
    // can keep it out of the figures.
    ResultRecord notRun = testing::TestRecord("", t0.addSecs(10));
    notRun.verdict = kVerdictError;
    notRun.steps.clear();
    ASSERT_TRUE(store.Write(notRun).stored);
    ASSERT_TRUE(store.Write(testing::TestRecord("VSF00001", t0.addSecs(20))).stored);
    ResultQueries q(store.ConnectionName());
    const std::optional<PeriodCounts> day = q.Counts(t0, t0.addDays(1));
    ASSERT_TRUE(day.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(day->tested, 1);
    EXPECT_EQ(day->failed, 0);
    EXPECT_EQ(day->boards, 1);
    EXPECT_EQ(day->retests, 0);
    // One board, passed at its first test: 1 of 1. Were the station fault counted as a failed
    // board, this would be 1 of 2, or 50.
    EXPECT_DOUBLE_EQ(day->FirstPassYield(), 100.0);
}

// Board texts come from EEPROMs and profiles: one that a spreadsheet would
// take for a formula is exported as text, with a leading quote; JSON keeps it.
TEST(ResultExportTest, CsvCellsThatBeginLikeAFormulaAreQuotedAsText)
{
    // Each pair is the text and its CSV cell. The apostrophe goes in front first, then the usual
    // CSV quoting applies to the result: =a,b becomes '=a,b and is wrapped in double quotes for
    // its comma. A tab needs the apostrophe but no wrapping, and a leading space keeps a following
    // = from counting.
    const std::pair<QString, QString> cases[] = {
        {"=1+2", "'=1+2"},
        {"+1", "'+1"},
        {"-1+cmd|' /C calc'!A0", "'-1+cmd|' /C calc'!A0"},
        {"@SUM(A1:A2)", "'@SUM(A1:A2)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},            // quoted for its line break as well
        {"=HYPERLINK(\"a\",\"b\")", "\"'=HYPERLINK(\"\"a\"\",\"\"b\"\")\""},
        {"=a,b", "\"'=a,b\""},
        {"USB Serial", "USB Serial"},
        {"a=b-c", "a=b-c"},                   // only the beginning counts
        {" =1", " =1"},
        {"", ""},
    };
    for (const auto& [description, cell] : cases) {
        SCOPED_TRACE(description.toStdString());
        ResultRecord r = testing::ProgramRecord("VSX00001", testing::KnownDayStart());
        r.description = description;
        r.manufacturer = description;
        const QString csv = QString::fromUtf8(ToCsv({r}));
        // The header holds no line break, so the first CRLF ends it and the rest is the record's
        // row, even where a cell contains a lone CR.
        const QString row = csv.mid(csv.indexOf("\r\n") + 2);
        // description, manufacturer, vid: the cell twice, then the number as it is.
        EXPECT_TRUE(row.contains(u',' + cell + u',' + cell + QStringLiteral(",1027,"))) << row.toStdString();
        const QJsonObject json = QJsonDocument::fromJson(ToJson({r})).array()[0].toObject();
        EXPECT_EQ(json["description"].toString(), description);
    }
}

// Slot and run group go after the columns of earlier exports, so that a
// sheet reading columns by place reads the same ones; unknown is empty in
// CSV and null in JSON.
TEST(ResultExportTest, SlotAndRunGroupComeLastAndUnknownOnesAreEmpty)
{
    struct Case {
        int slot;
        QString group;
        const char* csvEnd;  // failed steps, slot, run group
        QJsonValue jsonSlot;
        QJsonValue jsonGroup;
    };
    // TestRecord is told to fail step 3, which puts Activate RTS in failed_steps and gives each
    // row ending a fixed start. The last case shows that a run group beginning like a formula gets
    // the apostrophe in CSV but stays as it is in JSON.
    const Case cases[] = {
        {3, "run-a", ",Activate RTS,3,run-a", 3, "run-a"},
        {8, "", ",Activate RTS,8,", 8, QJsonValue()},
        {kSlotUnknown, "", ",Activate RTS,,", QJsonValue(), QJsonValue()},
        {kSlotUnknown, "=run", ",Activate RTS,,'=run", QJsonValue(), "=run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.csvEnd);
        ResultRecord r = testing::TestRecord("VSX00001", testing::KnownDayStart(), 3);
        r.slot = c.slot;
        r.runGroup = c.group;
        // Empty parts are skipped so that a CRLF after the last row does not count as a third
        // line.
        const QStringList lines = QString::fromUtf8(ToCsv({r})).split("\r\n", Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2);
        const QStringList header = lines[0].split(u',');
        EXPECT_EQ(header.size(), 22);
        EXPECT_EQ(header.indexOf("log_row"), 18);
        // The places 19 to 21 are compared as a whole, so a column put between these three, or
        // added after them, fails here.
        EXPECT_EQ(header.mid(19), (QStringList{"failed_steps", "slot", "run_group"}));
        EXPECT_TRUE(lines[1].endsWith(c.csvEnd)) << lines[1].toStdString();
        const QJsonObject json = QJsonDocument::fromJson(ToJson({r})).array()[0].toObject();
        // A missing key would give an undefined value, which is not equal to the null of
        // QJsonValue(). The key must therefore be there even when the slot is unknown.
        EXPECT_EQ(json.value("slot"), c.jsonSlot);
        EXPECT_EQ(json.value("run_group"), c.jsonGroup);
        EXPECT_EQ(json["serial"].toString(), "VSX00001");
    }
}

TEST(ResultQueriesTest, TodayIsTheLocalDayAroundNow)
{
    // The last second of a day, given in local time: the period must still begin at that day's
    // midnight and end at the next one.
    const QDateTime now = QDateTime(QDate(2024, 3, 5), QTime(23, 59, 59));
    const auto [from, to] = ResultQueries::Today(now);
    EXPECT_EQ(from, QDateTime(QDate(2024, 3, 5), QTime(0, 0)));
    EXPECT_EQ(to, QDateTime(QDate(2024, 3, 6), QTime(0, 0)));
}

// 100 000 generated records: a board programmed every 9 seconds for a little
// more than four days, then tested; every ninth fails a check (a different one
// from board to board) and passes its retest, every fiftieth fails programming.
// SQLite makes the rows itself; the expected figures are worked out here from
// the same rule, record by record.
class HundredThousandRecords : public ::testing::Test {
protected:
    // One expected record. The fields are filled by place in SetUp, so their order matters.
    // failingStep is 0 except on a board's failed first test; a failed programming leaves it 0
    // too.
    struct Gen {
        bool test = false;
        bool pass = true;
        QString serial;
        qint64 at = 0;  // seconds since 1970
        int failingStep = 0;
    };

    static constexpr int kRecords = 100000;

    // Boards 7, 57, 107 and so on. Such a board gets no test, so this rule wins where both apply:
    // board 157 also fits the failing-check rule but has just its programming record.
    static bool ProgrammingFails(qint64 board) { return board % 50 == 7; }
    // Steps count from 1, and 0 means that no check fails. Board 4 fails step 1, board 13 step 2
    // (13 / 9 = 1), board 103 step 12, and board 112 starts again at step 1.
    static int FailingStep(qint64 board) { return board % 9 == 4 ? board / 9 % 12 + 1 : 0; }

    void SetUp() override
    {
        const qint64 t0 = testing::KnownDayStart().toSecsSinceEpoch();
        qint64 boards = 0;
        for (; records.size() < kRecords; ++boards) {
            const QString serial = QStringLiteral("VS%1").arg(boards, 6, 10, QLatin1Char('0'));
            const qint64 at = t0 + boards * 9;
            records.append({false, !ProgrammingFails(boards), serial, at});
            if (ProgrammingFails(boards))
                continue;
            const int failing = FailingStep(boards);
            records.append({true, failing == 0, serial, at + 3, failing});
            if (failing)
                records.append({true, true, serial, at + 6});
        }
        // The last board can take the list past the wanted number. The SQL cuts the same tail with
        // n < kRecords, since its numbering by board and seq follows the order of appending here.
        records.resize(kRecords);

        store = std::make_unique<ResultStore>(dir.path());
        ASSERT_TRUE(store->IsOpen());
        QSqlDatabase db = store->Database();
        // Generated data need not survive a power cut; waiting for the disk would only slow the test.
        ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA synchronous = OFF"));
        ASSERT_TRUE(db.transaction());
        QSqlQuery q(db);
        // Built by concatenation: QString::arg would take printf's "%01" for its own.
        const QString time = "strftime('%Y-%m-%dT%H:%M:%S', " + QString::number(t0) +
                             " + 9 * b + 3 * seq, 'unixepoch') || '.000Z'";
        // seq is 0 for programming, 1 for the first test and 2 for the retest, which gives the
        // offsets of 0, 3 and 6 seconds used above. The selected values go in by place, so they
        // must match sql::ResultColumns() in number and order.
        ASSERT_TRUE(q.exec(
            "WITH RECURSIVE boards (b) AS (SELECT 0 UNION ALL SELECT b + 1 FROM boards WHERE b + 1 < " +
            QString::number(boards) +
            "), rows (b, seq) AS (SELECT b, 0 FROM boards"
            "  UNION ALL SELECT b, 1 FROM boards WHERE b % 50 <> 7"
            "  UNION ALL SELECT b, 2 FROM boards WHERE b % 50 <> 7 AND b % 9 = 4),"
            " numbered AS (SELECT b, seq, ROW_NUMBER() OVER (ORDER BY b, seq) - 1 AS n FROM rows)"
            " INSERT INTO results (" + sql::ResultColumns() + ")"
            " SELECT printf('00000000-0000-4000-8000-%012d', n), CASE seq WHEN 0 THEN 'program' ELSE 'test' END,"
            "  CASE WHEN seq = 0 AND b % 50 = 7 OR seq = 1 AND b % 9 = 4 THEN 'FAIL' ELSE 'PASS' END, " +
            time + ", " + time +
            ", 'bench-1', 'Ada', 'RX-40', 'COM1', printf('VS%06d', b), 'USB Serial', 'Varnel',"
            "  1027, 24577, 'FT232R', '/opt/station/default.ini', '', '1.0', '', 1, NULL"
            " FROM numbered WHERE n < " + QString::number(kRecords)))
            << sql::ErrorText(q).toStdString();
        QStringList names;
        for (int i = 0; i < testing::StepNames().size(); ++i)
            names << QStringLiteral("(%1, '%2')").arg(i + 1).arg(testing::StepNames()[i]);
        // Every test gets one row per check. The board number is read back from the serial:
        // VS000013 gives 13, and 13 / 9 % 12 + 1 marks step 2 as failed, as FailingStep does. A
        // retest has the verdict PASS, so all its checks are ok.
        ASSERT_TRUE(q.exec("WITH names (step, name) AS (VALUES " + names.join(", ") +
                           ") INSERT INTO result_steps (result_id, step, name, ok, duration_ms)"
                           " SELECT r.id, n.step, n.name,"
                           "  CASE WHEN r.verdict = 'FAIL' AND n.step = CAST(substr(r.serial, 3) AS INTEGER) / 9 % 12 + 1"
                           "  THEN 0 ELSE 1 END, 40"
                           " FROM results r CROSS JOIN names n WHERE r.kind = 'test'"))
            << sql::ErrorText(q).toStdString();
        q.finish();
        ASSERT_TRUE(db.commit());
        // Rows inserted directly, without Write, also count as waiting for the server, so this
        // confirms that the whole set is in the store.
        ASSERT_EQ(store->WaitingForServer(), kRecords);
    }

    // Declared before the store so that it is destroyed after it: the database is closed before
    // its folder is removed.
    QTemporaryDir dir;
    std::unique_ptr<ResultStore> store;
    QList<Gen> records;
};

TEST_F(HundredThousandRecords, CountsAndFailuresByCheckMatchTheRecords)
{
    // The second day: boards at its edges have records on both sides.
    const QDateTime from = testing::KnownDayStart().addDays(1);
    const QDateTime to = from.addDays(1);
    PeriodCounts expected;
    std::map<int, qint64> failuresByStep;
    QHash<QString, bool> firstTestPassed;
    for (const Gen& g : records) {
        // The start belongs to the period and the end does not, so a record exactly at midnight
        // counts in one day only.
        if (g.at < from.toSecsSinceEpoch() || g.at >= to.toSecsSinceEpoch())
            continue;
        const bool pass = g.pass;
        if (!g.test) {
            (pass ? expected.programmed : expected.programmingFailed)++;
            continue;
        }
        // Board 13 shows the rule: its FAIL and its later PASS make two tests, one passed and one
        // failed, but one board, one retest and no first pass.
        expected.tested++;
        (pass ? expected.passed : expected.failed)++;
        if (g.failingStep)
            failuresByStep[g.failingStep]++;
        if (!firstTestPassed.contains(g.serial))
            firstTestPassed.insert(g.serial, pass);  // records are in time order
    }
    expected.boards = firstTestPassed.size();
    expected.firstPassPassed = std::count(firstTestPassed.cbegin(), firstTestPassed.cend(), true);
    expected.retests = expected.tested - expected.boards;
    // Makes sure that the chosen day holds retests and failed programmings; without them, the
    // comparison below would prove nothing about those figures.
    ASSERT_GT(expected.retests, 0);
    ASSERT_GT(expected.programmingFailed, 0);

    ResultQueries q(store->ConnectionName());
    QElapsedTimer timer;
    timer.start();
    const std::optional<PeriodCounts> counts = q.Counts(from, to);
    const qint64 countsMs = timer.restart();
    const auto failures = q.FailuresByCheck(from, to);
    const qint64 failuresMs = timer.elapsed();
    std::cout << "counts of a day: " << countsMs << " ms, failures by check: " << failuresMs << " ms\n";
    ASSERT_TRUE(counts.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(*counts, expected);

    ASSERT_TRUE(failures.has_value()) << q.LastError().toStdString();
    // Each of the 12 checks fails on some board of this day, so all must be listed.
    ASSERT_EQ(failures->size(), 12);
    // Starts at the first count, so the loop checks that counts never rise from one entry to the
    // next. Equal counts may stand in any order.
    qint64 previous = failures->front().count;
    for (const CheckFailures& f : *failures) {
        EXPECT_EQ(f.count, failuresByStep[f.step]) << f.step;
        EXPECT_EQ(f.name, testing::StepNames()[f.step - 1]);
        EXPECT_LE(f.count, previous);
        previous = f.count;
    }
}

TEST_F(HundredThousandRecords, SearchBySerialAnswersWithin100ms)
{
    ResultQueries q(store->ConnectionName());
    const Gen& board = records[kRecords / 2];
    RecordFilter filter;
    filter.serial = board.serial;
    QElapsedTimer timer;
    timer.start();
    const auto found = q.Records(filter, true);
    const qint64 searchMs = timer.restart();
    const auto history = q.History(board.serial);
    const qint64 historyMs = timer.restart();
    filter.serial = board.serial.left(6);  // the beginning of a serial: 36 boards or so
    const auto prefix = q.Records(filter);
    const qint64 prefixMs = timer.restart();
    const auto newestPage = q.Records(RecordFilter{});
    const qint64 pageMs = timer.elapsed();
    std::cout << "search: " << searchMs << " ms, history: " << historyMs << " ms, prefix: " << prefixMs
              << " ms, newest page: " << pageMs << " ms\n";

    ASSERT_TRUE(found.has_value()) << q.LastError().toStdString();
    // One record for a board whose programming failed, two for one that passed, three for one that
    // was retested.
    const qint64 expected = std::count_if(records.cbegin(), records.cend(),
                                          [&](const Gen& g) { return g.serial == board.serial; });
    EXPECT_EQ(found->size(), expected);
    EXPECT_EQ(history->size(), expected);
    EXPECT_FALSE(prefix->isEmpty());
    for (const ResultRecord& r : *prefix)
        EXPECT_TRUE(r.serial.startsWith(filter.serial));
    // A board's offsets of 0, 3 and 6 seconds stay below the 9 seconds between boards, so times
    // rise throughout the list and its last record is the newest.
    EXPECT_EQ(newestPage->front().finishedUtc, IsoUtc(QDateTime::fromSecsSinceEpoch(records.back().at)));
    EXPECT_LT(searchMs, 100);
    EXPECT_LT(historyMs, 100);
    EXPECT_LT(prefixMs, 100);
    EXPECT_LT(pageMs, 100);
}

}  // namespace
}  // namespace varnel::results
