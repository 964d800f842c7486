// The EEPROM codec's images byte by byte: texts, power, CBUS, the checksum,
// hand-checked bytes, and what it refuses.
#include "eeprom_image_cases.h"

using namespace eepromimagetest;

TEST(EepromImage, TextsRoundTripIntoTheCallersBuffers)
{
    struct Case {
        const char *m, *d, *s, *id;
    };
    const Case cases[] = {
        {"FTDI", "USB Serial Converter", "FT000001", "FT"},
        {"Caf\xE9", "\xB0" "C sensor", "ABCD1A2B3C", "ABCD"},  // 8-bit characters and a four-letter ID
        {"", "", "", ""},
        {"M", "D", "1A2B3C", ""},  // six digits alone: no manufacturer ID
    };
    for (FT_DEVICE chip : kChips) {
        for (const Case& c : cases) {
            Record in = DefaultProfile();
            in.SetTexts(c.m, c.d, c.s);
            Record out;
            std::memset(out.manufacturerId, 'x', sizeof out.manufacturerId);
            ASSERT_TRUE(DecodeEepromImage(chip, Encode(chip, in), out.d));
            EXPECT_STREQ(out.manufacturer, c.m);
            EXPECT_STREQ(out.description, c.d);
            EXPECT_STREQ(out.serial, c.s);
            EXPECT_STREQ(out.manufacturerId, c.id);
            EXPECT_EQ(out.manufacturerId[std::strlen(c.id) + 1], 'x') << "written past the text's end";
            EXPECT_EQ(out.d.Manufacturer, out.manufacturer);  // the pointers stay
        }
    }
    // Null text pointers: encoded as empty texts, skipped on decode.
    Record in = DefaultProfile();
    in.d.Description = nullptr;
    const EepromWords image = Encode(FT_DEVICE_232R, in);
    EXPECT_EQ(Byte(image, 0x11), 2);  // an empty descriptor
    Record out;
    out.d.ManufacturerId = nullptr;
    ASSERT_TRUE(DecodeEepromImage(FT_DEVICE_232R, image, out.d));
    EXPECT_STREQ(out.serial, "FT000001");
}

TEST(EepromImage, PowerIsStoredInTwoMilliampUnits)
{
    const struct {
        WORD mA;
        int stored;  // byte 0x09, -1: refused
    } cases[] = {{0, 0}, {1, 0}, {44, 22}, {91, 45}, {100, 50}, {499, 249}, {500, 250}, {501, -1}, {0xFFFF, -1}};
    for (FT_DEVICE chip : kChips) {
        for (const auto& c : cases) {
            Record r = DefaultProfile();
            r.d.MaxPower = c.mA;
            std::string why;
            const auto image = EncodeEepromImage(chip, r.d, {}, &why);
            if (c.stored < 0) {
                EXPECT_FALSE(image.has_value()) << c.mA;
                EXPECT_NE(why.find("MaxPower"), std::string::npos);
                continue;
            }
            ASSERT_TRUE(image.has_value()) << c.mA;
            EXPECT_EQ(Byte(*image, 0x09), c.stored) << c.mA;
            Record out;
            ASSERT_TRUE(DecodeEepromImage(chip, *image, out.d));
            EXPECT_EQ(out.d.MaxPower, c.stored * 2);
        }
    }
}

TEST(EepromImage, CbusNibbles)
{
    Record r = DefaultProfile();
    r.d.Cbus0 = 0x1;
    r.d.Cbus1 = 0x2;
    r.d.Cbus2 = 0x3;
    r.d.Cbus3 = 0x4;
    r.d.Cbus4 = 0x5;
    EepromWords base(128, 0xFFFF);
    base = Encode(FT_DEVICE_232R, DefaultProfile(), base);
    SetByte(base, 0x16, 0xA0);  // the high nibble after CBUS4 is not ours
    Reseal(base);
    const EepromWords image = Encode(FT_DEVICE_232R, r, base);
    EXPECT_EQ(Byte(image, 0x14), 0x21);
    EXPECT_EQ(Byte(image, 0x15), 0x43);
    EXPECT_EQ(Byte(image, 0x16), 0xA5);

    // Functions 0-12 on CBUS0-3, 0-9 on CBUS4: the highest is taken, one more refused.
    UCHAR FT_PROGRAM_DATA::*const pins[] = {&FT_PROGRAM_DATA::Cbus0, &FT_PROGRAM_DATA::Cbus1, &FT_PROGRAM_DATA::Cbus2,
                                            &FT_PROGRAM_DATA::Cbus3, &FT_PROGRAM_DATA::Cbus4};
    for (int i = 0; i < 5; ++i) {
        const UCHAR highest = i < 4 ? 0x0C : 0x09;
        Record good = DefaultProfile();
        good.d.*pins[i] = highest;
        Record out;
        ASSERT_TRUE(DecodeEepromImage(FT_DEVICE_232R, Encode(FT_DEVICE_232R, good), out.d));
        EXPECT_EQ(out.d.*pins[i], highest);

        Record bad = DefaultProfile();
        bad.d.*pins[i] = highest + 1;
        std::string why;
        EXPECT_FALSE(EncodeEepromImage(FT_DEVICE_232R, bad.d, {}, &why).has_value()) << i;
        EXPECT_NE(why.find("Cbus" + std::to_string(i)), std::string::npos) << why;
        // Other chips have no CBUS pins: the value is not looked at.
        EXPECT_TRUE(EncodeEepromImage(FT_DEVICE_BM, bad.d).has_value());
    }
}

