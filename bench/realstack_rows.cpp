// Rows on the station's real drivers: libftdi1 over the FTDI chip emulator
// (in place of libusb) and the termios driver on pty pairs whose far end is
// the chip's UART or the equipment on the COM port. The emulator and the pty
// shim must be preloaded; main() starts these rows in a child that has them.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/widgets.h"
#include "bench.h"
#include "platform/clock.h"
#include "real/RealDrivers.h"
#include "../tests/pty_pair.h"
#include "../tests/usbemu/usbemu.h"

namespace vbench {

namespace {

constexpr double kComRate = 11520;  // the COM port's side: bytes a second at 115200, 10 bits a byte
constexpr double kCycleMs = 50;
constexpr double kFlatSlackMs = 5;  // as for the simulated rows

// The benchmark's senders and receivers never block on a pty master.
struct Pty : PtyPair {
    Pty()
    {
        if (master >= 0)
            ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    }
};

// A station window in a folder of its own on the real drivers, with one
// emulated FT232R whose UART is `uart` and COM1 mapped to `com`.
class RealRig {
public:
    RealRig(usbemu_api& api, int uart, const std::string& com, const std::string& model, unsigned baud = 115200)
        : m_api(api)
    {
        dir = m_tmp.path().toStdString() + "/";
        std::ofstream(dir + "default.ini", std::ios::binary)
            << "[PortSettings]\nComPort=COM1\nDevice=" << model << "\nBaudRate=" << baud << "\n[ComPorts]\nCOM1=" << com
            << "\n";
        std::uint16_t words[128];
        usbemu_chip chip{};
        chip.type = USBEMU_FT232R;
        chip.eeprom_count = api.make_image(USBEMU_FT232R, 0x0403, 0x6001, "FTDI", "USB Serial Converter",
                                           "FT000001", words, 128);
        chip.eeprom = words;
        chip.uart_fd[0] = uart;
        chip.uart_fd[1] = -1;
        chipId = api.plug(&chip);
        varnel::InstallClock(std::make_shared<varnel::SystemClock>());
        resetModuleData();
        m_drivers = varnel::real::InstallRealDrivers(
            [] {
                return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                                      static_cast<std::uint16_t>(ProgramData.ProductId));
            },
            readComPortDevices(dir + "default.ini"));
        form = std::make_unique<TSDIAppForm>(nullptr, TSDIAppFormOptions{dir, {}});
        form->show();
        Pump(20);
        form->waitForDiscovery();
    }
    ~RealRig()
    {
        form.reset();
        varnel::InstallD2xxDriver(nullptr);
        varnel::InstallSerialDriver(nullptr);
        m_drivers = {};
        m_api.remove(chipId);
    }
    RealRig(const RealRig&) = delete;
    RealRig& operator=(const RealRig&) = delete;

    std::string dir;
    int chipId = -1;
    std::unique_ptr<TSDIAppForm> form;

private:
    usbemu_api& m_api;
    QTemporaryDir m_tmp;
    varnel::real::RealDrivers m_drivers;
};

// One direction of bridge traffic: a paced sender and a receiver, each
// noting when its bytes went and came.
struct Flow {
    std::vector<std::uint8_t> sent, got;
    std::vector<std::pair<std::size_t, std::int64_t>> departures, arrivals;  // total bytes, ns
    std::atomic<std::size_t> sentCount{0}, gotCount{0};
};

void Send(int fd, Flow& f, double seconds, double rate, const std::atomic<bool>& stop)
{
    const std::int64_t t0 = MonoNs();
    const std::size_t total = static_cast<std::size_t>(seconds * rate);
    std::uint32_t x = static_cast<std::uint32_t>(fd) * 2654435761u + 1;
    f.sent.resize(total);
    for (auto& v : f.sent) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<std::uint8_t>(x >> 24);
    }
    std::size_t sent = 0;
    while (sent < total && !stop) {
        const double due = static_cast<double>(MonoNs() - t0) / 1e9 * rate;
        const std::size_t allowed = std::min(total, static_cast<std::size_t>(due) + 1);
        if (allowed <= sent) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::write(fd, f.sent.data() + sent, allowed - sent);
        if (n > 0) {
            f.sentCount = sent += static_cast<std::size_t>(n);
            f.departures.emplace_back(sent, MonoNs());
        }
    }
    f.sent.resize(sent);
}

void Receive(int fd, Flow& f, const std::atomic<bool>& stop)
{
    std::uint8_t buf[4096];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            continue;
        f.got.insert(f.got.end(), buf, buf + n);
        f.arrivals.emplace_back(f.got.size(), MonoNs());
        f.gotCount = f.got.size();
    }
}

