// The serial ledger on the station's own store: reservations, the states that
// records give them, several station processes on one store, and a server
// that stops answering.
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>

#include "pgcluster.h"
#include "results/ledger.h"
#include "results/reconcile.h"
#include "results/store.h"
#include "support.h"

namespace varnel::results {
namespace {

using testing::SerialFor;

constexpr qint64 kSecond = 1710000000;

// How long a write waits for another station's lock, and how soon one it
// refused is tried again.
SerialLedger::Timing LockTiming(int lockWaitMs, int retryFirstMs, int retryMaxMs = SerialLedger::Timing{}.retryMaxMs)
{
    SerialLedger::Timing timing;
    timing.lockWaitMs = lockWaitMs;
    timing.retryFirstMs = retryFirstMs;
    timing.retryMaxMs = retryMaxMs;
    return timing;
}

SerialReservation ReserveAt(SerialLedger& ledger, qint64 second, const QString& id = "VS")
{
    return ledger.Reserve(second, [&](qint64 s) { return SerialFor(id, s); });
}

TEST(SerialLedgerTest, WithinOneSecondTheNextSecondsSerialIsTaken)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    SerialLedger ledger(store, "bench-1");
    EXPECT_FALSE(ledger.ServerSet());
    QStringList serials;
    for (int i = 0; i < 3; ++i) {
        const SerialReservation r = ReserveAt(ledger, kSecond);
        EXPECT_TRUE(r.storedLocally) << r.reason.toStdString();
        EXPECT_FALSE(r.checkedWithServer);
        EXPECT_EQ(r.second, kSecond + i);
        serials << r.serial;
    }
    EXPECT_EQ(serials, (QStringList{SerialFor("VS", kSecond), SerialFor("VS", kSecond + 1), SerialFor("VS", kSecond + 2)}));
    // Another manufacturer ID makes other serials: its second is free.
    EXPECT_EQ(ReserveAt(ledger, kSecond, "AB").serial, SerialFor("AB", kSecond));
}

TEST(SerialLedgerTest, ReservedAndFailedSerialsStayTakenAfterARestart)
{
    QTemporaryDir dir;
    QString failed, reserved;
    {
        ResultStore store(dir.path());
        SerialLedger ledger(store, "bench-1");
        const SerialReservation r = ReserveAt(ledger, kSecond);
        failed = r.serial;
        ResultRecord record = testing::ProgramRecord(failed, QDateTime::currentDateTimeUtc(), false);
        record.id = r.resultId;
        ASSERT_TRUE(store.Write(record).stored);
        // Reserved, then the station stopped before programming.
        reserved = ReserveAt(ledger, kSecond).serial;
    }
    ResultStore store(dir.path());
    SerialLedger ledger(store, "bench-1");
    const SerialReservation r = ReserveAt(ledger, kSecond);
    EXPECT_EQ(r.serial, SerialFor("VS", kSecond + 2));

    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT serial, state FROM serials ORDER BY serial"));
    QStringList rows;
    while (q.next())
        rows << q.value(0).toString() + " " + q.value(1).toString();
    EXPECT_EQ(rows, (QStringList{failed + " failed", reserved + " reserved", r.serial + " reserved"}));
}

TEST(SerialLedgerTest, TwoLedgersOnOneStoreFileNeverHandOutTheSameSerial)
{
    // Two stations writing their log into one shared folder.
    QTemporaryDir dir;
    ResultStore storeA(dir.path());
    ResultStore storeB(dir.path());
    SerialLedger a(storeA, "bench-a");
    SerialLedger b(storeB, "bench-b");
    QSet<QString> seen;
    for (int i = 0; i < 20; ++i) {
        for (SerialLedger* ledger : {&a, &b}) {
            const SerialReservation r = ReserveAt(*ledger, kSecond + i / 4);
            ASSERT_TRUE(r.storedLocally) << r.reason.toStdString();
            EXPECT_FALSE(seen.contains(r.serial)) << r.serial.toStdString();
            seen.insert(r.serial);
        }
    }
}

TEST(SerialLedgerTest, WithoutAWritableStoreItStillGivesTheSecondsSerialAndSaysWhy)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir("varnel-results.sqlite");
    ResultStore store(dir.path());
    SerialLedger ledger(store, "bench-1");
    const SerialReservation r = ReserveAt(ledger, kSecond);
    EXPECT_EQ(r.serial, SerialFor("VS", kSecond));
    EXPECT_FALSE(r.storedLocally);
    EXPECT_TRUE(r.reason.contains("is a folder")) << r.reason.toStdString();
}

