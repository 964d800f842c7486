// The FTDI chip emulator checked through plain libftdi1 and libusb calls, as
// a real board would answer them. Runs with libvarnel-ptyshim.so and
// libvarnel-usbemu.so in LD_PRELOAD (see tests/CMakeLists.txt).

#include "usbemu_fixture.h"

// The AddressSanitizer runtime looks this function up by name when it starts, so the defaults
// apply without an environment variable. Nothing in the program calls it, which is why it needs
// the used attribute and default visibility: otherwise it could be dropped or hidden from the
// runtime. With these options a leak fails the run and an error ends in abort().
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1";
}
// Works like the hook above, for UndefinedBehaviorSanitizer. Without halt_on_error=1 the runtime
// would print its report and let the test go on to pass.
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

using namespace usbemutest;

namespace {

// Each row is plugged once, then read back through both libusb and libftdi, so the descriptors and
// the strings must agree with the same row. The FT232BM appears twice because its blank form
// reports another release number (0x0200, not 0x0400) and falls back to default strings.
TEST_F(UsbEmu, ChipsEnumerateWithTheirDescriptorsAndPlaceOnTheBus)
{
    const struct {
        int type;
        const char* serial;  // null: blank EEPROM
        uint16_t vid, pid, bcd;
        int interfaces;
        const char* manufacturer;
        const char* product;
    } cases[] = {
        {USBEMU_FT232R, "EMU00001", 0x0403, 0x6001, 0x0600, 1, "Varnel", "RX-40"},
        {USBEMU_FT232BM, "EMU00002", 0x0403, 0x6001, 0x0400, 1, "Varnel", "RX-40"},
        {USBEMU_FT232BM, nullptr, 0x0403, 0x6001, 0x0200, 1, "FTDI", "USB <-> Serial"},
        {USBEMU_FT232AM, "EMU00003", 0x0403, 0x6001, 0x0200, 1, "Varnel", "RX-40"},
        {USBEMU_FT2232C, "EMU00004", 0x1234, 0x5678, 0x0500, 2, "Varnel", "RX-40"},
    };
    std::vector<int> ids;
    // Ports count down while the index counts up: case 0 sits at port 10 and case 4 at port 6. A
    // chip placed by its plug order would fail the port check below.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        ids.push_back(Plug(cases[i].type, nullptr, cases[i].serial, cases[i].vid, cases[i].pid, "RX-40", 0,
                           static_cast<uint8_t>(10 - i)));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        libusb_device* dev = Find(usb, ids[i]);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor d{};
        ASSERT_EQ(libusb_get_device_descriptor(dev, &d), 0);
        EXPECT_EQ(d.idVendor, cases[i].vid);
        EXPECT_EQ(d.idProduct, cases[i].pid);
        EXPECT_EQ(d.bcdDevice, cases[i].bcd);
        // A string index of 0 means that the device has no such string, which is expected of the
        // blank row alone.
        EXPECT_EQ(d.iSerialNumber != 0, cases[i].serial != nullptr);
        uint8_t ports[8];
        ASSERT_EQ(libusb_get_port_numbers(dev, ports, 8), 1);
        EXPECT_EQ(ports[0], 10 - i);
        EXPECT_EQ(libusb_get_bus_number(dev), 1);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0);
        EXPECT_EQ(config->bNumInterfaces, cases[i].interfaces);
        // Looks at the last interface, so the FT2232C is checked on interface 1 and the
        // one-interface chips on interface 0.
        EXPECT_EQ(config->interface[cases[i].interfaces - 1].altsetting[0].endpoint[0].wMaxPacketSize, 64);
        libusb_free_config_descriptor(config);

        ftdi_context* f = ftdi_new();
        char manufacturer[64], product[64], serial[64];
        serial[0] = 0;  // libftdi fails on a serial number the chip does not have
        EXPECT_EQ(ftdi_usb_get_strings(f, dev, manufacturer, 64, product, 64, cases[i].serial ? serial : nullptr, 64),
                  0);
        EXPECT_STREQ(manufacturer, cases[i].manufacturer);
        EXPECT_STREQ(product, cases[i].product);
        // For the blank chip the buffer was not handed to libftdi, so it still holds the empty
        // string set before the call.
        EXPECT_STREQ(serial, cases[i].serial ? cases[i].serial : "");
        ftdi_free(f);
        // Find returns a device with a reference held for the caller, so each successful lookup
        // needs its own unref.
        libusb_unref_device(dev);
    }

    // libftdi's own search finds the chips with the vendor's IDs, or the IDs asked for.
    ftdi_context* f = ftdi_new();
    ftdis.push_back(f);
    ftdi_device_list* list = nullptr;
    // Zero for both IDs makes libftdi search for its built-in list of FTDI IDs. Four of the five
    // rows use 0x0403:0x6001; the FT2232C at 0x1234:0x5678 is found by the explicit search that
    // follows.
    EXPECT_EQ(ftdi_usb_find_all(f, &list, 0, 0), 4);
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_find_all(f, &list, 0x1234, 0x5678), 1);
    ftdi_list_free(&list);

    // Pulled out, a chip leaves the list; plugged in again it comes back elsewhere on the bus.
    const uint8_t address = State(ids[0]).address;
    // The id stays valid while the chip is out, so the same number serves for the replug and the
    // lookups after it. The address does not survive, and that is what tells a new enumeration
    // from the old one.
    ASSERT_EQ(api.unplug(ids[0]), 0);
    EXPECT_EQ(Find(usb, ids[0]), nullptr);
    EXPECT_EQ(ftdi_usb_find_all(f, &list, 0, 0), 3);
    ftdi_list_free(&list);
    ASSERT_EQ(api.replug(ids[0]), 0);
    EXPECT_NE(State(ids[0]).address, address);
    libusb_device* back = Find(usb, ids[0]);
    EXPECT_NE(back, nullptr);
    libusb_unref_device(back);
}

