// The station on its real drivers end to end: FtdiD2xxDriver over libftdi1
// and the emulated chips in place of libusb (tests/usbemu), and
// TermiosSerialDriver on the near end of a pty pair whose far end is the
// chip's UART through the null-modem shim. Nothing of the simulated bench
// runs. The program runs with the pty shim and the emulator preloaded (see
// tests/CMakeLists.txt) and on the system clock: every wait is a real one.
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

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

const char* const kSteps[12] = {
    "Activate DTR",   "Deactivate DTR", "Activate RTS",      "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS", "Activate DSR",      "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud", "Rx at 115200 Baud", "Tx at 115200 Baud",
};

double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

using Pty = PtyPair;

// The far end of a chip's line opened by the test: raw, at the chip's speed.
int OpenLineEnd(const std::string& path, speed_t speed)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (fd < 0 || ::tcgetattr(fd, &t) != 0)
        return -1;
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, speed);
    return ::tcsetattr(fd, TCSANOW, &t) == 0 ? fd : -1;
}

Bytes Noise(std::size_t n, std::uint32_t seed)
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
void PacedWrite(int fd, const Bytes& data, double bytesPerSecond, const std::atomic<bool>& stop)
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
void Collect(int fd, Bytes& into, std::size_t want, std::atomic<std::size_t>& got, const std::atomic<bool>& stop)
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

}  // namespace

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
    EXPECT_EQ(entries, (std::vector<std::string>{"RX-52 BM", "Dual RX", "Dual RX", "RX-40 R", "Own IDs"}));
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
    EXPECT_EQ(LinesSince(before).front(), "USB device removed, 4 device(s) found");
    EXPECT_EQ(f.ComboBox1->count(), 4);
    before = MemoLines().size();
    ASSERT_EQ(api.replug(bmId), 0);
    f.Timer1Timer(f.Timer1);
    EXPECT_EQ(LinesSince(before).front(), "USB device added, 5 device(s) found");
    EXPECT_EQ(f.ComboBox1->itemText(0).toStdString(), "RX-52 BM");
    before = MemoLines().size();
    f.Timer1Timer(f.Timer1);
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

// The Test button over the real stack: the chip's UART is the far end of the
// COM port's pty. A good board passes all twelve checks; a cut DTR link fails
// the DTR steps, a cut receive line the data steps. The 300 baud exchange
// takes the wire time of its 32 bytes at the rate the chip decoded.
TEST_F(RealStack, FixtureTestOverTheRealDrivers)
{
    struct Case {
        const char* name;
        unsigned cut;
        std::array<bool, 12> steps;
        std::array<std::uint8_t, 6> flags;  // DTR, RTS, CTS, DSR, 300, 115200
    };
    const Case cases[] = {
        {"good board", 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 1, 1, 1, 1, 1}},
        {"DTR link cut", USBEMU_DTR, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 1, 1, 1, 1, 1}},
        {"receive line cut", USBEMU_RXD, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0}, {1, 1, 1, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        api.remove_all();
        Pty line;
        ASSERT_TRUE(line.Ok());
        ChipSpec s;
        s.uart[0] = line.master;
        const int id = Plug(s);
        api.fault(id, USBEMU_CUT_LINES, c.cut);
        InstallRealStack("RX-40", line.slave);
        TSDIAppForm& f = MakeForm();
        ASSERT_EQ(f.SerLabel->text().toStdString(), "VW0A1B2C");

        std::vector<std::pair<std::string, Clock::time_point>> posted;
        QObject::connect(f.Memo1, &QPlainTextEdit::textChanged,
                         [&] { posted.emplace_back(MemoLines().back(), Clock::now()); });
        const std::size_t before = MemoLines().size();
        const std::size_t rowsBefore = LogRows().size();
        const usbemu_state st0 = State(id);

        f.ProgramBitBtnClick(f.ProgramBitBtn);

        std::vector<std::string> expected{"Initialize test... OK"};
        for (int i = 0; i < 12; ++i)
            expected.push_back(std::string(kSteps[i]) + (c.steps[i] ? "... OK" : "... ERROR"));
        EXPECT_EQ(LinesSince(before), expected);
        const bool pass = c.cut == 0;
        EXPECT_EQ(f.Panel1->text().toStdString(), pass ? "Test passed" : "Test failed");
        EXPECT_EQ((std::array<std::uint8_t, 6>{ResultFlags.DtrOk, ResultFlags.RtsOk, ResultFlags.CtsOk,
                                               ResultFlags.DsrOk, ResultFlags.RxTx300Ok, ResultFlags.RxTx115200Ok}),
                  c.flags);
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.back().substr(20, 16), std::string("VW0A1B2C  ") + (pass ? "PASS" : "FAIL") + "  ");

        const usbemu_state st = State(id);
        EXPECT_NEAR(st.channel[0].baud, 115200, 0.03 * 115200);
        EXPECT_EQ(st.kernel_driver[0], 1) << "the station let go of the chip";
        if (pass) {
            EXPECT_EQ(st.channel[0].tx_bytes - st0.channel[0].tx_bytes, 16u + 256u);
            EXPECT_EQ(st.channel[0].rx_bytes - st0.channel[0].rx_bytes, 16u + 256u);
            EXPECT_EQ(st.channel[0].rx_overruns, 0u);
            // From "Rx at 300 Baud" to "Tx at 300 Baud": 16 bytes each way at
            // 10 bits a byte (1066.7 ms), the 50 ms before the device-to-port
            // data and the 50 ms after the exchange, less what overlaps.
            auto at = [&](const std::string& line) {
                for (const auto& p : posted)
                    if (p.first == line)
                        return p.second;
                ADD_FAILURE() << "no line " << line;
                return Clock::now();
            };
            const double ms300 = std::chrono::duration<double, std::milli>(at("Tx at 300 Baud... OK") -
                                                                           at("Rx at 300 Baud... OK"))
                                     .count();
            EXPECT_GT(ms300, 1066.7) << "bytes faster than the line";
            EXPECT_LT(ms300, 1066.7 + 600) << "the exchange is not paced by the line alone";
            const double ms115200 = std::chrono::duration<double, std::milli>(at("Tx at 115200 Baud... OK") -
                                                                              at("Rx at 115200 Baud... OK"))
                                        .count();
            EXPECT_GT(ms115200, 44.4 + 50);
            EXPECT_LT(ms115200, 600);
        }
        form.reset();
    }
}

