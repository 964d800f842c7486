// Runs part of a test as another user: in a forked child that gives up root
// for good, so the test process keeps its rights. The ids are throw-away ones
// that no account uses; what the part returns comes back as text.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support.h"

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

// The files a write to folder + `name` may meet, for the settings save and the
// log alike: each case makes them, with `content`, and returns the file a
// write through `name` would change. A file of root's own stands in
// `systemDir`, as /etc/shadow does. The files of others are writable by mode,
// so only the owner can refuse them.
struct LinkCase {
    const char* what;
    std::function<std::string(const std::string& folder, uid_t runner)> make;
    const char* asRoot;  // the reason given; nullptr: written
    const char* asOperator;
};

inline std::vector<LinkCase> LinkCases(const std::string& name, const std::string& ext, const std::string& content,
                                       const std::string& systemDir)
{
    auto file = [content](const std::string& p, uid_t owner, mode_t mode) {
        WriteFile(p, content);
        EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0);
        return p;
    };
    auto link = [](const std::string& to, const std::string& at) { EXPECT_EQ(::symlink(to.c_str(), at.c_str()), 0); };
    return {
        {"link to another user's file",
         [=](const std::string& d, uid_t) {
             link(file(d + "other" + ext, kOtherUid, 0666), d + name);
             return d + "other" + ext;
         },
         varnel::kLinkAsRoot, varnel::kLinkToOtherUser},
        {"link to a file of root",
         [=](const std::string& d, uid_t runner) {
             const std::string system = file(systemDir + "system" + std::to_string(runner), 0, 0666);
             link(system, d + name);
             return system;
         },
         varnel::kLinkAsRoot, varnel::kLinkToOtherUser},
        {"link to the user's own file",
         [=](const std::string& d, uid_t runner) {
             link(file(d + "own" + ext, runner, 0644), d + name);
             return d + "own" + ext;
         },
         varnel::kLinkAsRoot, nullptr},
        {"link to a link to the user's own file",
         [=](const std::string& d, uid_t runner) {
             link(file(d + "own" + ext, runner, 0644), d + "mid" + ext);
             link(d + "mid" + ext, d + name);
             return d + "own" + ext;
         },
         varnel::kLinkAsRoot, nullptr},
        {"link to a link to another user's file",
         [=](const std::string& d, uid_t) {
             link(file(d + "other" + ext, kOtherUid, 0666), d + "mid" + ext);
             link(d + "mid" + ext, d + name);
             return d + "other" + ext;
         },
         varnel::kLinkAsRoot, varnel::kLinkToOtherUser},
        {"the user's own file, no link",
         [=](const std::string& d, uid_t runner) { return file(d + name, runner, 0644); }, nullptr, nullptr},
    };
}

}  // namespace testsupport
