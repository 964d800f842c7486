// The station on its real drivers end to end: FtdiD2xxDriver over libftdi1
// and the emulated chips in place of libusb (tests/usbemu), and
// TermiosSerialDriver on the near end of a pty pair whose far end is the
// chip's UART through the null-modem shim. Nothing of the simulated bench
// runs. The program runs with the pty shim and the emulator preloaded (see
// tests/CMakeLists.txt) and on the system clock: every wait is a real one.
#include "realstack_fixture.h"

using namespace realstacktest;

// Three chips on the bus in another order than their sockets, a board
// carrying the profile's own VID:PID and one carrying a foreign one: the
// list holds the FTDI chips and the profile's board in socket order, both
// FT2232C interfaces, each read through libftdi; plugging and pulling give
// their lines.
TEST_F(RealStack, DiscoveryListsTheEmulatedChipsInSocketOrder)
{
    ChipSpec r232;
    r232.port = 3;
    r232.description = "RX-40 R";
    ChipSpec bm;
    bm.type = USBEMU_FT232BM;
    bm.port = 1;
    bm.description = "RX-52 BM";
    bm.serial = "VWBM0001";
    ChipSpec dual;
    dual.type = USBEMU_FT2232C;
    dual.port = 2;
    dual.description = "Dual RX";
    dual.serial = "VWDU0001";
    ChipSpec custom;
    custom.port = 4;
    custom.vid = 0x1B3F;
    custom.pid = 0xFA3C;
    custom.description = "Own IDs";
    ChipSpec foreign = custom;
    foreign.port = 0;  // first socket of all, but not ours
    foreign.vid = 0x1234;
    foreign.description = "Foreign";
    Plug(r232);
    const int bmId = Plug(bm);
    Plug(dual);
    Plug(custom);
    Plug(foreign);

    Pty com;
    ASSERT_TRUE(com.Ok());
    InstallRealStack("RX-40", com.slave, "[FTDI]\nVID=0x1B3F\nPID=$FA3C\n");
    TSDIAppForm& f = MakeForm();

    EXPECT_EQ(MemoLines().front(), "5 USB device(s) found");
    std::vector<std::string> entries;
    for (int i = 0; i < f.ComboBox1->count(); ++i)
        entries.push_back(f.ComboBox1->itemText(i).toStdString());
    // Each entry tells its board apart: the FT2232C's two channels by A and B.
    EXPECT_EQ(entries, (std::vector<std::string>{"RX-52 BM (VWBM0001) at 1-1", "Dual RX (VWDU0001) at 1-2:A",
                                                 "Dual RX (VWDU0001) at 1-2:B", "RX-40 R (VW0A1B2C) at 1-3",
                                                 "Own IDs (VW0A1B2C) at 1-4"}));
    const std::vector<std::string> lines = MemoLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reading EEPROM... OK"), 5);
    std::vector<std::string> chips;
    for (int i = 0; i < 5; ++i)
        chips.push_back(f.GetChipTypeName(i));
    EXPECT_EQ(chips, (std::vector<std::string>{"FT232BM", "FT2232C", "FT2232C", "FT232R", "FT232R"}));
    EXPECT_EQ(f.VID->text().toStdString(), "1b3f");
    EXPECT_EQ(f.PID->text().toStdString(), "fa3c");

    // The two interfaces are two devices: both open at once, each its own.
    FT_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(FT_Open(1, &a), FT_OK);
    ASSERT_EQ(FT_Open(2, &b), FT_OK);
    char serialA[16] = {}, serialB[16] = {}, description[64] = {};
    FT_DEVICE type = FT_DEVICE_UNKNOWN;
    EXPECT_EQ(FT_GetDeviceInfo(a, &type, nullptr, serialA, description, nullptr), FT_OK);
    EXPECT_EQ(FT_GetDeviceInfo(b, &type, nullptr, serialB, description, nullptr), FT_OK);
    EXPECT_STREQ(serialA, "VWDU0001A");
    EXPECT_STREQ(serialB, "VWDU0001B");
    FT_Close(a);
    FT_Close(b);

    // Pulled out and plugged back into its socket: the lines, and the list as before.
    std::size_t before = MemoLines().size();
    ASSERT_EQ(api.unplug(bmId), 0);
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(LinesSince(before).front(), "USB device removed, 4 device(s) found");
    EXPECT_EQ(f.ComboBox1->count(), 4);
    before = MemoLines().size();
    ASSERT_EQ(api.replug(bmId), 0);
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(LinesSince(before).front(), "USB device added, 5 device(s) found");
    EXPECT_EQ(f.ComboBox1->itemText(0).toStdString(), "RX-52 BM (VWBM0001) at 1-1");
    before = MemoLines().size();
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(MemoLines().size(), before) << "an unchanged bus adds no line";
}