// The chip pulled out while a test exchanges data at 300 baud: the checks
// that need it fail, the test ends with a FAIL row instead of hanging, and
// the next pass reports the removal.
TEST_F(RealStack, UnpluggedMidTestFailsTheRemainingDataChecks)
{
    Pty line;
    ASSERT_TRUE(line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-40", line.slave);
    TSDIAppForm& f = MakeForm();
    const std::size_t before = MemoLines().size();
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 8), 0);  // in the middle of the first 16 bytes

    const auto t0 = Clock::now();
    f.ProgramBitBtnClick(f.ProgramBitBtn);
    EXPECT_LT(MsSince(t0), 5000);

    std::vector<std::string> expected{"Initialize test... OK"};
    for (int i = 0; i < 12; ++i)
        expected.push_back(std::string(kSteps[i]) + (i == 9 || i == 11 ? "... ERROR" : "... OK"));
    EXPECT_EQ(LinesSince(before), expected);
    EXPECT_EQ(f.Panel1->text().toStdString(), "Test failed");
    EXPECT_EQ(LogRows().back().substr(30, 6), "FAIL  ");
    EXPECT_EQ(State(id).plugged, 0);
    f.Timer1Timer(f.Timer1);
    EXPECT_EQ(MemoLines().back(), "USB device removed, 0 device(s) found");
    EXPECT_FALSE(f.ProgramBitBtn->isEnabled());
}

// The ComLoop bridge between a peer on the COM port and equipment on the
// chip's line at 115200: a MiB each way at once, byte for byte and in
// order. The peer sends at the line rate; the chip's line is paced by the chip.
TEST_F(RealStack, BridgeCarriesAMebibyteEachWayAt115200)
{
    constexpr std::size_t kSize = 1 << 20;
    Pty peer, line;  // peer: the COM port's far end; line: the chip's UART
    ASSERT_TRUE(peer.Ok() && line.Ok());
    ASSERT_EQ(::fcntl(peer.master, F_SETFL, ::fcntl(peer.master, F_GETFL) | O_NONBLOCK), 0);
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-52 HB", peer.slave);
    TSDIAppForm& f = MakeForm();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);
    ASSERT_NEAR(State(id).channel[0].baud, 115200, 0.03 * 115200);
    const int lineEnd = OpenLineEnd(line.slave, B115200);
    ASSERT_GE(lineEnd, 0);
    ::fcntl(lineEnd, F_SETFL, ::fcntl(lineEnd, F_GETFL) | O_NONBLOCK);

    const Bytes toChip = Noise(kSize, 0x1234567), toPeer = Noise(kSize, 0x89ABCDE);
    Bytes atChip, atPeer;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> gotAtChip{0}, gotAtPeer{0};
    std::thread peerSends([&] { PacedWrite(peer.master, toChip, 11520, stop); });
    std::thread lineSends([&] { PacedWrite(lineEnd, toPeer, 11520, stop); });
    std::thread chipSide([&] { Collect(lineEnd, atChip, kSize, gotAtChip, stop); });
    std::thread peerSide([&] { Collect(peer.master, atPeer, kSize, gotAtPeer, stop); });

    // The bridge's cycles every 50 ms, as its timer runs them (at once when
    // one took longer); the run ends when both ends have everything.
    const auto t0 = Clock::now();
    auto tick = t0;
    while (f.ComLoopOpen && MsSince(t0) < 200000 && (gotAtChip < kSize || gotAtPeer < kSize)) {
        f.Timer1Timer(f.Timer1);
        tick = std::max(tick + std::chrono::milliseconds(50), Clock::now());
        std::this_thread::sleep_until(tick);
    }
    const double seconds = MsSince(t0) / 1000;
    stop = true;
    for (std::thread* t : {&peerSends, &lineSends, &chipSide, &peerSide})
        t->join();
    ::close(lineEnd);

    ASSERT_TRUE(f.ComLoopOpen) << "the bridge stopped";
    EXPECT_EQ(atChip.size(), kSize);
    EXPECT_EQ(atPeer.size(), kSize);
    EXPECT_TRUE(atChip == toChip) << "COM to chip not byte-exact";
    EXPECT_TRUE(atPeer == toPeer) << "chip to COM not byte-exact";
    const usbemu_state st = State(id);
    EXPECT_EQ(st.channel[0].rx_overruns, 0u);
    RecordProperty("seconds", std::to_string(seconds));
    std::printf("1 MiB each way in %.1f s\n", seconds);

    f.CheckBox1->click();
    EXPECT_EQ(MemoLines().back(), "Closing ComLoop... done");
}

