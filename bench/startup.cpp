// Start-up: a child process of this program builds the station's window as
// the station does on the simulated bench (one board, read at start-up) and
// reports when the window is first painted, the CPU time it took to get there
// and its peak resident memory by then (its own high-water mark: the rusage
// of a child spawned with vfork also counts the parent's); the parent times
// it from just before the spawn. The reference is a child of the same program
// that shows a bare Qt window of the same size, started the same way. A
// second reference adds one label to that window: the least a window that
// shows any text pays (the font configuration, one face, its glyphs).
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <time.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bench.h"

extern char** environ;

namespace vbench {

namespace {

// The process's peak resident memory so far, in MiB (VmHWM).
double PeakRssMiB()
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    long kib = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return static_cast<double>(kib) / 1024.0;
}

class FirstPaint : public QObject {
public:
    std::int64_t shownNs = 0;
    double cpuMs = 0;
    double rssMiB = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // Stamped once this paint has gone through.
            QTimer::singleShot(0, this, [this] {
                shownNs = MonoNs();
                cpuMs = CpuMs();
                rssMiB = PeakRssMiB();
                QCoreApplication::quit();
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

struct Probe {
    std::string error;
    double ms = 0;
    double cpuMs = 0;
    double rssMiB = 0;
    std::string size;  // of the window, "WxH"
};

// bareSize empty: the station's window; "WxH": a bare window of that size,
// with one label when `label`.
Probe RunProbe(const std::string& self, const std::string& bareSize = std::string(), bool withLabel = false)
{
    Probe p;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        p.error = std::string("pipe: ") + std::strerror(errno);
        return p;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0)
            env.emplace_back(*e);
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = self, arg1 = kStartupProbeArg, arg2 = bareSize, arg3 = "label";
    char* argv[] = {arg0.data(), arg1.data(), bareSize.empty() ? nullptr : arg2.data(),
                    bareSize.empty() || !withLabel ? nullptr : arg3.data(), nullptr};

    pid_t pid = 0;
    const std::int64_t t0 = MonoNs();
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        p.error = std::string("spawn: ") + std::strerror(rc);
        return p;
    }
    std::string text;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    long long shown = 0;
    unsigned devices = 0;
    char label[128] = {}, size[32] = {};
    const int fields = std::sscanf(text.c_str(), "shown %lld cpu %lf rss %lf size %31s devices %u label %127[^\n]",
                                   &shown, &p.cpuMs, &p.rssMiB, size, &devices, label);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields < (bareSize.empty() ? 6 : 4)) {
        p.error = "the probe failed: " + text;
        return p;
    }
    if (bareSize.empty() && (devices != 1 || std::strlen(label) == 0)) {
        p.error = "the window did not show the board: " + text;
        return p;
    }
    p.size = size;
    p.ms = static_cast<double>(shown - t0) / 1e6;
    return p;
}

Row NewRow(const char* measure, const char* unit, const char* target)
{
    Row r;
    r.measure = measure;
    r.unit = unit;
    r.target = target;
    return r;
}

}  // namespace

int StartupProbe(int argc, char* argv[])
{
    // As the station's entry does with --simulate: application, bench, window.
    QApplication app(argc, argv);
    QApplication::setApplicationName("Varnel");
    int bareWidth = 0, bareHeight = 0;
    if (argc >= 3 && std::sscanf(argv[2], "%dx%d", &bareWidth, &bareHeight) == 2) {
        // The reference: a bare window of the station's size, nothing else.
        QWidget bare;
        bare.resize(bareWidth, bareHeight);
        if (argc >= 4 && std::strcmp(argv[3], "label") == 0) {
            auto* line = new QLabel(QStringLiteral("No device found"), &bare);
            line->move(10, 10);
        }
        FirstPaint painted;
        bare.installEventFilter(&painted);
        bare.show();
        QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });
        if (app.exec() != 0 || painted.shownNs == 0)
            return 1;
        std::printf("shown %lld cpu %.3f rss %.3f size %dx%d\n", static_cast<long long>(painted.shownNs),
                    painted.cpuMs, painted.rssMiB, bare.width(), bare.height());
        std::fflush(stdout);
        return 0;
    }
    QTemporaryDir dir;
    varnel::sim::Bench bench;
    const int board = bench.Plug();
    bench.PlaceInFixture(board, 1);
    bench.Install();
    TSDIAppForm::errorBox = [](QWidget*, const QString& text) {
        std::fprintf(stderr, "error box: %s\n", text.toLocal8Bit().constData());
    };

    TSDIAppForm form(nullptr, TSDIAppFormOptions{dir.path().toStdString(), {}});
    FirstPaint painted;
    form.installEventFilter(&painted);
    form.show();
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });  // never painted
    if (app.exec() != 0 || painted.shownNs == 0)
        return 1;
    std::printf("shown %lld cpu %.3f rss %.3f size %dx%d devices %u label %s\n",
                static_cast<long long>(painted.shownNs), painted.cpuMs, painted.rssMiB, form.width(), form.height(),
                form.DeviceCount,
                form.DescLabel->text().toLocal8Bit().constData());
    std::fflush(stdout);
    return 0;
}

