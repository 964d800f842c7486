// The shared PostgreSQL server: a throw-away cluster per test.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

#include "knowndata.h"
#include "pgcluster.h"
#include "stall.h"
#include "results/conninfo.h"
#include "results/forwarder.h"
#include "results/ledger.h"
#include "results/server.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {
namespace {

using testing::PgCluster;
using testing::SerialFor;

QVariant ServerScalar(ServerConnection& server, const QString& sql)
{
    EXPECT_TRUE(server.Open()) << server.Error().toStdString();
    QSqlQuery q(server.Database());
    EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
    return q.next() ? q.value(0) : QVariant();
}

// Until the forwarder's first report after this call says all is on the server.
bool WaitUntilAllSent(ResultForwarder& forwarder)
{
    int reports = 0;
    const QMetaObject::Connection counting =
        QObject::connect(&forwarder, &ResultForwarder::statusChanged, [&] { ++reports; });
    const bool sent = testing::WaitFor(&forwarder, &ResultForwarder::statusChanged, [&] {
        return reports > 0 && forwarder.ServerReachable() && forwarder.Waiting() == 0;
    });
    QObject::disconnect(counting);
    return sent;
}

TEST(ServerSettingsTest, APasswordInTheStringIsRemovedWithAWarning)
{
    struct Case {
        const char* ini;
        const char* connection;
        bool warned;
    };
    const Case cases[] = {
        {"host=db.example port=5432 dbname=varnel user=station", "host=db.example port=5432 dbname=varnel user=station",
         false},
        {"host=db.example password=secret dbname=varnel", "host=db.example dbname=varnel", true},
        {"host=db.example PASSWORD = 'a b\\' c' user=station", "host=db.example user=station", true},
        {"  host=db.example  ", "host=db.example", false},
        {"postgresql://station:secret@db.example:5432/varnel?sslmode=require",
         "postgresql://station@db.example:5432/varnel?sslmode=require", true},
        {"postgres://station@db.example/varnel?password=secret&connect_timeout=3",
         "postgres://station@db.example/varnel?connect_timeout=3", true},
        {"", "", false},
        // Every other place libpq takes a password from, in any case and encoding.
        {"password=s3cret host=db", "host=db", true},
        {"host=db Password = 's3 cret' user=u", "host=db user=u", true},
        {"host=db password= dbname=varnel", "host=db", true},  // libpq reads "dbname=varnel" as the password
        {"host=db sslpassword=s3cret sslmode=require", "host=db sslmode=require", true},
        {"host=db dbname='host=db2 password=s3cret'", "host=db dbname='host=db2'", true},
        {"postgresql://u:s3cret@db1:5432,db2:5433/varnel", "postgresql://u@db1:5432,db2:5433/varnel", true},
        {"postgresql://:s3cret@db/varnel", "postgresql://@db/varnel", true},
        {"postgresql://db/varnel?pass%77ord=s3cret&sslmode=require", "postgresql://db/varnel?sslmode=require", true},
        {"postgresql://db/varnel?PASSWORD=s3cret", "postgresql://db/varnel", true},
        {"postgresql://db?%73slpassword=s3cret", "postgresql://db", true},
        // libpq's user part reaches to the first '@' before any '/'.
        {"postgresql://u?x:s3cret@db/varnel", "postgresql://u?x@db/varnel", true},
        {"postgresql://[::1]:5432/varnel?application_name=a%40b", "postgresql://[::1]:5432/varnel?application_name=a%40b",
         false},
        {"postgresql://db/?dbname=postgresql://u:s3cret@h/x", "postgresql://db/?dbname=postgresql%3A%2F%2Fu%40h%2Fx",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const ServerSettings s = ServerSettings::FromIni(c.ini);
        EXPECT_EQ(s.connection, c.connection);
        EXPECT_EQ(!s.warning.isEmpty(), c.warned);
        EXPECT_EQ(s.IsSet(), *c.connection != '\0');
        // What libpq is handed holds no password either, and the warning never shows one.
        const QString handed = LibpqConnectString(s.connection);
        for (const QString& secret : {QStringLiteral("s3cret"), QStringLiteral("s3 cret"), QStringLiteral("secret")}) {
            EXPECT_FALSE(handed.contains(secret)) << handed.toStdString();
            EXPECT_FALSE(s.warning.contains(secret));
        }
        EXPECT_FALSE(handed.contains(QStringLiteral("password"), Qt::CaseInsensitive)) << handed.toStdString();
    }
}

// libpq gets the keyword form, and the time-outs that bound every call: the
// connect time-out shared among the hosts, a statement and lock time-out
// added to the string's own options.
TEST(ServerSettingsTest, LibpqGetsKeywordsAndTimeOuts)
{
    const char* const limits = "options='-c statement_timeout=5000 -c lock_timeout=3000'";
    const std::pair<const char*, QString> cases[] = {
        {"host=db user=u", QString("host='db' user='u' connect_timeout=5 %1").arg(limits)},
        {"host=a,b", QString("host='a,b' connect_timeout=2 %1").arg(limits)},
        {"hostaddr=10.0.0.1,10.0.0.2,10.0.0.3", QString("hostaddr='10.0.0.1,10.0.0.2,10.0.0.3' connect_timeout=2 %1").arg(limits)},
        {"host=db connect_timeout=3", QString("host='db' connect_timeout=3 %1").arg(limits)},
        {"host=db connect_timeout=60", QString("host='db' connect_timeout=5 %1").arg(limits)},
        {"host=db options='-c search_path=x'",
         "host='db' connect_timeout=5 options='-c search_path=x -c statement_timeout=5000 -c lock_timeout=3000'"},
        {"postgresql://st%40tion@%2Ftmp%2Fpg:5433,db2/var%20nel?sslmode=require&ssl=true",
         QString("user='st@tion' host='/tmp/pg,db2' port='5433,' dbname='var nel' sslmode='require' sslmode='require'"
                 " connect_timeout=2 %1")
             .arg(limits)},
    };
    for (const auto& [connection, expected] : cases) {
        SCOPED_TRACE(connection);
        EXPECT_EQ(LibpqConnectString(connection).toStdString(),
                  (expected + " fallback_application_name=varnel-station").toStdString());
    }
}

// A password written into the settings is never sent: the server asks for
// one and gets none, whatever form held it; the environment's is used.
TEST(ServerTest, APasswordInTheSettingsIsNeverUsed)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    const QString dir = pg.Connection().section(' ', 0, 0).mid(5);
    {
        ServerConnection admin(ServerSettings::FromIni(pg.Connection()));
        ASSERT_TRUE(admin.Open()) << admin.Error().toStdString();
        QSqlQuery q(admin.Database());
        ASSERT_TRUE(q.exec("ALTER ROLE varnel PASSWORD 'Pw-7781'"));
        QFile hba(dir + "/data/pg_hba.conf");
        ASSERT_TRUE(hba.open(QIODevice::WriteOnly | QIODevice::Truncate));
        hba.write("local all all scram-sha-256\n");
        hba.close();
        ASSERT_TRUE(q.exec("SELECT pg_reload_conf()"));
    }
    qputenv("PGPASSFILE", "/nonexistent/pgpass");
    const QString forms[] = {
        pg.Connection() + " password=Pw-7781",
        "host=" + dir + " dbname=postgres user=varnel PASSWORD = 'Pw-7781'",
        "postgresql://varnel:Pw-7781@" + QString::fromLatin1(QUrl::toPercentEncoding(dir)) + "/postgres",
        "postgresql://varnel@" + QString::fromLatin1(QUrl::toPercentEncoding(dir)) + "/postgres?pass%77ord=Pw-7781",
    };
    for (const QString& form : forms) {
        SCOPED_TRACE(form.toStdString());
        const ServerSettings settings = ServerSettings::FromIni(form);
        EXPECT_FALSE(settings.warning.isEmpty());
        ServerConnection connection(settings);
        // The new rule applies once the server has read it again.
        QElapsedTimer waited;
        waited.start();
        bool opened = connection.Open();
        while (opened && waited.elapsed() < 10000) {
            connection.Close();
            QThread::msleep(50);
            opened = connection.Open();
        }
        EXPECT_FALSE(opened);
        EXPECT_TRUE(connection.Error().contains("no password supplied")) << connection.Error().toStdString();
        EXPECT_FALSE(connection.Error().contains("Pw-7781"));

        qputenv("PGPASSWORD", "Pw-7781");
        ServerConnection fromEnvironment(settings);
        EXPECT_TRUE(fromEnvironment.Open()) << fromEnvironment.Error().toStdString();
        qunsetenv("PGPASSWORD");
    }
    qunsetenv("PGPASSFILE");
}

// A hung server answers no connect: the documented 5 s hold in all, however
// many addresses the string names.
TEST(ServerTest, AConnectToAHungServerEndsWithinFiveSecondsAlsoWithTwoAddresses)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    const QString dir = pg.Connection().section(' ', 0, 0).mid(5);
    testing::FrozenCluster frozen(pg);
    ASSERT_TRUE(frozen.Frozen());
    const QString socket = QString::fromLatin1(QUrl::toPercentEncoding(dir));
    for (const QString& connection : {pg.Connection(), "host=" + dir + "," + dir + " dbname=postgres user=varnel",
                                      "postgresql://varnel@" + socket + "," + socket + "/postgres"}) {
        SCOPED_TRACE(connection.toStdString());
        ServerConnection server(ServerSettings::FromIni(connection));
        QElapsedTimer took;
        took.start();
        EXPECT_FALSE(server.Open());
        EXPECT_LE(took.elapsed(), 5500);
        EXPECT_TRUE(server.Error().contains("timeout")) << server.Error().toStdString();
    }
}

