// The ComLoop bridge on the simulated bench: a peer on COM3, a board with
// echo firmware, the window's timer ticked by hand on the virtual clock.
#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "serial/Comport.h"
#include "sim/SimBench.h"
#include "support.h"
#include "usb/TFtUsbDev.h"

using namespace testsupport;

namespace {

constexpr int kPort = 3;
const COMMTIMEOUTS kFormer{10, 20, 30, 40, 50};

bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b)
{
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return v;
}

// Passes every D2XX call on to the bench and records the transfers: sizes
// asked and done, and how long each took on the bench clock. `writeLimit`
// makes the device take at most that many bytes of a write.
class UsbTap : public varnel::ForwardingD2xxDriver {
public:
    struct Transfer {
        bool write;
        DWORD asked;
        DWORD done;
        std::int64_t ms;
    };

    UsbTap(std::shared_ptr<varnel::D2xxDriver> inner, varnel::sim::Bench& bench)
        : ForwardingD2xxDriver(std::move(inner)), m_bench(bench)
    {
    }

    std::vector<Transfer> transfers;
    DWORD writeLimit = 0;  // 0: no limit

    std::vector<Transfer> Writes() const { return Only(true); }
    std::vector<Transfer> Reads() const { return Only(false); }

    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        const std::int64_t start = m_bench.NowMs();
        const FT_STATUS s = m_inner->Read(h, b, n, got);
        transfers.push_back({false, n, got ? *got : 0, m_bench.NowMs() - start});
        return s;
    }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        const std::int64_t start = m_bench.NowMs();
        const DWORD offered = writeLimit ? std::min(n, writeLimit) : n;
        const FT_STATUS s = m_inner->Write(h, b, offered, done);
        transfers.push_back({true, n, done ? *done : 0, m_bench.NowMs() - start});
        return s;
    }

private:
    std::vector<Transfer> Only(bool write) const
    {
        std::vector<Transfer> out;
        for (const Transfer& t : transfers)
            if (t.write == write)
                out.push_back(t);
        return out;
    }

    varnel::sim::Bench& m_bench;
};

// Passes every serial call on to the bench and records the writes: bytes
// asked and taken. `knowsLost` false: a driver that cannot count lost bytes.
class PortTap : public varnel::ForwardingSerialDriver {
public:
    using ForwardingSerialDriver::ForwardingSerialDriver;

    struct WriteCall {
        DWORD asked, taken;
    };
    std::vector<WriteCall> writes;
    bool knowsLost = true;

    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* w) override
    {
        const BOOL ok = m_inner->Write(h, b, n, w);
        writes.push_back({n, w ? *w : 0});
        return ok;
    }
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override
    {
        return knowsLost ? m_inner->GetInputLost(h, lost) : FALSE;
    }
};

}  // namespace

class ComLoopTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        usb = std::make_shared<UsbTap>(bench.UsbDriver(), bench);
        varnel::InstallD2xxDriver(usb);
        port = std::make_shared<PortTap>(bench.SerialDriver());
        varnel::InstallSerialDriver(port);
        varnel::sim::BoardConfig config;
        config.model = "RX-52 HB";
        config.echoFirmware = true;
        board = bench.Plug(config);
        bench.AttachPeer(kPort);
        GivePortFormerTimeouts();
        WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM3\nDevice=RX-52 HB\nBaudRate=115200\n");
    }

    // The port keeps the time-outs another program left on it.
    void GivePortFormerTimeouts()
    {
        HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t = kFormer;
        SetCommTimeouts(h, &t);
        CloseHandle(h);
    }

    TSDIAppForm& Start()
    {
        TSDIAppForm& f = MakeForm();
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);  // the bench numbers the boards at a listing
        return f;
    }

    // One timer tick, after the timer's own wait.
    void Tick()
    {
        clock->AdvanceMs(form->Timer1->interval());
        form->Timer1Timer(form->Timer1);
    }

    // Ticks the bridge until the peer has `n` bytes back, at most `limit` cycles.
    void PumpUntilPeerHas(std::size_t n, int limit = 500)
    {
        for (int i = 0; i < limit && bench.PeerReceived().size() < n && form->Timer1->interval() == 50; ++i)
            Tick();
    }

    std::string LastMemoLine() const
    {
        const auto lines = MemoLines();
        return lines.empty() ? std::string() : lines.back();
    }

    // What the off path must leave behind, however the bridge stopped.
    void ExpectReleased()
    {
        TSDIAppForm& f = *form;
        EXPECT_FALSE(f.ComLoopOpen);
        EXPECT_EQ(f.ComLoopPort, INVALID_HANDLE_VALUE);
        EXPECT_EQ(f.ComLoopDevice, nullptr);
        EXPECT_FALSE(bench.Port(kPort).open);
        EXPECT_TRUE(SameTimeouts(bench.Port(kPort).timeouts, kFormer));
        EXPECT_FALSE(bench.Board(board).open);
    }

    static int Count(const std::vector<std::string>& calls, const std::string& name)
    {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }

    // The board in place of the echo board: its firmware sinks what the
    // device sends and sends what the test gives it, both at `baud`.
    void UseSinkBoard(DWORD baud)
    {
        bench.Unplug(board);
        varnel::sim::BoardConfig config;
        config.model = "RX-52 HB";
        config.sinkFirmware = true;
        config.firmwareBaud = baud;
        board = bench.Plug(config);
    }

    std::string Counts() const
    {
        return form->comLoopCounts ? form->comLoopCounts->text().toStdString() : std::string();
    }

    varnel::sim::Bench bench;
    std::shared_ptr<UsbTap> usb;
    std::shared_ptr<PortTap> port;
    int board = 0;
};

