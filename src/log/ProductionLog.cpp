#include "log/ProductionLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "codec/Texts.h"
#include "platform/files.h"

namespace productionlog {

namespace {

const std::string kRule(150, '-');
constexpr const char* kTitle =
    "Date                SERIAL    TEST  MANUFACTURER        VID   PID   DESCRIPTION                        "
    "EEPROM  DTR  RTS  CTS  DSR  RxTx300  RxTx115200";

}  // namespace

void AppendField(std::string& row, const char* text, int width)
{
    const std::string t = varnel::CleanText(text ? text : "");
    row += t;
    if (static_cast<int>(t.size()) < width)
        row.append(static_cast<std::size_t>(width) - t.size(), ' ');
}

std::string DateText(const varnel::UtcFields& t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d,%d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return text;
}

std::string HeaderBlock() { return kRule + kLineEnd + kTitle + kLineEnd + kRule + kLineEnd; }

// A regular file takes an O_APPEND write whole unless it runs out of room (a
// full disk, a quota, the file-size limit), so room for the block is made
// sure of first: checked against the limit and reserved on disk. The block
// then goes out in one write, atomic against other appenders. Nothing is
// ever truncated: a file that others append to could lose their rows that way.
bool AppendWhole(const std::string& path, const std::string& data, std::string& why, std::int64_t* at)
{
    const int fd = varnel::OpenFileForWriting(path, O_WRONLY | O_APPEND | O_CREAT, 0644, why);
    if (fd < 0)
        return false;
    // Another station appending to the same log waits for this block, so the
    // end found below stays the end. One that holds the lock for long is
    // not waited for: the reservation still covers the usual case.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    const off_t size = static_cast<off_t>(data.size());
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    struct rlimit limit {};
    if (ok && ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        ok = static_cast<rlim_t>(st.st_size) + static_cast<rlim_t>(size) <= limit.rlim_cur;
    if (ok && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, st.st_size, size) != 0) {
        // File systems without reservations: free space must hold the block.
        struct statvfs fs {};
        ok = (errno == EOPNOTSUPP || errno == ENOSYS) && ::fstatvfs(fd, &fs) == 0 &&
             static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >=
                 static_cast<unsigned long long>(size) + fs.f_frsize;
    }
    if (ok) {
        ssize_t n;
        do {
            n = ::write(fd, data.data(), data.size());
        } while (n < 0 && errno == EINTR);
        ok = n == size;
        // After an O_APPEND write the offset is the end of this very block.
        if (ok && at) {
            const off_t end = ::lseek(fd, 0, SEEK_CUR);
            *at = end >= size ? static_cast<std::int64_t>(end - size) : -1;
        }
    }
    ok = (::close(fd) == 0) && ok;
    return ok;
}

std::string NotWritten(const std::string& path, const std::string& why)
{
    return "Log row not written: " + path + (why.empty() ? "" : ": " + why);
}

void MakeColumns(const RowFields& f, Columns& out)
{
    std::snprintf(out.ids, sizeof out.ids, "%.4x  %.4x", f.vid, f.pid);
    const Column columns[kColumns] = {{f.date.c_str(), 20}, {f.serial, 10},       {f.passed ? "PASS" : "FAIL", 6},
                                      {f.manufacturer, 20}, {out.ids, 12},        {f.description, 35},
                                      {f.eeprom, 8},        {f.dtr, 5},           {f.rts, 5},
                                      {f.cts, 5},           {f.dsr, 5},           {f.rx300, 9},
                                      {f.rx115200, 3}};
    std::copy(std::begin(columns), std::end(columns), std::begin(out.column));
}

std::string ComposeRow(const RowFields& f)
{
    Columns c;
    MakeColumns(f, c);
    std::string row;
    for (const Column& column : c.column)
        AppendField(row, column.text, column.width);
    return row;
}

Written WriteRow(const std::string& path, const RowFields& fields, bool header)
{
    Written w;
    if (header) {
        if (std::string why; !AppendWhole(path, HeaderBlock(), why))
            w.headerWarning = NotWritten(path, why);
    }
    w.row = ComposeRow(fields);
    std::int64_t at = -1;
    if (std::string why; !AppendWhole(path, w.row + kLineEnd, why, &at)) {
        w.rowWarning = NotWritten(path, why);
        at = -1;
    }
    w.offset = at;
    return w;
}

}  // namespace productionlog
