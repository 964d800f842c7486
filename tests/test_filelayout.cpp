// Where the settings file and the log live: beside the executable when its
// folder may be written and is no installed one (or is marked portable),
// else in the XDG folders.
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <cstdlib>
#include <optional>

#include "app/filelayout.h"

namespace {

struct LayoutCase {
    const char* name;
    bool writable;
    const char* config;
    const char* data;
    const char* home;
    bool portable;
    const char* settings;
    const char* log;
};

// From a build folder, which lies under no system prefix.
const LayoutCase kLayouts[] = {
    {"writable folder", true, "/x/cfg", "/x/dat", "/home/op", true, "/home/op/vs/build/default.ini",
     "/home/op/vs/build/FTDI_TestLog.log"},
    {"read-only, XDG set", false, "/x/cfg", "/x/dat/", "/home/op", false, "/x/cfg/varnel-station/default.ini",
     "/x/dat/varnel-station/FTDI_TestLog.log"},
    {"read-only, XDG unset", false, "", "", "/home/op", false, "/home/op/.config/varnel-station/default.ini",
     "/home/op/.local/share/varnel-station/FTDI_TestLog.log"},
    {"read-only, only config set", false, "/x/cfg", "", "/home/op/", false, "/x/cfg/varnel-station/default.ini",
     "/home/op/.local/share/varnel-station/FTDI_TestLog.log"},
    {"read-only, relative XDG ignored", false, "cfg", "dat", "/home/op", false,
     "/home/op/.config/varnel-station/default.ini", "/home/op/.local/share/varnel-station/FTDI_TestLog.log"},
    {"read-only, XDG set, no HOME", false, "/x/cfg", "/x/dat", "", false, "/x/cfg/varnel-station/default.ini",
     "/x/dat/varnel-station/FTDI_TestLog.log"},
    {"read-only, nothing to go by", false, "", "", "", true, "/home/op/vs/build/default.ini",
     "/home/op/vs/build/FTDI_TestLog.log"},
};

TEST(FileLayout, ChosenFromTheFolderAndTheEnvironment)
{
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        FileLayoutInputs in;
        in.appDirWritable = c.writable;
        in.xdgConfigHome = c.config;
        in.xdgDataHome = c.data;
        in.home = c.home;
        const FileLayout l = chooseFileLayout("/home/op/vs/build/", in);
        EXPECT_EQ(l.portable, c.portable);
        EXPECT_EQ(l.settingsPath, c.settings);
        EXPECT_EQ(l.logPath, c.log);
        EXPECT_EQ(l.settingsDir + "default.ini", l.settingsPath);
        EXPECT_EQ(l.logDir + "FTDI_TestLog.log", l.logPath);
    }
}

// Portable or not, by the executable's folder, whether it may be written,
// and whether a file named "portable" stands beside it. The XDG folders are
// set in every case, root's included.
TEST(FileLayout, InstalledFoldersUseTheXdgFoldersUnlessMarkedPortable)
{
    struct Case {
        const char* folder;
        const char* resolved;  // where its links lead; empty: nowhere else
        // portable when: writable without marker, writable with marker,
        // read-only without marker, read-only with marker
        bool portable[4];
    };
    const Case cases[] = {
        {"/usr/bin/", "", {false, true, false, false}},
        {"/usr/local/bin/", "", {false, true, false, false}},
        {"/opt/vs/bin/", "", {false, true, false, false}},
        {"/bin/", "/usr/bin/", {false, true, false, false}},
        {"/home/op/vs/build/", "", {true, true, false, false}},
        {"/srv/bench/vs/", "", {true, true, false, false}},
        {"/usr2/vs/", "", {true, true, false, false}},
        {"/optical/vs/", "", {true, true, false, false}},
        {"/home/op/vs-link/", "/opt/vs/bin/", {false, true, false, false}},
    };
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            const bool writable = i < 2;
            const bool marker = i % 2 == 1;
            SCOPED_TRACE(std::string(c.folder) + (writable ? " writable" : " read-only") +
                         (marker ? ", marked portable" : ""));
            FileLayoutInputs in;
            in.appDirWritable = writable;
            in.portableMarker = marker;
            in.resolvedAppDir = c.resolved;
            in.home = "/root";
            const FileLayout l = chooseFileLayout(c.folder, in);
            EXPECT_EQ(l.portable, c.portable[i]);
            EXPECT_EQ(l.settingsPath, c.portable[i] ? std::string(c.folder) + "default.ini"
                                                    : "/root/.config/varnel-station/default.ini");
            EXPECT_EQ(l.logPath, c.portable[i] ? std::string(c.folder) + "FTDI_TestLog.log"
                                               : "/root/.local/share/varnel-station/FTDI_TestLog.log");
        }
    }
}

