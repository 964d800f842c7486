// Time on the simulated bench: bytes move from the wires into their
// receivers as the clock passes their arrival, and a blocking call learns
// when the next arrival that matters to it is due.
#include "sim/BenchWire.h"

#include <algorithm>

#include "sim/BenchImpl.h"

namespace varnel::sim {

std::int64_t FrameNs(const Format& f)
{
    const std::int64_t halfBits =
        2 * (1 + f.bits + (f.parity != 0 ? 1 : 0)) + (f.stop == 0 ? 2 : f.stop == 1 ? 3 : 4);
    const std::int64_t baud = f.baud > 0 ? f.baud : 1;
    return halfBits * 500000000LL / baud;
}

namespace {

// A UART samples correctly when the rates agree within about 3 % and the
// character format is the same; stop bits beyond the first do not matter.
bool SameFraming(const Format& tx, const Format& rx)
{
    const std::int64_t a = tx.baud, b = rx.baud;
    const std::int64_t diff = a > b ? a - b : b - a;
    return diff * 100 <= 3 * std::max(a, b) && tx.bits == rx.bits && tx.parity == rx.parity;
}

// What a receiver at the wrong rate or format makes of a byte: deterministic,
// never the byte that was sent, and two such hops (out to a firmware and back)
// never restore it either (the offsets 1..127 cannot add up to 256).
std::uint8_t Garble(std::uint8_t v, const Format& tx, const Format& rx)
{
    const std::uint32_t h = (tx.baud * 31u) ^ (rx.baud * 17u) ^ (tx.bits * 131u) ^ (rx.bits * 7u) ^
                            (tx.parity * 5u) ^ (rx.parity * 3u);
    return static_cast<std::uint8_t>(v + 1 + (h % 127));
}

// False when the byte was lost at the full buffer.
bool Push(std::deque<RxByte>& rx, std::size_t cap, std::uint64_t& lost, std::int64_t at, std::uint8_t v)
{
    if (rx.size() >= cap) {
        ++lost;
        return false;
    }
    rx.push_back({at, v});
    return true;
}

}  // namespace

std::vector<Wire*> Bench::Impl::Wires()
{
    std::vector<Wire*> w;
    w.reserve(boards.size() * 2 + kPortCount + 1);
    for (auto& b : boards) {
        w.push_back(&b->tx);
        w.push_back(&b->fwTx);
    }
    for (auto& p : ports)
        w.push_back(&p.tx);
    w.push_back(&peer.tx);
    return w;
}

std::pair<std::int64_t, BoardRt*> Bench::Impl::NextUnplug()
{
    std::pair<std::int64_t, BoardRt*> best{kNever, nullptr};
    for (auto& b : boards)
        if (b->st.plugged && b->st.faults.unplugAtMs >= 0) {
            const std::int64_t t = b->st.faults.unplugAtMs * kNsPerMs;
            if (t < best.first)
                best = {t, b.get()};
        }
    return best;
}

// Delivers everything due by t, in time order (an echo may cause more).
void Bench::Impl::AdvanceTo(std::int64_t t)
{
    if (advancing)
        return;
    advancing = true;
    std::vector<Wire*> wires = Wires();
    for (;;) {
        Wire* next = nullptr;
        std::int64_t at = kNever;
        for (Wire* w : wires)
            if (!w->queue.empty() && w->queue.front().arrive < at) {
                at = w->queue.front().arrive;
                next = w;
            }
        const auto unplug = NextUnplug();
        if (unplug.first <= t && unplug.first <= at) {
            DoUnplug(*unplug.second, unplug.first);
            wires = Wires();  // the change notice may have plugged boards
            continue;
        }
        if (!next || at > t)
            break;
        const WireByte b = next->queue.front();
        next->queue.pop_front();
        Deliver(b);
    }
    advancing = false;
}

void Bench::Impl::Advance() { AdvanceTo(Now()); }

void Bench::Impl::SleepUnlocked(Lock& lock, std::int64_t until)
{
    // Listed while the caller's wake-up time still holds: whoever changes the
    // bench after this (another thread, with the mutex) wakes this sleep,
    // even before it has begun.
    SleepWake wake;
    sleepers.push_back(&wake);
    FireNoticeIfDue(lock.Held());
    varnel::CurrentClock().SleepUntilOrWoken(until, wake);
    lock.Held().lock();
    sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &wake));
}

