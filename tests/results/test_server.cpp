// The shared PostgreSQL server: a throw-away cluster per test.
#include <QDir>
#include <QProcess>
#include <QSet>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "knowndata.h"
#include "pgcluster.h"
#include "results/forwarder.h"
#include "results/ledger.h"
#include "results/server.h"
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        const ServerSettings s = ServerSettings::FromIni(c.ini);
        EXPECT_EQ(s.connection, c.connection);
        EXPECT_EQ(!s.warning.isEmpty(), c.warned);
        EXPECT_EQ(s.IsSet(), *c.connection != '\0');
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
                          "result_steps: result_id,step,name,ok,duration_ms",
                          "results: id,kind,verdict,started_utc,finished_utc,station,operator,model,com_port,serial,"
                          "description,manufacturer,vid,pid,chip,profile_path,profile_sha256,software_version,"
                          "log_row,received_utc",
                          "serials: serial,station,reserved_utc,result_id,state",
                      }));
    // A second station meets the tables already there.
    ServerConnection second(ServerSettings::FromIni(pg.Connection()));
    EXPECT_TRUE(second.Open()) << second.Error().toStdString();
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
