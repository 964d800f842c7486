// The simulated bench. Everything runs on the caller's thread: every driver
// call first brings the bench up to the clock's present ("advance"), moving
// the bytes whose last bit has arrived by now from the wires into the
// receivers' buffers. A blocking call works out from the arrival stamps when
// its condition is met and sleeps on the clock until then, so a virtual clock
// makes a 300-baud exchange instant and the same on every run.
#include "sim/SimBench.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

#include "platform/clock.h"
#include "codec/EepromImage.h"
#include "codec/Texts.h"

namespace varnel::sim {

namespace {

// One millisecond in nanoseconds. Stamps inside the bench are nanoseconds, while fault times,
// time-outs and the reported times are in milliseconds, so this factor sits at each crossing.
constexpr std::int64_t kNsPerMs = 1000000;
// Stands for "no such time". As the largest value it loses every std::min, so a missing deadline
// or a missing arrival needs no branch of its own; adding to it would overflow.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// Size of the port table. COM numbers run from 1 to 16, and FindPort maps number n to index n - 1.
constexpr int kPortCount = 16;

// Reads the installed clock anew on each call, so the value can move on between two calls within
// one driver call. Code that needs one consistent instant keeps it in a local.
std::int64_t Now() { return varnel::CurrentClock().MonotonicNs(); }

// Character framing of one end of a wire.
struct Format {
    ULONG baud = 9600;
    UCHAR bits = 8;
    UCHAR parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    UCHAR stop = 0;    // 0 one, 1 one and a half, 2 two
};

// Time one character occupies the line: start bit, data, parity, stop bits.
std::int64_t FrameNs(const Format& f)
{
    // Counting in half bits keeps one and a half stop bits in integers. For 8N1 this is 2 * (1 + 8
    // + 0) + 2 = 20 half bits; at 9600 baud that makes 20 * 500000000 / 9600 = 1041666 ns for a
    // character.
    const std::int64_t halfBits =
        2 * (1 + f.bits + (f.parity != 0 ? 1 : 0)) + (f.stop == 0 ? 2 : f.stop == 1 ? 3 : 4);
    // A rate of 0 is taken as 1 baud, so the division below cannot fail.
    const std::int64_t baud = f.baud > 0 ? f.baud : 1;
    return halfBits * 500000000LL / baud;
}

// A UART samples correctly when the rates agree within about 3 % and the
// character format is the same; stop bits beyond the first do not matter.
bool SameFraming(const Format& tx, const Format& rx)
{
    // Widened to signed 64 bits: the subtraction and the multiplication by 100 would wrap in ULONG
    // at high rates.
    const std::int64_t a = tx.baud, b = rx.baud;
    const std::int64_t diff = a > b ? a - b : b - a;
    // The tolerance is 3 % of the faster rate. 9600 against 9890 passes (29000 <= 29670), 9600
    // against 9900 does not (30000 > 29700).
    return diff * 100 <= 3 * std::max(a, b) && tx.bits == rx.bits && tx.parity == rx.parity;
}

// What a receiver at the wrong rate or format makes of a byte: deterministic,
// never the byte that was sent, and two such hops (out to a firmware and back)
// never restore it either (the offsets 1..127 cannot add up to 256).
std::uint8_t Garble(std::uint8_t v, const Format& tx, const Format& rx)
{
    // Both framings go into the hash, so the same mismatch shifts every byte by the same amount
    // and a run can be repeated. Unsigned arithmetic makes the wrap of the products well defined.
    const std::uint32_t h = (tx.baud * 31u) ^ (rx.baud * 17u) ^ (tx.bits * 131u) ^ (rx.bits * 7u) ^
                            (tx.parity * 5u) ^ (rx.parity * 3u);
    // The shift lies in 1..127, so the result differs from v. Two shifts add up to 2..254, which
    // is no multiple of 256, hence the second hop cannot undo the first.
    return static_cast<std::uint8_t>(v + 1 + (h % 127));
}

// None marks a byte that leaves its sender but reaches nobody; such a byte takes up line time and
// is not queued.
enum class EpKind { None, Device, Firmware, Port, Peer };

// For Device and Firmware the id is a board id, for Port and Peer a COM number. The comparison is
// what NextWake uses to pick out the bytes bound for one receiver.
struct Endpoint {
    EpKind kind = EpKind::None;
    int id = 0;
    bool operator==(const Endpoint&) const = default;
};

// The destination and the sender's format are fixed when the byte is sent. Changing the rate or
// the fixture afterwards does not touch bytes already in flight; the receiver's format, in
// contrast, is looked up on arrival.
struct WireByte {
    std::int64_t start;   // first bit on the line
    std::int64_t arrive;  // last bit at the receiver
    std::uint8_t value;
    Format format;  // the sender's
    Endpoint dest;
};

// One transmit line: bytes leave back to back at the sender's rate.
struct Wire {
    // End of the last character accepted, including those without a destination. The next one
    // cannot start before it.
    std::int64_t busyUntil = 0;
    std::deque<WireByte> queue;  // in flight, in arrival order

    std::int64_t Send(std::uint8_t value, const Format& f, Endpoint dest, std::int64_t notBefore)
    {
        // Starting at the later of the two times keeps characters from overlapping, so each
        // arrival is later than the one before and the queue stays sorted by itself. Ten bytes
        // sent at the same now at 9600 8N1 thus start about 1.04 ms apart.
        const std::int64_t start = std::max(notBefore, busyUntil);
        const std::int64_t end = start + FrameNs(f);
        busyUntil = end;
        // Only bytes with a destination are queued, but busyUntil has already moved for the others
        // too: talking into an unconnected line takes as long as talking to a receiver.
        if (dest.kind != EpKind::None)
            queue.push_back({start, end, value, f, dest});
        // The start time goes back to the caller, which may log it as the moment of sending. It
        // can lie in the future when the line is busy or notBefore is.
        return start;
    }
};

// A modem output with its recent changes, so that a destination can follow it
// with a delay.
struct Signal {
    bool initial = false;
    bool current = false;
    std::vector<std::pair<std::int64_t, bool>> changes;

    void Set(bool v, std::int64_t now)
    {
        // Changes old enough for every settle time are folded into the start value.
        const std::int64_t horizon = now - 2 * kSlowLineSettleMs * kNsPerMs;
        std::size_t drop = 0;
        while (drop < changes.size() && changes[drop].first < horizon)
            initial = changes[drop++].second;
        changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(drop));
        // Setting the level the output already has records nothing, so repeating a call does not
        // restart the settling.
        if (v != current) {
            changes.emplace_back(now, v);
            current = v;
        }
    }