TEST(ServerTest, CreatesItsTablesOnAnEmptyServer)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    ServerConnection first(ServerSettings::FromIni(pg.Connection()));
    ASSERT_TRUE(first.Open()) << first.Error().toStdString();
    QSqlQuery q(first.Database());
    ASSERT_TRUE(q.exec("SELECT table_name, string_agg(column_name, ',' ORDER BY ordinal_position)"
                       " FROM information_schema.columns WHERE table_schema = 'public'"
                       " GROUP BY table_name ORDER BY table_name"));
    QStringList tables;
    while (q.next())
        tables << q.value(0).toString() + ": " + q.value(1).toString();
    EXPECT_EQ(tables, (QStringList{
                          "result_figures: result_id,position,name,value,unit,limit_value,band,two_sided,outcome",
                          "result_steps: result_id,step,name,ok,duration_ms",
                          "results: id,kind,verdict,started_utc,finished_utc,station,operator,model,com_port,serial,"
                          "description,manufacturer,vid,pid,chip,profile_path,profile_sha256,software_version,"
                          "log_row,received_utc,slot,run_group",
                          "serials: serial,station,reserved_utc,result_id,state",
                      }));
    // A server set up before station faults were recorded knows only PASS and FAIL.
    ASSERT_TRUE(q.exec("ALTER TABLE results DROP CONSTRAINT results_verdict_check"));
    ASSERT_TRUE(q.exec("ALTER TABLE results ADD CONSTRAINT results_verdict_check CHECK (verdict IN ('PASS', 'FAIL'))"));
    // A second station meets the tables already there, and lets them take ERROR.
    ServerConnection second(ServerSettings::FromIni(pg.Connection()));
    EXPECT_TRUE(second.Open()) << second.Error().toStdString();
    ASSERT_TRUE(q.exec("SELECT pg_get_constraintdef(oid) FROM pg_constraint WHERE conname = 'results_verdict_check'"));
    ASSERT_TRUE(q.next());
    EXPECT_NE(q.value(0).toString().indexOf("ERROR"), -1) << q.value(0).toString().toStdString();
}

