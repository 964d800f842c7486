// The real D2XX driver called from several threads, over emulated chips: a
// read waiting on one chip holds up neither listings nor another chip's
// EEPROM, a close under a waiting read ends it without freeing the device
// under it, program errors stay with their handle, and boards are opened by
// the port chain they sit on whatever the list's order. No window: the
// driver alone, through the D2XX seam.
#include "realstack_fixture.h"

#include "codec/Texts.h"

using namespace realstacktest;

namespace {

class RealStackThreads : public RealStack {
protected:
    // The driver as the program installs it, without a settings file.
    void InstallDriver()
    {
        real.usb = std::make_shared<varnel::real::FtdiD2xxDriver>();
        varnel::InstallD2xxDriver(real.usb);
    }

    // A chip on a port chain of its own ("1-1.4": bus 1, ports 1 and 4).
    int PlugAt(ChipSpec s, std::uint8_t bus, std::vector<std::uint8_t> ports)
    {
        const varnel::EepromWords image = ImageOf(s);
        usbemu_chip chip{};
        chip.type = s.type;
        chip.bus = bus;
        std::copy(ports.begin(), ports.end(), chip.ports);
        chip.port_count = static_cast<int>(ports.size());
        chip.eeprom = image.data();
        chip.eeprom_count = static_cast<int>(image.size());
        chip.uart_fd[0] = chip.uart_fd[1] = -1;
        const int id = api.plug(&chip);
        EXPECT_GT(id, 0);
        return id;
    }

    static std::string SerialOf(FT_HANDLE h)
    {
        char serial[16] = {}, description[64] = {};
        FT_DEVICE type = FT_DEVICE_UNKNOWN;
        EXPECT_EQ(FT_GetDeviceInfo(h, &type, nullptr, serial, description, nullptr), FT_OK);
        return serial;
    }