TEST(EepromImage, ChecksumCoversEveryUserWordAndNothingElse)
{
    // Hand-worked: over 63 zero words the seed 0xAAAA is only rotated, an odd
    // number of times.
    EXPECT_EQ(varnel::EepromChecksum(EepromWords(64, 0), 64), 0x5555);

    const EepromWords image = Encode(FT_DEVICE_232R, DefaultProfile(), EepromWords(128, 0x1234));
    EXPECT_EQ(image[63], varnel::EepromChecksum(image, 64));
    Record out;
    for (int word = 0; word < 128; ++word) {
        for (int bit : {0, 7, 15}) {
            EepromWords flipped = image;
            flipped[word] ^= static_cast<std::uint16_t>(1u << bit);
            std::string why;
            EXPECT_EQ(DecodeEepromImage(FT_DEVICE_232R, flipped, out.d, &why), word >= 64)
                << "word " << word << " bit " << bit;
            if (word < 64) {
                EXPECT_NE(why.find("checksum"), std::string::npos);
            }
        }
    }
}

TEST(EepromImage, BlankOrCorruptImagesDoNotDecode)
{
    Record out = DefaultProfile();
    for (const EepromWords& image : {EepromWords(64, 0xFFFF), EepromWords(64, 0), EepromWords(10, 0)}) {
        std::string why;
        EXPECT_FALSE(DecodeEepromImage(FT_DEVICE_BM, image, out.d, &why));
        EXPECT_FALSE(why.empty());
    }
    // A string pointer past the checksum, with a checksum that matches.
    EepromWords image = Encode(FT_DEVICE_BM, DefaultProfile());
    SetByte(image, 0x12, 0x80 | 0x7C);
    Reseal(image);
    std::string why;
    EXPECT_FALSE(DecodeEepromImage(FT_DEVICE_BM, image, out.d, &why));
    EXPECT_NE(why.find("outside"), std::string::npos);
    // The record is left as it was.
    EXPECT_STREQ(out.serial, "FT000001");
    EXPECT_EQ(out.d.MaxPower, 44);
}

// Bytes worked out by hand from the layout, for an FT2232C with the options
// libftdi cannot express (channel B isochronous endpoints) and both channels'
// options.
TEST(EepromImage, HandCheckedFt2232cImage)
{
    Record r;
    r.SetTexts("Ab", "Q", "Z9");
    r.d.VendorId = 0x0403;
    r.d.ProductId = 0x6010;
    r.d.RemoteWakeup = 1;
    r.d.MaxPower = 100;
    r.d.PnP = 1;
    r.d.IsoInB = 1;
    r.d.IsoOutB = 1;
    r.d.SerNumEnable5 = 1;
    r.d.USBVersion5 = 0x0200;
    r.d.AIsVCP = 1;
    r.d.BIsHighCurrent = 1;
    r.d.IFBIsFastSer = 1;
    const std::uint8_t expected[] = {
        0x08, 0x12,                    // A: VCP; B: high current, fast serial
        0x03, 0x04, 0x10, 0x60,        // 0403:6010
        0x00, 0x05,                    // release 5.00
        0xA0, 0x32,                    // bus powered, remote wake-up; 100 mA
        0x68, 0x00,                    // serial number, B in and out isochronous
        0x00, 0x02,                    // USB 2.00
        0x96, 0x06, 0x9C, 0x04, 0xA0, 0x06,  // string pointers and lengths
        0x46, 0x00,                    // 93C46
        0x06, 0x03, 'A', 0, 'b', 0,    // "Ab"
        0x04, 0x03, 'Q', 0,            // "Q"
        0x06, 0x03, 'Z', 0, '9', 0,    // "Z9"
        0x02, 0x03, 0x01,              // empty descriptor, PnP on
    };
    const EepromWords image = Encode(FT_DEVICE_2232C, r, EepromWords(64, 0xFFFF));
    for (int a = 0; a < 0x7E; ++a)
        EXPECT_EQ(Byte(image, a), a < static_cast<int>(sizeof expected) ? expected[a] : 0) << "byte " << a;
    EXPECT_EQ(image[63], varnel::EepromChecksum(image, 64));

    // BM: the suspend pull-downs bit, which libftdi does not write for this chip.
    Record bm;
    bm.d.PullDownEnable = 1;
    EXPECT_EQ(Byte(Encode(FT_DEVICE_BM, bm), 0x0A), 0x04);
    // FT232R: endpoint size in byte 1, driver bit clear for the virtual COM port.
    Record rr;
    rr.d.EndpointSize = 8;
    rr.d.RIsVCP = 1;
    EXPECT_EQ(Byte(Encode(FT_DEVICE_232R, rr), 0x00), 0x00);
    EXPECT_EQ(Byte(Encode(FT_DEVICE_232R, rr), 0x01), 0x08);
}

