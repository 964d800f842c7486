// The station's records in the results store on the simulated bench: what a
// programming and a fixture test write, the serial ledger, a store that cannot
// be written, the results view, and forwarding to a shared server.
#include <gtest/gtest.h>

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QDateEdit>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTableView>
#include <QTableWidget>
#include <QTreeWidget>

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/ResultsView.h"
#include "app/results_hooks.h"
#include "cli/options.h"
#include "cli/station.h"
#include "results/forwarder.h"
#include "results/knowndata.h"
#include "results/pgcluster.h"
#include "results/queries.h"
#include "results/sqlcolumns.h"
#include "results/stall.h"
#include "results/store.h"
#include "results_station.h"
#include "sim/SimBench.h"
#include "support.h"

// Drives the station on a simulated bench and checks what each programming or fixture test leaves
// behind: a record in the store, a row in the log, a serial in the ledger and lines in the memo.
// Time comes from a simulated clock, so timestamps, serials and durations can be compared exactly.
// Other cases fill a store directly and read it through ResultsView, which loads in the
// background: after a change of date, slot or search, WaitLoaded has to come before its figures
// are read. The last cases follow records to a PostgreSQL server and through headless runs.
TEST_F(ResultsStationTest, ProgrammingAndTestsAreStoredWithTheirStepsAfterTheLogRow)
{
    Start();
    Program();
    ASSERT_EQ(DeviceSerial(), "VSKJZL8J");
    QList<ResultRecord> records = Records();
    ASSERT_EQ(records.size(), 1);
    const ResultRecord& p = records[0];
    EXPECT_EQ(p.kind, "program");
    EXPECT_EQ(p.verdict, "PASS");
    EXPECT_EQ(p.serial, "VSKJZL8J");
    EXPECT_EQ(p.station, "bench-7");
    EXPECT_EQ(p.operatorName, "Ada");
    EXPECT_EQ(p.manufacturer, "Varnel");
    EXPECT_EQ(p.vid, 0x0403);
    EXPECT_EQ(p.chip, "FT232R");
    EXPECT_EQ(p.model, "RX-40");
    EXPECT_EQ(p.profilePath.toStdString(), dir + "default.ini");
    // The digest is taken over these exact bytes, CRLF line ends and the closing blank line
    // included, so rewriting the section with other line ends changes the expected value.
    EXPECT_EQ(p.profileSha256, Sha256Hex(QByteArray::fromStdString("[FTDI]\r\nManufacturerString=Varnel\r\n"
                                                                   "ManufacturerID=VS\r\n\r\n")));
    EXPECT_FALSE(p.softwareVersion.isEmpty());
    // The clock stands still except for simulated waits, so the end time can be worked out: 8E1
    // puts 11 bits on the wire for a byte, 32 bytes make 352 bits, and 352 / 115200 s is about 3
    // ms, which on top of the 400 ms reset gives .403.
    EXPECT_EQ(p.startedUtc, "2009-05-21T09:05:07.000Z");
    // After the verification's port reset (400 ms) and its 8E1 loopback (16 bytes each way at 115200).
    EXPECT_EQ(p.finishedUtc, "2009-05-21T09:05:07.403Z");
    EXPECT_TRUE(p.steps.isEmpty());
    EXPECT_EQ(p.logRow.toStdString(), LogRows().back());
    EXPECT_EQ(Ledger()["VSKJZL8J"], "programmed");

    // One fault and the steps it must make fail. The fault is a function because it has to be
    // applied after the fixture is reset for its case; an empty failing list means the verdict
    // must be PASS.
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::vector<std::string> failing;
    };
    // A fault may reach beyond its own check: the open CTS link also fails both data steps. The
    // changed byte is counted over the whole test, so 16 + 200 skips the 16 bytes sent at 300 baud
    // and lands in the data of the 115200 step alone.
    const Case cases[] = {
        {"good board", [] {}, {}},
        {"DTR stuck active",
         [&] { bench.Fixture().links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::StuckActive; },
         {"Deactivate DTR"}},
        {"CTS open", [&] { bench.Fixture().links[static_cast<int>(Link::PortRtsToDeviceCts)] = LinkFault::Open; },
         {"Activate CTS", "Tx at 300 Baud", "Tx at 115200 Baud"}},
        {"one byte changed", [&] { bench.Fixture().changeByteAt = 16 + 200; }, {"Tx at 115200 Baud"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: assigning {} drops the previous case's fault, so the board is placed
        // and the new fault set only afterwards. With the reset last, the case would run on a good
        // fixture.
        bench.Fixture() = {};
        bench.PlaceInFixture(board, kPort);
        c.fault();
        // A minute between the tests gives each a later start, so the record at the front of the
        // newest-first list is the one of this case.
        clock->AdvanceMs(60000);
        // Taken from the simulated monotonic clock around the whole test, this is the upper bound
        // for the sum of the step durations checked below.
        const std::int64_t before = clock->MonotonicNs();
        Test();
        const std::int64_t testMs = (clock->MonotonicNs() - before) / 1000000;

        records = Records();
        // The reference points into records, which is replaced on each pass, so it has to be bound
        // after the new list is read. The pointers that figure() returns below depend on the same
        // list.
        const ResultRecord& r = records.front();
        EXPECT_EQ(r.kind, "test");
        EXPECT_EQ(r.verdict, c.failing.empty() ? "PASS" : "FAIL");
        EXPECT_EQ(r.logRow.toStdString(), LogRows().back()) << "the row as the log holds it";
        EXPECT_EQ(r.serial, "VSKJZL8J");
        EXPECT_EQ(r.comPort, "COM3");
        EXPECT_EQ(r.chip, "FT232R");
        EXPECT_EQ(r.station, "bench-7");
        EXPECT_LT(r.startedUtc, r.finishedUtc);
        // An ASSERT rather than an EXPECT, because the loop and the checks after it index the
        // steps up to 11.
        ASSERT_EQ(r.steps.size(), 12);
        std::int64_t total = 0;
        for (int i = 0; i < 12; ++i) {
            const ResultStep& s = r.steps[i];
            EXPECT_EQ(s.step, i + 1);
            EXPECT_EQ(s.name, kSteps[i]);
            const bool fails = std::find(c.failing.begin(), c.failing.end(), kSteps[i]) != c.failing.end();
            EXPECT_EQ(s.ok, !fails) << kSteps[i];
            total += s.durationMs;
        }
        // Each modem check waits 50 ms before it reads; the data steps take their wire time.
        EXPECT_GE(r.steps[0].durationMs, 50);
        // Index 9 is step 10. Even at 10 bits a byte, 16 bytes are 160 bits, and 160 / 300 s is
        // 533 ms for one direction, so the bound of 500 ms leaves room for rounding.
        EXPECT_GE(r.steps[9].durationMs, 500) << "16 bytes each way at 300 baud";
        EXPECT_LE(total, testMs);
        // The figures measured beside the checks are stored with the record.
        auto figure = [&](const QString& name) -> const varnel::results::ResultFigure* {
            for (const auto& f : r.figures)
                if (f.name == name)
                    return &f;
            return nullptr;
        };
        // A missing figure comes back as nullptr, so its presence is asserted before the limit is
        // read through the pointer.
        ASSERT_NE(figure("baud_115200_deviation"), nullptr) << r.figures.size() << " figures stored";
        if (c.failing.empty()) {
            for (const auto& f : r.figures)
                EXPECT_NE(f.outcome, "fail") << f.name.toStdString();
            EXPECT_EQ(figure("baud_115200_deviation")->limit, 2.0);
        }
        // The case is picked by its text, which therefore has to stay the same as in the table
        // above. The stuck line must show up twice: as a failed step and as a failed figure.
        if (std::string(c.what) == "DTR stuck active") {
            ASSERT_NE(figure("line_dtr_missed"), nullptr);
            EXPECT_EQ(figure("line_dtr_missed")->outcome, "fail");
        }
    }
    // One programming and four tests.
    EXPECT_EQ(Records().size(), 5);
    const std::vector<std::string> memo = MemoLines();
    EXPECT_EQ(std::count_if(memo.begin(), memo.end(),
                            [](const std::string& l) { return l.rfind("Result not stored", 0) == 0; }),
              0);
}

// Serials follow the clock, one step of the last character per second: kNow gives J, and kNow + 10
// gives T, ten letters on. A serial already in the ledger is passed over for the next free one,
// which is why several programmings in the same second get J, K, L and so on without the clock
// being moved.
TEST_F(ResultsStationTest, LedgerKeepsSerialsApartWithinASecondAndAcrossARestart)
{
    Start();
    Program();
    EXPECT_EQ(DeviceSerial(), "VSKJZL8J");
    Program();  // same second: the next second's serial, at once
    EXPECT_EQ(DeviceSerial(), "VSKJZL8K");
    // Reserving moves the serial ahead, not the clock. The two programmings take about 0.4 s of
    // simulated time each, so together they still end within the second they began in.
    EXPECT_EQ(varnel::CurrentClock().UnixTime(), kNow) << "no waiting";

    // A programming that fails keeps its serial; so does one whose device did not open.
    bench.Faults(board).eeProgramFails = true;
    Program();
    bench.Faults(board).eeProgramFails = false;
    bench.Faults(board).heldElsewhere = true;
    Program();
    bench.Faults(board).heldElsewhere = false;

    Restart();  // the same second again, in a new run
    Program();
    // J and K are programmed, L went to the failed write and M to the device that did not open, so
    // N is the next free one. The new run can know this only from the ledger kept on disk.
    EXPECT_EQ(DeviceSerial(), "VSKJZL8N");
    clock->SetUnixTime(kNow + 10);
    Program();
    EXPECT_EQ(DeviceSerial(), "VSKJZL8T");

    EXPECT_EQ(Ledger(), (std::map<std::string, std::string>{{"VSKJZL8J", "programmed"},
                                                            {"VSKJZL8K", "programmed"},
                                                            {"VSKJZL8L", "failed"},
                                                            {"VSKJZL8M", "failed"},
                                                            {"VSKJZL8N", "programmed"},
                                                            {"VSKJZL8T", "programmed"}}));
    // Rows as before: one per programming that opened its device.
    const std::vector<std::string> rows = Rows();
    ASSERT_EQ(rows.size(), 5u);
    // The row has fixed columns: the time is padded to 20 characters, the serial to 10 and the
    // verdict to 6, so the first 36 characters hold all three.
    EXPECT_EQ(rows[2].substr(0, 36), "2009-5-21,9:5:7     VSKJZL8L  FAIL  ");
    // The port resets of the programmings before it took the clock into the next second.
    EXPECT_EQ(rows[3].substr(0, 30), "2009-5-21,9:5:8     VSKJZL8N  ");
    // A record for each, the one whose device did not open an ERROR naming no serial.
    const QList<ResultRecord> records = Records();
    // One more than the log rows: the programming whose device was held elsewhere left no row but
    // does leave a record. Its serial M is still marked failed in the ledger, although the record
    // itself names none.
    ASSERT_EQ(records.size(), 6);
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const ResultRecord& r) { return r.verdict == "ERROR" && r.serial.isEmpty(); }),
              1);
}

