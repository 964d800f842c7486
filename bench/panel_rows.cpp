// Rows of a slot station: a panel of boards tested together ("Test all")
// against one board's test in the same station, on the simulated bench and
// on emulated chips through the real drivers; what the panel gives an
// operator in boards an hour; and how late the window's thread runs while
// eight slots test.
#include <QObject>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/SlotPanels.h"
#include "bench.h"
#include "platform/clock.h"
#include "real/RealDrivers.h"
#include "slot/SlotHub.h"
#include "../tests/pty_pair.h"
#include "../tests/responsive/lateness_probe.h"
#include "../tests/usbemu/usbemu.h"

namespace vbench {

namespace {

constexpr double kHandlingSeconds = 4;  // the operator's hands, a board a cycle (added, not slept)
constexpr int kSeatedWaitMs = 5000;     // discovery passes (one a second) until every slot sees its board

// One timed run: wall ms from the start to the end of its last slot, or why
// it did not count.
struct PanelTiming {
    double ms = 0;
    std::string failure;
    QString summary;  // the panel's summary line, for a panel run
};

const char* OutcomeText(Outcome o) { return o == Outcome::Pass ? "PASS" : o == Outcome::Fail ? "FAIL" : "ERROR"; }

// "Test all" (every seated slot) or slot 1's test alone, as the operator
// starts them, until the last slot has ended; each slot started must pass.
PanelTiming TimeRun(TSDIAppForm& form, bool all)
{
    PanelTiming t;
    SlotHub& hub = *form.hub();
    std::int64_t lastEnd = 0;
    std::vector<std::pair<int, SlotOutcome>> ended;
    const QMetaObject::Connection c1 =
        QObject::connect(&hub, &SlotHub::slotFinished, &hub, [&](int i, const SlotOutcome& out) {
            lastEnd = MonoNs();
            ended.emplace_back(i, out);
        });
    const QMetaObject::Connection c2 = QObject::connect(
        &hub, &SlotHub::panelFinished, &hub, [&](const QString& summary, const auto&) { t.summary = summary; });
    const std::int64_t t0 = MonoNs();
    const bool started = all ? form.testAll() : form.startSlotTest(0);
    if (started)
        form.waitForSlots();
    QObject::disconnect(c1);
    QObject::disconnect(c2);

    const std::size_t expected = all ? static_cast<std::size_t>(hub.Count()) : 1;
    if (!started) {
        t.failure = all ? "Test all did not start: \"" + form.slotPanels()->SummaryText().toStdString() + "\""
                        : std::string("slot 1's test did not start");
    } else if (ended.size() != expected) {
        t.failure = Fmt("%zu of %zu slots ended", ended.size(), expected);
    } else {
        for (const auto& [i, out] : ended)
            if (out.outcome != Outcome::Pass) {
                t.failure = Fmt("slot %d: %s \"%s\"", hub.Mapping(i).number, OutcomeText(out.outcome),
                                out.banner.c_str());
                break;
            }
    }
    t.ms = static_cast<double>(lastEnd - t0) / 1e6;
    return t;
}

// The discovery timer lists the boards and the slots note them seated:
// "Test all" starts the seated slots only, so every slot must see its board first.
bool WaitSeated(TSDIAppForm& form)
{
    if (!form.hub())
        return false;
    const std::int64_t until = MonoNs() + static_cast<std::int64_t>(kSeatedWaitMs) * 1000000;
    for (;;) {
        bool all = true;
        for (int i = 0; i < form.slotPanels()->Count(); ++i)
            all = all && form.slotPanels()->Panel(i)->Serial() != QStringLiteral("-");
        if (all)
            return true;
        if (MonoNs() >= until)
            return false;
        Pump(50);
    }
}

// A simulated station of n slots, a good board seated in each fixture, the
// slots mapped as the station's --simulate --slots maps them.
class SimPanel {
public:
    explicit SimPanel(int n) : m_rig("[PortSettings]\nComPort=COM1\nDevice=RX-40\nBaudRate=9600\n")
    {
        varnel::sim::SeatSlots(m_rig.bench, n);
        std::vector<SlotMapping> slotList;
        for (int k = 0; k < m_rig.bench.FixtureCount(); ++k) {
            const int board = m_rig.bench.FixtureBoard(k);
            if (board >= 0)
                slotList.push_back({k + 1, m_rig.bench.BoardSnapshot(board).location, m_rig.bench.BoardSnapshot(board).location,
                                    "COM" + std::to_string(m_rig.bench.FixturePort(k)), "RX-40", false});
        }
        form = &m_rig.Start(true, slotList);  // the discovery timer keeps running, as at the bench
        if (!form->hub())
            why = "no slots: \"" + form->slotsRefusal() + "\"";
        else if (form->hub()->Count() != n)
            why = Fmt("%d slots set up of %d", form->hub()->Count(), n);
        else if (!WaitSeated(*form))
            why = Fmt("not every slot saw its board within %d ms", kSeatedWaitMs);
    }