std::vector<Row> StartupRows(const Options& o)
{
    Row time = NewRow("Start-up to window shown, 1 board", "ms", "<= 250 ms");
    Row cpu = NewRow("Start-up CPU to first paint", "ms", "report");
    Row rss = NewRow("Start-up peak resident memory", "MiB", "<= 45 MiB");
    Row bareCpu = NewRow("Bare Qt window, CPU to first paint", "ms", "reference");
    Row bareRss = NewRow("Bare Qt window, peak resident memory", "MiB", "reference");
    Row textCpu = NewRow("Window with one label, CPU to paint", "ms", "reference");
    Row textRss = NewRow("Window with one label, peak memory", "MiB", "reference");

    std::string error;
    // A first start of each fills the file caches, as any start after the
    // first; it also gives the station window's size for the bare one.
    const Probe first = RunProbe(o.self);
    error = first.error;
    if (error.empty())
        error = RunProbe(o.self, first.size).error;
    if (error.empty())
        error = RunProbe(o.self, first.size, true).error;
    // Turn about, so that a change in the machine's load falls on all three.
    for (int r = 0; r < o.runs && error.empty(); ++r) {
        const Probe p = RunProbe(o.self);
        const Probe b = p.error.empty() ? RunProbe(o.self, first.size) : Probe{};
        const Probe t = p.error.empty() && b.error.empty() ? RunProbe(o.self, first.size, true) : Probe{};
        error = !p.error.empty() ? p.error : !b.error.empty() ? b.error : t.error;
        if (error.empty()) {
            time.samples.Add(p.ms);
            cpu.samples.Add(p.cpuMs);
            rss.samples.Add(p.rssMiB);
            bareCpu.samples.Add(b.cpuMs);
            bareRss.samples.Add(b.rssMiB);
            textCpu.samples.Add(t.cpuMs);
            textRss.samples.Add(t.rssMiB);
        }
    }
    if (!error.empty()) {
        time.verdict = cpu.verdict = rss.verdict = bareCpu.verdict = bareRss.verdict = textCpu.verdict =
            textRss.verdict = Verdict::Failed;
        time.note = error;
        return {time, cpu, rss, bareCpu, bareRss, textCpu, textRss};
    }
    cpu.reference = bareCpu.samples.Median();
    rss.reference = bareRss.samples.Median();
    time.verdict = time.samples.Median() <= 250 ? Verdict::Met : Verdict::Missed;
    // A window full of text cannot cost what an empty one does: the bare and
    // one-label windows stay as references, the targets are wall time and memory.
    cpu.verdict = Verdict::Info;
    rss.verdict = rss.samples.Median() <= 45 ? Verdict::Met : Verdict::Missed;
    time.note = "from just before the spawn to the end of the window's first paint (offscreen platform)";
    cpu.note = "the process's CPU time (all threads) at the end of the first paint; window " + first.size +
               "; the reference is a bare QWidget of that size, shown by the same program" +
               Fmt("; %.3f x the window with one label", cpu.samples.Median() / textCpu.samples.Median());
    rss.note = Fmt("%.3f x the bare window, %.3f x the window with one label", rss.Ratio(),
                   rss.samples.Median() / textRss.samples.Median());
    textCpu.note = "the bare window with one QLabel (\"No device found\", the default font): the least any text costs";
    return {time, cpu, rss, bareCpu, bareRss, textCpu, textRss};
}

}  // namespace vbench
