// Production log: header once per run, fixed-width rows, the log-file chooser,
// and an unwritable log.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <optional>

#include <QDir>

#include "platform/files.h"
#include "run_as.h"
#include "support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::StationTest;
using testsupport::WriteFile;

namespace {

const std::string kRule = std::string(150, '-') + "\r\n";
const std::string kHeader =
    kRule +
    "Date                SERIAL    TEST  MANUFACTURER        VID   PID   DESCRIPTION                        EEPROM  DTR  "
    "RTS  CTS  DSR  RxTx300  RxTx115200\r\n" +
    kRule;

// 2009-05-21 09:05:07 UTC and 94 seconds later.
constexpr std::int64_t kFirstRowTime = 1242896707;
constexpr std::int64_t kSecondRowTime = 1242896801;

class LogTest : public StationTest {
protected:
    std::string DefaultLog() const { return dir + "FTDI_TestLog.log"; }

    void SetTestFlags(std::uint8_t dtr, std::uint8_t rts, std::uint8_t cts, std::uint8_t dsr, std::uint8_t rx300,
                      std::uint8_t rx115200)
    {
        ResultFlags.DtrOk = dtr;
        ResultFlags.RtsOk = rts;
        ResultFlags.CtsOk = cts;
        ResultFlags.DsrOk = dsr;
        ResultFlags.RxTx300Ok = rx300;
        ResultFlags.RxTx115200Ok = rx115200;
    }

    // Lines of a log file without their CR LF ends.
    static std::vector<std::string> Lines(const std::string& data)
    {
        std::vector<std::string> lines;
        std::size_t pos = 0;
        while (pos < data.size()) {
            std::size_t end = data.find("\r\n", pos);
            if (end == std::string::npos)
                end = data.size();
            lines.push_back(data.substr(pos, end - pos));
            pos = end + 2;
        }
        return lines;
    }
};

}  // namespace

// Writes a failing log row while the process may not grow a file beyond
// `limit` bytes (SIGXFSZ ignored, so the write comes back short instead).
static void WriteRowUnderFileLimit(TSDIAppForm& f, std::size_t limit)
{
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit cut = old;
    cut.rlim_cur = limit;
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cut), 0);
    f.WriteLogRow(false, false);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
}

TEST_F(LogTest, WorkedExampleIsReproducedByteForByte)
{
    TSDIAppForm& f = MakeForm();  // default profile: no settings file
    std::strcpy(SerialNumberText, "FTKJZL8J");

    clock->SetUnixTime(kFirstRowTime);
    ResultFlags.EepromOk = 1;
    f.WriteLogRow(true, false);

    clock->SetUnixTime(kSecondRowTime);
    SetTestFlags(1, 0, 1, 1, 1, 1);
    f.WriteLogRow(false, true);

    const std::string expected =
        kHeader +
        "2009-5-21,9:5:7     FTKJZL8J  PASS  FTDI                0403  6001  USB Serial Converter               "
        "OK      NA   NA   NA   NA   NA       NA \r\n"
        "2009-5-21,9:6:41    FTKJZL8J  FAIL  FTDI                0403  6001  USB Serial Converter               "
        "NA      OK   X    OK   OK   OK       OK \r\n";
    EXPECT_EQ(ReadFile(DefaultLog()), expected);
    EXPECT_EQ(ResultFlags.HeaderPending, 0);
    EXPECT_EQ(LogDateText, "2009-5-21,9:6:41");
}

