// The EEPROM codec against libftdi's own image builder, hand-checked bytes,
// and round trips of every field.
#include <ftdi.h>

#include "eeprom_image_cases.h"

using namespace eepromimagetest;

namespace {

// Every option libftdi can express switched on, the string space full.
Record Everything(FT_DEVICE chip)
{
    Record r;
    const int space = varnel::EepromStringSpace(chip);
    r.SetTexts(std::string(12, 'M'), std::string(20, 'd'), std::string(space - 32, '7'));
    FT_PROGRAM_DATA& d = r.d;
    d.VendorId = 0x1B3F;
    d.ProductId = 0xFA3C;
    d.MaxPower = 500;
    d.PnP = 1;
    d.SelfPowered = 1;
    d.RemoteWakeup = 1;
    d.IsoIn = d.IsoOut = d.SerNumEnable = d.USBVersionEnable = 1;
    d.USBVersion = 0x0110;
    d.IsoInA = d.IsoOutA = d.PullDownEnable5 = d.SerNumEnable5 = d.USBVersionEnable5 = 1;
    d.USBVersion5 = 0x0110;
    d.AIsHighCurrent = d.BIsHighCurrent = 1;
    d.IFAIsFifoTar = 1;
    d.IFBIsFastSer = 1;
    d.AIsVCP = d.BIsVCP = 1;
    d.UseExtOsc = d.HighDriveIOs = 1;
    d.EndpointSize = 64;
    d.PullDownEnableR = d.SerNumEnableR = 1;
    d.InvertTXD = d.InvertRXD = d.InvertRTS = d.InvertCTS = 1;
    d.InvertDTR = d.InvertDSR = d.InvertDCD = d.InvertRI = 1;
    d.Cbus0 = 0x0A;
    d.Cbus1 = 0x0B;
    d.Cbus2 = 0x0C;
    d.Cbus3 = 0x0C;
    d.Cbus4 = 0x09;
    d.RIsVCP = 1;
    return r;
}

// An odd power, empty texts, the vendor driver on the FT232R.
Record Sparse()
{
    Record r;
    r.d.VendorId = 0x0403;
    r.d.ProductId = 0x6015;
    r.d.MaxPower = 91;
    r.d.EndpointSize = 64;
    return r;
}

ftdi_chip_type LibftdiType(FT_DEVICE chip)
{
    switch (chip) {
    case FT_DEVICE_AM: return TYPE_AM;
    case FT_DEVICE_BM: return TYPE_BM;
    case FT_DEVICE_2232C: return TYPE_2232C;
    default: return TYPE_R;
    }
}

// libftdi's named channel type for the record's mode flags of one channel.
int ChannelType(UCHAR fifo, UCHAR fifoTarget, UCHAR fastSerial)
{
    return fifo ? CHANNEL_IS_FIFO : fifoTarget ? CHANNEL_IS_CPU : fastSerial ? CHANNEL_IS_OPTO : CHANNEL_IS_UART;
}

// libftdi's image builder for the same record. It refuses a context without a
// device handle but sends nothing, so a stand-in handle that is never used
// lets it run; it is taken away again before the context is freed. Returns the
// 64 user words, or nothing when libftdi refuses the record.
std::optional<EepromWords> LibftdiImage(FT_DEVICE chip, const Record& r)
{
    ftdi_context* f = ftdi_new();
    if (!f)
        return std::nullopt;
    static int standIn;
    f->type = LibftdiType(chip);
    f->usb_dev = reinterpret_cast<libusb_device_handle*>(&standIn);
    std::string m = r.manufacturer, p = r.description, s = r.serial;
    EXPECT_EQ(ftdi_eeprom_initdefaults(f, m.data(), p.data(), s.data()), 0);
    const FT_PROGRAM_DATA& d = r.d;
    auto set = [&](ftdi_eeprom_value name, int value) { EXPECT_EQ(ftdi_set_eeprom_value(f, name, value), 0); };
    set(CHIP_TYPE, 0x46);
    set(VENDOR_ID, d.VendorId);
    set(PRODUCT_ID, d.ProductId);
    set(MAX_POWER, d.MaxPower);
    set(SELF_POWERED, d.SelfPowered ? 1 : 0);
    set(REMOTE_WAKEUP, d.RemoteWakeup ? 1 : 0);
    // libftdi calls the byte after the empty descriptor "is_not_pnp"; the
    // vendor's images carry 1 there with PnP on. Only its place is compared.
    set(IS_NOT_PNP, d.PnP ? 1 : 0);
    switch (chip) {
    case FT_DEVICE_BM:
        set(IN_IS_ISOCHRONOUS, d.IsoIn);
        set(OUT_IS_ISOCHRONOUS, d.IsoOut);
        set(USE_SERIAL, d.SerNumEnable);
        set(USE_USB_VERSION, d.USBVersionEnable);
        set(USB_VERSION, d.USBVersion);
        break;
    case FT_DEVICE_2232C:
        set(IN_IS_ISOCHRONOUS, d.IsoInA);
        set(OUT_IS_ISOCHRONOUS, d.IsoOutA);
        set(SUSPEND_PULL_DOWNS, d.PullDownEnable5);
        set(USE_SERIAL, d.SerNumEnable5);
        set(USE_USB_VERSION, d.USBVersionEnable5);
        set(USB_VERSION, d.USBVersion5);
        set(CHANNEL_A_TYPE, ChannelType(d.IFAIsFifo, d.IFAIsFifoTar, d.IFAIsFastSer));
        set(CHANNEL_B_TYPE, ChannelType(d.IFBIsFifo, d.IFBIsFifoTar, d.IFBIsFastSer));
        set(CHANNEL_A_DRIVER, d.AIsVCP ? DRIVER_VCP : 0);
        set(CHANNEL_B_DRIVER, d.BIsVCP ? DRIVER_VCP : 0);
        set(HIGH_CURRENT_A, d.AIsHighCurrent ? HIGH_CURRENT_DRIVE : 0);
        set(HIGH_CURRENT_B, d.BIsHighCurrent ? HIGH_CURRENT_DRIVE : 0);
        break;
    case FT_DEVICE_232R:
        set(SUSPEND_PULL_DOWNS, d.PullDownEnableR);
        set(USE_SERIAL, d.SerNumEnableR);
        set(HIGH_CURRENT, d.HighDriveIOs ? HIGH_CURRENT_DRIVE_R : 0);
        set(EXTERNAL_OSCILLATOR, d.UseExtOsc);
        set(CHANNEL_A_DRIVER, d.RIsVCP ? DRIVER_VCP : 0);
        set(INVERT, (d.InvertTXD ? INVERT_TXD : 0) | (d.InvertRXD ? INVERT_RXD : 0) | (d.InvertRTS ? INVERT_RTS : 0) |
                        (d.InvertCTS ? INVERT_CTS : 0) | (d.InvertDTR ? INVERT_DTR : 0) |
                        (d.InvertDSR ? INVERT_DSR : 0) | (d.InvertDCD ? INVERT_DCD : 0) |
                        (d.InvertRI ? INVERT_RI : 0));
        set(CBUS_FUNCTION_0, d.Cbus0);
        set(CBUS_FUNCTION_1, d.Cbus1);
        set(CBUS_FUNCTION_2, d.Cbus2);
        set(CBUS_FUNCTION_3, d.Cbus3);
        set(CBUS_FUNCTION_4, d.Cbus4);
        break;
    default:
        break;
    }
    const int built = ftdi_eeprom_build(f);
    unsigned char buf[256] = {};
    ftdi_get_eeprom_buf(f, buf, sizeof buf);
    f->usb_dev = nullptr;
    ftdi_free(f);
    if (built < 0)
        return std::nullopt;
    EepromWords words(64);
    for (int i = 0; i < 64; ++i)
        words[i] = static_cast<std::uint16_t>(buf[2 * i] | (buf[2 * i + 1] << 8));
    return words;
}

EepromWords UserWords(const EepromWords& image) { return EepromWords(image.begin(), image.begin() + 64); }

// The record fields and the chips that store them.
enum : unsigned { AM = 1, BM = 2, C2232 = 4, R232 = 8, ALL = 15 };

unsigned ChipBit(FT_DEVICE chip)
{
    switch (chip) {
    case FT_DEVICE_AM: return AM;
    case FT_DEVICE_BM: return BM;
    case FT_DEVICE_2232C: return C2232;
    default: return R232;
    }
}

struct Field {
    const char* name;
    WORD FT_PROGRAM_DATA::*word;
    UCHAR FT_PROGRAM_DATA::*byte;
    unsigned value;
    unsigned chips;
    unsigned Get(const FT_PROGRAM_DATA& d) const { return word ? d.*word : d.*byte; }
    void Set(FT_PROGRAM_DATA& d, unsigned v) const
    {
        if (word)
            d.*word = static_cast<WORD>(v);
        else
            d.*byte = static_cast<UCHAR>(v);
    }
};
#define W(f, v, chips) Field{#f, &FT_PROGRAM_DATA::f, nullptr, v, chips}
#define B(f, v, chips) Field{#f, nullptr, &FT_PROGRAM_DATA::f, v, chips}
const Field kFields[] = {
    W(VendorId, 0x1B3F, ALL), W(ProductId, 0xFA3C, ALL), W(MaxPower, 250, ALL), W(PnP, 1, C2232 | R232),
    W(SelfPowered, 1, ALL), W(RemoteWakeup, 1, ALL),
    B(IsoIn, 1, BM), B(IsoOut, 1, BM), B(PullDownEnable, 1, BM), B(SerNumEnable, 1, BM),
    B(USBVersionEnable, 1, BM), W(USBVersion, 0x0110, BM),
    B(IsoInA, 1, C2232), B(IsoInB, 1, C2232), B(IsoOutA, 1, C2232), B(IsoOutB, 1, C2232),
    B(PullDownEnable5, 1, C2232), B(SerNumEnable5, 1, C2232), B(USBVersionEnable5, 1, C2232),
    W(USBVersion5, 0x0110, C2232), B(AIsHighCurrent, 1, C2232), B(BIsHighCurrent, 1, C2232),
    B(IFAIsFifo, 1, C2232), B(IFAIsFifoTar, 1, C2232), B(IFAIsFastSer, 1, C2232), B(AIsVCP, 1, C2232),
    B(IFBIsFifo, 1, C2232), B(IFBIsFifoTar, 1, C2232), B(IFBIsFastSer, 1, C2232), B(BIsVCP, 1, C2232),
    B(UseExtOsc, 1, R232), B(HighDriveIOs, 1, R232), B(EndpointSize, 8, R232), B(PullDownEnableR, 1, R232),
    B(SerNumEnableR, 1, R232), B(InvertTXD, 1, R232), B(InvertRXD, 1, R232), B(InvertRTS, 1, R232),
    B(InvertCTS, 1, R232), B(InvertDTR, 1, R232), B(InvertDSR, 1, R232), B(InvertDCD, 1, R232),
    B(InvertRI, 1, R232), B(Cbus0, 0x0C, R232), B(Cbus1, 0x0B, R232), B(Cbus2, 0x0A, R232),
    B(Cbus3, 0x09, R232), B(Cbus4, 0x09, R232), B(RIsVCP, 1, R232),
};
#undef W
#undef B

}  // namespace

