// The FTDI chip emulator checked through plain libftdi1 and libusb calls, as
// a real board would answer them. Runs with libvarnel-ptyshim.so and
// libvarnel-usbemu.so in LD_PRELOAD (see tests/CMakeLists.txt).
#include <fcntl.h>
#include <ftdi.h>
#include <libusb.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "usbemu.h"

extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options()
{
    return "detect_leaks=1:abort_on_error=1";
}
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

speed_t speedCode(int baud)
{
    switch (baud) {
    case 300: return B300;
    case 9600: return B9600;
    case 57600: return B57600;
    default: return B115200;
    }
}

// A pty pair: the master end goes to the chip, the slave end is the COM port.
struct Pty {
    int master = -1;
    int com = -1;

    Pty()
    {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
            ::ptsname_r(master, name, sizeof name) != 0)
            return;
        com = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        Configure(9600);
    }
    ~Pty()
    {
        if (com >= 0)
            ::close(com);
        if (master >= 0)
            ::close(master);
    }
    void Configure(int baud) const
    {
        termios t{};
        ::tcgetattr(com, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, speedCode(baud));
        ::tcsetattr(com, TCSANOW, &t);
    }
    // Reads up to n bytes from the COM side until the deadline.
    std::string Read(std::size_t n, int ms) const
    {
        std::string got;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < n && Clock::now() < end) {
            pollfd p{com, POLLIN, 0};
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0)
                continue;
            char buf[4096];
            const ssize_t r = ::read(com, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    int Lines() const
    {
        int bits = 0;
        ::ioctl(com, TIOCMGET, &bits);
        return bits & (TIOCM_DSR | TIOCM_CTS);
    }
    void SetLine(int bit, bool on) const { ::ioctl(com, on ? TIOCMBIS : TIOCMBIC, &bit); }
};

class UsbEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto shim = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
        ASSERT_TRUE(shim && shim() && usbemu_load(&api)) << "run with the pty shim and the emulator in LD_PRELOAD";
        ASSERT_EQ(libusb_init(&usb), 0);
    }
    void TearDown() override
    {
        for (ftdi_context* f : ftdis)
            ftdi_free(f);
        if (usb)
            libusb_exit(usb);
        if (api.remove_all)
            api.remove_all();
    }

    // Plugs a chip; with an image made from the strings unless blank.
    int Plug(int type, const Pty* pty = nullptr, const char* serial = "EMU00001", uint16_t vid = 0x0403,
             uint16_t pid = 0, const char* product = "RX-40", int eepromWords = 0, uint8_t port = 0)
    {
        uint16_t words[128];
        usbemu_chip chip{};
        chip.type = type;
        chip.eeprom_words = eepromWords;
        if (port) {
            chip.ports[0] = port;
            chip.port_count = 1;
        }
        if (serial) {
            const int n = api.make_image(type, vid, pid ? pid : (type == USBEMU_FT2232C ? 0x6010 : 0x6001),
                                         "Varnel", product, serial, words, 128);
            EXPECT_GT(n, 0);
            chip.eeprom = words;
            chip.eeprom_count = n;
        }
        chip.uart_fd[0] = pty ? pty->master : -1;
        chip.uart_fd[1] = -1;
        const int id = api.plug(&chip);
        EXPECT_GT(id, 0);
        return id;
    }

    usbemu_state State(int id)
    {
        usbemu_state s{};
        EXPECT_EQ(api.state(id, &s), 0);
        return s;
    }

    // The libusb device of a chip, found by its address in a context.
    libusb_device* Find(libusb_context* ctx, int id)
    {
        const usbemu_state s = State(id);
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device* found = nullptr;
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == s.bus && libusb_get_device_address(list[i]) == s.address)
                found = libusb_ref_device(list[i]);
        if (n >= 0)
            libusb_free_device_list(list, 1);
        return found;
    }

    // A libftdi context opened on the chip the way the station opens it.
    ftdi_context* Open(int id, ftdi_interface channel = INTERFACE_A, int* rc = nullptr,
                       ftdi_module_detach_mode mode = AUTO_DETACH_REATACH_SIO_MODULE)
    {
        ftdi_context* f = ftdi_new();
        ftdis.push_back(f);
        f->module_detach_mode = mode;
        ftdi_set_interface(f, channel);
        libusb_device* dev = Find(f->usb_ctx, id);
        const int r = dev ? ftdi_usb_open_dev(f, dev) : -100;
        if (dev)
            libusb_unref_device(dev);
        if (rc)
            *rc = r;
        else
            EXPECT_EQ(r, 0) << ftdi_get_error_string(f);
        return f;
    }

    // One raw bulk IN transfer on a channel's endpoint.
    int BulkIn(ftdi_context* f, std::vector<unsigned char>& buf, int size, unsigned timeoutMs)
    {
        buf.assign(static_cast<std::size_t>(size), 0);
        int got = 0;
        const int rc = libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(f->out_ep), buf.data(), size, &got,
                                            timeoutMs);
        buf.resize(static_cast<std::size_t>(got));
        return rc;
    }

    usbemu_api api{};
    libusb_context* usb = nullptr;
    std::vector<ftdi_context*> ftdis;
};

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
        EXPECT_EQ(d.iSerialNumber != 0, cases[i].serial != nullptr);
        uint8_t ports[8];
        ASSERT_EQ(libusb_get_port_numbers(dev, ports, 8), 1);
        EXPECT_EQ(ports[0], 10 - i);
        EXPECT_EQ(libusb_get_bus_number(dev), 1);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_config_descriptor(dev, 0, &config), 0);
        EXPECT_EQ(config->bNumInterfaces, cases[i].interfaces);
        EXPECT_EQ(config->interface[cases[i].interfaces - 1].altsetting[0].endpoint[0].wMaxPacketSize, 64);
        libusb_free_config_descriptor(config);

        ftdi_context* f = ftdi_new();
        char manufacturer[64], product[64], serial[64];
        serial[0] = 0;  // libftdi fails on a serial number the chip does not have
        EXPECT_EQ(ftdi_usb_get_strings(f, dev, manufacturer, 64, product, 64, cases[i].serial ? serial : nullptr, 64),
                  0);
        EXPECT_STREQ(manufacturer, cases[i].manufacturer);
        EXPECT_STREQ(product, cases[i].product);
        EXPECT_STREQ(serial, cases[i].serial ? cases[i].serial : "");
        ftdi_free(f);
        libusb_unref_device(dev);
    }

    // libftdi's own search finds the chips with the vendor's IDs, or the IDs asked for.
    ftdi_context* f = ftdi_new();
    ftdis.push_back(f);
    ftdi_device_list* list = nullptr;
    EXPECT_EQ(ftdi_usb_find_all(f, &list, 0, 0), 4);
    ftdi_list_free(&list);
    EXPECT_EQ(ftdi_usb_find_all(f, &list, 0x1234, 0x5678), 1);
    ftdi_list_free(&list);

    // Pulled out, a chip leaves the list; plugged in again it comes back elsewhere on the bus.
    const uint8_t address = State(ids[0]).address;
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

    int rc = 0;
    Open(id, INTERFACE_A, &rc);
    EXPECT_EQ(rc, -5) << "a second claim of a held interface";

    // Re-attached on release when asked to, left detached otherwise.
    EXPECT_EQ(ftdi_usb_close(a), 0);
    EXPECT_EQ(State(id).kernel_driver[0], 1);
    EXPECT_EQ(State(id).claimed[0], 0);
    EXPECT_EQ(ftdi_usb_close(b), 0);
    ftdi_context* c = Open(id, INTERFACE_A, nullptr, AUTO_DETACH_SIO_MODULE);
    EXPECT_EQ(ftdi_usb_close(c), 0);
    EXPECT_EQ(State(id).kernel_driver[0], 0);

    // Another program holding the device: the claim fails.
    ASSERT_EQ(api.fault(id, USBEMU_HELD, 1), 0);
    Open(id, INTERFACE_A, &rc);
    EXPECT_EQ(rc, -5);
    ASSERT_EQ(api.fault(id, USBEMU_HELD, 0), 0);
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
        std::vector<uint16_t> image(256);
        ASSERT_EQ(api.eeprom_read(id, image.data(), 256), k.partWords);

        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_read_eeprom(f), 0);
        unsigned char buf[256];
        ASSERT_EQ(ftdi_get_eeprom_buf(f, buf, 256), 0);
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ(buf[2 * i] | (buf[2 * i + 1] << 8), image[i % k.partWords]) << "word " << i;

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
        EXPECT_EQ(read(5 + k.partWords), 0x1234);
        EXPECT_EQ(write(100, 0xBEEF), 0);
        EXPECT_EQ(read(100), 100 % k.partWords < k.writable ? 0xBEEF : image[100 % k.partWords]);

        // Writes answered OK and dropped, as some clones do.
        ASSERT_EQ(api.fault(id, USBEMU_IGNORE_EEPROM_WRITES, 1), 0);
        EXPECT_EQ(write(6, 0x5555), 0);
        EXPECT_EQ(read(6), image[6]);
        ASSERT_EQ(api.fault(id, USBEMU_IGNORE_EEPROM_WRITES, 0), 0);
    }

    const int bm = Plug(USBEMU_FT232BM);
    ftdi_context* f = Open(bm);
    ASSERT_EQ(ftdi_erase_eeprom(f), 0);
    std::vector<uint16_t> erased(64);
    ASSERT_EQ(api.eeprom_read(bm, erased.data(), 64), 64);
    EXPECT_EQ(erased, std::vector<uint16_t>(64, 0xFFFF));
}