TEST_F(ResultsStationTest, AStoreThatCannotBeWrittenLeavesVerdictAndLogAlone)
{
    // Allowed to program without a ledger: the serial of the second, said so.
    testsupport::WriteFile(dir + "default.ini", kSettings + "[Results]\r\nRequireLedger=0\r\n");
    // A folder under the store's file name keeps the database from being opened. It has to be
    // there before Start, which would otherwise find the name free.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir + ResultStore::kFileName)));
    const std::string reason = dir + ResultStore::kFileName + " is a folder";
    const std::string line = "Result not stored: " + reason;
    Start();
    // Clearing drops the lines written at start-up, so the list compared below holds the
    // programming's own lines alone.
    form->Memo1->clear();

    Program();
    // The order shows when the store is needed: once before the programming, to reserve the
    // serial, and once after it, to keep the record. Neither failure changes the OK in between.
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Serial not reserved in the ledger: " + reason,
                                                     "Programming EEPROM... OK", line}));
    EXPECT_EQ(form->Panel1->text(), "Programming EEPROM");
    EXPECT_EQ(DeviceSerial(), "VSKJZL8J");
    // Without a ledger the run's own check keeps serials apart, by waiting.
    Program();
    EXPECT_EQ(DeviceSerial(), "VSKJZL8K");
    // One second later, unlike the run with a ledger, where the second serial was handed out with
    // the clock still at kNow.
    EXPECT_EQ(varnel::CurrentClock().UnixTime(), kNow + 1);

    form->Memo1->clear();
    bench.Fixture().links[static_cast<int>(Link::DeviceRtsToPortCts)] = LinkFault::Open;
    Test();
    std::vector<std::string> memo = MemoLines();
    ASSERT_EQ(memo.size(), 15u);  // the thirteen lines, the missed RTS change's figure, the store's
    EXPECT_EQ(memo[13], "line_rts_missed 1 exceeds limit 0");
    EXPECT_EQ(memo.back(), line);
    EXPECT_EQ(form->Panel1->text(), "Test failed");
    EXPECT_EQ(form->StatusBar->PanelText(), "Test finished with errors");
    EXPECT_EQ(form->results()->StatusLabel()->text(), "Results: not stored");

    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 3u);
    // Skips the 20 characters of the time and compares the serial and the verdict, padded to 10
    // and 6 characters.
    EXPECT_EQ(rows[0].substr(20, 16), "VSKJZL8J  PASS  ");
    EXPECT_EQ(rows[1].substr(0, 36), "2009-5-21,9:5:8     VSKJZL8K  PASS  ");
    EXPECT_EQ(rows[2].substr(20, 16), "VSKJZL8K  FAIL  ");
}