// A server set up by stations before slots gets slot and run_group from the
// first station that knows them, its rows (and rows such stations still
// send) as slot 1; records with slots then go there as stored, and the
// view's slot figures are the same as on the station's store.
TEST(ServerTest, AServerOfTheStationsBeforeSlotsKeepsItsRowsAndTakesSlots)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    const ServerSettings settings = ServerSettings::FromIni(pg.Connection());
    const QString oldColumns = "id, kind, verdict, started_utc, finished_utc, station, operator, model, com_port,"
                               " serial, description, manufacturer, vid, pid, chip, profile_path, profile_sha256,"
                               " software_version, log_row";
    auto insertAsBefore = [&](QSqlQuery& q, const QString& id) {
        return q.exec("INSERT INTO results (" + oldColumns + ") VALUES ('" + id +
                      "', 'test', 'PASS', '2024-03-04T08:00:00.000Z', '2024-03-04T08:00:00.000Z', 'bench-0', '', '',"
                      " '', 'VS0OLD01', '', '', 1027, 24577, '', '', '', '', '')");
    };
    ServerConnection earlier(settings);
    ASSERT_TRUE(earlier.Open()) << earlier.Error().toStdString();
    QSqlQuery q(earlier.Database());
    ASSERT_TRUE(q.exec("ALTER TABLE results DROP COLUMN slot"));
    ASSERT_TRUE(q.exec("ALTER TABLE results DROP COLUMN run_group"));
    ASSERT_TRUE(insertAsBefore(q, "before-slots")) << sql::ErrorText(q).toStdString();

    ServerConnection server(settings);
    ASSERT_TRUE(server.Open()) << server.Error().toStdString();
    ASSERT_TRUE(insertAsBefore(q, "older-station")) << sql::ErrorText(q).toStdString();
    EXPECT_EQ(ServerScalar(server, "SELECT string_agg(id || ':' || COALESCE(slot::text, 'NULL') || ':'"
                                   " || COALESCE(run_group, 'NULL'), ',' ORDER BY id) FROM results")
                  .toString(),
              "before-slots:1:NULL,older-station:1:NULL");

    // Columns there already: a station starting while another reads the table
    // (a lock an ALTER would wait for) connects at once.
    ASSERT_TRUE(earlier.Database().transaction());
    ASSERT_TRUE(q.exec("LOCK TABLE results IN ACCESS SHARE MODE"));
    {
        ServerConnection during(settings);
        QElapsedTimer took;
        took.start();
        EXPECT_TRUE(during.Open()) << during.Error().toStdString();
        EXPECT_LT(took.elapsed(), 3000);
    }
    q.finish();
    ASSERT_TRUE(earlier.Database().rollback());
    ASSERT_TRUE(q.exec("DELETE FROM results"));

    QTemporaryDir dir;
    ResultStore store(dir.path());
    const QList<ResultRecord> written = testing::SlotData();
    for (const ResultRecord& r : written)
        ASSERT_TRUE(store.Write(r).stored);
    {
        ResultForwarder forwarder(store.Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(forwarder)) << forwarder.StatusText().toStdString();
    }
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM results WHERE slot IS NULL").toInt(), 2);
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM results WHERE run_group IS NULL").toInt(), 3);
    ResultQueries onServer(server.ConnectionName());
    testing::ExpectSlotFigures(onServer, written);
}

