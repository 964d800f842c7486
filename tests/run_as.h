// Runs part of a test as another user: in a forked child that gives up root
// for good, so the test process keeps its rights. The ids are throw-away ones
// that no account uses; what the part returns comes back as text.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

constexpr uid_t kOperatorUid = 12345;  // the station's user in the child
constexpr uid_t kOtherUid = 12346;     // another operator

// Needs root. nullopt when the child could not become `uid` or did not end
// normally.
inline std::optional<std::string> RunAs(uid_t uid, const std::function<std::string()>& part)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::nullopt;
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(126);
        const std::string out = part();
        for (std::size_t off = 0; off < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0)
                ::_exit(125);
            off += static_cast<std::size_t>(n);
        }
        ::_exit(0);  // no destructors or exit handlers of the test process
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return out;
}

}  // namespace testsupport