namespace {

// The results view over a store with 100 000 generated records in the weeks
// before the known day, whose figures are worked out by hand.
class ResultsViewTest : public ::testing::Test {
protected:
    // The expected figures are derived from this number, so it should stay even: two records make
    // a board, which gives 50 000 programmings and 50 000 tests. At 10 seconds apart they cover 1
    // 000 000 s, about eleven and a half days.
    static constexpr int kGenerated = 100000;

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        store = std::make_unique<ResultStore>(dir.path());
        ASSERT_TRUE(store->IsOpen()) << store->OpenError().toStdString();
        QSqlDatabase db = store->Database();
        ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA synchronous = OFF"));  // generated data need not survive a power cut
        // One transaction around the bulk inserts, so SQLite commits once instead of after each
        // statement.
        ASSERT_TRUE(db.transaction());
        QSqlQuery q(db);
        // Record n: board n / 2, a programming then a test, one every 10 seconds,
        // ending a day before the known day; every seventh test fails "Activate RTS".
        const qint64 t0 = varnel::results::testing::KnownDayStart().addDays(-1).toSecsSinceEpoch() - 10 * kGenerated;
        // Builds the same text form as the station's own records, with milliseconds and Z, so that
        // generated and known times compare and sort correctly as strings.
        const QString time = "strftime('%Y-%m-%dT%H:%M:%S', " + QString::number(t0) + " + 10 * n, 'unixepoch') || '.000Z'";
        // The values are matched to sql::ResultColumns() by position, so a column added there
        // needs a value here at the same place. FAIL falls on n = 13, 27, 41 and so on, which are
        // odd and therefore tests: the seventh, the fourteenth, the twenty-first. The division n /
        // 2 drops the remainder, so n = 50000 and n = 50001 share the serial GN025000.
        ASSERT_TRUE(q.exec("WITH RECURSIVE g (n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n + 1 < " +
                           QString::number(kGenerated) + ") INSERT INTO results (" + sql::ResultColumns() +
                           ") SELECT printf('00000000-0000-4000-8000-%012d', n),"
                           " CASE n % 2 WHEN 0 THEN 'program' ELSE 'test' END,"
                           " CASE WHEN n % 14 = 13 THEN 'FAIL' ELSE 'PASS' END, " + time + ", " + time +
                           ", 'bench-1', 'Ada', 'RX-40', 'COM1', printf('GN%06d', n / 2), 'USB Serial', 'Varnel',"
                           " 1027, 24577, 'FT232R', '/opt/station/default.ini', '', '1.0', '', 1, NULL FROM g"))
            << sql::ErrorText(q).toStdString();
        // This has to run before the known data is written: it selects all tests in the table and
        // would otherwise add a step 3 to the known ones too, and their failure counts would no
        // longer hold.
        ASSERT_TRUE(q.exec("INSERT INTO result_steps (result_id, step, name, ok, duration_ms)"
                           " SELECT id, 3, 'Activate RTS', CASE verdict WHEN 'FAIL' THEN 0 ELSE 1 END, 50"
                           " FROM results WHERE kind = 'test'"))
            << sql::ErrorText(q).toStdString();
        // Releases the statement so that nothing is left active on the connection when the
        // transaction is committed.
        q.finish();
        ASSERT_TRUE(db.commit());
        // An ASSERT inside the lambda returns from the lambda alone: a failed write marks the test
        // as failed, but the remaining records are still written and SetUp goes on.
        varnel::results::testing::WriteKnownData([&](const ResultRecord& r) { ASSERT_TRUE(store->Write(r).stored); });
        const QDateTime knownNoon = varnel::results::testing::KnownDayStart().addSecs(4 * 3600);
        // What the view calls today comes from this hook, so its column for today falls on the
        // known day whatever the real date is.
        ResultsView::Now = [knownNoon] { return knownNoon.toLocalTime(); };
    }