    bool At(std::int64_t t, std::int64_t settleNs) const
    {
        // Searches from the newest change back to the first one that has had settleNs to take
        // effect. With a change at 100 and a settle time of 20, At(119) still gives the older
        // level and At(120) the new one.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            if (it->first + settleNs <= t)
                return it->second;
        return initial;
    }
};

// The arrival stamp stays with the byte because a read may fetch it much later, and PortRead's
// interval timer counts from the arrival.
struct RxByte {
    std::int64_t at;
    std::uint8_t value;
};

// Run-time side of one board: st is what Bench::Board hands out, the rest is the bench's own
// bookkeeping. Both transmit lines exist at the same time, so an echo can travel back while the
// device is still sending.
struct BoardRt {
    BoardState st;
    // The EEPROM of a chip with a known layout, as the chip holds it; empty
    // for other chips, whose record is kept as programmed in st.config.eeprom.
    varnel::EepromWords image;
    std::deque<RxByte> rx;
    Wire tx;    // device transmit
    Wire fwTx;  // firmware transmit (echo and FirmwareSend, into the device)
    Signal dtr, rts;
    std::vector<std::uint8_t> fwReceived;  // sink firmware
    // Arrival stamps in ns, one for each entry of fwReceived and pushed together with it.
    std::vector<std::int64_t> fwReceivedAt;
    // Start-of-byte stamps of FirmwareSend. Echoes share the fwTx line but are not logged here.
    std::vector<std::int64_t> fwSentAt;
};

// The settings and time-outs in st outlive a close: PortOpen does not reset them, so the next
// opener finds what the last one set.
struct PortRt {
    PortState st;
    std::deque<RxByte> rx;
    Wire tx;
    Signal dtr, rts;
};

// An outside party wired to one COM port. Its logs stay readable after DetachPeer and are emptied
// by the next AttachPeer, which replaces the whole structure.
struct PeerRt {
    bool attached = false;
    int port = 0;
    Format format;
    Wire tx;
    std::vector<std::uint8_t> received;
    std::vector<std::int64_t> receivedAt;
    std::vector<std::int64_t> sentAt;
};

// Entries are kept after closing, with closed set, so a late call with an old handle can still be
// recorded on its board before it fails.
struct UsbHandle {
    int board = 0;
    bool closed = false;
};

struct ComHandle {
    int port = 0;
    bool closed = false;
};

// Settings of a port nobody has configured yet: 9600 8N1 with both modem outputs enabled, so the
// first PortOpen raises DTR and RTS.
DCB FreshPortDcb()
{
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

}  // namespace

// All state of the bench and the logic behind both drivers. The driver objects and the Bench share
// ownership of it, so a driver still held by a caller keeps working memory after the Bench is
// gone.
struct Bench::Impl {
    // Plain back pointer used by Notify; the Bench destructor sets it to null because Impl can
    // live longer than the Bench.
    Bench* owner = nullptr;
    // Held through unique_ptr so that a BoardRt keeps its address when the vector grows. AdvanceTo
    // and the driver calls hold pointers into boards while a change notice may plug another one.
    // An unplugged board stays in the vector, which keeps the id arithmetic valid.
    std::vector<std::unique_ptr<BoardRt>> boards;  // id = index + 1, never reused
    std::array<PortRt, kPortCount> ports;
    // A snapshot, not a live view: Open resolves its index against this list until the next
    // successful listing.
    std::vector<int> deviceList;  // board ids at the last FT_CreateDeviceInfoList
    bool listed = false;
    bool createListFails = false;
    // -1 means an empty fixture. Since board ids start at 1, FindBoard then returns null and the
    // fixture joins nothing.
    int fixtureBoard = -1;
    int fixturePort = 0;
    FixtureFaults fixture;
    int portToDeviceCount = 0;  // bytes put on each fixture direction since placement
    int deviceToPortCount = 0;
    PeerRt peer;
    std::map<std::uintptr_t, UsbHandle> usbHandles;
    std::map<std::uintptr_t, ComHandle> comHandles;
    // Counter behind NewToken. USB and COM handles draw from it alike, so a token belongs to one
    // of the two maps at most.
    std::uintptr_t nextToken = 0x5100;
    std::uint64_t serialCalls = 0;
    // Set while AdvanceTo delivers, to stop it from entering itself through a change notice.
    bool advancing = false;

    struct UsbDrv;
    struct SerialDrv;

    Impl()
    {
        for (int i = 0; i < kPortCount; ++i) {
            ports[i].st.number = i + 1;
            ports[i].st.dcb = FreshPortDcb();
        }
    }

    // Runs the owner's callback in the middle of the bench's work. The callback may call back into
    // the bench, so state should be consistent before this is called.
    void Notify()
    {
        if (owner && owner->OnChange)
            owner->OnChange();
    }

    // ---- lookups ----

    BoardRt* FindBoard(int id)
    {
        if (id < 1 || id > static_cast<int>(boards.size()))
            return nullptr;
        return boards[static_cast<std::size_t>(id - 1)].get();
    }
    // For ids that must exist: throws std::out_of_range instead of returning null. Public Bench
    // calls pass a wrong id on to the caller this way.
    BoardRt& BoardAt(int id)
    {
        BoardRt* b = FindBoard(id);
        if (!b)
            throw std::out_of_range("no simulated board " + std::to_string(id));
        return *b;
    }
    PortRt* FindPort(int n) { return n >= 1 && n <= kPortCount ? &ports[static_cast<std::size_t>(n - 1)] : nullptr; }
    PortRt& PortAt(int n)
    {
        PortRt* p = FindPort(n);
        if (!p)
            throw std::out_of_range("no simulated COM port " + std::to_string(n));
        return *p;
    }

    static Format DeviceFormat(const BoardRt& b)
    {
        return {b.st.baud, b.st.wordLength, b.st.parity, b.st.stopBits};
    }
    // The firmware's word format follows the chip's settings at all times; only its rate can be
    // fixed. With firmwareBaud 0 the rate follows too, so bytes between chip and firmware are not
    // garbled. With 9600 set there and the chip opened at 19200, both directions are.
    static Format FirmwareFormat(const BoardRt& b)
    {
        Format f = DeviceFormat(b);
        if (b.st.config.firmwareBaud != 0)
            f.baud = b.st.config.firmwareBaud;
        return f;
    }
    static Format PortFormat(const PortRt& p)
    {
        return {p.st.dcb.BaudRate, p.st.dcb.ByteSize, p.st.dcb.Parity, p.st.dcb.StopBits};
    }

    // The board and port joined by the fixture, when both are there.
    BoardRt* FixtureBoardRt()
    {
        BoardRt* b = FindBoard(fixtureBoard);
        return b && b->st.plugged ? b : nullptr;
    }
    PortRt* FixturePortRt()
    {
        PortRt* p = FindPort(fixturePort);
        return p && p->st.exists ? p : nullptr;
    }
    // True when the pair is placed together and both ends are present. After a true result
    // FixtureBoardRt and FixturePortRt are non-null, which the modem status methods rely on.
    bool FixtureJoins(int boardId, int port)
    {
        return boardId == fixtureBoard && port == fixturePort && FixtureBoardRt() && FixturePortRt();
    }

    // ---- time ----

    std::vector<Wire*> Wires()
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

    // Finds the earliest scheduled unplug among plugged boards, or kNever with a null board.
    // unplugAtMs is an absolute clock time, a negative value means none, and on a tie the lower id
    // goes first.
    std::pair<std::int64_t, BoardRt*> NextUnplug()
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
    void AdvanceTo(std::int64_t t)
    {
        // DoUnplug sends a change notice, and a callback that asks the bench for state lands here
        // again. The inner call returns at once and the outer loop goes on delivering; without
        // this the queues would be worked on by two loops.
        if (advancing)
            return;
        advancing = true;
        std::vector<Wire*> wires = Wires();
        // Each pass picks the single earliest event over all lines and handles it. The choice must
        // be made afresh each time, because delivering a byte to an echoing firmware adds another
        // byte that may itself be due by t.
        for (;;) {
            Wire* next = nullptr;
            std::int64_t at = kNever;
            for (Wire* w : wires)
                if (!w->queue.empty() && w->queue.front().arrive < at) {
                    at = w->queue.front().arrive;
                    next = w;
                }
            const auto unplug = NextUnplug();
            // At the same instant the unplug comes before the byte, so a byte whose last bit
            // arrives exactly then is lost. DoUnplug clears the schedule, which is why the loop
            // cannot pick the same unplug again.
            if (unplug.first <= t && unplug.first <= at) {
                DoUnplug(*unplug.second, unplug.first);
                wires = Wires();  // the change notice may have plugged boards
                continue;
            }
            if (!next || at > t)
                break;
            // Copied and popped before delivery, because Deliver may append to a queue and must
            // not work on a reference into it.
            const WireByte b = next->queue.front();
            next->queue.pop_front();
            Deliver(b);
        }
        advancing = false;
    }
    void Advance() { AdvanceTo(Now()); }

