// The serial ledger as the station uses it on the simulated bench: no
// programming without a ledger that keeps the serial, and a window that stays
// live while a reservation waits on a locked store or a hung server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSqlQuery>
#include <QTimer>

#include <cstdio>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/results_hooks.h"
#include "results/pgcluster.h"
#include "results/stall.h"
#include "results/store.h"
#include "results_station.h"

namespace {

// The station's fixture of the results tests: its settings name the station
// and a profile whose serials begin with VS.
using StationLedgerTest = ResultsStationTest;

TEST_F(StationLedgerTest, WithoutAWritableLedgerNothingIsProgrammed)
{
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir + ResultStore::kFileName)));
    Start();
    const std::string before = DeviceSerial();
    form->Memo1->clear();
    Program();
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Serial ledger not writable: " + dir + ResultStore::kFileName +
                                                         " is a folder",
                                                     "Programming EEPROM... ERROR"}));
    EXPECT_EQ(form->Panel1->text(), "Programming failed");
    EXPECT_EQ(form->StatusBar->PanelText(), "Serial ledger not writable");
    EXPECT_TRUE(form->programmingRefused());
    EXPECT_EQ(DeviceSerial(), before) << "the board was not touched";
    EXPECT_TRUE(Rows().empty());
    EXPECT_FALSE(form->CheckBox2->isChecked());

    // Once the store can be written, the same run programs.
    ASSERT_TRUE(QDir().rmdir(QString::fromStdString(dir + ResultStore::kFileName)));
    Program();
    EXPECT_FALSE(form->programmingRefused());
    EXPECT_EQ(DeviceSerial(), "VSKJZL8J");
    EXPECT_EQ(Ledger(), (std::map<std::string, std::string>{{"VSKJZL8J", "programmed"}}));
}

// How late a 10 ms timer of the UI thread runs: each tick notes how long the
// event loop was held up before it, so that a test can take the worst within
// the time an operation was waiting.
struct LoopLateness {
    LoopLateness()
    {
        elapsed.start();
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const qint64 now = elapsed.elapsed();
            late.push_back({now, now - last - 10});
            last = now;
        });
        timer.start();
    }
    // The worst lateness of the ticks between fromMs and toMs after the start.
    qint64 Worst(qint64 fromMs, qint64 toMs) const
    {
        qint64 worst = 0;
        int ticks = 0;
        for (const auto& [at, ms] : late)
            if (at >= fromMs && at <= toMs)
                worst = std::max(worst, ms), ++ticks;
        EXPECT_GT(ticks, 0) << "no tick at all between " << fromMs << " and " << toMs << " ms";
        return worst;
    }
    QElapsedTimer elapsed;
    QTimer timer;
    qint64 last = 0;
    std::vector<std::pair<qint64, qint64>> late;
};

}  // namespace

// Another station holds the store's write lock for 1200 ms while `operation`
// runs: it waits that long, with the window's event loop never held up.
static void ExpectLiveWhileTheStoreIsLocked(const std::string& folder, const std::function<void()>& operation)
{
    ResultStore holder(QString::fromStdString(folder));
    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    QTimer::singleShot(1200, [&] { ASSERT_TRUE(CommitWrite(holder.Database(), &reason)) << reason.toStdString(); });
    QElapsedTimer took;
    took.start();
    LoopLateness lateness;
    operation();
    const qint64 worst = lateness.Worst(100, 1150);
    EXPECT_GE(took.elapsed(), 1100) << "waited for the lock";
    EXPECT_LT(worst, 100) << "event loop held up for " << worst << " ms";
}

TEST_F(StationLedgerTest, AReservationWaitingOnALockedStoreKeepsTheWindowLiveAndOneOperationAtATime)
{
    Start();
    Program();  // the store is set up
    form->Memo1->clear();
    // Meanwhile a second click, which must not start another programming.
    QTimer::singleShot(300, [&] { Program(); });
    ExpectLiveWhileTheStoreIsLocked(dir, [&] { Program(); });
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Programming EEPROM... OK"});
    EXPECT_EQ(DeviceSerial(), "VSKJZL8K");
    EXPECT_EQ(Rows().size(), 2u) << "one programming per click that was let through";
}