TEST_F(UsbEmu, BaudRateDivisorsDecodeToTheRateAskedOnEveryChip)
{
    const int types[] = {USBEMU_FT232AM, USBEMU_FT232BM, USBEMU_FT2232C, USBEMU_FT232R};
    for (int type : types) {
        const int id = Plug(type);
        ftdi_context* f = Open(id);
        for (int baud : {300, 9600, 57600, 115200}) {
            SCOPED_TRACE(std::to_string(type) + " at " + std::to_string(baud));
            ASSERT_EQ(ftdi_set_baudrate(f, baud), 0);
            const double rate = State(id).channel[0].baud;
            EXPECT_LT(std::fabs(rate - baud), 0.03 * baud) << rate;
        }
    }
    // A sub-integer divisor: 57600 is 3 MHz / 52.125.
    const int r = Plug(USBEMU_FT232R);
    ASSERT_EQ(ftdi_set_baudrate(Open(r), 57600), 0);
    EXPECT_NEAR(State(r).channel[0].baud, 3e6 / 52.125, 0.5);

    // The FT2232C takes the channel in wIndex's low byte and divisor bit 16
    // (3/8 and up) in its high byte; libftdi 1.5 sends neither.
    const int c = Plug(USBEMU_FT2232C);
    ftdi_context* f = Open(c);
    ASSERT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_SET_BAUDRATE_REQUEST, 52, 0x0102,
                                      nullptr, 0, 1000),
              0);
    EXPECT_NEAR(State(c).channel[1].baud, 3e6 / 52.375, 0.5);
    EXPECT_NEAR(State(c).channel[0].baud, 9600, 0.5);
    ftdi_context* b = Open(c, INTERFACE_B);
    ASSERT_EQ(ftdi_set_baudrate(b, 115200), 0);
    EXPECT_NEAR(State(c).channel[0].baud, 3e6 / 26, 0.5) << "libftdi's request for B lands on A";
    EXPECT_NEAR(State(c).channel[1].baud, 3e6 / 52.375, 0.5);
}

