/*
 * Gives the row files their common tools: statistics over samples, wall and CPU clocks, the host's
 * steal share, and a station window to measure. A run builds a Rig, calls Start() before it
 * touches the window, and lets Pump() turn the event loop so that timers and repaints happen.
 * Statistics and the steal share return NaN when they have no data to work on.
 */
#include "bench.h"

#include <QEventLoop>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "app/widgets.h"

namespace vbench {

double Samples::Median() const
{
    if (m_values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> v = m_values;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // With an even count the two middle values are averaged: 1, 2, 4, 10 gives (2 + 4) / 2 = 3.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Samples::Min() const
{
    return m_values.empty() ? std::numeric_limits<double>::quiet_NaN()
                            : *std::min_element(m_values.begin(), m_values.end());
}

double Samples::Max() const
{
    return m_values.empty() ? std::numeric_limits<double>::quiet_NaN()
                            : *std::max_element(m_values.begin(), m_values.end());
}

bool HostSteal::Read(unsigned long long& total, unsigned long long& steal)
{
    std::ifstream in("/proc/stat");
    std::string cpu;
    unsigned long long v[8] = {};
    // The first line, labelled "cpu", sums all processors; its counters run from boot, so only the
    // difference of two readings describes a span.
    if (!(in >> cpu >> v[0] >> v[1] >> v[2] >> v[3] >> v[4] >> v[5] >> v[6] >> v[7]) || cpu != "cpu")
        return false;
    total = 0;
    for (const unsigned long long x : v)
        total += x;
    steal = v[7];
    return true;
}

void HostSteal::Start() { m_ok = Read(m_total, m_steal); }

double HostSteal::Percent() const
{
    unsigned long long total = 0, steal = 0;
    // Two reads within one kernel tick can give equal totals, which would divide by zero below.
    if (!m_ok || !Read(total, steal) || total <= m_total)
        return std::numeric_limits<double>::quiet_NaN();
    return 100.0 * static_cast<double>(steal - m_steal) / static_cast<double>(total - m_total);
}

std::int64_t MonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double CpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void Pump(int ms)
{
    QEventLoop loop;
    // Qt's default coarse timer may be 5 % off, hence the precise one.
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

std::string TimeTestClicks(TSDIAppForm& form, int runs, Row& row, Samples& cpu)
{
    for (int run = 0; run < runs; ++run) {
        const double c0 = CpuMs();
        const std::int64_t t0 = MonoNs();
        form.ProgramBitBtnClick(form.ProgramBitBtn);
        form.waitForSlot();
        const std::int64_t t1 = MonoNs();
        cpu.Add(CpuMs() - c0);
        // A failed click ends the series with its CPU time already in `cpu` but no wall time in
        // `row`.
        const std::string status = form.StatusBar->PanelText().toStdString();
        if (status != "Test finished without errors")
            return status;
        row.samples.Add(static_cast<double>(t1 - t0) / 1e6);
        Pump(100);
    }
    return std::string();
}

std::vector<std::string>& ErrorBoxes()
{
    static std::vector<std::string> boxes;
    return boxes;
}

Rig::Rig(const std::string& defaultIni)
{
    dir = m_tmp.path().toStdString() + "/";
    if (!defaultIni.empty())
        std::ofstream(dir + "default.ini", std::ios::binary) << defaultIni;
}

// The destructor body runs before any member is destroyed, so the bench and the folder still exist
// while the window closes.
Rig::~Rig() { m_form.reset(); }

TSDIAppForm& Rig::Start(bool show, std::vector<SlotMapping> slotMappings)
{
    // The bench goes in first, so its drivers are in place when the window's constructor runs.
    bench.Install();
    resetModuleData();
    m_form = std::make_unique<TSDIAppForm>(nullptr, TSDIAppFormOptions{dir, std::move(slotMappings)});
    if (show) {
        m_form->show();
        Pump(20);  // first paint, as an operator would see it
    }
    return *m_form;
}

std::string Rig::LastMemoLine() const
{
    const QString text = m_form->Memo1->toPlainText();
    // Without a line break the whole text is the last line; text ending in one gives an empty
    // string.
    const qsizetype nl = text.lastIndexOf('\n');
    return (nl < 0 ? text : text.mid(nl + 1)).toStdString();
}

}  // namespace vbench