TEST(EepromImage, SizesPerChip)
{
    EXPECT_EQ(varnel::EepromImageWords(FT_DEVICE_AM), 64);
    EXPECT_EQ(varnel::EepromImageWords(FT_DEVICE_BM), 64);
    EXPECT_EQ(varnel::EepromImageWords(FT_DEVICE_2232C), 64);
    EXPECT_EQ(varnel::EepromImageWords(FT_DEVICE_232R), 128);  // 64 user words, 64 factory words
    for (FT_DEVICE chip : kChips)
        EXPECT_EQ(varnel::EepromUserWords(chip), 64);
    for (FT_DEVICE unknown : {FT_DEVICE(FT_DEVICE_100AX), FT_DEVICE(FT_DEVICE_UNKNOWN), FT_DEVICE(9)}) {
        EXPECT_EQ(varnel::EepromImageWords(unknown), 0);
        std::string why;
        EXPECT_FALSE(EncodeEepromImage(unknown, DefaultProfile().d, {}, &why).has_value());
        EXPECT_NE(why.find("no EEPROM layout"), std::string::npos);
        Record out;
        EXPECT_FALSE(DecodeEepromImage(unknown, EepromWords(64, 0), out.d));
    }
}

// The same record through libftdi's builder and through ours, from a blank
// chip (never programmed: all 0xFFFF; erased to zero; nothing read at all).
TEST(EepromImage, MatchesLibftdiBuilderOnBlankChips)
{
    for (FT_DEVICE chip : kChips) {
        const int words = varnel::EepromImageWords(chip);
        const Record variants[] = {DefaultProfile(), Everything(chip), Sparse()};
        for (size_t v = 0; v < std::size(variants); ++v) {
            SCOPED_TRACE("chip " + std::to_string(chip) + " variant " + std::to_string(v));
            const auto golden = LibftdiImage(chip, variants[v]);
            ASSERT_TRUE(golden.has_value());
            for (const EepromWords& base : {EepromWords(words, 0xFFFF), EepromWords(words, 0), EepromWords()}) {
                const EepromWords ours = Encode(chip, variants[v], base);
                ASSERT_EQ(ours.size(), static_cast<size_t>(words));
                EXPECT_EQ(UserWords(ours), *golden);
            }
        }
    }
}

