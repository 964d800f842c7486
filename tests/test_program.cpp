// The station's executable itself: help, version and usage errors, exit codes,
// the close on signals, and an ordinary user's folders.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sstream>

#include "cli/options.h"
#include "output_support.h"
#include "support.h"

using namespace testsupport;

namespace {

// ---- The program itself ----

struct Outcome {
    // Stays -1 unless the program exits by itself. Finish also gives -1 for a crash, so no crash
    // can pass for one of the expected codes 0 to 3.
    int code = -1;
    std::string out, err;
};

// A copy of the station's executable in a folder of the test's own, so that
// its settings and log beside it are the test's alone.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        // The closing slash matters: the paths below are built by plain concatenation.
        root = tmp.path().toStdString() + "/";
        ::chmod(root.c_str(), 0755);  // an ordinary user may pass through
        bin = root + "bin/";
        QDir().mkpath(QString::fromStdString(bin));
        ::chmod(bin.c_str(), 0755);
        program = bin + "varnel-station";
        // QFile::copy carries the permissions over, so the copy can be executed.
        ASSERT_TRUE(QFile::copy(VARNEL_STATION_PROGRAM, QString::fromStdString(program)));
        home = root + "home/";
        // mkpath makes home on the way to run. The XDG standard wants the runtime folder closed to
        // everyone but its owner, hence the 0700 below.
        QDir().mkpath(QString::fromStdString(home + "run"));
        ::chmod((home + "run").c_str(), 0700);
    }

    // No display and no platform chosen: what does not need one must run as is.
    QProcessEnvironment Env(bool offscreen = false) const
    {
        // Starts out empty rather than as a copy of the tester's environment, so a DISPLAY or
        // XDG_CONFIG_HOME set there cannot reach the program.
        QProcessEnvironment env;
        env.insert("PATH", "/usr/bin:/bin");
        env.insert("HOME", QString::fromStdString(home));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString(home + "run"));
        if (offscreen)
            env.insert("QT_QPA_PLATFORM", "offscreen");
        return env;
    }

    // Returns void because ASSERT_TRUE needs it. A failed start leaves this function only; the
    // caller goes on and fails at its own checks.
    void Start(QProcess& p, const QStringList& args, const QProcessEnvironment& env)
    {
        p.setProgram(QString::fromStdString(program));
        p.setArguments(args);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QString::fromStdString(root));
        p.start();
        ASSERT_TRUE(p.waitForStarted(10000));
    }

    // Collects what is still unread after the exit. Lines already taken by WaitForLine are gone
    // from out.
    Outcome Finish(QProcess& p)
    {
        Outcome o;
        EXPECT_TRUE(p.waitForFinished(60000));
        // exitCode() means something only after a normal exit.
        o.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        o.out = p.readAllStandardOutput().toStdString();
        o.err = p.readAllStandardError().toStdString();
        return o;
    }

    Outcome Run(const QStringList& args, const QProcessEnvironment& env)
    {
        QProcess p;
        Start(p, args, env);
        return Finish(p);
    }

    // Waits for a line of the program's standard output that starts with prefix.
    std::string WaitForLine(QProcess& p, const std::string& prefix)
    {
        // The second condition drains complete lines still buffered after the program has ended.
        while (p.state() == QProcess::Running || p.canReadLine()) {
            while (p.canReadLine()) {
                // Lines that do not match are dropped, so a test must wait for its lines in the
                // order they are printed.
                const std::string line = p.readLine().trimmed().toStdString();
                if (line.rfind(prefix, 0) == 0)
                    return line;
            }
            // The 30 s limit one silence, not the whole wait: each new output starts it again.
            if (!p.waitForReadyRead(30000))
                break;
        }
        // Records a failure without ending the test. The empty string returned is still fit for
        // substr(0, n) in the callers.
        ADD_FAILURE() << "no line starting with " << prefix;
        return {};
    }

    // Deletes the folder with the fixture. Since gtest makes a new fixture for each test, no
    // settings or log pass from one test to the next.
    QTemporaryDir tmp;
    std::string root, bin, program, home;
};

