// The station's test bench and bridge end to end over pseudo-terminals: the
// COM port is a pty slave named in the settings file's ComPorts section and
// opened through the real serial driver; the board is a PtyBoardDriver on a
// pty master. Runs with the null-modem shim preloaded (see tests/CMakeLists.txt).
//
// Everything runs on the system clock: the serial driver waits in poll and
// the pty board on the steady clock, and the station's settle sleeps are real
// waits, so each check takes about a second.
#include <dlfcn.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/SDIMain.h"
#include "pty_board.h"
#include "pty_pair.h"
#include "real/TermiosSerialDriver.h"
#include "support.h"

using testsupport::PtyBoardDriver;
using varnel::real::ComPortMap;
using varnel::real::TermiosSerialDriver;

namespace {

using Bytes = std::vector<std::uint8_t>;

const char* const kSteps[12] = {
    "Activate DTR",   "Deactivate DTR", "Activate RTS",      "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS", "Activate DSR",      "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud", "Rx at 115200 Baud", "Tx at 115200 Baud",
};

Bytes Pattern(std::size_t n, unsigned step)
{
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * step + i / 256);
    return v;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

class StationOnPty : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        auto active = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
        ASSERT_TRUE(active && active()) << "run with the pty shim in LD_PRELOAD";
        varnel::InstallClock(std::make_shared<varnel::SystemClock>());
    }

    // The settings file as a production engineer writes it, COM3 mapped to
    // `comDevice`; the real serial driver reads the mapping from it, as at
    // start-up, and the board goes onto `boardFd`.
    void InstallDrivers(const std::string& comDevice, int boardFd, const std::string& model)
    {
        testsupport::WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM3\nDevice=" + model +
                                                        "\nBaudRate=115200\n[ComPorts]\nCOM3=" + comDevice + "\n");
        varnel::InstallSerialDriver(std::make_shared<TermiosSerialDriver>(ComPortMap(readComPortDevices(dir + "default.ini"))));
        board = std::make_shared<PtyBoardDriver>(boardFd);
        varnel::InstallD2xxDriver(board);

        char texts[4][FT_TEXT_BUFFER_SIZE] = {"Varnel", "VW", "RX-40 Serial", "VW0A1B2C"};
        FT_PROGRAM_DATA record{};
        record.Signature2 = 0xFFFFFFFF;
        record.Version = 2;
        record.VendorId = 0x0403;
        record.ProductId = 0x6001;
        record.Manufacturer = texts[0];
        record.ManufacturerId = texts[1];
        record.Description = texts[2];
        record.SerialNumber = texts[3];
        auto image = varnel::EncodeEepromImage(FT_DEVICE_232R, record);
        ASSERT_TRUE(image.has_value());
        board->Eeprom = *image;
    }

    // The port is free again once the station let go of it.
    static bool PortFree()
    {
        HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE)
            return false;
        CloseHandle(h);
        return true;
    }

    std::shared_ptr<PtyBoardDriver> board;
};

}  // namespace