TEST_F(UsbEmu, DataMovesBothWaysAtTheLineRate)
{
    const struct {
        int baud;
        int bytes;
    } cases[] = {{300, 24}, {115200, 3000}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.baud);
        Pty pty;
        ASSERT_GE(pty.com, 0);
        pty.Configure(k.baud);
        const int id = Plug(USBEMU_FT232R, &pty);
        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_set_baudrate(f, k.baud), 0);
        ASSERT_EQ(ftdi_set_line_property(f, BITS_8, STOP_BIT_1, NONE), 0);
        const double lineMs = k.bytes * 10 * 1000.0 / State(id).channel[0].baud;

        std::string out;
        for (int i = 0; i < k.bytes; ++i)
            out += static_cast<char>(i * 7 + 1);
        auto start = Clock::now();
        ASSERT_EQ(ftdi_write_data(f, reinterpret_cast<const unsigned char*>(out.data()), k.bytes), k.bytes);
        EXPECT_EQ(pty.Read(out.size(), static_cast<int>(lineMs * 2 + 500)), out);
        double took = msSince(start);
        EXPECT_GT(took, lineMs * 0.95);
        // Slack for a machine busy with other work: a late wake-up, not a slow pace.
        EXPECT_LT(took, lineMs * 1.3 + 250);

        std::string in;
        for (int i = 0; i < k.bytes; ++i)
            in += static_cast<char>(255 - i * 3);
        start = Clock::now();
        ASSERT_EQ(::write(pty.com, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        std::string got;
        while (got.size() < in.size() && msSince(start) < lineMs * 2 + 500) {
            unsigned char buf[4096];
            const int n = ftdi_read_data(f, buf, sizeof buf);
            ASSERT_GE(n, 0);
            got.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
        }
        took = msSince(start);
        EXPECT_EQ(got, in);
        EXPECT_GT(took, lineMs * 0.95);
        EXPECT_LT(took, lineMs * 1.3 + 250);
        EXPECT_EQ(State(id).channel[0].rx_overruns, 0u);
    }
}

TEST_F(UsbEmu, BytesFramedDifferentlyOnTheComSideArriveCorrupted)
{
    Pty pty;
    pty.Configure(9600);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    const std::string text = "ABCDEFGH";
    ASSERT_EQ(ftdi_write_data(f, reinterpret_cast<const unsigned char*>(text.data()), 8), 8);
    const std::string seen = pty.Read(8, 500);
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_NE(seen, text);

    ASSERT_EQ(::write(pty.com, text.data(), 8), 8);
    std::vector<unsigned char> buf;
    std::string got;
    bool framing = false;
    const auto start = Clock::now();
    while (got.size() < 8 && msSince(start) < 1000) {
        ASSERT_EQ(BulkIn(f, buf, 64, 1000), 0);
        framing = framing || (buf[1] & 0x08);
        got.append(buf.begin() + 2, buf.end());
    }
    EXPECT_EQ(got.size(), 8u);
    EXPECT_NE(got, text);
    EXPECT_TRUE(framing);
}

