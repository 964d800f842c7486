// The station and its shared server in trouble: a server that hangs, a
// table another session keeps locked. The window never waits on it, closing
// ends at once, and the records reach the server once when it is back.
#include <gtest/gtest.h>

#include <QAction>
#include <QElapsedTimer>
#include <QLabel>
#include <QSqlQuery>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>

#include "app/ResultsView.h"
#include "results/forwarder.h"
#include "results/pgcluster.h"
#include "results/server.h"
#include "results/stall.h"
#include "results_station.h"

using namespace varnel::results;

namespace {

// The station with a shared server that gets into trouble once every record
// so far is on it.
struct ServerTroubleTest : ResultsStationTest {
    void SetUp() override
    {
        ResultsStationTest::SetUp();
        if (!pg.Init())
            GTEST_SKIP() << "no PostgreSQL cluster: " << pg.Error().toStdString();
        ASSERT_TRUE(pg.Start()) << pg.Error().toStdString();
        // A password written into the settings: never used, never shown.
        testsupport::WriteFile(dir + "default.ini", kSettings + "[Results]\r\nServer=" + pg.Connection().toStdString() +
                                                        " PassWord = 'Pw-1 2'\r\n");
        Start();
        const std::vector<std::string> memo = MemoLines();
        ASSERT_EQ(std::count(memo.begin(), memo.end(),
                             "[Results] Server holds a password; it was ignored. Put it in ~/.pgpass or PGPASSWORD."),
                  1);
        ResultsView::Now = [this] { return QDateTime::fromSecsSinceEpoch(clock->NowNs() / 1000000000); };
        Program();
        ASSERT_TRUE(AllSent());
    }

    // Every record of the store on the server, as the store and the status bar tell.
    bool AllSent()
    {
        ResultForwarder* forwarder = form->results()->Forwarder();
        ResultStore store(QString::fromStdString(dir));
        return varnel::results::testing::RunUntil(
            [&] {
                return store.WaitingForServer() == 0 && forwarder->ServerReachable() && forwarder->Waiting() == 0 &&
                       form->results()->StatusLabel()->text() == "Results: stored";
            },
            60000);
    }

    // Opens the results view from the event loop while the server is in
    // trouble, and a test record is on its way to it: the view shows at once,
    // says it is reading, then reads the station's store. Returns its first line.
    std::string OpenViewAndClose()
    {
        clock->AdvanceMs(60000);
        Test();  // the forwarder takes it to the server in trouble
        varnel::results::testing::LatenessProbe probe;
        QTimer::singleShot(0, form.get(), [this] { form->Results1->trigger(); });
        EXPECT_TRUE(varnel::results::testing::RunUntil([&] { return form->results()->view != nullptr; }, 5000));
        ResultsView* view = form->results()->view;
        if (!view)
            return {};
        EXPECT_TRUE(view->isVisible());
        EXPECT_TRUE(view->Loading());
        EXPECT_EQ(view->source->text().toStdString(), "Connecting to the shared server: " + pg.Connection().toStdString());
        EXPECT_EQ(view->message->text(), "Reading the results...");
        EXPECT_EQ(view->counts->item(0, 0)->text(), "...");

        EXPECT_TRUE(WaitLoaded(*view));
        EXPECT_FALSE(view->ReadsServer());
        EXPECT_EQ(view->message->text(), "");
        // The station's store: the programming and the test of today.
        EXPECT_EQ(view->counts->item(0, 0)->text(), "1");
        EXPECT_EQ(view->records->Total(), 2);
        EXPECT_LE(probe.WorstMs(), 100) << "the window's event loop was held";
        const std::string source = view->source->text().toStdString();

        // Closing the station ends the view's reading and the forwarding at once.
        QElapsedTimer closing;
        closing.start();
        form.reset();
        EXPECT_LE(closing.elapsed(), 3000);
        return source;
    }

    // A new run sends what was left, once.
    void ExpectEachRecordOnceOnTheServer()
    {
        Restart();
        ASSERT_TRUE(AllSent());
        ServerConnection server(ServerSettings::FromIni(pg.Connection()));
        ASSERT_TRUE(server.Open()) << server.Error().toStdString();
        QSqlQuery q(server.Database());
        ASSERT_TRUE(q.exec("SELECT COUNT(*), COUNT(DISTINCT id), SUM(CASE kind WHEN 'test' THEN 1 ELSE 0 END)"
                           " FROM results"));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toInt(), 2);
        EXPECT_EQ(q.value(1).toInt(), 2);
        EXPECT_EQ(q.value(2).toInt(), 1);
    }

    varnel::results::testing::PgCluster pg;
};

}  // namespace

