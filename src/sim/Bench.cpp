// The bench as its users see it: the public Bench, the two drivers it hands
// out to the seams, and the parts of Bench::Impl shared by every side.
#include "sim/SimBench.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "sim/BenchImpl.h"

namespace varnel::sim {

namespace {

// Dividing whole numbers cuts off the fraction, so two stamps less than a millisecond apart can
// come out equal; their order and number stay the same.
std::vector<std::int64_t> ToMs(const std::deque<std::int64_t>& ns)
{
    std::vector<std::int64_t> ms;
    ms.reserve(ns.size());
    for (std::int64_t t : ns)
        ms.push_back(t / kNsPerMs);
    return ms;
}

}  // namespace

Bench::Impl::Impl(int fixtures)
{
    SetFixtureCount(fixtures);
    for (int i = 0; i < kPortCount; ++i) {
        // Port numbers start at 1 and the array at 0, so ports[0] holds port 1.
        ports[i].st.number = i + 1;
        ports[i].st.dcb = FreshPortDcb();
    }
    // Both ends are non-blocking because they are used with the bench locked: a write to a full
    // pipe or a read from an empty one must fail at once instead of stalling every other call.
    if (::pipe2(eventPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        eventPipe[0] = eventPipe[1] = -1;  // no events: the station polls
}

Bench::Impl::~Impl()
{
    for (int fd : eventPipe)
        if (fd >= 0)
            ::close(fd);
}

// The vector carries the event; the pipe byte only wakes whoever watches the descriptor. Call it
// with the bench locked, so a reader woken by the byte finds the event in place once it gets the
// lock.
void Bench::Impl::PostEvent(bool arrived, const std::string& location)
{
    events.push_back({arrived, location});
    if (eventPipe[1] >= 0) {
        const char one = 1;
        // A full pipe already says "look"; the byte may be dropped.
        [[maybe_unused]] const ssize_t n = ::write(eventPipe[1], &one, 1);
    }
}

// Takes everything at once: after three posts, one call empties the pipe of its three bytes and
// returns all three events. Events also arrive this way without a pipe, for a caller that polls.
std::vector<varnel::UsbEvent> Bench::Impl::TakeEvents()
{
    char drain[256];
    // Ends when the empty pipe makes read return -1, which relies on O_NONBLOCK.
    while (eventPipe[0] >= 0 && ::read(eventPipe[0], drain, sizeof drain) > 0) {
    }
    return std::exchange(events, {});
}

// Gives the mutex up through FireNoticeIfDue, so a change made in the scope is announced only
// after its lock is gone. A return value is built before this runs and is therefore still made
// under the lock.
Bench::Impl::Lock::~Lock() { m_impl.FireNoticeIfDue(m_lock); }

// Only marks the notice; the callback runs when the current Lock ends. Several calls within one
// Lock lead to a single callback.
void Bench::Impl::Notify()
{
    notifyDue = true;
    WakeSleepers();
}

// Used without Notify where blocked calls should look again at how long to sleep but no notice is
// called for.
void Bench::Impl::WakeSleepers()
{
    for (SleepWake* w : sleepers)
        w->Signal();
}

// The flag is read and cleared while the mutex is still held, so of several threads just one takes
// a given notice.
void Bench::Impl::FireNoticeIfDue(std::unique_lock<std::mutex>& held)
{
    const bool due = notifyDue;
    notifyDue = false;
    // The mutex must be free before the callback: onChange may call the bench, which locks again,
    // and a std::mutex cannot be locked twice by one thread.
    held.unlock();
    if (!due)
        return;
    // Recursive, because a callback that changes the bench ends a Lock of its own and comes back
    // here on the same thread. It is taken only after the bench mutex is released, as a running
    // callback takes the two in the opposite order.
    std::lock_guard<std::recursive_mutex> notice(noticeMutex);
    if (onChange)
        onChange();
}

// Tokens are numbers, not addresses. Each is 0x10 above the last (0x110 follows 0x100), so a
// handle kept past its close does not match a later one.
FT_HANDLE Bench::Impl::NewToken()
{
    nextToken += 0x10;
    return reinterpret_cast<FT_HANDLE>(nextToken);
}

// Each call holds the bench for its length; blocking calls hand it the lock
// to let go of while they sleep.
struct Bench::Impl::UsbDrv : public varnel::D2xxDriver {
    // Shares ownership of the Impl, so a driver somebody still holds keeps working after its Bench
    // is destroyed.
    explicit UsbDrv(std::shared_ptr<Bench::Impl> impl) : m(std::move(impl)) {}
    template <class F>
    auto Locked(F f) const
    {
        // Held until f's result is complete. The plain auto return type makes that result a copy,
        // so no reference into the bench leaves the lock.
        Lock lock(*m);
        return f();
    }
    FT_STATUS CreateDeviceInfoList(DWORD* n) override { return Locked([&] { return m->CreateDeviceInfoList(n); }); }
    FT_STATUS Open(int i, FT_HANDLE* h) override { return Locked([&] { return m->Open(i, h); }); }
    FT_STATUS Close(FT_HANDLE h) override { return Locked([&] { return m->Close(h); }); }
    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        Lock lock(*m);
        return m->Read(lock, h, b, n, got);
    }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        // Unlike the serial write, this one does not pass the lock on, so it cannot let go of the
        // bench part way.
        return Locked([&] { return m->Write(h, b, n, done); });
    }
    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud) override { return Locked([&] { return m->SetBaudRate(h, baud); }); }
    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR w, UCHAR s, UCHAR p) override
    {
        return Locked([&] { return m->SetDataCharacteristics(h, w, s, p); });
    }
    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT f, UCHAR on, UCHAR off) override
    {
        return Locked([&] { return m->SetFlowControl(h, f, on, off); });
    }
    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG r, ULONG w) override
    {
        return Locked([&] { return m->SetTimeouts(h, r, w); });
    }
    // SetLine's flag picks the line: true for DTR here, false for RTS below.
    FT_STATUS SetDtr(FT_HANDLE h, bool on) override { return Locked([&] { return m->SetLine(h, true, on); }); }
    FT_STATUS SetRts(FT_HANDLE h, bool on) override { return Locked([&] { return m->SetLine(h, false, on); }); }
    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* s) override { return Locked([&] { return m->GetModemStatus(h, s); }); }
    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d) override { return Locked([&] { return m->EE_Read(h, d); }); }
    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d) override
    {
        return Locked([&] { return m->EE_Program(h, d); });
    }
    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* t, DWORD* id, char* s, char* d) override
    {
        return Locked([&] { return m->GetDeviceInfo(h, t, id, s, d); });
    }
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) override { return Locked([&] { return m->GetQueueStatus(h, n); }); }
    FT_STATUS SetLatencyTimer(FT_HANDLE h, UCHAR ms) override
    {
        return Locked([&] { return m->SetLatencyTimer(h, ms); });
    }
    FT_STATUS GetLatencyTimer(FT_HANDLE h, UCHAR* ms) override
    {
        return Locked([&] { return m->GetLatencyTimer(h, ms); });
    }
    FT_STATUS GetRxLost(FT_HANDLE h, std::uint64_t* n) override { return Locked([&] { return m->GetRxLost(h, n); }); }
    FT_STATUS GetLineErrors(FT_HANDLE h, BoardLineErrors* e) override
    {
        return Locked([&] {
            FT_STATUS s;
            BoardRt* b = m->Use(h, "GetLineErrors", false, s);
            if (!b)
                return s;
            // Checked after the handle, so a bad handle is reported as such even when the pointer
            // is null too.
            if (!e)
                return m->Done(*b, FT_INVALID_PARAMETER);
            *e = b->st.lineErrors;
            return m->Done(*b, FT_OK);
        });
    }
    std::string LastProgramError(FT_HANDLE h) const override { return Locked([&] { return m->LastProgramError(h); }); }
    std::string LastProgramError() const override { return Locked([&] { return m->lastProgramError; }); }
    FT_STATUS GetLocation(int i, std::string* l) override { return Locked([&] { return m->GetLocation(i, l); }); }
    FT_STATUS OpenByLocation(const std::string& l, FT_HANDLE* h) override
    {
        return Locked([&] { return m->OpenByLocation(l, h); });
    }
    // -1 when the pipe could not be made; the caller then has to poll TakeEvents.
    int EventDescriptor() override { return m->eventPipe[0]; }
    std::vector<varnel::UsbEvent> TakeEvents() override { return Locked([&] { return m->TakeEvents(); }); }
    FT_STATUS CyclePort(FT_HANDLE h) override { return Locked([&] { return m->CyclePort(h); }); }

    // ~Bench also compares this pointer to tell its own drivers from those of another bench.
    std::shared_ptr<Bench::Impl> m;
};

