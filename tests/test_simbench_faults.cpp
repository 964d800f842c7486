// The simulated bench's fixture lines, unplugs and faults, through the
// platform calls the station makes.
#include "simbench_fixture.h"

using namespace simbenchtest;

namespace {

// Each fixture link: how to drive its source and read its destination.
struct LinkCase {
    Link link;
    const char* name;
    bool fromDevice;  // source on the device, destination on the COM port
    // Arguments for EscapeCommFunction when the COM port is the source; 0 in the rows driven by
    // the device.
    DWORD setFunc, clrFunc;
    // Called on the device handle when the device is the source; null in the port-driven rows, so
    // Drive must pick its branch by fromDevice.
    FT_STATUS (*set)(FT_HANDLE);
    FT_STATUS (*clr)(FT_HANDLE);
    // Mask in the destination's own status word: GetCommModemStatus bits for the port,
    // FT_GetModemStatus bits for the device.
    DWORD bit;
};

// Hides the direction of a link from the test: Drive switches the source line, and Destination
// reads the status on the opposite side, both choosing the API from fromDevice. Both need com and
// usb open.
class FixtureLinkTest : public SimBenchTest {
protected:
    bool Destination(const LinkCase& c)
    {
        if (c.fromDevice) {
            DWORD s = 0;
            EXPECT_TRUE(GetCommModemStatus(com, &s));
            return (s & c.bit) != 0;
        }
        ULONG s = 0;
        EXPECT_EQ(FT_GetModemStatus(usb, &s), FT_OK);
        return (s & c.bit) != 0;
    }
    void Drive(const LinkCase& c, bool on)
    {
        if (c.fromDevice)
            (on ? c.set : c.clr)(usb);
        else
            EXPECT_TRUE(EscapeCommFunction(com, on ? c.setFunc : c.clrFunc));
    }
};

// Crossed wiring: DTR of one side appears as DSR on the other, RTS as CTS.
const LinkCase kLinks[] = {
    {Link::DeviceDtrToPortDsr, "device DTR -> port DSR", true, 0, 0, FT_SetDtr, FT_ClrDtr, MS_DSR_ON},
    {Link::DeviceRtsToPortCts, "device RTS -> port CTS", true, 0, 0, FT_SetRts, FT_ClrRts, MS_CTS_ON},
    {Link::PortRtsToDeviceCts, "port RTS -> device CTS", false, SETRTS, CLRRTS, nullptr, nullptr, FT_MODEM_STATUS_CTS},
    {Link::PortDtrToDeviceDsr, "port DTR -> device DSR", false, SETDTR, CLRDTR, nullptr, nullptr, FT_MODEM_STATUS_DSR},
};

// Runs every link through every listed fault, 4 x 6 passes. A pass raises the source, samples the
// destination just before the settle time, shortly after it, at 50 ms and at 90 ms, then drops the
// source and samples 50 ms later. The pattern of high and low samples identifies the fault.
TEST_F(FixtureLinkTest, ModemLinesFollowWithinTheSettleTimeUnlessFaulted)
{
    OpenBoth();
    for (const LinkCase& c : kLinks) {
        SCOPED_TRACE(c.name);
        for (LinkFault fault : {LinkFault::None, LinkFault::StuckActive, LinkFault::Open, LinkFault::Slow,
                                LinkFault::Late, LinkFault::Bouncing}) {
            SCOPED_TRACE(static_cast<int>(fault));
            // Clears the previous fault before lowering the lines, and waits 200 ms, so a slow or
            // stuck line from the last pass is low again when the new one begins.
            bench.Fixture().links = {};
            EscapeCommFunction(com, CLRRTS);
            EscapeCommFunction(com, CLRDTR);
            FT_ClrDtr(usb);
            FT_ClrRts(usb);
            Sleep(200);
            bench.Fixture().links[static_cast<std::size_t>(c.link)] = fault;

            Drive(c, true);
            Sleep(varnel::sim::kLineSettleMs - 1);
            const bool early = Destination(c);
            Sleep(4);  // 3 ms after a good line followed: a bouncing one is back for its second 2 ms
            const bool mid = Destination(c);
            // Subtracts the time already slept: the three sleeps add up to exactly 50 ms whatever
            // kLineSettleMs is.
            Sleep(50 - (varnel::sim::kLineSettleMs - 1) - 4);  // the station's settle delay
            const bool at50 = Destination(c);
            Sleep(40);
            const bool at90 = Destination(c);
            Drive(c, false);
            Sleep(50);
            const bool off50 = Destination(c);
            switch (fault) {
            case LinkFault::None:
                EXPECT_FALSE(early);
                EXPECT_TRUE(mid);
                EXPECT_TRUE(at50);
                EXPECT_FALSE(off50);
                break;
            case LinkFault::StuckActive:
                EXPECT_TRUE(at50);
                EXPECT_TRUE(off50);
                break;
            case LinkFault::Open:
                EXPECT_FALSE(at50);
                EXPECT_FALSE(at90);
                break;
            case LinkFault::Slow:
                EXPECT_FALSE(at50);
                EXPECT_TRUE(at90);
                EXPECT_TRUE(off50) << "still high 50 ms after the source fell";
                break;
            // Told apart from Slow by the 50 ms marks: Late has risen by then and has fallen 50 ms
            // after the drop, Slow has done neither.
            case LinkFault::Late:
                EXPECT_FALSE(mid);
                EXPECT_TRUE(at50);
                EXPECT_FALSE(off50);
                break;
            case LinkFault::Bouncing:
                EXPECT_FALSE(early);
                EXPECT_FALSE(mid) << "followed, then flipped back";
                EXPECT_TRUE(at50) << "settled long before the check reads";
                EXPECT_FALSE(off50);
                break;
            }
        }
    }
    bench.Fixture().links = {};

    // The other lines of each side stay as they are: only the linked bit moves.
    Sleep(200);
    // The loop left the lines of both sides low, so a single raised DTR must give exactly one bit
    // at the port and nothing at the device.
    FT_SetDtr(usb);
    Sleep(50);
    DWORD s = 0;
    GetCommModemStatus(com, &s);
    EXPECT_EQ(s, MS_DSR_ON);
    ULONG u = 0;
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, 0u);
}