// FT_Write on the real driver hands its bytes to the driver's transmit
// queue and returns; they leave at the line rate, in order. Only a full queue
// holds a write, up to its time-out; a close lets queued bytes go out first;
// a transfer the chip refuses fails the next write; an unplugged chip fails
// the next write at once.
TEST_F(RealStack, DeviceWritesReturnAtOnceAndLeaveAtTheLineRate)
{
    Pty line;
    ASSERT_TRUE(line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-40", "/dev/null");
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 1u);
    const int lineEnd = OpenLineEnd(line.slave, B9600);
    ASSERT_GE(lineEnd, 0);
    Bytes atLine;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> got{0};
    const Bytes slow = Noise(1000, 11), fast = Noise(6000, 12);
    std::thread collect([&] { Collect(lineEnd, atLine, slow.size() + fast.size(), got, stop); });

    FT_HANDLE h = nullptr;
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 9600), FT_OK);
    ASSERT_EQ(FT_SetTimeouts(h, 300, 300), FT_OK);
    DWORD done = 0;
    auto t0 = Clock::now();
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 1000, &done), FT_OK);
    EXPECT_EQ(done, 1000u);
    EXPECT_LT(MsSince(t0), 100) << "1000 bytes take 1.04 s on the line; the write must not wait for them";
    t0 = Clock::now();
    ASSERT_EQ(FT_Close(h), FT_OK);
    EXPECT_GE(MsSince(t0), 700) << "the close waited for the queued bytes";
    EXPECT_LT(MsSince(t0), 2500);

    // 6000 bytes at 115200 with a 100 ms time-out: the queue's 4096 and what
    // left meanwhile go in, the rest is refused when the time-out ends.
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 115200), FT_OK);
    termios t{};
    ASSERT_EQ(::tcgetattr(lineEnd, &t), 0);
    ::cfsetspeed(&t, B115200);
    ASSERT_EQ(::tcsetattr(lineEnd, TCSANOW, &t), 0);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 100), FT_OK);
    t0 = Clock::now();
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(fast.data()), 6000, &done), FT_OK);
    EXPECT_GE(MsSince(t0), 95);
    EXPECT_GE(done, 4096u);
    EXPECT_LT(done, 6000u);
    ASSERT_EQ(FT_SetTimeouts(h, 100, 0), FT_OK);  // none: until everything is in
    DWORD rest = 0;
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(fast.data()) + done, 6000 - done, &rest), FT_OK);
    EXPECT_EQ(done + rest, 6000u);
    ASSERT_EQ(FT_Close(h), FT_OK);
    for (int i = 0; i < 100 && got < slow.size() + fast.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    collect.join();
    Bytes all = slow;
    all.insert(all.end(), fast.begin(), fast.end());
    EXPECT_TRUE(atLine == all) << atLine.size() << " bytes at the line, not byte-exact";

    // A chip that refuses the bytes (a stalled endpoint): the next write
    // says so, and once the chip takes bytes again the handle works on.
    ASSERT_EQ(FT_Open(0, &h), FT_OK);
    ASSERT_EQ(FT_SetBaudRate(h, 9600), FT_OK);
    // The failure shows at a later write, once the writer has met it.
    const auto laterWrite = [&] {
        FT_STATUS st = FT_OK;
        for (const auto t = Clock::now(); st == FT_OK && MsSince(t) < 3000;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            st = FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 0, &done);
        }
        return st;
    };
    ASSERT_EQ(api.fault(id, USBEMU_STALL_OUT, 1), 0);
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 10, &done), FT_OK);
    EXPECT_EQ(laterWrite(), FT_IO_ERROR);
    ASSERT_EQ(api.fault(id, USBEMU_STALL_OUT, 0), 0);
    EXPECT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 10, &done), FT_OK);
    EXPECT_EQ(done, 10u);

    // Pulled out while bytes wait: the next write fails at once.
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 300), 0);
    ASSERT_EQ(FT_Write(h, const_cast<std::uint8_t*>(slow.data()), 1000, &done), FT_OK);
    EXPECT_EQ(laterWrite(), FT_IO_ERROR);
    EXPECT_EQ(State(id).plugged, 0);
    t0 = Clock::now();
    EXPECT_EQ(FT_Close(h), FT_OK);
    EXPECT_LT(MsSince(t0), 500) << "nothing to wait for on a device that is gone";
    ::close(lineEnd);
}