TEST_F(ComLoopTest, TickingOpensBothSidesAndHoldsTheOtherControls)
{
    TSDIAppForm& f = Start();
    const QString progressBefore = f.StatusBar2->PanelText();
    f.CheckBox1->click();

    EXPECT_TRUE(f.ComLoopOpen);
    EXPECT_EQ(f.Timer1->interval(), 50);
    EXPECT_EQ(LastMemoLine(), "ComLoop opened");
    EXPECT_EQ(f.StatusBar2->PanelText(), progressBefore);  // a plain append
    EXPECT_EQ(f.Panel1->text(), "ComLoop Mode");
    EXPECT_EQ(f.bannerTextColor(), BannerColor::Yellow);
    EXPECT_TRUE(f.HandShakeCB->isVisibleTo(&f));
    EXPECT_FALSE(f.HandShakeCB->isChecked());

    struct Control {
        const char* name;
        bool enabled;
        bool expected;
    };
    const Control controls[] = {
        {"loadBtn", f.loadBtn->isEnabled(), false},
        {"read", f.read->isEnabled(), false},
        {"LogFile", f.LogFile->isEnabled(), false},
        {"ProgramBitBtn", f.ProgramBitBtn->isEnabled(), false},
        {"write", f.write->isEnabled(), false},
        {"ComPort1", f.ComPort1->menuAction()->isEnabled(), false},
        {"ComboBox1", f.ComboBox1->isEnabled(), false},
        {"CheckBox2", f.CheckBox2->isEnabled(), false},
        {"Device1", f.Device1->menuAction()->isEnabled(), false},
        {"File1", f.File1->menuAction()->isEnabled(), false},
        {"CheckBox1", f.CheckBox1->isEnabled(), true},
        {"HandShakeCB", f.HandShakeCB->isEnabled(), true},
        {"BaudRate1", f.BaudRate1->menuAction()->isEnabled(), true},
    };
    for (const Control& c : controls)
        EXPECT_EQ(c.enabled, c.expected) << c.name;

    // Device side at the chosen rate, 8N1, 70 ms time-outs, no flow control, DTR cleared.
    const varnel::sim::BoardState& b = bench.Board(board);
    EXPECT_TRUE(b.open);
    EXPECT_EQ(b.baud, 115200u);
    EXPECT_EQ(b.wordLength, 8);
    EXPECT_EQ(b.stopBits, 0);
    EXPECT_EQ(b.parity, 0);
    EXPECT_EQ(b.flowControl, 0);
    EXPECT_EQ(b.readTimeoutMs, 70u);
    EXPECT_EQ(b.writeTimeoutMs, 70u);
    EXPECT_FALSE(b.dtr);
    EXPECT_EQ(b.latencyMs, 2);
    // The tail: discovery's own read-back may have opened the board before.
    const std::vector<std::string> setUp{"FT_Open",           "FT_SetBaudRate",     "FT_SetDataCharacteristics",
                                         "FT_SetTimeouts",    "FT_SetFlowControl",  "FT_GetLatencyTimer",
                                         "FT_SetLatencyTimer", "FT_ClrDtr"};
    std::vector<std::string> calls;  // the line set-up, without the lost-byte count the bridge takes
    std::copy_if(b.calls.begin(), b.calls.end(), std::back_inserter(calls),
                 [](const std::string& c) { return c != "GetRxLost"; });
    ASSERT_GE(calls.size(), setUp.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - setUp.size(), calls.end()), setUp);
    EXPECT_EQ(Count(b.calls, "FT_SetRts") + Count(b.calls, "FT_ClrRts"), 0);

    const varnel::sim::PortState& p = bench.Port(kPort);
    EXPECT_TRUE(p.open);
    EXPECT_EQ(p.dcb.BaudRate, 115200u);
    EXPECT_TRUE(SameTimeouts(p.timeouts, COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}));
}