TEST(ForwarderTest, RecordsStoredDuringAnOutageReachTheServerOnce)
{
    PgCluster pg;
    if (!pg.Init())
        GTEST_SKIP() << "no PostgreSQL cluster: " << pg.Error().toStdString();
    const ServerSettings settings = ServerSettings::FromIni(pg.Connection());
    QTemporaryDir dir;
    ResultStore store(dir.path());
    testing::WriteKnownData([&](const ResultRecord& r) { ASSERT_TRUE(store.Write(r).stored); });

    ServerConnection server(settings);
    const ResultRecord late = testing::TestRecord("VSF00001", QDateTime::currentDateTimeUtc(), 4);
    {
        ResultForwarder forwarder(store.Path(), settings, {50, 400});
        ASSERT_TRUE(testing::WaitFor(&forwarder, &ResultForwarder::statusChanged,
                                     [&] { return !forwarder.ServerReachable(); }));
        EXPECT_EQ(forwarder.Waiting(), 14);
        EXPECT_EQ(forwarder.StatusText(), "Results: server unreachable");

        ASSERT_TRUE(pg.Start()) << pg.Error().toStdString();
        ASSERT_TRUE(WaitUntilAllSent(forwarder)) << forwarder.StatusText().toStdString();
        EXPECT_EQ(forwarder.StatusText(), "Results: stored");
        EXPECT_EQ(store.WaitingForServer(), 0);
        ResultQueries onServer((server.Open(), server.ConnectionName()));
        testing::ExpectKnownFigures(onServer);

        // A record stored while the server is up goes at once.
        ASSERT_TRUE(store.Write(late).stored);
        forwarder.RecordStored();
        ASSERT_TRUE(testing::WaitFor(&forwarder, &ResultForwarder::statusChanged, [&] {
            return ServerScalar(server, "SELECT COUNT(*) FROM results WHERE serial = 'VSF00001'").toInt() == 1;
        }));
    }
    // The station stopped after the server took the records but before it
    // marked them sent: they go again, and the server keeps one of each.
    QSqlQuery(store.Database()).exec("UPDATE results SET forwarded = 0");
    {
        ResultForwarder again(store.Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(again));
    }
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM results").toInt(), 15);
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(DISTINCT id) FROM results").toInt(), 15);
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM result_steps").toInt(), 11 * 12);
    // The server's copy is the record as stored, steps and all.
    ResultQueries onServer(server.ConnectionName());
    EXPECT_EQ(onServer.History("VSF00001")->front(), late);
}