    // Both hooks are static and outlive the test. A test's SaveDialog captures its local variables
    // by reference, so it must not stay installed; doing it here also covers a test that an ASSERT
    // ends early.
    void TearDown() override
    {
        ResultsView::Now = [] { return QDateTime::currentDateTime(); };
        ResultsView::SaveDialog = nullptr;
    }

    static QString Cell(ResultsView& v, int row, int column) { return v.counts->item(row, column)->text(); }

    // Declared before the store on purpose: members are destroyed in reverse order, so the
    // database is closed before the folder it lies in is removed.
    QTemporaryDir dir;
    std::unique_ptr<ResultStore> store;
};

}  // namespace

TEST_F(ResultsViewTest, KnownDayAmongAHundredThousandRecords)
{
    // With empty server settings the view reads the store in the folder.
    ResultsView view(dir.path(), ServerSettings{});
    EXPECT_FALSE(view.ReadsServer());
    const QDate day = varnel::results::testing::KnownDayStart().toLocalTime().date();
    view.periodFrom->setDate(day);
    view.periodTo->setDate(day);
    ASSERT_TRUE(WaitLoaded(view));

    // Tested, passed, failed, first-pass yield, retests: today (the known day) and the period.
    // The calendar day: board E's failed test at 07:00 is in it, so E's
    // first test of the day failed; board B's test a day later is not.
    for (int column : {0, 1}) {
        SCOPED_TRACE(column);
        // The figures hang together: 4 passed and 5 failed make 9, and five boards have a first
        // test that day, which leaves 9 - 5 = 4 retests. One of the five passed its first test,
        // hence 20.0 %. Both columns agree because the period was set to the known day alone.
        EXPECT_EQ(Cell(view, 0, column), "9");
        EXPECT_EQ(Cell(view, 1, column), "4");
        EXPECT_EQ(Cell(view, 2, column), "5");
        EXPECT_EQ(Cell(view, 3, column), "20.0 %") << "B of A, B, C, E and the board without serial";
        EXPECT_EQ(Cell(view, 4, column), "4");
    }
    ASSERT_EQ(view.failureBars->count(), 4);
    EXPECT_EQ(view.checkAxis->categories(),
              (QStringList{"Activate RTS", "Activate DTR", "Tx at 300 Baud", "Tx at 115200 Baud"}));
    // The bars come with the most frequent failure first, and 2 + 1 + 1 + 1 adds up to the 5
    // failed tests.
    EXPECT_EQ(view.failureBars->at(0), 2);
    for (int i = 1; i < 4; ++i)
        EXPECT_EQ(view.failureBars->at(i), 1);
    // The known data has 14 records; board B's test a day later lies outside the period.
    EXPECT_EQ(view.records->Total(), 13);

    // The board's whole history, its programming first.
    view.OpenHistory("VSC00001");
    // The history is read in the background as well, so the tree can be looked at only after this
    // wait.
    ASSERT_TRUE(WaitLoaded(view));
    ASSERT_NE(view.historyTree, nullptr);
    ASSERT_EQ(view.historyTree->topLevelItemCount(), 4);
    EXPECT_EQ(view.historyTree->topLevelItem(0)->text(1), "Programming");
    EXPECT_EQ(view.historyTree->topLevelItem(1)->childCount(), 12);
    // Children are counted from 0, so child 2 is step 3, "Activate RTS".
    EXPECT_EQ(view.historyTree->topLevelItem(1)->child(2)->text(2), "ERROR");

    // Export of what the list shows.
    view.search->setText("VSC");
    ASSERT_TRUE(WaitLoaded(view));
    ASSERT_EQ(view.records->Total(), 4);
    const QString csvPath = dir.filePath("board-c.csv");
    const QString jsonPath = dir.filePath("board-c.json");
    QStringList captions;
    // The number of calls so far picks the answer: the first gets the CSV path, the second the
    // JSON path, and the third an empty name, which stands for a cancelled dialog.
    ResultsView::SaveDialog = [&](QWidget*, const QString& caption, const QString&) {
        captions << caption;
        return captions.size() == 1 ? csvPath : captions.size() == 2 ? jsonPath : QString();
    };
    view.exportCsv->click();
    view.exportJson->click();
    EXPECT_FALSE(view.Export(false)) << "cancelled";
    ASSERT_TRUE(WaitLoaded(view));
    // The message is still the one of the JSON export, so the cancelled third call did not
    // overwrite it.
    EXPECT_EQ(view.message->text().toStdString(), "4 records exported to " + QDir::toNativeSeparators(jsonPath).toStdString());
    EXPECT_EQ(captions, (QStringList{"Export to CSV", "Export to JSON", "Export to CSV"}));
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    // A header and four records. The file ends with CRLF, and SkipEmptyParts drops the empty piece
    // that would follow it.
    EXPECT_EQ(QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts).size(), 5);
    QFile json(jsonPath);
    ASSERT_TRUE(json.open(QIODevice::ReadOnly));
    EXPECT_EQ(QJsonDocument::fromJson(json.readAll()).array().size(), 4);
}