// Sustained rate: least-squares slope of arrival time over byte count.
double Rate(const Flow& f)
{
    const auto& a = f.arrivals;
    if (a.size() < 2)
        return 0;
    double mx = 0, my = 0;
    for (const auto& [bytes, ns] : a) {
        mx += static_cast<double>(bytes);
        my += static_cast<double>(ns);
    }
    mx /= static_cast<double>(a.size());
    my /= static_cast<double>(a.size());
    double sxy = 0, sxx = 0;
    for (const auto& [bytes, ns] : a) {
        sxy += (static_cast<double>(bytes) - mx) * (static_cast<double>(ns) - my);
        sxx += (static_cast<double>(bytes) - mx) * (static_cast<double>(bytes) - mx);
    }
    const double nsPerByte = sxx > 0 ? sxy / sxx : 0;
    return nsPerByte > 0 ? 1e9 / nsPerByte : 0;
}

// Worst latency, in ms, from a byte's write at its sender to its read at the
// receiver: overall, of the bytes sent in the first and in the last `windowMs`.
struct Latency {
    double worst = 0, first = 0, last = 0;
};
Latency Latencies(const Flow& f, double windowMs)
{
    Latency l;
    if (f.departures.empty() || f.arrivals.empty())
        return l;
    const std::int64_t start = f.departures.front().second;
    const std::int64_t end = f.departures.back().second;
    std::size_t from = 0;  // the first byte of this read
    for (const auto& [upTo, at] : f.arrivals) {
        // That byte went with the first write that reached past it.
        const auto w = std::upper_bound(f.departures.begin(), f.departures.end(), from,
                                        [](std::size_t n, const auto& d) { return n < d.first; });
        if (w == f.departures.end())
            break;
        const double ms = static_cast<double>(at - w->second) / 1e6;
        l.worst = std::max(l.worst, ms);
        if (static_cast<double>(w->second - start) / 1e6 < windowMs)
            l.first = std::max(l.first, ms);
        if (static_cast<double>(end - w->second) / 1e6 < windowMs)
            l.last = std::max(l.last, ms);
        from = upTo;
    }
    return l;
}

speed_t Speed(unsigned baud) { return baud == 9600 ? B9600 : baud == 57600 ? B57600 : B115200; }

bool EmulatorReady(usbemu_api& api, std::string& why)
{
    if (!usbemu_load(&api)) {
        why = "the chip emulator is not preloaded (libvarnel-usbemu.so)";
        return false;
    }
    auto shim = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
    if (!shim || !shim()) {
        why = "the pty shim is not preloaded (libvarnel-ptyshim.so)";
        return false;
    }
    return true;
}

Row FixtureRow(const Options& o, usbemu_api& api)
{
    Row row;
    row.measure = "Fixture test, real drivers";
    row.unit = "ms";
    row.reference = kFixtureFloorMs;
    row.target = "<= 1.03 x floor";

    Pty line;
    RealRig rig(api, line.master, line.slave, "RX-40");
    TSDIAppForm& form = *rig.form;  // the discovery timer keeps running, as at the bench
    Samples cpu;
    if (const std::string status = TimeTestClicks(form, o.runs, row, cpu); !status.empty()) {
        row.verdict = Verdict::Failed;
        row.note = "the test did not pass: status \"" + status + "\"";
        return row;
    }
    row.verdict = row.Ratio() <= 1.03 ? Verdict::Met : Verdict::Missed;
    row.note = Fmt("emulated FT232R through libftdi1, COM port a pty through termios; CPU time %.1f ms a click "
                   "(station, window, emulator)",
                   cpu.Median());
    return row;
}