// The chip pulled out while the bridge carries data: the next cycle's device
// transfer fails and the bridge closes itself with the error line and the
// red banner, the timer back on discovery, the port free again.
TEST_F(RealStack, UnpluggedMidBridgeClosesWithAReadWriteError)
{
    Pty peer, line;
    ASSERT_TRUE(peer.Ok() && line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    const int id = Plug(s);
    InstallRealStack("RX-52 HB", peer.slave);
    TSDIAppForm& f = MakeForm();
    f.CheckBox1->click();
    ASSERT_TRUE(f.ComLoopOpen);
    ASSERT_EQ(api.fault(id, USBEMU_UNPLUG_AFTER_BYTES, 300), 0);
    const Bytes data = Noise(2000, 7);
    ASSERT_EQ(::write(peer.master, data.data(), data.size()), static_cast<ssize_t>(data.size()));

    // The cycles as the 50 ms timer runs them.
    const auto t0 = Clock::now();
    while (f.ComLoopOpen && MsSince(t0) < 5000) {
        f.Timer1Timer(f.Timer1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_LT(MsSince(t0), 5000);
    EXPECT_FALSE(f.ComLoopOpen);
    EXPECT_EQ(State(id).plugged, 0);
    EXPECT_EQ(MemoLines().back(), "Closing ComLoop... read/write error");
    EXPECT_EQ(Banner(), "Read/Write Error");
    EXPECT_EQ(f.Timer1->interval(), 1000);
    HANDLE h = CreateFileA("COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << "the bridge let go of the port";
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
}

// FT_SetBaudRate through the real driver: the rate each chip decodes from
// the divisor it got is within 3 % of the rate asked, on the interface it
// was asked for; 14400 needs the FT2232C's third fraction bit (208 3/8).
TEST_F(RealStack, BaudDivisorsDecodeToTheRateAsked)
{
    Pty com;
    ASSERT_TRUE(com.Ok());
    ChipSpec r232, bm, dual;
    r232.port = 1;
    bm.type = USBEMU_FT232BM;
    bm.port = 2;
    dual.type = USBEMU_FT2232C;
    dual.port = 3;
    const int ids[] = {Plug(r232), Plug(bm), Plug(dual)};
    InstallRealStack("RX-40", com.slave);
    DWORD count = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
    ASSERT_EQ(count, 4u);
    const struct {
        int index, chip, channel;
    } devices[] = {{0, ids[0], 0}, {1, ids[1], 0}, {2, ids[2], 0}, {3, ids[2], 1}};
    for (const auto& d : devices) {
        FT_HANDLE h = nullptr;
        ASSERT_EQ(FT_Open(d.index, &h), FT_OK);
        for (ULONG baud : {300u, 9600u, 57600u, 115200u, 14400u}) {
            SCOPED_TRACE("device " + std::to_string(d.index) + " at " + std::to_string(baud));
            const double other = State(d.chip).channel[1 - d.channel].baud;
            ASSERT_EQ(FT_SetBaudRate(h, baud), FT_OK);
            const usbemu_state st = State(d.chip);
            EXPECT_NEAR(st.channel[d.channel].baud, baud, 0.03 * baud);
            if (baud == 14400) {
                EXPECT_NEAR(st.channel[d.channel].baud, 3e6 / 208.375, 0.5) << "the 3/8 fraction reached the chip";
            }
            EXPECT_EQ(st.channel[1 - d.channel].baud, other) << "the other interface keeps its rate";
        }
        FT_Close(h);
    }
}
