// The ComLoop bridge under traffic: equipment on the COM port (the bench's
// peer, 115200 baud) and the board's firmware on the far side of the device
// (at the device's rate), each sending for a while at the line rate of the
// slower side, in real time.
#include <QCheckBox>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "bench.h"

namespace vbench {

namespace {

constexpr int kPeerPort = 3;
constexpr DWORD kComBaud = 115200;
constexpr double kCycleMs = 50;      // the bridge's timer
constexpr double kFlatSlackMs = 5;   // latency within this of the first window's counts as flat

using Bytes = std::vector<std::uint8_t>;

// Bytes that a loss, a repeat or a reordering cannot leave unnoticed.
Bytes Pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    return b;
}

// One direction of one run.
struct Flow {
    Bytes sent, got;
    std::vector<std::int64_t> sentMs, gotMs;
};

struct FlowFigures {
    double rate = 0;          // bytes a second, sustained
    std::size_t lost = 0;     // bytes sent that never arrived
    bool exact = false;       // arrived complete, byte for byte, in order
    double worstLatency = 0;  // ms from leaving the sender to arriving at the receiver
    // Worst latency of the bytes sent in the first and in the last window
    // (a second, or a minute in runs of two minutes or more): a bridge that
    // falls behind shows a growing latency.
    // NaN when none of those bytes arrived in order.
    double firstSecondLatency = std::nan(""), lastSecondLatency = std::nan("");
};

// Latency windows: a minute in long runs, a second otherwise.
double WindowMs(double seconds) { return seconds >= 120 ? 60000 : 1000; }

FlowFigures Figures(const Flow& f, double windowMs)
{
    FlowFigures r;
    r.exact = f.got == f.sent;
    r.lost = f.sent.size() > f.got.size() ? f.sent.size() - f.got.size() : 0;
    // Bytes that arrived as sent, from the first on.
    std::size_t same = 0;
    while (same < f.got.size() && same < f.sent.size() && f.got[same] == f.sent[same])
        ++same;
    for (std::size_t i = 0; i < same; ++i) {
        const double latency = static_cast<double>(f.gotMs[i] - f.sentMs[i]);
        r.worstLatency = std::max(r.worstLatency, latency);
        if (static_cast<double>(f.sentMs[i]) < static_cast<double>(f.sentMs.front()) + windowMs)
            r.firstSecondLatency = std::fmax(r.firstSecondLatency, latency);
        if (static_cast<double>(f.sentMs[i]) > static_cast<double>(f.sentMs.back()) - windowMs)
            r.lastSecondLatency = std::fmax(r.lastSecondLatency, latency);
    }
    // Sustained rate: least-squares slope of arrival time over byte number.
    // The fixed delay of the first byte and the bursts of each cycle drop
    // out; a bridge that falls behind shows as a flatter slope.
    if (same >= 2) {
        const double n = static_cast<double>(same);
        const double mx = (n - 1) / 2;
        double my = 0;
        for (std::size_t i = 0; i < same; ++i)
            my += static_cast<double>(f.gotMs[i]);
        my /= n;
        double sxy = 0, sxx = 0;
        for (std::size_t i = 0; i < same; ++i) {
            const double dx = static_cast<double>(i) - mx;
            sxy += dx * (static_cast<double>(f.gotMs[i]) - my);
            sxx += dx * dx;
        }
        const double msPerByte = sxy / sxx;
        r.rate = msPerByte > 0 ? 1000.0 / msPerByte : 0;
    }
    return r;
}

// Where a bridge cycle spends its time: the transfer calls of the station,
// timed on their way to the bench's drivers.
// A cycle runs from one look at the device's receive queue to the next: the
// queue status and the device read, the COM write of what came, then the
// next cycle's COM read and device write.
struct Cycle {
    std::int64_t start = 0;
    std::int64_t deviceReadNs = 0, portWriteNs = 0, otherNs = 0;
    bool deviceFull = false, portFull = false;  // the read got all it asked for
};
struct CycleLog {
    std::vector<Cycle> cycles;
    void Other(std::int64_t ns)
    {
        if (!cycles.empty())
            cycles.back().otherNs += ns;
    }
};

class TimedUsb : public varnel::ForwardingD2xxDriver {
public:
    TimedUsb(std::shared_ptr<varnel::D2xxDriver> inner, CycleLog& log)
        : ForwardingD2xxDriver(std::move(inner)), m_log(log)
    {
    }
    FT_STATUS GetQueueStatus(FT_HANDLE h, DWORD* n) override
    {
        Cycle c;
        c.start = MonoNs();
        const FT_STATUS s = m_inner->GetQueueStatus(h, n);
        c.deviceReadNs = MonoNs() - c.start;
        m_log.cycles.push_back(c);
        return s;
    }
    FT_STATUS Read(FT_HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        const std::int64_t t0 = MonoNs();
        const FT_STATUS s = m_inner->Read(h, b, n, got);
        if (!m_log.cycles.empty()) {
            m_log.cycles.back().deviceReadNs += MonoNs() - t0;
            m_log.cycles.back().deviceFull = got && *got == 1024;
        }
        return s;
    }
    FT_STATUS Write(FT_HANDLE h, const void* b, DWORD n, DWORD* done) override
    {
        const std::int64_t t0 = MonoNs();
        const FT_STATUS s = m_inner->Write(h, b, n, done);
        m_log.Other(MonoNs() - t0);
        return s;
    }

private:
    CycleLog& m_log;
};

class TimedSerial : public varnel::ForwardingSerialDriver {
public:
    TimedSerial(std::shared_ptr<varnel::SerialDriver> inner, CycleLog& log)
        : ForwardingSerialDriver(std::move(inner)), m_log(log)
    {
    }
    BOOL Read(HANDLE h, void* b, DWORD n, DWORD* got) override
    {
        const std::int64_t t0 = MonoNs();
        const BOOL ok = m_inner->Read(h, b, n, got);
        m_log.Other(MonoNs() - t0);
        if (!m_log.cycles.empty() && got && *got == 1024)
            m_log.cycles.back().portFull = true;
        return ok;
    }
    BOOL Write(HANDLE h, const void* b, DWORD n, DWORD* w) override
    {
        const std::int64_t t0 = MonoNs();
        const BOOL ok = m_inner->Write(h, b, n, w);
        if (!m_log.cycles.empty())
            m_log.cycles.back().portWriteNs += MonoNs() - t0;
        return ok;
    }

private:
    CycleLog& m_log;
};

struct Case {
    DWORD baud;
    bool toDevice;
    bool toCom;
};

struct Run {
    std::string error;
    Flow toDevice, toCom;
    // Bytes dropped at a full buffer on the way: the COM port's (4 KiB) for
    // COM->device, the device's (64 KiB) for device->COM.
    std::uint64_t overflowToDevice = 0, overflowToCom = 0;
    CycleLog log;
    std::int64_t trafficStart = 0, trafficEnd = 0;  // when the senders started and stopped
    // The bench queues all the traffic at once, holding the window that
    // long: the first bytes wait for it, and on a line that runs full that
    // delay stays with every byte after them.
    double setupMs = 0;
};

// Where the cycles of the steady part of a run (its traffic time less the
// first tenth) spent their time, in ms a cycle, and how often a read came
// back with all it asked for (in %).
struct CycleFigures {
    double period = 0, deviceRead = 0, portWrite = 0, other = 0, deviceFull = 0, portFull = 0;
    // The longest gap between two cycles: at full load a line idles for what
    // a gap has beyond its queue, and that time stays with every later byte.
    double longest = 0;
    bool valid = false;
};

CycleFigures Steady(const Run& run)
{
    CycleFigures f;
    const auto& c = run.log.cycles;
    const std::int64_t lo = run.trafficStart + (run.trafficEnd - run.trafficStart) / 10;
    double n = 0;
    for (std::size_t i = 0; i + 1 < c.size(); ++i) {
        if (c[i].start < lo || c[i].start >= run.trafficEnd)
            continue;
        n += 1;
        const double gap = static_cast<double>(c[i + 1].start - c[i].start) / 1e6;
        f.period += gap;
        f.longest = std::max(f.longest, gap);
        f.deviceRead += static_cast<double>(c[i].deviceReadNs) / 1e6;
        f.portWrite += static_cast<double>(c[i].portWriteNs) / 1e6;
        f.other += static_cast<double>(c[i].otherNs) / 1e6;
        f.deviceFull += c[i].deviceFull ? 100 : 0;
        f.portFull += c[i].portFull ? 100 : 0;
    }
    if (n == 0)
        return f;
    for (double* v : {&f.period, &f.deviceRead, &f.portWrite, &f.other, &f.deviceFull, &f.portFull})
        *v /= n;
    f.valid = true;
    return f;
}

Run RunBridge(const Case& c, const Options& o, double seconds, std::uint32_t seed)
{
    Run run;
    Rig rig("[PortSettings]\nComPort=COM" + std::to_string(kPeerPort) + "\nDevice=RX-52 HB\nBaudRate=" +
            std::to_string(c.baud) + "\n");
    varnel::sim::BoardConfig cfg;
    cfg.model = "RX-52 HB";
    cfg.sinkFirmware = true;
    cfg.firmwareBaud = c.baud;
    const int board = rig.bench.Plug(cfg);
    rig.bench.AttachPeer(kPeerPort, kComBaud);
    TSDIAppForm& form = rig.Start();
    struct Restore {
        Rig& rig;
        ~Restore() { rig.bench.Install(); }  // the timed drivers go with this run
    } restore{rig};
    varnel::InstallD2xxDriver(std::make_shared<TimedUsb>(rig.bench.UsbDriver(), run.log));
    varnel::InstallSerialDriver(std::make_shared<TimedSerial>(rig.bench.SerialDriver(), run.log));
    form.CheckBox1->setChecked(true);  // the operator ticks "ComLoop"
    if (!form.ComLoopOpen) {
        run.error = "the bridge did not open: " + rig.LastMemoLine();
        return run;
    }

    // The senders get their traffic a tenth of a second at a time, two
    // seconds ahead, so the bench holds little. Queueing a slice runs on the
    // window's thread and holds its timer: a second's worth at once took 2 ms,
    // now and then 15, and a cycle that late leaves the line idle for good.
    // The peer's pace runs on from where its last slice ended; the
    // firmware sends back to back behind what it is still sending.
    constexpr int kSlicesPerSecond = 10;
    const double slower = std::min<double>(c.baud, kComBaud) / 10.0;
    const double deviceRate = c.baud / 10.0;
    if (c.toDevice)
        run.toDevice.sent = Pattern(static_cast<std::size_t>(slower * seconds), seed);
    if (c.toCom)
        run.toCom.sent = Pattern(static_cast<std::size_t>(deviceRate * seconds), seed ^ 0x5A5A);
    const std::int64_t queued = MonoNs();
    const double t0Ms = static_cast<double>(queued) / 1e6;
    int fed = 0;  // slices of traffic handed to the senders
    const auto feed = [&](int upTo) {
        for (; fed < upTo && fed < static_cast<int>(std::ceil(seconds * kSlicesPerSecond)); ++fed) {
            const auto slice = [&](const Bytes& all, double rate) {
                const auto from = std::min(all.size(), static_cast<std::size_t>(rate * fed / kSlicesPerSecond));
                const auto to = std::min(all.size(), static_cast<std::size_t>(rate * (fed + 1) / kSlicesPerSecond));
                return std::make_pair(from, Bytes(all.begin() + static_cast<std::ptrdiff_t>(from),
                                                  all.begin() + static_cast<std::ptrdiff_t>(to)));
            };
            if (c.toDevice) {
                const auto [from, bytes] = slice(run.toDevice.sent, slower);
                rig.bench.PeerSendPaced(bytes, slower, t0Ms + 1000.0 * static_cast<double>(from) / slower);
            }
            if (c.toCom)
                rig.bench.FirmwareSend(board, slice(run.toCom.sent, deviceRate).second);
        }
    };
    feed(2 * kSlicesPerSecond);

    const std::int64_t start = MonoNs();
    run.setupMs = static_cast<double>(start - queued) / 1e6;
    const std::int64_t end = queued + static_cast<std::int64_t>(seconds * 1e9);
    run.trafficStart = queued;
    run.trafficEnd = end;
    const std::int64_t limit = end + static_cast<std::int64_t>(o.drainSeconds * 1e9);
    for (;;) {
        Pump(100);
        feed(static_cast<int>(static_cast<double>(MonoNs() - queued) / 1e9 * kSlicesPerSecond) + 2 * kSlicesPerSecond);
        if (form.Timer1->interval() != 50) {
            run.error = "the bridge stopped: " + rig.LastMemoLine();
            break;
        }
        const std::int64_t now = MonoNs();
        if (now < end)
            continue;
        const bool done = rig.bench.FirmwareReceived(board).size() >= run.toDevice.sent.size() &&
                          rig.bench.PeerReceived().size() >= run.toCom.sent.size();
        if (done || now >= limit)
            break;
    }
    form.CheckBox1->setChecked(false);

    run.toDevice.sentMs = rig.bench.PeerSendTimesMs();
    run.toDevice.got = rig.bench.FirmwareReceived(board);
    run.toDevice.gotMs = rig.bench.FirmwareReceiveTimesMs(board);
    run.toCom.sentMs = rig.bench.FirmwareSendTimesMs(board);
    run.toCom.got = rig.bench.PeerReceived();
    run.toCom.gotMs = rig.bench.PeerReceiveTimesMs();
    run.overflowToDevice = rig.bench.Port(kPeerPort).rxLost;
    run.overflowToCom = rig.bench.Board(board).rxLost;
    return run;
}

}  // namespace