// libftdi's images decode to the record they were built from.
TEST(EepromImage, DecodesLibftdiImages)
{
    for (FT_DEVICE chip : kChips) {
        const Record variants[] = {DefaultProfile(), Everything(chip), Sparse()};
        for (const Record& in : variants) {
            SCOPED_TRACE("chip " + std::to_string(chip) + " serial '" + in.serial + "'");
            auto golden = LibftdiImage(chip, in);
            ASSERT_TRUE(golden.has_value());
            golden->resize(varnel::EepromImageWords(chip), 0xFFFF);
            Record out;
            std::string why;
            ASSERT_TRUE(DecodeEepromImage(chip, *golden, out.d, &why)) << why;
            EXPECT_STREQ(out.manufacturer, in.manufacturer);
            EXPECT_STREQ(out.description, in.description);
            EXPECT_STREQ(out.serial, in.serial);
            for (const Field& f : kFields) {
                const unsigned expected = (f.chips & ChipBit(chip)) ? f.Get(in.d) : 0;
                EXPECT_EQ(f.Get(out.d), f.name == std::string("MaxPower") ? expected / 2 * 2 : expected) << f.name;
            }
        }
    }
}

// Every FT2232C channel mode on each channel, against the image libftdi builds
// from its named channel type, and back: the byte of the channel holds the
// mode's bit and nothing of the others.
TEST(EepromImage, Ft2232cChannelModesFollowLibftdi)
{
    const struct {
        const char* name;
        int fifo, target, fast;
        std::uint8_t bit;
    } modes[] = {
        {"UART", 0, 0, 0, 0x00},
        {"245 FIFO", 1, 0, 0, 0x01},
        {"fast opto-isolated serial", 0, 0, 1, 0x02},
        {"245 FIFO CPU target", 0, 1, 0, 0x04},
    };
    for (const auto& m : modes) {
        for (int channel = 0; channel < 2; ++channel) {
            SCOPED_TRACE(std::string(m.name) + (channel ? " on B" : " on A"));
            Record r = DefaultProfile();
            r.d.ProductId = 0x6010;
            (channel ? r.d.IFBIsFifo : r.d.IFAIsFifo) = static_cast<UCHAR>(m.fifo);
            (channel ? r.d.IFBIsFifoTar : r.d.IFAIsFifoTar) = static_cast<UCHAR>(m.target);
            (channel ? r.d.IFBIsFastSer : r.d.IFAIsFastSer) = static_cast<UCHAR>(m.fast);
            const auto golden = LibftdiImage(FT_DEVICE_2232C, r);
            ASSERT_TRUE(golden.has_value());
            EXPECT_EQ(Byte(*golden, channel) & 0x07, m.bit) << "libftdi's own layout";
            const EepromWords ours = Encode(FT_DEVICE_2232C, r, EepromWords(64, 0xFFFF));
            EXPECT_EQ(UserWords(ours), *golden);
            EXPECT_EQ(Byte(ours, 1 - channel) & 0x07, 0) << "the other channel stays a UART";

            Record out;
            ASSERT_TRUE(DecodeEepromImage(FT_DEVICE_2232C, *golden, out.d));
            EXPECT_EQ((std::array<int, 6>{out.d.IFAIsFifo, out.d.IFAIsFifoTar, out.d.IFAIsFastSer, out.d.IFBIsFifo,
                                          out.d.IFBIsFifoTar, out.d.IFBIsFastSer}),
                      (channel ? std::array<int, 6>{0, 0, 0, m.fifo, m.target, m.fast}
                               : std::array<int, 6>{m.fifo, m.target, m.fast, 0, 0, 0}));
        }
    }
}

