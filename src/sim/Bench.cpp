// The bench as its users see it: the public Bench, the two drivers it hands
// out to the seams, and the parts of Bench::Impl shared by every side.
#include "sim/SimBench.h"

#include <utility>

#include "sim/BenchImpl.h"

namespace varnel::sim {

namespace {

std::vector<std::int64_t> ToMs(const std::deque<std::int64_t>& ns)
{
    std::vector<std::int64_t> ms;
    ms.reserve(ns.size());
    for (std::int64_t t : ns)
        ms.push_back(t / kNsPerMs);
    return ms;
}

}  // namespace

Bench::Impl::Impl()
{
    for (int i = 0; i < kPortCount; ++i) {
        ports[i].st.number = i + 1;
        ports[i].st.dcb = FreshPortDcb();
    }
}

void Bench::Impl::Notify()
{
    if (owner && owner->OnChange)
        owner->OnChange();
}

FT_HANDLE Bench::Impl::NewToken()
{
    nextToken += 0x10;
    return reinterpret_cast<FT_HANDLE>(nextToken);
}

struct Bench::Impl::UsbDrv : public varnel::D2xxDriver {
    explicit UsbDrv(std::shared_ptr<Bench::Impl> impl) : m(std::move(impl)) {}
    FT_STATUS CreateDeviceInfoList(DWORD* n) override { return m->CreateDeviceInfoList(n); }
    FT_STATUS Open(int i, FT_HANDLE* h) override { return m->Open(i, h); }
    FT_STATUS Close(FT_HANDLE h) override { return m->Close(h); }
    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override { return m->Read(h, b, n, got); }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override { return m->Write(h, b, n, done); }
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) override { return m->SetBaudRate(h, baud); }
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR w, UCHAR s, UCHAR p) override
    {
        return m->SetDataCharacteristics(h, w, s, p);
    }
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT f, UCHAR on, UCHAR off) override
    {
        return m->SetFlowControl(h, f, on, off);
    }
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG r, ULONG w) override { return m->SetTimeouts(h, r, w); }
    FT_STATUS SetDtr(FT_HANDLE h, bool on) override { return m->SetLine(h, true, on); }
    FT_STATUS SetRts(FT_HANDLE h, bool on) override { return m->SetLine(h, false, on); }
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* s) override { return m->GetModemStatus(h, s); }
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d) override { return m->EE_Read(h, d); }
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d) override { return m->EE_Program(h, d); }
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* t, DWORD* id, char* s, char* d) override
    {
        return m->GetDeviceInfo(h, t, id, s, d);
    }
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) override { return m->GetQueueStatus(h, n); }
    FT_STATUS SetLatencyTimer(FT_HANDLE h, UCHAR ms) override { return m->SetLatencyTimer(h, ms); }
    FT_STATUS GetLatencyTimer(FT_HANDLE h, UCHAR* ms) override { return m->GetLatencyTimer(h, ms); }
    FT_STATUS GetRxLost(FT_HANDLE h, std::uint64_t* n) override { return m->GetRxLost(h, n); }
    std::string LastProgramError() const override { return m->lastProgramError; }

    std::shared_ptr<Bench::Impl> m;
};

struct Bench::Impl::SerialDrv : public varnel::SerialDriver {
    explicit SerialDrv(std::shared_ptr<Bench::Impl> impl) : m(std::move(impl)) {}
    HANDLE Open(const std::string& name) override { return m->PortOpen(name); }
    BOOL Close(HANDLE h) override { return m->PortClose(h); }
    BOOL Read(HANDLE h, void* b, DWORD n, DWORD* got) override { return m->PortRead(h, b, n, got); }
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* w) override { return m->PortWrite(h, b, n, w); }
    BOOL EscapeCommFunction(HANDLE h, DWORD f) override { return m->PortEscape(h, f); }
    BOOL GetCommModemStatus(HANDLE h, DWORD* s) override { return m->PortGetModemStatus(h, s); }
    BOOL GetCommState(HANDLE h, DCB* d) override { return m->PortGetState(h, d); }
    BOOL SetCommState(HANDLE h, const DCB* d) override { return m->PortSetState(h, d); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override { return m->PortGetTimeouts(h, t); }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override { return m->PortSetTimeouts(h, t); }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return m->PortSetMask(h, mask); }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return m->PortPurge(h, flags); }
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override { return m->PortInputLost(h, lost); }

    std::shared_ptr<Bench::Impl> m;
};

Bench::Bench() : m(std::make_shared<Impl>()) { m->owner = this; }

Bench::~Bench()
{
    m->owner = nullptr;
    // Drivers left installed would keep serving a bench nobody can see.
    if (auto* usb = dynamic_cast<Impl::UsbDrv*>(&varnel::CurrentD2xxDriver()); usb && usb->m == m)
        varnel::InstallD2xxDriver(nullptr);
    if (auto* serial = dynamic_cast<Impl::SerialDrv*>(&varnel::CurrentSerialDriver()); serial && serial->m == m)
        varnel::InstallSerialDriver(nullptr);
}

void Bench::Install()
{
    varnel::InstallD2xxDriver(UsbDriver());
    varnel::InstallSerialDriver(SerialDriver());
}

std::shared_ptr<varnel::D2xxDriver> Bench::UsbDriver() { return std::make_shared<Impl::UsbDrv>(m); }
std::shared_ptr<varnel::SerialDriver> Bench::SerialDriver() { return std::make_shared<Impl::SerialDrv>(m); }