struct Bench::Impl::SerialDrv : public varnel::SerialDriver {
    explicit SerialDrv(std::shared_ptr<Bench::Impl> impl) : m(std::move(impl)) {}
    template <class F>
    auto Locked(F f)
    {
        Lock lock(*m);
        return f();
    }
    HANDLE Open(const std::string& name) override { return Locked([&] { return m->PortOpen(name); }); }
    BOOL Close(HANDLE h) override { return Locked([&] { return m->PortClose(h); }); }
    BOOL Read(HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        Lock lock(*m);
        return m->PortRead(lock, h, b, n, got);
    }
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* w) override
    {
        Lock lock(*m);
        return m->PortWrite(lock, h, b, n, w);
    }
    BOOL EscapeCommFunction(HANDLE h, DWORD f) override { return Locked([&] { return m->PortEscape(h, f); }); }
    BOOL GetCommModemStatus(HANDLE h, DWORD* s) override { return Locked([&] { return m->PortGetModemStatus(h, s); }); }
    BOOL GetCommState(HANDLE h, DCB* d) override { return Locked([&] { return m->PortGetState(h, d); }); }
    BOOL SetCommState(HANDLE h, const DCB* d) override { return Locked([&] { return m->PortSetState(h, d); }); }
    BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t) override
    {
        return Locked([&] { return m->PortGetTimeouts(h, t); });
    }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override
    {
        return Locked([&] { return m->PortSetTimeouts(h, t); });
    }
    BOOL SetCommMask(HANDLE h, DWORD mask) override { return Locked([&] { return m->PortSetMask(h, mask); }); }
    BOOL PurgeComm(HANDLE h, DWORD flags) override { return Locked([&] { return m->PortPurge(h, flags); }); }
    BOOL GetInputLost(HANDLE h, std::uint64_t* lost) override
    {
        return Locked([&] { return m->PortInputLost(h, lost); });
    }
    BOOL GetCounters(HANDLE h, PortCounters* c) override
    {
        return Locked([&] {
            PortRt* p = m->UsePort(h, "GetCounters");
            // UsePort comes first, so the handle is looked up even when c is null; either failure
            // gives FALSE and leaves the caller's counters untouched.
            if (!p || !c)
                return FALSE;
            *c = p->st.counters;
            return TRUE;
        });
    }

    std::shared_ptr<Bench::Impl> m;
};

