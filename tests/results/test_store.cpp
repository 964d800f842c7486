// The station's results store on real SQLite files.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "results/store.h"
#include "support.h"

namespace varnel::results {
namespace {

using testing::ProgramRecord;
using testing::TestRecord;

// A second connection of its own, as another program would open the file.
QVariant Scalar(const QString& path, const QString& sql)
{
    // Qt keeps connections by name and replaces one that is added again under the same name, so a
    // fresh name keeps this peek from displacing a connection some store still uses.
    const QString name = UniqueConnectionName(QStringLiteral("test-peek"));
    // Declared outside the block so that it outlives the connection. A query without a row leaves
    // it invalid, which later reads as 0, as an empty string or as null.
    QVariant value;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
        db.setDatabaseName(path);
        EXPECT_TRUE(db.open());
        QSqlQuery q(db);
        EXPECT_TRUE(q.exec(sql)) << sql.toStdString();
        if (q.next())
            value = q.value(0);
    }
    // Only after the block has destroyed db and q: Qt wants no database or query object left on a
    // connection when its name is removed.
    QSqlDatabase::removeDatabase(name);
    return value;
}

TEST(ResultStoreTest, KeepsEachRecordWithItsStepsAcrossAReopen)
{
    QTemporaryDir dir;
    const QDateTime t0 = QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate);
    // The order matters for the index used below: 0 and 1 are programmings, 2 is a passing test, 3
    // to 14 are tests failing at step 1 to 12, and 15 is the sparse record, 16 in all.
    QList<ResultRecord> written = {ProgramRecord("VS0A1B2C", t0), ProgramRecord("VS0A1B2D", t0.addSecs(1), false),
                                   TestRecord("VS0A1B2C", t0.addSecs(2))};
    for (int step = 1; step <= 12; ++step)
        written.append(TestRecord("VS0A1B2C", t0.addSecs(2 + step), step));
    // Texts never set (null) are stored as empty ones.
    ResultRecord sparse;
    // Kind and verdict are set because Write refuses a record whose kind or verdict it does not
    // know. The other fields keep their defaults.
    sparse.kind = kKindTest;
    sparse.verdict = kVerdictPass;
    written.append(sparse);

    {
        // The block ends this store before the next one opens, so what is read back comes from the
        // file and not from the object that wrote it.
        ResultStore store(dir.path());
        ASSERT_TRUE(store.IsOpen()) << store.OpenError().toStdString();
        for (const ResultRecord& r : written) {
            const StoreOutcome out = store.Write(r);
            ASSERT_TRUE(out.stored) << out.reason.toStdString();
        }
    }
    ResultStore reopened(dir.path());
    for (const ResultRecord& r : written) {
        const std::optional<ResultRecord> back = reopened.Read(r.id);
        ASSERT_TRUE(back.has_value());
        // Qt's string comparison takes a null and an empty QString as equal, so the sparse record
        // still matches after its null texts come back empty.
        EXPECT_EQ(*back, r) << r.logRow.toStdString();
    }
    // A failing step is the only step with ok = 0, at its place.
    const ResultRecord& failsAt10 = written[3 + 9];
    // Index 3 + 9 = 12 holds the test that fails at step 10. Steps count from 1 but the list from
    // 0, so that step is steps[9].
    EXPECT_EQ(reopened.Read(failsAt10.id)->verdict, "FAIL");
    EXPECT_FALSE(reopened.Read(failsAt10.id)->steps[9].ok);
    EXPECT_EQ(reopened.Read(failsAt10.id)->steps[9].name, "Tx at 300 Baud");

