// The ComLoop tests' fixture: the bench with a peer on COM3 and an echoing
// board, both drivers tapped.
#pragma once

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "serial/Comport.h"
#include "sim/SimBench.h"
#include "support.h"
#include "usb/TFtUsbDev.h"

namespace comlooptest {

using namespace testsupport;

constexpr int kPort = 3;
const COMMTIMEOUTS kFormer{10, 20, 30, 40, 50};

inline bool SameTimeouts(const COMMTIMEOUTS& a, const COMMTIMEOUTS& b)
{
    return a.ReadIntervalTimeout == b.ReadIntervalTimeout &&
           a.ReadTotalTimeoutMultiplier == b.ReadTotalTimeoutMultiplier &&
           a.ReadTotalTimeoutConstant == b.ReadTotalTimeoutConstant &&
           a.WriteTotalTimeoutMultiplier == b.WriteTotalTimeoutMultiplier &&
           a.WriteTotalTimeoutConstant == b.WriteTotalTimeoutConstant;
}

inline std::vector<std::uint8_t> Pattern(std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return v;
}

// Passes every D2XX call on to the bench and records the transfers: sizes
// asked and done, and how long each took on the bench clock. `writeLimit`
// makes the device take at most that many bytes of a write; `knowsLost`
// false: a driver that cannot count lost bytes.
class UsbTap : public varnel::ForwardingD2xxDriver {
public:
    struct Transfer {
        bool write;
        DWORD asked;
        DWORD done;
        std::int64_t ms;
    };

    UsbTap(std::shared_ptr<varnel::D2xxDriver> inner, varnel::sim::Bench& bench)
        : ForwardingD2xxDriver(std::move(inner)), m_bench(bench)
    {
    }

    std::vector<Transfer> transfers;
    DWORD writeLimit = 0;  // 0: no limit
    bool knowsLost = true;

    std::vector<Transfer> Writes() const { return Only(true); }
    std::vector<Transfer> Reads() const { return Only(false); }

    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        const std::int64_t start = m_bench.NowMs();
        const FT_STATUS s = m_inner->Read(h, b, n, got);
        transfers.push_back({false, n, got ? *got : 0, m_bench.NowMs() - start});
        return s;
    }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        const std::int64_t start = m_bench.NowMs();
        const DWORD offered = writeLimit ? std::min(n, writeLimit) : n;
        const FT_STATUS s = m_inner->Write(h, b, offered, done);
        transfers.push_back({true, n, done ? *done : 0, m_bench.NowMs() - start});
        return s;
    }
    FT_STATUS GetRxLost(FT_HANDLE h, std::uint64_t* lost) override
    {
        return knowsLost ? m_inner->GetRxLost(h, lost) : FT_NOT_SUPPORTED;
    }

private:
    std::vector<Transfer> Only(bool write) const
    {
        std::vector<Transfer> out;
        for (const Transfer& t : transfers)
            if (t.write == write)
                out.push_back(t);
        return out;
    }

    varnel::sim::Bench& m_bench;
};

// Passes every serial call on to the bench and records the writes: bytes
// asked and taken. `knowsLost` false: a driver that cannot count lost bytes.
class PortTap : public varnel::ForwardingSerialDriver {
public:
    using ForwardingSerialDriver::ForwardingSerialDriver;

    struct WriteCall {
        DWORD asked, taken;
    };
    std::vector<WriteCall> writes;
    bool knowsLost = true;

    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* w) override
    {
        const BOOL ok = m_inner->Write(h, b, n, w);
        writes.push_back({n, w ? *w : 0});
        return ok;
    }
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override
    {
        return knowsLost ? m_inner->GetInputLost(h, lost) : FALSE;
    }
};

class ComLoopTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        usb = std::make_shared<UsbTap>(bench.UsbDriver(), bench);
        varnel::InstallD2xxDriver(usb);
        port = std::make_shared<PortTap>(bench.SerialDriver());
        varnel::InstallSerialDriver(port);
        varnel::sim::BoardConfig config;
        config.model = "RX-52 HB";
        config.echoFirmware = true;
        board = bench.Plug(config);
        bench.AttachPeer(kPort);
        GivePortFormerTimeouts();
        WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM3\nDevice=RX-52 HB\nBaudRate=115200\n");
    }

    // The port keeps the time-outs another program left on it.
    void GivePortFormerTimeouts()
    {
        HANDLE h = CreateFileA("\\\\.\\COM3", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS t = kFormer;
        SetCommTimeouts(h, &t);
        CloseHandle(h);
    }

    TSDIAppForm& Start()
    {
        TSDIAppForm& f = MakeForm();
        DWORD n = 0;
        FT_CreateDeviceInfoList(&n);  // the bench numbers the boards at a listing
        return f;
    }

    // One timer tick, after the timer's own wait.
    void Tick()
    {
        clock->AdvanceMs(form->Timer1->interval());
        form->Timer1Timer(form->Timer1);
        form->waitForDiscovery();
    }

    // Ticks the bridge until the peer has `n` bytes back, at most `limit` cycles.
    void PumpUntilPeerHas(std::size_t n, int limit = 500)
    {
        for (int i = 0; i < limit && bench.PeerReceived().size() < n && form->Timer1->interval() == 50; ++i)
            Tick();
    }

    std::string LastMemoLine() const
    {
        const auto lines = MemoLines();
        return lines.empty() ? std::string() : lines.back();
    }

    // What the off path must leave behind, however the bridge stopped.
    void ExpectReleased() { ExpectReleased(form->ComLoopOpen, form->ComLoopPort, form->ComLoopDevice); }
    void ExpectReleased(bool open, HANDLE port, const std::unique_ptr<TFtUsbDev>& device)
    {
        EXPECT_FALSE(open);
        EXPECT_EQ(port, INVALID_HANDLE_VALUE);
        EXPECT_EQ(device, nullptr);
        EXPECT_FALSE(bench.Port(kPort).open);
        EXPECT_TRUE(SameTimeouts(bench.Port(kPort).timeouts, kFormer));
        EXPECT_FALSE(bench.Board(board).open);
    }

    static int Count(const std::vector<std::string>& calls, const std::string& name)
    {
        return static_cast<int>(std::count(calls.begin(), calls.end(), name));
    }

    // The board in place of the echo board: its firmware sinks what the
    // device sends and sends what the test gives it, both at `baud`.
    void UseSinkBoard(DWORD baud)
    {
        bench.Unplug(board);
        varnel::sim::BoardConfig config;
        config.model = "RX-52 HB";
        config.sinkFirmware = true;
        config.firmwareBaud = baud;
        board = bench.Plug(config);
    }

    std::string Counts() const
    {
        return form->comLoopCounts ? form->comLoopCounts->text().toStdString() : std::string();
    }

    varnel::sim::Bench bench;
    std::shared_ptr<UsbTap> usb;
    std::shared_ptr<PortTap> port;
    int board = 0;
};

}  // namespace comlooptest