// With nothing arriving a cycle looks at both sides, reads nothing from
// the device, writes nothing and waits on nothing.
TEST_F(ComLoopTest, QuietBridgeNeitherWaitsNorWrites)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    const std::size_t portCallsBefore = bench.Port(kPort).calls.size();
    const std::size_t boardCallsBefore = bench.Board(board).calls.size();

    for (int cycle = 0; cycle < 3; ++cycle) {
        clock->AdvanceMs(50);
        const std::int64_t start = bench.NowMs();
        f.Timer1Timer(f.Timer1);
        EXPECT_EQ(bench.NowMs(), start);
    }

    EXPECT_TRUE(usb->transfers.empty());
    const std::vector<std::string> portCalls(bench.Port(kPort).calls.begin() + portCallsBefore,
                                             bench.Port(kPort).calls.end());
    EXPECT_EQ(Count(portCalls, "ReadFile"), 3);
    EXPECT_EQ(Count(portCalls, "WriteFile"), 0);
    const std::vector<std::string> boardCalls(bench.Board(board).calls.begin() + boardCallsBefore,
                                              bench.Board(board).calls.end());
    EXPECT_EQ(Count(boardCalls, "FT_GetQueueStatus"), 3);
    EXPECT_TRUE(bench.PeerReceived().empty());
    EXPECT_TRUE(f.ComLoopOpen);
}

TEST_F(ComLoopTest, ForwardsAtMost1024BytesACycleAndEveryByteComesBackInOrder)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    const auto sent = Pattern(3000);
    bench.PeerSend(sent);
    clock->AdvanceMs(400);  // all 3000 bytes are waiting at the port

    const DWORD expected[] = {1024, 1024, 952};
    for (DWORD size : expected) {
        const std::size_t before = usb->Writes().size();
        Tick();
        const auto writes = usb->Writes();
        ASSERT_EQ(writes.size(), before + 1);
        EXPECT_EQ(writes.back().asked, size);
        EXPECT_EQ(writes.back().done, size);
    }

    PumpUntilPeerHas(sent.size());
    EXPECT_EQ(bench.PeerReceived(), sent);
    EXPECT_EQ(bench.Port(kPort).rxLost, 0u);
    EXPECT_EQ(bench.Board(board).rxLost, 0u);
    EXPECT_TRUE(f.ComLoopOpen);
}

TEST_F(ComLoopTest, DeviceTakingPartOfAWriteLosesNothing)
{
    TSDIAppForm& f = Start();
    usb->writeLimit = 100;
    f.CheckBox1->click();
    const auto sent = Pattern(2500);
    bench.PeerSend(sent);

    PumpUntilPeerHas(sent.size());

    EXPECT_EQ(bench.PeerReceived(), sent);
    const auto writes = usb->Writes();
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.done < w.asked; }));
    for (const UsbTap::Transfer& w : writes)
        EXPECT_LE(w.asked, 1024u);
    EXPECT_EQ(bench.Port(kPort).rxLost, 0u);
}