Bench::Bench(int fixtures) : m(std::make_shared<Impl>(fixtures)) {}

// The callback goes first, as drivers held elsewhere can keep the Impl alive and would otherwise
// still call into an owner that is gone. A driver is uninstalled only if it serves this bench, so
// one that another bench installed since stays in place.
Bench::~Bench()
{
    SetOnChange(nullptr);
    // Drivers left installed would keep serving a bench nobody can see.
    if (auto* usb = dynamic_cast<Impl::UsbDrv*>(&varnel::CurrentD2xxDriver()); usb && usb->m == m)
        varnel::InstallD2xxDriver(nullptr);
    if (auto* serial = dynamic_cast<Impl::SerialDrv*>(&varnel::CurrentSerialDriver()); serial && serial->m == m)
        varnel::InstallSerialDriver(nullptr);
}

void Bench::SetOnChange(std::function<void()> onChange)
{
    // Waits for a callback running on another thread, so once this returns the former one is no
    // longer running there.
    std::lock_guard<std::recursive_mutex> notice(m->noticeMutex);
    m->onChange = std::move(onChange);
}

void Bench::Install()
{
    varnel::InstallD2xxDriver(UsbDriver());
    varnel::InstallSerialDriver(SerialDriver());
}

// Each call makes a new driver over the same Impl, so all of them work on the same boards and
// ports.
std::shared_ptr<varnel::D2xxDriver> Bench::UsbDriver() { return std::make_shared<Impl::UsbDrv>(m); }
std::shared_ptr<varnel::SerialDriver> Bench::SerialDriver() { return std::make_shared<Impl::SerialDrv>(m); }