    // A full buffer keeps its old contents and drops the new byte, counting it in lost. The
    // arrival stamp is the byte's own, not the time at which the bench caught up.
    static void Push(std::deque<RxByte>& rx, std::size_t cap, std::uint64_t& lost, std::int64_t at,
                     std::uint8_t v)
    {
        if (rx.size() >= cap)
            ++lost;
        else
            rx.push_back({at, v});
    }

    // Hands one byte to its receiver in the state that receiver has now: a closed or absent one
    // lets it fall, and one with another framing gets the garbled value.
    void Deliver(const WireByte& b)
    {
        switch (b.dest.kind) {
        case EpKind::Device: {
            BoardRt* d = FindBoard(b.dest.id);
            if (!d || !d->st.plugged || !d->st.open)
                return;  // nobody is reading the chip: the bytes go nowhere
            const Format f = DeviceFormat(*d);
            const std::uint8_t v = SameFraming(b.format, f) ? b.value : Garble(b.value, b.format, f);
            Push(d->rx, kDeviceRxBuffer, d->st.rxLost, b.arrive, v);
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
            // The echo repeats what the firmware understood, so a garbled byte is garbled again on
            // its way back. It starts no earlier than the last bit of the original, and later if
            // fwTx is still busy, which makes a slow firmware fall behind a fast sender.
            if (d->st.config.echoFirmware)
                d->fwTx.Send(v, f, {EpKind::Device, d->st.id}, b.arrive);
            return;
        }
        case EpKind::Port: {
            PortRt* p = FindPort(b.dest.id);
            if (!p || !p->st.exists || !p->st.open)
                return;
            const Format f = PortFormat(*p);
            const std::uint8_t v = SameFraming(b.format, f) ? b.value : Garble(b.value, b.format, f);
            Push(p->rx, kPortRxBuffer, p->st.rxLost, b.arrive, v);
            return;
        }
        case EpKind::Peer: {
            // A byte sent towards an earlier peer can still be in flight after a new one was
            // attached to another port; the port number sorts it out.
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

    bool Echoes(int boardId)
    {
        const BoardRt* d = FindBoard(boardId);
        return d && d->st.config.echoFirmware;
    }

    // When the k-th byte still on its way to e arrives, or when something
    // happens that may send e more (an echo, an unplug), whichever is first.
    // Nothing after `limit` matters to the caller: the scan of each wire (in
    // arrival order) stops there, so long paced streams cost nothing.
    std::int64_t NextWake(Endpoint e, std::size_t k, std::int64_t limit)
    {
        std::vector<std::int64_t> arrivals;
        std::int64_t other = NextUnplug().first;
        for (Wire* w : Wires())
            for (const WireByte& b : w->queue) {
                // Stopping here is valid because the queue is sorted by arrival: what follows is
                // later still.
                if (b.arrive > limit)
                    break;
                if (b.dest == e)
                    arrivals.push_back(b.arrive);
                else if (b.dest.kind == EpKind::Firmware && Echoes(b.dest.id))
                    other = std::min(other, b.arrive);
            }
        std::int64_t kth = kNever;
        // Bytes for e can come from more than one line, for example an echo or a FirmwareSend next
        // to fixture data, so the joined list is not sorted and the k-th smallest has to be
        // selected.
        if (k >= 1 && arrivals.size() >= k) {
            std::nth_element(arrivals.begin(), arrivals.begin() + static_cast<std::ptrdiff_t>(k - 1),
                             arrivals.end());
            kth = arrivals[k - 1];
        }
        return std::min(kth, other);
    }

    // ---- routing ----

    // Applies the fixture's data faults to one byte; None when it never arrives.
    Endpoint ThroughFixture(bool toDevice, std::uint8_t& v)
    {
        // Each direction has its own count, and both are compared with the same fault settings.
        // The count goes up before the faults are looked at, so lost bytes are numbered as well
        // and later positions do not shift.
        int& count = toDevice ? portToDeviceCount : deviceToPortCount;
        const int index = count++;
        if (toDevice ? fixture.portToDeviceMissing : fixture.deviceToPortMissing)
            return {};
        // The index is zero-based: with dropAfterBytes at 5, bytes 0 to 4 pass and byte 5 is the
        // first one lost. A negative setting turns the fault off.
        if (fixture.dropAfterBytes >= 0 && index >= fixture.dropAfterBytes)
            return {};
        // Flips a single bit, so the byte is certain to differ from what was sent: 0x41 becomes
        // 0x51.
        if (fixture.changeByteAt == index)
            v = static_cast<std::uint8_t>(v ^ 0x10);
        return toDevice ? Endpoint{EpKind::Device, fixtureBoard} : Endpoint{EpKind::Port, fixturePort};
    }

    // Chooses the receiver by what is connected right now. The fixture wins over the board's own
    // firmware; with neither, dest stays None and the byte still takes its time on the line.
    void SendFromDevice(BoardRt& b, std::uint8_t v, std::int64_t now)
    {
        Endpoint dest;
        if (b.st.id == fixtureBoard && FixturePortRt())
            dest = ThroughFixture(false, v);
        else if (b.st.config.echoFirmware || b.st.config.sinkFirmware)
            dest = {EpKind::Firmware, b.st.id};
        b.tx.Send(v, DeviceFormat(b), dest, now);
    }

    // An attached peer takes the port over from the fixture. The fixture's byte count stands still
    // meanwhile, since ThroughFixture is not called.
    void SendFromPort(PortRt& p, std::uint8_t v, std::int64_t now)
    {
        Endpoint dest;
        if (peer.attached && peer.port == p.st.number)
            dest = {EpKind::Peer, p.st.number};
        else if (p.st.number == fixturePort && FixtureBoardRt())
            dest = ThroughFixture(true, v);
        p.tx.Send(v, PortFormat(p), dest, now);
    }

    // ---- modem lines ----

    bool Follow(Link link, const Signal& src, std::int64_t now)
    {
        switch (fixture.links[static_cast<std::size_t>(link)]) {
        case LinkFault::StuckActive: return true;
        case LinkFault::Open: return false;
        case LinkFault::Slow: return src.At(now, kSlowLineSettleMs * kNsPerMs);
        case LinkFault::None: break;
        }
        return src.At(now, kLineSettleMs * kNsPerMs);
    }

    ULONG DeviceModemStatus(const BoardRt& b, std::int64_t now)
    {
        // Passing fixturePort itself reduces the test to whether this board is the placed one and
        // both ends are present. An unconnected board reads all inputs as inactive.
        if (!FixtureJoins(b.st.id, fixturePort))
            return 0;
        const PortRt& p = *FixturePortRt();
        ULONG s = 0;
        if (Follow(Link::PortRtsToDeviceCts, p.rts, now))
            s |= FT_MODEM_STATUS_CTS;
        if (Follow(Link::PortDtrToDeviceDsr, p.dtr, now))
            s |= FT_MODEM_STATUS_DSR;
        return s;
    }

    // Mirror image of DeviceModemStatus, with the lines crossed the same way: the board's RTS
    // shows as CTS here and its DTR as DSR.
    DWORD PortModemStatus(const PortRt& p, std::int64_t now)
    {
        if (!FixtureJoins(fixtureBoard, p.st.number))
            return 0;
        const BoardRt& b = *FixtureBoardRt();
        DWORD s = 0;
        if (Follow(Link::DeviceRtsToPortCts, b.rts, now))
            s |= MS_CTS_ON;
        if (Follow(Link::DeviceDtrToPortDsr, b.dtr, now))
            s |= MS_DSR_ON;
        return s;
    }

    // Changes the delayed signal and the plain state field together. Going around this method
    // would let Bench::Board show one level and the fixture follow another.
    void SetBoardLine(BoardRt& b, bool dtrLine, bool on, std::int64_t now)
    {
        (dtrLine ? b.dtr : b.rts).Set(on, now);
        (dtrLine ? b.st.dtr : b.st.rts) = on;
    }
    void SetPortLine(PortRt& p, bool dtrLine, bool on, std::int64_t now)
    {
        (dtrLine ? p.dtr : p.rts).Set(on, now);
        (dtrLine ? p.st.dtr : p.st.rts) = on;
    }

    // ---- bus ----

    int Plug(BoardConfig config)
    {
        auto b = std::make_unique<BoardRt>();
        // Ids count up from 1 and match the vector position plus one; FindBoard depends on it. The
        // number is taken before the board is appended.
        b->st.id = static_cast<int>(boards.size()) + 1;
        b->st.config = std::move(config);
        // Done before the board joins the vector and the change notice goes out, so an observer
        // finds the EEPROM contents already in place.
        InitEeprom(*b);
        boards.push_back(std::move(b));
        Notify();
        return boards.back()->st.id;
    }

    // Common end of a board, whether asked for, scheduled or counted down. The time is passed in
    // because a scheduled unplug happens at its own moment, which may lie before the present.
    // Calling it for a board that is already gone does nothing.
    void DoUnplug(BoardRt& b, std::int64_t at)
    {
        if (!b.st.plugged)
            return;
        b.st.plugged = false;
        b.st.open = false;
        // Both schedules are cleared together: a board goes once, and a schedule left standing
        // would be found again by NextUnplug or Use.
        b.st.faults.unplugAfterOps = -1;
        b.st.faults.unplugAtMs = -1;
        SetBoardLine(b, true, false, at);
        SetBoardLine(b, false, false, at);
        b.rx.clear();
        Notify();
    }

    std::vector<int> Plugged() const
    {
        std::vector<int> ids;
        for (const auto& b : boards)
            if (b->st.plugged)
                ids.push_back(b->st.id);
        return ids;
    }

    // ---- D2XX side ----

    FT_HANDLE NewToken()
    {
        nextToken += 0x10;
        return reinterpret_cast<FT_HANDLE>(nextToken);
    }

    // Resolves a handle for the call `name`, recording it on the board.
    // Null with `status` set when the call must fail.
    BoardRt* Use(FT_HANDLE h, const char* name, bool transfer, FT_STATUS& status)
    {
        Advance();
        auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
        if (!h || it == usbHandles.end()) {
            status = FT_INVALID_HANDLE;
            return nullptr;
        }
        BoardRt& b = BoardAt(it->second.board);
        b.st.calls.emplace_back(name);
        if (it->second.closed) {
            status = FT_INVALID_HANDLE;
            return nullptr;
        }
        // A count of 0 set from outside means the board goes before this call does its work; the
        // check below then fails the call.
        if (b.st.plugged && b.st.faults.unplugAfterOps == 0)
            DoUnplug(b, Now());
        if (!b.st.plugged) {
            // Reads and writes report a missing board as an I/O error, the remaining calls as
            // device not found.
            status = transfer ? FT_IO_ERROR : FT_DEVICE_NOT_FOUND;
            return nullptr;
        }
        status = FT_OK;
        return &b;
    }

    // Counts a call that reached a plugged board, for the unplug-after-k fault.
    FT_STATUS Done(BoardRt& b, FT_STATUS status)
    {
        int& left = b.st.faults.unplugAfterOps;
        if (b.st.plugged && left > 0 && --left == 0)
            DoUnplug(b, Now());
        return status;
    }

    FT_STATUS CreateDeviceInfoList(DWORD* n)
    {
        Advance();
        if (!n)
            return FT_INVALID_PARAMETER;
        // The injected failure leaves the previous snapshot in place, so Open keeps working from
        // the older list.
        if (createListFails) {
            *n = 0;
            return FT_OTHER_ERROR;
        }
        deviceList = Plugged();
        listed = true;
        *n = static_cast<DWORD>(deviceList.size());
        return FT_OK;
    }

    FT_STATUS Open(int index, FT_HANDLE* h)
    {
        Advance();
        if (!h)
            return FT_INVALID_PARAMETER;
        *h = nullptr;
        // Before the first listing the index refers to the boards plugged now. Afterwards a board
        // plugged since the listing cannot be reached, and one that has been unplugged still holds
        // its index and gives not found below.
        const std::vector<int> list = listed ? deviceList : Plugged();
        if (index < 0 || index >= static_cast<int>(list.size()))
            return FT_DEVICE_NOT_FOUND;
        BoardRt& b = BoardAt(list[static_cast<std::size_t>(index)]);
        b.st.calls.emplace_back("FT_Open");
        if (!b.st.plugged)
            return FT_DEVICE_NOT_FOUND;
        // A second open is refused as long as the first handle is open, so a board has one live
        // handle at a time.
        if (b.st.open || b.st.faults.heldElsewhere)
            return FT_DEVICE_NOT_OPENED;
        // Opening resets the chip's line as the drivers do: 9600 8N1, no flow
        // control, no time-outs, empty receive buffer.
        b.st.open = true;
        b.st.baud = 9600;
        b.st.wordLength = 8;
        b.st.stopBits = 0;
        b.st.parity = 0;
        b.st.flowControl = 0;
        b.st.readTimeoutMs = b.st.writeTimeoutMs = 0;
        b.rx.clear();
        *h = NewToken();
        usbHandles[reinterpret_cast<std::uintptr_t>(*h)] = {b.st.id, false};
        Notify();
        return FT_OK;
    }

    FT_STATUS Close(FT_HANDLE h)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_Close", false, s);
        // Looked up again independently of b: the handle must end up closed even when Use failed
        // because the board is gone.
        auto it = usbHandles.find(reinterpret_cast<std::uintptr_t>(h));
        if (it != usbHandles.end())
            it->second.closed = true;  // released even when the board is gone
        if (!b)
            return s;
        b->st.open = false;
        b->rx.clear();
        Notify();
        return Done(*b, FT_OK);
    }

    // Collects up to toRead bytes, sleeping on the clock between looks at the buffer. Running into
    // the time-out is no error: the status is FT_OK and got holds the smaller count.
    FT_STATUS Read(FT_HANDLE h, void* buffer, DWORD toRead, DWORD* got)
    {
        if (got)
            *got = 0;
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_Read", true, s);
        if (!b)
            return s;
        if (!got || (!buffer && toRead > 0))
            return Done(*b, FT_INVALID_PARAMETER);
        auto* out = static_cast<std::uint8_t*>(buffer);
        const std::int64_t start = Now();
        // A read time-out of 0 waits for the full count; when nothing more can
        // arrive, the read returns what is there rather than hang the station.
        const std::int64_t deadline =
            b->st.readTimeoutMs ? start + static_cast<std::int64_t>(b->st.readTimeoutMs) * kNsPerMs : kNever;
        DWORD have = 0;
        for (;;) {
            Advance();
            // The board can vanish while the read sleeps, and DoUnplug empties its buffer. The
            // return goes around Done because there is no plugged board left to count the call on.
            if (!b->st.plugged) {
                *got = have;
                return FT_IO_ERROR;
            }
            while (have < toRead && !b->rx.empty()) {
                out[have++] = b->rx.front().value;
                b->rx.pop_front();
            }
            const std::int64_t now = Now();
            // The buffer was drained before this test, so bytes arriving exactly at the deadline
            // still count. A request for 0 bytes ends here on the first pass.
            if (have == toRead || now >= deadline)
                break;
            const std::int64_t wake =
                std::min(deadline, NextWake({EpKind::Device, b->st.id}, toRead - have, deadline));
            // A wake time that is not ahead of now would make the loop spin without the clock
            // moving, so the read ends instead.
            if (wake == kNever || wake <= now)
                break;
            varnel::CurrentClock().SleepUntilNs(wake);
        }
        *got = have;
        return Done(*b, FT_OK);
    }

    // Returns without waiting. All bytes are handed over with the same now and the Wire spaces
    // them out, so a later write queues behind this one.
    FT_STATUS Write(FT_HANDLE h, const void* buffer, DWORD toWrite, DWORD* done)
    {
        if (done)
            *done = 0;
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_Write", true, s);
        if (!b)
            return s;
        if (!done || (!buffer && toWrite > 0))
            return Done(*b, FT_INVALID_PARAMETER);
        // The chip takes the bytes at once (up to its cap); they leave on the
        // line at its rate.
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        const std::int64_t now = Now();
        const DWORD cap = b->st.faults.writeCap;
        // A cap of 0 means no limit. With a cap of 64 a write of 100 bytes takes 64 and still
        // reports FT_OK; the caller has to look at done and send the rest.
        const DWORD take = cap != 0 && toWrite > cap ? cap : toWrite;
        for (DWORD i = 0; i < take; ++i)
            SendFromDevice(*b, in[i], now);
        *done = take;
        return Done(*b, FT_OK);
    }

    FT_STATUS SetBaudRate(FT_HANDLE h, ULONG baud)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_SetBaudRate", false, s);
        if (!b)
            return s;
        // The accepted range is 183 to 3000000 baud; a rate outside it leaves the old one in
        // force. A new rate applies to bytes sent from here on and to the reading of bytes that
        // arrive from here on.
        if (baud < 183 || baud > 3000000)
            return Done(*b, FT_INVALID_BAUD_RATE);
        b->st.baud = baud;
        return Done(*b, FT_OK);
    }

    FT_STATUS SetDataCharacteristics(FT_HANDLE h, UCHAR bits, UCHAR stop, UCHAR parity)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_SetDataCharacteristics", false, s);
        if (!b)
            return s;
        // Accepts 7 or 8 data bits, stop code 0 or 2, and parity 0 to 4. Stop code 1 is refused
        // here although Format and the COM side know it. A refusal changes none of the three
        // settings.
        if ((bits != 7 && bits != 8) || (stop != 0 && stop != 2) || parity > 4)
            return Done(*b, FT_INVALID_PARAMETER);
        b->st.wordLength = bits;
        b->st.stopBits = stop;
        b->st.parity = parity;
        return Done(*b, FT_OK);
    }