    static ChipSpec Described(int type, const char* serial)
    {
        ChipSpec s;
        s.type = type;
        s.serial = serial;
        return s;
    }
};

double MsFrom(Clock::time_point t0) { return MsSince(t0); }

// One chip's read waits 1.5 s for bytes that never come (its line is not
// wired); meanwhile two threads list the bus with every location, and
// another reads a second chip's EEPROM, over and over. Then a read that
// would wait for ever is ended by a close from another thread.
TEST_F(RealStackThreads, AWaitingReadHoldsNobodyUp)
{
    PlugAt(Described(USBEMU_FT232R, "VWRD0001"), 1, {1});
    PlugAt(Described(USBEMU_FT232BM, "VWEE0001"), 1, {2});
    const int readerChip = 1;
    PlugAt(Described(USBEMU_FT2232C, "VWDU0001"), 1, {3});
    InstallDriver();
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    ASSERT_EQ(n, 4u);
    FT_HANDLE reader = nullptr, other = nullptr;
    ASSERT_EQ(FT_Open(0, &reader), FT_OK);
    ASSERT_EQ(FT_Open(1, &other), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(reader, 1500, 0), FT_OK);

    std::atomic<bool> done{false};
    FT_STATUS readStatus = FT_OTHER_ERROR;
    DWORD got = 99;
    double readMs = 0;
    std::thread r([&] {
        const auto t0 = Clock::now();
        std::uint8_t buf[64];
        readStatus = FT_Read(reader, buf, sizeof buf, &got);
        readMs = MsFrom(t0);
        done = true;
    });
    struct Worker {
        double longestMs = 0;
        int rounds = 0;
        bool allOk = true;
    };
    Worker listers[2], eeprom;
    auto timed = [&](Worker& w, auto round) {
        while (!done) {
            const auto t0 = Clock::now();
            w.allOk = round() && w.allOk;
            w.longestMs = std::max(w.longestMs, MsFrom(t0));
            ++w.rounds;
        }
    };
    auto list = [&] {
        DWORD k = 0;
        bool ok = FT_CreateDeviceInfoList(&k) == FT_OK && k == 4;
        for (DWORD i = 0; i < k; ++i) {
            std::string where;
            ok = varnel::DeviceLocation(static_cast<int>(i), &where) == FT_OK && !where.empty() && ok;
        }
        return ok;
    };
    auto readEeprom = [&] {
        char t[4][FT_TEXT_BUFFER_SIZE];
        FT_PROGRAM_DATA d{};
        d.Signature2 = 0xFFFFFFFF;
        d.Version = 2;
        d.Manufacturer = t[0];
        d.ManufacturerId = t[1];
        d.Description = t[2];
        d.SerialNumber = t[3];
        return FT_EE_Read(other, &d) == FT_OK && std::string(t[3]) == "VWEE0001";
    };
    std::thread l0([&] { timed(listers[0], list); });
    std::thread l1([&] { timed(listers[1], list); });
    std::thread e([&] { timed(eeprom, readEeprom); });
    r.join();
    l0.join();
    l1.join();
    e.join();

    EXPECT_EQ(readStatus, FT_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_GE(readMs, 1450);
    for (const Worker* w : {&listers[0], &listers[1], &eeprom}) {
        EXPECT_TRUE(w->allOk);
        EXPECT_GE(w->rounds, 3) << "calls waited for the sleeping read";
        EXPECT_LT(w->longestMs, 750) << "a call waited for the sleeping read";
    }

    // No time-out: the read would wait for ever. A close from another thread
    // ends it; the chip is let go once the read has returned.
    ASSERT_EQ(FT_SetTimeouts(reader, 0, 0), FT_OK);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(FT_Close(reader), FT_OK);
    });
    const auto t0 = Clock::now();
    std::uint8_t buf[64];
    EXPECT_EQ(FT_Read(reader, buf, sizeof buf, &got), FT_INVALID_HANDLE);
    EXPECT_LT(MsFrom(t0), 3000);
    closer.join();
    EXPECT_EQ(FT_Read(reader, buf, sizeof buf, &got), FT_INVALID_HANDLE);
    EXPECT_EQ(State(readerChip).claimed[0], 0);
    EXPECT_EQ(FT_Close(other), FT_OK);
}

