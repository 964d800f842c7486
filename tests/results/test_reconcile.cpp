// The store compared with the production log's rows, a store of the first
// schema brought up to date, and an earlier store merged into the station's.
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

#include "results/reconcile.h"
#include "results/sqlcolumns.h"
#include "results/store.h"
#include "support.h"

namespace varnel::results {
namespace {

using testing::ProgramRecord;
using testing::TestRecord;

const QString kLog = QStringLiteral("/var/log/station/FTDI_TestLog.log");

LoggedRow Row(qint64 offset, const QByteArray& serial, const char* kind, const char* verdict,
              const QByteArray& manufacturer = "Varnel")
{
    LoggedRow r;
    r.offset = offset;
    r.kind = QString::fromLatin1(kind);
    r.verdict = QString::fromLatin1(verdict);
    r.finishedUtc = QStringLiteral("2009-05-21T09:05:07.000Z");
    r.serial = serial;
    r.manufacturer = manufacturer;
    r.description = "USB Serial";
    r.vid = 0x0403;
    r.pid = 0x6001;
    r.row = "2009-5-21,9:5:7     " + serial + "  " + verdict + "  " + manufacturer + " " + kind;
    return r;
}

// The record the station stores after writing `row`.
ResultRecord StoredFor(const LoggedRow& row)
{
    ResultRecord r = row.kind == QLatin1String(kKindProgram)
                         ? ProgramRecord(QString::fromLocal8Bit(row.serial), QDateTime::currentDateTimeUtc(),
                                         row.verdict == QLatin1String(kVerdictPass))
                         : TestRecord(QString::fromLocal8Bit(row.serial), QDateTime::currentDateTimeUtc());
    r.logRow = QString::fromLocal8Bit(row.row);
    r.logRowBytes = row.row;
    r.serialBytes = row.serial;
    r.manufacturerBytes = row.manufacturer;
    r.logFile = kLog;
    r.logOffset = row.offset;
    return r;
}

struct Counts {
    int records = 0, recovered = 0;
    bool operator==(const Counts&) const = default;
};

Counts CountRecords(ResultStore& store)
{
    QSqlQuery q(store.Database());
    EXPECT_TRUE(q.exec("SELECT COUNT(*), COALESCE(SUM(recovered), 0) FROM results"));
    EXPECT_TRUE(q.next());
    return {q.value(0).toInt(), q.value(1).toInt()};
}

std::map<QString, QString> Serials(ResultStore& store)
{
    std::map<QString, QString> out;
    QSqlQuery q(store.Database());
    EXPECT_TRUE(q.exec("SELECT serial, state FROM serials"));
    while (q.next())
        out[q.value(0).toString()] = q.value(1).toString();
    return out;
}

void Reserve(ResultStore& store, const QString& serial, const QString& when)
{
    QSqlQuery q(store.Database());
    q.prepare("INSERT INTO serials (serial, station, reserved_utc) VALUES (?, 'bench-1', ?)");
    q.addBindValue(serial);
    q.addBindValue(when);
    ASSERT_TRUE(q.exec()) << sql::ErrorText(q).toStdString();
}

TEST(ReconcileTest, RowsWithoutTheirRecordGetARecoveredOneOnceAndReservationsFollowTheLog)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    ASSERT_TRUE(store.IsOpen()) << store.OpenError().toStdString();
    // Two rows stored as usual (one with a Latin-1 manufacturer), two the station never stored.
    const QList<LoggedRow> rows = {Row(453, "VS000001", kKindProgram, kVerdictPass),
                                   Row(598, "VS000001", kKindTest, kVerdictFail, "Caf\xE9"),
                                   Row(743, "VS000002", kKindProgram, kVerdictFail, "Caf\xE9"),
                                   Row(888, "VS000003", kKindProgram, kVerdictPass)};
    for (const char* serial : {"VS000001", "VS000002", "VS000003", "VS000004"})
        Reserve(store, serial, "2009-05-21T09:05:00.000Z");
    ASSERT_TRUE(store.Write(StoredFor(rows[0])).stored);
    ASSERT_TRUE(store.Write(StoredFor(rows[1])).stored);