TEST_F(LogTest, HeaderOncePerRunAndNotIntoALogChosenMidRun)
{
    TSDIAppForm& f = MakeForm();
    f.WriteLogRow(true, false);
    f.WriteLogRow(true, false);
    std::vector<std::string> lines = Lines(ReadFile(DefaultLog()));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0] + "\r\n", kRule);
    EXPECT_EQ(lines[3].substr(0, 20), "2009-5-21,9:5:7     ");
    EXPECT_EQ(lines[4].substr(0, 20), "2009-5-21,9:5:7     ");

    // Another log file mid-run: its dialog, then rows without a header.
    const std::string other = dir + "sub/other.log";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir + "sub")));
    nextDialogResult = other;
    f.ExitBtnClick(f.LogFile);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].Filter.toStdString(), "Log file|*.log|All Files|*.*");
    EXPECT_EQ(dialogs[0].InitialDir.toStdString(), dir);
    EXPECT_FALSE(dialogs[0].FileMustExist);
    EXPECT_EQ(LogPath, other);
    EXPECT_EQ(LogDir, dir + "sub/");
    EXPECT_EQ(f.StatusBar3->PanelText().toStdString(), "Log: " + other);
    EXPECT_FALSE(FileExists(other)) << "choosing a file writes nothing into it";

    f.WriteLogRow(false, true);
    lines = Lines(ReadFile(other));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(30, 4), "FAIL");
    EXPECT_EQ(Lines(ReadFile(DefaultLog())).size(), 5u);

    // Cancelling keeps the paths, opens in the last folder, rewrites the panel.
    f.StatusBar3->SetPanelText("stale");
    f.ExitBtnClick(f.LogFile);
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].InitialDir.toStdString(), dir + "sub/");
    EXPECT_EQ(LogPath, other);
    EXPECT_EQ(LogDir, dir + "sub/");
    EXPECT_EQ(f.StatusBar3->PanelText().toStdString(), "Log: " + other);

    // A new program run appending to the same log starts with a header block.
    form.reset();
    resetModuleData();
    TSDIAppForm& g = MakeForm();
    g.WriteLogRow(true, false);
    lines = Lines(ReadFile(DefaultLog()));
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[5] + "\r\n", kRule);
    EXPECT_EQ(lines[7] + "\r\n", kRule);
    EXPECT_EQ(lines[8].substr(0, 15), "2009-5-21,9:5:7");
}

TEST_F(LogTest, FieldsKeepTheirWidthsAndOverLongTextsPushRight)
{
    struct Case {
        const char* name;
        std::int64_t time;
        WORD vid, pid;
        const char* description;
        std::string expectedPrefix;  // the row up to and including its EEPROM mark
    };
    const Case cases[] = {
        {"no leading zeros", 1262401445 /* 2010-01-02 03:04:05 */, 0x0403, 0x6001, "Board",
         "2010-1-2,3:4:5      FT123456  PASS  FTDI                0403  6001  Board                              OK"},
        {"lower-case ids", kFirstRowTime, 0x0403, 0xFA3C, "Board",
         "2009-5-21,9:5:7     FT123456  PASS  FTDI                0403  fa3c  Board                              OK"},
        {"40-character description", kFirstRowTime, 0x0403, 0x6001, "0123456789012345678901234567890123456789",
         "2009-5-21,9:5:7     FT123456  PASS  FTDI                0403  6001  "
         "0123456789012345678901234567890123456789OK"},
        {"widest date", 1261871999 /* 2009-12-26 23:59:59 */, 0xFFFF, 0x0000, "",
         "2009-12-26,23:59:59 FT123456  PASS  FTDI                ffff  0000                                     OK"},
    };
    TSDIAppForm& f = MakeForm();
    ResultFlags.EepromOk = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock->SetUnixTime(c.time);
        ProgramData.VendorId = c.vid;
        ProgramData.ProductId = c.pid;
        std::strcpy(DescriptionText, c.description);
        f.WriteLogRow(true, false);
        const std::string row = Lines(ReadFile(DefaultLog())).back();
        EXPECT_EQ(row.substr(0, c.expectedPrefix.size()), c.expectedPrefix);
        const std::size_t shift = std::max<std::size_t>(std::strlen(c.description), 35) - 35;
        EXPECT_EQ(row.size(), 143u + shift);
        EXPECT_EQ(row.find("OK"), 103u + shift) << "EEPROM mark under its title";
    }
}