// Sets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVar()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(FileLayout, AWritableFolderKeepsTheFilesAndTheXdgFoldersAreMadeOnlyWhenUsed)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString() + "/";
    EnvVar config("XDG_CONFIG_HOME", dir + "cfg");
    EnvVar data("XDG_DATA_HOME", dir + "data/deeper");
    const FileLayout l = currentFileLayout(dir);
    EXPECT_TRUE(l.portable);
    EXPECT_EQ(l.settingsPath, dir + "default.ini");
    struct stat st {};
    EXPECT_NE(::stat((dir + "cfg").c_str(), &st), 0) << "nothing made for the portable layout";

    // A folder that cannot be written: as root only a missing one is such.
    const std::string gone = dir + "missing/";
    const FileLayout x = currentFileLayout(gone);
    EXPECT_FALSE(x.portable);
    EXPECT_EQ(x.settingsPath, dir + "cfg/varnel-station/default.ini");
    EXPECT_EQ(x.logPath, dir + "data/deeper/varnel-station/FTDI_TestLog.log");
    ASSERT_EQ(::stat(x.settingsDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(x.logDir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace

namespace {

// The station run as root from a folder under a system prefix keeps out of
// it: root may write there, yet the files go to root's XDG folders, unless
// the folder is marked portable.
TEST(FileLayout, RootKeepsOutOfSystemFoldersUnlessMarkedPortable)
{
    QTemporaryDir tmp;
    const std::string dir = tmp.path().toStdString() + "/";
    EnvVar config("XDG_CONFIG_HOME", dir + "cfg");
    EnvVar data("XDG_DATA_HOME", dir + "data");

    // Reached through a link, as /bin is /usr/bin: the folder it leads to counts.
    ASSERT_EQ(::symlink("/usr/bin", (dir + "bin").c_str()), 0);
    const FileLayout viaLink = currentFileLayout(dir + "bin/");
    EXPECT_FALSE(viaLink.portable);
    EXPECT_EQ(viaLink.settingsPath, dir + "cfg/varnel-station/default.ini");
    EXPECT_EQ(viaLink.logPath, dir + "data/varnel-station/FTDI_TestLog.log");

    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder under /opt";
    char name[] = "/opt/varnel-layout-test.XXXXXX";
    if (!::mkdtemp(name))
        GTEST_SKIP() << "no folder can be made under /opt";
    const std::string opt = std::string(name) + "/";
    const std::string marker = opt + "portable";
    const FileLayout installed = currentFileLayout(opt);
    std::ofstream(marker).put('\n');
    const FileLayout marked = currentFileLayout(opt);
    ::unlink(marker.c_str());
    ::rmdir(name);
    EXPECT_FALSE(installed.portable);
    EXPECT_EQ(installed.settingsPath, dir + "cfg/varnel-station/default.ini");
    EXPECT_TRUE(marked.portable);
    EXPECT_EQ(marked.settingsPath, opt + "default.ini");
    EXPECT_EQ(marked.logPath, opt + "FTDI_TestLog.log");
}

}  // namespace