TEST_F(ResultsViewTest, ListPagesThroughAHundredThousandAndSearchAnswersWithin100ms)
{
    ResultsView view(dir.path(), ServerSettings{});
    view.periodFrom->setDate(QDate(2000, 1, 1));
    view.periodTo->setDate(QDate(2030, 1, 1));
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(view.records->Total(), kGenerated + 14);
    EXPECT_EQ(view.records->rowCount(), ResultRecordsModel::kPage) << "one page fetched";
    ASSERT_TRUE(view.periodCounts.has_value());
    // Half of the generated records are tests, and the known data adds ten: the nine of the known
    // day and board B's a day later, 50010 together.
    EXPECT_EQ(view.periodCounts->tested, kGenerated / 2 + 10);
    qint64 rtsFailures = 0;
    for (const CheckFailures& f : view.failures)
        if (f.name == "Activate RTS")
            rtsFailures = f.count;
    // The integer division is exact here: 100000 / 14 gives 7142, and the last failing record is n
    // = 13 + 14 * 7141 = 99987. With board C's two that makes 7144.
    EXPECT_EQ(rtsFailures, kGenerated / 14 + 2) << "every seventh generated test, and board C twice";

    // Scrolling to the end of the list fetches the next page.
    view.list->scrollToBottom();
    QCoreApplication::processEvents();
    // Whether scrolling alone asks for the page depends on the list having been laid out by then.
    // The request is made by hand only while one page is present, since a further one after the
    // second had arrived would bring a third and break the count below.
    if (view.records->rowCount() == ResultRecordsModel::kPage)
        view.records->fetchMore({});
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(view.records->rowCount(), 2 * ResultRecordsModel::kPage);
    EXPECT_EQ(view.records->Record(0).serial, "VSB00001") << "newest first: board B a day after the known day";

    QElapsedTimer timer;
    timer.start();
    // The time measured runs from the change of the text until the view has finished loading, so
    // it covers any delay before the query as well as the query and the filling of the list.
    view.search->setText("GN025000");
    ASSERT_TRUE(WaitLoaded(view));
    const qint64 searchMs = timer.elapsed();
    std::cout << "search by serial in the view: " << searchMs << " ms\n";
    // The serial belongs to n = 50000, a programming, and n = 50001, the test 10 seconds later;
    // newest first puts the test in row 0.
    EXPECT_EQ(view.records->Total(), 2);
    EXPECT_EQ(view.records->Record(0).kind, "test");
    EXPECT_EQ(view.records->Record(1).kind, "program");
    EXPECT_LT(searchMs, 100);
}

