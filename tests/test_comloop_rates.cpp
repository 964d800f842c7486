// The ComLoop bridge at the line rate: short transmit queues, partial writes,
// the latency timer and the status bar's counts.
#include "comloop_fixture.h"

using namespace comlooptest;

// Both ways at the line rate for two minutes, with a COM port whose transmit
// queue (768 bytes) is shorter than the 1024 bytes a cycle may hand it, though
// longer than the 576 bytes a 50 ms tick brings at 115200: every byte
// arrives, in order, no cycle waits, and no byte waits more than two cycles.
TEST_F(ComLoopTest, KeepsUpBothWaysAtLineRateThroughAShortTransmitQueue)
{
    UseSinkBoard(115200);
    bench.SetPortTxQueue(kPort, 768);
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);

    constexpr int kSeconds = 120;
    constexpr std::size_t kPerSecond = 11520;  // 115200 baud, 10 bits a byte
    const auto toDevice = Pattern(kPerSecond * kSeconds);
    std::vector<std::uint8_t> toPort(toDevice.rbegin(), toDevice.rend());
    std::int64_t previousStart = -1, longestPeriodNs = 0;
    const auto cycle = [&] {
        clock->AdvanceMs(50);
        const std::int64_t start = clock->MonotonicNs();
        if (previousStart >= 0)
            longestPeriodNs = std::max(longestPeriodNs, start - previousStart);
        previousStart = start;
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
    };
    // A second of traffic each way at a time, so the bench holds little.
    for (int s = 0; s < kSeconds; ++s) {
        const auto from = static_cast<std::ptrdiff_t>(s * kPerSecond);
        bench.PeerSendPaced({toDevice.begin() + from, toDevice.begin() + from + kPerSecond}, kPerSecond);
        bench.FirmwareSend(board, {toPort.begin() + from, toPort.begin() + from + kPerSecond});
        for (int t = 0; t < 20; ++t)
            cycle();
    }
    for (int t = 0; t < 4; ++t)
        cycle();

    ASSERT_TRUE(f.ComLoopOpen);
    EXPECT_LE(longestPeriodNs, 60 * 1000000LL);
    EXPECT_TRUE(bench.FirmwareReceived(board) == toDevice);
    EXPECT_TRUE(bench.PeerReceived() == toPort);
    EXPECT_EQ(bench.Port(kPort).rxLost, 0u);
    EXPECT_EQ(bench.Board(board).rxLost, 0u);

    // Worst latency of each direction, for the first and the last minute.
    const auto worst = [](const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& got,
                          std::size_t from, std::size_t to) {
        std::int64_t w = 0;
        for (std::size_t i = from; i < to && i < got.size(); ++i)
            w = std::max(w, got[i] - sent[i]);
        return w;
    };
    const std::size_t half = toDevice.size() / 2;
    const struct {
        const char* name;
        std::vector<std::int64_t> sent, got;
    } flows[] = {
        {"COM->device", bench.PeerSendTimesMs(), bench.FirmwareReceiveTimesMs(board)},
        {"device->COM", bench.FirmwareSendTimesMs(board), bench.PeerReceiveTimesMs()},
    };
    for (const auto& fl : flows) {
        SCOPED_TRACE(fl.name);
        const std::int64_t first = worst(fl.sent, fl.got, 0, half);
        const std::int64_t last = worst(fl.sent, fl.got, half, fl.got.size());
        EXPECT_LE(first, 100);
        EXPECT_LE(last, first);
    }
    EXPECT_EQ(Counts(), "ComLoop: " + std::to_string(toDevice.size()) + " B to the device, " +
                            std::to_string(toPort.size()) + " B to the COM port, 0 B lost");
}

// A port that takes part of a write: the rest goes out first in the next
// cycles, nothing is lost or reordered, and no cycle waits for the port.
TEST_F(ComLoopTest, PortTakingPartOfAWriteGetsTheRestFirst)
{
    bench.SetPortTxQueue(kPort, 100);
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    const auto sent = Pattern(2500);
    bench.PeerSend(sent);

    for (int i = 0; i < 200 && bench.PeerReceived().size() < sent.size(); ++i) {
        clock->AdvanceMs(50);
        const std::int64_t start = bench.NowMs();
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        ASSERT_EQ(bench.NowMs(), start) << "cycle " << i << " waited";
    }

    EXPECT_EQ(bench.PeerReceived(), sent);
    const auto& writes = port->writes;
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.taken < w.asked; }));
    for (const PortTap::WriteCall& w : writes) {
        EXPECT_LE(w.asked, 1024u);
        EXPECT_LE(w.taken, 100u);
    }
    EXPECT_EQ(bench.Board(board).rxLost, 0u);
    EXPECT_TRUE(f.ComLoopOpen);
}

// While bridging the chip's latency timer is 2 ms; the off path gives it back
// the value it had, also one another program left on it.
TEST_F(ComLoopTest, LatencyTimerIsLowWhileBridgingAndRestoredAtTheOffPath)
{
    DWORD n = 0;
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetLatencyTimer(h, 40), FT_OK);
    FT_Close(h);

    struct Case {
        const char* name;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"operator unticks", [this] { form->CheckBox1->click(); }},
        {"window closes", [this] { form->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSDIAppForm& f = Start();
        f.CheckBox1->click();
        EXPECT_EQ(bench.Board(board).latencyMs, 2);
        Tick();
        EXPECT_EQ(bench.Board(board).latencyMs, 2);
        c.stop();
        EXPECT_FALSE(bench.Board(board).open);
        EXPECT_EQ(bench.Board(board).latencyMs, 40);
    }
}

// The status bar's counts: bytes moved each way and bytes lost at a buffer,
// at most once a second, beside the progress panel, only while bridging.
TEST_F(ComLoopTest, StatusBarCountsBytesEachWayAndLossesOnceASecond)
{
    TSDIAppForm& f = Start();
    const QString progress = f.StatusBar2->PanelText();
    f.CheckBox1->click();
    const std::string zero = "ComLoop: 0 B to the device, 0 B to the COM port, 0 B lost";
    EXPECT_EQ(Counts(), zero);
    EXPECT_TRUE(f.comLoopCounts->isVisibleTo(&f));

    bench.PeerSend(Pattern(3000));  // echoed back by the board
    for (int i = 0; i < 19; ++i)
        Tick();
    EXPECT_EQ(Counts(), zero) << "changed before a second had passed";
    Tick();
    EXPECT_EQ(Counts(), "ComLoop: 3000 B to the device, 3000 B to the COM port, 0 B lost");
    EXPECT_EQ(f.StatusBar2->PanelText(), progress);

    // The device takes one byte a write: the COM port's buffer overflows.
    usb->writeLimit = 1;
    bench.PeerSend(Pattern(8000));
    for (int i = 0; i < 40; ++i)
        Tick();
    const std::uint64_t lost = bench.Port(kPort).rxLost;
    EXPECT_GT(lost, 0u);
    EXPECT_NE(Counts().find(", " + std::to_string(lost) + " B lost"), std::string::npos) << Counts();

    // A driver that cannot count its losses is named, not taken for 0.
    port->knowsLost = false;
    for (int i = 0; i < 20; ++i)
        Tick();
    EXPECT_NE(Counts().find(" B lost (COM port cannot tell)"), std::string::npos) << Counts();

    f.CheckBox1->click();
    EXPECT_FALSE(f.comLoopCounts->isVisibleTo(&f));
}