TEST_F(SimBenchTest, PortLinesComeFromTheLineSettingsAndDropAtClose)
{
    OpenBoth();
    ULONG u = 0;
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, FT_MODEM_STATUS_CTS | FT_MODEM_STATUS_DSR) << "a fresh port raises DTR and RTS";
    // Reads the current settings and changes one field, so RTS keeps its control mode: DSR drops
    // at the device while CTS stays.
    DCB dcb{};
    dcb.DCBlength = 28;
    ASSERT_TRUE(GetCommState(com, &dcb));
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(com, &dcb));
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, FT_MODEM_STATUS_CTS);
    EXPECT_FALSE(bench.Port(1).dtr);
    CloseHandle(com);
    com = INVALID_HANDLE_VALUE;
    Sleep(10);
    FT_GetModemStatus(usb, &u);
    EXPECT_EQ(u, 0u);
}

TEST_F(SimBenchTest, UnplugMakesEveryLaterCallOnTheHandleFail)
{
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    FT_SetDtr(usb);
    bench.Unplug(board);
    Bytes buf(4);
    DWORD n = 0;
    // The handle still exists after the unplug, so reads and writes report FT_IO_ERROR. FT_Close
    // fails as well but releases the handle, and from then on the answer is FT_INVALID_HANDLE.
    EXPECT_EQ(FT_Read(usb, buf.data(), 4, &n), FT_IO_ERROR);
    EXPECT_EQ(FT_Write(usb, buf.data(), 4, &n), FT_IO_ERROR);
    ULONG status = 0;
    EXPECT_NE(FT_GetModemStatus(usb, &status), FT_OK);
    EXPECT_NE(FT_SetBaudRate(usb, 300), FT_OK);
    EXPECT_NE(FT_Close(usb), FT_OK);
    EXPECT_EQ(FT_Read(usb, buf.data(), 4, &n), FT_INVALID_HANDLE) << "released by the close";
    usb = nullptr;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);

    // The bench keeps the board's record, and its lines fell with the power.
    const auto& st = bench.Board(board);
    EXPECT_FALSE(st.plugged);
    EXPECT_FALSE(st.open);
    // The read made after the close is the last entry, so a call on the released handle still goes
    // to the board's log.
    EXPECT_EQ(st.calls.back(), "FT_Read");
    Sleep(10);
    DWORD s = 0;
    GetCommModemStatus(com, &s);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(ComReadUpTo(4).size(), 0u);
}

