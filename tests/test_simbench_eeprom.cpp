// The simulated bench's EEPROMs: what a board holds when plugged, and what
// FT_EE_Program leaves in it.
#include "simbench_fixture.h"

using namespace simbenchtest;

namespace {

namespace {

// A record for FT_EE_Program with its texts in `texts`.
struct EepromRecord {
    char texts[4][FT_TEXT_BUFFER_SIZE] = {};
    FT_PROGRAM_DATA data{};

    EepromRecord()
    {
        data.Signature2 = 0xFFFFFFFF;
        data.Version = 2;
        PointAtTexts();
    }
    // A copy points at its own texts.
    EepromRecord(const EepromRecord& o) : data(o.data)
    {
        std::memcpy(texts, o.texts, sizeof texts);
        PointAtTexts();
    }
    void PointAtTexts()
    {
        data.Manufacturer = texts[0];
        data.ManufacturerId = texts[1];
        data.Description = texts[2];
        data.SerialNumber = texts[3];
    }
    EepromRecord& operator=(const EepromRecord&) = delete;
    void SetTexts(const std::string& manufacturer, const std::string& id, const std::string& description,
                  const std::string& serial)
    {
        std::snprintf(texts[0], FT_TEXT_BUFFER_SIZE, "%s", manufacturer.c_str());
        std::snprintf(texts[1], FT_TEXT_BUFFER_SIZE, "%s", id.c_str());
        std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", description.c_str());
        std::snprintf(texts[3], FT_TEXT_BUFFER_SIZE, "%s", serial.c_str());
    }
};

}  // namespace

// Chips without an EEPROM layout (FT100AX, codes the station does not know)
// keep the record as it was programmed, every field and text.
TEST_F(SimBenchTest, EepromOfAChipWithoutLayoutReadsBackExactlyWhatWasProgrammed)
{
    EepromRecord w;
    // Every byte of the record gets a distinct value, texts aside.
    auto* raw = reinterpret_cast<unsigned char*>(&w.data);
    for (std::size_t i = offsetof(FT_PROGRAM_DATA, VendorId); i < sizeof w.data; ++i)
        raw[i] = static_cast<unsigned char>(i * 7 + 1);
    w.PointAtTexts();
    w.SetTexts("Varnel Werke", "VW", std::string(79, 'd'), "VW0A1B2C");

    int index = 0;
    for (const FT_DEVICE chip : std::array<FT_DEVICE, 3>{FT_DEVICE_100AX, FT_DEVICE_UNKNOWN, 77}) {
        SCOPED_TRACE(chip);
        BoardConfig config;
        config.chipType = chip;
        const int plain = bench.Plug(config);
        ++index;
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);
        ASSERT_EQ(FT_Open(index, &usb), FT_OK);
        ASSERT_EQ(FT_EE_Program(usb, &w.data), FT_OK);

        char back[4][FT_TEXT_BUFFER_SIZE];
        std::memset(back, 'x', sizeof back);
        FT_PROGRAM_DATA r{};
        r.Signature2 = 0xFFFFFFFF;
        r.Version = 2;
        r.Manufacturer = back[0];
        r.ManufacturerId = back[1];
        r.Description = back[2];
        r.SerialNumber = back[3];
        ASSERT_EQ(FT_EE_Read(usb, &r), FT_OK);
        // Fields only: the padding after the last one is no part of the record.
        constexpr std::size_t kFieldsEnd = offsetof(FT_PROGRAM_DATA, RIsVCP) + sizeof w.data.RIsVCP;
        EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&r) + offsetof(FT_PROGRAM_DATA, MaxPower),
                              reinterpret_cast<const char*>(&w.data) + offsetof(FT_PROGRAM_DATA, MaxPower),
                              kFieldsEnd - offsetof(FT_PROGRAM_DATA, MaxPower)),
                  0);
        EXPECT_EQ(r.VendorId, w.data.VendorId);
        EXPECT_EQ(r.ProductId, w.data.ProductId);
        EXPECT_EQ(r.Manufacturer, back[0]) << "the caller's buffers stay";
        for (int i = 0; i < 4; ++i)
            EXPECT_STREQ(back[i], w.texts[i]);

        FT_DEVICE type = 0;
        DWORD id = 0;
        char serial[16], desc[64];
        ASSERT_EQ(FT_GetDeviceInfo(usb, &type, &id, serial, desc, nullptr), FT_OK);
        EXPECT_EQ(type, chip);
        EXPECT_EQ(id, (DWORD{w.data.VendorId} << 16) | w.data.ProductId);
        EXPECT_STREQ(serial, "VW0A1B2C");
        EXPECT_EQ(std::string(desc), std::string(63, 'd'));

        // Null text pointers: the numbers come, the texts are skipped.
        FT_PROGRAM_DATA bare{};
        bare.Signature2 = 0xFFFFFFFF;
        bare.Version = 2;
        ASSERT_EQ(FT_EE_Read(usb, &bare), FT_OK);
        EXPECT_EQ(bare.VendorId, w.data.VendorId);

        // A record with a wrong header is refused either way.
        for (auto spoil : {+[](FT_PROGRAM_DATA& d) { d.Signature1 = 1; }, +[](FT_PROGRAM_DATA& d) { d.Signature2 = 0; },
                           +[](FT_PROGRAM_DATA& d) { d.Version = 1; }}) {
            FT_PROGRAM_DATA bad = w.data;
            spoil(bad);
            EXPECT_EQ(FT_EE_Program(usb, &bad), FT_INVALID_PARAMETER);
            EXPECT_EQ(FT_EE_Read(usb, &bad), FT_INVALID_PARAMETER);
        }
        EXPECT_EQ(bench.Board(plain).config.eeprom.serialNumber, "VW0A1B2C");
        EXPECT_EQ(bench.Board(plain).config.eeprom.description, std::string(79, 'd'));
        FT_Close(usb);
        usb = nullptr;
    }
}