TEST_F(UsbEmu, ModemLinesFollowTheNullModemWiring)
{
    Pty pty;
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    auto chipInputs = [&] {
        unsigned short s = 0;
        EXPECT_EQ(ftdi_poll_modem_status(f, &s), 0);
        std::vector<unsigned char> buf;
        EXPECT_EQ(BulkIn(f, buf, 64, 1000), 0);
        EXPECT_EQ(buf.size() >= 2 ? buf[0] & 0xF0 : -1, s & 0xF0) << "the packet's status byte";
        return s & 0x30;
    };
    EXPECT_EQ(pty.Lines(), 0);
    EXPECT_EQ(chipInputs(), 0);

    ASSERT_EQ(ftdi_setdtr(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR);
    ASSERT_EQ(ftdi_setrts(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR | TIOCM_CTS);
    ASSERT_EQ(ftdi_setdtr_rts(f, 0, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_CTS);

    pty.SetLine(TIOCM_RTS, true);
    EXPECT_EQ(chipInputs(), 0x10);  // CTS
    pty.SetLine(TIOCM_DTR, true);
    EXPECT_EQ(chipInputs(), 0x30);  // and DSR
    pty.SetLine(TIOCM_RTS, false);
    EXPECT_EQ(chipInputs(), 0x20);

    // A cut wire keeps its far end inactive whatever the near end does.
    ASSERT_EQ(api.fault(id, USBEMU_CUT_LINES, USBEMU_DTR | USBEMU_DSR), 0);
    ASSERT_EQ(ftdi_setdtr(f, 1), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_CTS);
    EXPECT_EQ(chipInputs(), 0);
    ASSERT_EQ(api.fault(id, USBEMU_CUT_LINES, 0), 0);
    EXPECT_EQ(pty.Lines(), TIOCM_DSR | TIOCM_CTS);
}

TEST_F(UsbEmu, BulkInSendsFullPacketsAndStatusOnlyPacketsAtTheLatency)
{
    Pty pty;
    pty.Configure(115200);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    std::vector<unsigned char> buf;
    for (int latency : {16, 60}) {
        ASSERT_EQ(ftdi_set_latency_timer(f, static_cast<unsigned char>(latency)), 0);
        unsigned char back = 0;
        ASSERT_EQ(ftdi_get_latency_timer(f, &back), 0);
        EXPECT_EQ(back, latency);
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);  // whatever was due
        const auto start = Clock::now();
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        EXPECT_EQ(buf.size(), 2u);
        EXPECT_GT(msSince(start), latency - 2);
        EXPECT_LT(msSince(start), latency + 40);
    }

    // 150 bytes waiting: two full packets, then the rest in a short one.
    const std::string text(150, 'x');
    ASSERT_EQ(::write(pty.com, text.data(), text.size()), 150);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    ASSERT_EQ(State(id).channel[0].rx_fifo, 150);
    ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
    ASSERT_EQ(buf.size(), 64u + 64u + 28u);
    for (std::size_t p : {0u, 64u, 128u})
        EXPECT_EQ(buf[p + 1] & 0x60, 0x60) << "line status of the packet at " << p;
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 'x'), 150);
}

TEST_F(UsbEmu, ReceiveFifoOverrunsWhenNobodyReads)
{
    const struct {
        int type;
        int fifo;
    } cases[] = {{USBEMU_FT232R, 256}, {USBEMU_FT232BM, 384}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type);
        Pty pty;
        pty.Configure(115200);
        const int id = Plug(k.type, &pty);
        ftdi_context* f = Open(id);
        ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
        const std::string text(600, 'y');
        ASSERT_EQ(::write(pty.com, text.data(), text.size()), 600);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        const usbemu_state s = State(id);
        EXPECT_EQ(s.channel[0].rx_fifo, k.fifo);
        EXPECT_EQ(s.channel[0].rx_overruns, 600u - k.fifo);

        std::vector<unsigned char> buf;
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        ASSERT_GE(buf.size(), 2u);
        EXPECT_EQ(buf[1] & 0x02, 0x02) << "overrun in the line status";
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 'y'), k.fifo);
        ASSERT_EQ(BulkIn(f, buf, 4096, 1000), 0);
        EXPECT_EQ(buf[1] & 0x02, 0) << "reported once";
    }
}