// While the server hangs or keeps a table locked, the forwarder never holds
// the caller's event loop, stops within 3 s whatever it is doing, and the
// record it was sending reaches the server later, once.
class ForwarderStallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pg.Init())
            GTEST_SKIP() << "no PostgreSQL cluster: " << pg.Error().toStdString();
        ASSERT_TRUE(pg.Start()) << pg.Error().toStdString();
        settings = ServerSettings::FromIni(pg.Connection());
        store = std::make_unique<ResultStore>(dir.path());
        testing::WriteKnownData([&](const ResultRecord& r) { ASSERT_TRUE(store->Write(r).stored); });
        // Everything on the server before the trouble starts.
        ResultForwarder first(store->Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(first));
    }

    // A record stored now, and the forwarder told.
    void StoreOne(ResultForwarder& forwarder, const QString& serial)
    {
        ASSERT_TRUE(store->Write(testing::TestRecord(serial, QDateTime::currentDateTimeUtc(), 2)).stored);
        forwarder.RecordStored();
    }

    // Destroys the forwarder; how long that took.
    static qint64 StopMs(std::unique_ptr<ResultForwarder>& forwarder)
    {
        QElapsedTimer took;
        took.start();
        forwarder.reset();
        std::cout << "forwarder stopped in " << took.elapsed() << " ms\n";
        return took.elapsed();
    }

    // After the trouble: a new run sends what waits, and the server holds
    // each record once, with its steps.
    void ExpectAllOnServerOnce(int records)
    {
        ResultForwarder again(store->Path(), settings, {50, 400});
        ASSERT_TRUE(WaitUntilAllSent(again));
        ServerConnection server(settings);
        EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM results").toInt(), records);
        EXPECT_EQ(ServerScalar(server, "SELECT COUNT(DISTINCT id) FROM results").toInt(), records);
        EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM result_steps").toInt(), (records - 4) * 12);
        EXPECT_EQ(store->WaitingForServer(), 0);
    }

    PgCluster pg;
    ServerSettings settings;
    QTemporaryDir dir;
    std::unique_ptr<ResultStore> store;
};