    const LogMark mark{"2049:77", 4096, "ab", 1033};
    ReconcileOutcome out = Reconcile(store, kLog, rows, mark, {"bench-7"});
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(out.matched, 2);
    EXPECT_EQ(out.recovered, 2);
    // All three rows' reservations: a record settles only the reservation made
    // for its own id, and these were made for none.
    EXPECT_EQ(out.settled, 3);
    EXPECT_EQ(CountRecords(store), (Counts{4, 2}));
    EXPECT_EQ(ReconciledMark(store, kLog), mark);
    EXPECT_FALSE(ReconciledMark(store, "/elsewhere.log").has_value());

    // The rebuilt record: what the row shows, the bytes as the row has them.
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT id FROM results WHERE recovered = 1 AND serial = 'VS000002'") && q.next());
    const ResultRecord r = *store.Read(q.value(0).toString());
    EXPECT_EQ(r.kind, "program");
    EXPECT_EQ(r.verdict, "FAIL");
    EXPECT_EQ(r.finishedUtc, "2009-05-21T09:05:07.000Z");
    EXPECT_EQ(r.station, "bench-7");
    EXPECT_EQ(r.vid, 0x0403);
    EXPECT_EQ(r.logRowBytes, rows[2].row);
    EXPECT_EQ(r.manufacturerBytes, QByteArray("Caf\xE9"));
    EXPECT_TRUE(r.recovered);
    EXPECT_EQ(r.slot, kSlotUnknown) << "the row does not say which slot";
    EXPECT_TRUE(r.steps.isEmpty());

    // Reservations: a program row settles its serial; one without a row is
    // abandoned once old enough, and a later row still settles it.
    EXPECT_EQ(AbandonReservations(store, "2009-05-21T09:00:00.000Z"), 0);
    EXPECT_EQ(AbandonReservations(store, "2009-05-21T10:00:00.000Z"), 1);
    EXPECT_EQ(Serials(store), (std::map<QString, QString>{{"VS000001", "programmed"},
                                                          {"VS000002", "failed"},
                                                          {"VS000003", "programmed"},
                                                          {"VS000004", "abandoned"}}));

    // The same rows again (the file was replaced, or two stations compared at
    // once) add nothing; a new row after them does.
    out = Reconcile(store, kLog, rows + QList<LoggedRow>{Row(1033, "VS000004", kKindProgram, kVerdictPass)},
                    mark, {"bench-7"});
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_EQ(out.matched, 4);
    EXPECT_EQ(out.recovered, 1);
    EXPECT_EQ(CountRecords(store), (Counts{5, 3}));
    EXPECT_EQ(Serials(store)["VS000004"], "programmed");

    // The station's own record arriving after its row was rebuilt replaces the rebuilt one.
    const LoggedRow late = Row(1178, "VS000005", kKindTest, kVerdictPass);
    ASSERT_TRUE(Reconcile(store, kLog, {late}, mark, {"bench-7"}).ok);
    ResultRecord full = StoredFor(late);
    full.slot = 4;
    ASSERT_TRUE(store.Write(full).stored);
    EXPECT_EQ(CountRecords(store), (Counts{6, 3}));
    ASSERT_TRUE(q.exec("SELECT id FROM results WHERE serial = 'VS000005'") && q.next());
    const ResultRecord kept = *store.Read(q.value(0).toString());
    EXPECT_FALSE(kept.recovered);
    EXPECT_EQ(kept.steps.size(), 12);
    EXPECT_EQ(kept.operatorName, "Ada");
    EXPECT_EQ(kept.slot, 4);

    // Two runs in one second on one board log alike rows: the record of the
    // second replaces the second's rebuilt record, never the first's.
    const LoggedRow first = Row(1323, "VS000006", kKindTest, kVerdictPass);
    const LoggedRow second = Row(1468, "VS000006", kKindTest, kVerdictPass);
    ASSERT_EQ(first.row, second.row);
    ASSERT_TRUE(Reconcile(store, kLog, {first, second}, mark, {"bench-7"}).ok);
    EXPECT_EQ(CountRecords(store), (Counts{8, 5}));
    ASSERT_TRUE(store.Write(StoredFor(second)).stored);
    EXPECT_EQ(CountRecords(store), (Counts{8, 4}));
    ASSERT_TRUE(q.exec("SELECT log_offset, recovered FROM results WHERE serial = 'VS000006' ORDER BY log_offset"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 1323);
    EXPECT_EQ(q.value(1).toInt(), 1);
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), 1468);
    EXPECT_EQ(q.value(1).toInt(), 0);
}

