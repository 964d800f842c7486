// The serial ledger on the station's own store, without a server.
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "results/ledger.h"
#include "results/store.h"
#include "support.h"

namespace varnel::results {
namespace {

using testing::SerialFor;

constexpr qint64 kSecond = 1710000000;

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
        failed = ReserveAt(ledger, kSecond).serial;
        ASSERT_TRUE(store.Write(testing::ProgramRecord(failed, QDateTime::currentDateTimeUtc(), false)).stored);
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

}  // namespace
}  // namespace varnel::results
