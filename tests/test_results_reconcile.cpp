// Log rows and records kept together: the log read back, texts that are not
// UTF-8, a store found beside a log chosen elsewhere, a disk with no room to
// spare, and stations killed at random moments.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSqlQuery>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "app/logrows.h"
#include "app/results_hooks.h"
#include "results/store.h"
#include "results_station.h"

namespace {

const std::string kRule(150, '-');
const std::string kTitle =
    "Date                SERIAL    TEST  MANUFACTURER        VID   PID   DESCRIPTION                        "
    "EEPROM  DTR  RTS  CTS  DSR  RxTx300  RxTx115200";

// A row as the station writes it: each text padded to its width, or whole when longer.
std::string MakeRow(const std::string& date, const std::string& serial, const std::string& verdict,
                    const std::string& manufacturer, const std::string& ids, const std::string& description,
                    const std::vector<std::string>& marks)
{
    std::string row;
    auto field = [&](const std::string& t, std::size_t width) {
        row += t;
        if (t.size() < width)
            row.append(width - t.size(), ' ');
    };
    field(date, 20);
    field(serial, 10);
    field(verdict, 6);
    field(manufacturer, 20);
    field(ids, 12);
    field(description, 35);
    const std::size_t widths[] = {8, 5, 5, 5, 5, 9, 3};
    for (int i = 0; i < 7; ++i)
        field(marks[i], widths[i]);
    return row;
}

const std::vector<std::string> kProgramMarks = {"OK", "NA", "NA", "NA", "NA", "NA", "NA"};
const std::vector<std::string> kTestMarks = {"NA", "OK", "X", "OK", "OK", "OK", "OK"};

}  // namespace