TEST_F(SimBenchTest, TimedUnplugsHappenWhereTheyAreDue)
{
    // After k further calls.
    OpenBoth();
    // Two more calls go through and the third finds the board gone: FT_SetDtr and FT_ClrDtr pass,
    // FT_SetRts gets FT_DEVICE_NOT_FOUND.
    bench.Faults(board).unplugAfterOps = 2;
    EXPECT_EQ(FT_SetDtr(usb), FT_OK);
    EXPECT_EQ(FT_ClrDtr(usb), FT_OK);
    EXPECT_EQ(FT_SetRts(usb), FT_DEVICE_NOT_FOUND);
    EXPECT_FALSE(bench.Board(board).plugged);

    // At a bench time that falls inside a blocking read.
    const int second = bench.Plug();
    bench.PlaceInFixture(second, 1);
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    FT_SetTimeouts(h, 300, 300);
    // An absolute bench time, 100 ms ahead and inside the 300 ms read time-out, so the blocked
    // read ends early with an error instead of a short count.
    bench.Faults(second).unplugAtMs = bench.NowMs() + 100;
    Bytes buf(4);
    const std::int64_t t0 = NowMs();
    EXPECT_EQ(FT_Read(h, buf.data(), 4, &n), FT_IO_ERROR);
    EXPECT_EQ(NowMs() - t0, 100);
    EXPECT_FALSE(bench.Board(second).plugged);

    // Or noticed by the next listing, as the station's timer does.
    const int third = bench.Plug();
    bench.Faults(third).unplugAtMs = bench.NowMs() + 1000;
    FT_CreateDeviceInfoList(&n);
    // Counts the third board alone, since the first two are already unplugged.
    EXPECT_EQ(n, 1u);
    Sleep(1000);
    FT_CreateDeviceInfoList(&n);
    EXPECT_EQ(n, 0u);
}

TEST_F(SimBenchTest, MismatchedLineSettingsCorruptTheData)
{
    OpenBoth();
    struct Case {
        const char* what;
        ULONG usbBaud;
        UCHAR usbParity;
        const char* comDefinition;
    };
    const Case cases[] = {
        {"300 against 115200", 300, 0, "115200,n,8,1"},
        {"115200 against 9600", 115200, 0, "9600,n,8,1"},
        {"even parity against none", 115200, 2, "115200,n,8,1"},
    };
    const Bytes pattern = Counting(16);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetSpeed(c.usbBaud, c.comDefinition);
        FT_SetDataCharacteristics(usb, 8, 0, c.usbParity);
        ComWriteAll(pattern);
        const Bytes atUsb = UsbReadUpTo(16);
        UsbWriteAll(pattern);
        Sleep(50);
        const Bytes atCom = ComReadUpTo(16);
        for (const Bytes* got : {&atUsb, &atCom}) {
            // Corruption changes values, not the count: 16 bytes arrive and each one must differ
            // from what was sent.
            ASSERT_EQ(got->size(), 16u);
            for (std::size_t i = 0; i < 16; ++i)
                EXPECT_NE((*got)[i], pattern[i]) << "byte " << i;
        }
    }
    // Within 3 % the receiver still samples right.
    SetSpeed(115200, "115200,n,8,1");
    FT_SetBaudRate(usb, 113000);
    ComWriteAll(pattern);
    EXPECT_EQ(UsbReadUpTo(16), pattern);
}

TEST_F(SimBenchTest, DataFaultsOfTheFixture)
{
    struct Case {
        const char* what;
        void (*set)(varnel::sim::FixtureFaults&);
        std::vector<int> toUsb;  // indexes of the pattern that arrive, -2: index changed
        std::vector<int> toCom;
    };
    auto all = [](int n) {
        std::vector<int> v(static_cast<std::size_t>(n));
        std::iota(v.begin(), v.end(), 0);
        return v;
    };
    // Indexes 0 to 7 with -2 in place of 3: that byte must arrive, but with a value other than the
    // one sent.
    std::vector<int> changed = all(8);
    changed[3] = -2;
    const Case cases[] = {
        {"COM transmit to device receive cut", [](auto& f) { f.portToDeviceMissing = true; }, {}, all(8)},
        {"device transmit to COM receive cut", [](auto& f) { f.deviceToPortMissing = true; }, all(8), {}},
        {"byte 3 changed", [](auto& f) { f.changeByteAt = 3; }, changed, changed},
        {"dropped after 5 bytes", [](auto& f) { f.dropAfterBytes = 5; }, all(5), all(5)},
    };
    OpenBoth();
    SetSpeed(115200, "115200,n,8,1");
    const Bytes pattern = Counting(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.Fixture() = {};
        c.set(bench.Fixture());
        bench.PlaceInFixture(board, 1);  // counts bytes from here
        ComWriteAll(pattern);
        const Bytes atUsb = UsbReadUpTo(8);
        UsbWriteAll(pattern);
        Sleep(5);
        const Bytes atCom = ComReadUpTo(8);
        // Bytes are counted per direction: byte 3 is changed on the way to the device and again on
        // the way back, and 5 bytes pass each way. The size check comes first because the loop
        // indexes both vectors.
        for (auto [got, want] : {std::pair{&atUsb, &c.toUsb}, std::pair{&atCom, &c.toCom}}) {
            ASSERT_EQ(got->size(), want->size());
            for (std::size_t i = 0; i < got->size(); ++i) {
                if ((*want)[i] == -2)
                    EXPECT_NE((*got)[i], pattern[i]) << i;
                else
                    EXPECT_EQ((*got)[i], pattern[static_cast<std::size_t>((*want)[i])]) << i;
            }
        }
    }
}