TEST_F(ForwarderStallTest, AHungServer)
{
    auto forwarder = std::make_unique<ResultForwarder>(store->Path(), settings, ResultForwarder::Backoff{50, 400});
    ASSERT_TRUE(WaitUntilAllSent(*forwarder));
    testing::FrozenCluster frozen(pg);
    ASSERT_TRUE(frozen.Frozen());

    // Stopped while the record is on its way to a server that does not answer.
    {
        testing::LatenessProbe probe;
        StoreOne(*forwarder, "VSH00001");
        testing::RunUntil([] { return false; }, 500);
        EXPECT_EQ(forwarder->Waiting(), 0) << "no pass has finished";
        EXPECT_LE(probe.WorstMs(), 100);
    }
    EXPECT_LE(StopMs(forwarder), 3000);
    EXPECT_EQ(store->WaitingForServer(), 1) << "it stays waiting in the store";

    // A forwarder left running: the call that gets no answer is cut off at
    // its deadline, and the forwarder says so.
    frozen.Thaw();
    forwarder = std::make_unique<ResultForwarder>(store->Path(), settings, ResultForwarder::Backoff{50, 400});
    ASSERT_TRUE(WaitUntilAllSent(*forwarder));
    testing::FrozenCluster again(pg);
    {
        testing::LatenessProbe probe;
        QElapsedTimer noticed;
        noticed.start();
        StoreOne(*forwarder, "VSH00002");
        EXPECT_TRUE(testing::RunUntil([&] { return !forwarder->ServerReachable(); }, 20000));
        EXPECT_LE(noticed.elapsed(), ServerConnection::kCallDeadlineMs + 2000);
        EXPECT_EQ(forwarder->StatusText(), "Results: server unreachable");
        EXPECT_EQ(forwarder->Waiting(), 1);
        EXPECT_LE(probe.WorstMs(), 100);
    }
    EXPECT_LE(StopMs(forwarder), 3000);

    again.Thaw();
    ExpectAllOnServerOnce(16);
}

TEST_F(ForwarderStallTest, ALockedTable)
{
    ServerConnection locker(settings);
    ASSERT_TRUE(locker.Open()) << locker.Error().toStdString();
    QSqlDatabase db = locker.Database();
    ASSERT_TRUE(db.transaction());
    ASSERT_TRUE(QSqlQuery(db).exec("LOCK TABLE results IN ACCESS EXCLUSIVE MODE"));

    auto forwarder = std::make_unique<ResultForwarder>(store->Path(), settings, ResultForwarder::Backoff{50, 400});
    {
        testing::LatenessProbe probe;
        StoreOne(*forwarder, "VSL00001");
        // The insert gives up at the lock's time-out; the record waits.
        EXPECT_TRUE(testing::RunUntil([&] { return !forwarder->ServerReachable(); }, 15000));
        EXPECT_EQ(forwarder->Waiting(), 1);
        StoreOne(*forwarder, "VSL00002");
        testing::RunUntil([] { return false; }, 300);
        EXPECT_LE(probe.WorstMs(), 100);
    }
    EXPECT_LE(StopMs(forwarder), 3000);

    ASSERT_TRUE(db.commit());
    ExpectAllOnServerOnce(16);
}

TEST(SerialLedgerServerTest, AnOfflineReservationIsCheckedLaterAndAClashReported)
{
    PgCluster pg;
    if (!pg.Init())
        GTEST_SKIP() << "no PostgreSQL cluster: " << pg.Error().toStdString();
    const ServerSettings settings = ServerSettings::FromIni(pg.Connection());
    const qint64 second = 1710000000;
    auto serialFor = [](qint64 s) { return SerialFor("VS", s); };

    QTemporaryDir dirA, dirB;
    ResultStore storeA(dirA.path());
    SerialLedger a(storeA, "bench-a", settings);
    a.SetServerRetryMs(0);
    const SerialReservation offline = a.Reserve(second, serialFor);
    EXPECT_TRUE(a.ServerSet());
    EXPECT_TRUE(offline.storedLocally);
    EXPECT_FALSE(offline.checkedWithServer);  // "Serial not checked against other stations"

    ASSERT_TRUE(pg.Start()) << pg.Error().toStdString();
    // Station B, on the server, gets the same serial: the server never heard of A's.
    ResultStore storeB(dirB.path());
    SerialLedger b(storeB, "bench-b", settings);
    const SerialReservation onServer = b.Reserve(second, serialFor);
    EXPECT_TRUE(onServer.checkedWithServer);
    EXPECT_EQ(onServer.serial, offline.serial);
    ResultRecord programmed = testing::ProgramRecord(onServer.serial, QDateTime::currentDateTimeUtc());
    programmed.id = onServer.resultId;
    ASSERT_TRUE(storeB.Write(programmed).stored);

    // A reaches the server again: its next serial is checked, and B's is skipped.
    const SerialReservation next = a.Reserve(second, serialFor);
    EXPECT_TRUE(next.checkedWithServer);
    EXPECT_EQ(next.serial, SerialFor("VS", second + 1));
    EXPECT_EQ(b.Reserve(second, serialFor).serial, SerialFor("VS", second + 2));

    ResultForwarder forwarderA(storeA.Path(), settings, {50, 400});
    QStringList clashes;
    QObject::connect(&forwarderA, &ResultForwarder::serialClash, [&](const QString& s) { clashes << s; });
    ASSERT_TRUE(testing::WaitFor(&forwarderA, &ResultForwarder::serialClash, [&] { return !clashes.isEmpty(); }));
    EXPECT_EQ(clashes, QStringList{offline.serial});

    ResultForwarder forwarderB(storeB.Path(), settings, {50, 400});
    ServerConnection server(settings);
    ASSERT_TRUE(WaitUntilAllSent(forwarderB));
    QSqlQuery q((server.Open(), server.Database()));
    ASSERT_TRUE(q.exec("SELECT serial, station, state FROM serials ORDER BY serial"));
    QStringList rows;
    while (q.next())
        rows << QStringList{q.value(0).toString(), q.value(1).toString(), q.value(2).toString()}.join(' ');
    EXPECT_EQ(rows, (QStringList{offline.serial + " bench-b programmed", next.serial + " bench-a reserved",
                                 SerialFor("VS", second + 2) + " bench-b reserved"}));
}