    const QString path = reopened.Path();
    EXPECT_EQ(QFileInfo(path).fileName(), "varnel-results.sqlite");
    // SQLite records WAL mode in the file itself, so a separate connection sees it too.
    EXPECT_EQ(Scalar(path, "PRAGMA journal_mode").toString(), "wal");
    // One failing step from each of the twelve failing tests; the passing test, the sparse record
    // and the failed programming add none.
    EXPECT_EQ(Scalar(path, "SELECT COUNT(*) FROM result_steps WHERE ok = 0").toInt(), 12);
    // The programmings put their serials into the ledger with their outcome.
    EXPECT_EQ(Scalar(path, "SELECT state FROM serials WHERE serial = 'VS0A1B2C'").toString(), "programmed");
    // The failed programming is in the ledger as well. The other serial stays "programmed"
    // although twelve failing tests of it were written after its programming.
    EXPECT_EQ(Scalar(path, "SELECT state FROM serials WHERE serial = 'VS0A1B2D'").toString(), "failed");
    // Nothing has been sent from here, so all 16 records still wait, and the count survives the
    // reopen.
    EXPECT_EQ(reopened.WaitingForServer(), written.size());
}

TEST(ResultStoreTest, AFailedStatementLeavesNothingOfTheRecord)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    ResultRecord r = TestRecord("VS000001", QDateTime::currentDateTimeUtc(), 3);
    // The clash comes in the middle of the record, at its sixth step, so whatever was inserted
    // before it has to be undone with it.
    r.steps[5].step = r.steps[4].step;  // the same step twice breaks the steps' key
    const StoreOutcome out = store.Write(r);
    EXPECT_FALSE(out.stored);
    // The reason passes on SQLite's own message, which names the kind of constraint that failed.
    EXPECT_TRUE(out.reason.contains("UNIQUE")) << out.reason.toStdString();
    EXPECT_FALSE(store.Read(r.id).has_value());
    // The record must not stay queued for the server either, or a result that cannot be read would
    // wait there.
    EXPECT_EQ(store.WaitingForServer(), 0);
}

// One way to make the store unusable. The reason is matched by a part of it only, so the rest of
// the message is left open.
struct Unwritable {
    const char* what;
    std::function<QString(const QString& tmp)> prepare;  // returns the store's folder
    const char* reasonHas;
};

TEST(ResultStoreTest, AStoreThatCannotBeWrittenSaysWhyAndRecoversOnceFixed)
{
    const Unwritable cases[] = {
        {"a folder where the file should be",
         [](const QString& tmp) {
             QDir(tmp).mkdir("varnel-results.sqlite");
             return tmp;
         },
         "is a folder"},
        {"a log folder that does not exist", [](const QString& tmp) { return tmp + "/gone"; }, "cannot open"},
        {"a file that is not a database",
         [](const QString& tmp) {
             QFile f(tmp + "/varnel-results.sqlite");
             f.open(QIODevice::WriteOnly);
             // SQLite knows its files by a fixed header, which a run of x does not have. The
             // content is needed: an empty file would be accepted as a new database.
             f.write(QByteArray(4096, 'x'));
             return tmp;
         },
         "not a database"},
    };
    for (const Unwritable& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        // For the missing log folder this is a path below the temporary one that was never
        // created; for the other cases it is the temporary folder itself.
        const QString folder = c.prepare(dir.path());
        ResultStore store(folder);
        // A failed open does not throw; the object stays usable and reports its state here and
        // through the outcome of Write.
        EXPECT_FALSE(store.IsOpen());
        const ResultRecord r = ProgramRecord("VS000002", QDateTime::currentDateTimeUtc());
        const StoreOutcome out = store.Write(r);
        EXPECT_FALSE(out.stored);
        EXPECT_TRUE(out.reason.contains(c.reasonHas)) << out.reason.toStdString();

        // Once the folder is usable, the same store object writes.
        QDir(dir.path()).removeRecursively();
        // The removal took the temporary folder along with the obstacle, so the folder is made
        // again, for the second case including "gone". The store is not told of it: Write itself
        // has to try the open again, and the record refused before goes in under the same id.
        QDir().mkpath(folder);
        EXPECT_TRUE(store.Write(r).stored);
        EXPECT_TRUE(store.Read(r.id).has_value());
    }
}