TEST_F(UsbEmu, FaultsFailTransfersAsTheHardwareWould)
{
    const struct {
        int fault;
        bool in;
        int rc;
    } cases[] = {
        {USBEMU_STALL_IN, true, LIBUSB_ERROR_PIPE},
        {USBEMU_STALL_OUT, false, LIBUSB_ERROR_PIPE},
        {USBEMU_TIMEOUT_IN, true, LIBUSB_ERROR_TIMEOUT},
        {USBEMU_TIMEOUT_OUT, false, LIBUSB_ERROR_TIMEOUT},
    };
    const int id = Plug(USBEMU_FT232R);
    ftdi_context* f = Open(id);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fault);
        ASSERT_EQ(api.fault(id, k.fault, 1), 0);
        unsigned char buf[256] = {};
        int got = -1;
        const auto start = Clock::now();
        const int rc = libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(k.in ? f->out_ep : f->in_ep), buf,
                                            k.in ? 256 : 10, &got, 150);
        EXPECT_EQ(rc, k.rc);
        EXPECT_EQ(got, 0);
        if (k.rc == LIBUSB_ERROR_TIMEOUT) {
            EXPECT_GE(msSince(start), 145);
        }
        ASSERT_EQ(api.fault(id, k.fault, 0), 0);
        EXPECT_EQ(libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(k.in ? f->out_ep : f->in_ep), buf,
                                       k.in ? 256 : 10, &got, 150),
                  0);
    }

    // Pulled out in the middle of a write: what went before counts, then NO_DEVICE for good.
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 1000), 0);
    std::vector<unsigned char> data(4096, 0x55);
    int sent = 0;
    EXPECT_EQ(libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(f->in_ep), data.data(), 4096, &sent, 5000),
              LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(sent, 1000);
    EXPECT_FALSE(State(id).plugged);
    unsigned short status = 0;
    EXPECT_LT(ftdi_poll_modem_status(f, &status), 0);
    EXPECT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_POLL_MODEM_STATUS_REQUEST, 0, 1,
                                      data.data(), 2, 1000),
              LIBUSB_ERROR_NO_DEVICE);
    ASSERT_EQ(api.replug(id), 0);
    EXPECT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_IN_REQTYPE, SIO_POLL_MODEM_STATUS_REQUEST, 0, 1,
                                      data.data(), 2, 1000),
              LIBUSB_ERROR_NO_DEVICE)
        << "an old handle stays dead";

    // Pulled out while a read waits; the waiting call returns at once.
    ftdi_context* g = Open(id);
    ASSERT_EQ(ftdi_set_latency_timer(g, 255), 0);
    std::thread puller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        api.unplug(id);
    });
    std::vector<unsigned char> buf;
    BulkIn(g, buf, 4096, 1000);  // the due status packet
    const auto start = Clock::now();
    EXPECT_EQ(BulkIn(g, buf, 4096, 5000), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(msSince(start), 200);
    puller.join();
}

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
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(libusb_control_transfer(f->usb_dev, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, words[i],
                                          static_cast<uint16_t>(i), nullptr, 0, 1000),
                  0);
    EXPECT_EQ(libusb_reset_device(f->usb_dev), LIBUSB_ERROR_NOT_FOUND);
    const usbemu_state s = State(id);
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

TEST_F(UsbEmu, AsynchronousTransfersCompleteInTheEventLoopAndCancel)
{
    Pty pty;
    pty.Configure(115200);
    const int id = Plug(USBEMU_FT232R, &pty);
    ftdi_context* f = Open(id);
    ASSERT_EQ(ftdi_set_baudrate(f, 115200), 0);

    // libftdi's own asynchronous write.
    unsigned char text[] = "async";
    ftdi_transfer_control* tc = ftdi_write_data_submit(f, text, 5);
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(ftdi_transfer_data_done(tc), 5);
    EXPECT_EQ(pty.Read(5, 500), "async");

    struct Done {
        int calls = 0;
        int completed = 0;
    } done;
    libusb_transfer* t = libusb_alloc_transfer(0);
    std::vector<unsigned char> buf(4096);
    libusb_fill_bulk_transfer(
        t, f->usb_dev, static_cast<unsigned char>(f->out_ep), buf.data(), 4096,
        [](libusb_transfer* x) {
            auto* d = static_cast<Done*>(x->user_data);
            ++d->calls;
            d->completed = 1;
        },
        &done, 1000);
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ::write(pty.com, "in", 2);
    while (!done.completed) {
        timeval tv{1, 0};
        ASSERT_EQ(libusb_handle_events_timeout_completed(f->usb_ctx, &tv, &done.completed), 0);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_GE(t->actual_length, 2);

    ASSERT_EQ(api.fault(id, USBEMU_TIMEOUT_IN, 1), 0);
    done = Done{};
    t->timeout = 0;
    ASSERT_EQ(libusb_submit_transfer(t), 0);
    ASSERT_EQ(libusb_cancel_transfer(t), 0);
    while (!done.completed) {
        timeval tv{1, 0};
        ASSERT_EQ(libusb_handle_events_timeout_completed(f->usb_ctx, &tv, &done.completed), 0);
    }
    EXPECT_EQ(t->status, LIBUSB_TRANSFER_CANCELLED);
    EXPECT_EQ(done.calls, 1);
    libusb_free_transfer(t);
}

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
