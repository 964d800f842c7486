/*
 * Runs TIniFile against real files in a temporary folder and checks both what it reads back and
 * what it leaves on disk. The first tests cover parsing and lookup; the later ones compare whole
 * files byte for byte after a write, then look at links, file kinds, size, mode, owner and
 * leftover temporary files. A write made outside a batch must be on disk when the call returns,
 * while one between BeginUpdate and UpdateFile waits in memory. A refused read shows up as a text
 * and as default values, a refused write as EIniFileException. Some checks depend on the user: the
 * link test runs as root only, and the owner checks are reduced for others.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <QTemporaryDir>

#include "platform/inifile.h"
#include "platform/files.h"
#include "run_as.h"
#include "support.h"

using testsupport::ReadFile;
using testsupport::WriteFile;
using varnel::EIniFileException;
using varnel::TIniFile;

namespace {

// The temporary folder goes with the fixture, so no test sees another's files. path() only names
// the settings file; nothing exists there until a test or a TIniFile write creates it.
struct IniTest : ::testing::Test {
    QTemporaryDir tmp;
    std::string path() const { return tmp.path().toStdString() + "/s.ini"; }
};

struct IntCase {
    const char* value;
    std::int64_t expected;  // with default 9600
};

}  // namespace

TEST_F(IniTest, IntegerFormsAndDefaults)
{
    // The whole value has to be a number, or the default 9600 comes back: "12abc" does not give
    // 12, and a bare "0x" or "$" does not give 0. Both prefixes mean hexadecimal, 0x4B00 being 4 *
    // 4096 + 11 * 256 = 19200. 70000 must come back whole, though it does not fit in 16 bits.
    const IntCase cases[] = {
        {"19200", 19200}, {"0x4B00", 19200}, {"0X4b00", 19200}, {"$4B00", 19200}, {"-5", -5},
        {"  42  ", 42},   {"abc", 9600},     {"", 9600},         {"12abc", 9600}, {"0x", 9600},
        {"$", 9600},      {"70000", 70000},  {"1.5", 9600},
        {"19200 ; fast", 9600},  // a comment is a line of its own
    };
    for (const IntCase& c : cases) {
        WriteFile(path(), std::string("[PortSettings]\r\nBaudRate=") + c.value + "\r\n");
        TIniFile ini(path());
        EXPECT_EQ(ini.ReadInteger("PortSettings", "BaudRate", 9600), c.expected) << "value '" << c.value << "'";
    }
}

TEST_F(IniTest, NamesMatchWithoutCaseAndEmptyTextIsNotDefault)
{
    // Device stands in two sections, so a lookup that ignored the section could return "x". The
    // blanks around "RX-40" are not part of the value. A semicolon starts a comment only at the
    // head of a line, indented or not; after a value it belongs to the value.
    WriteFile(path(), "; comment\n[portsettings]\nbaudRate=19200\nComPort=\nDevice = RX-40 \n[Other]\nDevice=x\n"
                      "[Station]\n  ; comment\nName=bench-7   ; not a comment\n");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadString("Station", "Name", "?"), "bench-7   ; not a comment");
    EXPECT_EQ(ini.ReadSectionKeys("Station"), std::vector<std::string>{"Name"});
    EXPECT_EQ(ini.ReadInteger("PortSettings", "BAUDRATE", 9600), 19200);
    // A key that is present but empty gives the empty text, not "COM1"; only a missing key or
    // section gives the default. ReadInteger differs: there an empty value is not a number and
    // yields the default.
    EXPECT_EQ(ini.ReadString("PORTSETTINGS", "comport", "COM1"), "");
    EXPECT_EQ(ini.ReadString("PortSettings", "Device", "?"), "RX-40");
    EXPECT_EQ(ini.ReadString("PortSettings", "Missing", "dflt"), "dflt");
    EXPECT_EQ(ini.ReadString("Absent", "Device", "dflt"), "dflt");
    EXPECT_EQ(TIniFile(path() + ".none").ReadInteger("A", "B", 7), 7);
}

TEST_F(IniTest, WriteReplacesInPlaceAndKeepsEveryOtherByte)
{
    // The text mixes \r\n with a lone \n, has a section in lower case and ends without a line end,
    // so a writer that tidied up any of these would fail the byte comparison.
    const std::string before =
        "; station settings\r\n[portsettings]\r\nbaudRate=19200\r\n\r\n[FTDI]\nVID=0x0403\n; tail comment";
    WriteFile(path(), before);
    TIniFile ini(path());
    ini.WriteInteger("PortSettings", "BaudRate", 57600);
    // Only the digits change. The key keeps the spelling it has in the file, baudRate, not the one
    // the caller used.
    EXPECT_EQ(ReadFile(path()),
              "; station settings\r\n[portsettings]\r\nbaudRate=57600\r\n\r\n[FTDI]\nVID=0x0403\n; tail comment");

    // A new key goes to the end of its section, before the blank line.
    ini.WriteString("PortSettings", "ComPort", "COM12");
    EXPECT_EQ(ReadFile(path()), "; station settings\r\n[portsettings]\r\nbaudRate=57600\r\nComPort=COM12\r\n\r\n"
                                "[FTDI]\nVID=0x0403\n; tail comment");

    // A new section goes to the end; the unterminated last line gets a line end.
    ini.WriteInteger("MainForm", "Top", 50);
    EXPECT_EQ(ReadFile(path()), "; station settings\r\n[portsettings]\r\nbaudRate=57600\r\nComPort=COM12\r\n\r\n"
                                "[FTDI]\nVID=0x0403\n; tail comment\r\n[MainForm]\r\nTop=50\r\n");
    EXPECT_EQ(TIniFile(path()).ReadInteger("portSETTINGS", "baudrate", 0), 57600);
}

TEST_F(IniTest, ByteOrderMarkIsNoPartOfTheFirstSection)
{
    // Taken as text, the three bytes would stand before the first "[" and hide the section, and
    // VID would read as the default 1027 instead of 0x1234. The write must find that same section
    // and leave the mark at the very start of the file.
    const std::string bom = "\xEF\xBB\xBF";
    WriteFile(path(), bom + "[FTDI]\r\nVID=0x1234\r\n[PortSettings]\r\nDevice=RX-40\r\n");
    TIniFile ini(path());
    EXPECT_EQ(ini.ReadInteger("FTDI", "VID", 1027), 0x1234);
    ini.WriteString("FTDI", "Serial", "FT000001");
    EXPECT_EQ(ReadFile(path()),
              bom + "[FTDI]\r\nVID=0x1234\r\nSerial=FT000001\r\n[PortSettings]\r\nDevice=RX-40\r\n");
}

TEST_F(IniTest, WriteCreatesMissingFile)
{
    TIniFile ini(path());
    ini.WriteString("PortSettings", "Device", "RX-40");
    ini.WriteInteger("PortSettings", "BaudRate", 9600);
    // With no earlier text to follow, lines end in \r\n, and the second key joins the section the
    // first write made.
    EXPECT_EQ(ReadFile(path()), "[PortSettings]\r\nDevice=RX-40\r\nBaudRate=9600\r\n");
}

TEST_F(IniTest, FailedWriteRaisesNamedErrorAndLeavesFileAlone)
{
    WriteFile(path(), "[A]\nB=1\n");
    // The folder stays writable, so putting a new file in place by rename would still succeed. The
    // refusal has to come from the mode of the file itself.
    ASSERT_EQ(::chmod(path().c_str(), 0444), 0);
    TIniFile ini(path());
    try {
        ini.WriteInteger("A", "B", 2);
        FAIL() << "write to a read-only file succeeded";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + path());
    }
    EXPECT_EQ(ReadFile(path()), "[A]\nB=1\n");
    // The refused 2 must not linger in the object either, or later reads would disagree with the
    // disk.
    EXPECT_EQ(ini.ReadInteger("A", "B", 0), 1);

    // A missing folder is not created on the way; the write raises.
    const std::string missing = tmp.path().toStdString() + "/no/such/dir/s.ini";
    TIniFile nowhere(missing);
    EXPECT_THROW(nowhere.WriteString("A", "B", "x"), EIniFileException);

    // No temporary file is left behind by the failed writes.
    QDir d(tmp.path());
    EXPECT_EQ(d.entryList(QDir::Files).size(), 1);
}

// The save through a link, by root in this process and by an operator in a
// forked child: written only to the operator's own file, never as root. The
// files of others are all writable by mode, so only the owner refuses them.
TEST_F(IniTest, LinksAreWrittenThroughOnlyToTheUsersOwnFileAndNeverAsRoot)
{
    // Only root may give files away with chown and then run a child as another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    const std::string top = tmp.path().toStdString() + "/";
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);  // the operator's child passes through
    // A file of root's own elsewhere, as /etc/shadow is.
    const std::string system = top + "etc/";
    ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);

    // Each case's make sets up s.ini in the given folder for the given user and returns the file
    // whose contents tell whether the save got through. asRoot and asOperator hold the expected
    // reason for a refusal, or null where the save must succeed.
    const std::vector<testsupport::LinkCase> cases = testsupport::LinkCases("s.ini", ".ini", "[A]\nB=1\n", system);

    // The outcome is returned as text because the operator's save runs in a child process: an
    // exception or a failed EXPECT there would not reach the test in the parent.
    auto save = [](const std::string& path) -> std::string {
        try {
            TIniFile(path).WriteInteger("A", "B", 2);
            return "written";
        } catch (const EIniFileException& e) {
            return e.what();
        }
    };
    int n = 0;
    for (const uid_t runner : {uid_t{0}, testsupport::kOperatorUid}) {
        for (const testsupport::LinkCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (runner == 0 ? ", as root" : ", as an operator"));
            // Each round gets a fresh folder owned by the user who saves, so a refusal can't come
            // from the folder's own permissions or from an earlier round.
            const std::string folder = top + std::to_string(n++) + "/";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.c_str(), runner, runner), 0);
            const std::string path = folder + "s.ini";
            const std::string target = c.make(folder, runner);
            struct stat before {};
            // lstat looks at the link itself. With stat, a link replaced by a regular file would
            // go unnoticed.
            ASSERT_EQ(::lstat(path.c_str(), &before), 0);
            const std::optional<std::string> outcome =
                runner == 0 ? save(path) : testsupport::RunAs(runner, [&] { return save(path); });
            ASSERT_TRUE(outcome.has_value());
            const char* reason = runner == 0 ? c.asRoot : c.asOperator;
            if (reason) {
                EXPECT_EQ(*outcome, "Unable to write to " + path + ": " + reason);
                EXPECT_EQ(ReadFile(target), "[A]\nB=1\n");
            } else {
                EXPECT_EQ(*outcome, "written");
                EXPECT_EQ(ReadFile(target), "[A]\nB=2\n");
            }
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            EXPECT_EQ(S_ISLNK(after.st_mode), S_ISLNK(before.st_mode)) << "a link stays a link";
        }
    }
}

// Opening a FIFO for reading normally blocks until a writer comes, and /dev/full yields zero bytes
// without end. A reader that did not check the kind of file first would hang here rather than fail
// an expectation.
TEST_F(IniTest, FilesThatAreNotRegularOrTooLargeAreRefusedWithoutWaiting)
{
    const std::string folder = tmp.path().toStdString() + "/";
    struct Case {
        const char* what;
        std::function<std::string()> make;  // returns the path to read
        const char* reason;
    };
    const Case cases[] = {
        {"FIFO without a writer",
         [&] {
             // EXPECT and not ASSERT, because a failing ASSERT does a plain return, which does not
             // compile in a lambda that returns a string.
             const std::string p = folder + "fifo.ini";
             EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
             return p;
         },
         "not a regular file"},
        {"link to an endless device",
         [&] {
             const std::string p = folder + "full.ini";
             EXPECT_EQ(::symlink("/dev/full", p.c_str()), 0);
             return p;
         },
         "not a regular file"},
        {"one byte above 1 MiB",
         [&] {
             const std::string p = folder + "big.ini";
             // The head "[A]\nB=1\n" is 8 bytes, so 8 + (limit - 7) is one byte too many.
             WriteFile(p, "[A]\nB=1\n" + std::string(TIniFile::kMaxFileSize - 7, ';'));
             return p;
         },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string p = c.make();
        TIniFile ini(p);  // returns at once
        EXPECT_EQ(ini.ReadRefusal(), "Unable to read " + p + ": " + c.reason);
        // The file does hold B=1 in the size case; the default 7 shows that nothing of a refused
        // file is used.
        EXPECT_EQ(ini.ReadInteger("A", "B", 7), 7);
        // Nothing is written over a file that was not read.
        EXPECT_THROW(ini.WriteInteger("A", "B", 2), EIniFileException);
    }

    // At the limit the file is read as usual.
    const std::string p = folder + "limit.ini";
    // 8 + (limit - 8) is exactly the limit, which is still accepted. The filler is one long
    // comment line, so it adds no keys.
    WriteFile(p, "[A]\nB=1\n" + std::string(TIniFile::kMaxFileSize - 8, ';'));
    TIniFile ini(p);
    EXPECT_EQ(ini.ReadRefusal(), "");
    EXPECT_EQ(ini.ReadInteger("A", "B", 7), 1);
}

TEST_F(IniTest, RewriteKeepsModeAndOwnerAndANewFileFollowsTheUmask)
{
    struct Case {
        bool exists;
        mode_t mode;   // of the existing file
        mode_t umask;
        mode_t expected;
    };
    // An existing file keeps its mode whatever the umask: 0664 stays 0664 under 077, although a
    // newly created file would lose its group and other bits. A new file gets 0666 less the umask,
    // so 077 gives 0600 and 002 gives 0664.
    const Case cases[] = {
        {true, 0600, 022, 0600},
        {true, 0664, 077, 0664},
        {false, 0, 077, 0600},
        {false, 0, 002, 0664},
    };
    const bool root = ::geteuid() == 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.exists) + " " + std::to_string(c.mode) + " " + std::to_string(c.umask));
        ::unlink(path().c_str());
        if (c.exists) {
            WriteFile(path(), "[A]\nB=1\n");
            ASSERT_EQ(::chmod(path().c_str(), c.mode), 0);
            if (root) {
                // Numbers unlike root's own, so a rewrite that left the file to the saving user
                // would show.
                ASSERT_EQ(::chown(path().c_str(), 1234, 4321), 0);
            }
        }
        // The umask belongs to the whole process, so it is put back straight after the save and
        // before the checks.
        const mode_t previous = ::umask(c.umask);
        TIniFile(path()).WriteInteger("A", "B", 2);
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        if (c.exists && root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 4321u);
        }
        EXPECT_EQ(TIniFile(path()).ReadInteger("A", "B", 0), 2);
    }
}

// A settings file made in a folder that operators share (set-group-ID,
// group-writable) gets the folder's group and group write whatever the
// umask; elsewhere the umask alone decides, as for any new file.
TEST_F(IniTest, ANewFileInASharedFolderIsGroupWritable)
{
    struct Case {
        mode_t folder;
        mode_t umask;
        mode_t expected;
    };
    // Under umask 022 a plain new file is 0644; the shared folder adds group write, which makes
    // 0664. Under 077 it would be 0600, and the group's read and write make it 0660. The last two
    // rows each lack one of the two conditions and stay at 0644.
    const Case cases[] = {
        {02775, 022, 0664},
        {02770, 077, 0660},
        {02755, 022, 0644},  // set-group-ID, but not group-writable
        {0775, 022, 0644},
    };
    // Root can use a group that is not its own, which proves the group came from the folder.
    // Another user may only pick a group he belongs to.
    const gid_t group = ::geteuid() == 0 ? 4321 : ::getegid();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.folder) + " umask " + std::to_string(c.umask));
        const std::string folder = tmp.path().toStdString() + "/" + std::to_string(n++);
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
        // The mode given to mkdir is cut by the umask; chmod sets the exact bits, set-group-ID
        // included.
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        const std::string p = folder + "/default.ini";
        const mode_t previous = ::umask(c.umask);
        TIniFile(p).WriteInteger("A", "B", 2);
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        if (c.folder & S_ISGID) {
            EXPECT_EQ(st.st_gid, group);
        }
    }
}

TEST_F(IniTest, BatchOfWritesGoesOutInOneRenameAndFailsWhole)
{
    WriteFile(path(), "[A]\nB=1\n");
    TIniFile ini(path());
    ini.BeginUpdate();
    ini.WriteInteger("A", "B", 2);
    ini.WriteString("C", "D", "x");
    EXPECT_EQ(ReadFile(path()), "[A]\nB=1\n") << "nothing on disk before UpdateFile";
    // Reads through the same object already see the pending value, while the file still holds the
    // old one.
    EXPECT_EQ(ini.ReadInteger("A", "B", 0), 2);
    ini.UpdateFile();
    // Added lines take the line end of the file, here \n, where the files with \r\n above got
    // \r\n.
    EXPECT_EQ(ReadFile(path()), "[A]\nB=2\n[C]\nD=x\n");

    // A batch that cannot be written leaves the file and the values as they were.
    ASSERT_EQ(::chmod(path().c_str(), 0444), 0);
    // The failed UpdateFile must drop the pending 3, so B reads as 2 again, the value last saved.
    ini.BeginUpdate();
    ini.WriteInteger("A", "B", 3);
    EXPECT_THROW(ini.UpdateFile(), EIniFileException);
    EXPECT_EQ(ini.ReadInteger("A", "B", 0), 2);
    EXPECT_EQ(ReadFile(path()), "[A]\nB=2\n[C]\nD=x\n");
}

TEST_F(IniTest, TemporaryFilesOfAKilledSaveGoAtTheNextSave)
{
    WriteFile(path(), "[A]\nB=1\n");
    // What a save killed before its rename leaves; and a save under way in
    // another process, whose file is locked.
    const std::string stale = path() + ".tmpAb12Cd";
    const std::string busy = path() + ".tmpXy34Zw";
    // "-notes" is six characters long like the endings of the two temporary files, so only the
    // hyphen tells it apart. A clean-up that went by prefix and length would delete it.
    const std::string other = path() + ".tmp-notes";
    WriteFile(stale, "[A]\nB=");
    WriteFile(busy, "[A]\n");
    WriteFile(other, "keep");
    const int held = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // A flock lock belongs to the open file, not to the process, so this separate open stands in
    // for another process. It must stay open until the checks are done, since closing it releases
    // the lock.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    TIniFile(path()).WriteInteger("A", "B", 2);
    EXPECT_FALSE(testsupport::FileExists(stale));
    EXPECT_TRUE(testsupport::FileExists(busy));
    EXPECT_TRUE(testsupport::FileExists(other));
    EXPECT_EQ(ReadFile(path()), "[A]\nB=2\n");
    ::close(held);
}
