// Bad boards on the emulated chip, seen through the real drivers: each fault
// shows where a station's measurement or its verify-after-write looks.
#include <sys/ioctl.h>

#include <bitset>

#include "realstack_fixture.h"
#include "eeprom/EepromVerify.h"
#include "usb/EepromReader.h"

using namespace realstacktest;

namespace {

class RealStackFaults : public RealStack {
protected:
    // One FT232R wired to a pty whose slave end the test opens at `speed`.
    void Wire(speed_t speed)
    {
        ASSERT_TRUE(line.Ok());
        ChipSpec s;
        s.uart[0] = line.master;
        chip = Plug(s);
        InstallRealStack("RX-40", line.slave);
        far = OpenLineEnd(line.slave, speed);
        ASSERT_GE(far, 0);
        DWORD n = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(FT_Open(0, &h), FT_OK);
        ASSERT_EQ(FT_SetBaudRate(h, BaudOf(speed)), FT_OK);
        ASSERT_EQ(FT_SetDataCharacteristics(h, 8, 0, 0), FT_OK);
        ASSERT_EQ(FT_SetTimeouts(h, 3000, 3000), FT_OK);
    }

    static ULONG BaudOf(speed_t s) { return s == B4800 ? 4800 : s == B9600 ? 9600 : 115200; }

    void TearDown() override
    {
        if (h)
            FT_Close(h);
        if (far >= 0)
            ::close(far);
        RealStack::TearDown();
    }

    // Bytes the chip receives from the far end, as FT_Read gives them.
    Bytes Receive(const Bytes& sent, std::size_t expect)
    {
        std::atomic<bool> stop{false};
        std::thread writer([&] { PacedWrite(far, sent, 1e9, stop); });
        Bytes got(expect);
        DWORD n = 0;
        EXPECT_EQ(FT_Read(h, got.data(), static_cast<DWORD>(expect), &n), FT_OK);
        got.resize(n);
        stop = true;
        writer.join();
        return got;
    }