namespace {

QStringList ComboTexts(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Each row of the yield per slot as "slot: tested passed failed yield".
QStringList YieldRows(const ResultsView& view)
{
    QStringList out;
    for (int row = 0; row < view.slotYields->rowCount(); ++row) {
        QStringList cells;
        for (int column = 0; column < view.slotYields->columnCount(); ++column)
            cells << view.slotYields->item(row, column)->text();
        out << cells.front() + ": " + cells.mid(1).join(' ');
    }
    return out;
}

}  // namespace

TEST(ResultsViewSlotsTest, TheSlotFilterNarrowsFiguresListAndExportAndEachSlotShowsItsYield)
{
    QTemporaryDir dir;
    {
        // The inner scope closes this store before the view opens the same folder.
        ResultStore store(dir.path());
        for (const ResultRecord& r : varnel::results::testing::SlotData())
            ASSERT_TRUE(store.Write(r).stored);
    }
    ResultsView view(dir.path(), ServerSettings{});
    const QDate day = varnel::results::testing::KnownDayStart().toLocalTime().date();
    // The clock hook is not set in this test, so the checks keep to the chosen period and leave
    // the column for today alone.
    view.periodFrom->setDate(day);
    view.periodTo->setDate(day);
    ASSERT_TRUE(WaitLoaded(view));

    EXPECT_EQ(ComboTexts(view.slotFilter), (QStringList{"All slots", "Unknown slot", "Slot 1", "Slot 2", "Slot 3"}));
    EXPECT_EQ(view.records->Total(), 11);
    // The tests add up to 2 + 2 + 3 + 2 = 9, so two of the 11 records are programmings, which the
    // rows do not count. In this data the yield equals passed over tested: 1 of 3 gives 33.3 %.
    EXPECT_EQ(YieldRows(view), (QStringList{"Unknown slot: 2 1 1 50.0 %", "Slot 1: 2 2 0 100.0 %",
                                            "Slot 2: 3 1 2 33.3 %", "Slot 3: 2 1 1 50.0 %"}));
    EXPECT_EQ(view.slotYields->horizontalHeaderItem(4)->text(), "Yield");

    // Slot 2: its records, its figures, its failures, its yield alone.
    view.slotFilter->setCurrentIndex(view.slotFilter->findText("Slot 2"));
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(view.ChosenSlot(), 2);
    EXPECT_EQ(view.records->Total(), 4);
    for (int row = 0; row < view.records->rowCount(); ++row)
        EXPECT_EQ(view.records->Record(row).slot, 2);
    ASSERT_TRUE(view.periodCounts.has_value());
    // Three tests and one programming make up the slot's four records, and the two failed tests
    // are the two counted under "Activate CTS" below.
    EXPECT_EQ(view.periodCounts->tested, 3);
    EXPECT_EQ(view.periodCounts->programmed, 1);
    EXPECT_EQ(view.checkAxis->categories(), QStringList{"Activate CTS"});
    EXPECT_EQ(view.failureBars->at(0), 2);
    EXPECT_EQ(YieldRows(view), QStringList{"Slot 2: 3 1 2 33.3 %"});

    // A search by serial keeps the slot; the export writes what the list shows.
    view.search->setText("VSS0000");
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(view.records->Total(), 4);
    const QString csvPath = dir.filePath("slot-2.csv");
    ResultsView::SaveDialog = [&](QWidget*, const QString&, const QString&) { return csvPath; };
    ASSERT_TRUE(view.Export(false));
    // Export returns true before the file is complete; the writing has to be waited for before the
    // file is opened.
    ASSERT_TRUE(WaitLoaded(view));
    // The hook is static and refers to the local csvPath, and this test has no fixture whose
    // TearDown would clear it.
    ResultsView::SaveDialog = nullptr;
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].endsWith(",failed_steps,slot,run_group"));
    EXPECT_TRUE(lines[1].endsWith(",2,run-c")) << lines[1].toStdString();

    // Records whose slot is not known, then all slots again.
    view.search->clear();
    // The search was cleared first because it would go on narrowing the list together with the new
    // slot.
    view.slotFilter->setCurrentIndex(view.slotFilter->findText("Unknown slot"));
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(view.records->Total(), 2);
    EXPECT_EQ(view.periodCounts->tested, 2);
    EXPECT_EQ(YieldRows(view), QStringList{"Unknown slot: 2 1 1 50.0 %"});
    // The chosen slot stays chosen for a period without it.
    view.periodFrom->setDate(day.addDays(1));
    view.periodTo->setDate(day.addDays(1));
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(ComboTexts(view.slotFilter), (QStringList{"All slots", "Unknown slot", "Slot 1"}));
    EXPECT_EQ(view.ChosenSlot(), kSlotUnknown);
    EXPECT_EQ(view.records->Total(), 0);
    EXPECT_TRUE(YieldRows(view).isEmpty());
    // Index 0 is "All slots". Once the unknown slot is no longer the chosen one, the reload drops
    // it from the box, as the day has a single record, a failed test in slot 1.
    view.slotFilter->setCurrentIndex(0);
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(ComboTexts(view.slotFilter), (QStringList{"All slots", "Slot 1"}));
    EXPECT_EQ(view.records->Total(), 1);
    EXPECT_EQ(YieldRows(view), QStringList{"Slot 1: 1 0 1 0.0 %"});
}