    FT_STATUS SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR, UCHAR)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_SetFlowControl", false, s);
        if (!b)
            return s;
        // Recorded for inspection only; the transfer code does not consult it, and the two
        // characters are ignored.
        b->st.flowControl = flow;
        return Done(*b, FT_OK);
    }

    FT_STATUS SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_SetTimeouts", false, s);
        if (!b)
            return s;
        b->st.readTimeoutMs = readMs;
        b->st.writeTimeoutMs = writeMs;
        return Done(*b, FT_OK);
    }

    FT_STATUS SetLine(FT_HANDLE h, bool dtrLine, bool on)
    {
        // The call log names the D2XX function a program would have called, so one method yields
        // four different names.
        const char* name = dtrLine ? (on ? "FT_SetDtr" : "FT_ClrDtr") : (on ? "FT_SetRts" : "FT_ClrRts");
        FT_STATUS s;
        BoardRt* b = Use(h, name, false, s);
        if (!b)
            return s;
        SetBoardLine(*b, dtrLine, on, Now());
        return Done(*b, FT_OK);
    }

    FT_STATUS GetModemStatus(FT_HANDLE h, ULONG* status)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_GetModemStatus", false, s);
        if (!b)
            return s;
        if (!status)
            return Done(*b, FT_INVALID_PARAMETER);
        *status = DeviceModemStatus(*b, Now());
        return Done(*b, FT_OK);
    }

    static bool ValidHeader(const FT_PROGRAM_DATA* d)
    {
        // The caller must fill in the signatures and version 2 before reading or programming; both
        // calls refuse the record otherwise.
        return d && d->Signature1 == 0x00000000 && d->Signature2 == 0xFFFFFFFF && d->Version == 2;
    }

    // EEPROM storage of a board. A chip with a known layout keeps an image,
    // written and read through the codec the real driver uses, so that what
    // the chip cannot hold (long texts, odd power values, the manufacturer
    // ID) comes back as a real chip gives it. config.eeprom always shows what
    // a read gives. Other chips keep the record as programmed.
    static bool HasImage(const BoardRt& b) { return varnel::EepromImageWords(b.st.config.chipType) > 0; }

    // Programs a board's EEPROM contents. On an image chip the new image is built aside and
    // swapped in only on success, so contents that cannot be encoded leave image and config.eeprom
    // as they were.
    static FT_STATUS StoreEeprom(BoardRt& b, const EepromContents& contents)
    {
        if (!HasImage(b)) {
            b.st.config.eeprom = contents;
            return FT_OK;
        }
        char texts[4][FT_TEXT_BUFFER_SIZE];
        FT_PROGRAM_DATA record = contents.data;
        // The record needs char pointers, so the texts are copied to local buffers. Each
        // assignment sets the record's pointer and supplies the copy's destination in one go; the
        // buffers must live until the encoding is done.
        CopyText(record.Manufacturer = texts[0], FT_TEXT_BUFFER_SIZE, contents.manufacturer);
        CopyText(record.ManufacturerId = texts[1], FT_TEXT_BUFFER_SIZE, contents.manufacturerId);
        CopyText(record.Description = texts[2], FT_TEXT_BUFFER_SIZE, contents.description);
        CopyText(record.SerialNumber = texts[3], FT_TEXT_BUFFER_SIZE, contents.serialNumber);
        // The present image is passed along as input, so the encoder gets to see what the chip
        // holds already.
        auto image = varnel::EncodeEepromImage(b.st.config.chipType, record, b.image);
        if (!image)
            return FT_INVALID_PARAMETER;  // as the real driver: the texts do not fit, or a value cannot be stored
        b.image = std::move(*image);
        ShowEeprom(b);
        return FT_OK;
    }

    // Fills contents only when the decoding succeeds; on FT_EEPROM_NOT_PROGRAMMED the caller's
    // object is untouched.
    static FT_STATUS LoadEeprom(const BoardRt& b, EepromContents& contents)
    {
        if (!HasImage(b)) {
            contents = b.st.config.eeprom;
            return FT_OK;
        }
        char texts[4][FT_TEXT_BUFFER_SIZE] = {};
        FT_PROGRAM_DATA record = EepromContents::DefaultProfile().data;  // a valid header
        record.Manufacturer = texts[0];
        record.ManufacturerId = texts[1];
        record.Description = texts[2];
        record.SerialNumber = texts[3];
        if (!varnel::DecodeEepromImage(b.st.config.chipType, b.image, record))
            return FT_EEPROM_NOT_PROGRAMMED;
        contents.data = record;
        // The pointers refer to the local buffers and would dangle after the return. The texts
        // travel in the string members instead.
        contents.data.Manufacturer = contents.data.ManufacturerId = nullptr;
        contents.data.Description = contents.data.SerialNumber = nullptr;
        contents.manufacturer = texts[0];
        contents.manufacturerId = texts[1];
        contents.description = texts[2];
        contents.serialNumber = texts[3];
        return FT_OK;
    }

    // config.eeprom of an image chip: what a read gives, nothing for a blank chip.
    static void ShowEeprom(BoardRt& b)
    {
        EepromContents e;
        if (LoadEeprom(b, e) == FT_OK)
            b.st.config.eeprom = std::move(e);
        else
            b.st.config.eeprom = EepromContents{};
    }

    // A plugged chip starts with its image of the configured contents; contents
    // it cannot hold leave it blank, as an unprogrammed chip.
    static void InitEeprom(BoardRt& b)
    {
        if (!HasImage(b))
            return;
        b.image.clear();
        // The configured contents go through the same encoder as a later programming, so what the
        // chip shows from the start has already been cut down to what it can hold.
        if (StoreEeprom(b, b.st.config.eeprom) != FT_OK) {
            // All words 0xFFFF is the pattern of an erased EEPROM. ShowEeprom then brings
            // config.eeprom in line with what this image reads as.
            b.image.assign(static_cast<std::size_t>(varnel::EepromImageWords(b.st.config.chipType)), 0xFFFF);
            ShowEeprom(b);
        }
    }

    FT_STATUS EE_Read(FT_HANDLE h, FT_PROGRAM_DATA* d)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_EE_Read", false, s);
        if (!b)
            return s;
        if (!ValidHeader(d))
            return Done(*b, FT_INVALID_PARAMETER);
        if (b->st.faults.eeReadFails)
            return Done(*b, FT_EEPROM_READ_FAILED);
        EepromContents e;
        if (FT_STATUS ls = LoadEeprom(*b, e); ls != FT_OK)
            return Done(*b, ls);
        // Every field but the caller's header and text pointers comes from the chip.
        FT_PROGRAM_DATA filled = e.data;
        // The caller owns the header and the four text buffers. They are put back into the copy
        // before the record is overwritten; otherwise the null pointers from e.data would replace
        // the caller's buffers.
        filled.Signature1 = d->Signature1;
        filled.Signature2 = d->Signature2;
        filled.Version = d->Version;
        filled.Manufacturer = d->Manufacturer;
        filled.ManufacturerId = d->ManufacturerId;
        filled.Description = d->Description;
        filled.SerialNumber = d->SerialNumber;
        *d = filled;
        CopyText(d->Manufacturer, FT_TEXT_BUFFER_SIZE, e.manufacturer);
        CopyText(d->ManufacturerId, FT_TEXT_BUFFER_SIZE, e.manufacturerId);
        CopyText(d->Description, FT_TEXT_BUFFER_SIZE, e.description);
        CopyText(d->SerialNumber, FT_TEXT_BUFFER_SIZE, e.serialNumber);
        return Done(*b, FT_OK);
    }

    FT_STATUS EE_Program(FT_HANDLE h, const FT_PROGRAM_DATA* d)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_EE_Program", false, s);
        if (!b)
            return s;
        // All four texts must be supplied, since each of them is taken over below. The check comes
        // before the injected failure, so a malformed call reports its own error.
        if (!ValidHeader(d) || !d->Manufacturer || !d->ManufacturerId || !d->Description || !d->SerialNumber)
            return Done(*b, FT_INVALID_PARAMETER);
        if (b->st.faults.eeProgramFails)
            return Done(*b, FT_EEPROM_WRITE_FAILED);
        EepromContents e;
        e.data = *d;
        // The pointers belong to the caller and may be gone after this call, so the stored record
        // keeps none of them.
        e.data.Manufacturer = e.data.ManufacturerId = e.data.Description = e.data.SerialNumber = nullptr;
        e.manufacturer = TakeText(d->Manufacturer);
        e.manufacturerId = TakeText(d->ManufacturerId);
        e.description = TakeText(d->Description);
        e.serialNumber = TakeText(d->SerialNumber);
        const FT_STATUS st = StoreEeprom(*b, e);
        Notify();
        return Done(*b, st);
    }

    FT_STATUS GetDeviceInfo(FT_HANDLE h, FT_DEVICE* type, DWORD* id, char* serial16, char* description64)
    {
        FT_STATUS s;
        BoardRt* b = Use(h, "FT_GetDeviceInfo", false, s);
        if (!b)
            return s;
        if (b->st.faults.getDeviceInfoFails)
            return Done(*b, FT_OTHER_ERROR);
        // Starts out empty, and LoadEeprom leaves it so for a blank chip; ignoring the status is
        // therefore enough to report a chip without contents.
        EepromContents e;
        LoadEeprom(*b, e);  // a blank chip: no IDs, no texts
        if (type)
            *type = b->st.config.chipType;
        // Vendor ID in the upper half, product ID in the lower: 0x0403 and 0x6001 give 0x04036001.
        if (id)
            *id = (static_cast<DWORD>(e.data.VendorId) << 16) | e.data.ProductId;
        CopyText(serial16, 16, e.serialNumber);
        CopyText(description64, 64, e.description);
        return Done(*b, FT_OK);
    }

    // ---- serial side ----

    // Resolves a port handle for the call `name`. Null when the call must fail.
    PortRt* UsePort(HANDLE h, const char* name)
    {
        // Counted before the handle is checked, so calls that fail are included in
        // SerialCallCount.
        ++serialCalls;
        Advance();
        auto it = comHandles.find(reinterpret_cast<std::uintptr_t>(h));
        if (!h || h == INVALID_HANDLE_VALUE || it == comHandles.end())
            return nullptr;
        PortRt& p = PortAt(it->second.port);
        p.st.calls.emplace_back(name);
        // A handle whose port has vanished stays dead: ReleasePort marked it closed, so it does
        // not revive when the port comes back.
        if (it->second.closed || !p.st.exists)
            return nullptr;
        return &p;
    }

    HANDLE PortOpen(const std::string& name)
    {
        ++serialCalls;
        Advance();
        PortRt* p = FindPort(varnel::ComPortNumber(name));
        if (!p)
            return INVALID_HANDLE_VALUE;
        p->st.calls.emplace_back("CreateFileA");
        if (!p->st.exists || p->st.heldElsewhere || p->st.open)
            return INVALID_HANDLE_VALUE;
        const std::int64_t now = Now();
        p->st.open = true;
        p->rx.clear();
        // Opening raises DTR and RTS as the port's settings say.
        SetPortLine(*p, true, p->st.dcb.fDtrControl != DTR_CONTROL_DISABLE, now);
        SetPortLine(*p, false, p->st.dcb.fRtsControl != RTS_CONTROL_DISABLE, now);
        HANDLE h = NewToken();
        comHandles[reinterpret_cast<std::uintptr_t>(h)] = {p->st.number, false};
        Notify();
        return h;
    }

    // Shared by closing a handle and by a port that disappears. Bytes already handed to the
    // transmit line are left there and still arrive.
    void ReleasePort(PortRt& p)
    {
        const std::int64_t now = Now();
        p.st.open = false;
        p.rx.clear();
        SetPortLine(p, true, false, now);
        SetPortLine(p, false, false, now);
        // Goes by port number, not by token, because SetPortExists has no handle at hand. Entries
        // from earlier opens are already closed, so marking them again is harmless.
        for (auto& [token, entry] : comHandles)
            if (entry.port == p.st.number)
                entry.closed = true;
    }

    BOOL PortClose(HANDLE h)
    {
        PortRt* p = UsePort(h, "CloseHandle");
        if (!p)
            return FALSE;
        ReleasePort(*p);
        Notify();
        return TRUE;
    }

    // Follows the COMMTIMEOUTS rules with three ways to wait: not at all, until the first byte, or
    // until the count is met with a total and an interval limit. Time-outs are a success with a
    // smaller count, so the caller must look at got.
    BOOL PortRead(HANDLE h, void* buffer, DWORD toRead, DWORD* got)
    {
        if (got)
            *got = 0;
        PortRt* p = UsePort(h, "ReadFile");
        if (!p || !got || (!buffer && toRead > 0))
            return FALSE;
        auto* out = static_cast<std::uint8_t*>(buffer);
        const COMMTIMEOUTS t = p->st.timeouts;
        const std::int64_t start = Now();
        const bool noWait =
            t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0 && t.ReadTotalTimeoutConstant == 0;
        // MAXDWORD, MAXDWORD, c: return as soon as any byte is there, else after c.
        const bool firstByte = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD &&
                               t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < MAXDWORD;
        std::int64_t totalDeadline = kNever;
        if (firstByte) {
            totalDeadline = start + static_cast<std::int64_t>(t.ReadTotalTimeoutConstant) * kNsPerMs;
        } else if (!noWait && (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0)) {
            // The total limit grows with the request: a multiplier of 10 and a constant of 100
            // give 10 * 20 + 100 = 300 ms for 20 bytes. It is computed in 64 bits, as the product
            // can exceed a DWORD.
            const std::int64_t ms = static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * toRead +
                                    static_cast<std::int64_t>(t.ReadTotalTimeoutConstant);
            totalDeadline = start + ms * kNsPerMs;
        }
        const bool interval = !firstByte && t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXDWORD;
        DWORD have = 0;
        std::int64_t lastArrival = start;
        for (;;) {
            Advance();
            if (!p->st.exists || !p->st.open)
                break;
            while (have < toRead && !p->rx.empty()) {
                out[have++] = p->rx.front().value;
                // A byte that was waiting before the call counts as arrived at the start;
                // otherwise an old stamp would let the interval run out at once.
                lastArrival = std::max(start, p->rx.front().at);
                p->rx.pop_front();
            }
            // Tested after draining, so a read that does not wait still returns what was in the
            // buffer.
            if (have == toRead || noWait || (firstByte && have > 0))
                break;
            std::int64_t deadline = totalDeadline;
            // The interval timer runs between bytes once the first has come.
            if (interval && have > 0)
                deadline = std::min(deadline, lastArrival + static_cast<std::int64_t>(t.ReadIntervalTimeout) * kNsPerMs);
            const std::int64_t now = Now();
            if (now >= deadline)
                break;
            // All-zero read time-outs wait for the full count; when nothing more
            // can arrive, the read returns what is there instead of hanging.
            // With an interval timer every arrival matters: it restarts the timer.
            const std::size_t k = firstByte || interval ? 1 : toRead - have;
            const std::int64_t wake = std::min(deadline, NextWake({EpKind::Port, p->st.number}, k, deadline));
            if (wake == kNever || wake <= now)
                break;
            varnel::CurrentClock().SleepUntilNs(wake);
        }
        *got = have;
        return TRUE;
    }

    // Blocks until the bytes have left, unlike the USB side. A write time-out is reported as TRUE
    // with a short count, which the caller has to check.
    BOOL PortWrite(HANDLE h, const void* buffer, DWORD toWrite, DWORD* written)
    {
        if (written)
            *written = 0;
        PortRt* p = UsePort(h, "WriteFile");
        if (!p || !written || (!buffer && toWrite > 0))
            return FALSE;
        const auto* in = static_cast<const std::uint8_t*>(buffer);
        const COMMTIMEOUTS t = p->st.timeouts;
        const std::int64_t start = Now();
        const std::int64_t totalMs = static_cast<std::int64_t>(t.WriteTotalTimeoutMultiplier) * toWrite +
                                     static_cast<std::int64_t>(t.WriteTotalTimeoutConstant);
        // A total of 0 means no time-out.
        const std::int64_t deadline = totalMs ? start + totalMs * kNsPerMs : kNever;
        const Format f = PortFormat(*p);
        DWORD sent = 0;
        std::int64_t end = start;
        // A write returns when its bytes are on the wire, or at its time-out
        // with those that made it.
        for (; sent < toWrite; ++sent) {
            // Works out the end of the byte the same way as Wire::Send, before sending it; the two
            // must stay in step. At 9600 8N1 with a 10 ms limit on an idle line nine bytes end by
            // 9.37 ms, the tenth would end at 10.42 ms and is not sent.
            const std::int64_t byteEnd = std::max(start, p->tx.busyUntil) + FrameNs(f);
            if (byteEnd > deadline)
                break;
            SendFromPort(*p, in[sent], start);
            end = byteEnd;
        }
        *written = sent;
        // Sleeping comes last because the bytes were stamped from start and queued in one go. The
        // Advance after it delivers what arrived meanwhile.
        varnel::CurrentClock().SleepUntilNs(sent == toWrite ? end : deadline);
        Advance();
        return TRUE;
    }

    BOOL PortEscape(HANDLE h, DWORD func)
    {
        PortRt* p = UsePort(h, "EscapeCommFunction");
        if (!p)
            return FALSE;
        const std::int64_t now = Now();
        switch (func) {
        case SETRTS: SetPortLine(*p, false, true, now); return TRUE;
        case CLRRTS: SetPortLine(*p, false, false, now); return TRUE;
        case SETDTR: SetPortLine(*p, true, true, now); return TRUE;
        case CLRDTR: SetPortLine(*p, true, false, now); return TRUE;
        default: return FALSE;
        }
    }

    BOOL PortGetModemStatus(HANDLE h, DWORD* status)
    {
        PortRt* p = UsePort(h, "GetCommModemStatus");
        if (!p || !status)
            return FALSE;
        *status = PortModemStatus(*p, Now());
        return TRUE;
    }

    BOOL PortGetState(HANDLE h, DCB* dcb)
    {
        PortRt* p = UsePort(h, "GetCommState");
        if (!p || !dcb)
            return FALSE;
        *dcb = p->st.dcb;
        return TRUE;
    }

    BOOL PortSetState(HANDLE h, const DCB* dcb)
    {
        PortRt* p = UsePort(h, "SetCommState");
        if (!p || !dcb || p->st.refusesState)
            return FALSE;
        // Everything is checked before anything is stored, so a refused DCB leaves the old
        // settings and line levels in force.
        if (dcb->BaudRate == 0 || dcb->BaudRate > 3000000 || dcb->ByteSize < 5 || dcb->ByteSize > 8 ||
            dcb->Parity > SPACEPARITY || dcb->StopBits > TWOSTOPBITS)
            return FALSE;
        p->st.dcb = *dcb;
        const std::int64_t now = Now();
        // New settings move the modem outputs too. A program that raised DTR with
        // EscapeCommFunction loses it here if its DCB says DTR_CONTROL_DISABLE.
        SetPortLine(*p, true, dcb->fDtrControl != DTR_CONTROL_DISABLE, now);
        SetPortLine(*p, false, dcb->fRtsControl != RTS_CONTROL_DISABLE, now);
        return TRUE;
    }

    BOOL PortGetTimeouts(HANDLE h, COMMTIMEOUTS* t)
    {
        PortRt* p = UsePort(h, "GetCommTimeouts");
        if (!p || !t)
            return FALSE;
        *t = p->st.timeouts;
        return TRUE;
    }

    BOOL PortSetTimeouts(HANDLE h, const COMMTIMEOUTS* t)
    {
        PortRt* p = UsePort(h, "SetCommTimeouts");
        if (!p || !t)
            return FALSE;
        if (t->ReadIntervalTimeout == MAXDWORD && t->ReadTotalTimeoutMultiplier == MAXDWORD &&
            t->ReadTotalTimeoutConstant == MAXDWORD)
            return FALSE;
        p->st.timeouts = *t;
        return TRUE;
    }

    BOOL PortSetMask(HANDLE h, DWORD mask)
    {
        PortRt* p = UsePort(h, "SetCommMask");
        if (!p)
            return FALSE;
        p->st.commMask = mask;
        return TRUE;
    }

    BOOL PortPurge(HANDLE h, DWORD flags)
    {
        PortRt* p = UsePort(h, "PurgeComm");
        // Flags outside the four purge bits refuse the whole call before anything is cleared.
        if (!p || (flags & ~0xFu) != 0)
            return FALSE;
        if (flags & PURGE_RXCLEAR)
            p->rx.clear();
        if (flags & (PURGE_TXCLEAR | PURGE_TXABORT)) {
            // Bytes not yet started on the line are dropped.
            const std::int64_t now = Now();
            auto& q = p->tx.queue;
            // Start times rise along the queue, so it is enough to trim from the back until a byte
            // has begun. That byte is finished, as it is already on the line.
            while (!q.empty() && q.back().start > now)
                q.pop_back();
            // The line becomes free when the remaining byte ends, or now if none is left. Without
            // this the next write would still wait for the dropped bytes.
            p->tx.busyUntil = std::max(now, q.empty() ? now : q.back().arrive);
        }
        // PURGE_RXABORT cancels pending reads; a single-threaded caller has none.
        return TRUE;
    }
};