TEST_F(ProgramTest, HelpVersionAndUsageErrorsNeedNoDisplay)
{
    const Outcome help = Run({"--help"}, Env());
    EXPECT_EQ(help.code, 0);
    // The expected text comes from the function linked into this test, so an edit of the help
    // needs no edit here; the two finds below pin parts that must stay in it.
    EXPECT_EQ(help.out, varnel::cli::usageText());
    EXPECT_NE(help.out.find("--headless COMMAND"), std::string::npos);
    EXPECT_NE(help.out.find("bytes-dropped"), std::string::npos);

    const Outcome version = Run({"--version"}, Env());
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, std::string("varnel-station ") + VARNEL_VERSION + "\n");

    // One line and a hint, not the whole help; with --json the object too.
    const struct {
        QStringList args;
        const char* error;
        // Null where the arguments name no command; the JSON object must then hold null too.
        const char* command;
    } bad[] = {
        {{"--bogus"}, "Unknown option 'bogus'.", nullptr},
        {{"--headless", "erase"}, "unknown command 'erase'", "erase"},
        {{"--simulate", "--sim-fault", "melted", "--headless", "list"}, "unknown fault 'melted'", "list"},
        {{"--json"}, "--json needs --headless", nullptr},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const Outcome o = Run(c.args, Env());
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.err, std::string("varnel-station: ") + c.error + "\nTry 'varnel-station --help'.\n");
        // The last case has --json already, and that is its very error, so it has no plain run to
        // compare with and goes to the else branch.
        if (!c.args.contains("--json")) {
            EXPECT_EQ(o.out, "");
            // Adding --json must not change which error is reported: "--bogus --json" lacks
            // --headless as well, yet the message is still the one about 'bogus'.
            const Outcome json = Run(QStringList(c.args) << "--json", Env());
            EXPECT_EQ(json.code, 2);
            EXPECT_EQ(json.err, o.err);
            const QJsonObject j = OneObject(json.out);
            EXPECT_EQ(j["verdict"].toString(), "error");
            EXPECT_EQ(j["exitCode"].toInt(), 2);
            EXPECT_EQ(j["message"].toString().toStdString(), c.error);
            EXPECT_EQ(j["command"].isNull(), c.command == nullptr);
            if (c.command) {
                EXPECT_EQ(j["command"].toString().toStdString(), c.command);
            }
        } else {
            EXPECT_EQ(OneObject(o.out)["exitCode"].toInt(), 2);
        }
    }
}

TEST_F(ProgramTest, HeadlessTestPassesAndFailsWithExitCodes)
{
    const Outcome pass = Run({"--simulate", "--headless", "test", "--model", "RX-40"}, Env());
    EXPECT_EQ(pass.code, 0) << pass.err;
    const auto lines = Lines(pass.out);
    ASSERT_EQ(lines.size(), 13u) << pass.out;
    EXPECT_EQ(lines.front(), "Initialize test... OK");
    EXPECT_EQ(lines.back(), "Tx at 115200 Baud... OK");

    const Outcome fail = Run({"--simulate", "--sim-fault", "dsr-open", "--headless", "test", "--model", "RX-40"}, Env());
    EXPECT_EQ(fail.code, 1) << fail.err;
    EXPECT_NE(fail.out.find("Activate DSR... ERROR"), std::string::npos);

    const Outcome missing =
        Run({"--simulate", "--sim-fault", "com-missing", "--headless", "test", "--model", "RX-40"}, Env());
    // Code 3 sets a port that cannot be opened apart from a board that fails its test, which gives
    // 1.
    EXPECT_EQ(missing.code, 3);
    EXPECT_EQ(missing.out, "Initialize test... ERROR\n");
    EXPECT_EQ(missing.err,
              "varnel-station: COM1 (\\\\.\\COM1 on the simulated bench) could not be opened: it does not exist\n");

    // Both rows beside the executable, whose folder is writable.
    const std::string log = ReadFile(bin + "FTDI_TestLog.log");
    // All three runs use the same copy and so the same log. Finding the first run's PASS now shows
    // that later runs append instead of starting the file anew.
    EXPECT_NE(log.find("PASS"), std::string::npos);
    EXPECT_NE(log.find("FAIL"), std::string::npos);
}

// The bridge port's time-outs on a "before", "bridge" or "after" line.
std::string Timeouts(const std::string& line, std::size_t skip)
{
    // Skips the leading words and returns the rest with its leading space. "before A B" with skip
    // 1 and "bridge 1 A B" with skip 2 both give " A B", so the lines compare directly. A line
    // with too few words gives an empty string.
    std::istringstream in(line);
    std::string word, rest;
    for (std::size_t i = 0; i < skip && in >> word;)
        ++i;
    std::getline(in, rest);
    return rest;
}

