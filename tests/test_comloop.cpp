// The ComLoop bridge on the simulated bench: a peer on COM3, a board with
// echo firmware, the window's timer ticked by hand on the virtual clock.
#include "comloop_fixture.h"

using namespace comlooptest;

// Follows one tick of the box through the window, the device side and the port side. The bridge
// opens within the click, without waiting for the timer.
TEST_F(ComLoopTest, TickingOpensBothSidesAndHoldsTheOtherControls)
{
    TSDIAppForm& f = Start();
    const QString progressBefore = f.StatusBar2->PanelText();
    f.CheckBox1->click();

    EXPECT_TRUE(f.ComLoopOpen);
    // While bridging the timer runs at 50 ms, and the same timer goes back to 1000 ms for
    // discovery once the bridge stops.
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
    // The states are read when the table is built, after the click. What stays usable is the box
    // that stops the bridge, the handshaking box and the baud rate menu.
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
    // Guards the subtraction below, which would otherwise step back past the beginning of the
    // list.
    ASSERT_GE(calls.size(), setUp.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - setUp.size(), calls.end()), setUp);
    // Counts can't be negative, so a sum of 0 means neither call was made: opening the bridge
    // leaves RTS alone.
    EXPECT_EQ(Count(b.calls, "FT_SetRts") + Count(b.calls, "FT_ClrRts"), 0);

    const varnel::sim::PortState& p = bench.Port(kPort);
    EXPECT_TRUE(p.open);
    EXPECT_EQ(p.dcb.BaudRate, 115200u);
    // On a Windows port these values make a read return at once with whatever has arrived, even if
    // that is nothing, so a cycle doesn't block on a quiet port.
    EXPECT_TRUE(SameTimeouts(p.timeouts, COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}));
}

// A tick of "ComLoop" while a discovery pass reads the devices opens the
// bridge once the pass has been shown: the pass never holds the bridge's board
// while the bridge opens it.
TEST_F(ComLoopTest, TickedDuringAPassOpensAfterIt)
{
    TSDIAppForm& f = Start();
    bench.Plug();  // the count changes: the pass reads every board
    f.Timer1Timer(f.Timer1);
    // Without a pass still under way the click would take the ordinary path and the test would
    // prove nothing, so it stops here.
    ASSERT_TRUE(f.discoveryBusy());
    f.CheckBox1->click();
    // The click is kept and not lost: the bridge is still closed now and opens when the pass has
    // been dealt with, without a second click.
    EXPECT_FALSE(f.ComLoopOpen);
    f.waitForDiscovery();
    EXPECT_TRUE(f.ComLoopOpen);
    EXPECT_FALSE(f.ComLoopError);
    EXPECT_EQ(f.Timer1->interval(), 50);
}

// With nothing arriving a cycle looks at both sides, reads nothing from
// the device, writes nothing and waits on nothing.
TEST_F(ComLoopTest, QuietBridgeNeitherWaitsNorWrites)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    // The counts are taken after opening, so the calls made while setting up stay out of the
    // comparison.
    const std::size_t portCallsBefore = bench.Port(kPort).calls.size();
    const std::size_t boardCallsBefore = bench.Board(board).calls.size();

    for (int cycle = 0; cycle < 3; ++cycle) {
        clock->AdvanceMs(50);
        // The clock is moved before the start time is taken. If the time is unchanged after the
        // cycle, the cycle itself waited on nothing.
        const std::int64_t start = bench.NowMs();
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        EXPECT_EQ(bench.NowMs(), start);
    }

    EXPECT_TRUE(usb->transfers.empty());
    const std::vector<std::string> portCalls(bench.Port(kPort).calls.begin() + portCallsBefore,
                                             bench.Port(kPort).calls.end());
    // One look at the port for each of the three cycles. On the device side the queue status is
    // asked three times instead, and no read follows because the queue is empty.
    EXPECT_EQ(Count(portCalls, "ReadFile"), 3);
    EXPECT_EQ(Count(portCalls, "WriteFile"), 0);
    const std::vector<std::string> boardCalls(bench.Board(board).calls.begin() + boardCallsBefore,
                                              bench.Board(board).calls.end());
    EXPECT_EQ(Count(boardCalls, "FT_GetQueueStatus"), 3);
    EXPECT_TRUE(bench.PeerReceived().empty());
    EXPECT_TRUE(f.ComLoopOpen);
}

// Shows the limit on one cycle and that a backlog is worked off in order over the following ones.
TEST_F(ComLoopTest, ForwardsAtMost1024BytesACycleAndEveryByteComesBackInOrder)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    const auto sent = Pattern(3000);
    bench.PeerSend(sent);
    // At 115200 baud and ten bits a byte, 3000 bytes take about 260 ms, so 400 ms is enough for
    // all of them to arrive.
    clock->AdvanceMs(400);  // all 3000 bytes are waiting at the port

    // 3000 bytes split into 1024, 1024 and the remaining 952, with a single write in each cycle.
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

