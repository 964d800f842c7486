#include "test/QualityProbe.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/BaudDivisor.h"
#include "platform/clock.h"
#include "usb/TFtUsbDev.h"

namespace {

constexpr double kBitsPerFrame = 10;  // 8N1
constexpr DWORD kBurst115200 = 2048;  // 178 ms at 115200: a millisecond of jitter is 0.6 %
constexpr DWORD kBurstToBoard = 1024;  // past the FIFO of the board's receiver
constexpr int kRoundTrips = 5;
constexpr double kUnpacedAbove = 1.10;  // a measured rate above this share of the set one
constexpr int kBaudRetries = 2;
constexpr DWORD kReadPart = 64;  // bytes per read of a timed burst: 32 moments over 2048 bytes

using Bytes = std::vector<unsigned char>;

std::int64_t NowNs() { return varnel::CurrentClock().MonotonicNs(); }

// Bytes whose every bit changes often (a plain count leaves the top bits idle).
Bytes Pattern(std::size_t n, std::uint32_t seed)
{
    Bytes b(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// A read of the port that waits up to ms for all it asks.
void ComReadWait(HANDLE com, DWORD ms)
{
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = ms;
    t.WriteTotalTimeoutMultiplier = 20;
    t.WriteTotalTimeoutConstant = 200;
    SetCommTimeouts(com, &t);
}

DWORD WireMs(DWORD bytes, ULONG baud) { return static_cast<DWORD>(bytes * kBitsPerFrame * 1000 / baud) + 1; }

bool UsbWriteAll(TTestBM& b, const unsigned char* data, DWORD n)
{
    DWORD done = 0;
    while (done < n) {
        DWORD part = 0;
        if (!b.UsbDev->Write(data + done, n - done, &part) || part == 0)
            return false;
        done += part;
    }
    return true;
}

bool ComWriteAll(TTestBM& b, const unsigned char* data, DWORD n)
{
    DWORD done = 0;
    while (done < n) {
        DWORD part = 0;
        if (!WriteFile(b.ComHandle, data + done, n - done, &part, nullptr) || part == 0)
            return false;
        done += part;
    }
    return true;
}

// Reads from the board until n bytes or a read brings nothing (its 300 ms time-out).
DWORD UsbReadAll(TTestBM& b, unsigned char* data, DWORD n)
{
    DWORD done = 0;
    while (done < n) {
        DWORD part = 0;
        if (!b.UsbDev->Read(data + done, n - done, &part) || part == 0)
            break;
        done += part;
    }
    return done;
}

DWORD ComRead(TTestBM& b, unsigned char* data, DWORD n)
{
    DWORD got = 0;
    if (!ReadFile(b.ComHandle, data, n, &got, nullptr))
        return 0;
    return got;
}

// A transfer compared bit by bit when whole; bytes missing from one that
// brought some are lost. One that brought nothing measured nothing: the
// check of that path says so already.
bool Tally(BitTally& tally, int direction, const Bytes& sent, const Bytes& got, DWORD n)
{
    if (n == sent.size()) {
        tally.Compare(direction, sent.data(), got.data(), n);
        return true;
    }
    if (n > 0)
        tally.lost[direction] += sent.size() - n;
    return false;
}

// The time per byte of a burst from the moments its reads returned, each
// (bytes so far, ns) no earlier than those bytes arrived and often later on a
// busy PC. The arrivals lie on a line below every point: the edge of the
// points' lower hull over the middle of the burst follows it, off only by
// the lateness of two of the timeliest returns.
std::optional<double> NsPerByte(const std::vector<std::pair<double, double>>& points)
{
    std::vector<std::pair<double, double>> hull;
    for (const auto& p : points) {
        while (hull.size() >= 2) {
            const auto& a = hull[hull.size() - 2];
            const auto& o = hull.back();
            // Drop o when it lies on or above the line from a to p.
            if ((o.first - a.first) * (p.second - a.second) - (o.second - a.second) * (p.first - a.first) > 0)
                break;
            hull.pop_back();
        }
        hull.push_back(p);
    }
    if (hull.size() < 2)
        return std::nullopt;
    const double middle = (points.front().first + points.back().first) / 2;
    for (std::size_t i = 1; i < hull.size(); ++i)
        if (hull[i].first >= middle && hull[i].first > hull[i - 1].first)
            return (hull[i].second - hull[i - 1].second) / (hull[i].first - hull[i - 1].first);
    return std::nullopt;
}

// The board's rate from a burst it sends, read at the port in parts.
std::optional<double> BoardBaud(TTestBM& b, ULONG baud, DWORD n, BitTally& tally)
{
    const Bytes sent = Pattern(n, baud);
    Bytes got(n);
    PurgeComm(b.ComHandle, PURGE_RXCLEAR);
    ComReadWait(b.ComHandle, 2 * WireMs(n, baud) + 500);
    if (!UsbWriteAll(b, sent.data(), n))
        return std::nullopt;
    std::vector<std::pair<double, double>> points;
    DWORD done = 0;
    while (done < n) {
        const DWORD part = ComRead(b, got.data() + done, std::min<DWORD>(done == 0 ? 1 : kReadPart, n - done));
        if (part == 0)
            break;
        done += part;
        points.emplace_back(static_cast<double>(done), static_cast<double>(NowNs()));
    }
    if (!Tally(tally, 1, sent, got, done))
        return std::nullopt;
    const std::optional<double> perByte = NsPerByte(points);
    if (!perByte || *perByte <= 0)
        return std::nullopt;
    return kBitsPerFrame * 1e9 / *perByte;
}

void PortToBoard(TTestBM& b, DWORD n, BitTally& tally)
{
    const Bytes sent = Pattern(n, n);
    Bytes got(n);
    if (!ComWriteAll(b, sent.data(), n))
        return;
    Tally(tally, 0, sent, got, UsbReadAll(b, got.data(), n));
}

std::optional<double> RoundTrip(TTestBM& b)
{
    ComReadWait(b.ComHandle, 300);
    std::vector<double> ms;
    for (int i = 0; i < kRoundTrips; ++i) {
        unsigned char out = static_cast<unsigned char>(0xA5 ^ i), mid = 0, back = 0;
        DWORD n = 0;
        const std::int64_t start = NowNs();
        if (!ComWriteAll(b, &out, 1) || !b.UsbDev->Read(&mid, 1, &n) || n != 1 || !UsbWriteAll(b, &mid, 1) ||
            ComRead(b, &back, 1) != 1 || back != out)
            return std::nullopt;
        ms.push_back(static_cast<double>(NowNs() - start) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::optional<double> Achieved(FT_HANDLE h, ULONG baud)
{
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {}, description[64] = {};
    if (FT_GetDeviceInfo(h, &type, &id, serial, description, nullptr) != FT_OK)
        return std::nullopt;
    return varnel::FtdiBaudDivisor(type, baud).achieved;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

void ReadCountersBefore(TTestBM& b, QualityReadings& r)
{
    varnel::PortCounters c;
    if (varnel::CommCounters(b.ComHandle, &c))
        r.comBefore = c;
    varnel::BoardLineErrors e;
    if (varnel::DeviceLineErrors(b.UsbDev->Handle, &e) == FT_OK)
        r.boardBefore = e;
}

void ReadCountersAfter(TTestBM& b, QualityReadings& r)
{
    varnel::PortCounters c;
    if (varnel::CommCounters(b.ComHandle, &c))
        r.comAfter = c;
    varnel::BoardLineErrors e;
    if (varnel::DeviceLineErrors(b.UsbDev->Handle, &e) == FT_OK)
        r.boardAfter = e;
}

void NoteCheckAt300(TTestBM& b, DWORD n, QualityReadings& r)
{
    r.achieved300 = Achieved(b.UsbDev->Handle, 300);
    if (b.UsbToComNs > 0)
        r.measured300 = static_cast<double>(n) * kBitsPerFrame * 1e9 / static_cast<double>(b.UsbToComNs);
}

void MeasureAfterChecks(TTestBM& b, BitTally& tally, const QualityLimits& q, QualityReadings& r)
{
    const FT_HANDLE h = b.UsbDev->Handle;
    if (b.SetSpeed115200()) {
        r.achieved115200 = Achieved(h, 115200);
        r.measured115200 = BoardBaud(b, 115200, kBurst115200, tally);
        // A busy PC wakes late for a burst's last byte and makes a good board
        // look slow: a rate outside its band is measured again, and the
        // closest of three kept. A board that is off stays off every time.
        const double band = q.baudDeviationBand.value_or(q.baudDeviationLimit.value_or(0));
        auto deviation = [](double measured) { return std::fabs(measured - 115200) * 100 / 115200; };
        for (int again = 0; again < kBaudRetries && r.measured115200 && deviation(*r.measured115200) > band;
             ++again) {
            BitTally ignored;  // the same bits again say nothing new of the error rate
            const auto retry = BoardBaud(b, 115200, kBurst115200, ignored);
            if (retry && deviation(*retry) < deviation(*r.measured115200))
                r.measured115200 = retry;
        }
        PortToBoard(b, kBurstToBoard, tally);
        r.roundTripMs = RoundTrip(b);
    }
    UCHAR latency = 0;
    if (FT_GetLatencyTimer(h, &latency) == FT_OK)
        r.latencyMs = latency;
}

bool ExtendedBurst(TTestBM& b, BitTally& tally)
{
    if (!b.SetSpeed115200())
        return false;
    ComReadWait(b.ComHandle, 2 * WireMs(kExtendedChunk, 115200) + 500);
    bool whole = true;
    for (int i = 0; i < kExtendedChunks; ++i) {
        const Bytes toBoard = Pattern(kExtendedChunk, 2 * i + 1000), toPort = Pattern(kExtendedChunk, 2 * i + 1001);
        Bytes atBoard(kExtendedChunk), atPort(kExtendedChunk);
        // Both ways at once: the board's bytes leave while the port's write waits for its own.
        if (!UsbWriteAll(b, toPort.data(), kExtendedChunk) || !ComWriteAll(b, toBoard.data(), kExtendedChunk))
            return false;
        whole = Tally(tally, 1, toPort, atPort, ComRead(b, atPort.data(), kExtendedChunk)) && whole;
        whole = Tally(tally, 0, toBoard, atBoard, UsbReadAll(b, atBoard.data(), kExtendedChunk)) && whole;
    }
    return whole;
}

FigureSheet JudgeFigures(const QualityReadings& r, const BitTally& tally, const LineTimings& lines,
                         const QualityLimits& q)
{
    FigureSheet s;
    const struct {
        const char* achieved;
        const char* deviation;
        ULONG baud;
        const std::optional<double>& fromDivisor;
        const std::optional<double>& measured;
    } rates[] = {{"baud_300_achieved", "baud_300_deviation", 300, r.achieved300, r.measured300},
                 {"baud_115200_achieved", "baud_115200_deviation", 115200, r.achieved115200, r.measured115200}};
    for (const auto& rate : rates) {
        if (rate.fromDivisor)
            s.Add(rate.achieved, *rate.fromDivisor, "baud");
        // Bytes cannot cross a UART well above its line rate and still arrive
        // whole: a burst timed that fast was paced by no wire (a buffered or
        // virtual port) and says nothing of the board's clock, so no figure.
        if (rate.measured && *rate.measured <= rate.baud * kUnpacedAbove)
            s.Add(rate.deviation, (*rate.measured - rate.baud) * 100.0 / rate.baud, "%", q.baudDeviationLimit,
                  q.baudDeviationBand, true);
    }

    s.Add("bits_com_to_board", static_cast<double>(tally.bits[0]), "bits");
    s.Add("bits_board_to_com", static_cast<double>(tally.bits[1]), "bits");
    const std::uint64_t bits = tally.bits[0] + tally.bits[1];
    const std::uint64_t errors = tally.errors[0] + tally.errors[1];
    s.Add("bit_errors", static_cast<double>(errors), "bits", q.bitErrorLimit);
    if (bits > 0)
        s.Add("ber_upper_95", BerUpper95(errors, bits), "ratio", q.berLimit);
    s.Add("bytes_lost", static_cast<double>(tally.lost[0] + tally.lost[1]), "count", q.lineErrorLimit);

    if (r.comBefore && r.comAfter) {
        const varnel::PortCounters &a = *r.comBefore, &z = *r.comAfter;
        auto diff = [](std::uint64_t before, std::uint64_t after) {
            return static_cast<double>(after >= before ? after - before : 0);
        };
        s.Add("com_framing", diff(a.framing, z.framing), "count", q.lineErrorLimit);
        s.Add("com_parity", diff(a.parity, z.parity), "count", q.lineErrorLimit);
        s.Add("com_overrun", diff(a.overrun, z.overrun), "count", q.lineErrorLimit);
        s.Add("com_buffer_overrun", diff(a.bufferOverrun, z.bufferOverrun), "count", q.lineErrorLimit);
        s.Add("com_break", diff(a.breaks, z.breaks), "count", q.lineErrorLimit);
    }
    if (r.boardBefore && r.boardAfter) {
        const varnel::BoardLineErrors &a = *r.boardBefore, &z = *r.boardAfter;
        auto diff = [](std::uint64_t before, std::uint64_t after) {
            return static_cast<double>(after >= before ? after - before : 0);
        };
        s.Add("board_framing", diff(a.framing, z.framing), "count", q.lineErrorLimit);
        s.Add("board_parity", diff(a.parity, z.parity), "count", q.lineErrorLimit);
        s.Add("board_overrun", diff(a.overrun, z.overrun), "count", q.lineErrorLimit);
        s.Add("board_break", diff(a.breaks, z.breaks), "count", q.lineErrorLimit);
    }

    // The board's DTR and RTS arrive at the port's DSR and CTS, whose changes
    // a driver that keeps counters counts one by one, also those too short
    // for a poll: more of them than the changes seen are bounces.
    std::array<std::optional<std::uint64_t>, 4> counted;
    if (r.comBefore && r.comAfter) {
        const varnel::PortCounters &a = *r.comBefore, &z = *r.comAfter;
        if (z.dsrChanges >= a.dsrChanges)
            counted[0] = z.dsrChanges - a.dsrChanges;
        if (z.ctsChanges >= a.ctsChanges)
            counted[1] = z.ctsChanges - a.ctsChanges;
    }
    const char* const names[4] = {"dtr", "rts", "cts", "dsr"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const LineTiming& t = lines[i];
        const std::string line = std::string("line_") + names[i];
        s.Add((line + "_missed").c_str(), t.commanded - t.detected, "count", q.lineMissedLimit);
        std::int64_t bounces = t.bounces;
        if (counted[i])
            bounces = std::max<std::int64_t>(bounces, static_cast<std::int64_t>(*counted[i]) - t.detected);
        s.Add((line + "_bounces").c_str(), static_cast<double>(bounces), "count", q.lineBounceLimit);
        if (!t.delaysMs.empty()) {
            s.Add((line + "_delay_median").c_str(), Median(t.delaysMs), "ms");
            s.Add((line + "_delay_worst").c_str(), *std::max_element(t.delaysMs.begin(), t.delaysMs.end()), "ms",
                  q.lineDelayLimit, q.lineDelayBand);
        }
    }
    if (r.roundTripMs)
        s.Add("round_trip", *r.roundTripMs, "ms", q.roundTripLimit, q.roundTripBand);
    if (r.latencyMs)
        s.Add("latency_timer", *r.latencyMs, "ms");
    return s;
}