TEST_F(StationLedgerTest, ARecordWaitingOnALockedStoreKeepsTheWindowLive)
{
    Start();
    Program();  // the store is set up
    // The test's own waits run on the virtual clock: what takes the time is
    // its record, waiting for the lock.
    ExpectLiveWhileTheStoreIsLocked(dir, [&] { Test(); });
    EXPECT_EQ(form->Panel1->text(), "Test passed");
    const QList<ResultRecord> records = Records();
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records.front().kind, "test");
    EXPECT_EQ(records.front().verdict, "PASS");
    EXPECT_EQ(Rows().size(), 2u);
}

// Another station holds the store locked longer than a record waits for it:
// the operator is told once, the station keeps the record and stores it, once,
// as soon as the lock is free.
TEST_F(StationLedgerTest, ARecordALockedStoreRefusedIsSaidOnceAndStoredWhenTheLockIsFreed)
{
    const ScopedLedgerTiming timing(300, 100, 200);
    Start();
    Program();  // the store is set up
    form->Memo1->clear();
    const std::string line =
        "Result not stored: database is locked; the record waits and is stored as soon as the store is free";
    auto said = [&] {
        const std::vector<std::string> memo = MemoLines();
        return std::count_if(memo.begin(), memo.end(), [](const std::string& l) { return l.rfind("Result not", 0) == 0; });
    };

    ResultStore holder(QString::fromStdString(dir));
    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    Test();
    EXPECT_EQ(form->Panel1->text(), "Test passed");
    const std::vector<std::string> memo = MemoLines();
    EXPECT_NE(std::find(memo.begin(), memo.end(), line), memo.end()) << "told once the first try failed";
    // Tries come and go while the lock is held; none says more.
    varnel::results::testing::RunUntil([] { return false; }, 1200);
    EXPECT_EQ(said(), 1);
    EXPECT_EQ(form->results()->StatusLabel()->text(), "Results: not stored");
    EXPECT_EQ(form->results()->Ledger()->WritesWaiting(), 1);
    RollbackWrite(holder.Database());

    ASSERT_TRUE(varnel::results::testing::RunUntil(
        [&] { return form->results()->StatusLabel()->text() == "Results: stored"; }, 5000));
    EXPECT_EQ(form->results()->Ledger()->WritesWaiting(), 0);
    const QList<ResultRecord> records = Records();
    ASSERT_EQ(records.size(), 2) << "the programming's and the test's, once each";
    EXPECT_EQ(records.front().kind, "test");
    EXPECT_EQ(records.front().verdict, "PASS");
    EXPECT_EQ(records.front().steps.size(), 12);
    EXPECT_EQ(said(), 1);
}