TEST(EepromImage, RefusalsNameTheirReason)
{
    struct Case {
        const char* what;
        FT_DEVICE chip;
        std::function<void(Record&)> change;
        const char* reason;
    };
    const Case cases[] = {
        {"texts beyond the string space", FT_DEVICE_232R,
         [](Record& r) { r.SetTexts(std::string(12, 'M'), std::string(30, 'd'), "FT123456789"); },
         "manufacturer, description and serial need 53 characters, the chip holds 46"},
        {"too much power", FT_DEVICE_BM, [](Record& r) { r.d.MaxPower = 9999; },
         "MaxPower 9999 mA is above the 500 mA a USB device may draw"},
        {"no CBUS function", FT_DEVICE_232R, [](Record& r) { r.d.Cbus2 = 99; },
         "Cbus2 value 99 is not a function of the pin (0-12)"},
        {"vendor ID 0", FT_DEVICE_232R, [](Record& r) { r.d.VendorId = 0; },
         "VID 0 is not an ID a board can be found by"},
        {"product ID 0", FT_DEVICE_AM, [](Record& r) { r.d.ProductId = 0; },
         "PID 0 is not an ID a board can be found by"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Record r = DefaultProfile();
        c.change(r);
        std::string why;
        EXPECT_FALSE(EncodeEepromImage(c.chip, r.d, {}, &why).has_value());
        EXPECT_EQ(why, c.reason);
    }
}

TEST(EepromImage, AZeroCodeUnitEndsAString)
{
    for (FT_DEVICE chip : kChips) {
        SCOPED_TRACE(chip);
        Record in = DefaultProfile();
        in.SetTexts("FTDI", "USB Serial Converter", "FTDI123456");
        EepromWords image = Encode(chip, in);
        // The serial number's descriptor holds "FTDI" and six zero units.
        const int serial = Byte(image, 0x12) & 0x7F;
        for (int unit = 4; unit < 10; ++unit)
            SetByte(image, serial + 2 + 2 * unit, 0);
        // The manufacturer's second unit is zero: what follows it is no text.
        const int manufacturer = Byte(image, 0x0E) & 0x7F;
        SetByte(image, manufacturer + 2 + 2 * 1, 0);
        Reseal(image);

        Record out;
        ASSERT_TRUE(DecodeEepromImage(chip, image, out.d));
        EXPECT_STREQ(out.serial, "FTDI");
        EXPECT_STREQ(out.manufacturerId, "") << "a serial of four characters carries no ID";
        EXPECT_STREQ(out.manufacturer, "F");
    }
}

TEST(EepromImage, RecordTextsAreCutWhereACharacterEnds)
{
    struct Case {
        std::string text;
        std::size_t capacity;
        std::string expected;
    };
    const Case cases[] = {
        {"ABC\xC3\xA9", 5, "ABC"},                 // two-byte sequence cut after its lead
        {"ABC\xC3\xA9", 6, "ABC\xC3\xA9"},         // fits whole
        {"AB\xE2\x82\xAC", 5, "AB"},               // three-byte sequence cut after two
        {"A\xF0\x9F\x98\x80Z", 5, "A"},            // four-byte sequence cut after three
        {"A\xF0\x9F\x98\x80Z", 6, "A\xF0\x9F\x98\x80"},
        {"Caf\xE9 au lait", 5, "Caf\xE9"},           // 8-bit text: every byte is a character
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80"},   // stray continuation bytes likewise
    };
    for (const Case& c : cases) {
        char buffer[16];
        std::memset(buffer, 'z', sizeof buffer);
        varnel::CopyText(buffer, c.capacity, c.text);
        EXPECT_EQ(std::string(buffer), c.expected) << c.capacity;
    }
}
