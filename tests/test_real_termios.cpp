// The termios serial driver on pseudo-terminal pairs: the station's side
// opens the slave as a COM port through the serial seam, the test plays the
// other end on the master.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "app/SDIMain.h"
#include "platform/clock.h"
#include "platform/serialport.h"
#include "pty_pair.h"
#include "real/TermiosSerialDriver.h"

// Drives the serial driver with Windows-style calls such as CreateFileA, ReadFile and
// SetCommState, and compares what they return with what arrives, or is set, on a pseudo-terminal.
// The fixture installs a driver whose port map points at that terminal, together with a real
// clock, and puts the former two back after each test. The test body then opens a port, moves
// bytes through the master and closes the handle. Time-out tests bound the elapsed time on both
// sides. Port naming, the [comports] section and the DCB-to-termios mapping are tested without
// opening a port.
extern char** environ;

using varnel::real::ComPortMap;
using varnel::real::TermiosSerialDriver;

namespace {

// Upper slack for time-outs: sanitizers and a shared two-core machine make
// wake-ups late, never early.
constexpr long kSlackMs = 150;

// Rounds down to whole milliseconds, so 99.9 ms counts as 99: a wait that ends slightly early
// fails its lower bound instead of being rounded up to it.
long MsSince(std::chrono::steady_clock::time_point t0)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Adds raw traffic on the master to the pair. Both methods bypass the driver, so a fault in its
// reads or writes cannot hide itself at the far end.
struct Pty : PtyPair {
    void Send(const std::vector<unsigned char>& bytes) const
    {
        // One write has to take the whole buffer; a partial one counts as a failure. ASSERT_EQ
        // returns from Send alone, so the calling test carries on after it.
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // What the master has received within `ms`.
    std::vector<unsigned char> Receive(size_t want, int ms = 1000) const
    {
        // Returns as soon as `want` bytes are there, or with fewer at the deadline. It can also
        // return more than `want`, since each read takes up to 4096 bytes; callers that compare
        // whole vectors therefore notice surplus bytes too.
        std::vector<unsigned char> got;
        const auto t0 = std::chrono::steady_clock::now();
        while (got.size() < want && MsSince(t0) < ms) {
            pollfd p{master, POLLIN, 0};
            // The 20 ms slices bring the loop back to its deadline check. A slice without data and
            // an interrupted poll both just try again.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            unsigned char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
};

// Whether process `pid` has `path` open.
bool HoldsFile(pid_t pid, const std::string& path)
{
    // Each entry in this directory is a symbolic link to what the descriptor has open, so
    // comparing link targets finds the device without any help from the process.
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = ::opendir(dir.c_str());
    // A process that is gone or may not be inspected also gives false, so false means "not seen
    // holding it".
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char target[256];
        // readlink adds no terminating zero, hence the string built from its length. The entries
        // "." and ".." are not links; they give -1 and are passed over.
        const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, n) == path)
            found = true;
    }
    ::closedir(d);
    return found;
}

// Gives each test a fresh pseudo-terminal and three port names: COM3 is the terminal, COM7 a plain
// file and COM8 a path that does not exist. The last two are there for the opens that must be
// refused.
class TermiosTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tmp.isValid());
        ASSERT_GE(pty.master, 0);
        ASSERT_FALSE(pty.slave.empty());
        plainFile = tmp.path().toStdString() + "/not-a-tty";
        std::fclose(std::fopen(plainFile.c_str(), "w"));
        // The tests measure with steady_clock, so the driver has to wait in real time as well; on
        // a virtual clock its time-outs would pass without the elapsed time these tests check.
        previousClock = varnel::InstallClock(std::make_shared<varnel::SystemClock>());
        driver = std::make_shared<TermiosSerialDriver>(
            ComPortMap({{3, pty.slave}, {7, plainFile}, {8, tmp.path().toStdString() + "/missing"}}));
        previousDriver = varnel::InstallSerialDriver(driver);
    }
    void TearDown() override
    {
        varnel::InstallSerialDriver(previousDriver);
        varnel::InstallClock(previousClock);
    }

    static HANDLE OpenPort(const char* name = "COM3")
    {
        return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Opened and set up as the test bench does: 8N1 at the given speed.
    static HANDLE OpenConfigured(COMMTIMEOUTS timeouts, const char* definition = "115200,n,8,1",
                                 const char* name = "COM3")
    {
        // The checks here are EXPECT because ASSERT cannot be used in a function that returns a
        // value; a caller that depends on the handle has to test it itself. A COMMTIMEOUTS list
        // reads: interval, read multiplier, read constant, write multiplier, write constant.
        HANDLE h = OpenPort(name);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        EXPECT_TRUE(BuildCommDCBA(definition, &dcb));
        EXPECT_TRUE(SetCommState(h, &dcb));
        EXPECT_TRUE(SetCommTimeouts(h, &timeouts));
        return h;
    }
    termios SlaveTermios() const
    {
        termios t{};
        EXPECT_EQ(::tcgetattr(pty.master, &t), 0);  // a master reports its slave's settings
        return t;
    }

    // Members are destroyed in reverse order, so the fixture lets go of its driver before the
    // pseudo-terminal and the temporary directory that the port map points to.
    QTemporaryDir tmp;
    Pty pty;
    std::string plainFile;
    std::shared_ptr<TermiosSerialDriver> driver;
    std::shared_ptr<varnel::SerialDriver> previousDriver;
    std::shared_ptr<varnel::Clock> previousClock;
};

}  // namespace

