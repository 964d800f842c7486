// Start-up: a child process of this program builds the station's window as
// the station does on the simulated bench (one board, read at start-up) and
// reports when the window is first painted; the parent times it from just
// before the spawn and takes the child's peak resident memory.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

class FirstPaint : public QObject {
public:
    std::int64_t shownNs = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            // Stamped once this paint has gone through.
            QTimer::singleShot(0, this, [this] {
                shownNs = MonoNs();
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
    double rssMiB = 0;
};

Probe RunProbe(const std::string& self)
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
    std::string arg0 = self, arg1 = kStartupProbeArg;
    char* argv[] = {arg0.data(), arg1.data(), nullptr};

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
    rusage ru{};
    while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    long long shown = 0;
    unsigned devices = 0;
    char label[128] = {};
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        std::sscanf(text.c_str(), "shown %lld devices %u label %127[^\n]", &shown, &devices, label) != 3) {
        p.error = "the probe failed: " + text;
        return p;
    }
    if (devices != 1 || std::strlen(label) == 0) {
        p.error = "the window did not show the board: " + text;
        return p;
    }
    p.ms = static_cast<double>(shown - t0) / 1e6;
    p.rssMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB
    return p;
}

}  // namespace

int StartupProbe(int argc, char* argv[])
{
    // As the station's entry does with --simulate: application, bench, window.
    QApplication app(argc, argv);
    QApplication::setApplicationName("Varnel");
    QTemporaryDir dir;
    varnel::sim::Bench bench;
    const int board = bench.Plug();
    bench.PlaceInFixture(board, 1);
    bench.Install();
    TSDIAppForm::errorBox = [](QWidget*, const QString& text) {
        std::fprintf(stderr, "error box: %s\n", text.toLocal8Bit().constData());
    };

    TSDIAppForm form(nullptr, TSDIAppFormOptions{dir.path().toStdString()});
    FirstPaint painted;
    form.installEventFilter(&painted);
    form.show();
    QTimer::singleShot(10000, &app, [] { QCoreApplication::exit(1); });  // never painted
    if (app.exec() != 0 || painted.shownNs == 0)
        return 1;
    std::printf("shown %lld devices %u label %s\n", static_cast<long long>(painted.shownNs), form.DeviceCount,
                form.DescLabel->text().toLocal8Bit().constData());
    std::fflush(stdout);
    return 0;
}

std::vector<Row> StartupRows(const Options& o)
{
    Row time;
    time.measure = "Start-up to window shown, 1 board";
    time.unit = "ms";
    time.target = "<= 250 ms";
    Row rss;
    rss.measure = "Start-up peak resident memory";
    rss.unit = "MiB";
    rss.target = "<= 45 MiB";

    std::string error;
    RunProbe(o.self);  // a first start fills the file caches, as any start after the first
    for (int r = 0; r < o.runs && error.empty(); ++r) {
        const Probe p = RunProbe(o.self);
        error = p.error;
        if (error.empty()) {
            time.samples.Add(p.ms);
            rss.samples.Add(p.rssMiB);
        }
    }
    if (!error.empty()) {
        time.verdict = rss.verdict = Verdict::Failed;
        time.note = error;
        return {time, rss};
    }
    time.verdict = time.samples.Median() <= 250 ? Verdict::Met : Verdict::Missed;
    rss.verdict = rss.samples.Median() <= 45 ? Verdict::Met : Verdict::Missed;
    time.note = "from just before the spawn to the end of the window's first paint (offscreen platform)";
    return {time, rss};
}

}  // namespace vbench
