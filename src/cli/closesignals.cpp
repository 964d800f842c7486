/*
 * Lets a close signal reach a callback through the Qt event loop; pipe and saved handlers are
 * process-wide, so only one CloseSignals may live at a time.
 */
#include "cli/closesignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

namespace varnel::cli {

namespace {

int g_pipe[2] = {-1, -1};
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct sigaction g_previous[3];

void onSignal(int sig)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const char c = static_cast<char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &c, 1);  // a full pipe has a close pending already
    errno = saved;
}

}  // namespace

CloseSignals::CloseSignals(std::function<void()> onSignal) : m_onSignal(std::move(onSignal))
{
    // On failure m_notifier stays null, which tells the destructor there is nothing to undo.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char buffer[16];
        // Empties the non-blocking pipe first, so SIGINT and SIGTERM queued together give one
        // callback.
        while (::read(g_pipe[0], buffer, sizeof buffer) > 0) {
        }
        m_onSignal();
    });
    struct sigaction sa {};
    sa.sa_handler = varnel::cli::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &sa, &g_previous[i]);
}

CloseSignals::~CloseSignals()
{
    if (!m_notifier)
        return;
    // Handlers go back before the pipe closes, or a late signal could write to a reused
    // descriptor.
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace varnel::cli