TEST_F(ProgramTest, SigtermWithTheBridgeOnClosesItAndSavesTheSettings)
{
    QProcess p;
    // This run opens the window, so it needs the offscreen platform that the headless runs do
    // without.
    Start(p, {"--simulate", "--sim-bridge-on"}, Env(true));
    const std::string before = WaitForLine(p, "before ");
    const std::string bridge = WaitForLine(p, "bridge ");
    EXPECT_EQ(bridge.substr(0, 9), "bridge 1 ") << "the bridge is open";
    EXPECT_NE(Timeouts(bridge, 2), Timeouts(before, 1)) << "the bridge sets time-outs of its own";
    // No settings file may exist yet; otherwise the one read at the end would not prove that the
    // close saved it.
    ASSERT_FALSE(FileExists(bin + "default.ini"));

    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), SIGTERM), 0);
    // Must come before Finish, which would sweep this line into out.
    const std::string after = WaitForLine(p, "after ");
    const Outcome o = Finish(p);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(after.substr(0, 8), "after 0 ") << "the port is closed";
    EXPECT_EQ(Timeouts(after, 2), Timeouts(before, 1)) << "its former time-outs are back";

    const std::string ini = ReadFile(bin + "default.ini");
    EXPECT_NE(ini.find("[MainForm]"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Width=490"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Device=RX-52 HB"), std::string::npos) << ini;
}

// Installed into a folder the operator may not write: the settings and the
// rows go to the operator's XDG folders.
TEST_F(ProgramTest, AnOrdinaryUserGetsTheXdgFolders)
{
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {  // root writes anywhere: the station runs as nobody
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            GTEST_SKIP() << "running as root, and there is no user 'nobody' to run the station as";
        // Copied at once, because getpwnam returns a pointer to storage that a later call may
        // overwrite.
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
        // Only home and run change hands. The bin folder stays root's with mode 0755, so nobody
        // can run the program there but not write beside it.
        ASSERT_EQ(::chown(home.c_str(), uid, gid), 0);
        ASSERT_EQ(::chown((home + "run").c_str(), uid, gid), 0);
    } else {
        ::chmod(bin.c_str(), 0555);
        // The mode alone proves nothing, since a privileged user can write regardless of it;
        // access() asks the system.
        if (::access(bin.c_str(), W_OK) == 0)
            GTEST_SKIP() << "this user may write into a folder of mode 0555: no read-only folder to install into";
    }

    auto asUser = [uid, gid](QProcess& p) {
        // Runs in the child between fork and exec, so the test itself keeps its user. Only plain
        // system calls belong here.
        p.setChildProcessModifier([uid, gid] {
            // The order counts: once setuid has given up root, the groups could no longer be
            // changed. For an ordinary user the first condition is false and nothing is switched.
            if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
                ::_exit(126);
        });
    };
    QProcess headless;
    asUser(headless);
    Start(headless, {"--simulate", "--headless", "test", "--model", "RX-40"}, Env());
    const Outcome run = Finish(headless);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(Lines(run.out).size(), 13u);
    const std::string log = ReadFile(home + ".local/share/varnel-station/FTDI_TestLog.log");
    EXPECT_NE(log.find("PASS"), std::string::npos) << "the row is in the XDG data folder";
    EXPECT_FALSE(FileExists(bin + "FTDI_TestLog.log"));

    QProcess window;
    asUser(window);
    Start(window, {"--simulate", "--sim-bridge-on"}, Env(true));
    // Holds the signal back until the bridge has been reported, so that the close has a running
    // station to deal with.
    WaitForLine(window, "bridge ");
    ASSERT_EQ(::kill(static_cast<pid_t>(window.processId()), SIGTERM), 0);
    const Outcome closed = Finish(window);
    EXPECT_EQ(closed.code, 0) << closed.err;
    // Env sets HOME but no XDG_CONFIG_HOME, so the standard's default, .config under the home
    // folder, applies.
    const std::string ini = ReadFile(home + ".config/varnel-station/default.ini");
    EXPECT_NE(ini.find("[PortSettings]"), std::string::npos) << "the close saved into the XDG config folder";
    EXPECT_FALSE(FileExists(bin + "default.ini"));
    struct stat st {};
    ASSERT_EQ(::stat((home + ".config/varnel-station/default.ini").c_str(), &st), 0);
    // Shows that the user switch took effect: a file written as root would belong to 0.
    EXPECT_EQ(st.st_uid, uid);
}

}  // namespace