// Each field alone through encode and decode: the chips that store it give it
// back, the others give zero, and no other field moves.
TEST(EepromImage, EveryFieldRoundTrips)
{
    for (FT_DEVICE chip : kChips) {
        for (const Field& f : kFields) {
            SCOPED_TRACE(std::string(f.name) + " on chip " + std::to_string(chip));
            Record in;
            in.SetTexts("Maker", "Board", "AB123456");
            f.Set(in.d, f.value);
            Record out;
            ASSERT_TRUE(DecodeEepromImage(chip, Encode(chip, in), out.d));
            const Record untouched;  // every field as a new record has it (IDs set, the rest zero)
            for (const Field& g : kFields) {
                const bool kept = g.chips & ChipBit(chip);
                EXPECT_EQ(g.Get(out.d), !kept ? 0u : &g == &f ? g.value : g.Get(untouched.d)) << g.name;
            }
            EXPECT_EQ(out.d.Rev4, chip == FT_DEVICE_BM ? 1 : 0);
            EXPECT_EQ(out.d.Rev5, chip == FT_DEVICE_2232C ? 1 : 0);
            EXPECT_EQ(out.d.Signature2, 0xFFFFFFFFu);
            EXPECT_EQ(out.d.Version, 2u);
        }
    }
}

TEST(EepromImage, StringSpaceLimit)
{
    for (FT_DEVICE chip : kChips) {
        const int space = varnel::EepromStringSpace(chip);
        for (int total : {space, space + 1}) {
            // Split three ways, and all in one text.
            const std::string splits[][3] = {
                {std::string(total / 3, 'a'), std::string(total / 3, 'b'), std::string(total - 2 * (total / 3), 'c')},
                {"", std::string(total, 'd'), ""},
            };
            for (const auto& s : splits) {
                Record r = DefaultProfile();
                r.SetTexts(s[0], s[1], s[2]);
                std::string why;
                const auto image = EncodeEepromImage(chip, r.d, {}, &why);
                SCOPED_TRACE("chip " + std::to_string(chip) + " total " + std::to_string(total));
                if (total == space) {
                    ASSERT_TRUE(image.has_value()) << why;
                    Record out;
                    ASSERT_TRUE(DecodeEepromImage(chip, *image, out.d));
                    EXPECT_EQ(std::string(out.manufacturer) + out.description + out.serial, s[0] + s[1] + s[2]);
                } else {
                    EXPECT_FALSE(image.has_value());
                    EXPECT_NE(why.find(std::to_string(total) + " characters"), std::string::npos) << why;
                }
                // libftdi draws the same line for the external EEPROMs (its
                // FT232R limit lets the strings wrap over the image's start).
                if (chip != FT_DEVICE_232R) {
                    EXPECT_EQ(LibftdiImage(chip, r).has_value(), total == space);
                }
            }
        }
    }
    EXPECT_EQ(varnel::EepromStringSpace(FT_DEVICE_AM), 48);
    EXPECT_EQ(varnel::EepromStringSpace(FT_DEVICE_BM), 48);
    EXPECT_EQ(varnel::EepromStringSpace(FT_DEVICE_2232C), 45);
    EXPECT_EQ(varnel::EepromStringSpace(FT_DEVICE_232R), 46);
}

