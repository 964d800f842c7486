// Opening and closing the bridge's COM port on the simulated bench.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "serial/Comport.h"
#include "sim/SimBench.h"
#include "support.h"

using namespace testsupport;

namespace {

// The tests open and close a COM port through OpenComPort and CloseComPort on a simulated bench,
// and check both the state the port ends in and the order of the driver calls. A recording driver
// sits in front of the bench's own: its list shows what was called, while the bench shows what
// took effect. SavedTimeouts and PortDcb are globals shared with those helpers, so they are
// cleared before each test. Where inherited settings matter, the port is first given unusual ones
// and the list is emptied before the opening under test.
constexpr int kPort = 3;
const char* const kPath = "\\\\.\\COM3";
const char* const kDefinition = "115200,N,8,1";

// Writes the five time-outs in one fixed order, so two structs compare as strings and a failed
// check prints their values; kFormer gives "10,20,30,40,50". Five 32-bit numbers with four commas
// and the terminator need at most 55 characters, which fit the buffer.
std::string Text(const COMMTIMEOUTS& t)
{
    char buf[96];
    std::snprintf(buf, sizeof buf, "%u,%u,%u,%u,%u", t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                  t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant);
    return buf;
}

// Passes every call on to the bench and records it with the arguments that
// matter here; can refuse line settings as a real port refuses odd ones.
class SerialTap : public varnel::SerialDriver {
public:
    explicit SerialTap(std::shared_ptr<varnel::SerialDriver> inner) : m_inner(std::move(inner)) {}

    // An entry is added before the call is passed on, so a call that fails or is refused is listed
    // too.
    std::vector<std::string> calls;
    bool refuseSetCommState = false;

    HANDLE Open(const std::string& name) override
    {
        calls.push_back("Open(" + name + ")");
        return m_inner->Open(name);
    }
    BOOL Close(HANDLE h) override
    {
        calls.push_back("CloseHandle");
        return m_inner->Close(h);
    }
    BOOL Read(HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        calls.push_back("ReadFile");
        return m_inner->Read(h, b, n, got);
    }
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        calls.push_back("WriteFile");
        return m_inner->Write(h, b, n, done);
    }
    BOOL EscapeCommFunction(HANDLE h, DWORD f) override
    {
        calls.push_back("EscapeCommFunction");
        return m_inner->EscapeCommFunction(h, f);
    }
    BOOL GetCommModemStatus(HANDLE h, DWORD* s) override
    {
        calls.push_back("GetCommModemStatus");
        return m_inner->GetCommModemStatus(h, s);
    }
    BOOL GetCommState(HANDLE h, DCB* d) override
    {
        calls.push_back("GetCommState");
        return m_inner->GetCommState(h, d);
    }
    BOOL SetCommState(HANDLE h, const DCB* d) override
    {
        calls.push_back("SetCommState");
        // A refusal is recorded but stops here: the bench never sees it, and the port keeps its
        // line settings.
        return refuseSetCommState ? FALSE : m_inner->SetCommState(h, d);
    }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override
    {
        calls.push_back("GetCommTimeouts");
        return m_inner->GetCommTimeouts(h, t);
    }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override
    {
        // The values are part of the entry because setting and restoring time-outs are the same
        // call and differ only in them.
        calls.push_back("SetCommTimeouts(" + Text(*t) + ")");
        return m_inner->SetCommTimeouts(h, t);
    }
    BOOL SetCommMask(HANDLE h, DWORD mask) override
    {
        calls.push_back("SetCommMask(" + std::to_string(mask) + ")");
        return m_inner->SetCommMask(h, mask);
    }
    BOOL PurgeComm(HANDLE h, DWORD flags) override
    {
        calls.push_back("PurgeComm(" + std::to_string(flags) + ")");
        return m_inner->PurgeComm(h, flags);
    }

private:
    std::shared_ptr<varnel::SerialDriver> m_inner;
};

// Five different values, so a field that is dropped or swapped shows in the comparison.
const COMMTIMEOUTS kFormer{10, 20, 30, 40, 50};
// Differs from kFormer and from the zeros SetUp leaves, so an unwanted write to SavedTimeouts is
// noticed.
const COMMTIMEOUTS kSentinel{1, 2, 3, 4, 5};

}  // namespace

class ComportTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        // The tap wraps the bench's driver and is installed after the bench, so serial calls reach
        // the tap first.
        tap = std::make_shared<SerialTap>(bench.SerialDriver());
        varnel::InstallSerialDriver(tap);
        SavedTimeouts = COMMTIMEOUTS{};
        PortDcb = DCB{};
    }

    // Leaves the port as another program would: its own time-outs and line
    // settings, including handshake fields the bridge must override.
    void GivePortFormerSettings()
    {
        // Opened directly and not through OpenComPort, which leaves SavedTimeouts and PortDcb as
        // SetUp cleared them.
        HANDLE h = CreateFileA(kPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t = kFormer;
        ASSERT_TRUE(SetCommTimeouts(h, &t));
        DCB d{};
        d.DCBlength = sizeof d;
        // Read first, so the fields not assigned below go back unchanged.
        ASSERT_TRUE(GetCommState(h, &d));
        d.BaudRate = 300;
        d.Parity = EVENPARITY;
        d.fParity = 1;
        d.ByteSize = 7;
        d.StopBits = TWOSTOPBITS;
        d.fOutxCtsFlow = 1;
        d.fOutxDsrFlow = 1;
        d.fDtrControl = DTR_CONTROL_HANDSHAKE;
        d.fRtsControl = RTS_CONTROL_HANDSHAKE;
        d.XonLim = 77;
        d.EofChar = 'Z';
        ASSERT_TRUE(SetCommState(h, &d));
        ASSERT_TRUE(CloseHandle(h));
        // Drops the calls made here; otherwise a test looking at the first entry would see this
        // preparation's.
        tap->calls.clear();
    }

    varnel::sim::Bench bench;
    std::shared_ptr<SerialTap> tap;
};