TEST(ComPortMapTest, NamesMapToDevices)
{
    const ComPortMap ports({{3, "/dev/serial/by-id/usb-FTDI_fixture-if00-port0"}});
    const struct {
        const char* name;
        const char* path;
    } cases[] = {
        {"COM1", "/dev/ttyS0"},
        {"\\\\.\\COM16", "/dev/ttyS15"},
        {"com2", "/dev/ttyS1"},
        {"COM3", "/dev/serial/by-id/usb-FTDI_fixture-if00-port0"},
        {"\\\\.\\COM3", "/dev/serial/by-id/usb-FTDI_fixture-if00-port0"},
        {"COM0", ""},
        {"LPT1", ""},
        {"/dev/ttyS0", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ports.DevicePath(c.name), c.path) << c.name;
}

TEST(ComPortMapTest, ReadsTheComPortsSection)
{
    QTemporaryDir tmp;
    const std::string ini = tmp.path().toStdString() + "/default.ini";
    std::FILE* f = std::fopen(ini.c_str(), "w");
    // The text mixes forms the reader must accept (CRLF ends, a lower-case section name, a
    // prefixed lower-case key, blanks around the equals sign) with lines it must pass over: Speed
    // is no port name, and COM5 stands in another section. What remains is ports 3 and 12.
    std::fputs("[PortSettings]\r\nComPort=COM3\r\n[comports]\r\nCOM3=/dev/serial/by-id/usb-x\r\n"
               "\\\\.\\com12 = /dev/ttyUSB1\r\nSpeed=9600\r\nCOM4=\r\n[Other]\r\nCOM5=/dev/null\r\n",
               f);
    std::fclose(f);
    const ComPortMap ports = ComPortMap(readComPortDevices(ini));
    EXPECT_EQ(ports.Overrides(), (std::map<int, std::string>{{3, "/dev/serial/by-id/usb-x"}, {12, "/dev/ttyUSB1"}}));
    EXPECT_EQ(ports.DevicePath("COM4"), "/dev/ttyS3");  // an empty value keeps the default
    // A missing file is no error: it gives no overrides, and the default names apply.
    EXPECT_TRUE(ComPortMap(readComPortDevices(tmp.path().toStdString() + "/none.ini")).Overrides().empty());
}

TEST_F(TermiosTest, OpensOnlyExistingTtysAndOnlyOnce)
{
    EXPECT_EQ(OpenPort("COM8"), INVALID_HANDLE_VALUE);  // no such device
    EXPECT_EQ(OpenPort("COM7"), INVALID_HANDLE_VALUE);  // a plain file
    EXPECT_EQ(OpenPort("PORT3"), INVALID_HANDLE_VALUE);
    // flock belongs to an open file description, so this separate open would be refused the lock
    // even within the same process if the driver still held the file.
    const int plain = ::open(plainFile.c_str(), O_RDONLY);
    EXPECT_EQ(::flock(plain, LOCK_EX | LOCK_NB), 0) << "a refused open left the file locked";
    ::close(plain);

    HANDLE first = OpenPort();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // This process runs as root here, which TIOCEXCL lets through: the lock holds.
    EXPECT_EQ(OpenPort(), INVALID_HANDLE_VALUE);
    // The other spelling leads to the same device, so exclusiveness must follow the device and not
    // the name used to open it.
    EXPECT_EQ(OpenPort("\\\\.\\COM3"), INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_FALSE(CloseHandle(first));

    HANDLE again = OpenPort("\\\\.\\COM3");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_NE(again, first);  // handles are not reused
    EXPECT_TRUE(CloseHandle(again));
}

TEST_F(TermiosTest, ExclusiveAgainstChildProcesses)
{
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // A child of the station cannot take the port while the station holds it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The forked child has a copy of the parent's descriptor, but its new driver opens the
        // device afresh, and that open must be refused. _exit ends the child without running
        // destructors or exit handlers, which would otherwise remove the temporary directory the
        // parent still uses. Exit code 0 means the port was refused.
        TermiosSerialDriver other(ComPortMap({{3, pty.slave}}));
        ::_exit(other.Open("COM3") == INVALID_HANDLE_VALUE ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that crashed from one that reported a result; the exit code has a meaning only
    // after a normal exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a child process opened the held port";

    // A program started while the port is open does not inherit it: once the
    // station lets go, the port is free although that program still runs.
    pid_t sleeper = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleepPath, seconds, nullptr};
    // Unlike the fork above, this starts a new program, which is where close-on-exec takes effect.
    // Its 30 seconds of sleep outlast the checks, and it is killed at the end.
    ASSERT_EQ(::posix_spawn(&sleeper, sleepPath, nullptr, nullptr, argv, environ), 0);
    // The kernel closes close-on-exec descriptors a moment after the spawn
    // returns; wait for the program's descriptor table to settle.
    bool holds = true;
    // Up to 200 looks 5 ms apart allow about a second; the loop ends at the first look that finds
    // the port gone.
    for (int i = 0; i < 200 && holds; ++i) {
        holds = HoldsFile(sleeper, pty.slave);
        if (holds)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(holds) << "the started program inherited the port";
    EXPECT_TRUE(CloseHandle(h));
    // An inherited descriptor would share the lock's open file description and keep the lock after
    // CloseHandle, so this open would then fail.
    HANDLE again = OpenPort();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, &status, 0);
}

// The record-to-termios mapping for what a pseudo-terminal cannot hold
// (it keeps 8 bits without parity whatever it is told).
TEST(TermiosMapping, DataBitsParityStopBitsAndFlow)
{
    // Each definition reads speed, parity, data bits, stop bits. Mark and space parity both need
    // CMSPAR: with PARODD the parity bit is fixed at 1, without it at 0.
    const struct {
        const char* definition;
        speed_t speed;
        tcflag_t size, parity;
        bool twoStops;
    } cases[] = {
        {"300,n,8,1", B300, CS8, 0, false},
        {"9600,e,7,2", B9600, CS7, PARENB, true},
        {"1200,o,8,1", B1200, CS8, PARENB | PARODD, false},
        {"4800,m,5,1", B4800, CS5, PARENB | PARODD | CMSPAR, false},
        {"19200,s,6,1", B19200, CS6, PARENB | CMSPAR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        ASSERT_TRUE(BuildCommDCBA(c.definition, &dcb));
        termios t{};
        // The record starts with the opposite of a raw line: line editing, echo, translation,
        // parity, two stop bits and both kinds of flow control. The mapping must clear what the
        // definition does not ask for, not merely add flags; HUPCL alone has to survive.
        t.c_lflag = ICANON | ECHO | ISIG;
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST;
        t.c_cflag = CS8 | PARENB | CSTOPB | CRTSCTS | HUPCL;
        ASSERT_TRUE(varnel::real::TermiosFromDcb(dcb, t));
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ(::cfgetispeed(&t), c.speed);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD | HUPCL), tcflag_t(CLOCAL | CREAD | HUPCL));
        EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
        EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // With VMIN 1 and VTIME 0 a blocking read returns at the first byte and the tty runs no
        // timer of its own.
        EXPECT_EQ(t.c_cc[VMIN], 1);
        EXPECT_EQ(t.c_cc[VTIME], 0);

        DCB back{};
        varnel::real::DcbFromTermios(t, back);
        EXPECT_EQ(back.BaudRate, dcb.BaudRate);
        EXPECT_EQ(back.ByteSize, dcb.ByteSize);
        EXPECT_EQ(back.Parity, dcb.Parity);
        EXPECT_EQ(back.StopBits, dcb.StopBits);
        EXPECT_EQ(back.fOutxCtsFlow, 0u);
    }

    DCB good{};
    good.DCBlength = sizeof(DCB);
    ASSERT_TRUE(BuildCommDCBA("2400,n,8,1", &good));
    struct Bad {
        const char* what;
        void (*spoil)(DCB&);
    };
    // Each entry spoils one field of a record that is otherwise accepted, so a refusal can be
    // traced to that field. These settings must be refused, not rounded to something near.
    const Bad bad[] = {
        {"odd speed", [](DCB& d) { d.BaudRate = 12345; }},
        {"nine data bits", [](DCB& d) { d.ByteSize = 9; }},
        {"1.5 stop bits", [](DCB& d) { d.StopBits = ONE5STOPBITS; }},
        {"parity 7", [](DCB& d) { d.Parity = 7; }},
        {"DSR output flow", [](DCB& d) { d.fOutxDsrFlow = 1; }},
        {"DTR handshake", [](DCB& d) { d.fDtrControl = DTR_CONTROL_HANDSHAKE; }},
        {"CTS flow without RTS handshake", [](DCB& d) { d.fOutxCtsFlow = 1; }},
        {"RTS handshake without CTS flow", [](DCB& d) { d.fRtsControl = RTS_CONTROL_HANDSHAKE; }},
    };
    for (const Bad& b : bad) {
        DCB dcb = good;
        b.spoil(dcb);
        termios t{};
        // Flags set beforehand show whether a refused record changed them: a caller may keep using
        // its termios after a failure.
        t.c_cflag = CS7 | HUPCL;
        EXPECT_FALSE(varnel::real::TermiosFromDcb(dcb, t)) << b.what;
        EXPECT_EQ(t.c_cflag, tcflag_t(CS7 | HUPCL)) << b.what;
    }
    DCB hardware = good;
    // CRTSCTS switches both directions together, so CTS output flow and the RTS handshake map to
    // it as a pair; either one alone is refused above.
    hardware.fOutxCtsFlow = 1;
    hardware.fRtsControl = RTS_CONTROL_HANDSHAKE;
    termios t{};
    ASSERT_TRUE(varnel::real::TermiosFromDcb(hardware, t));
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);
    DCB back{};
    varnel::real::DcbFromTermios(t, back);
    EXPECT_EQ(back.fRtsControl, RTS_CONTROL_HANDSHAKE);
    EXPECT_EQ(back.fOutxCtsFlow, 1u);
}