// Serial -> "state result_id" in the store's ledger.
QMap<QString, QString> LedgerRows(const ResultStore& store)
{
    QSqlQuery q(store.Database());
    EXPECT_TRUE(q.exec("SELECT serial, state, COALESCE(result_id, '-') FROM serials"));
    QMap<QString, QString> rows;
    while (q.next())
        rows[q.value(0).toString()] = q.value(1).toString() + " " + q.value(2).toString();
    return rows;
}

TEST(SerialLedgerTest, OnlyTheRecordOfAReservationDecidesItsState)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    SerialLedger ledger(store, "bench-1");
    const QDateTime now = QDateTime::currentDateTimeUtc();
    auto recordOf = [&](const SerialReservation& r, bool pass) {
        ResultRecord record = testing::ProgramRecord(r.serial, now, pass);
        record.id = r.resultId;
        return record;
    };
    const SerialReservation passed = ReserveAt(ledger, kSecond);
    const SerialReservation failed = ReserveAt(ledger, kSecond);
    const SerialReservation shared = ReserveAt(ledger, kSecond);
    const SerialReservation unused = ReserveAt(ledger, kSecond);
    EXPECT_NE(passed.resultId, failed.resultId);
    EXPECT_EQ(LedgerRows(store)[shared.serial], "reserved " + shared.resultId) << "the row names its record";

    ASSERT_TRUE(store.Write(recordOf(passed, true)).stored);
    ASSERT_TRUE(store.Write(recordOf(failed, false)).stored);
    // A board of another run programmed with the same serial (no ledger kept
    // it there) passes: its record is stored, the reservation stays as it is.
    const ResultRecord other = testing::ProgramRecord(shared.serial, now, true);
    ASSERT_TRUE(store.Write(other).stored);
    EXPECT_EQ(LedgerRows(store)[shared.serial], "reserved " + shared.resultId);
    // ... until the reservation's own programming fails.
    ASSERT_TRUE(store.Write(recordOf(shared, false)).stored);
    // A serial no reservation holds enters the ledger with its record.
    const ResultRecord unreserved = testing::ProgramRecord("VS99999Z", now, true);
    ASSERT_TRUE(store.Write(unreserved).stored);
    // A device that did not open: the serial stays taken.
    ledger.MarkNotProgrammed(unused);

    const SerialReservation next = ReserveAt(ledger, kSecond);  // behind the mark on the ledger's thread
    EXPECT_EQ(next.second, kSecond + 4);
    const QMap<QString, QString> rows = LedgerRows(store);
    EXPECT_EQ(rows[passed.serial], "programmed " + passed.resultId);
    EXPECT_EQ(rows[failed.serial], "failed " + failed.resultId);
    EXPECT_EQ(rows[shared.serial], "failed " + shared.resultId);
    EXPECT_EQ(rows["VS99999Z"], "programmed " + unreserved.id);
    EXPECT_EQ(rows[unused.serial], "failed -");
}

// Eight station processes, as eight benches writing their logs into one
// folder, each programming 100 boards as fast as it can, every fifth failing.
TEST(SerialLedgerTest, EightStationProcessesOnOneStoreNeverShareASerialNorLoseARecord)
{
    constexpr int kStations = 8;
    constexpr int kBoards = 100;
    constexpr int kFailEvery = 5;
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> stations;
    for (int i = 0; i < kStations; ++i) {
        auto& p = stations.emplace_back(std::make_unique<QProcess>());
        p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p->start(VARNEL_RESULTS_STATION, {dir.path(), "", QString("bench-%1").arg(i), QString::number(kBoards),
                                          QString::number(kFailEvery)});
    }
    for (auto& p : stations) {
        while (!p->canReadLine())
            ASSERT_TRUE(p->waitForReadyRead(60000));
        ASSERT_EQ(p->readLine(), "ready\n");
    }
    for (auto& p : stations) {
        p->write("go\n");
        ASSERT_TRUE(p->waitForBytesWritten(10000));
    }
    QSet<QString> printed;
    for (int i = 0; i < kStations; ++i) {
        QProcess& p = *stations[i];
        ASSERT_TRUE(p.waitForFinished(120000)) << i;
        EXPECT_EQ(p.exitCode(), 0) << "station " << i << " stopped (see its error above)";
        const QStringList lines = QString::fromLatin1(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(lines.size(), kBoards) << i;
        for (const QString& line : lines) {
            const QString serial = line.section(' ', 0, 0);
            EXPECT_FALSE(printed.contains(serial)) << "twice: " << serial.toStdString();
            printed.insert(serial);
        }
    }
    ASSERT_EQ(printed.size(), kStations * kBoards);

    // Every board has its record, and its serial's state is that record's verdict.
    ResultStore store(dir.path());
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT r.serial, r.verdict, s.state FROM results r"
                       " LEFT JOIN serials s ON s.serial = r.serial AND s.result_id = r.id"));
    int records = 0, failedRecords = 0;
    while (q.next()) {
        ++records;
        const QString serial = q.value(0).toString();
        const bool pass = q.value(1).toString() == "PASS";
        failedRecords += pass ? 0 : 1;
        EXPECT_TRUE(printed.contains(serial)) << serial.toStdString();
        EXPECT_EQ(q.value(2).toString(), pass ? "programmed" : "failed") << serial.toStdString();
    }
    EXPECT_EQ(records, kStations * kBoards);
    EXPECT_EQ(failedRecords, kStations * kBoards / kFailEvery);
    ASSERT_TRUE(q.exec("SELECT COUNT(*), COUNT(DISTINCT serial) FROM serials WHERE state <> 'reserved'"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), kStations * kBoards);
}