TEST_F(ComportTest, OpensInTheBridgeConfigurationOverThePortsOwnSettings)
{
    GivePortFormerSettings();
    HANDLE h = OpenComPort(kPath, kDefinition);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    EXPECT_EQ(tap->calls.front(), std::string("Open(") + kPath + ")");
    EXPECT_EQ(Text(SavedTimeouts), Text(kFormer));
    const varnel::sim::PortState& port = bench.Port(kPort);
    EXPECT_TRUE(port.open);
    EXPECT_EQ(Text(port.timeouts), Text(COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0}));
    // The size of the Win32 DCB structure in bytes.
    EXPECT_EQ(PortDcb.DCBlength, 28u);
    // The definition and the four forced fields change; the rest is the port's own.
    EXPECT_EQ(port.dcb.BaudRate, 115200u);
    EXPECT_EQ(port.dcb.Parity, NOPARITY);
    EXPECT_EQ(port.dcb.ByteSize, 8);
    EXPECT_EQ(port.dcb.StopBits, ONESTOPBIT);
    EXPECT_EQ(port.dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(port.dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(port.dcb.fDtrControl, DTR_CONTROL_ENABLE);
    EXPECT_EQ(port.dcb.fRtsControl, RTS_CONTROL_ENABLE);
    // This and the next value come from GivePortFormerSettings. They survive only if the opening
    // edits the port's own DCB instead of starting from a blank one.
    EXPECT_EQ(port.dcb.XonLim, 77);
    EXPECT_EQ(port.dcb.EofChar, 'Z');
    EXPECT_TRUE(port.dtr);
    EXPECT_TRUE(port.rts);

    // Nothing received: the read returns at once with no bytes.
    const std::int64_t before = bench.NowMs();
    char buf[64];
    // Starts at a value other than zero, so the check below proves that the read itself stored 0.
    DWORD got = 99;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // The bench's clock has not moved, so the read did not wait.
    EXPECT_EQ(bench.NowMs(), before);
    CloseComPort(h);
}

TEST_F(ComportTest, CloseGivesThePortItsFormerTimeoutsBack)
{
    GivePortFormerSettings();
    HANDLE h = OpenComPort(kPath, kDefinition);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    tap->calls.clear();

    CloseComPort(h);
    // No events waited for, a pending read abandoned without clearing any buffer.
    EXPECT_EQ(tap->calls, (std::vector<std::string>{"SetCommMask(0)", "PurgeComm(2)",
                                                    "SetCommTimeouts(" + Text(kFormer) + ")", "CloseHandle"}));
    EXPECT_FALSE(bench.Port(kPort).open);
    EXPECT_EQ(Text(bench.Port(kPort).timeouts), Text(kFormer));

    // The port is free again.
    h = OpenComPort(kPath, kDefinition);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    CloseComPort(h);
}

TEST_F(ComportTest, PortThatCannotBeOpenedIsLeftUntouched)
{
    struct Case {
        const char* name;
        // The second parameter lets a case hand back a handle it opened, which the loop then
        // closes; the other cases leave it invalid.
        void (*arrange)(varnel::sim::Bench&, HANDLE&);
    };
    const Case cases[] = {
        {"open in this process",
         [](varnel::sim::Bench&, HANDLE& first) { first = OpenComPort(kPath, kDefinition); }},
        {"held by another program", [](varnel::sim::Bench& b, HANDLE&) { b.SetPortHeldElsewhere(kPort, true); }},
        {"missing", [](varnel::sim::Bench& b, HANDLE&) { b.SetPortExists(kPort, false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bench lives through the whole loop, so the previous case's missing or held port is
        // undone here.
        bench.SetPortExists(kPort, true);
        bench.SetPortHeldElsewhere(kPort, false);
        HANDLE first = INVALID_HANDLE_VALUE;
        c.arrange(bench, first);
        // When the case has opened the port itself, this holds what that opening saved, before the
        // sentinel overwrites the global.
        const COMMTIMEOUTS firstSaved = SavedTimeouts;
        const COMMTIMEOUTS portBefore = bench.Port(kPort).timeouts;
        SavedTimeouts = kSentinel;
        tap->calls.clear();

        EXPECT_EQ(OpenComPort(kPath, kDefinition), INVALID_HANDLE_VALUE);
        // The failed open is the sole call: no settings are read or written and nothing is closed.
        EXPECT_EQ(tap->calls, (std::vector<std::string>{std::string("Open(") + kPath + ")"}));
        EXPECT_EQ(Text(SavedTimeouts), Text(kSentinel));
        EXPECT_EQ(Text(bench.Port(kPort).timeouts), Text(portBefore));

        if (first != INVALID_HANDLE_VALUE) {
            // Puts the first opening's values back, so the port is not closed with the sentinel in
            // SavedTimeouts.
            SavedTimeouts = firstSaved;
            CloseComPort(first);
        }
    }
}

TEST_F(ComportTest, RefusedLineSettingsRestoreTimeoutsAndClose)
{
    GivePortFormerSettings();
    tap->refuseSetCommState = true;

    EXPECT_EQ(OpenComPort(kPath, kDefinition), INVALID_HANDLE_VALUE);
    // Guards the next line, where stepping back three entries in a shorter list would be undefined
    // behaviour.
    ASSERT_GE(tap->calls.size(), 3u);
    const std::vector<std::string> tail(tap->calls.end() - 3, tap->calls.end());
    // Only the tail matters here: after the refusal the time-outs are restored, then the handle is
    // closed.
    EXPECT_EQ(tail, (std::vector<std::string>{"SetCommState", "SetCommTimeouts(" + Text(kFormer) + ")",
                                              "CloseHandle"}));
    EXPECT_FALSE(bench.Port(kPort).open);
    EXPECT_EQ(Text(bench.Port(kPort).timeouts), Text(kFormer));
}

TEST_F(ComportTest, ClosingAnInvalidHandleMakesNoCall)
{
    // Compared with a count taken beforehand, so calls made during set-up would not matter.
    const std::uint64_t before = bench.SerialCallCount();
    CloseComPort(INVALID_HANDLE_VALUE);
    EXPECT_EQ(bench.SerialCallCount(), before);
    EXPECT_TRUE(tap->calls.empty());
}
