// The station on its real drivers, emulated chips and pty lines: data through
// the fixture test and the bridge, unplugs mid-way, and the rates on the wire.
#include <algorithm>

#include "realstack_fixture.h"

using namespace realstacktest;

// The Test button over the real stack: the chip's UART is the far end of the
// COM port's pty. A good board passes all twelve checks; a cut DTR link fails
// the DTR steps, a cut receive line the data steps. The 300 baud exchange
// takes the wire time of its 32 bytes at the rate the chip decoded.
TEST_F(RealStack, FixtureTestOverTheRealDrivers)
{
    struct Case {
        const char* name;
        unsigned cut;
        std::array<bool, 12> steps;
        std::array<std::uint8_t, 6> flags;  // DTR, RTS, CTS, DSR, 300, 115200
        std::vector<std::string> figureLines;  // after the checks, how they start
        int bounces = 0;                       // USBEMU_BOUNCE_LINES
    };
    const Case cases[] = {
        {"good board", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}, {}},
        {"DTR link cut", USBEMU_DTR, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1},
         {"line_dtr_missed 1 exceeds limit 0"}},
        {"receive line cut", USBEMU_RXD, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0}, {1, 1, 1, 1, 0, 0}, {}},
        // DTR and RTS chatter for 16 ms after each change: every check passes
        // at its 50 ms read; the polls between count the flips.
        {"chip outputs bounce", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1},
         {"line_dtr_bounces ", "line_rts_bounces "}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        api.remove_all();
        Pty line;
        ASSERT_TRUE(line.Ok());
        ChipSpec s;
        s.uart[0] = line.master;
        const int id = Plug(s);
        api.fault(id, USBEMU_CUT_LINES, c.cut);
        api.fault(id, USBEMU_BOUNCE_LINES, c.bounces);
        InstallRealStack("RX-40", line.slave);
        TSDIAppForm& f = MakeForm();
        ASSERT_EQ(f.SerLabel->text().toStdString(), "VW0A1B2C");

        std::vector<std::pair<std::string, Clock::time_point>> posted;
        QObject::connect(f.Memo1, &QPlainTextEdit::textChanged,
                         [&] { posted.emplace_back(MemoLines().back(), Clock::now()); });
        const std::size_t before = MemoLines().size();
        const std::size_t rowsBefore = LogRows().size();
        const usbemu_state st0 = State(id);

        f.ProgramBitBtnClick(f.ProgramBitBtn);
        f.waitForSlot();

        std::vector<std::string> expected{"Initialize test... OK"};
        for (int i = 0; i < 12; ++i)
            expected.push_back(std::string(kSteps[i]) + (c.steps[i] ? "... OK" : "... ERROR"));
        // The checks' lines exactly; after them the figures past their limits:
        // those named, and for a cut line possibly others, only as failures.
        const std::vector<std::string> lines = LinesSince(before);
        ASSERT_GE(lines.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
        const std::vector<std::string> figures(lines.begin() + static_cast<long>(expected.size()), lines.end());
        for (const std::string& named : c.figureLines)
            EXPECT_TRUE(std::any_of(figures.begin(), figures.end(),
                                    [&](const std::string& l) { return l.rfind(named, 0) == 0; }))
                << named << " in " << testing::PrintToString(figures);
        for (const std::string& line : figures)
            EXPECT_NE(line.find(" exceeds limit "), std::string::npos) << line;
        const bool pass = c.cut == 0 && c.bounces == 0;
        if (pass) {
            EXPECT_TRUE(figures.empty()) << "a good board has no figure past its limit";
        }
        EXPECT_EQ(f.Panel1->text().toStdString(), pass ? "Test passed" : "Test failed");
        EXPECT_EQ((std::array<std::uint8_t, 6>{ResultFlags.DtrOk, ResultFlags.RtsOk, ResultFlags.CtsOk,
                                               ResultFlags.DsrOk, ResultFlags.RxTx300Ok, ResultFlags.RxTx115200Ok}),
                  c.flags);
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.back().substr(20, 16), std::string("VW0A1B2C  ") + (pass ? "PASS" : "FAIL") + "  ");

        const usbemu_state st = State(id);
        EXPECT_NEAR(st.channel[0].baud, 115200, 0.03 * 115200);
        EXPECT_EQ(st.kernel_driver[0], 1) << "the station let go of the chip";
        if (pass) {
            // The checks' 16 and 256 bytes each way, then the measuring bursts
            // (2048 bytes from the board, 1024 to it) and 5 one-byte round trips.
            EXPECT_EQ(st.channel[0].tx_bytes - st0.channel[0].tx_bytes, 16u + 256u + 2048u + 5u);
            EXPECT_EQ(st.channel[0].rx_bytes - st0.channel[0].rx_bytes, 16u + 256u + 1024u + 5u);
            EXPECT_EQ(st.channel[0].rx_overruns, 0u);
            // From "Rx at 300 Baud" to "Tx at 300 Baud": 16 bytes each way at
            // 10 bits a byte (1066.7 ms), the 50 ms before the device-to-port
            // data and the 50 ms after the exchange, less what overlaps.
            auto at = [&](const std::string& line) {
                for (const auto& p : posted)
                    if (p.first == line)
                        return p.second;
                ADD_FAILURE() << "no line " << line;
                return Clock::now();
            };
            const double ms300 = std::chrono::duration<double, std::milli>(at("Tx at 300 Baud... OK") -
                                                                           at("Rx at 300 Baud... OK"))
                                     .count();
            EXPECT_GT(ms300, 1066.7) << "bytes faster than the line";
            EXPECT_LT(ms300, 1066.7 + 600) << "the exchange is not paced by the line alone";
            const double ms115200 = std::chrono::duration<double, std::milli>(at("Tx at 115200 Baud... OK") -
                                                                              at("Rx at 115200 Baud... OK"))
                                        .count();
            EXPECT_GT(ms115200, 44.4 + 50);
            EXPECT_LT(ms115200, 600);
        }
        form.reset();
    }
}