    // Bytes the chip sends, as the far end gets them, with the arrival of
    // the first and the last.
    Bytes Send(const Bytes& data, Clock::time_point& first, Clock::time_point& last)
    {
        DWORD done = 0;
        EXPECT_EQ(FT_Write(h, const_cast<std::uint8_t*>(data.data()), static_cast<DWORD>(data.size()), &done),
                  FT_OK);
        Bytes got;
        std::uint8_t buf[512];
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (got.size() < data.size() && Clock::now() < until) {
            pollfd p{far, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::read(far, buf, sizeof buf);
            if (n <= 0)
                continue;
            if (got.empty())
                first = Clock::now();
            got.insert(got.end(), buf, buf + n);
            last = Clock::now();
        }
        return got;
    }

    Pty line;
    int chip = 0;
    int far = -1;
    FT_HANDLE h = nullptr;
};

std::uint64_t BitsApart(const Bytes& a, const Bytes& b)
{
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        n += std::bitset<8>(a[i] ^ b[i]).count();
    return n;
}

}  // namespace

// Bit errors at 1e-3, seeded: every flipped bit shows in the bytes each way,
// as many as the chip flipped, near the rate (32 expected in 32000 bits).
TEST_F(RealStackFaults, BitErrorsAtAKnownRateShowInTheBytes)
{
    Wire(B115200);
    ASSERT_EQ(api.fault(chip, USBEMU_BIT_ERROR_SEED, 7), 0);
    ASSERT_EQ(api.fault(chip, USBEMU_BIT_ERRORS, 1000000), 0);
    const Bytes in = Noise(2000, 11), out = Noise(2000, 12);
    const Bytes received = Receive(in, in.size());
    ASSERT_EQ(received.size(), in.size());
    Clock::time_point first, last;
    const Bytes sent = Send(out, first, last);
    ASSERT_EQ(sent.size(), out.size());

    const usbemu_state st = State(chip);
    const std::uint64_t seen = BitsApart(in, received) + BitsApart(out, sent);
    EXPECT_EQ(seen, st.channel[0].bit_errors) << "a flip the bytes do not show, or one the chip did not make";
    EXPECT_EQ(st.channel[0].bits_crossed, 32000u);
    EXPECT_GE(seen, 12u);
    EXPECT_LE(seen, 60u);
    varnel::BoardLineErrors e;
    ASSERT_EQ(varnel::DeviceLineErrors(h, &e), FT_OK);
    EXPECT_EQ(e.framing + e.parity + e.overrun, 0u) << "a flipped data bit is no line error";
}

// A UART clock off by x %: a burst from the chip arrives at the nominal rate
// times (1 + x/100); past 4 % the bytes no longer frame: garbled at the far
// end, and framing errors in the chip's status bytes for what it receives.
TEST_F(RealStackFaults, BaudSkewShowsInABurstsTimingAndFramingErrors)
{
    const struct {
        const char* name;
        long skew;  // hundredths of a percent
        bool frames;
    } cases[] = {{"on rate", 0, true}, {"3.5 % slow", -350, true}, {"10 % fast", 1000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (h)
            FT_Close(h);
        h = nullptr;
        if (far >= 0)
            ::close(far);
        far = -1;
        api.remove_all();
        Wire(B4800);
        ASSERT_EQ(api.fault(chip, USBEMU_BAUD_SKEW, c.skew), 0);
        const Bytes data = Noise(400, 5);
        Clock::time_point first, last;
        const Bytes got = Send(data, first, last);
        ASSERT_EQ(got.size(), data.size());
        const double seconds = std::chrono::duration<double>(last - first).count();
        const double rate = 399 * 10 / seconds;  // frames after the first, 10 bits each
        EXPECT_NEAR(rate / 4800, 1 + c.skew / 10000.0, 0.012) << rate << " baud";
        EXPECT_EQ(got == data, c.frames);

        const Bytes in = Noise(64, 9);
        const Bytes received = Receive(in, in.size());
        varnel::BoardLineErrors e;
        ASSERT_EQ(varnel::DeviceLineErrors(h, &e), FT_OK);
        EXPECT_EQ(e.framing > 0, !c.frames) << e.framing;
        EXPECT_EQ(received == in, c.frames);
    }
}

// A receive FIFO that overruns every 50th byte: the bytes are lost, the
// chip's status bytes say so and GetLineErrors counts them (per packet:
// at least one, at most one a byte lost).
TEST_F(RealStackFaults, OverrunShowsInTheLineErrors)
{
    Wire(B115200);
    ASSERT_EQ(api.fault(chip, USBEMU_RX_OVERRUN, 50), 0);
    const Bytes in = Noise(500, 3);
    const Bytes got = Receive(in, 490);
    EXPECT_EQ(got.size(), 490u);
    EXPECT_EQ(State(chip).channel[0].rx_overruns, 10u);
    varnel::BoardLineErrors e;
    ASSERT_EQ(varnel::DeviceLineErrors(h, &e), FT_OK);
    EXPECT_GE(e.overrun, 1u);
    EXPECT_LE(e.overrun, 10u);
    EXPECT_EQ(e.framing + e.parity + e.breaks, 0u);
    FT_HANDLE none = reinterpret_cast<FT_HANDLE>(0x7777);
    EXPECT_EQ(varnel::DeviceLineErrors(none, &e), FT_INVALID_HANDLE);
}

// A modem line that switches late: DTR reaches the far end's DSR only after
// the delay; a good chip's within a few milliseconds.
TEST_F(RealStackFaults, ALateLineIsLate)
{
    Wire(B115200);
    auto dsrAfter = [&](bool on) {
        const auto t0 = Clock::now();
        EXPECT_EQ(on ? FT_SetDtr(h) : FT_ClrDtr(h), FT_OK);
        while (MsSince(t0) < 1000) {
            int bits = 0;
            if (::ioctl(far, TIOCMGET, &bits) == 0 && ((bits & TIOCM_DSR) != 0) == on)
                return MsSince(t0);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        return 1e9;
    };
    EXPECT_LT(dsrAfter(true), 60);
    EXPECT_LT(dsrAfter(false), 60);
    ASSERT_EQ(api.fault(chip, USBEMU_LATE_LINES, 150), 0);
    for (bool on : {true, false}) {
        const double ms = dsrAfter(on);
        EXPECT_GE(ms, 145) << on;
        EXPECT_LT(ms, 400) << on;
    }
}

// The port reset through the real driver: a good chip keeps its write; a
// clone-forgets chip took it (and read it back) but shows the old record
// after the reset; a clone-cache chip never changed its part, and its cache
// goes at the reset. Each comes back at its place, re-enumerated when its
// descriptors changed.
TEST_F(RealStackFaults, CyclePortKeepsAGoodWriteAndRevertsTheClones)
{
    const struct {
        const char* name;
        int fault;
        bool kept;
    } cases[] = {{"good chip", 0, true}, {"clone-forgets", USBEMU_CLONE_FORGETS, false},
                 {"clone-cache", USBEMU_CLONE_CACHE, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (h)
            FT_Close(h);
        h = nullptr;
        if (far >= 0)
            ::close(far);
        far = -1;
        api.remove_all();
        Wire(B115200);
        if (c.fault) {
            ASSERT_EQ(api.fault(chip, c.fault, 1), 0);
        }
        const varnel::EepromWords old = Eeprom(chip);
        std::string location;
        ASSERT_EQ(varnel::DeviceLocation(0, &location), FT_OK);

        BoardRead before = ReadBoard(h);
        ASSERT_TRUE(before.read);
        char texts[4][FT_TEXT_BUFFER_SIZE] = {"Maker", "NW", "New Board", "NW000001"};
        FT_PROGRAM_DATA record = before.data;
        record.Signature2 = 0xFFFFFFFF;
        record.Version = 2;
        record.Manufacturer = texts[0];
        record.ManufacturerId = texts[1];
        record.Description = texts[2];
        record.SerialNumber = texts[3];
        ASSERT_EQ(FT_EE_Program(h, &record), FT_OK);
        EXPECT_EQ(ReadBoard(h).serial, "NW000001") << "every chip reads the write back before the reset";
        EXPECT_EQ(Eeprom(chip) != old, c.fault != USBEMU_CLONE_CACHE) << "the part itself";

        const usbemu_state st0 = State(chip);
        ASSERT_EQ(varnel::CycleDevicePort(h), FT_OK);
        EXPECT_EQ(FT_EE_Read(h, &record), FT_INVALID_HANDLE) << "the reset took the handle";
        h = nullptr;
        const usbemu_state st1 = State(chip);
        EXPECT_EQ(st1.device_resets, st0.device_resets + 1);
        EXPECT_EQ(st1.enumerations, st0.enumerations + (c.kept ? 1 : 0));
        ASSERT_EQ(varnel::OpenDeviceAt(location, &h), FT_OK);
        const BoardRead after = ReadBoard(h);
        ASSERT_TRUE(after.read);
        EXPECT_EQ(after.serial, c.kept ? "NW000001" : "VW0A1B2C");
        EXPECT_EQ(after.description, c.kept ? "New Board" : "RX-40 Serial");
        if (!c.kept) {
            EXPECT_EQ(Eeprom(chip), old);
        }
    }
}

// Programming through the window on the real stack: a good chip passes its
// verification across the port reset (reset once, enumerated with the new
// identity); a clone that forgets or caches the write took it, read it back,
// and shows its old record after the reset: suspected counterfeit, the line
// naming what it lost, the row a failed programming's.
TEST_F(RealStack, ProgrammingVerifiesTheWriteAcrossAPortReset)
{
    const struct {
        const char* name;
        int fault;
    } cases[] = {{"good chip", 0},
                 {"clone-forgets", USBEMU_CLONE_FORGETS},
                 {"clone-cache", USBEMU_CLONE_CACHE},
                 {"clone without parity", USBEMU_IGNORE_PARITY}};
    Pty com;
    ASSERT_TRUE(com.Ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        api.remove_all();
        resetModuleData();
        std::remove((dir + "FTDI_TestLog.log").c_str());
        ChipSpec s;
        s.serial = "OLD00001";
        s.uart[0] = com.master;  // on the fixture: its UART is tried at 8E1 after the write
        const int id = Plug(s);
        InstallRealStack("RX-40", com.slave,
                         "[FTDI]\nVID=0x0403\nPID=0x6001\nManufacturerString=Maker\nManufacturerID=PB\n"
                         "ProductDescription=Programmed Board\nMaxPower=100\n");
        TSDIAppForm& f = MakeForm();
        ASSERT_EQ(f.SerLabel->text().toStdString(), "OLD00001");
        if (c.fault) {
            ASSERT_EQ(api.fault(id, c.fault, 1), 0);
        }
        const varnel::EepromWords old = Eeprom(id);
        const usbemu_state before = State(id);

        f.CheckBox2->setChecked(true);
        f.write->click();
        f.waitForSlot();

        const usbemu_state after = State(id);
        EXPECT_EQ(after.device_resets, before.device_resets + 1) << "one port reset after the write";
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), 1u);
        const ProgramResult& p = f.lastOutcome().program;
        if (!c.fault) {
            EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
            EXPECT_FALSE(p.counterfeit);
            EXPECT_EQ(after.enumerations, before.enumerations + 1) << "enumerated with the new identity";
            EXPECT_NE(Eeprom(id), old);
            EXPECT_EQ(rows[0].substr(30, 6), "PASS  ");
            continue;
        }
        if (c.fault == USBEMU_IGNORE_PARITY) {
            // The write held; the UART frames 8E1 as 8N1: a bad board, not a clone that lost its write.
            EXPECT_FALSE(p.ok);
            EXPECT_FALSE(p.counterfeit);
            EXPECT_NE(Eeprom(id), old);
            const std::vector<std::string> lines = MemoLines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines.back().rfind("Programming EEPROM... ERROR: 8E1 loopback on ", 0), 0u) << lines.back();
            EXPECT_EQ(Banner(), "Programming failed");
            EXPECT_EQ(rows[0].substr(30, 6), "FAIL  ");
            continue;
        }
        EXPECT_TRUE(p.counterfeit);
        // Everything the profile set otherwise than the chip's old image, in the record's order.
        const std::vector<std::string> lost{"Manufacturer", "Description", "SerialNumber", "MaxPower", "PnP",
                                            "RemoteWakeup", "EndpointSize", "Cbus0", "Cbus1", "Cbus2",
                                            "Cbus3", "Cbus4", "checksum"};
        EXPECT_EQ(p.differing, lost);
        std::string line;
        for (const std::string& l : MemoLines())
            if (l.rfind("Programming EEPROM... ", 0) == 0)
                line = l;
        EXPECT_EQ(line, "Programming EEPROM... ERROR: EEPROM differs after reset: " + JoinFields(lost));
        EXPECT_EQ(Banner(), "Counterfeit suspected");
        EXPECT_EQ(after.enumerations, before.enumerations) << "it came back as it was";
        EXPECT_EQ(Eeprom(id), old);
        EXPECT_GT(after.eeprom_writes, before.eeprom_writes) << "the writes went out and were acknowledged";
        EXPECT_EQ(rows[0].substr(30, 6), "FAIL  ");
        EXPECT_EQ(rows[0].substr(103, 8), "X       ");
    }
}