TEST_F(TermiosTest, LineSettingsAreReadBack)
{
    HANDLE h = OpenPort();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // The last case matters beyond the loop: its 9600 baud and two stop bits are the settings the
    // failed call below must leave in place.
    const struct {
        const char* definition;
        speed_t speed;
        bool twoStops;
    } cases[] = {{"300,n,8,1", B300, false}, {"115200,N,8,1", B115200, false}, {"9600,n,8,2", B9600, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        ASSERT_TRUE(BuildCommDCBA(c.definition, &dcb));
        ASSERT_TRUE(SetCommState(h, &dcb));
        const termios t = SlaveTermios();
        EXPECT_EQ(::cfgetospeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStops);
        EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
        DCB back{};
        ASSERT_TRUE(GetCommState(h, &back));
        EXPECT_EQ(back.BaudRate, dcb.BaudRate);
        EXPECT_EQ(back.StopBits, dcb.StopBits);
        EXPECT_EQ(back.fDtrControl, DTR_CONTROL_ENABLE);
        EXPECT_EQ(back.fRtsControl, RTS_CONTROL_ENABLE);
    }
    // The pseudo-terminal drops the parity it was given: the read-back sees it,
    // the call fails and the port keeps its former settings.
    DCB parity{};
    parity.DCBlength = sizeof(DCB);
    ASSERT_TRUE(BuildCommDCBA("1200,e,7,1", &parity));
    EXPECT_FALSE(SetCommState(h, &parity));
    // Speed and stop bits are still those of the last accepted case. Had the refused 1200,e,7,1
    // stayed on the line, B1200 and a single stop bit would show here.
    const termios t = SlaveTermios();
    EXPECT_EQ(::cfgetospeed(&t), speed_t(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    CloseHandle(h);
}

TEST_F(TermiosTest, DataBothWaysUnchanged)
{
    // With MAXDWORD and two zeros a read returns at once with whatever is there, possibly nothing.
    // That is why the reading side below loops until 256 bytes have come or two seconds have
    // passed.
    HANDLE h = OpenConfigured({MAXDWORD, 0, 0, 0, 0});
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<unsigned char>(i);  // CR, LF, ^C, XON, XOFF, DEL... as plain bytes

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, all.data(), 256, &written, nullptr));
    EXPECT_EQ(written, 256u);
    EXPECT_EQ(pty.Receive(256), all);

    pty.Send(all);
    // The buffer has room for more than was sent, so surplus bytes in the last read would make the
    // comparison fail.
    std::vector<unsigned char> got(300);
    DWORD n = 0, total = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (total < 256 && MsSince(t0) < 2000) {
        ASSERT_TRUE(ReadFile(h, got.data() + total, 300 - total, &n, nullptr));
        total += n;
    }
    got.resize(total);
    EXPECT_EQ(got, all);
    EXPECT_TRUE(pty.Receive(1, 50).empty()) << "the port echoed";
    // A pseudo-terminal keeps no overrun counts: the driver says it cannot tell.
    std::uint64_t lost = 0;
    EXPECT_FALSE(varnel::CommInputLost(h, &lost));
    CloseHandle(h);
}

// Each form of read time-out, on a real clock: never early, and no later than
// scheduling explains.
TEST_F(TermiosTest, ReadTimeouts)
{
    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        size_t waiting;      // bytes there before the read
        int lateAfterMs;     // a byte arrives this long after the read starts (-1: none)
        DWORD ask;
        DWORD expectGot;
        long minMs, maxMs;
    };
    // The third case waits 10 ms x 5 bytes + 100 ms = 150 ms. The interval of 20 ms counts from a
    // received byte: with an empty line the total of 300 ms decides, with three bytes waiting the
    // read ends after about 20 ms. Without time-outs, two waiting bytes and one sent after 100 ms
    // complete the request for three.
    const Case cases[] = {
        {"MAXDWORD/0/0 with data", {MAXDWORD, 0, 0, 0, 0}, 5, -1, 10, 5, 0, kSlackMs},
        {"MAXDWORD/0/0 empty", {MAXDWORD, 0, 0, 0, 0}, 0, -1, 10, 0, 0, kSlackMs},
        {"total = multiplier x bytes + constant", {0, 10, 100, 0, 0}, 0, -1, 5, 0, 150, 150 + kSlackMs},
        {"interval timer waits for a first byte", {20, 0, 300, 0, 0}, 0, -1, 10, 0, 300, 300 + kSlackMs},
        {"interval after the last byte", {20, 0, 1000, 0, 0}, 3, -1, 10, 3, 20, 20 + kSlackMs},
        {"short count at the total", {0, 0, 200, 0, 0}, 3, -1, 10, 3, 200, 200 + kSlackMs},
        {"whole request returns at once", {20, 10, 1000, 0, 0}, 8, -1, 8, 8, 0, kSlackMs},
        {"no time-outs wait for the count", {0, 0, 0, 0, 0}, 2, 100, 3, 3, 100, 100 + kSlackMs},
        {"MAXDWORD/MAXDWORD/c: first byte", {MAXDWORD, MAXDWORD, 500, 0, 0}, 0, 80, 4, 1, 80, 80 + kSlackMs},
        {"MAXDWORD/MAXDWORD/c: nothing", {MAXDWORD, MAXDWORD, 200, 0, 0}, 0, -1, 4, 0, 200, 200 + kSlackMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HANDLE h = OpenConfigured(c.timeouts);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        if (c.waiting)
            pty.Send(std::vector<unsigned char>(c.waiting, 0x55));
        std::thread late;
        if (c.lateAfterMs >= 0)
            late = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.lateAfterMs));
                pty.Send({0xAA});
            });
        std::vector<unsigned char> buf(c.ask);
        // A value no case expects shows that the call sets the count itself, also when it is 0.
        DWORD got = 99;
        const auto t0 = std::chrono::steady_clock::now();
        // Running out of time is not a failure: the call succeeds and the count tells how much
        // came.
        EXPECT_TRUE(ReadFile(h, buf.data(), c.ask, &got, nullptr));
        const long ms = MsSince(t0);
        if (late.joinable())
            late.join();
        EXPECT_EQ(got, c.expectGot);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        // The cases share one pseudo-terminal, so bytes left over here could be counted in the
        // next case.
        PurgeComm(h, PURGE_RXCLEAR);
        CloseHandle(h);
    }
}

