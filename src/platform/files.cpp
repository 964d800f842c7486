#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace varnel {

namespace {

// Without O_NONBLOCK, opening a FIFO waits for its other end for ever.
int openNoWait(const std::string& path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A device is not even opened (opening some has effects of its own); the
// check on the descriptor after the open covers a path changed in between.
bool namesSomethingElse(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

int fail(int fd, int error)
{
    if (fd >= 0)
        ::close(fd);
    errno = error;
    return -1;
}

void clearNonBlocking(int fd)
{
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0)
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

int OpenRegularFile(const std::string& path, int flags, mode_t mode)
{
    if (namesSomethingElse(path))
        return fail(-1, EINVAL);
    const int fd = openNoWait(path, flags, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fd, EINVAL);
    clearNonBlocking(fd);
    return fd;
}

int OpenFileForWriting(const std::string& path, int flags, mode_t mode, std::string& why)
{
    why.clear();
    if (namesSomethingElse(path))
        return fail(-1, EINVAL);
    const uid_t me = ::geteuid();
    const bool create = (flags & O_CREAT) != 0;
    const int base = flags & ~(O_CREAT | O_EXCL);
    int fd = -1;
    bool viaLink = false;
    bool created = false;
    // The file is opened first without following a link at its last step,
    // so that what is checked is what gets written. A name that appears
    // between the tries is looked at again.
    for (int attempt = 0; fd < 0 && attempt < 8; ++attempt) {
        fd = openNoWait(path, base | O_NOFOLLOW, 0);
        if (fd >= 0)
            break;
        if (errno == ELOOP) {
            viaLink = true;
            if (me == 0) {
                why = kLinkAsRoot;
                return fail(-1, EPERM);
            }
            fd = openNoWait(path, base, 0);
            if (fd < 0 && errno == ENOENT && create) {
                // A link to no file yet: the file made through it is ours.
                fd = openNoWait(path, base | O_CREAT, mode);
                created = fd >= 0;
            }
            break;
        }
        if (errno != ENOENT || !create)
            break;
        fd = openNoWait(path, base | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
        created = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(fd, EINVAL);
    if (viaLink && st.st_uid != me) {
        why = kLinkToOtherUser;
        return fail(fd, EACCES);
    }
    // Root opens a file without write bits all the same; the operator marked
    // it read-only.
    if (!created && (st.st_mode & 0222) == 0)
        return fail(fd, EACCES);
    if (created) {
        // Made through a link, the file lies in the folder the link leads to.
        std::string made = path;
        if (viaLink)
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                made = real;
                std::free(real);
            }
        ShareWithFolder(fd, made);
    }
    clearNonBlocking(fd);
    return fd;
}

std::string LinkRefusal(const std::string& path, std::string& target)
{
    target = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return {};
    if (::geteuid() == 0)
        return kLinkAsRoot;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return {};  // a link to no file (or a loop): replaced itself, nothing written through it
    const std::string resolved = real;
    std::free(real);
    // The resolved name has no link at its last step, and a rename over it
    // replaces whatever stands there by then without following anything.
    if (::lstat(resolved.c_str(), &st) != 0 || st.st_uid != ::geteuid())
        return kLinkToOtherUser;
    target = resolved;
    return {};
}

void ShareWithFolder(int fd, const std::string& path)
{
    struct stat folder {};
    if (::stat(folderOf(path).c_str(), &folder) != 0 || (folder.st_mode & S_ISGID) == 0 ||
        (folder.st_mode & S_IWGRP) == 0)
        return;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    if (st.st_gid != folder.st_gid)
        (void)::fchown(fd, static_cast<uid_t>(-1), folder.st_gid);
    (void)::fchmod(fd, (st.st_mode & 07777) | S_IRGRP | S_IWGRP);
}

}  // namespace varnel