// The chip pulled out while a test exchanges data at 300 baud: the checks
// that need it fail, the test ends with a FAIL row instead of hanging, and
// the next pass reports the removal.
TEST_F(RealStack, UnpluggedMidTestFailsTheRemainingDataChecks)
{
    Pty line;
    ASSERT_TRUE(line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-40", line.slave);
    TSDIAppForm& f = MakeForm();
    const std::size_t before = MemoLines().size();
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 8), 0);  // in the middle of the first 16 bytes

    const auto t0 = Clock::now();
    f.ProgramBitBtnClick(f.ProgramBitBtn);
    f.waitForSlot();
    EXPECT_LT(MsSince(t0), 5000);

    std::vector<std::string> expected{"Initialize test... OK"};
    for (int i = 0; i < 12; ++i)
        expected.push_back(std::string(kSteps[i]) + (i == 9 || i == 11 ? "... ERROR" : "... OK"));
    EXPECT_EQ(LinesSince(before), expected);
    EXPECT_EQ(f.Panel1->text().toStdString(), "Test failed");
    EXPECT_EQ(LogRows().back().substr(30, 6), "FAIL  ");
    EXPECT_EQ(State(id).plugged, 0);
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(MemoLines().back(), "USB device removed, 0 device(s) found");
    EXPECT_FALSE(f.ProgramBitBtn->isEnabled());
}

