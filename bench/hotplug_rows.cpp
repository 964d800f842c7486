// Rows on boards the station finds by bus events: how long an FT232R plugged
// in takes to reach the window's message area and device list, and what an
// idle window with eight boards costs in CPU time, each against the window
// that finds boards with its 1 s timer alone. On the real drivers over the
// chip emulator (preloaded; main() runs these rows in a child that has it),
// whose udev monitor tells the driver of every plug.
#include <QAbstractItemModel>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/widgets.h"
#include "bench.h"
#include "platform/clock.h"
#include "platform/d2xx.h"
#include "real/RealDrivers.h"
#include "../tests/usbemu/usbemu.h"

namespace vbench {

namespace {

constexpr double kPlugTargetMs = 300;
constexpr int kPlugTimeoutMs = 5000;  // five timer ticks: a plug not shown by then is a failure
constexpr int kIdleBoards = 8;
constexpr double kIdleWindowS = 5;   // one CPU sample: a whole number of timer ticks
// A window's CPU time is a few ms: one ms more or less (a repaint, a page
// fault, a thread woken once more) is noise, not the bus watch.
constexpr double kNoiseMsAWindow = 1.0;

// Runs the event loop until `done` or `timeoutMs`; true when done.
bool WaitFor(const std::function<bool()>& done, int timeoutMs)
{
    const std::int64_t end = MonoNs() + static_cast<std::int64_t>(timeoutMs) * 1000000;
    // The window's 1 s timer wakes the loop at the latest every second.
    while (!done()) {
        if (MonoNs() >= end)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A station window in a folder of its own on the real drivers, the settings
// file naming an RX-40 and no COM port of use: boards only come and go.
class HotplugRig {
public:
    explicit HotplugRig(usbemu_api& api) : m_api(api)
    {
        dir = m_tmp.path().toStdString() + "/";
        std::ofstream(dir + "default.ini", std::ios::binary)
            << "[PortSettings]\nComPort=COM1\nDevice=RX-40\nBaudRate=115200\n";
    }
    ~HotplugRig()
    {
        form.reset();
        varnel::InstallD2xxDriver(nullptr);
        varnel::InstallSerialDriver(nullptr);
        m_drivers = {};
        for (const int id : m_chips)
            m_api.remove(id);
    }
    HotplugRig(const HotplugRig&) = delete;
    HotplugRig& operator=(const HotplugRig&) = delete;

    // The drivers as the program installs them, then the window, shown.
    void Start()
    {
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
    }

    // An FT232R with a valid image and serial VHPL<port> on port 1-<port>;
    // its id, or <= 0 when the emulator refused it.
    int Plug(int port)
    {
        std::uint16_t words[128];
        usbemu_chip chip{};
        chip.type = USBEMU_FT232R;
        chip.ports[0] = static_cast<std::uint8_t>(port);
        chip.port_count = 1;
        chip.eeprom_count = m_api.make_image(USBEMU_FT232R, 0x0403, 0x6001, "FTDI", "USB Serial Converter",
                                             Fmt("VHPL%04d", port).c_str(), words, 128);
        chip.eeprom = words;
        chip.uart_fd[0] = chip.uart_fd[1] = -1;
        const int id = m_api.plug(&chip);
        if (id > 0)
            m_chips.push_back(id);
        return id;
    }

    void Remove(int id)
    {
        m_api.remove(id);
        std::erase(m_chips, id);
    }

    std::string dir;
    std::unique_ptr<TSDIAppForm> form;

private:
    usbemu_api& m_api;
    QTemporaryDir m_tmp;
    varnel::real::RealDrivers m_drivers;
    std::vector<int> m_chips;
};

// When the window told of a board plugged in: its "USB device added" line
// and its entry in the device list, each noted as it happens.
class PlugWatch {
public:
    explicit PlugWatch(TSDIAppForm& form) : m_form(form)
    {
        m_form.onMemoLine = [this](const std::string& line) {
            if (m_armed && !m_line && line.rfind("USB device added, ", 0) == 0)
                m_line = MonoNs();
        };
        m_connection = QObject::connect(m_form.ComboBox1->model(), &QAbstractItemModel::rowsInserted,
                                        m_form.ComboBox1, [this] {
                                            if (m_armed && !m_listed && m_form.ComboBox1->count() > m_before)
                                                m_listed = MonoNs();
                                        });
    }
    ~PlugWatch()
    {
        QObject::disconnect(m_connection);
        m_form.onMemoLine = nullptr;
    }
    PlugWatch(const PlugWatch&) = delete;
    PlugWatch& operator=(const PlugWatch&) = delete;

    void Arm()
    {
        m_before = m_form.ComboBox1->count();
        m_line = m_listed = 0;
        m_armed = true;
    }
    bool Seen() const { return m_line != 0 && m_listed != 0; }
    // The later of the two: the operator has both.
    std::int64_t At() const { return std::max(m_line, m_listed); }
    void Disarm() { m_armed = false; }

private:
    TSDIAppForm& m_form;
    QMetaObject::Connection m_connection;
    bool m_armed = false;
    int m_before = 0;
    std::int64_t m_line = 0, m_listed = 0;
};

Row FailedRow(Row row, const std::string& why)
{
    row.verdict = Verdict::Failed;
    row.note = why;
    return row;
}

// `runs` plugs of one FT232R into an empty bench, each timed from the plug
// to the window showing it, the board then pulled and its removal awaited.
// The plugs fall at points spread over the timer's second, the same points
// with events on and off. Returns why a plug failed, empty when none did.
std::string TimePlugs(HotplugRig& rig, int runs, Samples& ms)
{
    TSDIAppForm& form = *rig.form;
    PlugWatch watch(form);
    double phase = 0;
    for (int run = 0; run < runs; ++run) {
        phase = std::fmod(phase + 0.6180339887, 1.0);
        Pump(static_cast<int>(phase * 1000));
        watch.Arm();
        const std::int64_t t0 = MonoNs();
        const int id = rig.Plug(1);
        if (id <= 0)
            return Fmt("the emulator did not plug the chip (%d)", id);
        const bool seen = WaitFor([&] { return watch.Seen(); }, kPlugTimeoutMs);
        watch.Disarm();
        if (!seen)
            return Fmt("plug %d: no \"USB device added\" line and listed board within %d ms", run + 1,
                       kPlugTimeoutMs);
        ms.Add(static_cast<double>(watch.At() - t0) / 1e6);
        // The read-backs of the pass that listed it end before the board goes.
        Pump(50);
        rig.Remove(id);
        if (!WaitFor([&] { return form.ComboBox1->count() == 0; }, kPlugTimeoutMs))
            return Fmt("plug %d: the board pulled stayed listed for %d ms", run + 1, kPlugTimeoutMs);
        Pump(50);
    }
    return std::string();
}

std::vector<Row> PlugRows(const Options& o, usbemu_api& api)
{
    Row events, timer;
    events.measure = "Plug-in to line, bus events";
    timer.measure = "Plug-in to line, timer only";
    events.unit = timer.unit = "ms";
    events.target = Fmt("<= %.0f ms", kPlugTargetMs);
    timer.target = "reference";
    const int runs = o.quick ? 5 : 20;

    HotplugRig rig(api);
    rig.Start();
    TSDIAppForm& form = *rig.form;
    Pump(1500);  // the first pass of the empty bench is over
    if (form.ComboBox1->count() != 0)
        return {FailedRow(events, "the bench was not empty at the start")};
    if (varnel::DeviceEventDescriptor() < 0)
        return {FailedRow(events, "the real driver hears no bus events from the emulator")};

    form.watchBus(true);
    if (const std::string why = TimePlugs(rig, runs, events.samples); !why.empty())
        return {FailedRow(events, why)};
    form.watchBus(false);
    if (const std::string why = TimePlugs(rig, runs, timer.samples); !why.empty())
        return {FailedRow(timer, why)};
    form.watchBus(true);

    events.reference = timer.samples.Median();
    events.verdict = events.samples.Median() <= kPlugTargetMs ? Verdict::Met : Verdict::Missed;
    events.note = Fmt("%d plugs of an emulated FT232R on an empty bench, through the udev monitor to libftdi1; from "
                      "the plug to the \"USB device added\" line and the board listed, whichever came later; "
                      "the window's 1 s timer running",
                      runs);
    timer.note = "the same plugs with the window's bus watch off (watchBus(false)): the timer's passes alone";
    return {events, timer};
}

// Idle CPU time of the window with eight boards, events on and off taking
// turns window by window, so that the machine's other load falls on both.
std::vector<Row> IdleRows(const Options& o, usbemu_api& api)
{
    Row events, timer;
    events.measure = "Idle CPU a minute, 8 boards, events";
    timer.measure = "Idle CPU a minute, 8 boards, timer";
    events.unit = timer.unit = "ms";
    timer.target = "reference";
    const int windows = o.quick ? 1 : 4;

    HotplugRig rig(api);
    for (int port = 1; port <= kIdleBoards; ++port)
        if (const int id = rig.Plug(port); id <= 0)
            return {FailedRow(events, Fmt("the emulator did not plug chip %d (%d)", port, id))};
    rig.Start();
    TSDIAppForm& form = *rig.form;
    if (!WaitFor([&] { return form.ComboBox1->count() == kIdleBoards; }, kPlugTimeoutMs))
        return {FailedRow(events, Fmt("%d of %d boards listed", form.ComboBox1->count(), kIdleBoards))};
    Pump(2000);  // the read-backs of the first pass and their repaints are over

    auto measure = [&](bool on, Samples& perMinute) {
        form.watchBus(on);
        Pump(200);
        const double c0 = CpuMs();
        const std::int64_t t0 = MonoNs();
        Pump(static_cast<int>(kIdleWindowS * 1000));
        const double wallS = static_cast<double>(MonoNs() - t0) / 1e9;
        perMinute.Add((CpuMs() - c0) * 60 / wallS);
    };
    // On, off, off, on, ...: neither kind always goes first.
    for (int w = 0; w < windows; ++w) {
        const bool onFirst = w % 2 == 0;
        measure(onFirst, onFirst ? events.samples : timer.samples);
        measure(!onFirst, onFirst ? timer.samples : events.samples);
    }
    form.watchBus(true);
    if (form.ComboBox1->count() != kIdleBoards)
        return {FailedRow(events, Fmt("the list changed while idle: %d boards", form.ComboBox1->count()))};

    // Equal within noise: the reference's own spread, at least a ms a window.
    const double allowed =
        std::max(timer.samples.Max(), timer.samples.Median() + kNoiseMsAWindow * 60 / kIdleWindowS);
    events.reference = timer.samples.Median();
    events.target = "<= ref (noise)";
    events.verdict = events.samples.Median() <= allowed ? Verdict::Met : Verdict::Missed;
    events.note = Fmt("process CPU time (all threads: window, discovery, driver, emulator) over %d window(s) of "
                      "%.0f s, scaled to a minute; 8 emulated FT232Rs listed, nothing plugged or pulled; the window's "
                      "1 s timer running; noise allowed: up to %.1f ms (the reference's highest window, at least "
                      "%.0f ms a window over its median)",
                      windows, kIdleWindowS, allowed, kNoiseMsAWindow);
    timer.note = "the same window with its bus watch off, windows taking turns with those above";
    return {events, timer};
}

}  // namespace

std::vector<Row> HotplugRows(const Options& o)
{
    usbemu_api api{};
    if (!usbemu_load(&api)) {
        Row row;
        row.measure = "Hot-plug";
        return {FailedRow(row, "the chip emulator is not preloaded (libvarnel-usbemu.so)")};
    }
    std::vector<Row> rows = PlugRows(o, api);
    for (Row& r : IdleRows(o, api))
        rows.push_back(std::move(r));
    return rows;
}

}  // namespace vbench
