// The pass token and the station's key, and the PNG folder as a printer: what
// a later station can check, and what a board's serial cannot do to files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cups/cups.h>
#include <sys/stat.h>
#include <unistd.h>

#include "label/labelprinters.h"
#include "label/passtoken.h"
#include "label/zpl_listener.h"

using namespace varnel::label;

namespace {

// The 40 seconds are there to be dropped: tokens and payloads carry 05:16, cut to the minute and
// not rounded up to 05:17.
const QDateTime kPassed(QDate(2026, 12, 18), QTime(5, 16, 40), Qt::UTC);

// Takes the payload by value because QString::replace changes the string in place; the caller's
// payload stays whole for the next case.
QString Replace(QString payload, const QString& from, const QString& to) { return payload.replace(from, to); }

TEST(PassToken, VerifiesWithItsKeyOnlyAndOnlyForItsBoardAndTime)
{
    const QByteArray key(32, '\x11'), other(32, '\x12');
    const QString payload = MakePayload(key, "VSKJZL8J", "RX-40", kPassed);
    const QString token = PassToken(key, "VSKJZL8J", "PASS", "202612180516");
    EXPECT_EQ(payload, "S:VSKJZL8J|M:RX-40|T:202612180516|H:" + token);
    EXPECT_EQ(token.size(), 16);
    EXPECT_TRUE(VerifyPayload(payload, key));
    EXPECT_FALSE(VerifyPayload(payload, other));
    EXPECT_FALSE(VerifyPayload(Replace(payload, "VSKJZL8J", "VSKJZL8K"), key)) << "another serial";
    EXPECT_FALSE(VerifyPayload(Replace(payload, "T:202612180516", "T:202612180517"), key)) << "another time";
    // The payload has no verdict field, so VerifyPayload can only check against PASS. A token made
    // for a FAIL therefore never matches a payload's.
    EXPECT_NE(PassToken(key, "VSKJZL8J", "FAIL", "202612180516"), token) << "the verdict is part of it";
    // The model is shown, not signed: changing it keeps the token valid, as documented.
    EXPECT_TRUE(VerifyPayload(Replace(payload, "RX-40", "RX-52 LT"), key));
    // The form is strict: a payload without its token, one with a field too many and one whose
    // token is a character short are all turned down, even though the rest of each is genuine.
    EXPECT_FALSE(VerifyPayload("S:VSKJZL8J|M:RX-40|T:202612180516", key));
    EXPECT_FALSE(VerifyPayload(payload + "|X:1", key));
    EXPECT_FALSE(VerifyPayload(Replace(payload, token, token.left(15)), key));
}

TEST(PassToken, SeparatorsInsideASerialOrModelSurviveTheRoundTrip)
{
    const QByteArray key(32, '\x21');
    const QString payload = MakePayload(key, "A|B%7C", "M|1", kPassed);
    // The percent sign is escaped along with the separator. Otherwise the serial's own "%7C" would
    // come back as "|": "A|B%7C" is written as "A%7CB%257C" and reads back unchanged.
    EXPECT_TRUE(payload.startsWith("S:A%7CB%257C|M:M%7C1|")) << payload.toStdString();
    const std::optional<PassPayload> p = ParsePayload(payload);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->serial, "A|B%7C");
    EXPECT_EQ(p->model, "M|1");
    // The token has to be checked against the same form of the serial it was made from, or serials
    // with a separator would fail here.
    EXPECT_TRUE(VerifyPayload(payload, key));
}

class StationKeyTest : public ::testing::Test {
protected:
    QString Path() const { return QDir(dir.path()).filePath(kStationKeyFile); }
    // GoogleTest builds a new fixture for each test, so each starts in an empty folder with no
    // key, and the folder goes with it.
    QTemporaryDir dir;
};

