// The simulated bench: the properties the station's test bench, bridge and
// discovery rely on, checked through the platform calls the station makes.
#include "simbench_fixture.h"

using namespace simbenchtest;

namespace {

// A port has one owner at a time, whichever spelling of its name is used. The test takes one port
// through open, refused second open, close and reopen, then checks which names the bench accepts.
TEST_F(SimBenchTest, ComPortOpenIsExclusiveAndNamesFollowThePlatform)
{
    HANDLE a = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_FALSE(CloseHandle(a)) << "a closed handle stays closed";
    HANDLE b = CreateFileA("\\\\.\\com1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(b, INVALID_HANDLE_VALUE) << "free again after the close";
    CloseHandle(b);

    HANDLE c16 = CreateFileA("COM16", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(c16, INVALID_HANDLE_VALUE);
    CloseHandle(c16);
    for (const char* name : {"COM17", "COM0", "LPT1", "COM", ""})
        EXPECT_EQ(CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE)
            << name;

    // Port 3 exists but belongs to someone else, port 4 is absent; both opens just return
    // INVALID_HANDLE_VALUE, so the handle alone does not tell them apart.
    bench.SetPortHeldElsewhere(3, true);
    bench.SetPortExists(4, false);
    EXPECT_EQ(CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("COM4", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(INVALID_HANDLE_VALUE, &status));
    EXPECT_FALSE(GetCommModemStatus(nullptr, &status));
}

TEST_F(SimBenchTest, DeviceOpenIsExclusiveAndHandlesAreChecked)
{
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    FT_HANDLE h = nullptr, second = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    EXPECT_NE(FT_Open(0, &second), FT_OK);
    EXPECT_NE(FT_Open(1, &second), FT_OK) << "no device at index 1";
    EXPECT_NE(FT_Open(-1, &second), FT_OK);
    EXPECT_TRUE(bench.Board(board).open);
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_FALSE(bench.Board(board).open);

    Bytes buf(4);
    // Starts at a value no 4-byte read can return, so the zero below shows that the failing call
    // wrote the count itself.
    DWORD got = 99;
    EXPECT_EQ(FT_Read(h, buf.data(), 4, &got), FT_INVALID_HANDLE) << "closed handle";
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(FT_Write(nullptr, buf.data(), 4, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_Read(reinterpret_cast<FT_HANDLE>(0x1234), buf.data(), 4, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(FT_SetDtr(h), FT_INVALID_HANDLE);

    bench.Faults(board).heldElsewhere = true;
    EXPECT_NE(FT_Open(0, &second), FT_OK) << "another program holds the board";
    bench.Faults(board).heldElsewhere = false;
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    // 300 differs from the 9600 an open sets, so the value read after the reopen can only come
    // from the reset.
    FT_SetBaudRate(second, 300);
    EXPECT_EQ(bench.Board(board).baud, 300u);
    FT_Close(second);
    ASSERT_EQ(FT_Open(0, &second), FT_OK);
    EXPECT_EQ(bench.Board(board).baud, 9600u) << "opening resets the line";
    FT_Close(second);
}

// FT_Open resolves an index against the last FT_CreateDeviceInfoList, not against what is plugged
// in now. After the unplug index 0 still means the old board and fails; the next listing moves the
// second board from index 1 to 0. Code that opens by index must therefore list again after a bus
// change.
TEST_F(SimBenchTest, IndexesFollowTheBusAtTheLastListing)
{
    const int second = bench.Plug({FT_DEVICE_BM, "RX-52 LT", varnel::sim::EepromContents::DefaultProfile(), false});
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 2u);
    bench.Unplug(board);
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_FOUND) << "index 0 still names the unplugged board";
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    FT_DEVICE type = 99;
    EXPECT_EQ(FT_GetDeviceInfo(h, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, FT_DEVICE_BM);
    EXPECT_TRUE(bench.Board(second).open);
    FT_Close(h);
}

TEST_F(SimBenchTest, SixteenBytesAt300BaudArriveOverSeveralPartialReads)
{
    OpenBoth();
    SetSpeed(300, "300,n,8,1");
    const Bytes pattern = Counting(16);

    // COM to USB: 16 bytes need 533 ms on the wire; the write time-out of
    // 20 x 16 + 200 = 520 ms lets 15 go; the last one leaves the idle line
    // with a second write.
    std::int64_t t0 = NowMs();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(com, pattern.data(), 16, &written, nullptr));
    // A byte is ten bits, 33.3 ms at 300 baud. 520 / 33.3 = 15.6, and only complete bytes count,
    // so the call reports 15 and still succeeds; callers must compare the count and send the rest.
    EXPECT_EQ(written, 15u);
    EXPECT_EQ(NowMs() - t0, 520);
    ASSERT_TRUE(WriteFile(com, pattern.data() + 15, 1, &written, nullptr));
    EXPECT_EQ(written, 1u);
    // The second write starts at 520 ms and its byte needs 33.3 ms, giving 553 in whole
    // milliseconds.
    EXPECT_EQ(NowMs() - t0, 553);
    EXPECT_EQ(UsbReadUpTo(16), pattern);

    // USB to COM: the device takes the bytes at once; each COM read ends at a
    // gap over 20 ms between bytes, so the 16 bytes come in several pieces.
    t0 = NowMs();
    UsbWriteAll(pattern);
    EXPECT_EQ(NowMs() - t0, 0);
    // Lets the first byte, due at 33.3 ms, arrive before the first read. The sleep overlaps the
    // transfer, so it adds nothing to the 533 ms below.
    Sleep(50);
    int calls = 0;
    EXPECT_EQ(ComReadUpTo(16, &calls), pattern);
    EXPECT_GT(calls, 2);
    EXPECT_EQ(NowMs() - t0, 533);
}

TEST_F(SimBenchTest, FixtureExchangeIsDeterministicAndFastInRealTime)
{
    // Does one full exchange and returns the bytes of both directions with the bench time used, in
    // nanoseconds. It must close both handles before returning, because opens are exclusive and
    // the second run opens them again.
    auto run = [&]() {
        OpenBoth();
        SetSpeed(300, "300,n,8,1");
        const auto realStart = std::chrono::steady_clock::now();
        const std::int64_t t0 = clock->MonotonicNs();
        const Bytes pattern = Counting(16);
        for (DWORD sent = 0, w = 0; sent < 16; sent += w)
            EXPECT_TRUE(WriteFile(com, pattern.data() + sent, 16 - sent, &w, nullptr) && w > 0);
        Bytes a = UsbReadUpTo(16);
        UsbWriteAll(pattern);
        Sleep(50);
        Bytes b = ComReadUpTo(16);
        const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - realStart)
                                .count();
        EXPECT_LT(realMs, 2000);
        CloseHandle(com);
        FT_Close(usb);
        com = INVALID_HANDLE_VALUE;
        usb = nullptr;
        a.insert(a.end(), b.begin(), b.end());
        return std::make_pair(a, clock->MonotonicNs() - t0);
    };
    const auto first = run();
    const auto second = run();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.first.size(), 32u);
    // Two 533 ms transfers and the idle 20 ms after the first write's time-out.
    EXPECT_EQ(first.second / 1000000, 1086);
}

TEST_F(SimBenchTest, OnTheSystemClockTransfersTakeTheirWireTime)
{
    // Must come before the opens and transfers so that they are timed by the real clock; the
    // shared test clock goes back in at the end.
    varnel::InstallClock(std::make_shared<varnel::SystemClock>());
    OpenBoth();
    SetSpeed(9600, "9600,n,8,1");
    const Bytes pattern = Counting(100);  // 104 ms at 9600 baud
    const auto start = std::chrono::steady_clock::now();
    ComWriteAll(pattern);
    const auto afterWrite = std::chrono::steady_clock::now();
    EXPECT_EQ(UsbReadUpTo(100), pattern);
    UsbWriteAll(pattern);
    EXPECT_EQ(ComReadUpTo(100), pattern);
    const auto end = std::chrono::steady_clock::now();
    using std::chrono::milliseconds;
    EXPECT_GE(afterWrite - start, milliseconds(104));
    // The USB write returns at once, so this time is spent in the COM read, waiting for the bytes
    // to arrive.
    EXPECT_GE(end - afterWrite, milliseconds(104));
    EXPECT_LT(end - start, milliseconds(1000));
    varnel::InstallClock(clock);
}

TEST_F(SimBenchTest, ReadTimeOutsReturnFewerBytesWithSuccess)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");

    // Device side: 15 of 16 bytes, then the 300 ms read time-out.
    ComWriteAll(Counting(15));
    Bytes buf(16);
    DWORD got = 0;
    std::int64_t t0 = NowMs();
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &got), FT_OK);
    EXPECT_EQ(got, 15u);
    EXPECT_EQ(NowMs() - t0, 300);
    // With nothing left to come the read waits the full 300 ms again and still returns FT_OK; an
    // empty result shows in the count alone.
    t0 = NowMs();
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &got), FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(NowMs() - t0, 300);

    struct Case {
        const char* what;
        COMMTIMEOUTS timeouts;
        std::size_t waiting;   // bytes already received when the read starts
        DWORD ask;
        DWORD expectGot;
        std::int64_t expectMs;
    };
    // The inner braces hold read interval, read multiplier, read constant and the two write
    // values. {0, 10, 300} with 8 asked gives 10 x 8 + 300 = 380 ms, even when 3 bytes are already
    // there. With interval 20 and 3 bytes waiting, the gap timer runs from the start and ends the
    // read at 20 ms. Where the platform would wait for ever, the bench returns zero bytes at once,
    // as no byte is under way.
    const Case cases[] = {
        {"total = 10 x 8 + 300, nothing there", {0, 10, 300, 0, 0}, 0, 8, 0, 380},
        {"total time-out with some bytes", {0, 10, 300, 0, 0}, 3, 8, 3, 380},
        {"interval timer after the first byte", {20, 10, 300, 0, 0}, 3, 8, 3, 20},
        {"interval alone waits for the first byte forever: nothing can come", {20, 0, 0, 0, 0}, 0, 8, 0, 0},
        {"MAXDWORD/0/0 returns at once", {MAXDWORD, 0, 0, 0, 0}, 3, 8, 3, 0},
        {"MAXDWORD/0/0 with nothing there", {MAXDWORD, 0, 0, 0, 0}, 0, 8, 0, 0},
        {"MAXDWORD/MAXDWORD/c waits for a first byte up to c", {MAXDWORD, MAXDWORD, 100, 0, 0}, 0, 8, 0, 100},
        {"MAXDWORD/MAXDWORD/c returns with the first bytes", {MAXDWORD, MAXDWORD, 100, 0, 0}, 2, 8, 2, 0},
        {"count reached before any time-out", {0, 10, 300, 0, 0}, 8, 8, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UsbWriteAll(Counting(c.waiting));
        Sleep(10);  // all of it arrives (1 ms at most)
        COMMTIMEOUTS t = c.timeouts;
        ASSERT_TRUE(SetCommTimeouts(com, &t));
        t0 = NowMs();
        Bytes in(c.ask);
        ASSERT_TRUE(ReadFile(com, in.data(), c.ask, &got, nullptr));
        EXPECT_EQ(got, c.expectGot);
        EXPECT_EQ(NowMs() - t0, c.expectMs);
        PurgeComm(com, PURGE_RXCLEAR);
    }

    // MAXDWORD in the first two fields selects the wait-for-first-byte mode, which needs a
    // constant below MAXDWORD, so the call refuses this set.
    COMMTIMEOUTS bad{MAXDWORD, MAXDWORD, MAXDWORD, 0, 0};
    EXPECT_FALSE(SetCommTimeouts(com, &bad));
}

