// Where the settings file and the log live: beside the executable when its
// folder may be written, else in the XDG folders.
#include <sys/stat.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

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

const LayoutCase kLayouts[] = {
    {"writable folder", true, "/x/cfg", "/x/dat", "/home/op", true, "/opt/vs/bin/default.ini",
     "/opt/vs/bin/FTDI_TestLog.log"},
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
    {"read-only, nothing to go by", false, "", "", "", true, "/opt/vs/bin/default.ini",
     "/opt/vs/bin/FTDI_TestLog.log"},
};

TEST(FileLayout, ChosenFromTheFolderAndTheEnvironment)
{
    for (const LayoutCase& c : kLayouts) {
        SCOPED_TRACE(c.name);
        const FileLayout l = chooseFileLayout("/opt/vs/bin/", {c.writable, c.config, c.data, c.home});
        EXPECT_EQ(l.portable, c.portable);
        EXPECT_EQ(l.settingsPath, c.settings);
        EXPECT_EQ(l.logPath, c.log);
        EXPECT_EQ(l.settingsDir + "default.ini", l.settingsPath);
        EXPECT_EQ(l.logDir + "FTDI_TestLog.log", l.logPath);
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