int Bench::Plug(BoardConfig config) { return Plug(std::move(config), {}); }

int Bench::Plug(BoardConfig config, const std::string& location)
{
    Impl::Lock lock(*m);
    // Advance comes before the change, so the board joins a bench already brought up to the
    // present.
    m->Advance();
    return m->Plug(std::move(config), location);
}

void Bench::Unplug(int boardId)
{
    Impl::Lock lock(*m);
    m->Advance();
    m->DoUnplug(m->BoardAt(boardId), Now());
}

// The reference outlives the lock: later reads through it are unlocked and do not advance the
// bench. Where other threads use the bench, take BoardSnapshot, which copies under the lock.
const BoardState& Bench::Board(int boardId) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->BoardAt(boardId).st;
}

BoardState Bench::BoardSnapshot(int boardId) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->BoardAt(boardId).st;
}

BoardFaults& Bench::Faults(int boardId)
{
    Impl::Lock lock(*m);
    return m->BoardAt(boardId).st.faults;
}

// The edit runs with the bench locked, so it must not call any Bench method that locks; that would
// deadlock. Unlike a change through Faults, it also wakes the sleepers.
void Bench::EditFaults(int boardId, const std::function<void(BoardFaults&)>& edit)
{
    Impl::Lock lock(*m);
    m->Advance();
    edit(m->BoardAt(boardId).st.faults);
    m->WakeSleepers();  // a timed unplug may come sooner now
}

// Queues the event alone: no board is plugged or unplugged by it, and no change notice is marked.
void Bench::PostUsbEvent(bool arrived, const std::string& location)
{
    Impl::Lock lock(*m);
    m->PostEvent(arrived, location);
}

void Bench::SetLocation(int boardId, const std::string& location)
{
    Impl::Lock lock(*m);
    m->SetLocation(m->BoardAt(boardId), location);
    m->Notify();
}

std::vector<int> Bench::PluggedBoards() const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->Plugged();
}

// Lists every board in the bench's list without checking whether it is plugged; PluggedBoards
// gives the narrower answer.
std::vector<int> Bench::AllBoards() const
{
    Impl::Lock lock(*m);
    std::vector<int> ids;
    for (const auto& b : m->boards)
        ids.push_back(b->st.id);
    return ids;
}

bool& Bench::CreateDeviceInfoListFails() { return m->createListFails; }

void Bench::SetCreateDeviceInfoListFails(bool fails)
{
    Impl::Lock lock(*m);
    m->createListFails = fails;
}

bool Bench::CreateDeviceInfoListFailing() const
{
    Impl::Lock lock(*m);
    return m->createListFails;
}

int Bench::FixtureCount() const
{
    Impl::Lock lock(*m);
    return m->fixtureCount;
}