TEST(LogRowsTest, EachRowGivesItsFieldsAlsoWithOverlongAndNonUtf8Texts)
{
    struct Case {
        const char* what;
        std::string row;
        bool isRow;
        const char* kind = "";
        const char* serial = "";
        const char* manufacturer = "";
        const char* description = "";
        int pid = 0;
    };
    const Case cases[] = {
        {"programming", MakeRow("2009-5-21,9:5:7", "FTKJZL8J", "PASS", "FTDI", "0403  6001", "USB Serial Converter",
                                kProgramMarks),
         true, "program", "FTKJZL8J", "FTDI", "USB Serial Converter", 0x6001},
        {"test with a failed check", MakeRow("2009-12-1,19:45:59", "FTKJZL8J", "FAIL", "FTDI", "0403  fa3c",
                                             "USB Serial Converter", kTestMarks),
         true, "test", "FTKJZL8J", "FTDI", "USB Serial Converter", 0xfa3c},
        {"over-long texts push the row right",
         MakeRow("2009-5-21,9:5:7", "ABCDEFGHIJKL", "PASS", "A Manufacturer Longer Than 20", "0403  6001",
                 "A description of forty characters, whole", kProgramMarks),
         true, "program", "ABCDEFGHIJKL", "A Manufacturer Longer Than 20", "A description of forty characters, whole",
         0x6001},
        {"texts as 8-bit bytes", MakeRow("2009-5-21,9:5:7", "VS\xE9KJZL8", "PASS", "Caf\xE9 \xFF", "0403  6001",
                                         "Pr\xFC" "fger\xE4t", kProgramMarks),
         true, "program", "VS\xE9KJZL8", "Caf\xE9 \xFF", "Pr\xFC" "fger\xE4t", 0x6001},
        {"empty texts", MakeRow("2009-5-21,9:5:7", "", "FAIL", "", "0403  6001", "", kProgramMarks), true, "program",
         "", "", "", 0x6001},
        {"rule", kRule, false},
        {"title", kTitle, false},
        {"marks of both kinds", MakeRow("2009-5-21,9:5:7", "FT1", "PASS", "FTDI", "0403  6001", "D",
                                        {"OK", "OK", "NA", "NA", "NA", "NA", "NA"}),
         false},
        {"no date", MakeRow("yesterday", "FT1", "PASS", "FTDI", "0403  6001", "D", kProgramMarks), false},
        {"cut short", MakeRow("2009-5-21,9:5:7", "FT1", "PASS", "FTDI", "0403  6001", "D", kProgramMarks).substr(0, 120),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<LoggedRow> row = ParseLogRow(QByteArray::fromStdString(c.row));
        ASSERT_EQ(row.has_value(), c.isRow);
        if (!c.isRow)
            continue;
        EXPECT_EQ(row->kind, c.kind);
        EXPECT_EQ(row->serial, QByteArray(c.serial));
        EXPECT_EQ(row->manufacturer, QByteArray(c.manufacturer));
        EXPECT_EQ(row->description, QByteArray(c.description));
        EXPECT_EQ(row->vid, 0x0403);
        EXPECT_EQ(row->pid, c.pid);
        EXPECT_EQ(row->row, QByteArray::fromStdString(c.row));
    }
    const std::optional<LoggedRow> test = ParseLogRow(QByteArray::fromStdString(cases[1].row));
    EXPECT_EQ(test->verdict, "FAIL");
    EXPECT_EQ(test->finishedUtc, "2009-12-01T19:45:59.000Z");
}

TEST(LogRowsTest, ReadsOnFromItsMarkAndFromTheStartOfAnotherFile)
{
    QTemporaryDir tmp;
    const std::string path = tmp.path().toStdString() + "/FTDI_TestLog.log";
    const std::string header = kRule + "\r\n" + kTitle + "\r\n" + kRule + "\r\n";
    auto row = [](int second) {
        return MakeRow("2009-5-21,9:5:" + std::to_string(second), "FT" + std::to_string(second), "PASS", "FTDI",
                       "0403  6001", "USB Serial Converter", kProgramMarks);
    };
    EXPECT_TRUE(ReadLogRows(path, std::nullopt, 1 << 20).ok) << "an absent log is no error";
    EXPECT_FALSE(ReadLogRows(path, std::nullopt, 1 << 20).exists);

    testsupport::WriteFile(path, header + row(1) + "\r\n" + row(2) + "\r\n" + row(3).substr(0, 50));
    LogRowsRead first = ReadLogRows(path, std::nullopt, 1 << 20);
    ASSERT_TRUE(first.ok);
    ASSERT_EQ(first.rows.size(), 2);
    EXPECT_EQ(first.rows[0].offset, static_cast<qint64>(header.size()));
    EXPECT_EQ(first.rows[1].serial, "FT2");
    EXPECT_EQ(first.mark.offset, static_cast<qint64>(header.size() + 2 * (row(1).size() + 2)))
        << "the unfinished line is left for later";
    EXPECT_FALSE(first.more);

    // The unfinished row completed and one more: only they are read.
    {
        std::FILE* f = std::fopen(path.c_str(), "ab");
        const std::string rest = row(3).substr(50) + "\r\n" + row(4) + "\r\n";
        std::fwrite(rest.data(), 1, rest.size(), f);
        std::fclose(f);
    }
    const LogRowsRead second = ReadLogRows(path, first.mark, 1 << 20);
    ASSERT_EQ(second.rows.size(), 2);
    EXPECT_EQ(second.rows[0].row.toStdString(), row(3));
    EXPECT_EQ(second.rows[1].serial, "FT4");

    // In pieces: each read stops after whole lines and says there is more.
    LogRowsRead piece = ReadLogRows(path, std::nullopt, static_cast<qint64>(header.size() + row(1).size() + 40));
    EXPECT_EQ(piece.rows.size(), 1);
    EXPECT_TRUE(piece.more);
    int total = static_cast<int>(piece.rows.size());
    while (piece.more) {
        piece = ReadLogRows(path, piece.mark, 200);
        total += static_cast<int>(piece.rows.size());
    }
    EXPECT_EQ(total, 4);

    // Another file under the same name, or the same file rewritten: from its start.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    testsupport::WriteFile(path, header + row(7) + "\r\n");
    const LogRowsRead replaced = ReadLogRows(path, second.mark, 1 << 20);
    ASSERT_EQ(replaced.rows.size(), 1);
    EXPECT_EQ(replaced.rows[0].serial, "FT7");
    testsupport::WriteFile(path, header + row(8) + "\r\n" + row(9) + "\r\n" + row(9) + "\r\n" + row(9) + "\r\n");
    const LogRowsRead rewritten = ReadLogRows(path, replaced.mark, 1 << 20);
    ASSERT_EQ(rewritten.rows.size(), 4) << "same inode, same length so far, other first row";
}

namespace {

// The results tests' station; each test writes the settings it needs.
struct ReconcileStationTest : ResultsStationTest {
    // Every record of the store in `folder`, oldest first.
    static QList<ResultRecord> Records(const std::string& folder)
    {
        ResultStore store(QString::fromStdString(folder));
        QSqlQuery q(store.Database());
        EXPECT_TRUE(q.exec("SELECT id FROM results ORDER BY finished_utc, rowid"));
        QList<ResultRecord> out;
        while (q.next())
            out.append(*store.Read(q.value(0).toString()));
        return out;
    }

    // The rows of a log file as bytes, header lines left out.
    static std::vector<std::string> RowsOf(const std::string& path)
    {
        std::vector<std::string> rows;
        const std::string data = testsupport::ReadFile(path);
        for (std::size_t pos = 0, end; (end = data.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
            const std::string line = data.substr(pos, end - pos);
            if (line.rfind("---", 0) != 0 && line.rfind("Date ", 0) != 0)
                rows.push_back(line);
        }
        return rows;
    }

    // A station of its own settings, and a store of an earlier station in
    // `earlier` holding two programmed boards.
    void EarlierStore(const std::string& earlier)
    {
        testsupport::WriteFile(dir + "default.ini", "[Station]\r\nName=bench-7\r\n");
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(earlier)));
        ResultStore old(QString::fromStdString(earlier));
        for (const char* serial : {"FT000001", "FT000002"}) {
            ResultRecord r;
            r.kind = kKindProgram;
            r.verdict = kVerdictPass;
            r.serial = serial;
            ASSERT_TRUE(old.Write(r).stored);
        }
    }

    int MemoCount(const std::string& prefix) const
    {
        const std::vector<std::string> memo = MemoLines();
        return static_cast<int>(
            std::count_if(memo.begin(), memo.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
};

}  // namespace

TEST_F(ReconcileStationTest, BoardTextsThatAreNotUtf8AreStoredAsTheLogHoldsThem)
{
    // Latin-1 texts, and a manufacturer ID whose 0xE9 no serial may hold.
    testsupport::WriteFile(dir + "default.ini",
                           "[Station]\r\nName=bench-7\r\n[FTDI]\r\nManufacturerString=Caf\xE9 Sp\xE4t\r\n"
                           "ManufacturerID=V\xE9S\r\nProductDescription=Pr\xFC" "fger\xE4t\r\n");
    Start();
    form->Memo1->clear();
    Program();
    EXPECT_EQ(bench.Board(board).config.eeprom.serialNumber, "VSKJZL8J") << "letters and digits of the ID only";
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Programming EEPROM... OK",
                                                     // the message area shows the byte as U+FFFD
                                                     "ManufacturerID \"V\xEF\xBF\xBDS\": only its letters and digits "
                                                     "start the serial number"}));
    clock->AdvanceMs(60000);
    Test();

    const std::vector<std::string> rows = RowsOf(dir + "FTDI_TestLog.log");
    QList<ResultRecord> records = Records(dir);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(records.size(), 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].logRowBytes.toStdString(), rows[i]) << "byte for byte";
        EXPECT_EQ(records[i].manufacturerBytes, QByteArray("Caf\xE9 Sp\xE4t"));
        EXPECT_EQ(records[i].descriptionBytes, QByteArray("Pr\xFC" "fger\xE4t"));
        EXPECT_EQ(records[i].serialBytes, QByteArray("VSKJZL8J"));
        EXPECT_FALSE(records[i].recovered);
    }
    // The next start finds both rows with their records: nothing is rebuilt.
    Restart();
    EXPECT_EQ(MemoCount("Records rebuilt"), 0);
    EXPECT_EQ(Records(dir).size(), 2);
}