TEST_F(ResultsStationTest, ADaysWorkShowsInTheViewWithItsYieldAndFailuresByCheck)
{
    Start();
    // Faults are set last because the reset of the fixture would wipe them. The two minutes keep
    // the start times apart and in order.
    auto next = [&](const std::function<void()>& fault) {
        clock->AdvanceMs(120000);
        bench.Fixture() = {};
        bench.PlaceInFixture(board, kPort);
        fault();
    };
    auto none = [] {};
    auto dtrStuck = [&] { bench.Fixture().links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::StuckActive; };
    auto byteChanged = [&] { bench.Fixture().changeByteAt = 16 + 200; };
    // Board 1 passes; board 2 fails "Deactivate DTR", then passes its retest;
    // board 3 fails "Tx at 115200 Baud"; board 4 fails programming.
    next(none), Program(), next(none), Test();
    // A single simulated board stands for four: each Program writes a new serial, and the figures
    // tell boards apart by serial. The second Test has no Program before it, so the serial stays
    // the same and it counts as a retest.
    next(none), Program(), next(dtrStuck), Test(), next(none), Test();
    next(none), Program(), next(byteChanged), Test();
    // This fault sits with the board and not with the fixture, so it survives the reset in next(),
    // and it has to be taken back by hand afterwards.
    bench.Faults(board).eeProgramFails = true;
    next(none), Program();
    bench.Faults(board).eeProgramFails = false;

    // Without this the view would take today from the real calendar, while the records carry the
    // simulated date.
    ResultsView::Now = [this] { return QDateTime::fromSecsSinceEpoch(clock->NowNs() / 1000000000); };
    form->Results1->trigger();
    ResultsView* view = form->results()->view;
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(view->isVisible());
    ASSERT_TRUE(WaitLoaded(*view));
    ASSERT_TRUE(view->todayCounts.has_value());
    const PeriodCounts& c = *view->todayCounts;
    // Board 1 has one test, board 2 has two and board 3 has one. Board 2 passed only at its
    // retest, so it adds to passed but not to the first-pass yield, which is 1 of 3.
    EXPECT_EQ(c.tested, 4);
    EXPECT_EQ(c.passed, 2);
    EXPECT_EQ(c.failed, 2);
    EXPECT_EQ(c.retests, 1);
    EXPECT_EQ(c.programmed, 3);
    EXPECT_EQ(c.programmingFailed, 1);
    EXPECT_EQ(view->counts->item(3, 0)->text(), "33.3 %") << "one board of three passed at once";
    EXPECT_EQ(view->failures,
              (QList<CheckFailures>{{2, "Deactivate DTR", 1}, {12, "Tx at 115200 Baud", 1}}));
    EXPECT_EQ(view->records->Total(), 8);
    EXPECT_EQ(view->records->Record(0).kind, "program");
    EXPECT_EQ(view->records->Record(0).verdict, "FAIL");

    form->Results1->trigger();  // the same window again
    EXPECT_EQ(form->results()->view, view);
}