TEST_F(SimBenchTest, InterByteGapsEndAReadOnlyOnceTheFirstByteCame)
{
    bench.AttachPeer(2, 300);
    HANDLE port = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(BuildCommDCBA("300,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS t{20, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &t));

    // Bytes leave every 100 ms and take 33.3 ms each on the wire.
    bench.PeerSendPaced({1, 2, 3}, 10.0);
    const std::int64_t t0 = NowMs();
    Bytes in(8);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, in.data(), 8, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(in[0], 1);
    EXPECT_EQ(NowMs() - t0, 53) << "33 ms for the first byte without the timer, then a 20 ms gap";
    // Starts at 53 ms and sits through 80 ms of silence, since the timer waits for a first byte.
    // Byte 2 leaves at 100, is complete at 133.3, and the 20 ms gap ends the read at 153.
    ASSERT_TRUE(ReadFile(port, in.data(), 8, &got, nullptr));
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(in[0], 2);
    EXPECT_EQ(NowMs() - t0, 153);
    CloseHandle(port);
}

TEST_F(SimBenchTest, CallsAreLoggedPerBoardAndPort)
{
    const auto before = bench.SerialCallCount();
    OpenBoth();
    FT_ClrDtr(usb);
    FT_Close(usb);
    usb = nullptr;
    EscapeCommFunction(com, CLRRTS);
    SetCommMask(com, 0);
    PurgeComm(com, PURGE_RXABORT);
    CloseHandle(com);
    com = INVALID_HANDLE_VALUE;
    EXPECT_EQ(bench.Board(board).calls, (std::vector<std::string>{"FT_Open", "FT_ClrDtr", "FT_Close"}));
    EXPECT_EQ(bench.Port(1).calls, (std::vector<std::string>{"CreateFileA", "EscapeCommFunction", "SetCommMask",
                                                             "PurgeComm", "CloseHandle"}));
    // The five COM calls listed above; the three FT_ calls on the board do not enter this count.
    EXPECT_EQ(bench.SerialCallCount() - before, 5u);
    DCB dcb{};
    BuildCommDCBA("300,n,8,1", &dcb);
    Sleep(1);
    EXPECT_EQ(bench.SerialCallCount() - before, 5u) << "a parse and a sleep are no port calls";
    // Belongs to no port, yet raises the total: the counter takes a call with a bad handle too.
    CloseHandle(INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.SerialCallCount() - before, 6u);
}

}  // namespace