// Thin adapter from the driver interface to Impl. It shares ownership, so calls through it stay
// valid after the Bench is destroyed.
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

    std::shared_ptr<Bench::Impl> m;
};

Bench::Bench() : m(std::make_shared<Impl>()) { m->owner = this; }

Bench::~Bench()
{
    // Drivers can outlive the Bench through their shared pointer; clearing the owner first keeps
    // their later calls from running a callback on a destroyed object.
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

// Brings the bench up to the present first, so events that are already due are settled before the
// new board appears.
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

// Hands out the live settings. No notice is sent and the bench is not advanced; a change takes
// effect when later calls look at it.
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

void Bench::PlaceInFixture(int boardId, int comPort)
{
    m->Advance();
    if (boardId != -1) {
        // Called for their exceptions alone: an unknown board or port is reported before the
        // placement has been touched. Board -1 empties the fixture and needs no valid port.
        m->BoardAt(boardId);
        m->PortAt(comPort);
    }
    m->fixtureBoard = boardId;
    m->fixturePort = comPort;
    // Positions in FixtureFaults count from the placement, so placing the same pair again starts a
    // fresh count. Bytes already in flight keep the destination they had.
    m->portToDeviceCount = 0;
    m->deviceToPortCount = 0;
    m->Notify();
}

int Bench::FixtureBoard() const { return m->fixtureBoard; }
int Bench::FixturePort() const { return m->fixturePort; }
FixtureFaults& Bench::Fixture() { return m->fixture; }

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
    // ReleasePort lowers the modem outputs and invalidates the handles. A read that is waiting
    // sees the closed port on its next pass and returns what it has.
    if (!exists && p.st.open)
        m->ReleasePort(p);  // a port that vanishes takes its open handles with it
    m->Notify();
}