TEST_F(ReconcileStationTest, AStoreBesideALogChosenElsewhereIsMergedOnce)
{
    const std::string earlier = dir + "earlier/";
    ASSERT_NO_FATAL_FAILURE(EarlierStore(earlier));
    const std::string line = "Results merged from " + earlier + ResultStore::kFileName + ": 2 records, 2 serials";

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        run == 0 ? Start() : Restart();
        nextDialogResult = earlier + "old.log";
        form->ExitBtnClick(form->LogFile);
        Program();
        EXPECT_EQ(MemoCount(line), run == 0 ? 1 : 0);
        EXPECT_EQ(MemoCount("Results merged"), run == 0 ? 1 : 0);
        clock->AdvanceMs(1000);
    }
    // The station's store holds both of the earlier records once and this
    // station's two programmings; the earlier store got nothing new.
    const QList<ResultRecord> station = Records(dir);
    ASSERT_EQ(station.size(), 4);
    std::map<QString, int> serials;
    for (const ResultRecord& r : station)
        ++serials[r.serial];
    EXPECT_EQ(serials.size(), 4u);
    EXPECT_EQ(Records(earlier).size(), 2);
    EXPECT_EQ(RowsOf(earlier + "old.log").size(), 2u);
}

namespace {

// A small file system of the test's own, in a mount namespace of this thread.
struct SmallDisk {
    explicit SmallDisk(std::string folder) : at(std::move(folder))
    {
        QDir().mkpath(QString::fromStdString(at));
        mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") == 0;
        if (!mounted)
            why = std::strerror(errno);
    }
    ~SmallDisk()
    {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
    // Fills the disk, then gives back a little less than the store leaves free.
    bool Fill() const
    {
        const int fd = ::open(Filler().c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        const std::string block(65536, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
        const off_t full = static_cast<off_t>(QFileInfo(QString::fromStdString(Filler())).size());
        return ::truncate(Filler().c_str(), full - static_cast<off_t>(kStoreRoomMargin / 2)) == 0;
    }
    bool Free() const { return std::remove(Filler().c_str()) == 0; }
    std::string Filler() const { return at + "filler"; }

    std::string at;
    bool mounted = false;
    std::string why;
};

}  // namespace

TEST_F(ReconcileStationTest, OnANearlyFullDiskTheRowIsWrittenAndTheRecordComesLater)
{
    const SmallDisk disk(dir + "disk/");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small file system here: " << disk.why;

    dir = disk.at;
    testsupport::WriteFile(dir + "default.ini", "[Station]\r\nName=bench-7\r\n");
    // One programming while there is room: the store is there, with its record.
    Start();
    Program();
    ASSERT_EQ(Records(dir).size(), 1);
    ASSERT_TRUE(disk.Fill());

    // A test writes its row; its record waits for room.
    form->Memo1->clear();
    Test();
    std::vector<std::string> memo = MemoLines();
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.back().rfind("Result not stored: only ", 0), 0u) << memo.back();
    EXPECT_NE(memo.back().find("kept for the production log"), std::string::npos) << memo.back();
    const std::vector<std::string> rows = RowsOf(dir + "FTDI_TestLog.log");
    ASSERT_EQ(rows.size(), 2u) << "the row has the room";
    // A programming would grow the ledger: refused, nothing programmed, no row.
    form->Memo1->clear();
    Program();
    memo = MemoLines();
    ASSERT_FALSE(memo.empty());
    EXPECT_EQ(memo.front().rfind("Serial ledger not writable: only ", 0), 0u) << memo.front();
    EXPECT_EQ(RowsOf(dir + "FTDI_TestLog.log").size(), 2u);

    // Room again: the next start gives the row its record.
    ASSERT_TRUE(disk.Free());
    Restart();
    EXPECT_EQ(MemoCount("Records rebuilt from the production log: 1"), 1);
    QList<ResultRecord> records = Records(dir);
    ASSERT_EQ(records.size(), 2);
    if (!records[0].recovered)
        std::swap(records[0], records[1]);
    EXPECT_TRUE(records[0].recovered);
    EXPECT_FALSE(records[1].recovered);
    EXPECT_EQ(records[0].logRowBytes.toStdString(), rows[1]);
    EXPECT_EQ(records[0].kind, "test");
    EXPECT_EQ(records[0].verdict, "PASS");
    EXPECT_EQ(records[0].station, "bench-7");
}

// Rebuilding records and merging an earlier store grow the store too: on a
// nearly full disk neither takes the log's room. Each says so once and is
// tried again at the next start.
TEST_F(ReconcileStationTest, OnANearlyFullDiskNoRecordIsRebuiltNorAStoreMergedUntilThereIsRoom)
{
    const SmallDisk disk(dir + "disk/");
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a small file system here: " << disk.why;
    dir = disk.at;
    const std::string earlier = dir + "earlier/";
    ASSERT_NO_FATAL_FAILURE(EarlierStore(earlier));
    Start();
    Program();
    ASSERT_EQ(Records(dir).size(), 1);
    // A row whose record the station never stored (it was killed between the two).
    const std::string log = dir + "FTDI_TestLog.log";
    const std::vector<std::string> rows = RowsOf(log);
    ASSERT_EQ(rows.size(), 1u);
    {
        std::FILE* f = std::fopen(log.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        const std::string again = rows[0] + "\r\n";
        std::fwrite(again.data(), 1, again.size(), f);
        std::fclose(f);
    }
    ASSERT_TRUE(disk.Fill());
    Restart();
    const std::string held = "Records not rebuilt from the production log: only ";
    EXPECT_EQ(MemoCount(held), 1);
    const std::vector<std::string> memo = MemoLines();
    const auto line = std::find_if(memo.begin(), memo.end(), [&](const std::string& l) { return l.rfind(held, 0) == 0; });
    ASSERT_NE(line, memo.end());
    EXPECT_NE(line->find("kept for the production log; tried again at the next start"), std::string::npos) << *line;
    EXPECT_EQ(Records(dir).size(), 1);
    form->Results1->trigger();  // compares again, and says nothing more
    EXPECT_EQ(MemoCount(held), 1);
    EXPECT_EQ(MemoCount("Records rebuilt"), 0);
    delete form->results()->view.data();

    ASSERT_TRUE(disk.Free());
    Restart();
    EXPECT_EQ(MemoCount("Records rebuilt from the production log: 1"), 1);
    EXPECT_EQ(MemoCount(held), 0);
    EXPECT_EQ(Records(dir).size(), 2);

    // A log chosen beside the earlier store while the disk is full: not merged.
    ASSERT_TRUE(disk.Fill());
    nextDialogResult = earlier + "old.log";
    form->ExitBtnClick(form->LogFile);
    Program();
    const std::string notMerged = "Results not merged from " + earlier + ResultStore::kFileName + ": only ";
    EXPECT_EQ(MemoCount(notMerged), 1);
    EXPECT_EQ(Records(dir).size(), 2);
    ASSERT_TRUE(disk.Free());
    Restart();
    nextDialogResult = earlier + "old.log";
    form->ExitBtnClick(form->LogFile);
    Program();
    EXPECT_EQ(MemoCount("Results merged from " + earlier + ResultStore::kFileName + ": 2 records, 2 serials"), 1);
    EXPECT_EQ(Records(dir).size(), 5) << "the two of before, the two merged and the last programming's";
}

namespace {

// A copy of the station's executable in a folder of its own: its log and
// store are beside it (the portable layout).
struct KilledStationsTest : ::testing::Test {
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        bin = tmp.path().toStdString() + "/bin/";
        ASSERT_TRUE(QDir().mkpath(QString::fromStdString(bin)));
        ASSERT_TRUE(QFile::copy(VARNEL_STATION_PROGRAM, QString::fromStdString(bin + "varnel-station")));
        const std::string home = tmp.path().toStdString() + "/home/";
        QDir().mkpath(QString::fromStdString(home + "run"));
        ::chmod((home + "run").c_str(), 0700);
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home + "run"));
        testsupport::WriteFile(bin + "default.ini", "[Station]\r\nName=bench-7\r\n");
    }