std::vector<Row> BridgeRows(const Options& o)
{
    std::vector<Row> rows;
    std::uint32_t seed = 1;
    struct Set {
        Case c;
        double seconds;
        int runs;
    };
    std::vector<Set> sets;
    for (DWORD baud : {9600u, 57600u, 115200u})
        if (o.bridgeBaud == 0 || o.bridgeBaud == baud)
            for (const Case c : {Case{baud, true, false}, Case{baud, false, true}, Case{baud, true, true}})
                sets.push_back({c, o.bridgeSeconds, o.bridgeRuns});
    if (o.longSeconds > 0 && (o.bridgeBaud == 0 || o.bridgeBaud == 115200))
        sets.push_back({Case{115200, true, true}, o.longSeconds, 1});
    for (const Set& set : sets) {
        const Case c = set.c;
        const DWORD baud = c.baud;
        {
            struct Direction {
                bool on = false;
                const char* name = "";
                Row row;
                Samples latency, firstLatency, lastLatency;
                std::uint64_t lost = 0, overflow = 0;
                bool exact = true;
            };
            const bool both = c.toDevice && c.toCom;
            const bool isLong = set.seconds != o.bridgeSeconds;
            const std::string head = "Bridge " + std::to_string(baud) +
                                     (!both ? ", " : isLong ? Fmt(", both %.0f s: ", set.seconds) : ", both: ");
            Direction dirs[2];
            dirs[0].on = c.toDevice;
            dirs[0].name = "COM->device";
            dirs[1].on = c.toCom;
            dirs[1].name = "device->COM";
            for (Direction& d : dirs) {
                d.row.measure = head + d.name + (both ? "" : " only");
                d.row.unit = "B/s";
                d.row.decimals = 0;
                d.row.reference = std::min<double>(baud, kComBaud) / 10.0;
                d.row.target = ">= 99.5 %, 0 lost";
            }
            std::string error;
            Samples period, deviceRead, portWrite, other, deviceFull, portFull, setup, longest;
            for (int r = 0; r < set.runs && error.empty(); ++r) {
                const Run run = RunBridge(c, o, set.seconds, seed++);
                error = run.error;
                dirs[0].overflow += run.overflowToDevice;
                dirs[1].overflow += run.overflowToCom;
                setup.Add(run.setupMs);
                if (const CycleFigures cf = Steady(run); cf.valid) {
                    period.Add(cf.period);
                    longest.Add(cf.longest);
                    deviceRead.Add(cf.deviceRead);
                    portWrite.Add(cf.portWrite);
                    other.Add(cf.other);
                    deviceFull.Add(cf.deviceFull);
                    portFull.Add(cf.portFull);
                }
                const Flow* flows[2] = {&run.toDevice, &run.toCom};
                for (int k = 0; k < 2; ++k) {
                    if (!dirs[k].on)
                        continue;
                    const FlowFigures f = Figures(*flows[k], WindowMs(set.seconds));
                    dirs[k].row.samples.Add(f.rate);
                    dirs[k].latency.Add(f.worstLatency);
                    if (!std::isnan(f.firstSecondLatency))
                        dirs[k].firstLatency.Add(f.firstSecondLatency);
                    if (!std::isnan(f.lastSecondLatency))
                        dirs[k].lastLatency.Add(f.lastSecondLatency);
                    dirs[k].lost += f.lost;
                    dirs[k].exact = dirs[k].exact && f.exact;
                }
            }
            for (Direction& d : dirs) {
                if (!d.on)
                    continue;
                if (!error.empty()) {
                    d.row.verdict = Verdict::Failed;
                    d.row.note = error;
                } else {
                    const bool clean = d.lost == 0 && d.overflow == 0 && d.exact;
                    // At most two cycles, and flat: the last window's worst byte
                    // within 5 ms of the first window's (a growing backlog adds far more).
                    const bool prompt = d.latency.Max() <= 2 * kCycleMs && !d.lastLatency.Empty() &&
                                        d.lastLatency.Max() <= d.firstLatency.Max() + kFlatSlackMs;
                    d.row.verdict = d.row.Ratio() >= 0.995 && clean && prompt ? Verdict::Met : Verdict::Missed;
                    d.row.note = "lost " + std::to_string(d.lost) + " (buffer overflow " + std::to_string(d.overflow) +
                                 "), " + (d.exact ? "byte-exact and in order" : "NOT byte-exact") +
                                 Fmt("; worst byte latency %.0f ms (runs %.0f..%.0f)", d.latency.Median(),
                                      d.latency.Min(), d.latency.Max()) +
                                 (d.lastLatency.Empty()
                                      ? std::string(", no byte of the last second arrived in order")
                                      : Fmt(", in the first %s %.0f ms, in the last %.0f ms (worst runs %.0f, %.0f)",
                                            WindowMs(set.seconds) > 1000 ? "minute" : "second",
                                            d.firstLatency.Median(), d.lastLatency.Median(),
                                            d.firstLatency.Max(), d.lastLatency.Max())) +
                                 Fmt("\ncycle %.1f ms (longest %.1f): device read %.1f, COM write %.1f",
                                      period.Median(), longest.Max(), deviceRead.Median(), portWrite.Median()) +
                                 Fmt(", COM read + device write %.2f, timer and station %.2f", other.Median(),
                                      period.Median() - deviceRead.Median() - portWrite.Median() - other.Median()) +
                                 Fmt("; reads at the 1024-byte cap: device %.0f %%, COM port %.0f %%",
                                      deviceFull.Median(), portFull.Median()) +
                                 Fmt("; the bench queued the traffic in %.0f ms", setup.Median());
                }
                rows.push_back(d.row);
            }
        }
    }
    return rows;
}

}  // namespace vbench
