// A throw-away printer for the label tests: a TCP listener on 127.0.0.1 that
// keeps what each connection sent, one job per connection, as a raw ZPL
// printer's port 9100 takes them.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace labeltest {

// A background thread takes connections one at a time, reads each until the peer closes, fails or
// goes quiet, then appends its bytes to a list under a mutex. The test's thread gets copies of
// that list, or polls it while Qt events run. Binding comes before the thread starts, so Ok and
// Port are settled once the constructor returns.
class ZplListener {
public:
    // port 0: any free port.
    explicit ZplListener(int port = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_fd, 16) == 0;
        // With port 0 the kernel picks the number at bind, so it is read back from the socket.
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~ZplListener()
    {
        // The join must come before the close, as the thread uses the socket until it sees the
        // flag.
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    bool Ok() const { return m_ok; }
    int Port() const { return m_port; }
    std::vector<std::string> Jobs()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_jobs;
    }
    // Runs the application's events meanwhile, so queued signals arrive.
    bool WaitForJobs(std::size_t n, int ms)
    {
        QElapsedTimer t;
        t.start();
        // Counts jobs since construction, not new ones: after two jobs, waiting for another takes
        // n = 3.
        while (Jobs().size() < n && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return Jobs().size() >= n;
    }

private:
    void Run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // The short time-out lets the loop check m_stop while no client connects.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string job;
            char buffer[4096];
            for (;;) {
                pollfd q{c, POLLIN, 0};
                // Two seconds of silence end a job too, so a client that keeps its connection open
                // still yields one.
                if (::poll(&q, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                job.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(c);
            // Locked only for the append, so Jobs never waits on a slow client.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(job);
        }
    }

    int m_fd = -1;
    int m_port = 0;
    bool m_ok = false;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_jobs;
    std::thread m_thread;
};

// A port nothing listens on (for now): bound once, then let go.
inline int UnusedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port stays 0 and the kernel picks a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace labeltest