// Each location as the kernel names it, an FT2232C's channels apart; opened
// by location after an unplug moved the list up, and after a replug into the
// same socket. An index of the old list gives the old board or nothing.
TEST_F(RealStackThreads, BoardsAreOpenedByTheirPortChain)
{
    const int hubbed = PlugAt(Described(USBEMU_FT232R, "VWHB0001"), 1, {1, 4});
    PlugAt(Described(USBEMU_FT232BM, "VWBM0001"), 1, {2});
    PlugAt(Described(USBEMU_FT2232C, "VWDU0001"), 1, {3});
    PlugAt(Described(USBEMU_FT232R, "VWB20001"), 2, {1});
    InstallDriver();
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    std::vector<std::string> where(n);
    for (DWORD i = 0; i < n; ++i)
        EXPECT_EQ(varnel::DeviceLocation(static_cast<int>(i), &where[i]), FT_OK);
    EXPECT_EQ(where, (std::vector<std::string>{"1-1.4", "1-2", "1-3:A", "1-3:B", "2-1"}));
    std::string none = "x";
    EXPECT_EQ(varnel::DeviceLocation(5, &none), FT_DEVICE_NOT_FOUND);
    EXPECT_EQ(none, "");

    ASSERT_EQ(api.unplug(hubbed), 0);
    struct Case {
        const char* location;
        FT_STATUS status;
        const char* serial;
    };
    const Case cases[] = {
        {"1-2", FT_OK, "VWBM0001"},   {"1-3:B", FT_OK, "VWDU0001B"}, {"1-3:A", FT_OK, "VWDU0001A"},
        {"2-1", FT_OK, "VWB20001"},   {"1-1.4", FT_DEVICE_NOT_FOUND, ""}, {"1-3", FT_DEVICE_NOT_FOUND, ""},
        {"1-4", FT_DEVICE_NOT_FOUND, ""}, {"", FT_DEVICE_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        FT_HANDLE h = reinterpret_cast<FT_HANDLE>(0x1234);
        EXPECT_EQ(varnel::OpenDeviceAt(c.location, &h), c.status);
        if (c.status == FT_OK) {
            EXPECT_EQ(SerialOf(h), c.serial);
            EXPECT_EQ(FT_Close(h), FT_OK);
        } else {
            EXPECT_EQ(h, nullptr);
        }
    }
    FT_HANDLE h = nullptr;
    EXPECT_EQ(FT_Open(0, &h), FT_DEVICE_NOT_FOUND) << "the old list's first board is gone";
    ASSERT_EQ(FT_Open(1, &h), FT_OK);
    EXPECT_EQ(SerialOf(h), "VWBM0001");
    FT_HANDLE again = nullptr;
    EXPECT_EQ(varnel::OpenDeviceAt("1-2", &again), FT_DEVICE_NOT_OPENED) << "held by the handle above";
    EXPECT_EQ(FT_Close(h), FT_OK);

    ASSERT_EQ(api.replug(hubbed), 0);
    ASSERT_EQ(varnel::OpenDeviceAt("1-1.4", &h), FT_OK);
    EXPECT_EQ(SerialOf(h), "VWHB0001");
    EXPECT_EQ(FT_Close(h), FT_OK);
}

// Two threads program two chips with records the chips refuse, each for its
// own reason; each handle keeps its own. A record a chip takes clears its
// handle's reason only.
TEST_F(RealStackThreads, ProgramErrorsStayWithTheirHandle)
{
    PlugAt(Described(USBEMU_FT232R, "VWPE0001"), 1, {1});
    PlugAt(Described(USBEMU_FT232BM, "VWPE0002"), 1, {2});
    InstallDriver();
    DWORD n = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
    FT_HANDLE h[2] = {};
    ASSERT_EQ(FT_Open(0, &h[0]), FT_OK);
    ASSERT_EQ(FT_Open(1, &h[1]), FT_OK);
    const std::string reason[2] = {"manufacturer, description and serial need 50 characters, the chip holds 46",
                                   "manufacturer, description and serial need 60 characters, the chip holds 48"};
    auto program = [&](int i, const std::string& description) {
        char texts[4][FT_TEXT_BUFFER_SIZE] = {"Varnel", "VW", "", "VW000001"};
        std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", description.c_str());
        FT_PROGRAM_DATA d = varnel::EepromContents::DefaultProfile().data;
        d.Manufacturer = texts[0];
        d.ManufacturerId = texts[1];
        d.Description = texts[2];
        d.SerialNumber = texts[3];
        return FT_EE_Program(h[i], &d);
    };
    std::atomic<int> wrong{0};
    auto slot = [&](int i, std::size_t descriptionLength) {
        for (int k = 0; k < 10; ++k)
            if (program(i, std::string(descriptionLength, 'D')) != FT_INVALID_PARAMETER ||
                varnel::LastProgramError(h[i]) != reason[i])
                ++wrong;
    };
    std::thread a(slot, 0, 36), b(slot, 1, 46);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    const std::string any = varnel::LastProgramError();
    EXPECT_TRUE(any == reason[0] || any == reason[1]) << any;

    EXPECT_EQ(program(1, "RX-52"), FT_OK);
    EXPECT_EQ(varnel::LastProgramError(h[1]), "");
    EXPECT_EQ(varnel::LastProgramError(h[0]), reason[0]);
    EXPECT_EQ(FT_Close(h[0]), FT_OK);
    EXPECT_EQ(varnel::LastProgramError(h[0]), "") << "a closed handle has none";
    EXPECT_EQ(FT_Close(h[1]), FT_OK);
}

}  // namespace