void Bench::SetFixtureCount(int fixtures)
{
    Impl::Lock lock(*m);
    m->Advance();
    m->SetFixtureCount(fixtures);
    m->Notify();
}

void Bench::PlaceInFixture(int boardId, int comPort, int fixture)
{
    Impl::Lock lock(*m);
    m->PlaceInFixture(boardId, comPort, fixture);
}

int Bench::FixtureBoard(int fixture) const
{
    Impl::Lock lock(*m);
    return m->FixtureAt(fixture).board;
}

int Bench::FixturePort(int fixture) const
{
    Impl::Lock lock(*m);
    return m->FixtureAt(fixture).port;
}

FixtureFaults& Bench::Fixture(int fixture)
{
    Impl::Lock lock(*m);
    return m->FixtureAt(fixture).faults;
}

FixtureFaults Bench::FixtureSnapshot(int fixture) const
{
    Impl::Lock lock(*m);
    return m->FixtureAt(fixture).faults;
}

// As with EditFaults, the edit runs under the lock and must not call back into the bench.
void Bench::EditFixture(int fixture, const std::function<void(FixtureFaults&)>& edit)
{
    Impl::Lock lock(*m);
    m->Advance();
    edit(m->FixtureAt(fixture).faults);
    m->WakeSleepers();  // a timed unplug may come sooner now
}

const PortState& Bench::Port(int number) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->PortAt(number).st;
}

PortState Bench::PortSnapshot(int number) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->PortAt(number).st;
}

void Bench::SetPortExists(int number, bool exists)
{
    Impl::Lock lock(*m);
    m->Advance();
    PortRt& p = m->PortAt(number);
    // Setting the value it already has neither releases the port nor marks a notice.
    if (p.st.exists == exists)
        return;
    p.st.exists = exists;
    if (!exists && p.st.open)
        m->ReleasePort(p);  // a port that vanishes takes its open handles with it
    m->Notify();
}

void Bench::SetPortHeldElsewhere(int number, bool held)
{
    Impl::Lock lock(*m);
    // Sets the flag alone; a port already open through this bench is not closed by it.
    m->PortAt(number).st.heldElsewhere = held;
    m->Notify();
}

void Bench::SetPortTxQueue(int number, std::size_t bytes)
{
    Impl::Lock lock(*m);
    m->Advance();
    m->PortAt(number).st.txQueue = bytes;
    m->Notify();
}

void Bench::SetPortRefusesState(int number, bool refuses)
{
    Impl::Lock lock(*m);
    m->PortAt(number).st.refusesState = refuses;
    m->Notify();
}

std::uint64_t Bench::SerialCallCount() const
{
    Impl::Lock lock(*m);
    return m->serialCalls;
}

std::size_t Bench::BoardRxQueued(int boardId) const
{
    Impl::Lock lock(*m);
    // Advancing first lets bytes that have become due by now be counted.
    m->Advance();
    return m->BoardAt(boardId).rx.size();
}

std::size_t Bench::PortRxQueued(int number) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return m->PortAt(number).rx.size();
}

void Bench::AttachPeer(int comPort, DWORD baud)
{
    Impl::Lock lock(*m);
    m->Advance();
    // The result is not needed. The lookup stands before the reset, so if it throws for a bad
    // number, the former peer is still intact.
    m->PortAt(comPort);
    // Starts afresh: the former peer's received bytes, time stamps and unsent bytes are all
    // dropped. Only the baud rate is set below; the rest of the format keeps its defaults.
    m->peer = PeerRt{};
    m->peer.attached = true;
    m->peer.port = comPort;
    m->peer.format.baud = baud;
    m->Notify();
}

void Bench::DetachPeer()
{
    Impl::Lock lock(*m);
    m->Advance();
    m->peer.attached = false;
    // Only bytes still to be sent are dropped; what the peer received, and its stamps, can be read
    // until the next AttachPeer.
    m->peer.tx.queue.clear();
    m->Notify();
}

