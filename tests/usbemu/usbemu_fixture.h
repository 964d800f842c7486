// The chip emulator tests' fixture: pty pairs for the chips' lines and a
// libusb context with the emulator's test API.
#pragma once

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

namespace usbemutest {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A rate without its own case falls to B115200: Configure(19200) would run the COM side at 115200,
// so a test at another rate needs a case here first.
inline speed_t speedCode(int baud)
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

    // A failed step leaves com at -1 and returns, with master perhaps already open; the destructor
    // therefore checks the two descriptors separately.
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
    // Raw mode turns off echo and newline translation, so the bytes pass through the pty
    // unchanged. The other settings are kept from what the terminal had.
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
        // Running out of time is no error here: the caller gets what came so far, perhaps nothing,
        // and must check its length.
        while (got.size() < n && Clock::now() < end) {
            pollfd p{com, POLLIN, 0};
            // The cast cuts 0.4 ms down to 0, and a deadline just passed gives a negative number,
            // which poll() takes as no limit. The floor of 1 ms avoids both a busy loop and an
            // endless wait.
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            if (::poll(&p, 1, std::max(left, 1)) <= 0)
                continue;
            char buf[4096];
            // Capped at what is still wanted, so that surplus bytes stay in the pty for the next
            // Read.
            const ssize_t r = ::read(com, buf, std::min(sizeof buf, n - got.size()));
            if (r > 0)
                got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
    // A failed ioctl leaves bits at 0, which reads as both lines off.
    int Lines() const
    {
        int bits = 0;
        ::ioctl(com, TIOCMGET, &bits);
        return bits & (TIOCM_DSR | TIOCM_CTS);
    }
    void SetLine(int bit, bool on) const { ::ioctl(com, on ? TIOCMBIS : TIOCMBIC, &bit); }
};

// Plug makes a chip and gives its id, Find turns the id into a libusb device, and Open puts a
// libftdi context on it. Every context Open makes is kept in ftdis for TearDown.
class UsbEmu : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Looked up at run time, so the test binary links without the shim and gets null when it
        // isn't loaded. A failed assertion skips the test's body, but TearDown still runs, hence
        // its null checks.
        auto shim = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
        ASSERT_TRUE(shim && shim() && usbemu_load(&api)) << "run with the pty shim and the emulator in LD_PRELOAD";
        ASSERT_EQ(libusb_init(&usb), 0);
    }
    void TearDown() override
    {
        // The handles close while their chips still exist; the chips go last.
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
        // Only a null serial gives a blank chip; an empty string still makes an image.
        if (serial) {
            const int n = api.make_image(type, vid, pid ? pid : (type == USBEMU_FT2232C ? 0x6010 : 0x6001),
                                         "Varnel", product, serial, words, 128);
            EXPECT_GT(n, 0);
            chip.eeprom = words;
            chip.eeprom_count = n;
        }
        // Only the first channel can get a pty, on an FT2232C too.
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
        // Freeing the list below drops its references, so the match takes one of its own, which
        // the caller must release.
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
        // Searched in f's own libusb context, since a device from the fixture's context can't be
        // opened through another.
        libusb_device* dev = Find(f->usb_ctx, id);
        const int r = dev ? ftdi_usb_open_dev(f, dev) : -100;
        if (dev)
            libusb_unref_device(dev);
        // With rc given, a failed open is the caller's to judge; without it, it fails the test.
        // -100 means the chip wasn't in the list.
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
        // libftdi names endpoints from the chip's side, so out_ep is the one the host reads. What
        // arrives includes the two status bytes that start each packet.
        const int rc = libusb_bulk_transfer(f->usb_dev, static_cast<unsigned char>(f->out_ep), buf.data(), size, &got,
                                            timeoutMs);
        buf.resize(static_cast<std::size_t>(got));
        return rc;
    }

    usbemu_api api{};
    libusb_context* usb = nullptr;
    std::vector<ftdi_context*> ftdis;
};

}  // namespace usbemutest