TEST_F(ServerTroubleTest, AHungServerNeverHoldsTheWindow)
{
    varnel::results::testing::FrozenCluster frozen(pg);
    ASSERT_TRUE(frozen.Frozen());
    const std::string source = OpenViewAndClose();
    EXPECT_EQ(source.rfind("Server unreachable (", 0), 0u) << source;
    EXPECT_NE(source.find("; this station's store: " + dir), std::string::npos) << source;
    frozen.Thaw();
    ExpectEachRecordOnceOnTheServer();
}

TEST_F(ServerTroubleTest, ALockedTableNeverHoldsTheWindow)
{
    ServerConnection locker(ServerSettings::FromIni(pg.Connection()));
    ASSERT_TRUE(locker.Open()) << locker.Error().toStdString();
    QSqlDatabase db = locker.Database();
    ASSERT_TRUE(db.transaction());
    ASSERT_TRUE(QSqlQuery(db).exec("LOCK TABLE results IN ACCESS EXCLUSIVE MODE"));
    const std::string source = OpenViewAndClose();
    EXPECT_EQ(source.rfind("Server unreachable (", 0), 0u) << source;
    EXPECT_NE(source.find("lock timeout"), std::string::npos) << source;
    ASSERT_TRUE(db.commit());
    ExpectEachRecordOnceOnTheServer();
}

TEST_F(ServerTroubleTest, ClosingWhileTheViewStillConnectsToAHungServer)
{
    clock->AdvanceMs(60000);
    Test();
    ASSERT_TRUE(AllSent());
    varnel::results::testing::FrozenCluster frozen(pg);
    ASSERT_TRUE(frozen.Frozen());
    form->Results1->trigger();
    ASSERT_NE(form->results()->view, nullptr);
    varnel::results::testing::RunUntil([] { return false; }, 300);
    ASSERT_TRUE(form->results()->view->Loading()) << "still connecting";
    QElapsedTimer closing;
    closing.start();
    form.reset();
    EXPECT_LE(closing.elapsed(), 3000);
    frozen.Thaw();
    ExpectEachRecordOnceOnTheServer();
}

// The server hangs while another station holds the store locked, with a
// record waiting to be written: closing the station still ends within 3 s.
// The record the store never took is rebuilt from its log row at the next
// start, and every record reaches the server once.
TEST_F(ServerTroubleTest, ClosingWithAHungServerAndALockedStoreEndsWithinThreeSeconds)
{
    // A lock wait long enough that one tried again is still waiting at the close.
    const ScopedLedgerTiming timing(5000, 100, StationResults::ledgerTiming.retryMaxMs);
    Restart();
    ASSERT_TRUE(AllSent());

    clock->AdvanceMs(60000);
    varnel::results::testing::FrozenCluster frozen(pg);
    ASSERT_TRUE(frozen.Frozen());
    Test();  // stored; the forwarder takes it to the hung server
    ResultStore holder(QString::fromStdString(dir));
    QString reason;
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    clock->AdvanceMs(60000);
    Test();  // waits for the lock, then its record is kept
    ASSERT_EQ(form->results()->Ledger()->WritesWaiting(), 1);
    varnel::results::testing::RunUntil([] { return false; }, 300);  // a try again is waiting for the lock

    QElapsedTimer closing;
    closing.start();
    form.reset();
    EXPECT_LT(closing.elapsed(), 3000);

    RollbackWrite(holder.Database());
    frozen.Thaw();
    Restart();
    const std::vector<std::string> memo = MemoLines();
    EXPECT_NE(std::find(memo.begin(), memo.end(), "Records rebuilt from the production log: 1"), memo.end());
    EXPECT_EQ(Records().size(), 3);
    {
        ResultStore store(QString::fromStdString(dir));
        QSqlQuery rebuilt(store.Database());
        ASSERT_TRUE(rebuilt.exec("SELECT kind, verdict FROM results WHERE recovered = 1"));
        ASSERT_TRUE(rebuilt.next()) << "the last test's, from its row";
        EXPECT_EQ(rebuilt.value(0).toString(), "test");
        EXPECT_EQ(rebuilt.value(1).toString(), "PASS");
        EXPECT_FALSE(rebuilt.next());
    }
    ASSERT_TRUE(AllSent());
    ServerConnection server(ServerSettings::FromIni(pg.Connection()));
    ASSERT_TRUE(server.Open()) << server.Error().toStdString();
    QSqlQuery q(server.Database());
    ASSERT_TRUE(q.exec("SELECT COUNT(*), COUNT(DISTINCT id) FROM results"));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 3);
    EXPECT_EQ(q.value(1).toInt(), 3);
}