TEST_F(ResultsStationTest, RecordsReachTheServerOnceAfterAnOutage)
{
    varnel::results::testing::PgCluster pg;
    // Made but not started: the server is down from the start.
    if (!pg.Init())
        GTEST_SKIP() << "no PostgreSQL cluster: " << pg.Error().toStdString();
    testsupport::WriteFile(dir + "default.ini",
                           kSettings + "[Results]\r\nServer=" + pg.Connection().toStdString() + "\r\n");
    Start();
    ResultForwarder* forwarder = form->results()->Forwarder();
    ASSERT_NE(forwarder, nullptr);
    QLabel* status = form->results()->StatusLabel();
    // Waits for the first attempt to fail; before that the status need not say anything about the
    // server yet.
    ASSERT_TRUE(varnel::results::testing::WaitFor(forwarder, &ResultForwarder::statusChanged,
                                                  [&] { return !forwarder->ServerReachable(); }));
    EXPECT_EQ(status->text(), "Results: server unreachable");

    form->Memo1->clear();
    Program();
    // Programming goes on without the server, since the station's own ledger still reserves the
    // serial. The memo says what could not be checked.
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Serial not checked against other stations",
                                                     "Programming EEPROM... OK"}));
    Test();
    ASSERT_EQ(Records().size(), 2);

    ASSERT_TRUE(pg.Start()) << pg.Error().toStdString();
    // Both conditions are needed: the server may be reachable again while records are still
    // waiting. The long limit allows for the pause between two attempts to connect.
    ASSERT_TRUE(varnel::results::testing::WaitFor(
        forwarder, &ResultForwarder::statusChanged,
        [&] { return forwarder->ServerReachable() && forwarder->Waiting() == 0; }, 90000));
    EXPECT_EQ(status->text(), "Results: stored");

    // A new run finds nothing left to send; the server holds each record once.
    Restart();
    forwarder = form->results()->Forwarder();
    // The label of a new run starts out empty, so any text means that the state has been reported.
    ASSERT_TRUE(varnel::results::testing::WaitFor(forwarder, &ResultForwarder::statusChanged,
                                                  [&] { return !form->results()->StatusLabel()->text().isEmpty(); }));
    EXPECT_EQ(form->results()->StatusLabel()->text(), "Results: stored");

    ServerConnection server(ServerSettings::FromIni(pg.Connection()));
    ASSERT_TRUE(server.Open()) << server.Error().toStdString();
    QSqlQuery q(server.Database());
    // COUNT(*) against COUNT(DISTINCT id) would show a record sent twice. The 12 steps all belong
    // to the test, as a programming has none. The last column shows that the serial's state, and
    // not just the records, reached the server.
    ASSERT_TRUE(q.exec("SELECT (SELECT COUNT(*) FROM results), (SELECT COUNT(DISTINCT id) FROM results),"
                       " (SELECT COUNT(*) FROM result_steps), (SELECT state FROM serials WHERE serial = 'VSKJZL8J')"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 2);
    EXPECT_EQ(q.value(1).toInt(), 2);
    EXPECT_EQ(q.value(2).toInt(), 12);
    EXPECT_EQ(q.value(3).toString(), "programmed");

    // The view reads the server now.
    form->Results1->trigger();
    ASSERT_NE(form->results()->view, nullptr);
    ASSERT_TRUE(WaitLoaded(*form->results()->view));
    EXPECT_TRUE(form->results()->view->ReadsServer());
    EXPECT_EQ(form->results()->view->source->text().toStdString(), "Shared server: " + pg.Connection().toStdString());
    ASSERT_TRUE(form->results()->view->periodCounts.has_value());
}

TEST_F(ResultsStationTest, HeadlessRunsWriteTheSameRecords)
{
    varnel::InstallD2xxDriver(nullptr);  // a headless run brings its own simulated bench
    varnel::InstallSerialDriver(nullptr);
    std::ostringstream out, err;
    varnel::cli::Options o;
    o.simulate = true;
    o.headless = "program";
    ASSERT_EQ(varnel::cli::runHeadless(o, out, err, dir), 0) << err.str();
    // Both runs share one process, so the state left by the first is reset to let the second begin
    // like a program newly started.
    resetModuleData();
    o.headless = "test";
    o.model = "RX-40";
    o.simFaults = {"dtr-stuck"};
    // A failed test ends with exit code 1, where the good programming above ended with 0; the
    // record is written in both cases.
    EXPECT_EQ(varnel::cli::runHeadless(o, out, err, dir), 1) << err.str();

    const QList<ResultRecord> records = Records();
    ASSERT_EQ(records.size(), 2);
    // The list is newest first, so the programming, which ran first, is at index 1.
    EXPECT_EQ(records[1].kind, "program");
    EXPECT_EQ(records[1].verdict, "PASS");
    EXPECT_EQ(records[1].serial, "VSKJZL8J");
    EXPECT_EQ(records[0].kind, "test");
    EXPECT_EQ(records[0].verdict, "FAIL");
    ASSERT_EQ(records[0].steps.size(), 12);
    EXPECT_FALSE(records[0].steps[1].ok) << "Deactivate DTR";
    const std::vector<std::string> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(records[0].logRow.toStdString(), rows[1]);
    EXPECT_EQ(Ledger()["VSKJZL8J"], "programmed");
}