void Bench::SetPortHeldElsewhere(int number, bool held)
{
    m->PortAt(number).st.heldElsewhere = held;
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
    // Called only to reject a bad number before the present peer is replaced.
    m->PortAt(comPort);
    // A fresh structure drops the logs, the bytes still in flight and the busy time of the former
    // peer. The new one talks 8N1 at the given rate.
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
    // Bytes the peer had queued are cut off, also one that is partly sent. What it received stays
    // readable.
    m->peer.tx.queue.clear();
    m->Notify();
}

int Bench::PeerPort() const { return m->peer.attached ? m->peer.port : 0; }

void Bench::PeerSend(const std::vector<std::uint8_t>& bytes) { PeerSendPaced(bytes, 0.0); }

void Bench::PeerSendPaced(const std::vector<std::uint8_t>& bytes, double bytesPerSecond)
{
    m->Advance();
    if (!m->peer.attached)
        return;
    const std::int64_t now = Now();
    const double gapNs = bytesPerSecond > 0 ? 1e9 / bytesPerSecond : 0.0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Each time is computed from the start and the index, so rounding does not add up. At 100
        // bytes per second byte 3 leaves no earlier than 30 ms after now; a pace faster than the
        // line is held back by the line itself.
        const std::int64_t notBefore = now + static_cast<std::int64_t>(gapNs * static_cast<double>(i));
        // The whole stream is queued at once with future stamps, and the logged times are the
        // actual starts. PeerSendTimesMs can therefore list sends that lie ahead.
        m->peer.sentAt.push_back(
            m->peer.tx.Send(bytes[i], m->peer.format, {EpKind::Port, m->peer.port}, notBefore));
    }
}