// An FT232R (the fixture's board) keeps an image: a program and a read go
// through it, so the board gives back what the chip stores and refuses, with
// nothing changed, what the chip cannot hold.
TEST_F(SimBenchTest, EepromOfAChipWithALayoutGoesThroughItsImage)
{
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    auto read = [&] {
        auto r = std::make_unique<EepromRecord>();
        std::memset(r->texts, 'x', sizeof r->texts);
        EXPECT_EQ(FT_EE_Read(usb, &r->data), FT_OK);
        return r;
    };

    EepromRecord w;
    w.SetTexts("Varnel Werke", "XYZ", "RX-40 Serial Adapter", "VW0A1B2C");  // 40 of 46 characters
    w.data.VendorId = 0x0403;
    w.data.ProductId = 0xFA3C;
    w.data.MaxPower = 91;  // stored in 2 mA steps
    w.data.PnP = 7;
    w.data.RemoteWakeup = 1;
    w.data.SerNumEnableR = 1;
    w.data.RIsVCP = 1;
    w.data.InvertRXD = 1;
    w.data.EndpointSize = 64;
    w.data.Cbus0 = 1;
    w.data.Cbus1 = 2;
    w.data.Cbus2 = 3;
    w.data.Cbus3 = 12;
    w.data.Cbus4 = 9;
    w.data.Rev4 = 1;  // fields of other chips
    w.data.IsoIn = 1;
    w.data.AIsVCP = 1;
    w.data.USBVersion = 0x0110;
    ASSERT_EQ(FT_EE_Program(usb, &w.data), FT_OK);

    const auto r = read();
    EXPECT_STREQ(r->texts[0], "Varnel Werke");
    EXPECT_STREQ(r->texts[1], "VW") << "the ID is not stored: the serial number without its last six characters";
    EXPECT_STREQ(r->texts[2], "RX-40 Serial Adapter");
    EXPECT_STREQ(r->texts[3], "VW0A1B2C");
    const FT_PROGRAM_DATA& d = r->data;
    EXPECT_EQ(d.ProductId, 0xFA3C);
    EXPECT_EQ(d.MaxPower, 90);
    EXPECT_EQ(d.PnP, 1);
    EXPECT_EQ(d.RemoteWakeup, 1);
    EXPECT_EQ(d.SerNumEnableR, 1);
    EXPECT_EQ(d.RIsVCP, 1);
    EXPECT_EQ(d.InvertRXD, 1);
    EXPECT_EQ(d.InvertTXD, 0);
    EXPECT_EQ(d.EndpointSize, 64);
    EXPECT_EQ((std::array<int, 5>{d.Cbus0, d.Cbus1, d.Cbus2, d.Cbus3, d.Cbus4}), (std::array<int, 5>{1, 2, 3, 12, 9}));
    EXPECT_EQ((std::array<int, 4>{d.Rev4, d.IsoIn, d.AIsVCP, d.USBVersion}), (std::array<int, 4>{0, 0, 0, 0}));
    // The bench shows the chip as a read gives it.
    const varnel::sim::EepromContents& shown = bench.Board(board).config.eeprom;
    EXPECT_EQ(shown.manufacturerId, "VW");
    EXPECT_EQ(shown.data.MaxPower, 90);
    EXPECT_EQ(shown.data.Rev4, 0);

    // What the chip cannot hold is refused and leaves the EEPROM as it was;
    // texts that fill the string space exactly are taken.
    const struct {
        const char* what;
        void (*change)(EepromRecord&);
        FT_STATUS status;
    } cases[] = {
        {"texts over the 46 characters", [](EepromRecord& e) { std::strcpy(e.texts[2], "RX-40 Serial Adapter 1234567"); },
         FT_INVALID_PARAMETER},
        {"over 500 mA", [](EepromRecord& e) { e.data.MaxPower = 502; }, FT_INVALID_PARAMETER},
        {"no function 10 on CBUS4", [](EepromRecord& e) { e.data.Cbus4 = 10; }, FT_INVALID_PARAMETER},
        {"texts of exactly 46 characters", [](EepromRecord& e) { std::strcpy(e.texts[2], "RX-40 Serial Adapter 12345"); },
         FT_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = read();
        EepromRecord changed(w);
        c.change(changed);
        EXPECT_EQ(FT_EE_Program(usb, &changed.data), c.status);
        const auto after = read();
        if (c.status != FT_OK) {
            EXPECT_EQ(std::memcmp(&after->texts, &before->texts, sizeof before->texts), 0);
            EXPECT_EQ(after->data.MaxPower, before->data.MaxPower);
            EXPECT_EQ(after->data.Cbus4, before->data.Cbus4);
        } else {
            EXPECT_STREQ(after->texts[2], changed.texts[2]);
        }
        EXPECT_EQ(bench.Board(board).config.eeprom.description, after->texts[2]);
    }
}

// The configured contents are programmed at plug time: each layout reads back
// its own fields of the default profile; contents the chip cannot hold leave
// it blank until the station programs it.
TEST_F(SimBenchTest, PluggedBoardsStartWithTheirContentsAsTheChipHoldsThem)
{
    const struct {
        FT_DEVICE chip;
        int pnp, cbus4, endpointSize, rev4, rev5;
    } chips[] = {
        {FT_DEVICE_AM, 0, 0, 0, 0, 0},
        {FT_DEVICE_BM, 0, 0, 0, 1, 0},
        {FT_DEVICE_2232C, 1, 0, 0, 0, 1},
        {FT_DEVICE_232R, 1, 5, 64, 0, 0},
    };
    for (const auto& c : chips) {
        SCOPED_TRACE(c.chip);
        BoardConfig config;
        config.chipType = c.chip;
        config.eeprom.manufacturerId = "QQ";
        const varnel::sim::EepromContents& e = bench.Board(bench.Plug(config)).config.eeprom;
        EXPECT_EQ(e.manufacturer, "FTDI");
        EXPECT_EQ(e.manufacturerId, "FT");
        EXPECT_EQ(e.serialNumber, "FT000001");
        EXPECT_EQ(e.data.MaxPower, 44);
        EXPECT_EQ((std::array<int, 5>{e.data.PnP, e.data.Cbus4, e.data.EndpointSize, e.data.Rev4, e.data.Rev5}),
                  (std::array<int, 5>{c.pnp, c.cbus4, c.endpointSize, c.rev4, c.rev5}));
    }

    BoardConfig tooLong;
    tooLong.eeprom.description = std::string(60, 'd');
    const int blank = bench.Plug(tooLong);
    EXPECT_EQ(bench.Board(blank).config.eeprom.serialNumber, "");
    DWORD n = 0;
    FT_CreateDeviceInfoList(&n);
    ASSERT_EQ(n, 6u);
    ASSERT_EQ(FT_Open(5, &usb), FT_OK);
    EepromRecord r;
    EXPECT_EQ(FT_EE_Read(usb, &r.data), FT_EEPROM_NOT_PROGRAMMED);
    r.SetTexts("FTDI", "FT", "USB Serial Converter", "FT000002");
    r.data.MaxPower = 100;
    r.data.VendorId = 0x0403;
    r.data.ProductId = 0x6001;
    ASSERT_EQ(FT_EE_Program(usb, &r.data), FT_OK);
    EXPECT_EQ(FT_EE_Read(usb, &r.data), FT_OK);
    EXPECT_EQ(bench.Board(blank).config.eeprom.serialNumber, "FT000002");
}

}  // namespace