TEST_F(TermiosTest, IntervalTimerRestartsWithEveryByte)
{
    HANDLE h = OpenConfigured({40, 0, 2000, 0, 0});
    // Ten bytes at least 10 ms apart take 100 ms or more, well past the 40 ms interval. A timer
    // started once, at the first byte, would end the read after about 50 ms with some five bytes.
    std::thread paced([&] {
        for (int i = 0; i < 10; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pty.Send({static_cast<unsigned char>(i)});
        }
    });
    unsigned char buf[10];
    DWORD got = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(ReadFile(h, buf, 10, &got, nullptr));
    const long ms = MsSince(t0);
    paced.join();
    EXPECT_EQ(got, 10u);  // gaps of 10 ms never reach the 40 ms interval
    EXPECT_GE(ms, 100);
    EXPECT_LT(ms, 2000);
    for (int i = 0; i < static_cast<int>(got); ++i)
        EXPECT_EQ(buf[i], i);
    CloseHandle(h);
}

TEST_F(TermiosTest, WriteTimeouts)
{
    // No time-out: the write takes what the tty's buffer holds and returns at
    // once, however long the other end takes to read; those bytes all arrive.
    HANDLE h = OpenConfigured({MAXDWORD, 0, 0, 0, 0});
    // The size has to exceed what the tty takes without a reader, or neither write below would
    // come up short.
    std::vector<unsigned char> big(256 * 1024);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    DWORD written = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    EXPECT_LT(MsSince(t0), kSlackMs);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_EQ(pty.Receive(written, 2000), std::vector<unsigned char>(big.begin(), big.begin() + written));
    CloseHandle(h);

    // A time-out: the write ends with the bytes the port took when nobody reads.
    h = OpenConfigured({MAXDWORD, 0, 0, 0, 100});
    written = 0;
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WriteFile(h, big.data(), static_cast<DWORD>(big.size()), &written, nullptr));
    const long ms = MsSince(t1);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, big.size());
    EXPECT_GE(ms, 100);
    EXPECT_LE(ms, 100 + kSlackMs);
    CloseHandle(h);
}