std::vector<std::uint8_t> Bench::PeerReceived() const
{
    m->Advance();
    return m->peer.received;
}

std::vector<std::int64_t> Bench::PeerReceiveTimesMs() const
{
    m->Advance();
    std::vector<std::int64_t> ms;
    for (std::int64_t t : m->peer.receivedAt)
        ms.push_back(t / kNsPerMs);
    return ms;
}

std::vector<std::int64_t> Bench::PeerSendTimesMs() const
{
    std::vector<std::int64_t> ms;
    for (std::int64_t t : m->peer.sentAt)
        ms.push_back(t / kNsPerMs);
    return ms;
}

// Lets the firmware speak unasked, whether or not it echoes. The bytes go to the device receiver
// on the same line as echoes, queue behind them, and are lost if the device is not open when they
// arrive.
void Bench::FirmwareSend(int boardId, const std::vector<std::uint8_t>& bytes)
{
    m->Advance();
    BoardRt& b = m->BoardAt(boardId);
    if (!b.st.plugged)
        return;
    const Format f = Impl::FirmwareFormat(b);
    const std::int64_t now = Now();
    b.fwSentAt.reserve(b.fwSentAt.size() + bytes.size());
    for (std::uint8_t v : bytes)
        b.fwSentAt.push_back(b.fwTx.Send(v, f, {EpKind::Device, boardId}, now));
}

std::vector<std::uint8_t> Bench::FirmwareReceived(int boardId) const
{
    m->Advance();
    return m->BoardAt(boardId).fwReceived;
}

namespace {
std::vector<std::int64_t> ToMs(const std::vector<std::int64_t>& ns)
{
    std::vector<std::int64_t> ms;
    ms.reserve(ns.size());
    for (std::int64_t t : ns)
        ms.push_back(t / kNsPerMs);
    return ms;
}
}  // namespace

std::vector<std::int64_t> Bench::FirmwareReceiveTimesMs(int boardId) const
{
    m->Advance();
    return ToMs(m->BoardAt(boardId).fwReceivedAt);
}

std::vector<std::int64_t> Bench::FirmwareSendTimesMs(int boardId) const
{
    // Needs no Advance, because the stamps were fixed when FirmwareSend queued the bytes.
    return ToMs(m->BoardAt(boardId).fwSentAt);
}

std::int64_t Bench::NowMs() const { return Now() / kNsPerMs; }

}  // namespace varnel::sim
