// Rows measured on the station's own operations: the fixture test, the
// discovery tick and programming.
#include <QCoreApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <string>

#include "app/widgets.h"
#include "bench.h"
#include "platform/clock.h"

namespace vbench {

namespace {

// Wire time of n bytes at a rate, 10 bits a byte, in ms.
double WireMs(int bytes, int baud) { return bytes * 10.0 * 1000.0 / baud; }

}  // namespace

std::vector<Row> FixtureRows(const Options& o)
{
    const double floor = kFixtureFloorMs;
    // The device-to-port sleep runs while that transfer is on the wire, so
    // the least the sequence can take is shorter than the sum. At 300 baud
    // the COM write's time-out (20 ms a byte + 200 ms = 520 ms) ends before
    // the 533 ms the 16 bytes need: the bytes left go out in a second write.
    const double overlap = 50.0 + WireMs(256, 115200);
    const double writeTimeout = 20.0 * 16 + 200;
    const double byte300 = WireMs(1, 300);
    const double sentInTime = std::floor(writeTimeout / byte300);
    const double rewrite = writeTimeout + (16 - sentInTime) * byte300 - WireMs(16, 300);
    const double least = floor - overlap + rewrite;

    Row row;
    row.measure = "Fixture test, good board (click)";
    row.unit = "ms";
    row.reference = floor;
    row.target = "<= 1.03 x floor";

    Rig rig("[PortSettings]\nComPort=COM1\nDevice=RX-40\nBaudRate=9600\n");
    const int board = rig.bench.Plug();
    rig.bench.PlaceInFixture(board, 1);
    TSDIAppForm& form = rig.Start();  // the discovery timer keeps running, as at the bench

    Samples cpu;
    if (const std::string status = TimeTestClicks(form, o.runs, row, cpu); !status.empty()) {
        row.verdict = Verdict::Failed;
        row.note = "the test did not pass: status \"" + status + "\", last line \"" + rig.LastMemoLine() + "\"";
        return {row};
    }
    row.verdict = row.Ratio() <= 1.03 ? Verdict::Met : Verdict::Missed;
    row.note = Fmt("floor = waits %.0f ms + wire %.1f ms (300 baud) + %.1f ms (115200 baud) + %.1f ms (figures)",
                   kFixtureWaitsMs, kFixtureWire300Ms, kFixtureWire115200Ms, kFixtureFiguresMs) +
               Fmt("\nleast possible %.1f ms (%.3f x floor): the device-to-port sleeps overlap their transfers "
                      "(-%.1f ms), the 300-baud COM write times out before its last byte (+%.1f ms)",
                      least, least / floor, overlap, rewrite) +
               Fmt("\nwall time above the least possible %.1f ms, of which CPU time %.1f ms "
                      "(station, window and simulated bench)",
                      row.samples.Median() - least, cpu.Median());
    return {row};
}

std::vector<Row> DiscoveryRows(const Options& o)
{
    std::vector<Row> rows;
    for (int boards : {0, 1, 8}) {
        Row row;
        row.measure = "Discovery tick, " + std::to_string(boards) + (boards == 1 ? " board" : " boards") + " (CPU)";
        row.unit = "ms";
        row.decimals = 4;
        row.target = "<= 0.2 ms";

        Rig rig;
        for (int i = 0; i < boards; ++i)
            rig.bench.Plug();
        TSDIAppForm& form = rig.Start();
        form.Timer1->stop();  // ticked by hand below
        const int lines = form.Memo1->blockCount();

        // One tick as the window runs it: the pass, then the events it
        // leaves behind (repaints, layout) handled by the event loop.
        const auto tick = [&form] {
            form.Timer1Timer(form.Timer1);
            QCoreApplication::processEvents();
        };
        for (int i = 0; i < 200; ++i)
            tick();

        Samples idle;
        for (int run = 0; run < o.runs; ++run) {
            const double c0 = CpuMs();
            for (int i = 0; i < o.discoveryTicks; ++i)
                tick();
            const double c1 = CpuMs();
            row.samples.Add((c1 - c0) / o.discoveryTicks);
            // The same loop without the pass: what the event loop costs alone.
            const double i0 = CpuMs();
            for (int i = 0; i < o.discoveryTicks; ++i)
                QCoreApplication::processEvents();
            idle.Add((CpuMs() - i0) / o.discoveryTicks);
        }
        if (form.DeviceCount != static_cast<std::uint32_t>(boards) || form.Memo1->blockCount() != lines) {
            row.verdict = Verdict::Failed;
            row.note = "the count changed during the run";
        } else {
            row.verdict = row.samples.Median() <= 0.2 ? Verdict::Met : Verdict::Missed;
            row.note = Fmt("%.0f ticks a run, count unchanged; event loop alone %.4f ms a round",
                              static_cast<double>(o.discoveryTicks), idle.Median());
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<Row> ProgrammingRows(const Options& o)
{
    Row row;
    row.measure = "Programming, one Write EEPROM";
    row.unit = "ms";
    row.decimals = 2;
    row.target = "report";

    Rig rig;
    rig.bench.Plug();
    TSDIAppForm& form = rig.Start();
    form.Timer1->stop();  // read-back ticks are run between the timed clicks

    Samples cpu, floor;
    std::string failure;
    for (int run = 0; run < o.runs; ++run) {
        // A serial number is the time in seconds: a click in the same second
        // as the last one waits for the next. Start each run in a new second.
        varnel::Clock& clock = varnel::CurrentClock();
        const std::int64_t intoSecond = clock.NowNs() % 1000000000;
        clock.SleepUntilNs(clock.MonotonicNs() + (1000000000 - intoSecond) + 2000000);

        form.CheckBox2->setChecked(true);
        QCoreApplication::processEvents();
        const double c0 = CpuMs();
        const std::int64_t t0 = MonoNs();
        form.writeClick(form.write);
        form.waitForSlot();
        const std::int64_t t1 = MonoNs();
        const double c1 = CpuMs();
        if (rig.LastMemoLine() != "Programming EEPROM... OK") {
            failure = "programming failed: \"" + rig.LastMemoLine() + "\"";
            break;
        }
        row.samples.Add(static_cast<double>(t1 - t0) / 1e6);
        cpu.Add(c1 - c0);
        form.Timer1Timer(form.Timer1);  // the read-back pass after a programming
        QCoreApplication::processEvents();

        // The device calls of one programming, made directly.
        constexpr int kRepeats = 200;
        const std::int64_t d0 = MonoNs();
        for (int i = 0; i < kRepeats; ++i) {
            FT_HANDLE h = nullptr;
            FT_Open(form.DeviceIndex, &h);
            FT_EE_Program(h, &ProgramData);
            FT_Close(h);
        }
        floor.Add(static_cast<double>(MonoNs() - d0) / 1e6 / kRepeats);
    }
    if (!failure.empty()) {
        row.verdict = Verdict::Failed;
        row.note = failure;
        return {row};
    }
    row.reference = floor.Median();
    // Wall time beyond the click's own CPU time is time spent waiting.
    const double waited = row.samples.Median() - cpu.Median();
    row.note = Fmt("floor: FT_Open + FT_EE_Program + FT_Close on the simulated bench, %.4f ms; "
                      "the click's CPU time %.2f ms of %.2f ms wall",
                      floor.Median(), cpu.Median(), row.samples.Median()) +
               (waited <= 1.0 ? std::string(": no waits of its own") : Fmt(": %.2f ms waiting", waited));
    return {row};
}

}  // namespace vbench
