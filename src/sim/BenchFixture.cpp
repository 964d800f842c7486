// The test fixtures of the simulated bench: where they stand, how bytes are
// routed through them with their data faults, their four modem links, and
// the bench of a station's slots.
#include "sim/BenchFixture.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "sim/BenchImpl.h"

namespace varnel::sim {

FixtureRt& Bench::Impl::FixtureAt(int i)
{
    if (i < 0 || i >= fixtureCount)
        throw std::out_of_range("no simulated fixture " + std::to_string(i));
    return fixtures[static_cast<std::size_t>(i)];
}

void Bench::Impl::SetFixtureCount(int n)
{
    if (n < 1 || n > kMaxFixtures)
        throw std::out_of_range("a simulated bench has 1 to " + std::to_string(kMaxFixtures) + " fixtures, not " +
                                std::to_string(n));
    // A fixture taken away leaves nothing behind for when it comes back.
    for (int i = n; i < kMaxFixtures; ++i)
        fixtures[static_cast<std::size_t>(i)] = FixtureRt{};
    fixtureCount = n;
}

void Bench::Impl::PlaceInFixture(int boardId, int comPort, int fixture)
{
    Advance();
    FixtureRt& f = FixtureAt(fixture);
    if (boardId != -1) {
        BoardAt(boardId);
        PortAt(comPort);
    }
    // A board sits in one place, and a port has one cable, also to a fixture
    // left without a board.
    for (int i = 0; i < fixtureCount; ++i)
        if (FixtureRt& other = fixtures[static_cast<std::size_t>(i)];
            &other != &f && ((boardId != -1 && other.board == boardId) || (comPort != 0 && other.port == comPort))) {
            FixtureRt emptied;
            emptied.faults = other.faults;
            other = emptied;
        }
    f.board = boardId;
    f.port = comPort;
    f.portToDeviceCount = 0;
    f.deviceToPortCount = 0;
    f.bitErrorsSeeded = false;
    f.backToBack = 0;
    Notify();
}

FixtureRt* Bench::Impl::FixtureOfBoard(int boardId)
{
    for (int i = 0; i < fixtureCount && boardId != -1; ++i)
        if (fixtures[static_cast<std::size_t>(i)].board == boardId)
            return &fixtures[static_cast<std::size_t>(i)];
    return nullptr;
}

FixtureRt* Bench::Impl::FixtureOfPort(int port)
{
    for (int i = 0; i < fixtureCount && port != 0; ++i)
        if (fixtures[static_cast<std::size_t>(i)].port == port)
            return &fixtures[static_cast<std::size_t>(i)];
    return nullptr;
}

// The board and port joined by a fixture, when both are there.
BoardRt* Bench::Impl::FixtureBoardRt(const FixtureRt& f)
{
    BoardRt* b = FindBoard(f.board);
    return b && b->st.plugged ? b : nullptr;
}

PortRt* Bench::Impl::FixturePortRt(const FixtureRt& f)
{
    PortRt* p = FindPort(f.port);
    return p && p->st.exists ? p : nullptr;
}

bool Bench::Impl::FixtureJoins(const FixtureRt& f) { return FixtureBoardRt(f) && FixturePortRt(f); }

// ---- routing ----

namespace {

std::int64_t CleanBits(FixtureRt& f)
{
    // Geometric: the bits that pass before the next one flips.
    std::geometric_distribution<std::int64_t> gap(f.faults.bitErrorRate);
    return gap(f.bitErrorRng);
}

void FlipBits(FixtureRt& f, std::uint8_t& v)
{
    if (f.faults.bitErrorRate <= 0)
        return;
    if (!f.bitErrorsSeeded) {
        f.bitErrorRng.seed(f.faults.bitErrorSeed);
        f.bitErrorsSeeded = true;
        f.bitsToNextError = CleanBits(f);
    }
    for (int bit = 0; bit < 8; ++bit) {
        if (f.bitsToNextError == 0) {
            v = static_cast<std::uint8_t>(v ^ (1u << bit));
            f.bitsToNextError = CleanBits(f);
        } else {
            --f.bitsToNextError;
        }
    }
}

}  // namespace

// Applies the fixture's data faults to one byte; None when it never arrives.
Endpoint Bench::Impl::ThroughFixture(FixtureRt& f, bool toDevice, std::uint8_t& v)
{
    int& count = toDevice ? f.portToDeviceCount : f.deviceToPortCount;
    const int index = count++;
    if (toDevice ? f.faults.portToDeviceMissing : f.faults.deviceToPortMissing)
        return {};
    if (f.faults.dropAfterBytes >= 0 && index >= f.faults.dropAfterBytes)
        return {};
    if (f.faults.changeByteAt == index)
        v = static_cast<std::uint8_t>(v ^ 0x10);
    FlipBits(f, v);
    return toDevice ? Endpoint{EpKind::Device, f.board} : Endpoint{EpKind::Port, f.port};
}

void Bench::Impl::SendFromDevice(BoardRt& b, std::uint8_t v, std::int64_t now)
{
    Endpoint dest;
    if (FixtureRt* f = FixtureOfBoard(b.st.id); f && FixturePortRt(*f))
        dest = ThroughFixture(*f, false, v);
    else if (b.st.config.echoFirmware || b.st.config.sinkFirmware)
        dest = {EpKind::Firmware, b.st.id};
    b.tx.Send(v, DeviceFormat(b), dest, now);
}

void Bench::Impl::SendFromPort(PortRt& p, std::uint8_t v, std::int64_t now)
{
    Endpoint dest;
    if (peer.attached && peer.port == p.st.number)
        dest = {EpKind::Peer, p.st.number};
    else if (FixtureRt* f = FixtureOfPort(p.st.number); f && FixtureBoardRt(*f)) {
        dest = ThroughFixture(*f, true, v);
        // A byte that starts as the last one ends keeps the board's FIFO
        // filling; past its fault's depth every 64th is lost to an overrun.
        f->backToBack = p.tx.busyUntil >= now ? f->backToBack + 1 : 1;
        BoardRt& b = *FixtureBoardRt(*f);
        const int depth = b.st.faults.fifoOverrunAfter;
        if (depth >= 0 && dest.kind != EpKind::None && f->backToBack > depth && (f->backToBack - depth) % 64 == 1) {
            ++b.st.lineErrors.overrun;
            dest = {};
        }
    }
    ++p.st.counters.tx;
    p.tx.Send(v, PortFormat(p), dest, now);
}

// ---- modem lines ----

bool Bench::Impl::Follow(const FixtureRt& f, Link link, const Signal& src, std::int64_t now)
{
    switch (f.faults.links[static_cast<std::size_t>(link)]) {
    case LinkFault::StuckActive: return true;
    case LinkFault::Open: return false;
    case LinkFault::Slow: return src.At(now, kSlowLineSettleMs * kNsPerMs);
    case LinkFault::Late: return src.At(now, kLateLineSettleMs * kNsPerMs);
    case LinkFault::Bouncing: {
        const std::int64_t settle = kLineSettleMs * kNsPerMs;
        const bool v = src.At(now, settle);
        const std::int64_t since = src.SinceSettled(now, settle);
        // The second half of each period in the chatter reads the old value.
        const bool back = since >= 0 && since < kBounceMs * kNsPerMs &&
                          (since / (kBouncePeriodMs * kNsPerMs / 2)) % 2 == 1;
        return back ? !v : v;
    }
    case LinkFault::None: break;
    }
    return src.At(now, kLineSettleMs * kNsPerMs);
}

ULONG Bench::Impl::DeviceModemStatus(const BoardRt& b, std::int64_t now)
{
    const FixtureRt* f = FixtureOfBoard(b.st.id);
    if (!f || !FixtureJoins(*f))
        return 0;
    const PortRt& p = *FixturePortRt(*f);
    ULONG s = 0;
    if (Follow(*f, Link::PortRtsToDeviceCts, p.rts, now))
        s |= FT_MODEM_STATUS_CTS;
    if (Follow(*f, Link::PortDtrToDeviceDsr, p.dtr, now))
        s |= FT_MODEM_STATUS_DSR;
    return s;
}

DWORD Bench::Impl::PortModemStatus(const PortRt& p, std::int64_t now)
{
    const FixtureRt* f = FixtureOfPort(p.st.number);
    if (!f || !FixtureJoins(*f))
        return 0;
    const BoardRt& b = *FixtureBoardRt(*f);
    DWORD s = 0;
    if (Follow(*f, Link::DeviceRtsToPortCts, b.rts, now))
        s |= MS_CTS_ON;
    if (Follow(*f, Link::DeviceDtrToPortDsr, b.dtr, now))
        s |= MS_DSR_ON;
    return s;
}

// ---- a station's slots ----

std::vector<int> SeatSlots(Bench& bench, int count)
{
    if (count < 1 || count > kMaxFixtures)
        throw std::out_of_range("a simulated station has 1 to " + std::to_string(kMaxFixtures) + " slots, not " +
                                std::to_string(count));
    if (bench.FixtureCount() < count)
        bench.SetFixtureCount(count);
    std::vector<int> boards;
    for (int k = 0; k < count; ++k) {
        // An FT232R as the default profile programs it; from the second slot
        // on each with a serial of its own, so that the slots' rows tell them apart.
        BoardConfig config;
        if (k > 0)
            config.eeprom.serialNumber = "FT00000" + std::to_string(k + 1);
        boards.push_back(bench.Plug(config));
        bench.PlaceInFixture(boards.back(), k + 1, k);
    }
    return boards;
}

}  // namespace varnel::sim