// Whatever the chip holds is what the device column shows: the texts and IDs
// of the emulated EEPROM as the codec decodes its words, and the chip's name.
// A chip whose serial number string is disabled reads back without one.
TEST_F(RealStack, ReadBackShowsWhatTheEmulatedEepromHolds)
{
    const struct {
        int type;
        const char* chipName;
        bool serial;
    } cases[] = {
        {USBEMU_FT232R, "FT232R", true},
        {USBEMU_FT232BM, "FT232BM", true},
        {USBEMU_FT2232C, "FT2232C", true},
        {USBEMU_FT232R, "FT232R", false},
        {USBEMU_FT232BM, "FT232BM", false},  // enumerates as 0x200, as an AM would with a serial number
    };
    Pty com;
    ASSERT_TRUE(com.Ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.chipName) + (c.serial ? "" : " without a serial number"));
        form.reset();
        api.remove_all();
        ChipSpec s;
        s.type = c.type;
        s.vid = 0x0403;
        s.pid = 0x6015;
        s.manufacturer = "Maker Seven";
        s.description = "Board of Seven";
        s.serial = c.serial ? "MS123456" : "";
        const int id = Plug(s);
        InstallRealStack("RX-40", com.slave);
        TSDIAppForm& f = MakeForm();

        FT_PROGRAM_DATA held{};
        char texts[4][FT_TEXT_BUFFER_SIZE] = {};
        held.Signature2 = 0xFFFFFFFF;
        held.Version = 2;
        held.Manufacturer = texts[0];
        held.ManufacturerId = texts[1];
        held.Description = texts[2];
        held.SerialNumber = texts[3];
        ASSERT_TRUE(varnel::DecodeEepromImage(ChipOf(c.type), Eeprom(id), held));
        EXPECT_EQ(f.ManuLabel->text().toStdString(), texts[0]);
        EXPECT_EQ(f.DevIdLabel->text().toStdString(), texts[1]);
        EXPECT_EQ(f.DescLabel->text().toStdString(), texts[2]);
        EXPECT_EQ(f.SerLabel->text().toStdString(), texts[3]);
        EXPECT_EQ(f.VID->text().toStdString(), "0403");
        EXPECT_EQ(f.PID->text().toStdString(), "6015");
        EXPECT_EQ(f.VCP->text().toStdString(), c.chipName);
        EXPECT_EQ(Banner(), "Reading EEPROM.. OK");
        EXPECT_EQ(std::string(texts[2]), "Board of Seven");
        EXPECT_EQ(std::string(texts[3]), c.serial ? "MS123456" : "");
        const usbemu_state st = State(id);
        EXPECT_EQ(st.kernel_driver[0], 1) << "the kernel's driver is back once the station let go";
        EXPECT_EQ(st.claimed[0], 0);
    }
}

