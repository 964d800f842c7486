// The simulated bench's peers and board firmware at their line rates, and
// the device side's transmit queue and latency timer.
#include "simbench_fixture.h"

using namespace simbenchtest;

namespace {

TEST_F(SimBenchTest, PeerExchangesWithItsPortAtItsLineRate)
{
    bench.AttachPeer(3, 115200);
    HANDLE port = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = 28;
    GetCommState(port, &dcb);
    ASSERT_TRUE(BuildCommDCBA("115200,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS noWait{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &noWait));

    const std::int64_t t0 = bench.NowMs();
    bench.PeerSendPaced(Bytes(100, 7), 1000.0);  // one byte a millisecond
    Sleep(50);
    Bytes in(1024);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(port, in.data(), 1024, &got, nullptr));
    EXPECT_EQ(got, 50u);
    const auto sent = bench.PeerSendTimesMs();
    ASSERT_EQ(sent.size(), 100u);
    EXPECT_EQ(sent[99] - t0, 99);

    // Without a write time-out the bytes go into the transmit queue and the
    // write returns at once; they reach the peer at the line rate.
    const Bytes out = {'h', 'e', 'l', 'l', 'o'};
    DWORD written = 0;
    const std::int64_t t1 = bench.NowMs();
    ASSERT_TRUE(WriteFile(port, out.data(), 5, &written, nullptr));
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(bench.NowMs(), t1);
    EXPECT_TRUE(bench.PeerReceived().empty());
    Sleep(1);
    EXPECT_EQ(bench.PeerReceived(), out);
    const auto times = bench.PeerReceiveTimesMs();
    ASSERT_EQ(times.size(), 5u);
    EXPECT_EQ(times.back(), t1);  // 5 x 87 us

    // A port at another rate than the peer gets garbage.
    ASSERT_TRUE(BuildCommDCBA("9600,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    ASSERT_TRUE(WriteFile(port, out.data(), 5, &written, nullptr));
    Sleep(10);
    const Bytes all = bench.PeerReceived();
    ASSERT_EQ(all.size(), 10u);
    EXPECT_NE(Bytes(all.begin() + 5, all.end()), out);
    CloseHandle(port);
}

// The transmit queue of a port written without time-outs: it takes what
// fits, the call never waits, and the queue drains at the line rate. A write
// with a time-out still waits for its bytes.
TEST_F(SimBenchTest, WritesWithoutTimeOutFillTheTransmitQueueAndReturnAtOnce)
{
    bench.AttachPeer(3, 115200);
    bench.SetPortTxQueue(3, 1000);
    HANDLE port = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = 28;
    ASSERT_TRUE(BuildCommDCBA("115200,N,8,1", &dcb));
    ASSERT_TRUE(SetCommState(port, &dcb));
    COMMTIMEOUTS noWait{MAXDWORD, 0, 0, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &noWait));
    const Bytes data = Counting(3000);

    struct Step {
        std::int64_t sleepMs;  // before the write
        DWORD offset, ask, expectTaken;
    };
    // 115200 baud, 10 bits a byte: 86.8 us a byte, 576 bytes in 50 ms.
    const Step steps[] = {
        {0, 0, 1500, 1000},     // an empty queue takes 1000
        {0, 1000, 500, 0},      // full: nothing, at once
        {50, 1000, 2000, 576},  // 50 ms later 576 have left
    };
    const std::int64_t t0 = bench.NowMs();
    for (const Step& s : steps) {
        Sleep(static_cast<DWORD>(s.sleepMs));
        const std::int64_t before = bench.NowMs();
        DWORD written = 99;
        ASSERT_TRUE(WriteFile(port, data.data() + s.offset, s.ask, &written, nullptr));
        EXPECT_EQ(written, s.expectTaken);
        EXPECT_EQ(bench.NowMs(), before);
    }
    Sleep(200);
    EXPECT_EQ(bench.PeerReceived(), Bytes(data.begin(), data.begin() + 1576));
    EXPECT_EQ(bench.PeerReceiveTimesMs().back() - t0, 136);  // 1576 x 86.8 us: never idle

    COMMTIMEOUTS timed{MAXDWORD, 0, 0, 0, 1000};
    ASSERT_TRUE(SetCommTimeouts(port, &timed));
    const std::int64_t before = bench.NowMs();
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(port, data.data(), 3000, &written, nullptr));
    EXPECT_EQ(written, 3000u);
    EXPECT_EQ(bench.NowMs() - before, 260);  // 3000 bytes on the wire, queue or not
    CloseHandle(port);
}

// The latency timer is the chip's: 16 ms when plugged, 1 to 255, kept from one
// open to the next; a closed handle fails.
TEST_F(SimBenchTest, LatencyTimerBelongsToTheChip)
{
    OpenBoth();
    UCHAR ms = 0;
    ASSERT_EQ(FT_GetLatencyTimer(usb, &ms), FT_OK);
    EXPECT_EQ(ms, 16);
    EXPECT_EQ(FT_SetLatencyTimer(usb, 0), FT_INVALID_PARAMETER);
    ASSERT_EQ(FT_SetLatencyTimer(usb, 2), FT_OK);
    EXPECT_EQ(bench.Board(board).latencyMs, 2);
    FT_HANDLE old = usb;
    FT_Close(usb);
    EXPECT_EQ(FT_GetLatencyTimer(old, &ms), FT_INVALID_HANDLE);
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    ASSERT_EQ(FT_GetLatencyTimer(usb, &ms), FT_OK);
    EXPECT_EQ(ms, 2);
}

TEST_F(SimBenchTest, EchoFirmwareSendsBackWhatTheDeviceSends)
{
    BoardConfig cfg;
    cfg.echoFirmware = true;
    const int echo = bench.Plug(cfg);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(n, 2u);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetBaudRate(usb, 300);
    FT_SetDataCharacteristics(usb, 8, 0, 0);
    FT_SetTimeouts(usb, 300, 300);
    Bytes pattern = Counting(16);
    UsbWriteAll(pattern);
    // Out and back at 300 baud: byte i is home at (i + 2) x 33.3 ms, so the
    // first 300 ms read brings 8 of them.
    Bytes buf(16);
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &n), FT_OK);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(UsbReadUpTo(8), Bytes(pattern.begin() + 8, pattern.end()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 8), Bytes(pattern.begin(), pattern.begin() + 8));
    FT_Close(usb);
    usb = nullptr;
    EXPECT_EQ(bench.Board(echo).calls.front(), "FT_Open");
    EXPECT_EQ(bench.Board(echo).calls.back(), "FT_Close");

