// The test fixture of the simulated bench: where it stands, how bytes are
// routed through it with its data faults, and its four modem links.
#include "sim/BenchFixture.h"

#include "sim/BenchImpl.h"

namespace varnel::sim {

void Bench::Impl::PlaceInFixture(int boardId, int comPort)
{
    Advance();
    if (boardId != -1) {
        BoardAt(boardId);
        PortAt(comPort);
    }
    fixture.board = boardId;
    fixture.port = comPort;
    fixture.portToDeviceCount = 0;
    fixture.deviceToPortCount = 0;
    Notify();
}

// The board and port joined by the fixture, when both are there.
BoardRt* Bench::Impl::FixtureBoardRt()
{
    BoardRt* b = FindBoard(fixture.board);
    return b && b->st.plugged ? b : nullptr;
}

PortRt* Bench::Impl::FixturePortRt()
{
    PortRt* p = FindPort(fixture.port);
    return p && p->st.exists ? p : nullptr;
}

bool Bench::Impl::FixtureJoins(int boardId, int port)
{
    return boardId == fixture.board && port == fixture.port && FixtureBoardRt() && FixturePortRt();
}

// ---- routing ----

// Applies the fixture's data faults to one byte; None when it never arrives.
Endpoint Bench::Impl::ThroughFixture(bool toDevice, std::uint8_t& v)
{
    int& count = toDevice ? fixture.portToDeviceCount : fixture.deviceToPortCount;
    const int index = count++;
    if (toDevice ? fixture.faults.portToDeviceMissing : fixture.faults.deviceToPortMissing)
        return {};
    if (fixture.faults.dropAfterBytes >= 0 && index >= fixture.faults.dropAfterBytes)
        return {};
    if (fixture.faults.changeByteAt == index)
        v = static_cast<std::uint8_t>(v ^ 0x10);
    return toDevice ? Endpoint{EpKind::Device, fixture.board} : Endpoint{EpKind::Port, fixture.port};
}

void Bench::Impl::SendFromDevice(BoardRt& b, std::uint8_t v, std::int64_t now)
{
    Endpoint dest;
    if (b.st.id == fixture.board && FixturePortRt())
        dest = ThroughFixture(false, v);
    else if (b.st.config.echoFirmware || b.st.config.sinkFirmware)
        dest = {EpKind::Firmware, b.st.id};
    b.tx.Send(v, DeviceFormat(b), dest, now);
}

void Bench::Impl::SendFromPort(PortRt& p, std::uint8_t v, std::int64_t now)
{
    Endpoint dest;
    if (peer.attached && peer.port == p.st.number)
        dest = {EpKind::Peer, p.st.number};
    else if (p.st.number == fixture.port && FixtureBoardRt())
        dest = ThroughFixture(true, v);
    p.tx.Send(v, PortFormat(p), dest, now);
}

// ---- modem lines ----

bool Bench::Impl::Follow(Link link, const Signal& src, std::int64_t now)
{
    switch (fixture.faults.links[static_cast<std::size_t>(link)]) {
    case LinkFault::StuckActive: return true;
    case LinkFault::Open: return false;
    case LinkFault::Slow: return src.At(now, kSlowLineSettleMs * kNsPerMs);
    case LinkFault::None: break;
    }
    return src.At(now, kLineSettleMs * kNsPerMs);
}

ULONG Bench::Impl::DeviceModemStatus(const BoardRt& b, std::int64_t now)
{
    if (!FixtureJoins(b.st.id, fixture.port))
        return 0;
    const PortRt& p = *FixturePortRt();
    ULONG s = 0;
    if (Follow(Link::PortRtsToDeviceCts, p.rts, now))
        s |= FT_MODEM_STATUS_CTS;
    if (Follow(Link::PortDtrToDeviceDsr, p.dtr, now))
        s |= FT_MODEM_STATUS_DSR;
    return s;
}

DWORD Bench::Impl::PortModemStatus(const PortRt& p, std::int64_t now)
{
    if (!FixtureJoins(fixture.board, p.st.number))
        return 0;
    const BoardRt& b = *FixtureBoardRt();
    DWORD s = 0;
    if (Follow(Link::DeviceRtsToPortCts, b.rts, now))
        s |= MS_CTS_ON;
    if (Follow(Link::DeviceDtrToPortDsr, b.dtr, now))
        s |= MS_DSR_ON;
    return s;
}

}  // namespace varnel::sim