TEST(SerialLedgerTest, AReservationWaitsForAnotherStationsWriteLock)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    ResultStore holder(dir.path());
    SerialLedger ledger(store, "bench-1");
    ASSERT_TRUE(ReserveAt(ledger, kSecond).storedLocally);  // the ledger's connection is open

    // Another station holds the write lock for a moment: the reservation waits for it.
    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    const std::shared_ptr<PendingReservation> pending =
        ledger.Start(kSecond, [](qint64 s) { return SerialFor("VS", s); });
    QThread::msleep(300);
    EXPECT_FALSE(pending->Done()) << "waits for the lock";
    ASSERT_TRUE(CommitWrite(holder.Database(), &reason)) << reason.toStdString();
    pending->Wait();
    EXPECT_TRUE(pending->Result().storedLocally) << pending->Result().reason.toStdString();
    EXPECT_EQ(pending->Result().second, kSecond + 1);
}

// Another station holds the store's write lock longer than a write waits for
// it. The record is kept and tried again on the ledger's thread, while the
// slot that stored it goes on; once the lock is free it arrives once, whole.
TEST(SerialLedgerTest, ARecordALockedStoreRefusedIsWrittenOnceWhenTheLockIsFreed)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    ResultStore holder(dir.path());
    SerialLedger ledger(store.Path(), "bench-1", {}, LockTiming(300, 100, 400));
    std::atomic<int> toldWritten{0};
    ledger.SetOnWaitingWritten([&](int n) { toldWritten += n; });

    // A test with its checks and figures, and an ERROR, which has no log row
    // to rebuild it from.
    ResultRecord tested = testing::TestRecord("VS000101", QDateTime::currentDateTimeUtc(), 3);
    tested.figures = {{"baud_115200_deviation", 0.4, "%", 2.0, 1.5, true, kFigureOk}};
    ResultRecord error = testing::TestRecord("", QDateTime::currentDateTimeUtc());
    error.verdict = kVerdictError;
    error.steps.clear();
    error.logRow.clear();

    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    QElapsedTimer took;
    took.start();
    for (const ResultRecord* r : {&tested, &error}) {
        const std::shared_ptr<PendingWrite> pending = ledger.StartWrite(*r);
        pending->Wait();
        const StoreOutcome out = pending->Result();
        EXPECT_FALSE(out.stored);
        EXPECT_TRUE(out.locked);
        EXPECT_TRUE(out.waiting) << "kept, not lost";
        EXPECT_EQ(out.reason, "database is locked");
    }
    EXPECT_LT(took.elapsed(), 2000) << "each first try waits the lock wait once";
    EXPECT_EQ(ledger.WritesWaiting(), 2);
    // Several tries come and go while the lock is still held; none writes.
    EXPECT_FALSE(ledger.WaitForWrites(1500));
    EXPECT_EQ(ledger.WritesWaiting(), 2);
    EXPECT_EQ(toldWritten, 0);
    RollbackWrite(holder.Database());

    ASSERT_TRUE(ledger.WaitForWrites(5000)) << ledger.WritesWaiting() << " still waiting";
    EXPECT_EQ(toldWritten, 2);
    EXPECT_EQ(store.Read(tested.id), tested);
    EXPECT_EQ(store.Read(error.id), error);
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT COUNT(*), (SELECT COUNT(*) FROM result_steps) FROM results") && q.next());
    EXPECT_EQ(q.value(0).toInt(), 2) << "each record once";
    EXPECT_EQ(q.value(1).toInt(), 12);
    // A record kept waiting does not hold up the next one, which finds the store free.
    const ResultRecord next = testing::TestRecord("VS000102", QDateTime::currentDateTimeUtc());
    const std::shared_ptr<PendingWrite> pending = ledger.StartWrite(next);
    pending->Wait();
    EXPECT_TRUE(pending->Result().stored) << pending->Result().reason.toStdString();
}