    // Firmware at a fixed rate: a device at another rate gets garbage back.
    cfg.firmwareBaud = 9600;
    bench.Plug(cfg);
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(2, &usb), FT_OK);
    FT_SetBaudRate(usb, 115200);
    FT_SetTimeouts(usb, 100, 100);
    UsbWriteAll(pattern);
    const Bytes back = UsbReadUpTo(16);
    ASSERT_EQ(back.size(), 16u);
    EXPECT_NE(back, pattern);
}

TEST_F(SimBenchTest, FirmwareSinksAndSendsAtItsLineRate)
{
    BoardConfig cfg;
    cfg.sinkFirmware = true;
    cfg.firmwareBaud = 9600;
    const int far = bench.Plug(cfg);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetBaudRate(usb, 9600);
    FT_SetDataCharacteristics(usb, 8, 0, 0);
    FT_SetTimeouts(usb, 150, 150);

    // 96 bytes at 9600 baud take 100 ms; a sink keeps them and sends nothing back.
    const std::int64_t t0 = NowMs();
    Bytes out = Counting(96);
    UsbWriteAll(out);
    Bytes buf(16);
    ASSERT_EQ(FT_Read(usb, buf.data(), 16, &n), FT_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(bench.FirmwareReceived(far), out);
    const auto got = bench.FirmwareReceiveTimesMs(far);
    ASSERT_EQ(got.size(), 96u);
    EXPECT_NEAR(got.front() - t0, 1, 1);
    EXPECT_NEAR(got.back() - t0, 100, 1);

    // As a source it sends back to back at its line rate, in order.
    Bytes in(48);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(0xC0 ^ (i * 7));
    const std::int64_t t1 = NowMs();
    bench.FirmwareSend(far, in);
    const auto sent = bench.FirmwareSendTimesMs(far);
    ASSERT_EQ(sent.size(), 48u);
    EXPECT_NEAR(sent.back() - t1, 49, 1);
    EXPECT_EQ(UsbReadUpTo(48), in);
    EXPECT_NEAR(NowMs() - t1, 50, 1);

    // A device that is not open loses what the firmware sends meanwhile.
    FT_Close(usb);
    usb = nullptr;
    bench.FirmwareSend(far, in);
    Sleep(100);
    ASSERT_EQ(FT_Open(1, &usb), FT_OK);
    FT_SetTimeouts(usb, 50, 50);
    EXPECT_TRUE(UsbReadUpTo(48).empty());
}

TEST_F(SimBenchTest, CappedDeviceWritesAndRefusedLineSettings)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    bench.Faults(board).writeCap = 10;
    Bytes out = Counting(25);
    DWORD done = 0;
    ASSERT_EQ(FT_Write(usb, out.data(), 25, &done), FT_OK);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(ComReadUpTo(25), Bytes(out.begin(), out.begin() + 10));

    bench.SetPortRefusesState(1, true);
    DCB dcb{};
    dcb.DCBlength = 28;
    ASSERT_TRUE(BuildCommDCBA("9600,n,8,1", &dcb));
    EXPECT_FALSE(SetCommState(com, &dcb));
    EXPECT_EQ(bench.Port(1).dcb.BaudRate, 115200u);
    EXPECT_EQ(bench.Port(1).calls.back(), "SetCommState");
    bench.SetPortRefusesState(1, false);
    EXPECT_TRUE(SetCommState(com, &dcb));
    EXPECT_EQ(bench.Port(1).dcb.BaudRate, 9600u);
}

}  // namespace