TEST_F(LogTest, MarksFollowTheRowKindAndFlags)
{
    struct Case {
        bool passed, testRow;
        std::uint8_t eeprom, dtr, rts, cts, dsr, rx300, rx115200;
        const char* tail;  // from the TEST column to the line end
    };
    const Case cases[] = {
        {false, false, 0, 1, 1, 1, 1, 1, 1,
         "FAIL  FTDI                0403  6001  USB Serial Converter               X       NA   NA   NA   NA   NA       "
         "NA "},
        {true, true, 0, 1, 1, 1, 1, 1, 1,
         "PASS  FTDI                0403  6001  USB Serial Converter               NA      OK   OK   OK   OK   OK       "
         "OK "},
        {false, true, 1, 0, 0, 0, 0, 0, 0,
         "FAIL  FTDI                0403  6001  USB Serial Converter               NA      X    X    X    X    X        "
         "X  "},
    };
    TSDIAppForm& f = MakeForm();
    for (const Case& c : cases) {
        ResultFlags.EepromOk = c.eeprom;
        SetTestFlags(c.dtr, c.rts, c.cts, c.dsr, c.rx300, c.rx115200);
        f.WriteLogRow(c.passed, c.testRow);
        EXPECT_EQ(Lines(ReadFile(DefaultLog())).back().substr(30), c.tail);
    }
}

TEST_F(LogTest, UnwritableLogIsReportedAndWritesNothing)
{
    TSDIAppForm& f = MakeForm();
    f.Memo1->clear();  // start-up lines are not this test's
    LogPath = dir + "missing-folder/FTDI_TestLog.log";
    f.WriteLogRow(true, false);
    EXPECT_FALSE(FileExists(LogPath));
    EXPECT_EQ(ResultFlags.HeaderPending, 0) << "the header is not retried";
    const std::string line = "Log row not written: " + LogPath;
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{line, line})) << "header and row each report";

    f.WriteLogRow(true, false);
    EXPECT_EQ(MemoLines().size(), 3u);
    EXPECT_EQ(MemoLines().back(), line);

    // The next writable file gets whole rows again, and no late header.
    LogPath = dir + "ok.log";
    f.WriteLogRow(true, false);
    const std::vector<std::string> rows = Lines(ReadFile(LogPath));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].size(), 143u);
    EXPECT_EQ(MemoLines().size(), 3u);
}

TEST_F(LogTest, ARowThatDoesNotFitLeavesNoPartOfItBehind)
{
    // Existing content stays ahead of the header; the log is only appended to.
    WriteFile(DefaultLog(), "earlier run\r\n");
    TSDIAppForm& f = MakeForm();
    f.WriteLogRow(true, false);
    const std::string before = ReadFile(DefaultLog());
    ASSERT_EQ(before.size(), 13 + kHeader.size() + 145);
    EXPECT_EQ(before.substr(0, 13 + kHeader.size()), "earlier run\r\n" + kHeader);

    // A file-size limit that cuts the next row after 60 bytes: the row is
    // either there whole or not at all.
    f.Memo1->clear();
    WriteRowUnderFileLimit(f, before.size() + 60);

    EXPECT_EQ(ReadFile(DefaultLog()), before);
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Log row not written: " + DefaultLog()});

    f.WriteLogRow(false, false);
    EXPECT_EQ(ReadFile(DefaultLog()).size(), before.size() + 145);
}

TEST_F(LogTest, LogThatIsNoRegularFileIsRefusedWithoutWaiting)
{
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the log path
        bool written;
    };
    const Case cases[] = {
        {"FIFO without a reader",
         [&] {
             const std::string p = dir + "fifo.log";
             EXPECT_EQ(::mkfifo(p.c_str(), 0644), 0);
             return p;
         },
         false},
        {"link to /dev/null",
         [&] {
             const std::string p = dir + "null.log";
             EXPECT_EQ(::symlink("/dev/null", p.c_str()), 0);
             return p;
         },
         false},
        {"regular file",
         [&] { return dir + "real.log"; },
         true},
    };
    TSDIAppForm& f = MakeForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResultFlags.HeaderPending = 1;
        f.Memo1->clear();
        LogPath = c.make();
        f.WriteLogRow(true, false);  // returns at once
        if (c.written) {
            EXPECT_EQ(MemoLines().size(), 0u);
            EXPECT_EQ(Lines(ReadFile(dir + "real.log")).size(), 4u);
        } else {
            const std::string line = "Log row not written: " + LogPath;
            EXPECT_EQ(MemoLines(), (std::vector<std::string>{line, line}));
        }
    }
}

