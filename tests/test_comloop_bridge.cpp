// ComLoopBridge without a window: the bench with a peer on COM3 and an
// echoing board, cycles driven by hand on the virtual clock.
#include <thread>
#include <utility>

#include "comloop_fixture.h"
#include "serial/ComLoopBridge.h"

using namespace comlooptest;

namespace {

// Keeps what the bridge reports, each counts text with its bench time.
class Recorder : public ComLoopReport {
public:
    explicit Recorder(varnel::sim::Bench& bench) : m_bench(bench) {}
    void Line(const std::string& text) override { lines.push_back(text); }
    void Counts(const std::string& text) override { counts.emplace_back(m_bench.NowMs(), text); }

    std::vector<std::string> lines;
    std::vector<std::pair<std::int64_t, std::string>> counts;

private:
    varnel::sim::Bench& m_bench;
};

ComLoopSettings Com3(bool dtr = false)
{
    ComLoopSettings s;
    s.comPortName = "COM3";
    s.deviceIndex = 0;
    s.baudRate = 115200;
    s.dtr = dtr;
    return s;
}

}  // namespace

class ComLoopBridgeTest : public ComLoopTest {
protected:
    void SetUp() override
    {
        ComLoopTest::SetUp();
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);  // the bench numbers the boards at a listing
    }

    // One cycle, after the window timer's 50 ms.
    bool Cycle(ComLoopBridge& bridge, ComLoopReport* report)
    {
        clock->AdvanceMs(50);
        return bridge.Cycle(report);
    }

    void ExpectReleased(const ComLoopBridge& b) { ComLoopTest::ExpectReleased(b.IsOpen(), b.Port(), b.Device()); }
};

TEST_F(ComLoopBridgeTest, MovesBytesBothWaysAndReportsTheCountsAtMostOnceASecond)
{
    Recorder report(bench);
    ComLoopBridge bridge;
    const std::int64_t openedMs = bench.NowMs();
    ASSERT_TRUE(bridge.Open(Com3(/*dtr=*/true), &report));
    EXPECT_TRUE(bridge.IsOpen());
    EXPECT_FALSE(bridge.Failed());
    const varnel::sim::BoardState& b = bench.Board(board);
    EXPECT_TRUE(b.open);
    EXPECT_EQ(b.baud, 115200u);
    EXPECT_TRUE(b.dtr);
    EXPECT_EQ(b.latencyMs, 2);
    EXPECT_TRUE(bench.Port(kPort).open);
    EXPECT_TRUE(SameTimeouts(bench.Port(kPort).timeouts, COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}));

    const auto sent = Pattern(3000);
    bench.PeerSend(sent);
    // Three seconds of cycles on a thread that is neither the window's nor
    // the one that opened the bridge: it needs neither.
    std::vector<bool> cycles;
    std::thread([&] {
        for (int i = 0; i < 60; ++i)
            cycles.push_back(Cycle(bridge, &report));
    }).join();

    EXPECT_EQ(std::count(cycles.begin(), cycles.end(), false), 0);
    EXPECT_TRUE(bridge.IsOpen());
    EXPECT_EQ(bench.PeerReceived(), sent);  // to the board and echoed back
    EXPECT_TRUE(report.lines.empty());
    ASSERT_EQ(report.counts.size(), 3u);
    std::int64_t previousMs = openedMs;
    for (const auto& [ms, text] : report.counts) {
        EXPECT_GE(ms - previousMs, 1000) << text;
        previousMs = ms;
    }
    EXPECT_EQ(report.counts.back().second, "ComLoop: 3000 B to the device, 3000 B to the COM port, 0 B lost");
    EXPECT_FALSE(bridge.CountsDue());
}