// Programming keeps what the record does not describe: option bits of other
// features, the FT232R's USB version and factory words, and the free space
// after the strings.
TEST(EepromImage, KeepsWhatTheRecordDoesNotDescribe)
{
    EepromWords base = Encode(FT_DEVICE_232R, Everything(FT_DEVICE_232R), EepromWords(128, 0));
    for (int w = 64; w < 128; ++w)
        base[w] = static_cast<std::uint16_t>(0xC000 + w);  // factory area
    SetByte(base, 0x00, Byte(base, 0x00) | 0xF1);     // bits 0 and 4-7: not in the record
    SetByte(base, 0x0A, Byte(base, 0x0A) | 0xF3);
    SetByte(base, 0x0C, 0x10);  // USB 1.10
    SetByte(base, 0x0D, 0x01);
    SetByte(base, 0x17, 0x5A);
    SetByte(base, 0x7C, 0x99);  // free space, past any strings
    Reseal(base);

    const EepromWords image = Encode(FT_DEVICE_232R, DefaultProfile(), base);
    EXPECT_EQ(Byte(image, 0x00), 0xF1 | 0x08);  // options off, D2XX driver
    EXPECT_EQ(Byte(image, 0x0A), 0xF3 | 0x08);  // pull-downs off, serial number on
    EXPECT_EQ(Byte(image, 0x0C), 0x10);
    EXPECT_EQ(Byte(image, 0x0D), 0x01);
    EXPECT_EQ(Byte(image, 0x17), 0x5A);
    EXPECT_EQ(Byte(image, 0x7C), 0x99);
    for (int w = 64; w < 128; ++w) {
        EXPECT_EQ(image[w], 0xC000 + w) << w;
    }

    // The same bytes in an image whose checksum is wrong are not trusted:
    // the chip's defaults take their place; the factory words still stay.
    base[63] ^= 1;
    const EepromWords fresh = Encode(FT_DEVICE_232R, DefaultProfile(), base);
    EXPECT_EQ(Byte(fresh, 0x00), 0x08);
    EXPECT_EQ(Byte(fresh, 0x0C), 0x00);
    EXPECT_EQ(Byte(fresh, 0x0D), 0x02);
    EXPECT_EQ(Byte(fresh, 0x17), 0x00);
    EXPECT_EQ(fresh[100], 0xC000 + 100);

    std::string why;
    EXPECT_FALSE(EncodeEepromImage(FT_DEVICE_232R, DefaultProfile().d, EepromWords(64, 0), &why).has_value());
    EXPECT_NE(why.find("64 words"), std::string::npos) << why;
}