TEST_F(TermiosTest, VanishedDeviceFailsReadsAndWrites)
{
    // No byte arrives, so the 20 ms interval does not start and only the 3000 ms total could end
    // the read. Failing within 430 ms therefore shows that the hang-up ended it.
    HANDLE h = OpenConfigured({20, 0, 3000, 0, 0});
    // A read waiting on the line fails as soon as the other end goes, not at its time-out.
    std::thread unplug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        pty.CloseMaster();
    });
    unsigned char buf[8];
    DWORD got = 99;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    unplug.join();
    EXPECT_LT(MsSince(t0), 80 + kSlackMs + 200);
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    DWORD written = 99;
    EXPECT_FALSE(WriteFile(h, buf, sizeof buf, &written, nullptr));
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(h, &status));
    // A vanished device does not release the handle: it stays the caller's to close, and closing
    // it succeeds.
    EXPECT_TRUE(CloseHandle(h));
}

// A read with no time-out, waiting for bytes that never come, is ended by a
// close from another thread; the port's descriptor goes with the read.
TEST_F(TermiosTest, ACloseFromAnotherThreadEndsAWaitingRead)
{
    HANDLE h = OpenConfigured({0, 0, 0, 0, 0});
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        EXPECT_TRUE(CloseHandle(h));
    });
    unsigned char buf[8];
    DWORD got = 99;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    closer.join();
    EXPECT_LT(MsSince(t0), 80 + kSlackMs + 200);
    EXPECT_EQ(got, 0u);
    // Looks at this process's own descriptor table, since a successful CloseHandle alone does not
    // prove that the waiting read let go of the device.
    EXPECT_FALSE(HoldsFile(::getpid(), pty.slave)) << "the descriptor outlived the read";
    EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    HANDLE again = OpenPort();
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the port is free again";
    CloseHandle(again);
}