TEST_F(SimBenchTest, BytesArrivingAtAFullBufferAreLostAndCounted)
{
    OpenBoth();
    SetSpeed(921600, "921600,n,8,1");
    ComWriteAll(Bytes(70000, 0x55));
    EXPECT_EQ(bench.BoardRxQueued(board), varnel::sim::kDeviceRxBuffer);
    // Nothing reads in between, so what was sent equals what is queued plus what is lost.
    EXPECT_EQ(bench.Board(board).rxLost, 70000u - varnel::sim::kDeviceRxBuffer);

    UsbWriteAll(Bytes(5000, 0xAA));
    // 5000 bytes at 921600 baud need about 54 ms, so they have all arrived or been dropped by
    // then.
    Sleep(1000);
    EXPECT_EQ(bench.PortRxQueued(1), varnel::sim::kPortRxBuffer);
    EXPECT_EQ(bench.Port(1).rxLost, 5000u - varnel::sim::kPortRxBuffer);
    // The drivers report what their buffers dropped.
    std::uint64_t lost = 0;
    ASSERT_TRUE(varnel::CommInputLost(com, &lost));
    EXPECT_EQ(lost, bench.Port(1).rxLost);
    ASSERT_EQ(varnel::DeviceRxLost(usb, &lost), FT_OK);
    EXPECT_EQ(lost, bench.Board(board).rxLost);
    DWORD queued = 0;
    ASSERT_EQ(FT_GetQueueStatus(usb, &queued), FT_OK);
    EXPECT_EQ(queued, varnel::sim::kDeviceRxBuffer);
    PurgeComm(com, PURGE_RXCLEAR);
    EXPECT_EQ(bench.PortRxQueued(1), 0u);
}

TEST_F(SimBenchTest, DeviceFaultSwitchesFailTheirCalls)
{
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    FT_PROGRAM_DATA d{};
    d.Signature2 = 0xFFFFFFFF;
    d.Version = 2;
    char t[4][FT_TEXT_BUFFER_SIZE] = {"A", "B", "C", "D"};
    d.Manufacturer = t[0];
    d.ManufacturerId = t[1];
    d.Description = t[2];
    d.SerialNumber = t[3];
    // A reference into the bench: each switch stays on once set, so the later calls run with the
    // earlier faults active too.
    auto& f = bench.Faults(board);
    f.eeReadFails = true;
    EXPECT_NE(FT_EE_Read(usb, &d), FT_OK);
    EXPECT_STREQ(t[0], "A") << "a failed read leaves the buffers";
    f.eeProgramFails = true;
    EXPECT_NE(FT_EE_Program(usb, &d), FT_OK);
    EXPECT_EQ(bench.Board(board).config.eeprom.manufacturer, "FTDI") << "nothing programmed";
    f.getDeviceInfoFails = true;
    // A marker the call must not overwrite when it fails; n = 5 below is the opposite case, as a
    // failed listing sets the count to 0.
    FT_DEVICE type = 77;
    EXPECT_NE(FT_GetDeviceInfo(usb, &type, nullptr, nullptr, nullptr, nullptr), FT_OK);
    EXPECT_EQ(type, 77u);

    bench.CreateDeviceInfoListFails() = true;
    n = 5;
    EXPECT_NE(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 0u);
    bench.CreateDeviceInfoListFails() = false;
    EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    EXPECT_EQ(n, 1u);
}

}  // namespace