std::vector<Row> BridgeRowsReal(const Options& o, usbemu_api& api)
{
    const double seconds = o.realBridgeSeconds;
    const double windowMs = seconds >= 120 ? 60000 : 1000;
    struct Mode {
        const char* name;
        bool toDevice, toCom;
    } const modes[] = {{"COM->device only", true, false}, {"device->COM only", false, true}, {"both", true, true}};
    std::vector<Row> rows;
    for (const unsigned baud : {9600u, 57600u, 115200u}) {
        if (o.bridgeBaud != 0 && o.bridgeBaud != baud)
            continue;
        for (const Mode& m : modes) {
            Pty peer, line;
            RealRig rig(api, line.master, peer.slave, "RX-52 HB", baud);
            TSDIAppForm& form = *rig.form;
            // A click while a discovery pass reads the devices runs after it:
            // the bridge is on only then.
            form.CheckBox1->click();
            form.waitForDiscovery();
            // Both senders run at the slower side's line rate, the chip's as
            // its divisor makes it (57600 is 57554 on the FT232R): a sender
            // faster than the line backs up somewhere whatever the bridge does.
            usbemu_state chip{};
            api.state(rig.chipId, &chip);
            const double lineBaud = chip.channel[0].baud > 0 ? chip.channel[0].baud : baud;
            const double rate = std::min(lineBaud / 10.0, kComRate);
            // The far end of the chip's line, raw at the bridge's rate.
            const int lineEnd = ::open(line.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            termios t{};
            ::tcgetattr(lineEnd, &t);
            ::cfmakeraw(&t);
            ::cfsetspeed(&t, Speed(baud));
            ::tcsetattr(lineEnd, TCSANOW, &t);

            Flow toDevice, toCom;
            std::atomic<bool> stopSend{false}, stopReceive{false};
            std::vector<std::thread> threads;
            if (m.toDevice) {
                threads.emplace_back([&] { Send(peer.master, toDevice, seconds, rate, stopSend); });
                threads.emplace_back([&] { Receive(lineEnd, toDevice, stopReceive); });
            }
            if (m.toCom) {
                threads.emplace_back([&] { Send(lineEnd, toCom, seconds, rate, stopSend); });
                threads.emplace_back([&] { Receive(peer.master, toCom, stopReceive); });
            }
            const HostSteal steal;
            const std::int64_t t0 = MonoNs();
            while (form.ComLoopOpen && static_cast<double>(MonoNs() - t0) / 1e9 < seconds)
                Pump(200);
            // What is still on its way is delivered as long as it moves: bytes
            // missing after that are lost, not late.
            const std::int64_t t1 = MonoNs();
            stopSend = true;
            auto done = [&](const Flow& f) { return f.gotCount >= f.sentCount; };
            std::size_t moved = toDevice.gotCount + toCom.gotCount;
            std::int64_t lastMove = MonoNs();
            while (form.ComLoopOpen && static_cast<double>(MonoNs() - lastMove) / 1e9 < o.drainSeconds &&
                   !((!m.toDevice || done(toDevice)) && (!m.toCom || done(toCom)))) {
                Pump(100);
                if (toDevice.gotCount + toCom.gotCount != moved) {
                    moved = toDevice.gotCount + toCom.gotCount;
                    lastMove = MonoNs();
                }
            }
            Pump(200);
            stopReceive = true;
            for (auto& th : threads)
                th.join();
            const double stolen = steal.Percent();
            const bool open = form.ComLoopOpen;
            if (open)
                form.CheckBox1->click();
            ::close(lineEnd);
            usbemu_state st{};
            api.state(rig.chipId, &st);

            for (Flow* f : {&toDevice, &toCom}) {
                if ((f == &toDevice && !m.toDevice) || (f == &toCom && !m.toCom))
                    continue;
                Row row;
                const char* dir = f == &toDevice ? "COM->device" : "device->COM";
                row.measure = Fmt("Bridge %u real, ", baud) +
                              (m.toDevice && m.toCom ? std::string("both ") + dir : m.name);
                row.unit = "B/s";
                row.decimals = 0;
                row.reference = rate;
                row.target = ">= 99.5 %, 0 lost";
                const double got = Rate(*f);
                row.samples.Add(got);
                const std::size_t lost = f->sent.size() > f->got.size() ? f->sent.size() - f->got.size() : 0;
                const bool exact = f->got == f->sent;
                const double late =
                    f->arrivals.empty() ? 0.0 : static_cast<double>(f->arrivals.back().second - t1) / 1e9;
                const Latency l = Latencies(*f, windowMs);
                // At most two cycles, and flat, as for the simulated rows.
                const bool prompt = l.worst <= 2 * kCycleMs && l.last <= l.first + kFlatSlackMs;
                if (!open) {
                    row.verdict = Verdict::Failed;
                    row.note = "the bridge closed during the run; ";
                } else {
                    row.verdict =
                        got >= 0.995 * rate && lost == 0 && exact && prompt ? Verdict::Met : Verdict::Missed;
                }
                if (!std::isnan(stolen))
                    row.note += Fmt("the host took %.1f %% of the CPU time; ", stolen);
                if (std::abs(lineBaud - baud) >= 1)
                    row.note += Fmt("the chip's line runs at %.0f baud; ", lineBaud);
                row.note += Fmt("%.0f s of traffic: %zu bytes sent, %zu arrived (%zu lost), %s; chip receive "
                                "overruns %llu; the last byte came %.1f s after the traffic ended",
                                seconds, f->sent.size(), f->got.size(), lost,
                                exact ? "byte-exact and in order" : "NOT exact",
                                static_cast<unsigned long long>(st.channel[0].rx_overruns), std::max(0.0, late)) +
                            Fmt("\nworst byte latency %.0f ms, in the first %s %.0f ms, in the last %.0f ms", l.worst,
                                windowMs > 1000 ? "minute" : "second", l.first, l.last);
                rows.push_back(row);
            }
        }
    }
    return rows;
}

}  // namespace

std::vector<Row> RealStackRows(const Options& o)
{
    usbemu_api api{};
    std::string why;
    if (!EmulatorReady(api, why)) {
        Row row;
        row.measure = "Real drivers";
        row.verdict = Verdict::Failed;
        row.note = why;
        return {row};
    }
    std::vector<Row> rows{FixtureRow(o, api)};
    for (Row& r : BridgeRowsReal(o, api))
        rows.push_back(std::move(r));
    return rows;
}

}  // namespace vbench
