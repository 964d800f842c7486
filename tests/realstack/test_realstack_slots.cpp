// A station of several slots on the real drivers over emulated chips: each
// slot's thread opens its chip by location through the real D2XX driver and
// its COM port through the real serial driver, as the settings file maps
// them, and drives both at once with the other slots. No window.
#include <map>

#include "realstack_fixture.h"

using namespace realstacktest;

namespace {

class RealStackSlots : public RealStack {};

// Eight slots at once, 500 bytes each way at 9600 (slow enough that a busy
// machine's scheduling never overruns a chip's receive FIFO) and the chip's
// DTR raised and lowered: every chip's bytes arrive byte-exact on its own COM
// port only, every COM port's on its own chip only, and each COM port's DSR
// follows its own chip's DTR (neighbours drive theirs the other way).
TEST_F(RealStackSlots, EachChipReachesOnlyItsOwnPort)
{
    constexpr int kSlots = 8;
    constexpr std::size_t kSize = 500;
    const std::vector<SlotChip> chips = PlugSlots(kSlots);
    ASSERT_EQ(chips.size(), static_cast<std::size_t>(kSlots));
    const std::string ini = testsupport::ReadFile(dir + "default.ini");
    EXPECT_NE(ini.find("[Slots]\nSlot1=1-1,COM1,RX-40\nSlot2=1-2,COM2,RX-40\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("Slot8=1-8,COM8,RX-40\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("COM8=" + chips[7].pty->slave + "\n"), std::string::npos) << ini;
    DWORD listed = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&listed), FT_OK);
    ASSERT_EQ(listed, static_cast<DWORD>(kSlots));

    struct Seen {
        std::string failed;  // the first call that failed, if one did
        std::string serial;
        Bytes atPort, atChip;
        bool dsr[2] = {};  // COM DSR after the chip's DTR went to its first level, then its second
    };
    std::array<Seen, kSlots> seen;
    auto dtrFirst = [](int k) { return k % 2 == 0; };
    std::vector<std::thread> threads;
    for (int k = 0; k < kSlots; ++k)
        threads.emplace_back([&, k] {
            Seen& s = seen[static_cast<std::size_t>(k)];
            const SlotChip& slot = chips[static_cast<std::size_t>(k)];
            auto fail = [&](const char* call) {
                if (s.failed.empty())
                    s.failed = call;
            };
            FT_HANDLE usb = nullptr;
            if (varnel::OpenDeviceAt(slot.location, &usb) != FT_OK)
                return fail("OpenDeviceAt");
            char serial[16] = {}, description[64] = {};
            FT_DEVICE type = FT_DEVICE_UNKNOWN;
            if (FT_GetDeviceInfo(usb, &type, nullptr, serial, description, nullptr) != FT_OK)
                fail("FT_GetDeviceInfo");
            s.serial = serial;
            if (FT_SetBaudRate(usb, 9600) != FT_OK || FT_SetDataCharacteristics(usb, 8, 0, 0) != FT_OK ||
                FT_SetTimeouts(usb, 3000, 3000) != FT_OK)
                fail("FT_Set...");
            HANDLE com = CreateFileA(slot.com.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
            if (com == INVALID_HANDLE_VALUE) {
                FT_Close(usb);
                return fail("CreateFileA");
            }
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            COMMTIMEOUTS t{0, 0, 3000, 0, 3000};
            if (!BuildCommDCBA("9600,n,8,1", &dcb) || !SetCommState(com, &dcb))
                fail("SetCommState");
            if (!SetCommTimeouts(com, &t))
                fail("SetCommTimeouts");

            Bytes toPort = Noise(kSize, 0x100u + static_cast<std::uint32_t>(k));
            Bytes toChip = Noise(kSize, 0x200u + static_cast<std::uint32_t>(k));
            DWORD n = 0;
            if (FT_Write(usb, toPort.data(), static_cast<DWORD>(kSize), &n) != FT_OK || n != kSize)
                fail("FT_Write");
            if (!WriteFile(com, toChip.data(), static_cast<DWORD>(kSize), &n, nullptr) || n != kSize)
                fail("WriteFile");
            s.atPort.resize(kSize);
            if (!ReadFile(com, s.atPort.data(), static_cast<DWORD>(kSize), &n, nullptr))
                fail("ReadFile");
            s.atPort.resize(n);
            s.atChip.resize(kSize);
            DWORD have = 0;
            while (have < kSize) {
                DWORD got = 0;
                if (FT_Read(usb, s.atChip.data() + have, static_cast<DWORD>(kSize) - have, &got) != FT_OK)
                    fail("FT_Read");
                if (got == 0)
                    break;
                have += got;
            }
            s.atChip.resize(have);

            for (int phase = 0; phase < 2; ++phase) {
                const bool on = dtrFirst(k) != (phase == 1);
                if ((on ? FT_SetDtr : FT_ClrDtr)(usb) != FT_OK)
                    fail("FT_SetDtr");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                DWORD status = 0;
                if (!GetCommModemStatus(com, &status))
                    fail("GetCommModemStatus");
                s.dsr[phase] = (status & MS_DSR_ON) != 0;
            }
            CloseHandle(com);
            FT_Close(usb);
        });
    for (std::thread& t : threads)
        t.join();

    for (int k = 0; k < kSlots; ++k) {
        SCOPED_TRACE(chips[static_cast<std::size_t>(k)].location);
        const Seen& s = seen[static_cast<std::size_t>(k)];
        EXPECT_EQ(s.failed, "");
        char serial[16];
        std::snprintf(serial, sizeof serial, "VWSL%04d", k + 1);
        EXPECT_EQ(s.serial, serial) << "opened another chip at this location";
        EXPECT_EQ(s.atPort.size(), kSize);
        EXPECT_TRUE(s.atPort == Noise(kSize, 0x100u + static_cast<std::uint32_t>(k))) << "chip to COM not byte-exact";
        EXPECT_EQ(s.atChip.size(), kSize);
        EXPECT_TRUE(s.atChip == Noise(kSize, 0x200u + static_cast<std::uint32_t>(k))) << "COM to chip not byte-exact";
        EXPECT_EQ(s.dsr[0], dtrFirst(k));
        EXPECT_EQ(s.dsr[1], !dtrFirst(k));
        const usbemu_state st = State(chips[static_cast<std::size_t>(k)].chip);
        EXPECT_EQ(st.channel[0].tx_bytes, kSize) << "bytes of another chip left this one";
        EXPECT_EQ(st.channel[0].rx_overruns, 0u);
    }
}

}  // namespace