int Bench::Plug(BoardConfig config)
{
    m->Advance();
    return m->Plug(std::move(config));
}

void Bench::Unplug(int boardId)
{
    m->Advance();
    m->DoUnplug(m->BoardAt(boardId), Now());
}

const BoardState& Bench::Board(int boardId) const
{
    m->Advance();
    return m->BoardAt(boardId).st;
}

BoardFaults& Bench::Faults(int boardId) { return m->BoardAt(boardId).st.faults; }

std::vector<int> Bench::PluggedBoards() const
{
    m->Advance();
    return m->Plugged();
}

std::vector<int> Bench::AllBoards() const
{
    std::vector<int> ids;
    for (const auto& b : m->boards)
        ids.push_back(b->st.id);
    return ids;
}

bool& Bench::CreateDeviceInfoListFails() { return m->createListFails; }

void Bench::PlaceInFixture(int boardId, int comPort) { m->PlaceInFixture(boardId, comPort); }

int Bench::FixtureBoard() const { return m->fixture.board; }
int Bench::FixturePort() const { return m->fixture.port; }
FixtureFaults& Bench::Fixture() { return m->fixture.faults; }

const PortState& Bench::Port(int number) const
{
    m->Advance();
    return m->PortAt(number).st;
}

void Bench::SetPortExists(int number, bool exists)
{
    m->Advance();
    PortRt& p = m->PortAt(number);
    if (p.st.exists == exists)
        return;
    p.st.exists = exists;
    if (!exists && p.st.open)
        m->ReleasePort(p);  // a port that vanishes takes its open handles with it
    m->Notify();
}

void Bench::SetPortHeldElsewhere(int number, bool held)
{
    m->PortAt(number).st.heldElsewhere = held;
    m->Notify();
}

void Bench::SetPortTxQueue(int number, std::size_t bytes)
{
    m->Advance();
    m->PortAt(number).st.txQueue = bytes;
    m->Notify();
}

void Bench::SetPortRefusesState(int number, bool refuses)
{
    m->PortAt(number).st.refusesState = refuses;
    m->Notify();
}

std::uint64_t Bench::SerialCallCount() const { return m->serialCalls; }

std::size_t Bench::BoardRxQueued(int boardId) const
{
    m->Advance();
    return m->BoardAt(boardId).rx.size();
}

std::size_t Bench::PortRxQueued(int number) const
{
    m->Advance();
    return m->PortAt(number).rx.size();
}

void Bench::AttachPeer(int comPort, DWORD baud)
{
    m->Advance();
    m->PortAt(comPort);
    m->peer = PeerRt{};
    m->peer.attached = true;
    m->peer.port = comPort;
    m->peer.format.baud = baud;
    m->Notify();
}

void Bench::DetachPeer()
{
    m->Advance();
    m->peer.attached = false;
    m->peer.tx.queue.clear();
    m->Notify();
}

int Bench::PeerPort() const { return m->peer.attached ? m->peer.port : 0; }

void Bench::PeerSend(const std::vector<std::uint8_t>& bytes) { PeerSendPaced(bytes, 0.0); }

void Bench::PeerSendPaced(const std::vector<std::uint8_t>& bytes, double bytesPerSecond, double startMs)
{
    m->Advance();
    if (!m->peer.attached)
        return;
    const std::int64_t now = startMs >= 0 ? static_cast<std::int64_t>(startMs * kNsPerMs) : Now();
    const double gapNs = bytesPerSecond > 0 ? 1e9 / bytesPerSecond : 0.0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const std::int64_t notBefore = now + static_cast<std::int64_t>(gapNs * static_cast<double>(i));
        m->peer.sentAt.push_back(
            m->peer.tx.Send(bytes[i], m->peer.format, {EpKind::Port, m->peer.port}, notBefore));
    }
}

std::vector<std::uint8_t> Bench::PeerReceived() const
{
    m->Advance();
    return {m->peer.received.begin(), m->peer.received.end()};
}

std::vector<std::int64_t> Bench::PeerReceiveTimesMs() const
{
    m->Advance();
    return ToMs(m->peer.receivedAt);
}

std::vector<std::int64_t> Bench::PeerSendTimesMs() const
{
    return ToMs(m->peer.sentAt);
}

void Bench::FirmwareSend(int boardId, const std::vector<std::uint8_t>& bytes)
{
    m->Advance();
    BoardRt& b = m->BoardAt(boardId);
    if (!b.st.plugged)
        return;
    const Format f = Impl::FirmwareFormat(b);
    const std::int64_t now = Now();
    for (std::uint8_t v : bytes)
        b.fwSentAt.push_back(b.fwTx.Send(v, f, {EpKind::Device, boardId}, now));
}

std::vector<std::uint8_t> Bench::FirmwareReceived(int boardId) const
{
    m->Advance();
    const auto& got = m->BoardAt(boardId).fwReceived;
    return {got.begin(), got.end()};
}

std::vector<std::int64_t> Bench::FirmwareReceiveTimesMs(int boardId) const
{
    m->Advance();
    return ToMs(m->BoardAt(boardId).fwReceivedAt);
}

std::vector<std::int64_t> Bench::FirmwareSendTimesMs(int boardId) const
{
    return ToMs(m->BoardAt(boardId).fwSentAt);
}

std::int64_t Bench::NowMs() const { return Now() / kNsPerMs; }

}  // namespace varnel::sim
