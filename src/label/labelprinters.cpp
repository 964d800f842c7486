/*
 * Takes a label already made as bytes to a raw TCP port, a CUPS queue or a new file, and turns the
 * outcome into a Delivery state. Deliver parses the printer text and picks one of the three
 * senders; FormatFor tells a caller which bytes that sender expects. The state rests on how far
 * the label got: before the first byte a retry cannot print twice, after it the answer depends on
 * whether the attempt can be undone. The TCP path works on a non-blocking socket, with PollFor
 * waiting against a deadline and the stop flag.
 */
#include "label/labelprinters.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cups/cups.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace varnel::label {

namespace {

using Clock = std::chrono::steady_clock;
// How long a printer that keeps its end open after the job is waited for.
constexpr int kCloseWaitMs = 500;

QString Errno(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

bool Stopped(const SendLimits& l) { return l.stop && l.stop->load(); }

// Whole milliseconds, rounded down and never negative: a passed deadline gives 0, because poll
// takes a negative timeout as waiting without end.
int MsLeft(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for `events` on fd in slices, so a stopping station is not held up.
int PollFor(int fd, short events, Clock::time_point deadline, const SendLimits& limits)
{
    // Gives a positive count when fd is ready, 0 on a stop or timeout and -1 when poll fails. With
    // 250 ms left and nothing happening the slices are about 100, 100 and 50 ms. A passed deadline
    // still gets one poll of 0 ms, so an fd that is ready already counts as ready.
    for (;;) {
        if (Stopped(limits))
            return 0;
        const int slice = std::min(MsLeft(deadline), 100);
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, slice);
        if (rc < 0 && errno == EINTR)
            continue;
        // poll reports an error or hang-up as ready too; the caller's next socket call then brings
        // out the error itself.
        if (rc != 0 || MsLeft(deadline) == 0)
            return rc < 0 ? -1 : rc;
    }
}

// Owns one descriptor and closes it on every way out of a function. Keep it a local and hand on
// the number: a copy would close the same descriptor a second time.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A connected socket to the first address that answers within the time left.
int ConnectTo(const QString& host, int port, const SendLimits& limits, QString* why)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray service = QByteArray::number(port);
    if (const int rc = ::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found); rc != 0) {
        *why = QStringLiteral("%1: %2").arg(host, QString::fromLocal8Bit(::gai_strerror(rc)));
        return -1;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);
    // One deadline for all addresses: if the first uses up 2900 of 3000 ms, the rest share the
    // last 100.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.connectMs);
    *why = QStringLiteral("%1:%2 did not answer").arg(host).arg(port);
    for (addrinfo* a = found; a && !Stopped(limits) && MsLeft(deadline) > 0; a = a->ai_next) {
        // Non-blocking, so connect returns at once and PollFor can bound the wait. It stays so for
        // the caller, whose send then reports EAGAIN instead of hanging.
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS && PollFor(fd, POLLOUT, deadline, limits) > 0) {
                // Writable only means the attempt is over; SO_ERROR says how it ended, 0 for
                // connected. It replaces the EINPROGRESS in err, which would otherwise count as a
                // failure.
                socklen_t len = sizeof err;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            } else if (err == EINPROGRESS) {
                // A stop or a failed poll ends here as well and is reported as a timeout.
                err = ETIMEDOUT;
            }
        }
        if (err == 0)
            return fd;
        *why = QStringLiteral("%1:%2: %3").arg(host).arg(port).arg(Errno(err));
        ::close(fd);
    }
    return -1;
}

}  // namespace

