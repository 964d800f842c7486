// Test-only preload library: gives each pseudo-terminal pair the modem lines
// of a null-modem cable, so that the serial driver's real ioctl calls can be
// tested without a serial port. Each end's DTR shows as the other end's DSR,
// each end's RTS as the other end's CTS. The kernel answers ENOTTY to modem
// ioctls on pseudo-terminals; only those calls are answered here, every other
// result (a hung-up end's EIO included) is the kernel's own. It also keeps the
// data bits and parity last set on either end, which the kernel's pty drops
// (it always shows 8 bits without parity), so a port set to 8E1 reads back as
// a UART's would. The line state sits in a shared mapping, so forked children
// see the same cable.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>

namespace {

constexpr unsigned kPairs = 4096;  // the default limit of /dev/pts
constexpr unsigned kOutputs = TIOCM_DTR | TIOCM_RTS;

constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR;

struct Cable {
    std::atomic<unsigned> outputs[2];  // [0] master end, [1] slave end
    std::atomic<bool> framed;          // framing was set through tcsetattr
    std::atomic<tcflag_t> framing;     // its kFraming bits, for both ends as a pty has one set
};

Cable* g_cables = nullptr;

using IoctlFn = int (*)(int, unsigned long, ...);
using UnlockFn = int (*)(int);
using GetAttrFn = int (*)(int, termios*);
using SetAttrFn = int (*)(int, int, const termios*);

IoctlFn realIoctl()
{
    static IoctlFn fn = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

__attribute__((constructor)) void mapCables()
{
    void* p = mmap(nullptr, sizeof(Cable) * kPairs, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        g_cables = static_cast<Cable*>(p);  // zero-filled: every line low
}

// The cable of fd and which end it is, or nullptr for anything but a pty.
Cable* cableOf(int fd, int& end)
{
    unsigned n = 0;
    if (realIoctl()(fd, TIOCGPTN, &n) == 0) {
        end = 0;
    } else {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
            return nullptr;
        end = 1;
        n = (major(st.st_rdev) - 136) * 256 + minor(st.st_rdev);
    }
    return g_cables && n < kPairs ? &g_cables[n] : nullptr;
}

}  // namespace

extern "C" {

// Lets a test see that the shim is in place.
__attribute__((visibility("default"))) int varnel_ptyshim_active() { return g_cables != nullptr; }

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = realIoctl()(fd, request, arg);
    if (rc == 0 || errno != ENOTTY ||
        (request != TIOCMGET && request != TIOCMSET && request != TIOCMBIS && request != TIOCMBIC))
        return rc;
    int end = 0;
    Cable* cable = cableOf(fd, end);
    if (!cable || !arg) {
        errno = ENOTTY;
        return -1;
    }
    int* bits = static_cast<int*>(arg);
    std::atomic<unsigned>& mine = cable->outputs[end];
    const unsigned other = cable->outputs[1 - end].load();
    switch (request) {
    case TIOCMGET:
        *bits = static_cast<int>((mine.load() & kOutputs) | (other & TIOCM_DTR ? TIOCM_DSR : 0) |
                                 (other & TIOCM_RTS ? TIOCM_CTS : 0));
        break;
    case TIOCMSET: mine.store(static_cast<unsigned>(*bits) & kOutputs); break;
    case TIOCMBIS: mine.fetch_or(static_cast<unsigned>(*bits) & kOutputs); break;
    default: mine.fetch_and(~(static_cast<unsigned>(*bits) & kOutputs)); break;
    }
    return 0;
}

// A new pair starts with every line low, whatever its number carried before.
int unlockpt(int fd) noexcept
{
    static UnlockFn real = reinterpret_cast<UnlockFn>(dlsym(RTLD_NEXT, "unlockpt"));
    const int rc = real(fd);
    int end = 0;
    if (rc == 0)
        if (Cable* cable = cableOf(fd, end)) {
            cable->outputs[0] = 0;
            cable->outputs[1] = 0;
            cable->framed = false;
        }
    return rc;
}

int tcsetattr(int fd, int action, const termios* t) noexcept
{
    static SetAttrFn real = reinterpret_cast<SetAttrFn>(dlsym(RTLD_NEXT, "tcsetattr"));
    int end = 0;
    Cable* cable = t ? cableOf(fd, end) : nullptr;
    if (!cable)
        return real(fd, action, t);
    // The kernel's pty gets 8 bits without parity, as it keeps them anyway
    // (and refuses parity outright once it has dropped it).
    termios plain = *t;
    plain.c_cflag = (plain.c_cflag & ~kFraming) | CS8;
    const int rc = real(fd, action, &plain);
    if (rc == 0) {
        cable->framing = t->c_cflag & kFraming;
        cable->framed = true;
    }
    return rc;
}

int tcgetattr(int fd, termios* t) noexcept
{
    static GetAttrFn real = reinterpret_cast<GetAttrFn>(dlsym(RTLD_NEXT, "tcgetattr"));
    const int rc = real(fd, t);
    int end = 0;
    if (rc == 0 && t)
        if (Cable* cable = cableOf(fd, end); cable && cable->framed)
            t->c_cflag = (t->c_cflag & ~kFraming) | cable->framing.load();
    return rc;
}

}  // extern "C"
