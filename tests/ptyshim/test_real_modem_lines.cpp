// The termios driver's modem-line calls on a pseudo-terminal pair wired as a
// null-modem cable by the preloaded shim (DTR -> DSR, RTS -> CTS each way):
// the station's COM port is the slave end, the test drives the master end.
// Runs only with the shim in LD_PRELOAD (see tests/CMakeLists.txt).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/serialport.h"
#include "pty_board.h"
#include "real/TermiosSerialDriver.h"

using varnel::real::ComPortMap;
using varnel::real::TermiosSerialDriver;

namespace {

class ModemLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto active = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
        ASSERT_TRUE(active && active()) << "run with the pty shim in LD_PRELOAD";
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        char name[128];
        ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
        previous = varnel::InstallSerialDriver(std::make_shared<TermiosSerialDriver>(ComPortMap({{5, name}})));
        port = CreateFileA("\\\\.\\COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        CloseHandle(port);
        if (master >= 0)
            ::close(master);
        varnel::InstallSerialDriver(previous);
    }

    // The far end's view of its input lines.
    int FarInputs() const
    {
        int bits = 0;
        EXPECT_EQ(::ioctl(master, TIOCMGET, &bits), 0);
        return bits & (TIOCM_DSR | TIOCM_CTS);
    }
    void FarSet(int bits, bool on) const { EXPECT_EQ(::ioctl(master, on ? TIOCMBIS : TIOCMBIC, &bits), 0); }
    DWORD PortStatus() const
    {
        DWORD status = 0xDEAD;
        EXPECT_TRUE(GetCommModemStatus(port, &status));
        return status;
    }

    int master = -1;
    HANDLE port = INVALID_HANDLE_VALUE;
    std::shared_ptr<varnel::SerialDriver> previous;
};

}  // namespace

TEST_F(ModemLines, EscapeCommFunctionDrivesTheFarEnd)
{
    EXPECT_EQ(FarInputs(), 0);
    const struct {
        DWORD func;
        int farInputs;
    } steps[] = {
        {SETDTR, TIOCM_DSR}, {SETRTS, TIOCM_DSR | TIOCM_CTS}, {CLRDTR, TIOCM_CTS}, {CLRRTS, 0}, {SETRTS, TIOCM_CTS},
    };
    for (const auto& s : steps) {
        EXPECT_TRUE(EscapeCommFunction(port, s.func));
        EXPECT_EQ(FarInputs(), s.farInputs) << "after function " << s.func;
    }
}

TEST_F(ModemLines, ModemStatusShowsTheFarEndsLines)
{
    EXPECT_EQ(PortStatus(), 0u);
    FarSet(TIOCM_RTS, true);
    EXPECT_EQ(PortStatus(), MS_CTS_ON);
    FarSet(TIOCM_DTR, true);
    EXPECT_EQ(PortStatus(), MS_CTS_ON | MS_DSR_ON);
    FarSet(TIOCM_RTS, false);
    EXPECT_EQ(PortStatus(), MS_DSR_ON);
    // The port's own outputs do not loop back into its inputs.
    EXPECT_TRUE(EscapeCommFunction(port, SETRTS));
    EXPECT_EQ(PortStatus(), MS_DSR_ON);
}

TEST_F(ModemLines, LineSettingsSetDtrAndRts)
{
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    ASSERT_TRUE(BuildCommDCBA("115200,N,8,1", &dcb));  // DTR and RTS enabled
    ASSERT_TRUE(SetCommState(port, &dcb));
    EXPECT_EQ(FarInputs(), TIOCM_DSR | TIOCM_CTS);

    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(port, &dcb));
    EXPECT_EQ(FarInputs(), TIOCM_CTS);
    DCB back{};
    ASSERT_TRUE(GetCommState(port, &back));
    EXPECT_EQ(back.fDtrControl, DTR_CONTROL_DISABLE);
    EXPECT_EQ(back.fRtsControl, RTS_CONTROL_ENABLE);

    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    ASSERT_TRUE(SetCommState(port, &dcb));
    EXPECT_EQ(FarInputs(), 0);
}

