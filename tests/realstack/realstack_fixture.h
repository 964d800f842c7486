// The real-stack tests' fixture: the station on its real drivers, emulated
// chips plugged through the emulator's test API, and the far ends of their lines.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/EepromImage.h"
#include "real/RealDrivers.h"
#include "pty_pair.h"
#include "support.h"
#include "usbemu/usbemu.h"

namespace realstacktest {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const char* const kSteps[12] = {
    "Activate DTR",   "Deactivate DTR", "Activate RTS",      "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS", "Activate DSR",      "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud", "Rx at 115200 Baud", "Tx at 115200 Baud",
};

inline double MsSince(Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

using Pty = PtyPair;

// The far end of a chip's line opened by the test: raw, at the chip's speed.
inline int OpenLineEnd(const std::string& path, speed_t speed)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0)
        return -1;
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, speed);
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

inline Bytes Noise(std::size_t n, std::uint32_t seed)
{
    Bytes v(n);
    std::uint32_t x = seed;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x >> 11);
    }
    return v;
}

// Writes `data` to fd at no more than `bytesPerSecond`, in small slices.
inline void PacedWrite(int fd, const Bytes& data, double bytesPerSecond, const std::atomic<bool>& stop)
{
    const auto t0 = Clock::now();
    std::size_t sent = 0;
    while (sent < data.size() && !stop) {
        const double due = std::chrono::duration<double>(Clock::now() - t0).count() * bytesPerSecond;
        const std::size_t allowed = std::min(data.size(), static_cast<std::size_t>(due) + 64);
        if (allowed > sent) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::write(fd, data.data() + sent, allowed - sent);
            if (n > 0)
                sent += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

// Collects what arrives on fd until `want` bytes came or `stop`; `got`
// follows the count for other threads.
inline void Collect(int fd, Bytes& into, std::size_t want, std::atomic<std::size_t>& got, const std::atomic<bool>& stop)
{
    std::uint8_t buf[4096];
    while (into.size() < want && !stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            into.insert(into.end(), buf, buf + n);
        got = into.size();
    }
}

class RealStack : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        auto shim = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
        ASSERT_TRUE(shim && shim() && usbemu_load(&api)) << "run with the pty shim and the emulator in LD_PRELOAD";
        varnel::InstallClock(std::make_shared<varnel::SystemClock>());
    }

    void TearDown() override
    {
        StationTest::TearDown();  // the window, then the drivers
        real = {};
        if (api.remove_all)
            api.remove_all();
    }

    // The settings file as a production engineer writes it, with COM3 mapped
    // to `comDevice`, and the real drivers installed as the program does:
    // the profile's VID:PID asked at every listing, the ComPorts section read once.
    void InstallRealStack(const std::string& model, const std::string& comDevice, const std::string& profile = {})
    {
        testsupport::WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM3\nDevice=" + model +
                                                        "\nBaudRate=115200\n[ComPorts]\nCOM3=" + comDevice +
                                                        "\n" + profile);
        InstallDriversFromSettings();
    }

    // The real drivers as the program installs them: the profile's VID:PID
    // asked at every listing, the ComPorts section of default.ini read once.
    void InstallDriversFromSettings()
    {
        real = varnel::real::InstallRealDrivers(
            [] {
                return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                                      static_cast<std::uint16_t>(ProgramData.ProductId));
            },
            readComPortDevices(dir + "default.ini"));
    }

    struct ChipSpec {
        int type = USBEMU_FT232R;
        std::uint8_t port = 1;
        std::uint16_t vid = 0x0403, pid = 0;
        std::string manufacturer = "Varnel", description = "RX-40 Serial", serial = "VW0A1B2C";
        int uart[2] = {-1, -1};
    };

    // The image the codec writes for the chip description's texts and IDs (the
    // manufacturer ID is the serial number's first two characters).
    static varnel::EepromWords ImageOf(const ChipSpec& s)
    {
        char texts[4][FT_TEXT_BUFFER_SIZE] = {};
        std::snprintf(texts[0], FT_TEXT_BUFFER_SIZE, "%s", s.manufacturer.c_str());
        std::snprintf(texts[1], FT_TEXT_BUFFER_SIZE, "%s", s.serial.substr(0, 2).c_str());
        std::snprintf(texts[2], FT_TEXT_BUFFER_SIZE, "%s", s.description.c_str());
        std::snprintf(texts[3], FT_TEXT_BUFFER_SIZE, "%s", s.serial.c_str());
        FT_PROGRAM_DATA r{};
        r.Signature2 = 0xFFFFFFFF;
        r.Version = 2;
        r.VendorId = s.vid;
        r.ProductId = s.pid ? s.pid : (s.type == USBEMU_FT2232C ? 0x6010 : 0x6001);
        r.MaxPower = 90;
        r.Manufacturer = texts[0];
        r.ManufacturerId = texts[1];
        r.Description = texts[2];
        r.SerialNumber = texts[3];
        r.SerNumEnable = r.SerNumEnable5 = r.SerNumEnableR = 1;
        auto image = varnel::EncodeEepromImage(ChipOf(s.type), r);
        EXPECT_TRUE(image.has_value());
        return image.value_or(varnel::EepromWords(64, 0xFFFF));
    }

    static FT_DEVICE ChipOf(int type)
    {
        switch (type) {
        case USBEMU_FT232AM: return FT_DEVICE_AM;
        case USBEMU_FT232BM: return FT_DEVICE_BM;
        case USBEMU_FT2232C: return FT_DEVICE_2232C;
        default: return FT_DEVICE_232R;
        }
    }

    int Plug(const ChipSpec& s)
    {
        const varnel::EepromWords image = ImageOf(s);
        usbemu_chip chip{};
        chip.type = s.type;
        chip.ports[0] = s.port;
        chip.port_count = 1;
        chip.eeprom = image.data();
        chip.eeprom_count = static_cast<int>(image.size());
        chip.uart_fd[0] = s.uart[0];
        chip.uart_fd[1] = s.uart[1];
        const int id = api.plug(&chip);
        EXPECT_GT(id, 0);
        return id;
    }

    // An FT232R with its own serial number on a port chain ({2, 3}: port 3
    // of the hub on port 2), its UART on uart (-1: not wired).
    int PlugOn(std::vector<std::uint8_t> ports, const std::string& serial = "VWBUS001", int uart = -1)
    {
        ChipSpec s;
        s.serial = serial;
        const varnel::EepromWords image = ImageOf(s);
        usbemu_chip chip{};
        chip.type = s.type;
        std::copy(ports.begin(), ports.end(), chip.ports);
        chip.port_count = static_cast<int>(ports.size());
        chip.eeprom = image.data();
        chip.eeprom_count = static_cast<int>(image.size());
        chip.uart_fd[0] = uart;
        chip.uart_fd[1] = -1;
        const int id = api.plug(&chip);
        EXPECT_GT(id, 0);
        return id;
    }

    // A 05e3:0610 hub with portTotal ports on port rootPort of bus 1;
    // serial null: a hub without one.
    int PlugHub(const char* serial, int portTotal, std::uint8_t rootPort)
    {
        usbemu_hub hub{};
        hub.vid = 0x05E3;
        hub.pid = 0x0610;
        hub.serial = serial;
        hub.port_total = portTotal;
        hub.ports[0] = rootPort;
        hub.port_count = 1;
        return api.plug_hub(&hub);
    }

    // One slot of a station of several: its chip, where the real driver
    // finds it, its COM port and the pty wired as its fixture (master: the
    // chip's UART; slave: the COM port's device).
    struct SlotChip {
        int chip = 0;
        std::string location;
        std::string com;
        std::unique_ptr<Pty> pty;
    };

    // A station of n slots on emulated chips: n FT232Rs with valid images and
    // serials of their own, chip k (0-based) on bus 1 port k + 1 ("1-<k + 1>")
    // with its UART on a pty of its own. The settings file maps COM<k + 1> to
    // that pty's slave and lists the slots as the station reads them
    // ("SlotN=<location>,<COM port>,<model>"); the real drivers are installed
    // as the program installs them.
    std::vector<SlotChip> PlugSlots(int n, const std::string& model = "RX-40")
    {
        std::vector<SlotChip> chips;
        std::string comPorts = "[ComPorts]\n", slotLines = "[Slots]\n";
        for (int k = 0; k < n; ++k) {
            SlotChip slot;
            slot.pty = std::make_unique<Pty>();
            EXPECT_TRUE(slot.pty->Ok());
            ChipSpec s;
            s.port = static_cast<std::uint8_t>(k + 1);
            char serial[16];
            std::snprintf(serial, sizeof serial, "VWSL%04d", k + 1);
            s.serial = serial;
            s.uart[0] = slot.pty->master;
            slot.chip = Plug(s);
            slot.location = "1-" + std::to_string(k + 1);
            slot.com = "COM" + std::to_string(k + 1);
            comPorts += slot.com + "=" + slot.pty->slave + "\n";
            slotLines += "Slot" + std::to_string(k + 1) + "=" + slot.location + "," + slot.com + "," + model + "\n";
            chips.push_back(std::move(slot));
        }
        testsupport::WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM1\nDevice=" + model +
                                                        "\nBaudRate=115200\n" + comPorts + slotLines);
        InstallDriversFromSettings();
        return chips;
    }

    usbemu_state State(int id)
    {
        usbemu_state s{};
        EXPECT_EQ(api.state(id, &s), 0);
        return s;
    }

    varnel::EepromWords Eeprom(int id)
    {
        varnel::EepromWords words(256);
        const int n = api.eeprom_read(id, words.data(), 256);
        words.resize(static_cast<std::size_t>(std::max(n, 0)));
        return words;
    }

    std::string Banner() const { return form->Panel1->text().toStdString(); }

    // The lines a click added to the message area.
    std::vector<std::string> LinesSince(std::size_t before) const
    {
        const std::vector<std::string> all = MemoLines();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(before, all.size())), all.end());
    }

    usbemu_api api{};
    varnel::real::RealDrivers real;
};

}  // namespace realstacktest