    std::unique_ptr<QProcess> Launch(bool program)
    {
        return Launch(program ? QStringList{"--simulate", "--headless", "program"}
                              : QStringList{"--simulate", "--headless", "test", "--model", "RX-40"});
    }

    std::unique_ptr<QProcess> Launch(const QStringList& arguments)
    {
        auto p = std::make_unique<QProcess>();
        p->setProgram(QString::fromStdString(bin + "varnel-station"));
        p->setArguments(arguments);
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(tmp.path());
        p->setStandardOutputFile(QProcess::nullDevice());
        p->setStandardErrorFile(QProcess::nullDevice());
        p->start();
        EXPECT_TRUE(p->waitForStarted(10000));
        return p;
    }

    // log_row_bytes -> how many records, and how many of them were rebuilt.
    std::map<std::string, int> RecordsByRow(int* recovered = nullptr)
    {
        ResultStore store(QString::fromStdString(bin));
        QSqlQuery q(store.Database());
        EXPECT_TRUE(q.exec("SELECT log_row_bytes, recovered FROM results"));
        std::map<std::string, int> out;
        if (recovered)
            *recovered = 0;
        while (q.next()) {
            ++out[q.value(0).toByteArray().toStdString()];
            if (recovered)
                *recovered += q.value(1).toInt();
        }
        return out;
    }