TEST_F(LogTest, ControlCharactersInTextsNeverBreakTheRow)
{
    TSDIAppForm& f = MakeForm();
    std::strcpy(DescriptionText, "X\r\n2001-1-1,0:0:0     FAKE");
    std::strcpy(ManufacturerText, "Bell\x07\x7F\t");
    f.WriteLogRow(true, false);
    const std::vector<std::string> lines = Lines(ReadFile(DefaultLog()));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3].substr(36, 20), "Bell???             ");
    EXPECT_EQ(lines[3].substr(68, 35), "X??2001-1-1,0:0:0     FAKE         ");
}

TEST_F(LogTest, TwoWritersAndAShortWriteLeaveNoPartOfTheRowWithoutTruncating)
{
    TSDIAppForm& f = MakeForm();
    f.WriteLogRow(true, false);
    // Another program appends to the same log through its own descriptor.
    const int other = ::open(DefaultLog().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    const std::string theirs = "row of another station\r\n";
    ASSERT_EQ(::write(other, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    const std::string before = ReadFile(DefaultLog());

    // An append-only log cannot be truncated by anyone: a row cut short
    // could never be taken back. Making it so needs the privilege to.
    const int fd = ::open(DefaultLog().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int attributes = 0;
    const bool appendOnly = ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0 &&
                            (attributes |= FS_APPEND_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0);
    struct Undo {
        int fd;
        bool on;
        ~Undo()
        {
            int a = 0;
            if (on && ::ioctl(fd, FS_IOC_GETFLAGS, &a) == 0) {
                a &= ~FS_APPEND_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &a);
            }
            ::close(fd);
        }
    } undo{fd, appendOnly};
    if (!appendOnly)
        GTEST_SKIP() << "the file system or the user cannot make the log append-only";

    // The station's next row would be cut after 60 bytes.
    f.Memo1->clear();
    WriteRowUnderFileLimit(f, before.size() + 60);

    EXPECT_EQ(ReadFile(DefaultLog()), before);
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Log row not written: " + DefaultLog()});

    // Both writers go on appending whole rows.
    ASSERT_EQ(::write(other, theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    f.WriteLogRow(false, false);
    const std::vector<std::string> lines = Lines(ReadFile(DefaultLog()));
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[4] + "\r\n", theirs);
    EXPECT_EQ(lines[5] + "\r\n", theirs);
    EXPECT_EQ(lines[6].size(), 143u);
    ::close(other);
}

// The log through a link, appended by root in this process and by an
// operator in a forked child: only to the operator's own file, never as
// root. The files of others are writable by mode: only the owner refuses.
TEST_F(LogTest, RowsGoThroughALinkOnlyToTheUsersOwnFileAndNeverAsRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to other users";
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // the operator's child passes through
    const std::string system = dir + "var/";
    ASSERT_EQ(::mkdir(system.c_str(), 0755), 0);
    const std::string earlier = "earlier row\r\n";

    const std::vector<testsupport::LinkCase> cases = testsupport::LinkCases("x.log", ".log", earlier, system);

    TSDIAppForm& f = MakeForm();
    auto writeRow = [&] {
        f.WriteLogRow(true, false);
        return f.Memo1->toPlainText().toStdString();
    };
    int n = 0;
    for (const uid_t runner : {uid_t{0}, testsupport::kOperatorUid}) {
        for (const testsupport::LinkCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (runner == 0 ? ", as root" : ", as an operator"));
            const std::string folder = dir + std::to_string(n++) + "/";
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
            ASSERT_EQ(::chown(folder.c_str(), runner, runner), 0);
            const std::string target = c.make(folder, runner);
            LogPath = folder + "x.log";
            ResultFlags.HeaderPending = 1;
            f.Memo1->clear();
            const std::optional<std::string> memo = runner == 0 ? writeRow() : testsupport::RunAs(runner, writeRow);
            ASSERT_TRUE(memo.has_value());
            const char* reason = runner == 0 ? c.asRoot : c.asOperator;
            if (reason) {
                const std::string line = "Log row not written: " + LogPath + ": " + reason;
                EXPECT_EQ(*memo, line + "\n" + line) << "header and row each report";
                EXPECT_EQ(ReadFile(target), earlier);
            } else {
                EXPECT_EQ(*memo, "");
                const std::vector<std::string> lines = Lines(ReadFile(target));
                ASSERT_EQ(lines.size(), 5u);
                EXPECT_EQ(lines[0] + "\r\n", earlier);
                EXPECT_EQ(lines[4].size(), 143u);
            }
        }
    }

    // A link to no file yet makes the operator's own file, and root none.
    for (const uid_t runner : {uid_t{0}, testsupport::kOperatorUid}) {
        SCOPED_TRACE(runner == 0 ? "link to no file, as root" : "link to no file, as an operator");
        const std::string folder = dir + std::to_string(n++) + "/";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), runner, runner), 0);
        ASSERT_EQ(::symlink((folder + "new.log").c_str(), (folder + "x.log").c_str()), 0);
        LogPath = folder + "x.log";
        ResultFlags.HeaderPending = 0;  // the row alone
        f.Memo1->clear();
        const std::optional<std::string> memo = runner == 0 ? writeRow() : testsupport::RunAs(runner, writeRow);
        ASSERT_TRUE(memo.has_value());
        struct stat st {};
        if (runner == 0) {
            EXPECT_EQ(*memo, "Log row not written: " + LogPath + ": " + varnel::kLinkAsRoot);
            EXPECT_NE(::stat((folder + "new.log").c_str(), &st), 0);
        } else {
            EXPECT_EQ(*memo, "");
            ASSERT_EQ(::stat((folder + "new.log").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, runner);
            EXPECT_EQ(Lines(ReadFile(folder + "new.log")).size(), 1u);
        }
    }
}

// Root could append to a file without write bits; the operator made it
// read-only, so it gets no rows, as for any other user.
TEST_F(LogTest, ReadOnlyLogGetsNoRowAlsoAsRoot)
{
    WriteFile(DefaultLog(), "earlier row\r\n");
    ASSERT_EQ(::chmod(DefaultLog().c_str(), 0444), 0);
    TSDIAppForm& f = MakeForm();
    f.Memo1->clear();
    f.WriteLogRow(true, false);
    const std::string line = "Log row not written: " + DefaultLog();
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{line, line}));
    EXPECT_EQ(ReadFile(DefaultLog()), "earlier row\r\n");

    // Writable again, it takes the next row.
    ASSERT_EQ(::chmod(DefaultLog().c_str(), 0644), 0);
    f.WriteLogRow(true, false);
    EXPECT_EQ(Lines(ReadFile(DefaultLog())).size(), 2u);
}