int Bench::PeerPort() const
{
    Impl::Lock lock(*m);
    // 0 can stand for no peer because port numbers start at 1.
    return m->peer.attached ? m->peer.port : 0;
}

// A rate of 0 means no gap: every byte gets the same earliest time.
void Bench::PeerSend(const std::vector<std::uint8_t>& bytes) { PeerSendPaced(bytes, 0.0); }

void Bench::PeerSendPaced(const std::vector<std::uint8_t>& bytes, double bytesPerSecond, double startMs)
{
    Impl::Lock lock(*m);
    m->Advance();
    if (!m->peer.attached)
        return;
    // A start time is absolute, on the clock NowMs reads, not a delay. 0 is therefore a real start
    // time, and only a negative value means now.
    const std::int64_t now = startMs >= 0 ? static_cast<std::int64_t>(startMs * kNsPerMs) : Now();
    // At 100 bytes per second the gap is 10,000,000 ns, so the byte at index 3 goes out no earlier
    // than 30 ms after the start.
    const double gapNs = bytesPerSecond > 0 ? 1e9 / bytesPerSecond : 0.0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Multiplying from the start keeps rounding from adding up. At 3 bytes per second, adding
        // a truncated gap of 333,333,333 ns 300 times would end 100 ns early.
        const std::int64_t notBefore = now + static_cast<std::int64_t>(gapNs * static_cast<double>(i));
        // All bytes are queued and stamped here at once, even those due later, so PeerSendTimesMs
        // can list them without advancing the bench.
        m->peer.sentAt.push_back(
            m->peer.tx.Send(bytes[i], m->peer.format, {EpKind::Port, m->peer.port}, notBefore));
    }
    m->WakeSleepers();
}

std::vector<std::uint8_t> Bench::PeerReceived() const
{
    Impl::Lock lock(*m);
    m->Advance();
    return {m->peer.received.begin(), m->peer.received.end()};
}

std::vector<std::int64_t> Bench::PeerReceiveTimesMs() const
{
    Impl::Lock lock(*m);
    m->Advance();
    return ToMs(m->peer.receivedAt);
}

std::vector<std::int64_t> Bench::PeerSendTimesMs() const
{
    Impl::Lock lock(*m);
    return ToMs(m->peer.sentAt);
}

void Bench::FirmwareSend(int boardId, const std::vector<std::uint8_t>& bytes)
{
    Impl::Lock lock(*m);
    m->Advance();
    BoardRt& b = m->BoardAt(boardId);
    // An unplugged board sends nothing, and the caller gets no error.
    if (!b.st.plugged)
        return;
    const Format f = Impl::FirmwareFormat(b);
    const std::int64_t now = Now();
    // Every byte gets the same earliest time, so any spacing on the line is left to Send.
    for (std::uint8_t v : bytes)
        b.fwSentAt.push_back(b.fwTx.Send(v, f, {EpKind::Device, boardId}, now));
    m->WakeSleepers();
}

std::vector<std::uint8_t> Bench::FirmwareReceived(int boardId) const
{
    Impl::Lock lock(*m);
    m->Advance();
    const auto& got = m->BoardAt(boardId).fwReceived;
    return {got.begin(), got.end()};
}

std::vector<std::int64_t> Bench::FirmwareReceiveTimesMs(int boardId) const
{
    Impl::Lock lock(*m);
    m->Advance();
    return ToMs(m->BoardAt(boardId).fwReceivedAt);
}

std::vector<std::int64_t> Bench::FirmwareSendTimesMs(int boardId) const
{
    Impl::Lock lock(*m);
    return ToMs(m->BoardAt(boardId).fwSentAt);
}

// Reads the clock alone, so it needs no lock. It cuts to whole milliseconds just as ToMs does, so
// the result compares directly with the stamp lists.
std::int64_t Bench::NowMs() const { return Now() / kNsPerMs; }

}  // namespace varnel::sim