    TSDIAppForm* form = nullptr;
    std::string why;  // empty: ready

private:
    Rig m_rig;
};

Row FailedRow(Row row, const std::string& why)
{
    row.verdict = Verdict::Failed;
    row.note = why;
    return row;
}

// Panel runs of every slot against slot 1 alone, alternating, `runs` of
// each. The row's reference is one board's test in the same station.
Row PanelAgainstOne(TSDIAppForm& form, int runs, Row row, double limit)
{
    Samples one;
    QString summary;
    for (int run = 0; run < runs; ++run) {
        const PanelTiming panel = TimeRun(form, true);
        if (!panel.failure.empty())
            return FailedRow(row, "panel run " + std::to_string(run + 1) + ": " + panel.failure);
        summary = panel.summary;
        Pump(100);
        const PanelTiming single = TimeRun(form, false);
        if (!single.failure.empty())
            return FailedRow(row, "slot 1 alone, run " + std::to_string(run + 1) + ": " + single.failure);
        row.samples.Add(panel.ms);
        one.Add(single.ms);
        Pump(100);
    }
    row.reference = one.Median();
    row.verdict = row.Ratio() <= limit ? Verdict::Met : Verdict::Missed;
    row.note = Fmt("reference: slot 1's test alone in the same station, median %.1f ms (min %.1f, max %.1f); "
                   "one board's floor %.1f ms",
                   one.Median(), one.Min(), one.Max(), kFixtureFloorMs) +
               "\npanel's summary: \"" + summary.toStdString() + "\"";
    return row;
}

Row SimPanelRow(const Options& o, SimPanel& station)
{
    Row row;
    row.measure = "Panel of 8, Test all (simulated)";
    row.unit = "ms";
    row.target = "<= 1.3 x one board";
    if (!station.why.empty())
        return FailedRow(row, station.why);
    return PanelAgainstOne(*station.form, o.runs, row, 1.3);
}

// A 5 ms timer on the window's thread notes how late each of its ticks
// comes while eight slots test: the worst of each panel run is a sample.
Row LatenessRow(const Options& o, SimPanel& station)
{
    Row row;
    row.measure = "UI lateness, panel of 8 (simulated)";
    row.unit = "ms";
    row.target = "<= 20 ms";
    if (!station.why.empty())
        return FailedRow(row, station.why);
    LatenessProbe probe(5);
    int ticks = 0;
    Samples runMs;
    for (int run = 0; run < o.runs; ++run) {
        probe.Start();
        const PanelTiming panel = TimeRun(*station.form, true);
        probe.Stop();
        if (!panel.failure.empty())
            return FailedRow(row, "panel run " + std::to_string(run + 1) + ": " + panel.failure);
        row.samples.Add(static_cast<double>(probe.WorstMs()));
        ticks += probe.Ticks();
        runMs.Add(panel.ms);
        Pump(100);
    }
    row.verdict = row.samples.Max() <= 20 ? Verdict::Met : Verdict::Missed;
    row.note = Fmt("worst lateness of a 5 ms timer on the window's thread in each panel run; %d ticks in %d runs "
                   "of %.0f ms median; the target holds for the worst run",
                   ticks, o.runs, runMs.Median());
    return row;
}

// Each cycle the operator seats and removes n boards (4 s each, added to
// the cycle, not slept), then the panel of n runs, measured.
Row BoardsPerHourRow(const Options& o, int n)
{
    Row row;
    row.measure = Fmt("Boards per hour, %d slot%s (simulated)", n, n == 1 ? "" : "s");
    row.unit = "/h";
    row.decimals = 0;
    row.target = "report";
    const auto perHour = [n](double panelMs) { return 3600.0 * n / (kHandlingSeconds * n + panelMs / 1000); };
    row.reference = perHour(kFixtureFloorMs);
    SimPanel station(n);
    if (!station.why.empty())
        return FailedRow(row, station.why);
    Samples panelMs;
    for (int run = 0; run < o.runs; ++run) {
        const PanelTiming panel = TimeRun(*station.form, true);
        if (!panel.failure.empty())
            return FailedRow(row, "panel run " + std::to_string(run + 1) + ": " + panel.failure);
        row.samples.Add(perHour(panel.ms));
        panelMs.Add(panel.ms);
        Pump(100);
    }
    row.note = Fmt("3600 x %d / (%.0f s x %d + panel); panel median %.1f ms (min %.1f, max %.1f); "
                   "ideal: the panel takes one board's floor, %.1f ms",
                   n, kHandlingSeconds, n, panelMs.Median(), panelMs.Min(), panelMs.Max(), kFixtureFloorMs);
    return row;
}

// A station of n slots on the real drivers: n emulated FT232Rs, chip k on
// bus 1 port k + 1 ("1-<k + 1>"), its UART on a pty whose slave is COM<k + 1>,
// the slots mapped in the settings file as a production engineer writes them.
class RealPanel {
public:
    RealPanel(usbemu_api& api, int n) : m_api(api)
    {
        dir = m_tmp.path().toStdString() + "/";
        std::string comPorts = "[ComPorts]\n", slotLines = "[Slots]\n";
        for (int k = 0; k < n; ++k) {
            m_ptys.push_back(std::make_unique<PtyPair>());
            const PtyPair& pty = *m_ptys.back();
            if (!pty.Ok()) {
                why = "no pty pair for slot " + std::to_string(k + 1);
                return;
            }
            std::uint16_t words[128];
            usbemu_chip chip{};
            chip.type = USBEMU_FT232R;
            chip.ports[0] = static_cast<std::uint8_t>(k + 1);
            chip.port_count = 1;
            chip.eeprom_count = api.make_image(USBEMU_FT232R, 0x0403, 0x6001, "FTDI", "USB Serial Converter",
                                               Fmt("VPNL%04d", k + 1).c_str(), words, 128);
            chip.eeprom = words;
            chip.uart_fd[0] = pty.master;
            chip.uart_fd[1] = -1;
            const int id = api.plug(&chip);
            if (id <= 0) {
                why = Fmt("the emulator did not plug chip %d (%d)", k + 1, id);
                return;
            }
            m_chips.push_back(id);
            const std::string com = "COM" + std::to_string(k + 1);
            comPorts += com + "=" + pty.slave + "\n";
            slotLines += Fmt("Slot%d=1-%d,", k + 1, k + 1) + com + ",RX-40\n";
        }
        std::ofstream(dir + "default.ini", std::ios::binary)
            << "[PortSettings]\nComPort=COM1\nDevice=RX-40\nBaudRate=115200\n" << comPorts << slotLines;
        varnel::InstallClock(std::make_shared<varnel::SystemClock>());
        resetModuleData();
        m_drivers = varnel::real::InstallRealDrivers(
            [] {
                return std::make_pair(static_cast<std::uint16_t>(ProgramData.VendorId),
                                      static_cast<std::uint16_t>(ProgramData.ProductId));
            },
            readComPortDevices(dir + "default.ini"));
        TSDIAppFormOptions options;
        options.appDir = dir;  // the slots as the settings file maps them
        form = std::make_unique<TSDIAppForm>(nullptr, options);
        form->show();
        Pump(20);
        if (!form->hub())
            why = "no slots: \"" + form->slotsRefusal() + "\"";
        else if (form->hub()->Count() != n)
            why = Fmt("%d slots set up of %d", form->hub()->Count(), n);
        else if (!WaitSeated(*form))
            why = Fmt("not every slot saw its chip within %d ms", kSeatedWaitMs);
    }
    ~RealPanel()
    {
        form.reset();
        varnel::InstallD2xxDriver(nullptr);
        varnel::InstallSerialDriver(nullptr);
        m_drivers = {};
        for (const int id : m_chips)
            m_api.remove(id);
    }
    RealPanel(const RealPanel&) = delete;
    RealPanel& operator=(const RealPanel&) = delete;