TEST_F(StationKeyTest, MadeOnFirstUseForTheUserAloneAndKept)
{
    QString error;
    const std::optional<QByteArray> key = LoadStationKey(dir.path(), &error);
    ASSERT_TRUE(key) << error.toStdString();
    EXPECT_EQ(key->size(), kStationKeyBytes);
    EXPECT_NE(*key, QByteArray(kStationKeyBytes, '\0'));
    struct stat st {};
    // lstat describes the path itself and not what a link points to, so the regular-file check
    // also shows that no link was put there.
    ASSERT_EQ(::lstat(QFile::encodeName(Path()).constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask leaves only the permission bits; 0600 is read and write for the owner and nothing
    // for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second call must read the file and not make a new key: labels printed before a restart
    // would no longer verify with another one.
    EXPECT_EQ(LoadStationKey(dir.path(), &error), key) << "the same key at the next start";
    // Nothing but the key file is left behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
              QStringList{QString::fromLatin1(kStationKeyFile)});
}

TEST_F(StationKeyTest, AKeyFileOthersCouldReadOrSwapIsRefused)
{
    QString error;
    const std::optional<QByteArray> key = LoadStationKey(dir.path(), &error);
    ASSERT_TRUE(key);
    const QByteArray path = QFile::encodeName(Path());

    // 0640 adds nothing but reading by the group, which is already enough for a refusal.
    ASSERT_EQ(::chmod(path.constData(), 0640), 0);
    EXPECT_FALSE(LoadStationKey(dir.path(), &error));
    EXPECT_TRUE(error.contains("refused: others may read or write it")) << error.toStdString();
    EXPECT_FALSE(error.toLatin1().contains(*key)) << "the key never shows";
    // Put back so that the next refusal is due to the link and not to the mode.
    ASSERT_EQ(::chmod(path.constData(), 0600), 0);

    // A link in its place, even to a good key of ours, is not followed.
    const QByteArray elsewhere = QFile::encodeName(QDir(dir.path()).filePath("elsewhere.key"));
    // Renaming keeps content and mode, so the link leads to a key that passes the other checks.
    ASSERT_EQ(::rename(path.constData(), elsewhere.constData()), 0);
    ASSERT_EQ(::symlink(elsewhere.constData(), path.constData()), 0);
    EXPECT_FALSE(LoadStationKey(dir.path(), &error));
    EXPECT_TRUE(error.endsWith("refused: a link")) << error.toStdString();
    // Removes the link only. Left in place, it would make the QFile below open and overwrite
    // elsewhere.key.
    ASSERT_EQ(::unlink(path.constData()), 0);

    QFile shortKey(Path());
    ASSERT_TRUE(shortKey.open(QIODevice::WriteOnly));
    shortKey.write("12345678");
    shortKey.close();
    // QFile creates files with the mode the umask allows, so it is set here; otherwise the
    // permissions could be refused before the content is looked at. A wrong file that exists is an
    // error, not a first use that makes a new key.
    ASSERT_EQ(::chmod(path.constData(), 0600), 0);
    EXPECT_FALSE(LoadStationKey(dir.path(), &error));
    EXPECT_TRUE(error.contains("not a key of this station")) << error.toStdString();
}

class PngFolderTest : public ::testing::Test {
protected:
    QString Folder() const { return dir.path(); }
    QByteArray Read(const QString& name) const
    {
        QFile f(QDir(dir.path()).filePath(name));
        // A file that is missing and one that is empty both read as empty, so the tests write some
        // text whenever they want to prove a file is there.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QTemporaryDir dir;
    // Holds the targets of links, so that a write that followed one would show up outside the
    // label folder.
    QTemporaryDir outside;
};

TEST_F(PngFolderTest, OneFilePerPrintNamedBySerialAndReprintNumber)
{
    // Print 1 gets the bare serial as its name, and from 2 on the number is added, so a reprint
    // never meets the file of an earlier print.
    EXPECT_EQ(WritePngFile(Folder(), "VSKJZL8J", 1, "first").state, Delivery::State::Printed);
    EXPECT_EQ(WritePngFile(Folder(), "VSKJZL8J", 2, "second").state, Delivery::State::Printed);
    EXPECT_EQ(WritePngFile(Folder(), "VSKJZL8J", 3, "third").state, Delivery::State::Printed);
    EXPECT_EQ(Read("VSKJZL8J.png"), "first");
    EXPECT_EQ(Read("VSKJZL8J-2.png"), "second");
    EXPECT_EQ(Read("VSKJZL8J-3.png"), "third");
}

TEST_F(PngFolderTest, ASerialNeverLeavesTheFolder)
{
    struct Case {
        const char* serial;
        const char* file;
    };
    // Slashes and dots become underscores one for one, so "../../etc/x" gives six, then "etc_x".
    // An empty serial still gets an underscore, as the name would otherwise be a bare ".png",
    // which is a hidden file.
    const Case cases[] = {{"../../etc/x", "______etc_x.png"}, {"..", "__.png"}, {"/abs", "_abs.png"},
                          {"a/b", "a_b.png"},                 {"", "_.png"},    {".hidden", "_hidden.png"}};
    for (const Case& c : cases) {
        const Delivery d = WritePngFile(Folder(), QString::fromUtf8(c.serial), 1, "png");
        EXPECT_EQ(d.state, Delivery::State::Printed) << c.serial << ": " << d.reason.toStdString();
        EXPECT_EQ(Read(c.file), "png") << c.serial;
    }
    // One entry for each case, hidden ones included: no two serials here shared a name, and no
    // temporary file or subfolder was left.
    EXPECT_EQ(QDir(Folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).size(),
              static_cast<int>(std::size(cases)));
}

TEST_F(PngFolderTest, ALinkOrAFileWhereTheLabelWouldGoIsRefusedAndLeftAlone)
{
    const QString target = QDir(outside.path()).filePath("victim");
    QFile victim(target);
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep");
    victim.close();
    const QString link = QDir(Folder()).filePath("VSKJZL8J.png");
    ASSERT_TRUE(QFile::link(target, link));
    Delivery d = WritePngFile(Folder(), "VSKJZL8J", 1, "label");
    // Refused and not Retry: the label is not to be tried again later, unlike the missing folder
    // further down.
    EXPECT_EQ(d.state, Delivery::State::Refused);
    EXPECT_TRUE(d.reason.endsWith("VSKJZL8J.png exists already: not replaced")) << d.reason.toStdString();
    ASSERT_TRUE(victim.open(QIODevice::ReadOnly));
    // The reported state alone would not show a write through the link, so the target's content is
    // read back.
    EXPECT_EQ(victim.readAll(), "keep");
    victim.close();

    // A dangling link would create the file it points to: refused too.
    const QString dangling = QDir(outside.path()).filePath("made-by-a-link");
    ASSERT_TRUE(QFile::link(dangling, QDir(Folder()).filePath("VSKJZL8J-2.png")));
    EXPECT_EQ(WritePngFile(Folder(), "VSKJZL8J", 2, "label").state, Delivery::State::Refused);
    EXPECT_FALSE(QFile::exists(dangling));

    // Someone else's file of that name stays as it is.
    QFile other(QDir(Folder()).filePath("VSKJZL8J-3.png"));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("theirs");
    other.close();
    EXPECT_EQ(WritePngFile(Folder(), "VSKJZL8J", 3, "label").state, Delivery::State::Refused);
    EXPECT_EQ(Read("VSKJZL8J-3.png"), "theirs");
}

TEST_F(PngFolderTest, AFolderThatIsNotThereYetIsTriedAgainLater)
{
    const QString missing = QDir(Folder()).filePath("not-yet");
    // The folder is not created by the writer, or the mkdir below would fail because it exists
    // already. The same call goes through once the folder is there.
    EXPECT_EQ(WritePngFile(missing, "VSKJZL8J", 1, "label").state, Delivery::State::Retry);
    ASSERT_TRUE(QDir().mkdir(missing));
    EXPECT_EQ(WritePngFile(missing, "VSKJZL8J", 1, "label").state, Delivery::State::Printed);
}

// A print server that is not there: nothing was sent, so the label waits.
TEST(CupsPrinter, AServerThatDoesNotAnswerLeavesTheLabelForLater)
{
    const std::string server = "127.0.0.1:" + std::to_string(labeltest::UnusedPort());
    // This changes the CUPS server for later calls too, not only for this one, so it is set back
    // right after the send and before the checks.
    cupsSetServer(server.c_str());
    const Delivery d = SendCups("labels", "VSKJZL8J label 1", "png", SendLimits{});
    cupsSetServer(nullptr);
    // With no server reached, no job was accepted, so sending the label again later cannot print
    // it twice.
    EXPECT_EQ(d.state, Delivery::State::Retry);
    EXPECT_TRUE(d.reason.startsWith("CUPS server 127.0.0.1")) << d.reason.toStdString();
}

}  // namespace