// The ComLoop bridge between a peer on the COM port and equipment on the
// chip's line at 115200: a MiB each way at once, byte for byte and in
// order. The peer sends at the line rate; the chip's line is paced by the chip.
TEST_F(RealStack, BridgeCarriesAMebibyteEachWayAt115200)
{
    constexpr std::size_t kSize = 1 << 20;
    Pty peer, line;  // peer: the COM port's far end; line: the chip's UART
    ASSERT_TRUE(peer.Ok() && line.Ok());
    ASSERT_EQ(::fcntl(peer.master, F_SETFL, ::fcntl(peer.master, F_GETFL) | O_NONBLOCK), 0);
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-52 HB", peer.slave);
    TSDIAppForm& f = MakeForm();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);
    ASSERT_NEAR(State(id).channel[0].baud, 115200, 0.03 * 115200);
    const int lineEnd = OpenLineEnd(line.slave, B115200);
    ASSERT_GE(lineEnd, 0);
    ::fcntl(lineEnd, F_SETFL, ::fcntl(lineEnd, F_GETFL) | O_NONBLOCK);

    const Bytes toChip = Noise(kSize, 0x1234567), toPeer = Noise(kSize, 0x89ABCDE);
    Bytes atChip, atPeer;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> gotAtChip{0}, gotAtPeer{0};
    std::thread peerSends([&] { PacedWrite(peer.master, toChip, 11520, stop); });
    std::thread lineSends([&] { PacedWrite(lineEnd, toPeer, 11520, stop); });
    std::thread chipSide([&] { Collect(lineEnd, atChip, kSize, gotAtChip, stop); });
    std::thread peerSide([&] { Collect(peer.master, atPeer, kSize, gotAtPeer, stop); });

    // The bridge's cycles every 50 ms, as its timer runs them (at once when
    // one took longer); the run ends when both ends have everything.
    const auto t0 = Clock::now();
    auto tick = t0;
    while (f.ComLoopOpen && MsSince(t0) < 200000 && (gotAtChip < kSize || gotAtPeer < kSize)) {
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        tick = std::max(tick + std::chrono::milliseconds(50), Clock::now());
        std::this_thread::sleep_until(tick);
    }
    const double seconds = MsSince(t0) / 1000;
    stop = true;
    for (std::thread* t : {&peerSends, &lineSends, &chipSide, &peerSide})
        t->join();
    ::close(lineEnd);

    ASSERT_TRUE(f.ComLoopOpen) << "the bridge stopped";
    EXPECT_EQ(atChip.size(), kSize);
    EXPECT_EQ(atPeer.size(), kSize);
    EXPECT_TRUE(atChip == toChip) << "COM to chip not byte-exact";
    EXPECT_TRUE(atPeer == toPeer) << "chip to COM not byte-exact";
    const usbemu_state st = State(id);
    EXPECT_EQ(st.channel[0].rx_overruns, 0u);
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("1 MiB each way in %.1f s\n", seconds);

    f.CheckBox1->click();
    EXPECT_EQ(MemoLines().back(), "Closing ComLoop... done");
}

// FT_Write on the real driver hands its bytes to the driver's transmit
// queue and returns; they leave at the line rate, in order. Only a full queue
// holds a write, up to its time-out; a close lets queued bytes go out first;
// a transfer the chip refuses fails the next write; an unplugged chip fails
// the next write at once.
TEST_F(RealStack, DeviceWritesReturnAtOnceAndLeaveAtTheLineRate)
{
    Pty line;
    ASSERT_TRUE(line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-40", "/dev/null");
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    const int lineEnd = OpenLineEnd(line.slave, B9600);
    ASSERT_GE(lineEnd, 0);
    Bytes atLine;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> got{0};
    const Bytes slow = Noise(1000, 11), fast = Noise(6000, 12);
    std::thread collect([&] { Collect(lineEnd, atLine, slow.size() + fast.size(), got, stop); });

    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 9600), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 300, 300), FT_OK);
    DWORD done = 0;
    auto t0 = Clock::now();
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 1000, &done), FT_OK);
    EXPECT_EQ(done, 1000u);
    EXPECT_LT(MsSince(t0), 100) << "1000 bytes take 1.04 s on the line; the write must not wait for them";
    t0 = Clock::now();
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_GE(MsSince(t0), 700) << "the close waited for the queued bytes";
    EXPECT_LT(MsSince(t0), 2500);

    // 6000 bytes at 115200 with a 100 ms time-out: the queue's 4096 and what
    // left meanwhile go in, the rest is refused when the time-out ends.
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
    termios t{};
    ASSERT_EQ(::tcgetattr(lineEnd, &t), 0);
    ::cfsetspeed(&t, B115200);
    ASSERT_EQ(::tcsetattr(lineEnd, TCSANOW, &t), 0);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    t0 = Clock::now();
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(fast.data()), 6000, &done), FT_OK);
    EXPECT_GE(MsSince(t0), 95);
    EXPECT_GE(done, 4096u);
    EXPECT_LT(done, 6000u);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 0), FT_OK);  // none: until everything is in
    DWORD rest = 0;
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(fast.data()) + done, 6000 - done, &rest), FT_OK);
    EXPECT_EQ(done + rest, 6000u);
    ASSERT_EQ(FT_Close(h), FT_OK);
    for (int i = 0; i < 100 && got < slow.size() + fast.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    collect.join();
    Bytes all = slow;
    all.insert(all.end(), fast.begin(), fast.end());
    EXPECT_TRUE(atLine == all) << atLine.size() << " bytes at the line, not byte-exact";

    // A chip that refuses the bytes (a stalled endpoint): the next write
    // says so, and once the chip takes bytes again the handle works on.
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 9600), FT_OK);
    // The failure shows at a later write, once the writer has met it.
    const auto laterWrite = [&] {
        FT_STATUS st = FT_OK;
        for (const auto t = Clock::now(); st == FT_OK && MsSince(t) < 3000;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            st = FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 0, &done);
        }
        return st;
    };
    ASSERT_EQ(api.fault(id, USBEMU_STALL_OUT, 1), 0);
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 10, &done), FT_OK);
    EXPECT_EQ(laterWrite(), FT_IO_ERROR);
    ASSERT_EQ(api.fault(id, USBEMU_STALL_OUT, 0), 0);
    EXPECT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 10, &done), FT_OK);
    EXPECT_EQ(done, 10u);

    // Pulled out while bytes wait: the next write fails at once.
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 300), 0);
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 1000, &done), FT_OK);
    EXPECT_EQ(laterWrite(), FT_IO_ERROR);
    EXPECT_EQ(State(id).plugged, 0);
    t0 = Clock::now();
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_LT(MsSince(t0), 500) << "nothing to wait for on a device that is gone";
    ::close(lineEnd);
}