TEST_F(ComLoopBridgeTest, CountsNameTheSideWhoseDriverCannotTellItsLosses)
{
    const struct {
        bool portKnows, deviceKnows;
        const char* suffix;
    } cases[] = {
        {true, true, ""},
        {false, true, " (COM port cannot tell)"},
        {true, false, " (device cannot tell)"},
        {false, false, " (COM port and device cannot tell)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suffix);
        port->knowsLost = c.portKnows;
        usb->knowsLost = c.deviceKnows;
        ComLoopBridge bridge;
        ASSERT_TRUE(bridge.Open(Com3()));
        EXPECT_EQ(bridge.CountsText(),
                  std::string("ComLoop: 0 B to the device, 0 B to the COM port, 0 B lost") + c.suffix);
    }
}

// However a side fails, the cycle says so, and Close lets go of whatever
// the opening got; the next good opening clears the failure.
TEST_F(ComLoopBridgeTest, ASideThatFailsStopsTheCycleAndCloseReleasesBothEnds)
{
    struct Case {
        const char* name;
        std::function<void(ComLoopSettings&)> before;  // before the opening
        std::function<void()> after;                    // after it, before the cycle
        std::function<void()> undo;
        bool opens;
        std::vector<std::string> lines;
    };
    const auto none = [] {};
    const Case cases[] = {
        {"device pulled while bridging", [](ComLoopSettings&) {}, [this] { bench.Unplug(board); },
         [this] {
             varnel::sim::BoardConfig config;
             config.model = "RX-52 HB";
             config.echoFirmware = true;
             board = bench.Plug(config);
             DWORD n = 0;
             FT_CreateDeviceInfoList(&n);
         },
         true, {}},
        {"device held elsewhere", [this](ComLoopSettings&) { bench.Faults(board).heldElsewhere = true; }, none,
         [this] { bench.Faults(board).heldElsewhere = false; }, false, {}},
        // Never the device at the index instead: that may be another board.
        {"device given by USB location", [](ComLoopSettings& s) { s.deviceLocation = "1-1.2"; }, none, none, false,
         {}},
        {"COM port missing", [this](ComLoopSettings&) { bench.SetPortExists(kPort, false); }, none,
         [this] { bench.SetPortExists(kPort, true); }, false, {"Cannot open COM3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder report(bench);
        ComLoopBridge bridge;
        ComLoopSettings settings = Com3();
        c.before(settings);

        EXPECT_EQ(bridge.Open(settings, &report), c.opens);
        EXPECT_EQ(bridge.IsOpen(), c.opens);
        EXPECT_EQ(report.lines, c.lines);
        if (!c.opens) {
            EXPECT_FALSE(bench.Board(board).open);
        }
        c.after();
        EXPECT_FALSE(Cycle(bridge, &report));
        EXPECT_TRUE(bridge.Failed());

        bridge.Close();
        ExpectReleased(bridge);
        EXPECT_TRUE(bridge.Failed());

        c.undo();
        ASSERT_TRUE(bridge.Open(Com3()));
        EXPECT_FALSE(bridge.Failed());
        EXPECT_TRUE(Cycle(bridge, nullptr));
        bridge.Close();
        ExpectReleased(bridge);
    }
}

// Closing, or dropping the bridge, gives the device the latency timer it had
// and the port its own former time-outs, even after another port went
// through the COM port helpers meanwhile.
TEST_F(ComLoopBridgeTest, ClosingGivesBackTheLatencyTimerAndThePortsOwnTimeouts)
{
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(h, 40), FT_OK);
    FT_Close(h);
    const COMMTIMEOUTS otherFormer{1, 2, 3, 4, 5};
    HANDLE com4 = CreateFileA("\\\\.\\COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(com4, INVALID_HANDLE_VALUE);
    COMMTIMEOUTS t = otherFormer;
    SetCommTimeouts(com4, &t);
    CloseHandle(com4);

    const struct {
        const char* name;
        void (*stop)(std::unique_ptr<ComLoopBridge>&);
    } cases[] = {
        {"closed", [](std::unique_ptr<ComLoopBridge>& b) { b->Close(); }},
        {"destroyed", [](std::unique_ptr<ComLoopBridge>& b) { b.reset(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bridge = std::make_unique<ComLoopBridge>();
        ASSERT_TRUE(bridge->Open(Com3()));
        EXPECT_EQ(bench.Board(board).latencyMs, 2);
        const HANDLE other = OpenComPort("\\\\.\\COM4", "9600,N,8,1");
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        CloseComPort(other);
        EXPECT_TRUE(Cycle(*bridge, nullptr));

        c.stop(bridge);

        EXPECT_EQ(bench.Board(board).latencyMs, 40);
        EXPECT_FALSE(bench.Board(board).open);
        EXPECT_FALSE(bench.Port(kPort).open);
        EXPECT_TRUE(SameTimeouts(bench.Port(kPort).timeouts, kFormer));
        EXPECT_TRUE(SameTimeouts(bench.Port(4).timeouts, otherFormer));
    }
}