void Bench::Impl::Deliver(const WireByte& b)
{
    switch (b.dest.kind) {
    case EpKind::Device: {
        BoardRt* d = FindBoard(b.dest.id);
        if (!d || !d->st.plugged || !d->st.open)
            return;  // nobody is reading the chip: the bytes go nowhere
        const Format f = DeviceFormat(*d);
        const bool framed = SameFraming(b.format, f);
        if (!framed)
            ++d->st.lineErrors.framing;
        Push(d->rx, kDeviceRxBuffer, d->st.rxLost, b.arrive, framed ? b.value : Garble(b.value, b.format, f));
        return;
    }
    case EpKind::Firmware: {
        BoardRt* d = FindBoard(b.dest.id);
        if (!d || !d->st.plugged)
            return;
        const Format f = FirmwareFormat(*d);
        const std::uint8_t v = SameFraming(b.format, f) ? b.value : Garble(b.value, b.format, f);
        if (d->st.config.sinkFirmware) {
            d->fwReceived.push_back(v);
            d->fwReceivedAt.push_back(b.arrive);
        }
        if (d->st.config.echoFirmware)
            d->fwTx.Send(v, f, {EpKind::Device, d->st.id}, b.arrive);
        return;
    }
    case EpKind::Port: {
        PortRt* p = FindPort(b.dest.id);
        if (!p || !p->st.exists || !p->st.open)
            return;
        const Format f = PortFormat(*p);
        const bool framed = SameFraming(b.format, f);
        if (!framed)
            ++p->st.counters.framing;
        if (Push(p->rx, kPortRxBuffer, p->st.rxLost, b.arrive, framed ? b.value : Garble(b.value, b.format, f)))
            ++p->st.counters.rx;
        else
            ++p->st.counters.bufferOverrun;
        return;
    }
    case EpKind::Peer: {
        if (!peer.attached || b.dest.id != peer.port)
            return;
        const Format& f = peer.format;
        peer.received.push_back(SameFraming(b.format, f) ? b.value : Garble(b.value, b.format, f));
        peer.receivedAt.push_back(b.arrive);
        return;
    }
    case EpKind::None: return;
    }
}

bool Bench::Impl::Echoes(int boardId)
{
    const BoardRt* d = FindBoard(boardId);
    return d && d->st.config.echoFirmware;
}

// When the k-th byte still on its way to e arrives, or when something
// happens that may send e more (an echo, an unplug), whichever is first.
// Nothing after `limit` matters to the caller: the scan of each wire (in
// arrival order) stops there, so long paced streams cost nothing.
std::int64_t Bench::Impl::NextWake(Endpoint e, std::size_t k, std::int64_t limit)
{
    std::vector<std::int64_t> arrivals;
    std::int64_t other = NextUnplug().first;
    for (Wire* w : Wires())
        for (const WireByte& b : w->queue) {
            if (b.arrive > limit)
                break;
            if (b.dest == e)
                arrivals.push_back(b.arrive);
            else if (b.dest.kind == EpKind::Firmware && Echoes(b.dest.id))
                other = std::min(other, b.arrive);
        }
    std::int64_t kth = kNever;
    if (k >= 1 && arrivals.size() >= k) {
        std::nth_element(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(k - 1),
                         arrivals.end());
        kth = arrivals[k - 1];
    }
    return std::min(kth, other);
}

}  // namespace varnel::sim