TEST(ResultStoreTest, RefusesARecordThatIsNotAProgrammingOrATestVerdict)
{
    QTemporaryDir dir;
    ResultStore store(dir.path());
    // Both records are valid but for the one field changed, so the refusal can come from that
    // field alone.
    ResultRecord noKind = ProgramRecord("VS1", QDateTime::currentDateTimeUtc());
    noKind.kind = "read";
    ResultRecord noVerdict = TestRecord("VS1", QDateTime::currentDateTimeUtc());
    noVerdict.verdict = "OK";
    EXPECT_EQ(store.Write(noKind).reason, "unknown kind \"read\"");
    EXPECT_EQ(store.Write(noVerdict).reason, "unknown verdict \"OK\"");
}

TEST(ResultStoreTest, KeepsSlotAndRunGroupWithNullForTheUnknown)
{
    struct Case {
        int slot;
        QString group;
        // Both expected columns are texts, with "NULL" standing for an SQL NULL, so one comparison
        // covers numbers, texts and nulls.
        const char* slotColumn;  // as stored
        const char* groupColumn;
    };
    const Case cases[] = {
        {1, "", "1", "NULL"},
        {8, "6f1c0d2e-run", "8", "6f1c0d2e-run"},
        {kSlotUnknown, "run-7", "NULL", "run-7"},
        {kSlotUnknown, "", "NULL", "NULL"},
    };
    // Keeps a real NULL apart from an empty text, which would come out as "" and fail the
    // comparison. A missing row would read as "NULL" too, but the record has been read back before
    // this is used.
    auto stored = [](const QVariant& v) { return v.isNull() ? QString("NULL") : v.toString(); };
    QTemporaryDir dir;
    QList<ResultRecord> written;
    {
        ResultStore store(dir.path());
        for (const Case& c : cases) {
            ResultRecord r = TestRecord("VS0S0001", QDateTime::currentDateTimeUtc());
            r.slot = c.slot;
            r.runGroup = c.group;
            ASSERT_TRUE(store.Write(r).stored);
            written.append(r);
        }
    }
    ResultStore reopened(dir.path());
    for (int i = 0; i < written.size(); ++i) {
        // The records were appended in the order of the cases, so one index serves both lists.
        const Case& c = cases[i];
        SCOPED_TRACE(c.slot);
        const std::optional<ResultRecord> back = reopened.Read(written[i].id);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, written[i]);
        // On the way back a NULL slot has to become kSlotUnknown again, not some number a station
        // could take for a slot.
        EXPECT_EQ(back->slot, c.slot);
        const QString where = " FROM results WHERE id = '" + written[i].id + "'";
        EXPECT_EQ(stored(Scalar(reopened.Path(), "SELECT slot" + where)), c.slotColumn);
        EXPECT_EQ(stored(Scalar(reopened.Path(), "SELECT run_group" + where)), c.groupColumn);
    }

    // A slot the station does not have is refused, and nothing is stored.
    for (int slot : {-1, 9}) {
        ResultRecord r = TestRecord("VS0S0002", QDateTime::currentDateTimeUtc());
        // The nearest values outside the range at the top and a negative one; kSlotUnknown,
        // accepted above, is the one exception to 1 to 8.
        r.slot = slot;
        EXPECT_EQ(reopened.Write(r).reason, QString("slot %1 is not one of 1 to 8").arg(slot));
        EXPECT_FALSE(reopened.Read(r.id).has_value());
    }
}

TEST(ResultStoreTest, TwoStoresOnOneFileInOneProcessShareTheRecords)
{
    QTemporaryDir dir;
    ResultStore a(dir.path());
    // Both stores are open at the same time, so their connections in this process must not get in
    // each other's way.
    ResultStore b(dir.path());
    const ResultRecord ra = ProgramRecord("VS000003", QDateTime::currentDateTimeUtc());
    const ResultRecord rb = TestRecord("VS000003", QDateTime::currentDateTimeUtc(), 7);
    ASSERT_TRUE(a.Write(ra).stored);
    ASSERT_TRUE(b.Write(rb).stored);
    // Comparing an optional with a plain record is false when the optional is empty, so this also
    // checks that the record was found.
    EXPECT_EQ(b.Read(ra.id), ra);
    EXPECT_EQ(a.Read(rb.id), rb);
}