// The Test button: all twelve checks through the real serial driver, on a
// fixture that wires the board to the port and on one that wires it elsewhere.
TEST_F(StationOnPty, TestButtonChecksTheFixtureThroughTheRealSerialDriver)
{
    struct Case {
        const char* name;
        bool wired;
        std::array<bool, 12> steps;
        const char* verdict;
        std::array<std::uint8_t, 6> flags;  // DTR, RTS, CTS, DSR, 300, 115200
        std::vector<std::string> figureLines;  // after the checks
    };
    const Case cases[] = {
        {"board on the port", true, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, "PASS", {1, 1, 1, 1, 1, 1}, {}},
        // Nothing reaches the port: lines stay inactive, no data comes.
        // A pty passes bytes unpaced, so no rate is measured in either case.
        {"board on another line", false, {0, 1, 0, 1, 0, 1, 0, 1, 1, 0, 1, 0}, "FAIL", {0, 0, 0, 0, 0, 0},
         {"line_dtr_missed 1 exceeds limit 0", "line_rts_missed 1 exceeds limit 0", "line_cts_missed 1 exceeds limit 0",
          "line_dsr_missed 1 exceeds limit 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair com, elsewhere;
        ASSERT_TRUE(com.Ok() && elsewhere.Ok());
        // The other line is alive (its far end open) but goes nowhere near the port.
        const int elsewhereEnd = ::open(elsewhere.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(elsewhereEnd, 0);
        const FdCloser closeElsewhereEnd{elsewhereEnd};
        form.reset();
        InstallDrivers(com.slave, c.wired ? com.master : elsewhere.master, "RX-40");
        TSDIAppForm& f = MakeForm();
        ASSERT_EQ(f.ComPortName, "COM3");
        ASSERT_EQ(f.SerLabel->text().toStdString(), "VW0A1B2C") << "the board's EEPROM read at start-up";
        const std::size_t before = MemoLines().size();
        const std::size_t rowsBefore = LogRows().size();

        f.ProgramBitBtnClick(f.ProgramBitBtn);
        f.waitForSlot();

        const std::vector<std::string> all = MemoLines();
        const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
        std::vector<std::string> expected{"Initialize test... OK"};
        for (int i = 0; i < 12; ++i)
            expected.push_back(std::string(kSteps[i]) + (c.steps[i] ? "... OK" : "... ERROR"));
        // The checks' lines exactly; after them the figures past their limits:
        // those named, and others only as failures (how many bytes a pty line
        // going nowhere swallows depends on its buffer).
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
        const std::vector<std::string> figures(lines.begin() + static_cast<long>(expected.size()), lines.end());
        for (const std::string& named : c.figureLines)
            EXPECT_NE(std::find(figures.begin(), figures.end(), named), figures.end()) << named;
        for (const std::string& line : figures)
            EXPECT_NE(line.find(" exceeds limit "), std::string::npos) << line;
        if (c.wired) {
            EXPECT_TRUE(figures.empty());
        }
        EXPECT_EQ(f.Panel1->text().toStdString(), c.wired ? "Test passed" : "Test failed");
        EXPECT_EQ(f.StatusBar->PanelText().toStdString(),
                  c.wired ? "Test finished without errors" : "Test finished with errors");
        EXPECT_EQ((std::array<std::uint8_t, 6>{ResultFlags.DtrOk, ResultFlags.RtsOk, ResultFlags.CtsOk,
                                               ResultFlags.DsrOk, ResultFlags.RxTx300Ok, ResultFlags.RxTx115200Ok}),
                  c.flags);
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.back().substr(20, 16), std::string("VW0A1B2C  ") + c.verdict + "  ");
        EXPECT_EQ(board->Baud, 115200u) << "the device went through both speeds";
        EXPECT_TRUE(PortFree()) << "the bench let go of the port";
        form.reset();
    }
}

// The ComLoop bridge: bytes from a peer on the COM port reach the board's
// serial line and bytes from the board's line reach the peer, each in order
// and complete, over two pty pairs (port and board are not wired together).
TEST_F(StationOnPty, BridgeForwardsBothWaysThroughTheRealSerialDriver)
{
    PtyPair peer, line;  // peer.master: the far end of the COM port; line: the board's serial side
    ASSERT_TRUE(peer.Ok() && line.Ok());
    ASSERT_EQ(::fcntl(peer.master, F_SETFL, ::fcntl(peer.master, F_GETFL) | O_NONBLOCK), 0);
    // The test drives the board's line from the slave end, raw and non-blocking.
    const int lineEnd = ::open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(lineEnd, 0);
    const FdCloser closeLineEnd{lineEnd};
    termios t{};
    ASSERT_EQ(::tcgetattr(lineEnd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(lineEnd, TCSANOW, &t), 0);

    InstallDrivers(peer.slave, line.master, "RX-52 HB");
    TSDIAppForm& f = MakeForm();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);
    ASSERT_EQ(f.Timer1->interval(), 50);

    const Bytes toBoard = Pattern(3000, 7), toPeer = Pattern(2500, 13);
    Bytes atBoard, atPeer;
    std::size_t sentToBoard = 0, sentToPeer = 0;
    // Offers what the pty takes without blocking, then collects what is there.
    auto offer = [](int fd, const Bytes& data, std::size_t& sent) {
        const ssize_t n = ::write(fd, data.data() + sent, std::min<std::size_t>(data.size() - sent, 1500));
        if (n > 0)
            sent += static_cast<std::size_t>(n);
    };
    auto collect = [](int fd, Bytes& into) {
        std::uint8_t buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            into.insert(into.end(), buf, buf + n);
    };
    // A cycle waits on neither side; the ptys move the bytes between cycles.
    for (int cycle = 0; cycle < 60 && (atBoard.size() < toBoard.size() || atPeer.size() < toPeer.size()); ++cycle) {
        offer(peer.master, toBoard, sentToBoard);
        offer(lineEnd, toPeer, sentToPeer);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        ASSERT_TRUE(f.ComLoopOpen) << "the bridge stopped at cycle " << cycle;
        collect(lineEnd, atBoard);
        collect(peer.master, atPeer);
    }
    EXPECT_EQ(atBoard, toBoard);
    EXPECT_EQ(atPeer, toPeer);
    EXPECT_EQ(board->Baud, 115200u);

    f.CheckBox1->click();
    EXPECT_FALSE(f.ComLoopOpen);
    EXPECT_EQ(MemoLines().back(), "Closing ComLoop... done");
    EXPECT_TRUE(PortFree()) << "the bridge let go of the port";
}