// A device that accepts less than it was offered must get the rest later, in order and without
// gaps or repeats.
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
    // Proves that the limit took effect, since the test would say nothing if all writes had gone
    // through whole.
    EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [](const auto& w) { return w.done < w.asked; }));
    // Bytes left over from an earlier write don't raise the size of the next one above 1024.
    for (const UsbTap::Transfer& w : writes)
        EXPECT_LE(w.asked, 1024u);
    EXPECT_EQ(bench.Port(kPort).rxLost, 0u);
}

TEST_F(ComLoopTest, StopsThroughTheOffPath)
{
    struct Case {
        const char* name;
        // The actions capture the fixture and not the form, because Start is called anew for each
        // case and the form is looked up when the action runs.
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
             // Pulling the board out isn't noticed by itself. The next cycle fails on it and takes
             // the same way out as the operator's click.
             bench.Unplug(board);
             Tick();
         },
         "Closing ComLoop... read/write error", "Read/Write Error", BannerColor::Red},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSDIAppForm& f = Start();
        f.CheckBox1->click();
        // Handshaking is switched on so that the stop has something to undo: the box must end up
        // hidden and unticked.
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

        // The board that was pulled out is replaced and its number stored, so that a following
        // case would find a board again.
        if (!bench.Board(board).plugged)
            board = bench.Plug(varnel::sim::BoardConfig{});
    }
}

// Stopping the bridge enables the controls without regard to the model. The next discovery pass
// disables the programming button again where the model calls for it.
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
    // DTR follows the box at once, before any cycle has run.
    f.HandShakeCB->click();
    EXPECT_TRUE(bench.Board(board).dtr);
    Tick();

    f.CheckBox1->click();

    const auto& calls = bench.Board(board).calls;
    ASSERT_GE(calls.size(), 3u);
    // The order at the end matters: once the device is closed, neither DTR nor the latency timer
    // can be set through it any more.
    EXPECT_EQ(calls[calls.size() - 3], "FT_ClrDtr");
    EXPECT_EQ(calls[calls.size() - 2], "FT_SetLatencyTimer");  // the latency timer restored
    EXPECT_EQ(calls.back(), "FT_Close");
    EXPECT_FALSE(bench.Board(board).dtr);
    EXPECT_EQ(Count(calls, "FT_SetDtr"), 1);
    EXPECT_EQ(Count(calls, "FT_SetRts") + Count(calls, "FT_ClrRts"), 0);
}

// Changes the rate once with the bridge running and once before it is opened. The port on the PC
// side keeps 115200 in both cases.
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
            // Exactly one further call: the rate is changed on the open device, without closing it
            // or repeating the rest of the set-up.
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

// A port that fails to open doesn't stop the bridge within the click. The window still shows the
// mode, and the first cycle then ends it through the error path.
TEST_F(ComLoopTest, PortThatCannotBeOpenedIsReportedAndStopsTheBridge)
{
    struct Case {
        const char* name;
        // Takes true to put the obstacle in place and false to remove it, so the second half of
        // the test can try the same port again.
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
        // The failure is reported first and "ComLoop opened" still follows, so the memo line alone
        // doesn't tell whether the bridge is open. ComLoopOpen does.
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

// The mirror image of the port failure: here the port opens and the device doesn't. The error path
// has to close the side that did open, or the next attempt would find the port taken.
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
    // Picks a rate other than the one the bridge started with, so the saved value shows that the
    // current choice was written.
    f.N576001->trigger();

    EXPECT_TRUE(f.close());

    EXPECT_EQ(LastMemoLine(), "Closing ComLoop... done");
    ExpectReleased();
    const std::string ini = ReadFile(dir + "default.ini");
    EXPECT_NE(ini.find("BaudRate=57600"), std::string::npos) << ini;
    EXPECT_NE(ini.find("ComPort=COM3"), std::string::npos) << ini;
}

TEST_F(ComLoopTest, RefusedCloseLeavesTheBridgeRunning)
{
    TSDIAppForm& f = Start();
    f.CheckBox1->click();
    Tick();
    ASSERT_TRUE(f.ComLoopOpen);
    const std::string ini = dir + "default.ini";
    // A read-only settings file makes saving fail, and the window then refuses to close. The
    // bridge may not be stopped before the save has succeeded.
    ASSERT_EQ(::chmod(ini.c_str(), 0444), 0);
    const std::vector<std::string> before = MemoLines();

    EXPECT_FALSE(f.close());
    ASSERT_EQ(errors, std::vector<std::string>{"Unable to write to " + ini});
    EXPECT_TRUE(f.ComLoopOpen);
    EXPECT_TRUE(f.CheckBox1->isChecked());
    EXPECT_EQ(f.Timer1->interval(), 50);
    EXPECT_EQ(f.Panel1->text(), "ComLoop Mode");
    // An unchanged memo shows that the bridge wasn't closed and opened again in between.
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
    // Several cycles, because the bytes have to go to the board, be echoed by it and be carried
    // back to the port.
    for (int i = 0; i < 4; ++i)
        Tick();
    EXPECT_EQ(bench.PeerReceived(), (std::vector<std::uint8_t>{'h', 'i'}));

    // With the file writable again the same close goes through, and now the bridge is stopped and
    // both sides are released.
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(LastMemoLine(), "Closing ComLoop... done");
    ExpectReleased();
}