// The chip pulled out while the bridge carries data: the next cycle's device
// transfer fails and the bridge closes itself with the error line and the
// red banner, the timer back on discovery, the port free again.
TEST_F(RealStack, UnpluggedMidBridgeClosesWithAReadWriteError)
{
    Pty peer, line;
    ASSERT_TRUE(peer.Ok() && line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-52 HB", peer.slave);
    TSDIAppForm& f = MakeForm();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 300), 0);
    const Bytes data = Noise(2000, 7);
    ASSERT_EQ(::write(peer.master, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    // The cycles as the 50 ms timer runs them.
    const auto t0 = Clock::now();
    while (f.ComLoopOpen && MsSince(t0) < 5000) {
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_FALSE(f.ComLoopOpen);
    EXPECT_EQ(State(id).plugged, 0);
    EXPECT_EQ(MemoLines().back(), "Closing ComLoop... read/write error");
    EXPECT_EQ(Banner(), "Read/Write Error");
    EXPECT_EQ(f.Timer1->interval(), 1000);
    HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the bridge let go of the port";
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

// FT_SetBaudRate through the real driver: the rate each chip decodes from
// the divisor it got is within 3 % of the rate asked, on the interface it
// was asked for; 14400 needs the FT2232C's third fraction bit (208 3/8).
TEST_F(RealStack, BaudDivisorsDecodeToTheRateAsked)
{
    Pty com;
    ASSERT_TRUE(com.Ok());
    ChipSpec r232, bm, dual;
    r232.port = 1;
    bm.type = USBEMU_FT232BM;
    bm.port = 2;
    dual.type = USBEMU_FT2232C;
    dual.port = 3;
    const int ids[] = {Plug(r232), Plug(bm), Plug(dual)};
    InstallRealStack("RX-40", com.slave);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    const struct {
        int index, chip, channel;
    } devices[] = {{0, ids[0], 0}, {1, ids[1], 0}, {2, ids[2], 0}, {3, ids[2], 1}};
    for (const auto& d : devices) {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_Open(d.index, &h), FT_OK);
        for (ULONG baud : {300u, 9600u, 57600u, 115200u, 14400u}) {
            SCOPED_TRACE("device " + std::to_string(d.index) + " at " + std::to_string(baud));
            const double other = State(d.chip).channel[1 - d.channel].baud;
            ASSERT_EQ(FT_SetBaudRate(h, baud), FT_OK);
            const usbemu_state st = State(d.chip);
            EXPECT_NEAR(st.channel[d.channel].baud, baud, 0.03 * baud);
            if (baud == 14400) {
                EXPECT_NEAR(st.channel[d.channel].baud, 3e6 / 208.375, 0.5) << "the 3/8 fraction reached the chip";
            }
            EXPECT_EQ(st.channel[1 - d.channel].baud, other) << "the other interface keeps its rate";
        }
        FT_Close(h);
    }
}