TEST(ReconcileTest, AStoreOfTheFirstSchemaGetsTheNewColumnsWithItsRowsAsBytesAndTakesErrors)
{
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath(ResultStore::kFileName);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "first-schema");
        db.setDatabaseName(path);
        ASSERT_TRUE(db.open());
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec("CREATE TABLE results (id TEXT PRIMARY KEY NOT NULL, kind TEXT NOT NULL,"
                           " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL')), started_utc TEXT NOT NULL, finished_utc TEXT NOT NULL,"
                           " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL,"
                           " com_port TEXT NOT NULL, serial TEXT NOT NULL, description TEXT NOT NULL,"
                           " manufacturer TEXT NOT NULL, vid INTEGER NOT NULL, pid INTEGER NOT NULL,"
                           " chip TEXT NOT NULL, profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL,"
                           " software_version TEXT NOT NULL, log_row TEXT NOT NULL,"
                           " forwarded INTEGER NOT NULL DEFAULT 0)"));
        ASSERT_TRUE(q.exec("INSERT INTO results VALUES ('a', 'program', 'PASS', '', '', '', '', '', '', 'VS1', '',"
                           " '', 1027, 24577, '', '', '', '', '2009-5-21,9:5:7     VS1', 0)"));
        db.close();
    }
    QSqlDatabase::removeDatabase("first-schema");

    ResultStore store(dir.path());
    ASSERT_TRUE(store.IsOpen()) << store.OpenError().toStdString();
    ASSERT_TRUE(store.Read("a").has_value());
    const ResultRecord old = *store.Read("a");
    EXPECT_EQ(old.logRowBytes, QByteArray("2009-5-21,9:5:7     VS1"));
    EXPECT_FALSE(old.recovered);
    EXPECT_EQ(old.slot, 1) << "a station of the first schema had one slot";
    EXPECT_TRUE(old.runGroup.isEmpty());
    // Its row is found as its own, not rebuilt.
    LoggedRow row = Row(453, "VS1", kKindProgram, kVerdictPass);
    row.row = "2009-5-21,9:5:7     VS1";
    const ReconcileOutcome out = Reconcile(store, kLog, {row}, {}, {});
    EXPECT_EQ(out.matched, 1);
    EXPECT_EQ(out.recovered, 0);

    // The first schema's CHECK knew only PASS and FAIL: a station fault's record is taken all the same.
    ResultRecord error = testing::TestRecord("", QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate));
    error.verdict = kVerdictError;
    error.steps.clear();
    const StoreOutcome stored = store.Write(error);
    EXPECT_TRUE(stored.stored) << stored.reason.toStdString();
    ResultRecord bogus = error;
    bogus.id = QStringLiteral("bogus");
    bogus.verdict = QStringLiteral("MAYBE");
    EXPECT_FALSE(store.Write(bogus).stored);
}