TEST(SerialLedgerServerTest, TwoStationProcessesProgramming200BoardsAtOnceNeverShareASerial)
{
    PgCluster pg;
    VARNEL_START_PG(pg);
    QTemporaryDir dirA, dirB;
    QProcess a, b;
    for (auto [process, dir, name] : {std::tuple{&a, &dirA, "bench-a"}, std::tuple{&b, &dirB, "bench-b"}}) {
        process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process->start(VARNEL_RESULTS_STATION, {dir->path(), pg.Connection(), name, "100"});
    }
    // Both stations begin together, once both are up.
    for (QProcess* process : {&a, &b}) {
        while (!process->canReadLine())
            ASSERT_TRUE(process->waitForReadyRead(60000));
        ASSERT_EQ(process->readLine(), "ready\n");
    }
    for (QProcess* process : {&a, &b}) {
        process->write("go\n");
        ASSERT_TRUE(process->waitForBytesWritten(10000));  // QProcess sends only from a wait or the event loop
    }
    QMap<QString, QList<qint64>> timesOf;
    QSet<QString> serials;
    for (auto [process, name] : {std::pair{&a, "bench-a"}, std::pair{&b, "bench-b"}}) {
        ASSERT_TRUE(process->waitForFinished(120000)) << name;
        ASSERT_EQ(process->exitCode(), 0) << name;
        const QStringList lines = QString::fromLatin1(process->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        EXPECT_EQ(lines.size(), 100) << name;
        for (const QString& line : lines) {
            const QStringList parts = line.split(' ');
            ASSERT_EQ(parts.size(), 3);
            EXPECT_EQ(parts[1], "1") << "not checked with the server: " << parts[0].toStdString();
            EXPECT_FALSE(serials.contains(parts[0])) << "twice: " << parts[0].toStdString();
            serials.insert(parts[0]);
            timesOf[name].append(parts[2].toLongLong());
        }
    }
    EXPECT_EQ(serials.size(), 200);
    // They did program at the same time.
    const auto& sa = timesOf["bench-a"];
    const auto& sb = timesOf["bench-b"];
    EXPECT_LT(*std::min_element(sa.begin(), sa.end()), *std::max_element(sb.begin(), sb.end()));
    EXPECT_LT(*std::min_element(sb.begin(), sb.end()), *std::max_element(sa.begin(), sa.end()));

    ServerConnection server(ServerSettings::FromIni(pg.Connection()));
    EXPECT_EQ(ServerScalar(server, "SELECT COUNT(*) FROM serials").toInt(), 200);
}

}  // namespace
}  // namespace varnel::results