// Two threads each open, use and close their own port over and over while a
// third asks after handles and names: each keeps its own data and handles.
TEST_F(TermiosTest, PortsOnSeveralThreads)
{
    Pty second;
    ASSERT_TRUE(second.Ok());
    // One driver serves both ports, so the two workers and the onlooker share its handle table. It
    // takes the place of the fixture's driver until TearDown.
    auto both = std::make_shared<TermiosSerialDriver>(ComPortMap({{3, pty.slave}, {4, second.slave}}));
    varnel::InstallSerialDriver(both);
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    // The marks keep the ports apart: COM3 sends 0x10 and expects 0x11, COM4 sends 0x40 and
    // expects 0x41, so crossed data is noticed. The round number in the second byte exposes data
    // left from an earlier round.
    auto slot = [&](const char* name, const Pty& far, unsigned char mark) {
        for (int i = 0; i < 40; ++i) {
            HANDLE h = OpenConfigured({0, 0, 500, 0, 500}, "115200,n,8,1", name);
            if (h == INVALID_HANDLE_VALUE) {
                ++wrong;
                continue;
            }
            const std::vector<unsigned char> out{mark, static_cast<unsigned char>(i)};
            DWORD n = 0;
            if (!WriteFile(h, out.data(), 2, &n, nullptr) || n != 2 || far.Receive(2) != out)
                ++wrong;
            far.Send({static_cast<unsigned char>(mark + 1)});
            unsigned char in = 0;
            if (!ReadFile(h, &in, 1, &n, nullptr) || n != 1 || in != mark + 1)
                ++wrong;
            if (!CloseHandle(h))
                ++wrong;
        }
    };
    std::thread looker([&] {  // the first handle, open now or long gone; a name that is no port
        for (COMMTIMEOUTS t{}; !done;) {
            // When the handle is valid, the constant is either 0 as opened or the 500 set by
            // OpenConfigured, and both divide by 500. Anything else would be a half-written
            // record. A handle that is closed just fails the call, which is fine here.
            if (GetCommTimeouts(reinterpret_cast<HANDLE>(0x5000), &t) && t.ReadTotalTimeoutConstant % 500 != 0)
                ++wrong;
            if (OpenPort("COM0") != INVALID_HANDLE_VALUE)
                ++wrong;
        }
    });
    // std::thread copies its arguments; cref passes the pairs themselves, whose master descriptors
    // must not end up in copies.
    std::thread a(slot, "COM3", std::cref(pty), 0x10), b(slot, "COM4", std::cref(second), 0x40);
    a.join();
    b.join();
    // Set after both workers are done, so the onlooker keeps asking through every open and close.
    done = true;
    looker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_FALSE(HoldsFile(::getpid(), pty.slave));
    EXPECT_FALSE(HoldsFile(::getpid(), second.slave));
}