    std::string dir;
    std::unique_ptr<TSDIAppForm> form;
    std::string why;  // empty: ready

private:
    usbemu_api& m_api;
    QTemporaryDir m_tmp;
    std::vector<std::unique_ptr<PtyPair>> m_ptys;
    std::vector<int> m_chips;
    varnel::real::RealDrivers m_drivers;
};

}  // namespace

std::vector<Row> PanelRows(const Options& o)
{
    std::vector<Row> rows;
    {
        SimPanel station(8);
        rows.push_back(SimPanelRow(o, station));
        rows.push_back(LatenessRow(o, station));
    }
    for (const int n : {1, 2, 4, 8})
        rows.push_back(BoardsPerHourRow(o, n));
    return rows;
}

std::vector<Row> PanelRealRows(const Options& o)
{
    Row row;
    row.measure = "Panel of 8, Test all (real drivers)";
    row.unit = "ms";
    row.target = "<= 1.5 x one board";
    usbemu_api api{};
    if (!usbemu_load(&api))
        return {FailedRow(row, "the chip emulator is not preloaded (libvarnel-usbemu.so)")};
    auto shim = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "varnel_ptyshim_active"));
    if (!shim || !shim())
        return {FailedRow(row, "the pty shim is not preloaded (libvarnel-ptyshim.so)")};
    RealPanel station(api, 8);
    if (!station.why.empty())
        return {FailedRow(row, station.why)};
    row = PanelAgainstOne(*station.form, o.runs, row, 1.5);
    if (row.verdict != Verdict::Failed)
        row.note += "\neight emulated FT232Rs through libftdi1, each COM port a pty through termios";
    return {row};
}

}  // namespace vbench