// While the record waits, another station compares the log and rebuilds a
// record from the record's own row. The record arriving later replaces it:
// one record for the row, the station's own, with its checks.
TEST(SerialLedgerTest, AWaitingRecordReplacesTheOneRebuiltFromItsRowMeanwhile)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    ResultStore other(dir.path());
    // The other station's comparison comes before the first retry.
    SerialLedger ledger(store.Path(), "bench-1", {}, LockTiming(200, 1500));

    const QString log = dir.filePath("FTDI_TestLog.log");
    ResultRecord record = testing::TestRecord("VS000201", QDateTime::currentDateTimeUtc());
    record.logRowBytes = "2009-5-21,9:5:7     VS000201  PASS  Varnel test";
    record.logRow = QString::fromLatin1(record.logRowBytes);
    record.logFile = log;
    record.logOffset = 598;

    QString reason;
    ASSERT_TRUE(BeginWrite(other.Database(), &reason)) << reason.toStdString();
    const std::shared_ptr<PendingWrite> pending = ledger.StartWrite(record);
    pending->Wait();
    ASSERT_TRUE(pending->Result().waiting) << pending->Result().reason.toStdString();
    RollbackWrite(other.Database());

    LoggedRow row;
    row.offset = record.logOffset;
    row.row = record.logRowBytes;
    row.kind = kKindTest;
    row.verdict = kVerdictPass;
    row.finishedUtc = record.finishedUtc;
    row.serial = "VS000201";
    const ReconcileOutcome rebuilt = Reconcile(other, log, {row}, LogMark{"1:2", 0, "", 700}, {"bench-2"});
    ASSERT_TRUE(rebuilt.ok) << rebuilt.error.toStdString();
    ASSERT_EQ(rebuilt.recovered, 1);
    ASSERT_EQ(ledger.WritesWaiting(), 1) << "rebuilt before the record's next try";

    ASSERT_TRUE(ledger.WaitForWrites(5000));
    QSqlQuery q(store.Database());
    ASSERT_TRUE(q.exec("SELECT id, recovered, log_offset FROM results"));
    ASSERT_TRUE(q.next());
    const QString id = q.value(0).toString();
    EXPECT_EQ(q.value(1).toInt(), 0) << "the station's own record";
    EXPECT_EQ(q.value(2).toLongLong(), 598);
    EXPECT_FALSE(q.next()) << "one record for the row";
    const std::optional<ResultRecord> kept = store.Read(id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->steps, record.steps);
    EXPECT_EQ(kept->station, "bench-1");
}

// A server that stops answering (its processes stopped, as a hung host):
// each reservation waits for it at most the set time, then is made locally.
TEST(SerialLedgerTest, AServerThatStopsAnsweringIsGivenUpAfterTheWaitAndTheLedgerEndsAtOnce)
{
    testing::PgCluster pg;
    VARNEL_START_PG(pg);
    QTemporaryDir dir;
    ResultStore store(dir.path());
    SerialLedger::Timing timing;
    timing.serverWaitMs = 1000;
    auto ledger = std::make_unique<SerialLedger>(store.Path(), "bench-1", ServerSettings::FromIni(pg.Connection()),
                                                 timing);
    ledger->SetServerRetryMs(0);
    const SerialReservation checked = ReserveAt(*ledger, kSecond);
    EXPECT_TRUE(checked.checkedWithServer);
    EXPECT_TRUE(checked.storedLocally);

    pg.Freeze(true);
    for (const char* what : {"a call on the open connection hangs", "a new connection hangs"}) {
        SCOPED_TRACE(what);
        QElapsedTimer timer;
        timer.start();
        const SerialReservation r = ReserveAt(*ledger, kSecond);
        const qint64 ms = timer.elapsed();
        EXPECT_TRUE(r.storedLocally) << r.reason.toStdString();
        EXPECT_FALSE(r.checkedWithServer);
        EXPECT_GE(ms, 900);
        EXPECT_LT(ms, 1800);
        QThread::msleep(300);  // the call cut off comes back
    }
    // Still connecting from the last attempt: the next reservation does not wait.
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(ReserveAt(*ledger, kSecond).checkedWithServer);
    EXPECT_LT(timer.elapsed(), 500);
    timer.restart();
    ledger.reset();
    EXPECT_LT(timer.elapsed(), 1500) << "the ledger does not wait for the hung server";
    pg.Freeze(false);
    EXPECT_EQ(LedgerRows(store).size(), 4);
}

}  // namespace
}  // namespace varnel::results