    QTemporaryDir tmp;
    std::string bin;
    QProcessEnvironment env;
};

}  // namespace

TEST_F(KilledStationsTest, AfterAHundredRunsKilledAtRandomEveryRowHasItsRecord)
{
    constexpr int kRuns = 100;
    constexpr int kAtOnce = 10;  // a run mostly waits on the simulated bench, not on the processor
    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };

    // A first batch run whole, as many at once as later, tells how long a run
    // of each kind takes on this machine.
    qint64 runMs[2] = {100, 100};
    {
        const Clock::time_point t0 = Clock::now();
        std::vector<std::unique_ptr<QProcess>> batch;
        for (int i = 0; i < kAtOnce; ++i)
            batch.push_back(Launch(i % 2 == 0));
        for (int i = 0; i < kAtOnce; ++i) {
            ASSERT_TRUE(batch[i]->waitForFinished(120000));
            runMs[i % 2] = std::max<qint64>(runMs[i % 2], ms(Clock::now() - t0));
        }
    }
    const quint32 seed = QRandomGenerator::global()->generate();
    SCOPED_TRACE("seed " + std::to_string(seed));
    QRandomGenerator rng(seed);
    struct Run {
        std::unique_ptr<QProcess> process;
        Clock::time_point killAt;
    };
    std::vector<Run> running;
    int started = kAtOnce, killed = 0;
    while (started < kRuns || !running.empty()) {
        while (started < kRuns && static_cast<int>(running.size()) < kAtOnce) {
            const bool program = rng.bounded(2) == 0;
            // Mostly late in the run, where the row and the record are written,
            // and up to a little past its end, so that some runs end on their own.
            const qint64 whole = runMs[program ? 0 : 1];
            const qint64 delay = whole / 3 + rng.bounded(static_cast<quint32>(whole));
            running.push_back({Launch(program), Clock::now() + std::chrono::milliseconds(delay)});
            ++started;
        }
        for (auto it = running.begin(); it != running.end();) {
            if (it->process->waitForFinished(0) || it->process->state() == QProcess::NotRunning) {
                it = running.erase(it);
            } else if (Clock::now() >= it->killAt) {
                it->process->kill();  // SIGKILL: no handler, no clean-up
                it->process->waitForFinished(10000);
                ++killed;
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        ::usleep(5000);
    }
    EXPECT_GT(killed, 0);

    const std::vector<std::string> rows = ReconcileStationTest::RowsOf(bin + "FTDI_TestLog.log");
    ASSERT_GT(rows.size(), 10u);
    std::map<std::string, int> rowCount;
    for (const std::string& r : rows)
        ++rowCount[r];
    // Each start compares the log with the store, so runs of the loop rebuilt
    // records already; the next start must rebuild those still missing.
    int missing = 0, recoveredBefore = 0;
    const std::map<std::string, int> before = RecordsByRow(&recoveredBefore);
    for (const auto& [row, n] : rowCount) {
        const auto found = before.find(row);
        missing += std::max(0, n - (found == before.end() ? 0 : found->second));
    }

    // The next start compares the store with the log.
    std::unique_ptr<QProcess> last = Launch(true);
    ASSERT_TRUE(last->waitForFinished(60000));
    const std::vector<std::string> rowsAfter = ReconcileStationTest::RowsOf(bin + "FTDI_TestLog.log");
    for (const std::string& r : std::vector<std::string>(rowsAfter.begin() + static_cast<long>(rows.size()),
                                                         rowsAfter.end()))
        ++rowCount[r];

    int recovered = 0;
    const std::map<std::string, int> after = RecordsByRow(&recovered);
    EXPECT_EQ(after, rowCount) << "one record per row, none without its row";
    EXPECT_EQ(recovered - recoveredBefore, missing) << "the rows that had none got a rebuilt one";
    std::cout << rows.size() << " rows after " << killed << " kills; " << recovered << " records rebuilt, "
              << missing << " of them by the last start\n";

    // No serial a programming row shows stays merely reserved.
    ResultStore store(QString::fromStdString(bin));
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT serial FROM serials WHERE state = 'reserved'"));
    while (q.next()) {
        const std::string serial = q.value(0).toString().toStdString();
        for (const std::string& r : rowsAfter)
            EXPECT_FALSE(r.substr(20, serial.size() + 1) == serial + " " && r.find("NA   NA   NA") != std::string::npos)
                << serial << " has a programming row";
    }
}

// A panel of eight slots killed at moments from the start-up to past its end:
// a PASS is only ever stored for a slot whose test ended, with its row in the log.
TEST_F(KilledStationsTest, AKillDuringAPanelRunLeavesNoPassForAnUnfinishedSlot)
{
    auto launchPanel = [&] { return Launch(QStringList{"--simulate", "--headless", "test", "--slots", "8"}); };
    // How long a whole panel takes here.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(launchPanel()->waitForFinished(120000));
    const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    const std::size_t rowsBefore = ReconcileStationTest::RowsOf(bin + "FTDI_TestLog.log").size();
    ASSERT_EQ(rowsBefore, 8u);

    int killed = 0;
    for (const double share : {0.2, 0.5, 0.75, 0.85, 0.9, 0.95, 1.0}) {
        SCOPED_TRACE(share);
        auto p = launchPanel();
        const int delay = static_cast<int>(share * static_cast<double>(whole.count()));
        if (!p->waitForFinished(delay)) {
            p->kill();
            p->waitForFinished(10000);
            ++killed;
        }
        const std::vector<std::string> rows = ReconcileStationTest::RowsOf(bin + "FTDI_TestLog.log");
        const std::set<std::string> inLog(rows.begin(), rows.end());
        for (const std::string& row : rows)
            EXPECT_EQ(row.size(), rows.front().size()) << "a torn row: " << row;
        ResultStore store(QString::fromStdString(bin));
        QSqlQuery q(store.Database());
        ASSERT_TRUE(q.exec("SELECT verdict, log_row_bytes, slot, "
                           "(SELECT COUNT(*) FROM result_steps s WHERE s.result_id = results.id) FROM results"));
        while (q.next()) {
            const std::string row = q.value(1).toByteArray().toStdString();
            if (q.value(0).toString() != "PASS")
                continue;
            EXPECT_TRUE(inLog.count(row)) << "a PASS without its row: slot " << q.value(2).toInt();
            if (!q.value(2).isNull()) {
                EXPECT_EQ(q.value(3).toInt(), 12) << "a PASS record without its twelve checks";
            }
        }
    }
    EXPECT_GT(killed, 0);
}