Delivery SendZpl(const QString& host, int port, const QByteArray& job, const SendLimits& limits)
{
    QString why;
    Fd s{ConnectTo(host, port, limits, &why)};
    if (s.fd < 0)
        return {Delivery::State::Retry, why};
    const auto deadline = Clock::now() + std::chrono::milliseconds(limits.writeMs);
    qsizetype sent = 0;
    while (sent < job.size()) {
        // send may take only a part, so `sent` marks where the next call goes on. MSG_NOSIGNAL
        // turns a dropped connection into EPIPE; without it SIGPIPE would by default end the
        // process.
        const ssize_t n = ::send(s.fd, job.constData() + sent, static_cast<size_t>(job.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && PollFor(s.fd, POLLOUT, deadline, limits) > 0)
            continue;
        const QString broke = n < 0 && errno != EAGAIN ? Errno(errno) : QStringLiteral("no progress within time");
        // Nothing of it went out: the printer has seen no label.
        if (sent == 0)
            return {Delivery::State::Retry, QStringLiteral("%1:%2: %3").arg(host).arg(port).arg(broke)};
        // `sent` counts bytes the kernel took, which can be more than the printer received.
        return {Delivery::State::Unconfirmed,
                QStringLiteral("%1:%2 broke off after %3 of %4 bytes: %5").arg(host).arg(port).arg(sent).arg(job.size()).arg(broke)};
    }
    // A raw port answers nothing: the whole job written and our side closed
    // cleanly is all it confirms. Its close (or silence) is awaited briefly so
    // the job is not cut by a reset.
    ::shutdown(s.fd, SHUT_WR);
    char sink[256];
    // The earlier of two ends: with 200 ms of writing time left the wait is at most 200 ms, with
    // 3000 left at most 500.
    const auto closing = std::min(deadline, Clock::now() + std::chrono::milliseconds(kCloseWaitMs));
    while (PollFor(s.fd, POLLIN, closing, limits) > 0) {
        // Whatever the printer sends is read and dropped, since closing a socket with unread data
        // can itself cause a reset. 0 means the printer closed its end.
        const ssize_t n = ::recv(s.fd, sink, sizeof sink, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR))
            break;
    }
    return {Delivery::State::Printed, QStringLiteral("zpl://%1:%2").arg(host).arg(port)};
}

Delivery SendCups(const QString& queue, const QString& title, const QByteArray& png, const SendLimits& limits)
{
    int cancel = 0;
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, limits.connectMs,
                                &cancel);
    if (!http)
        return {Delivery::State::Retry, QStringLiteral("CUPS server %1 not reached").arg(QString::fromLocal8Bit(cupsServer()))};
    std::unique_ptr<http_t, void (*)(http_t*)> close(http, httpClose);
    // Every later wait on the server ends after writeMs.
    httpSetTimeout(http, limits.writeMs / 1000.0, [](http_t*, void*) { return 0; }, nullptr);
    const QByteArray name = queue.toUtf8();
    cups_option_t* options = nullptr;
    int count = cupsAddOption("print-scaling", "none", 0, &options);
    const int job = cupsCreateJob(http, name.constData(), title.toUtf8().constData(), count, options);
    cupsFreeOptions(count, options);
    if (job == 0) {
        // Status and text are read before another CUPS call can replace them.
        const ipp_status_t status = cupsLastError();
        const QString why = QString::fromLocal8Bit(cupsLastErrorString());
        // No such queue, or one that refuses us: trying again will not help.
        if (status == IPP_STATUS_ERROR_NOT_FOUND || status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
            status == IPP_STATUS_ERROR_FORBIDDEN)
            return {Delivery::State::Refused, QStringLiteral("cups:%1: %2").arg(queue, why)};
        return {Delivery::State::Retry, QStringLiteral("cups:%1: %2").arg(queue, why)};
    }
    // The 1 marks this as the job's last document. HTTP_STATUS_CONTINUE is how CUPS asks for more
    // data, so it is the good answer to both calls.
    bool written = cupsStartDocument(http, name.constData(), job, "label.png", "image/png", 1) == HTTP_STATUS_CONTINUE;
    if (written)
        written = cupsWriteRequestData(http, png.constData(), static_cast<size_t>(png.size())) == HTTP_STATUS_CONTINUE;
    // Without a complete write the document is not finished, and the error put in its place leads
    // to the cancel below.
    const ipp_status_t finished = written ? cupsFinishDocument(http, name.constData()) : IPP_STATUS_ERROR_INTERNAL;
    // IPP success codes sort below the error codes, so this also accepts success with remarks,
    // such as ignored attributes.
    if (finished <= IPP_STATUS_OK_EVENTS_COMPLETE)
        return {Delivery::State::Printed, QStringLiteral("cups:%1 job %2").arg(queue).arg(job)};
    // Taken before the cancel, whose own answer would overwrite the reason for the failure.
    const QString why = QString::fromLocal8Bit(cupsLastErrorString());
    // A job left half-sent is taken back, so the next try is the only print.
    if (cupsCancelJob2(http, name.constData(), job, 1) <= IPP_STATUS_OK_EVENTS_COMPLETE)
        return {Delivery::State::Retry, QStringLiteral("cups:%1: %2").arg(queue, why)};
    return {Delivery::State::Unconfirmed, QStringLiteral("cups:%1 job %2 neither finished nor cancelled: %3").arg(queue).arg(job).arg(why)};
}