TEST_F(ComLoopTest, StopsThroughTheOffPath)
{
    struct Case {
        const char* name;
        std::function<void()> stop;
        const char* closingLine;
        const char* banner;
        QColor bannerColor;
    };
    const Case cases[] = {
        {"operator unticks", [this] { form->CheckBox1->click(); }, "Closing ComLoop... done", "",
         BannerColor::Yellow /* left as it was */},
        {"device unplugged",
         [this] {
             bench.Unplug(board);
             Tick();
         },
         "Closing ComLoop... read/write error", "Read/Write Error", BannerColor::Red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSDIAppForm& f = Start();
        f.CheckBox1->click();
        f.HandShakeCB->click();
        Tick();

        c.stop();

        EXPECT_FALSE(f.CheckBox1->isChecked());
        EXPECT_EQ(LastMemoLine(), c.closingLine);
        EXPECT_EQ(f.MessageLine, c.closingLine);
        EXPECT_EQ(f.Panel1->text().toStdString(), c.banner);
        EXPECT_EQ(f.bannerTextColor(), c.bannerColor);
        EXPECT_EQ(f.Timer1->interval(), 1000);
        EXPECT_FALSE(f.HandShakeCB->isVisibleTo(&f));
        EXPECT_FALSE(f.HandShakeCB->isChecked());
        ExpectReleased();
        // Everything comes back, the Test button too, whatever the model.
        for (QWidget* w : {static_cast<QWidget*>(f.loadBtn), static_cast<QWidget*>(f.read),
                           static_cast<QWidget*>(f.ProgramBitBtn), static_cast<QWidget*>(f.write),
                           static_cast<QWidget*>(f.ComboBox1), static_cast<QWidget*>(f.CheckBox2)})
            EXPECT_TRUE(w->isEnabled()) << w->metaObject()->className();
        EXPECT_TRUE(f.LogFile->isEnabled());
        for (QMenu* m : {f.ComPort1, f.Device1, f.File1})
            EXPECT_TRUE(m->menuAction()->isEnabled());

        if (!bench.Board(board).plugged)
            board = bench.Plug(varnel::sim::BoardConfig{});
    }
}

TEST_F(ComLoopTest, NextDiscoveryTickAppliesTheModelGatingAgain)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    Tick();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ProgramBitBtn->isEnabled());

    Tick();  // at 1000 ms: a discovery pass

    EXPECT_FALSE(f.ProgramBitBtn->isEnabled());
    EXPECT_TRUE(f.CheckBox1->isEnabled());
}

TEST_F(ComLoopTest, UntickingHandshakingReachesTheDeviceBeforeItCloses)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    f.HandShakeCB->click();
    EXPECT_TRUE(bench.Board(board).dtr);
    Tick();

    f.CheckBox1->click();

    const auto& calls = bench.Board(board).calls;
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[calls.size() - 3], "FT_ClrDtr");
    EXPECT_EQ(calls[calls.size() - 2], "FT_SetLatencyTimer");  // the latency timer restored
    EXPECT_EQ(calls.back(), "FT_Close");
    EXPECT_FALSE(bench.Board(board).dtr);
    EXPECT_EQ(Count(calls, "FT_SetDtr"), 1);
    EXPECT_EQ(Count(calls, "FT_SetRts") + Count(calls, "FT_ClrRts"), 0);
}

TEST_F(ComLoopTest, BaudRateChoiceReachesTheDeviceSideOnly)
{
    struct Case {
        const char* name;
        bool whileOn;
    };
    for (const Case& c : {Case{"while on", true}, Case{"while off", false}}) {
        SCOPED_TRACE(c.name);
        TSDIAppForm& f = Start();
        if (c.whileOn)
            f.CheckBox1->click();
        const std::size_t callsBefore = bench.Board(board).calls.size();

        f.N576001->trigger();

        EXPECT_EQ(f.BaudRate1->title(), "57600");
        if (c.whileOn) {
            EXPECT_EQ(bench.Board(board).baud, 57600u);  // at once, no cycle needed
            EXPECT_EQ(bench.Board(board).calls.size(), callsBefore + 1);
        } else {
            EXPECT_EQ(bench.Board(board).calls.size(), callsBefore);  // nothing is open
            f.CheckBox1->click();
            EXPECT_EQ(bench.Board(board).baud, 57600u);
        }
        EXPECT_EQ(bench.Port(kPort).dcb.BaudRate, 115200u);
        f.CheckBox1->click();
        ExpectReleased();
    }
}