TEST_F(TermiosTest, PurgeRxAbortKeepsReceivedBytes)
{
    HANDLE h = OpenConfigured({MAXDWORD, 0, 0, 0, 0});
    pty.Send({1, 2, 3});
    // Gives the bytes time to cross the pseudo-terminal. If they arrived after a purge, the
    // clearing case below would read them and fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(PurgeComm(h, PURGE_RXABORT));
    unsigned char buf[8];
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 3u);

    pty.Send({4, 5, 6});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // A flag outside the four PURGE_ values is refused, not ignored.
    EXPECT_FALSE(PurgeComm(h, 0x10));
    CloseHandle(h);
}

TEST_F(TermiosTest, SettingsAndHandlesOfThePlatformCalls)
{
    HANDLE h = OpenPort();
    COMMTIMEOUTS t{20, 10, 300, 20, 200}, back{};
    EXPECT_TRUE(SetCommTimeouts(h, &t));
    EXPECT_TRUE(GetCommTimeouts(h, &back));
    // The structure is five DWORDs without padding, so comparing its bytes compares its fields.
    EXPECT_EQ(std::memcmp(&t, &back, sizeof t), 0);
    EXPECT_TRUE(SetCommMask(h, 0));
    // A pseudo-terminal has no modem lines.
    EXPECT_FALSE(EscapeCommFunction(h, SETDTR));
    EXPECT_FALSE(EscapeCommFunction(h, 42));
    CloseHandle(h);

    // Every call on a handle the driver did not give out, or gave back, fails.
    unsigned char b = 0;
    DWORD n = 0, s = 0;
    DCB dcb{};
    // Closed above, h stands for a stale handle. It must fail like the two values that were never
    // handles, including a second close.
    for (HANDLE bad : {INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr), h}) {
        EXPECT_FALSE(ReadFile(bad, &b, 1, &n, nullptr));
        EXPECT_FALSE(WriteFile(bad, &b, 1, &n, nullptr));
        EXPECT_FALSE(EscapeCommFunction(bad, SETRTS));
        EXPECT_FALSE(GetCommModemStatus(bad, &s));
        EXPECT_FALSE(GetCommState(bad, &dcb));
        EXPECT_FALSE(SetCommState(bad, &dcb));
        EXPECT_FALSE(GetCommTimeouts(bad, &t));
        EXPECT_FALSE(SetCommTimeouts(bad, &t));
        EXPECT_FALSE(SetCommMask(bad, 0));
        EXPECT_FALSE(PurgeComm(bad, PURGE_RXABORT));
        EXPECT_FALSE(CloseHandle(bad));
    }
}