// Another station holds the store's write lock while this one starts and
// while its results view opens, each time with a log row that has no record:
// the window neither waits nor stops its events; the rows get their records
// once the lock is free, and a comparison with nothing new takes no lock.
TEST_F(StationLedgerTest, TheWindowStartsAndOpensItsResultsLiveWhileAnotherStationHoldsTheStore)
{
    ResultsView::Now = [this] { return QDateTime::fromSecsSinceEpoch(clock->NowNs() / 1000000000); };
    Start();
    Program();  // the store is set up, with a row and its record
    const std::string log = dir + "FTDI_TestLog.log";
    // A row whose record was never stored, as after a station killed between the two.
    auto rowWithoutRecord = [&] {
        const std::vector<std::string> rows = Rows();
        ASSERT_FALSE(rows.empty());
        std::FILE* f = std::fopen(log.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        const std::string again = rows.front() + "\r\n";
        std::fwrite(again.data(), 1, again.size(), f);
        std::fclose(f);
    };
    auto rebuilt = [&] {
        const std::vector<std::string> memo = MemoLines();
        return std::count(memo.begin(), memo.end(), "Records rebuilt from the production log: 1");
    };
    rowWithoutRecord();
    form.reset();
    resetModuleData();

    ResultStore holder(QString::fromStdString(dir));
    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    QElapsedTimer took;
    took.start();
    MakeForm();
    EXPECT_LT(took.elapsed(), 3000) << "the start does not wait for the lock";
    {
        varnel::results::testing::LatenessProbe probe;
        varnel::results::testing::RunUntil([] { return false; }, 600);
        EXPECT_LE(probe.WorstMs(), 100) << "the window's event loop was held";
    }
    EXPECT_TRUE(form->results()->StoreBusy()) << "the comparison waits for the lock, off the window";
    EXPECT_EQ(rebuilt(), 0);
    RollbackWrite(holder.Database());
    ASSERT_TRUE(varnel::results::testing::RunUntil([&] { return !form->results()->StoreBusy(); }, 15000));
    EXPECT_EQ(rebuilt(), 1);
    EXPECT_EQ(Records().size(), 2);

    // Opening the view with nothing new in the log: no lock is waited for.
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    form->Results1->trigger();
    ASSERT_NE(form->results()->view, nullptr);
    EXPECT_TRUE(varnel::results::testing::RunUntil([&] { return !form->results()->StoreBusy(); }, 1000))
        << "a comparison that finds no new row writes nothing";
    delete form->results()->view.data();

    // A new row without its record: the view opens at once and fills in
    // when the rebuilt record is there.
    rowWithoutRecord();
    {
        varnel::results::testing::LatenessProbe probe;
        QTimer::singleShot(0, form.get(), [this] { form->Results1->trigger(); });
        ASSERT_TRUE(varnel::results::testing::RunUntil([&] { return form->results()->view != nullptr; }, 5000));
        varnel::results::testing::RunUntil([] { return false; }, 600);
        EXPECT_LE(probe.WorstMs(), 100) << "the window's event loop was held";
    }
    ResultsView* view = form->results()->view;
    EXPECT_TRUE(view->isVisible());
    EXPECT_TRUE(form->results()->StoreBusy());
    ASSERT_TRUE(WaitLoaded(*view));
    EXPECT_EQ(view->records->Total(), 2);
    RollbackWrite(holder.Database());
    ASSERT_TRUE(varnel::results::testing::RunUntil([&] { return !form->results()->StoreBusy(); }, 15000));
    EXPECT_EQ(rebuilt(), 2);
    ASSERT_TRUE(varnel::results::testing::RunUntil([&] { return !view->Loading() && view->records->Total() == 3; },
                                                   10000))
        << "the view shows the rebuilt record: " << view->records->Total();
}

TEST_F(StationLedgerTest, AHungServerIsGivenUpWithinTwoSecondsWithTheWindowLive)
{
    varnel::results::testing::PgCluster pg;
    VARNEL_START_PG(pg);
    testsupport::WriteFile(dir + "default.ini",
                           kSettings + "[Results]\r\nServer=" + pg.Connection().toStdString() + "\r\n");
    Start();
    form->Memo1->clear();
    Program();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Programming EEPROM... OK"}) << "checked with the server";

    pg.Freeze(true);
    form->Memo1->clear();
    QElapsedTimer took;
    took.start();
    LoopLateness lateness;
    Program();
    // The reservation waits up to 2 s for the server.
    const qint64 worst = lateness.Worst(100, 1900);
    EXPECT_GE(took.elapsed(), 1900) << "gave the server its time";
    EXPECT_LT(took.elapsed(), 2500);
    EXPECT_LT(worst, 100) << "event loop held up for " << worst << " ms";
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Serial not checked against other stations",
                                                     "Programming EEPROM... OK"}));
    EXPECT_EQ(DeviceSerial(), "VSKJZL8K");
    EXPECT_EQ(Ledger(), (std::map<std::string, std::string>{{"VSKJZL8J", "programmed"}, {"VSKJZL8K", "programmed"}}));
    pg.Freeze(false);
}