// A store set up already opens without a write: another station holding the
// write lock does not hold up a start, only the write that needs the lock.
TEST(ResultStoreTest, AStoreSetUpAlreadyOpensAtOnceWhileAnotherHoldsTheWriteLock)
{
    QTemporaryDir dir;
    ResultStore holder(dir.path());
    ASSERT_TRUE(holder.IsOpen()) << holder.OpenError().toStdString();
    QString reason;
    // From here until the rollback the lock is held. A constructor that needed it could not get
    // it, as this same thread gives it up only after the second store has been checked.
    ASSERT_TRUE(BeginWrite(holder.Database(), &reason)) << reason.toStdString();
    QElapsedTimer took;
    took.start();
    ResultStore second(dir.path());
    EXPECT_TRUE(second.IsOpen()) << second.OpenError().toStdString();
    EXPECT_LT(took.elapsed(), 1000);
    RollbackWrite(holder.Database());
}

TEST(ResultStoreTest, OpensAndWritesWhileAnotherConnectionKeepsWriting)
{
    QTemporaryDir dir;
    { ResultStore first(dir.path()); }
    // Another station writing in a loop, each write holding the lock a moment.
    std::atomic<bool> stop{false};
    std::atomic<int> otherWrites{0};
    std::thread other([&] {
        // The connection is opened and used within this thread, since Qt allows a connection to be
        // used only in the thread that created it.
        const QString name = UniqueConnectionName("test-writer");
        {
            QString reason;
            ASSERT_TRUE(OpenStoreDatabase(dir.filePath(ResultStore::kFileName), name, &reason)) << reason.toStdString();
            QSqlDatabase db = QSqlDatabase::database(name);
            for (int i = 0; !stop; ++i) {
                ASSERT_TRUE(BeginWrite(db, &reason)) << reason.toStdString();
                QSqlQuery q(db);
                ASSERT_TRUE(q.exec(QString("INSERT INTO serials (serial, station, reserved_utc) VALUES ('W%1', 'w', '')")
                                       .arg(i)));
                // Sleeping between the insert and the commit keeps the write lock held for about 5
                // ms, so the other side really meets it taken.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ASSERT_TRUE(CommitWrite(db, &reason)) << reason.toStdString();
                ++otherWrites;
                // A station does other work between its writes; a writer that
                // takes the lock back at once would starve any other.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            db.close();
        }
        QSqlDatabase::removeDatabase(name);
    });
    // Start only after the first commit, so that the stores below open against a writer already at
    // work.
    while (otherWrites == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Each store opens anew and writes a record, for at least 30 records and
    // until the writer has written ten times meanwhile: on a fast machine 30
    // stores are done before the writer's second write.
    int written = 0;
    // The counter is at least 1 on entry, so reaching 11 means ten more writes. The limit of 5000
    // ends the loop should the writer stall.
    for (; written < 5000 && (written < 30 || otherWrites < 11); ++written) {
        ResultStore store(dir.path());
        const StoreOutcome out = store.Write(ProgramRecord(QString("VS%1").arg(written), QDateTime::currentDateTimeUtc()));
        // An expectation and a break rather than an assertion: returning from the test here would
        // destroy a thread still joinable, which ends the whole program. The break also skips the
        // increment, so written counts only stored records.
        EXPECT_TRUE(out.stored) << out.reason.toStdString();
        if (!out.stored)
            break;  // and still stop the writer
    }
    // Has to come before the join, as the writer loops until it sees this.
    stop = true;
    other.join();
    EXPECT_GE(otherWrites, 11) << "the writer did write meanwhile";
    EXPECT_EQ(Scalar(dir.filePath(ResultStore::kFileName), "SELECT COUNT(*) FROM results").toInt(), written);
}

TEST(ResultStoreTest, InAFolderSharedThroughItsGroupTheStoreFilesAreGroupWritable)
{
    QTemporaryDir dir;
    const group* shared = ::getgrnam("nogroup");
    if (!shared)
        GTEST_SKIP() << "no group nogroup";
    const QByteArray folder = QFile::encodeName(dir.path());
    // A user id of -1 leaves the owner as it is and changes the group only. Without the rights for
    // that the call fails and the test is skipped.
    if (::chown(folder.constData(), static_cast<uid_t>(-1), shared->gr_gid) != 0)
        GTEST_SKIP() << "cannot give the folder to nogroup here";
    // The leading 2 is the set-group-ID bit: files created in the folder take its group instead of
    // that of the process.
    ASSERT_EQ(::chmod(folder.constData(), 02775), 0);
    // This umask takes the group's write bit from new files, 0666 becoming 0644, so the 0664
    // expected below cannot come from the umask alone.
    const mode_t umaskBefore = ::umask(022);  // as a station started with the usual umask
    {
        ResultStore store(dir.path());
        ASSERT_TRUE(store.Write(ProgramRecord("VS000004", QDateTime::currentDateTimeUtc())).stored);
        // Checked while the store is open and has written: SQLite keeps the -wal and -shm files
        // beside the database then and normally deletes them when the last connection closes.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            SCOPED_TRACE(suffix);
            struct stat st {};
            ASSERT_EQ(::stat(QFile::encodeName(store.Path() + suffix).constData(), &st), 0);
            EXPECT_EQ(st.st_gid, shared->gr_gid);
            EXPECT_EQ(st.st_mode & 0777, 0664u);
        }
    }
    ::umask(umaskBefore);

    // In an ordinary folder the umask alone decides.
    QTemporaryDir plain;
    ::umask(027);
    { ResultStore store(plain.path()); }
    ::umask(umaskBefore);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(plain.filePath(ResultStore::kFileName)).constData(), &st), 0);
    // The mask 027 takes write from the group and everything from others, which leaves 0640; no
    // group write bit is added back here.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ResultStoreTest, NeverWritesThroughALinkAsRootNorARootReadOnlyFile)
{
    // Root is not held back by permission bits, so the read-only case tests the store's own check
    // and not a refusal by the system.
    if (::geteuid() != 0)
        GTEST_SKIP() << "what root may write is the case here";
    QTemporaryDir dir;
    const QString path = dir.filePath(ResultStore::kFileName);
    const QString target = dir.filePath("elsewhere.sqlite");
    struct Case {
        const char* what;
        std::function<void()> prepare;
        QString reason;
    };
    const Case cases[] = {
        {"the store a link to a database",
         [&] {
             { ResultStore made(dir.path() + "/made"); }
             // A real store is moved to the target, so the link leads to a valid database and only
             // the link itself can be the reason for the refusal.
             QFile::rename(dir.path() + "/made/" + ResultStore::kFileName, target);
             QFile::link(target, path);
         },
         path + " is a link; the station running as root writes through none"},
        {"its -wal a link", [&] { QFile::link(target, path + "-wal"); },
         path + "-wal is a link; the station running as root writes through none"},
        {"a read-only store",
         [&] {
             { ResultStore made(dir.path()); }
             QFile::remove(path + "-wal");
             // Without the side files the read-only database stands alone, and nothing but its
             // mode can cause the refusal.
             QFile::remove(path + "-shm");
             ::chmod(QFile::encodeName(path).constData(), 0444);
         },
         path + " is read-only"},
    };
    // The store does not create a missing folder, so the first case needs this one beforehand. The
    // cleaning in the loop removes files only and leaves it in place.
    QDir().mkpath(dir.path() + "/made");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // QDir::System is needed to list links whose target is gone, such as the -wal link of the
        // second case. Removing a link leaves its target alone.
        for (const QString& f : QDir(dir.path()).entryList(QDir::Files | QDir::System))
            QFile::remove(dir.filePath(f));
        c.prepare();
        // Reads through a link, so in the first case this is the content of the target. A file
        // that does not exist counts as empty, as in the second case.
        const QByteArray before = [&] {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        ResultStore store(dir.path());
        EXPECT_FALSE(store.IsOpen());
        const StoreOutcome out = store.Write(ProgramRecord("VS000005", QDateTime::currentDateTimeUtc()));
        EXPECT_FALSE(out.stored);
        EXPECT_EQ(out.reason, c.reason);
        QFile f(path);
        EXPECT_EQ(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), before) << "left as it was";
    }
}

}  // namespace
}  // namespace varnel::results