QString PngFileName(const QString& serial, int printNo)
{
    // Serial "A/7 b" gives A_7_b.png for print 1 and A_7_b-2.png for print 2.
    QString safe;
    for (const QChar c : serial) {
        const bool plain = (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') ||
                           c == u'-' || c == u'_';
        safe += plain ? c : QChar(u'_');
    }
    if (safe.isEmpty())
        safe = QStringLiteral("_");
    return printNo > 1 ? QStringLiteral("%1-%2.png").arg(safe).arg(printNo) : safe + QStringLiteral(".png");
}

Delivery WritePngFile(const QString& folder, const QString& serial, int printNo, const QByteArray& png)
{
    const QString name = PngFileName(serial, printNo);
    const QString path = QDir(folder).filePath(name);
    // The file is created and removed relative to this open folder, so a folder renamed meanwhile
    // does not send those steps to different places.
    Fd dir{::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0)
        return {Delivery::State::Retry, QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder), Errno(errno))};
    // O_EXCL with O_CREAT fails on any name already there, a link too (dangling or not).
    Fd out{::openat(dir.fd, QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644)};
    if (out.fd < 0) {
        // Saved first, as building the message may change errno.
        const int e = errno;
        if (e == EEXIST)
            return {Delivery::State::Refused, QStringLiteral("%1 exists already: not replaced").arg(QDir::toNativeSeparators(path))};
        return {Delivery::State::Retry, QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), Errno(e))};
    }
    qsizetype done = 0;
    while (done < png.size()) {
        const ssize_t n = ::write(out.fd, png.constData() + done, static_cast<size_t>(png.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so EIO stands for it.
            const int e = n < 0 ? errno : EIO;
            // A part of a label is no label: the name is freed for the next try.
            ::unlinkat(dir.fd, QFile::encodeName(name).constData(), 0);
            return {Delivery::State::Retry, QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), Errno(e))};
        }
        done += n;
    }
    // The disk can still fail after write took the data, so Printed waits for fsync. On failure
    // the name is freed, or O_EXCL would refuse the next try.
    if (::fsync(out.fd) != 0) {
        const int e = errno;
        ::unlinkat(dir.fd, QFile::encodeName(name).constData(), 0);
        return {Delivery::State::Retry, QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(path), Errno(e))};
    }
    return {Delivery::State::Printed, QDir::toNativeSeparators(path)};
}

JobFormat FormatFor(const PrinterTarget& p) { return p.kind == PrinterTarget::Kind::Zpl ? JobFormat::Zpl : JobFormat::Png; }

Delivery Deliver(const QString& printer, const QString& serial, int printNo, const QByteArray& data,
                 const SendLimits& limits)
{
    QString why;
    // Text that does not parse would fail the same way each time, hence Refused and not Retry.
    const std::optional<PrinterTarget> p = PrinterTarget::Parse(printer, &why);
    if (!p)
        return {Delivery::State::Refused, why};
    // The data is passed on as it is, so it must already have the format FormatFor gives for this
    // printer.
    switch (p->kind) {
    case PrinterTarget::Kind::Zpl: return SendZpl(p->host, p->port, data, limits);
    case PrinterTarget::Kind::Cups:
        return SendCups(p->queue, QStringLiteral("%1 label %2").arg(serial).arg(printNo), data, limits);
    case PrinterTarget::Kind::Png: return WritePngFile(p->folder, serial, printNo, data);
    }
    return {Delivery::State::Refused, QStringLiteral("unknown printer")};
}

}  // namespace varnel::label