// "Write EEPROM" through libftdi's words: the chip then holds the codec's
// image of the profile with its fresh serial number, checksum included, and
// was reset to enumerate anew; the next pass reads the new identity back. A
// chip that drops writes while saying OK fails, with an "X" under EEPROM; a
// profile the chip cannot hold writes nothing. The profile's text limits
// (12 + 20 + 10 characters) keep its texts inside every chip's string space,
// so texts that overflow it reach the driver only from a record of its own.
TEST_F(RealStack, ProgrammingWritesTheCodecsImageOrReportsTheFailure)
{
    enum class Fault { None, IgnoresWrites, TooMuchPower };
    const struct {
        const char* name;
        int type;
        Fault fault;
    } cases[] = {
        {"FT232R", USBEMU_FT232R, Fault::None},
        {"FT232BM", USBEMU_FT232BM, Fault::None},
        {"FT2232C", USBEMU_FT2232C, Fault::None},
        {"clone ignoring writes", USBEMU_FT232R, Fault::IgnoresWrites},
        {"600 mA", USBEMU_FT232BM, Fault::TooMuchPower},
    };
    Pty com;
    ASSERT_TRUE(com.Ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        api.remove_all();
        resetModuleData();
        std::remove((dir + "FTDI_TestLog.log").c_str());
        ChipSpec s;
        s.type = c.type;
        s.serial = "OLD00001";
        // On the fixture: the UART programmed is tried at 8E1 after the write
        // (of the FT2232C, channel B, the entry the station selects).
        s.uart[c.type == USBEMU_FT2232C ? 1 : 0] = com.master;
        const int id = Plug(s);
        InstallRealStack("RX-40", com.slave,
                         "[FTDI]\nVID=0x0403\nPID=0x6001\nManufacturerString=Maker\nManufacturerID=PB\n"
                         "ProductDescription=Programmed Board\nMaxPower=" +
                             std::string(c.fault == Fault::TooMuchPower ? "600" : "100") + "\n");
        TSDIAppForm& f = MakeForm();
        ASSERT_EQ(f.SerLabel->text().toStdString(), "OLD00001");
        if (c.fault == Fault::IgnoresWrites)
            api.fault(id, USBEMU_IGNORE_EEPROM_WRITES, 1);
        const varnel::EepromWords old = Eeprom(id);
        const usbemu_state before = State(id);

        f.CheckBox2->setChecked(true);
        f.write->click();
        f.waitForSlot();

        const usbemu_state after = State(id);
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), 1u);
        if (c.fault == Fault::None) {
            EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
            EXPECT_EQ(Banner(), "Programming EEPROM");
            const auto expected = varnel::EncodeEepromImage(ChipOf(c.type), ProgramData, old);
            ASSERT_TRUE(expected.has_value());
            const varnel::EepromWords now = Eeprom(id);
            EXPECT_EQ(varnel::EepromWords(now.begin(), now.begin() + 64),
                      varnel::EepromWords(expected->begin(), expected->begin() + 64));
            EXPECT_EQ(now[63], varnel::EepromChecksum(now, 64));
            EXPECT_EQ(after.device_resets, before.device_resets + 1) << "reset after programming";
            EXPECT_EQ(after.enumerations, before.enumerations + 1) << "enumerated with the new identity";
            EXPECT_EQ(rows[0].substr(30, 6), "PASS  ");
            EXPECT_EQ(rows[0].substr(103, 8), "OK      ");
            const std::string serial = SerialNumberText;
            f.Timer1Timer(f.Timer1);
            f.waitForDiscovery();
            EXPECT_EQ(f.SerLabel->text().toStdString(), serial) << "read back by the next pass";
            EXPECT_EQ(f.DescLabel->text().toStdString(), "Programmed Board");
        } else {
            // The line may carry the driver's reason after the verdict.
            EXPECT_EQ(MemoLines().back().rfind("Programming EEPROM... ERROR", 0), 0u) << MemoLines().back();
            if (c.fault == Fault::TooMuchPower) {
                EXPECT_NE(MemoLines().back().find("MaxPower"), std::string::npos) << MemoLines().back();
            }
            EXPECT_EQ(Banner(), "Programming failed");
            EXPECT_EQ(Eeprom(id), old);
            EXPECT_EQ(rows[0].substr(30, 6), "FAIL  ");
            EXPECT_EQ(rows[0].substr(103, 8), "X       ");
            EXPECT_EQ(after.device_resets, before.device_resets);
            if (c.fault == Fault::TooMuchPower)
                EXPECT_EQ(after.eeprom_writes, before.eeprom_writes) << "nothing written";
            else
                EXPECT_GT(after.eeprom_writes, before.eeprom_writes) << "the writes went out and were dropped";
        }
    }

    // 49 characters on a BM (48 fit): refused before a word is written.
    form.reset();
    api.remove_all();
    ChipSpec s;
    s.type = USBEMU_FT232BM;
    const int id = Plug(s);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    const varnel::EepromWords old = Eeprom(id);
    char texts[4][FT_TEXT_BUFFER_SIZE] = {};
    std::snprintf(texts[0], FT_TEXT_BUFFER_SIZE, "%s", std::string(19, 'M').c_str());
    std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", std::string(20, 'D').c_str());
    std::snprintf(texts[3], FT_TEXT_BUFFER_SIZE, "%s", "PB123456AB");
    FT_PROGRAM_DATA record{};
    record.Signature2 = 0xFFFFFFFF;
    record.Version = 2;
    record.VendorId = 0x0403;
    record.ProductId = 0x6001;
    record.Manufacturer = texts[0];
    record.ManufacturerId = texts[1];
    record.Description = texts[2];
    record.SerialNumber = texts[3];
    EXPECT_NE(FT_EE_Program(h, &record), FT_OK);
    FT_Close(h);
    EXPECT_EQ(State(id).eeprom_writes, 0);
    EXPECT_EQ(Eeprom(id), old);
}