// The FT2232C has two interfaces, each with its own kernel driver and claim, so the test can show
// that opening or closing one leaves the other as it was.
TEST_F(UsbEmu, KernelDriverIsDetachedWhileOpenAndClaimsAreExclusive)
{
    const int id = Plug(USBEMU_FT2232C);
    EXPECT_EQ(State(id).kernel_driver[0], 1);

    ftdi_context* a = Open(id, INTERFACE_A);
    EXPECT_EQ(State(id).kernel_driver[0], 0);
    EXPECT_EQ(State(id).kernel_driver[1], 1);
    EXPECT_EQ(State(id).claimed[0], 1);
    ftdi_context* b = Open(id, INTERFACE_B);  // the other interface is free
    EXPECT_EQ(State(id).claimed[1], 1);

    // Passing rc asks Open for libftdi's result, as failure is the expected outcome here. libftdi
    // returns -5 when it cannot claim the interface.
    int rc = 0;
    Open(id, INTERFACE_A, &rc);
    EXPECT_EQ(rc, -5) << "a second claim of a held interface";

    // Re-attached on release when asked to, left detached otherwise.
    EXPECT_EQ(ftdi_usb_close(a), 0);
    // Interface B is still open at this point, so the driver comes back per interface and not when
    // the last handle closes.
    EXPECT_EQ(State(id).kernel_driver[0], 1);
    EXPECT_EQ(State(id).claimed[0], 0);
    EXPECT_EQ(ftdi_usb_close(b), 0);
    // AUTO_DETACH_SIO_MODULE detaches the driver on opening but does not restore it on closing,
    // unlike the opens above that name no mode.
    ftdi_context* c = Open(id, INTERFACE_A, nullptr, AUTO_DETACH_SIO_MODULE);
    EXPECT_EQ(ftdi_usb_close(c), 0);
    EXPECT_EQ(State(id).kernel_driver[0], 0);

    // Another program holding the device: the claim fails.
    ASSERT_EQ(api.fault(id, USBEMU_HELD, 1), 0);
    Open(id, INTERFACE_A, &rc);
    EXPECT_EQ(rc, -5);
    ASSERT_EQ(api.fault(id, USBEMU_HELD, 0), 0);
    // The same open succeeds once the fault is off, which ties the -5 before it to the fault and
    // not to a claim left over from earlier steps.
    Open(id, INTERFACE_A, &rc);
    EXPECT_EQ(rc, 0);
}