namespace {

// The station's panel of eight on emulated chips: "Test all" tests every
// chip in its own slot at once; the chip whose DTR wire is cut fails that
// check alone, and each row and slot names its own chip.
TEST_F(RealStackSlots, APanelOfEightTestsEachChipInItsOwnSlot)
{
    constexpr int kSlots = 8;
    const std::vector<SlotChip> chips = PlugSlots(kSlots);
    ASSERT_EQ(api.fault(chips[2].chip, USBEMU_CUT_LINES, USBEMU_DTR), 0);
    TSDIAppForm& f = MakeForm();
    ASSERT_NE(f.hub(), nullptr) << f.slotsRefusal();
    ASSERT_EQ(f.hub()->Count(), kSlots);

    std::map<int, SlotOutcome> outcomes;
    QObject::connect(f.hub(), &SlotHub::slotFinished, f.hub(),
                     [&](int i, const SlotOutcome& out) { outcomes[i] = out; });
    const auto started = Clock::now();
    ASSERT_TRUE(f.testAll({0, 1, 2, 3, 4, 5, 6, 7}));
    f.waitForSlots();
    const double panelMs = MsSince(started);

    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kSlots));
    for (int k = 0; k < kSlots; ++k) {
        SCOPED_TRACE(k + 1);
        const SlotOutcome& out = outcomes[k];
        char serial[16];
        std::snprintf(serial, sizeof serial, "VWSL%04d", k + 1);
        EXPECT_EQ(out.board.serialNumber.value_or(""), serial);
        EXPECT_EQ(out.board.location, chips[k].location);
        EXPECT_EQ(out.outcome, k == 2 ? Outcome::Fail : Outcome::Pass) << out.banner;
        if (k == 2 && !out.steps.empty()) {
            EXPECT_FALSE(out.steps[0].ok) << "Activate DTR";
            EXPECT_TRUE(out.steps[11].ok);
        }
        EXPECT_EQ(out.logRow.substr(20, 10), std::string(serial) + "  ");
    }
    EXPECT_EQ(LogRows().size(), static_cast<std::size_t>(kSlots));
    // The slots wait in parallel: far less than eight tests one after the other.
    EXPECT_LT(panelMs, 3 * 1911.1) << panelMs;
}

}  // namespace