// The stations before slots had one: their rows read as slot 1, whether the
// store is opened by this version or merged into its store, and so do rows
// such a station still writes into a store this version brought up to date.
TEST(ReconcileTest, AStoreOfTheStationsBeforeSlotsKeepsItsRowsAsSlotOneOpenedOrMerged)
{
    QTemporaryDir dir, copyDir, stationDir;
    const QDateTime t0 = QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate);
    const ResultRecord program = ProgramRecord("VS0B0001", t0);
    const ResultRecord test = TestRecord("VS0B0001", t0.addSecs(5), 4);
    {
        ResultStore before(dir.path());
        ASSERT_TRUE(before.Write(program).stored);
        ASSERT_TRUE(before.Write(test).stored);
        QSqlQuery q(before.Database());
        ASSERT_TRUE(q.exec("UPDATE results SET forwarded = 1 WHERE id = '" + program.id + "'"));
        // Back to the schema of those stations.
        for (const char* statement : {"ALTER TABLE results DROP COLUMN run_group", "ALTER TABLE results DROP COLUMN slot",
                                      "PRAGMA user_version = 3"})
            ASSERT_TRUE(q.exec(statement)) << statement << ": " << sql::ErrorText(q).toStdString();
    }
    const QString path = QDir(dir.path()).filePath(ResultStore::kFileName);
    const QString copy = QDir(copyDir.path()).filePath(ResultStore::kFileName);
    ASSERT_FALSE(QFile::exists(path + "-wal")) << "the last connection folded the log into the file";
    ASSERT_TRUE(QFile::copy(path, copy));

    ResultStore opened(dir.path());
    ASSERT_TRUE(opened.IsOpen()) << opened.OpenError().toStdString();
    for (const ResultRecord& r : {program, test}) {
        const std::optional<ResultRecord> back = opened.Read(r.id);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, r);
        EXPECT_EQ(back->slot, 1);
    }
    EXPECT_EQ(opened.WaitingForServer(), 1) << "what was sent stays sent";
    QSqlQuery q(opened.Database());
    ASSERT_TRUE(q.exec("PRAGMA user_version") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 5);
    q.finish();
    ASSERT_TRUE(q.exec("INSERT INTO results (id, kind, verdict, started_utc, finished_utc, station, operator, model,"
                       " com_port, serial, description, manufacturer, vid, pid, chip, profile_path, profile_sha256,"
                       " software_version, log_row) VALUES ('older', 'test', 'PASS', '', '', '', '', '', '',"
                       " 'VS0B0002', '', '', 1027, 24577, '', '', '', '', '')"))
        << sql::ErrorText(q).toStdString();
    EXPECT_EQ(opened.Read("older")->slot, 1);
    ResultRecord slotted = TestRecord("VS0B0003", t0.addSecs(9));
    slotted.slot = 6;
    slotted.runGroup = "run-1";
    ASSERT_TRUE(opened.Write(slotted).stored);
    EXPECT_EQ(opened.Read(slotted.id), slotted);

    ResultStore station(stationDir.path());
    const MergeOutcome merged = MergeStore(station, copy);
    ASSERT_TRUE(merged.ok) << merged.error.toStdString();
    EXPECT_EQ(merged.records, 2);
    EXPECT_EQ(station.Read(program.id), program);
    EXPECT_EQ(station.Read(test.id), test);
}

TEST(ReconcileTest, AnEarlierStoreIsMergedOnceWithoutDuplicates)
{
    QTemporaryDir stationDir, earlierDir;
    ResultStore station(stationDir.path());
    const QDateTime t0 = QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate);
    const ResultRecord both = ProgramRecord("VS0A1B2C", t0);
    ASSERT_TRUE(station.Write(both).stored);
    {
        ResultStore earlier(earlierDir.path());
        ASSERT_TRUE(earlier.Write(both).stored);  // merged before by hand: already here
        ASSERT_TRUE(earlier.Write(ProgramRecord("VS0A1B2D", t0.addSecs(1))).stored);
        ResultRecord test = TestRecord("VS0A1B2D", t0.addSecs(2), 4);
        test.descriptionBytes = "USB \xB5Serial";
        ASSERT_TRUE(earlier.Write(test).stored);
        Reserve(earlier, "VS0A1B2E", "2024-03-05T08:00:03.000Z");
    }
    const QString path = QDir(earlierDir.path()).filePath(ResultStore::kFileName);

    MergeOutcome out = MergeStore(station, path);
    ASSERT_TRUE(out.ok) << out.error.toStdString();
    EXPECT_TRUE(out.merged);
    EXPECT_EQ(out.records, 2);
    EXPECT_EQ(out.serials, 2) << "VS0A1B2D and the reservation VS0A1B2E";
    EXPECT_EQ(CountRecords(station), (Counts{3, 0}));
    EXPECT_EQ(Serials(station), (std::map<QString, QString>{
                                    {"VS0A1B2C", "programmed"}, {"VS0A1B2D", "programmed"}, {"VS0A1B2E", "reserved"}}));
    QSqlQuery q(station.Database());
    ASSERT_TRUE(q.exec("SELECT id FROM results WHERE kind = 'test'") && q.next());
    const ResultRecord test = *station.Read(q.value(0).toString());
    EXPECT_EQ(test.steps.size(), 12);
    EXPECT_FALSE(test.steps[3].ok);
    EXPECT_EQ(test.descriptionBytes, QByteArray("USB \xB5Serial"));

    out = MergeStore(station, path);
    EXPECT_TRUE(out.ok);
    EXPECT_FALSE(out.merged) << "remembered";
    EXPECT_EQ(CountRecords(station), (Counts{3, 0}));
    ASSERT_TRUE(q.exec("SELECT COUNT(*) FROM result_steps") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 12);

    EXPECT_FALSE(MergeStore(station, path + ".missing").ok);
}

}  // namespace
}  // namespace varnel::results