TEST_F(ModemLines, HungUpPortFailsLineCalls)
{
    ::close(master);
    master = -1;
    DWORD status = 0;
    EXPECT_FALSE(GetCommModemStatus(port, &status));
    EXPECT_FALSE(EscapeCommFunction(port, SETDTR));
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    ASSERT_TRUE(BuildCommDCBA("300,N,8,1", &dcb));
    EXPECT_FALSE(SetCommState(port, &dcb));
}

// The test bench's own calls, end to end: the COM port through the real
// serial driver, a board on the D2XX seam whose serial side is the far end.
// (TTestBM and the whole Test button run on such a pair in test_real_station.cpp.)
TEST_F(ModemLines, FixtureChecksThroughTheRealSerialDriver)
{
    auto board = std::make_shared<testsupport::PtyBoardDriver>(master);
    auto previousUsb = varnel::InstallD2xxDriver(board);
    FT_HANDLE usb = nullptr;
    ASSERT_EQ(FT_Open(0, &usb), FT_OK);
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    auto comStatus = [&] {
        DWORD s = 0;
        GetCommModemStatus(port, &s);
        return s;
    };
    auto usbStatus = [&] {
        ULONG s = 0;
        FT_GetModemStatus(usb, &s);
        return s;
    };

    // Device DTR -> port DSR, device RTS -> port CTS, in both states.
    FT_SetDtr(usb);
    settle();
    EXPECT_EQ(comStatus(), MS_DSR_ON);
    FT_ClrDtr(usb);
    settle();
    EXPECT_EQ(comStatus(), 0u);
    FT_SetRts(usb);
    settle();
    EXPECT_EQ(comStatus(), MS_CTS_ON);
    FT_ClrRts(usb);
    settle();
    EXPECT_EQ(comStatus(), 0u);
    // Port RTS -> device CTS, port DTR -> device DSR.
    EXPECT_TRUE(EscapeCommFunction(port, SETRTS));
    settle();
    EXPECT_EQ(usbStatus(), FT_MODEM_STATUS_CTS);
    EXPECT_TRUE(EscapeCommFunction(port, SETDTR));
    settle();
    EXPECT_EQ(usbStatus(), FT_MODEM_STATUS_CTS | FT_MODEM_STATUS_DSR);
    EXPECT_TRUE(EscapeCommFunction(port, CLRRTS));
    EXPECT_TRUE(EscapeCommFunction(port, CLRDTR));
    settle();
    EXPECT_EQ(usbStatus(), 0u);

    for (const auto& [baud, definition] : {std::pair<ULONG, const char*>{300, "300,n,8,1"}, {115200, "115200,n,8,1"}}) {
        SCOPED_TRACE(definition);
        FT_SetBaudRate(usb, baud);
        FT_SetDataCharacteristics(usb, 8, 0, 0);
        FT_SetTimeouts(usb, 300, 300);
        DCB dcb{};
        dcb.DCBlength = sizeof(DCB);
        ASSERT_TRUE(BuildCommDCBA(definition, &dcb));
        ASSERT_TRUE(SetCommState(port, &dcb));
        COMMTIMEOUTS timeouts{20, 10, 300, 20, 200};
        ASSERT_TRUE(SetCommTimeouts(port, &timeouts));

        for (DWORD n : {16u, 256u}) {
            std::vector<unsigned char> pattern(n), received(n, 0);
            for (DWORD i = 0; i < n; ++i)
                pattern[i] = static_cast<unsigned char>(i);
            // COM port to device.
            DWORD done = 0, part = 0;
            while (done < n && WriteFile(port, pattern.data() + done, n - done, &part, nullptr) && part > 0)
                done += part;
            ASSERT_EQ(done, n);
            done = 0;
            while (done < n && FT_Read(usb, received.data() + done, n - done, &part) == FT_OK && part > 0)
                done += part;
            EXPECT_EQ(received, pattern);
            // Device to COM port.
            std::fill(received.begin(), received.end(), 0);
            done = 0;
            while (done < n && FT_Write(usb, pattern.data() + done, n - done, &part) == FT_OK && part > 0)
                done += part;
            ASSERT_EQ(done, n);
            settle();
            done = 0;
            while (done < n && ReadFile(port, received.data() + done, n - done, &part, nullptr) && part > 0)
                done += part;
            EXPECT_EQ(received, pattern);
        }
    }
    EXPECT_EQ(board->Baud, 115200u);
    FT_Close(usb);
    varnel::InstallD2xxDriver(previousUsb);
}