// A log made in a folder that operators share (set-group-ID, group-writable)
// gets the folder's group and group write whatever the umask, so the next
// operator appends to it; elsewhere it is made as before.
TEST_F(LogTest, ALogMadeInASharedFolderIsGroupWritable)
{
    struct Case {
        mode_t folder;
        mode_t umask;
        mode_t expected;
        bool folderGroup;  // the file takes the folder's group
    };
    const Case cases[] = {
        {02775, 022, 0664, true},
        {02770, 077, 0660, true},
        {02755, 022, 0644, true},  // set-group-ID, but not group-writable
        {0775, 022, 0644, false},
        {0755, 002, 0644, false},
    };
    TSDIAppForm& f = MakeForm();
    const bool root = ::geteuid() == 0;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.folder) + " umask " + std::to_string(c.umask));
        const std::string folder = dir + std::to_string(n++) + "/";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const gid_t group = root ? 4321 : ::getegid();
        ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
        LogPath = folder + "shared.log";
        const mode_t previous = ::umask(c.umask);
        f.WriteLogRow(true, false);
        ::umask(previous);
        struct stat st {};
        ASSERT_EQ(::stat(LogPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.expected);
        if (c.folderGroup) {
            EXPECT_EQ(st.st_gid, group);
        }
        // An existing log keeps its mode.
        ASSERT_EQ(::chmod(LogPath.c_str(), 0640), 0);
        f.WriteLogRow(true, false);
        ASSERT_EQ(::stat(LogPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
}
