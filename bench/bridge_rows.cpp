// The ComLoop bridge under traffic: equipment on the COM port (the bench's
// peer, 115200 baud) and the board's firmware on the far side of the device
// (at the device's rate), each sending for a while at the line rate of the
// slower side, in real time.
#include <QCheckBox>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>

#include "bench.h"

namespace vbench {

namespace {

constexpr int kPeerPort = 3;
constexpr DWORD kComBaud = 115200;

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
};

FlowFigures Figures(const Flow& f)
{
    FlowFigures r;
    r.exact = f.got == f.sent;
    r.lost = f.sent.size() > f.got.size() ? f.sent.size() - f.got.size() : 0;
    // Bytes that arrived as sent, from the first on.
    std::size_t same = 0;
    while (same < f.got.size() && same < f.sent.size() && f.got[same] == f.sent[same])
        ++same;
    for (std::size_t i = 0; i < same; ++i)
        r.worstLatency = std::max(r.worstLatency, static_cast<double>(f.gotMs[i] - f.sentMs[i]));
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

struct Case {
    DWORD baud;
    bool toDevice;
    bool toCom;
};

struct Run {
    std::string error;
    Flow toDevice, toCom;
    std::uint64_t overflow = 0;  // bytes the bench's full buffers dropped
};

Run RunBridge(const Case& c, const Options& o, std::uint32_t seed)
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
    form.CheckBox1->setChecked(true);  // the operator ticks "ComLoop"
    if (!form.ComLoopOpen) {
        run.error = "the bridge did not open: " + rig.LastMemoLine();
        return run;
    }

    const double slower = std::min<double>(c.baud, kComBaud) / 10.0;
    if (c.toDevice) {
        run.toDevice.sent = Pattern(static_cast<std::size_t>(slower * o.bridgeSeconds), seed);
        rig.bench.PeerSendPaced(run.toDevice.sent, slower);
    }
    if (c.toCom) {
        run.toCom.sent = Pattern(static_cast<std::size_t>(c.baud / 10.0 * o.bridgeSeconds), seed ^ 0x5A5A);
        rig.bench.FirmwareSend(board, run.toCom.sent);
    }

    const std::int64_t start = MonoNs();
    const std::int64_t end = start + static_cast<std::int64_t>(o.bridgeSeconds * 1e9);
    const std::int64_t limit = end + static_cast<std::int64_t>(o.drainSeconds * 1e9);
    for (;;) {
        Pump(100);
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
    run.overflow = rig.bench.Board(board).rxLost + rig.bench.Port(kPeerPort).rxLost;
    return run;
}

std::string Text(const char* fmt, double a, double b = 0, double c = 0)
{
    char text[256];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

}  // namespace

std::vector<Row> BridgeRows(const Options& o)
{
    std::vector<Row> rows;
    std::uint32_t seed = 1;
    for (DWORD baud : {9600u, 57600u, 115200u}) {
        for (const Case c : {Case{baud, true, false}, Case{baud, false, true}, Case{baud, true, true}}) {
            struct Direction {
                bool on;
                const char* name;
                Row row;
                Samples latency;
                std::uint64_t lost = 0;
                bool exact = true;
            };
            const bool both = c.toDevice && c.toCom;
            const std::string head = "Bridge " + std::to_string(baud) + (both ? ", both: " : ", ");
            Direction dirs[2] = {{c.toDevice, "COM->device", {}, {}}, {c.toCom, "device->COM", {}, {}}};
            for (Direction& d : dirs) {
                d.row.measure = head + d.name + (both ? "" : " only");
                d.row.unit = "B/s";
                d.row.decimals = 0;
                d.row.reference = std::min<double>(baud, kComBaud) / 10.0;
                d.row.target = ">= 99 %, 0 lost";
            }
            std::string error;
            std::uint64_t overflow = 0;
            for (int r = 0; r < o.runs && error.empty(); ++r) {
                const Run run = RunBridge(c, o, seed++);
                error = run.error;
                overflow += run.overflow;
                const Flow* flows[2] = {&run.toDevice, &run.toCom};
                for (int k = 0; k < 2; ++k) {
                    if (!dirs[k].on)
                        continue;
                    const FlowFigures f = Figures(*flows[k]);
                    dirs[k].row.samples.Add(f.rate);
                    dirs[k].latency.Add(f.worstLatency);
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
                    const bool clean = d.lost == 0 && overflow == 0 && d.exact;
                    d.row.verdict = d.row.Ratio() >= 0.99 && clean ? Verdict::Met : Verdict::Missed;
                    d.row.note = "lost " + std::to_string(d.lost) + " (buffer overflow " + std::to_string(overflow) +
                                 "), " + (d.exact ? "byte-exact and in order" : "NOT byte-exact") +
                                 Text("; worst byte latency %.0f ms (runs %.0f..%.0f)", d.latency.Median(),
                                      d.latency.Min(), d.latency.Max());
                }
                rows.push_back(d.row);
            }
        }
    }
    return rows;
}

}  // namespace vbench