TEST_F(ComLoopTest, PortThatCannotBeOpenedIsReportedAndStopsTheBridge)
{
    struct Case {
        const char* name;
        void (*block)(varnel::sim::Bench&, bool);
    };
    const Case cases[] = {
        {"held by another program", [](varnel::sim::Bench& b, bool on) { b.SetPortHeldElsewhere(kPort, on); }},
        {"missing", [](varnel::sim::Bench& b, bool on) { b.SetPortExists(kPort, !on); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSDIAppForm& f = Start();
        c.block(bench, true);

        f.CheckBox1->click();
        const auto lines = MemoLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], "Cannot open COM3");
        EXPECT_EQ(lines.back(), "ComLoop opened");
        EXPECT_EQ(f.Panel1->text(), "ComLoop Mode");
        EXPECT_FALSE(f.ComLoopOpen);

        Tick();
        EXPECT_EQ(LastMemoLine(), "Closing ComLoop... read/write error");
        EXPECT_EQ(f.Panel1->text(), "Read/Write Error");
        EXPECT_EQ(f.bannerTextColor(), BannerColor::Red);
        EXPECT_EQ(f.Timer1->interval(), 1000);
        EXPECT_FALSE(f.CheckBox1->isChecked());
        EXPECT_FALSE(bench.Board(board).open);

        // Once the port is free the bridge opens as usual.
        c.block(bench, false);
        f.CheckBox1->click();
        EXPECT_TRUE(f.ComLoopOpen);
        EXPECT_TRUE(bench.Port(kPort).open);
        f.CheckBox1->click();
        EXPECT_EQ(LastMemoLine(), "Closing ComLoop... done");
    }
}

TEST_F(ComLoopTest, DeviceThatDidNotOpenStillReleasesThePort)
{
    TSDIAppForm& f = Start();
    bench.Faults(board).heldElsewhere = true;

    f.CheckBox1->click();
    EXPECT_FALSE(f.ComLoopOpen);
    EXPECT_TRUE(bench.Port(kPort).open);
    EXPECT_EQ(LastMemoLine(), "ComLoop opened");

    Tick();  // the first cycle fails on the device
    EXPECT_EQ(LastMemoLine(), "Closing ComLoop... read/write error");
    EXPECT_EQ(f.Panel1->text(), "Read/Write Error");
    ExpectReleased();

    bench.Faults(board).heldElsewhere = false;
    f.CheckBox1->click();
    EXPECT_TRUE(f.ComLoopOpen);
    EXPECT_TRUE(bench.Port(kPort).open);
    EXPECT_TRUE(bench.Board(board).open);
    f.CheckBox1->click();
    ExpectReleased();
}

TEST_F(ComLoopTest, ClosingTheWindowSavesAndClosesTheBridge)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    Tick();
    f.N576001->trigger();

    EXPECT_TRUE(f.close());

    EXPECT_EQ(LastMemoLine(), "Closing ComLoop... done");
    ExpectReleased();
    const std::string ini = ReadFile(dir + "default.ini");
    EXPECT_NE(ini.find("BaudRate=57600"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ComPort=COM3"), std::string::npos) << ini;
}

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

TEST_F(ComLoopTest, RefusedCloseLeavesTheBridgeRunning)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    Tick();
    ASSERT_TRUE(f.ComLoopOpen);
    const std::string ini = dir + "default.ini";
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    const std::vector<std::string> before = MemoLines();

    EXPECT_FALSE(f.close());
    ASSERT_EQ(errors, std::vector<std::string>{"Unable to write to " + ini});
    EXPECT_TRUE(f.ComLoopOpen);
    EXPECT_TRUE(f.CheckBox1->isChecked());
    EXPECT_EQ(f.Timer1->interval(), 50);
    EXPECT_EQ(f.Panel1->text(), "ComLoop Mode");
    EXPECT_EQ(MemoLines(), before);
    for (QWidget* w : {static_cast<QWidget*>(f.loadBtn), static_cast<QWidget*>(f.read),
                       static_cast<QWidget*>(f.write), static_cast<QWidget*>(f.ComboBox1),
                       static_cast<QWidget*>(f.CheckBox2), static_cast<QWidget*>(f.File1),
                       static_cast<QWidget*>(f.Device1), static_cast<QWidget*>(f.ComPort1)})
        EXPECT_FALSE(w->isEnabled()) << w->metaObject()->className();
    EXPECT_TRUE(bench.Port(kPort).open);
    EXPECT_TRUE(bench.Board(board).open);

    // Still bridging: bytes from the port reach the board and come back.
    bench.PeerSend({'h', 'i'});
    for (int i = 0; i < 4; ++i)
        Tick();
    EXPECT_EQ(bench.PeerReceived(), (std::vector<std::uint8_t>{'h', 'i'}));

    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(LastMemoLine(), "Closing ComLoop... done");
    ExpectReleased();
}