TEST_F(UsbEmu, EepromWordsReadWriteEraseOnEachPart)
{
    const struct {
        int type;
        int partWords;  // addresses wrap at the part's size
        int writable;   // words below this take writes (after the wrap)
    } cases[] = {
        {USBEMU_FT232BM, 64, 64},
        {USBEMU_FT2232C, 256, 256},
        {USBEMU_FT232R, 128, 64},  // factory words above 64
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        const int id = Plug(k.type, nullptr, "EMU0E001", 0x0403, 0, "RX-40", k.partWords == 256 ? 256 : 0);
        // The buffer is as large as the largest part, so the returned count gives the real size:
        // 64, 256 or 128 words.
        std::vector<uint16_t> image(256);
        ASSERT_EQ(api.eeprom_read(id, image.data(), 256), k.partWords);

        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_read_eeprom(f), 0);
        unsigned char buf[256];
        ASSERT_EQ(ftdi_get_eeprom_buf(f, buf, 256), 0);
        // libftdi reads 128 words whatever the part, low byte first. On the 64-word part the
        // second half repeats the first, so word 70 must equal image[6]; on the 256-word part the
        // upper half is not compared here.
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(buf[2 * i] | (buf[2 * i + 1] << 8), image[i % k.partWords]) << "word " << i;

        // Sends the vendor request directly, with the word in wValue and the address in wIndex.
        // There is no data stage, so 0 means success.
        auto write = [&](int address, uint16_t word) {
            return libusb_control_transfer(f->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, word,
                                           static_cast<uint16_t>(address), nullptr, 0, 1000);
        };
        auto read = [&](int address) {
            unsigned short w = 0;
            EXPECT_EQ(ftdi_read_eeprom_location(f, address, &w), 0);
            return w;
        };
        EXPECT_EQ(write(5, 0x1234), 0);
        EXPECT_EQ(read(5), 0x1234);
        // Reads the same cell through the wrap: address 69 on the 64-word part, 133 on the
        // 128-word part and 261 on the 256-word part all come back to word 5.
        EXPECT_EQ(read(5 + k.partWords), 0x1234);
        EXPECT_EQ(write(100, 0xBEEF), 0);
        // Address 100 lands on word 36 of the FT232BM, which takes the write, and on word 100 of
        // the other two. The FT2232C takes it there; on the FT232R it is at or above 64, so the
        // old word stays although the write answered 0.
        EXPECT_EQ(read(100), 100 % k.partWords < k.writable ? 0xBEEF : image[100 % k.partWords]);

        // Writes answered OK and dropped, as some clones do.
        ASSERT_EQ(api.fault(id, USBEMU_IGNORE_EEPROM_WRITES, 1), 0);
        // Word 6 was not touched by the writes above, so image[6] is still its true content and
        // any change would come from this write.
        EXPECT_EQ(write(6, 0x5555), 0);
        EXPECT_EQ(read(6), image[6]);
        ASSERT_EQ(api.fault(id, USBEMU_IGNORE_EEPROM_WRITES, 0), 0);
    }

    const int bm = Plug(USBEMU_FT232BM);
    ftdi_context* f = Open(bm);
    // libftdi's erase also writes a probe word to find the part's size and then erases again, so
    // the probe must be gone too when the words are read back.
    ASSERT_EQ(ftdi_erase_eeprom(f), 0);
    std::vector<uint16_t> erased(64);
    ASSERT_EQ(api.eeprom_read(bm, erased.data(), 64), 64);
    EXPECT_EQ(erased, std::vector<uint16_t>(64, 0xFFFF));
}

// A reset with an unchanged EEPROM keeps the address and the handle. After the EEPROM is
// rewritten, the same call makes the chip enumerate anew, with the new strings.
TEST_F(UsbEmu, ResetReEnumeratesOnlyWhenTheEepromChanged)
{
    const int id = Plug(USBEMU_FT232R);
    ftdi_context* f = Open(id);
    const uint8_t address = State(id).address;
    EXPECT_EQ(libusb_reset_device(f->usb_dev), 0);
    EXPECT_EQ(State(id).address, address);
    EXPECT_EQ(State(id).enumerations, 1);

    uint16_t words[128];
    ASSERT_EQ(api.make_image(USBEMU_FT232R, 0x0403, 0x6001, "Varnel", "RX-52 LT", "EMU99999", words, 128), 128);
    // Writes the lower 64 of the 128 words, the part of an FT232R that takes writes; the words
    // above it would be dropped.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, words[i],
                                          static_cast<uint16_t>(i), nullptr, 0, 1000),
                  0);
    // libusb answers NOT_FOUND when the device had to enumerate again: the handle no longer refers
    // to a device on the bus and a new one must be opened.
    EXPECT_EQ(libusb_reset_device(f->usb_dev), LIBUSB_ERROR_NOT_FOUND);
    const usbemu_state s = State(id);
    // Both resets are counted, but enumerations went from 1 to 2, so the first reset added none.
    EXPECT_EQ(s.device_resets, 2);
    EXPECT_EQ(s.enumerations, 2);
    EXPECT_NE(s.address, address);
    libusb_device* dev = Find(usb, id);
    ASSERT_NE(dev, nullptr);
    ftdi_context* g = ftdi_new();
    char product[64], serial[64];
    EXPECT_EQ(ftdi_usb_get_strings(g, dev, nullptr, 0, product, 64, serial, 64), 0);
    EXPECT_STREQ(product, "RX-52 LT");
    EXPECT_STREQ(serial, "EMU99999");
    ftdi_free(g);
    libusb_unref_device(dev);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
