// Production log: a header block once per run, then one fixed-width row per
// programming or test. Rows are composed in memory and appended whole or not
// at all, so a failure or a second writer never leaves half a row behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace {

const std::string kRule(150, '-');
constexpr const char* kTitle =
    "Date                SERIAL    TEST  MANUFACTURER        VID   PID   DESCRIPTION                        "
    "EEPROM  DTR  RTS  CTS  DSR  RxTx300  RxTx115200";
constexpr const char* kLineEnd = "\r\n";

// Appends data to the end of path, all of it or nothing. A regular file
// takes an O_APPEND write whole unless it runs out of room (a full disk, a
// quota, the file-size limit), so room for the block is made sure of first:
// checked against the limit and reserved on disk. The block then goes out in
// one write, atomic against other appenders. Nothing is ever truncated: a
// file that others append to could lose their rows that way. `why` gets the
// reason to show for a link that is not written through.
bool appendWhole(const std::string& path, const std::string& data, std::string& why, off_t* at = nullptr)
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
            *at = end >= size ? end - size : -1;
        }
    }
    ok = (::close(fd) == 0) && ok;
    return ok;
}

const char* textOf(const char* p) { return p ? p : ""; }

std::string notWritten(const std::string& path, const std::string& why)
{
    return "Log row not written: " + path + (why.empty() ? "" : ": " + why);
}

}  // namespace

void TSDIAppForm::logWarning(const std::string& line)
{
    if (m_holdingLogWarnings)
        m_heldLogWarnings.push_back(line);
    else
        appendMemoLine(line);
}

void TSDIAppForm::holdLogWarnings() { m_holdingLogWarnings = true; }

void TSDIAppForm::releaseLogWarnings()
{
    m_holdingLogWarnings = false;
    for (const std::string& line : m_heldLogWarnings)
        appendMemoLine(line);
    m_heldLogWarnings.clear();
}

void TSDIAppForm::WriteLogField(const char* text, int width)
{
    // A row is one line whatever a board's texts hold.
    const std::string t = varnel::CleanText(textOf(text));
    m_pendingRow += t;
    if (static_cast<int>(t.size()) < width)
        m_pendingRow.append(static_cast<std::size_t>(width) - t.size(), ' ');
    // Width 3 is the last column: the row is complete.
    if (width == 3) {
        m_lastLogRow = m_pendingRow;
        m_pendingRow += kLineEnd;
        const std::string row = std::move(m_pendingRow);
        m_pendingRow.clear();
        off_t at = -1;
        if (std::string why; !appendWhole(LogPath, row, why, &at)) {
            logWarning(notWritten(LogPath, why));
            at = -1;
        }
        m_lastLogOffset = static_cast<std::int64_t>(at);
    }
}

void TSDIAppForm::MakeLogDate()
{
    const varnel::UtcFields t = varnel::CurrentClock().UtcNow();
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d,%d:%d:%d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    LogDateText = text;
}

void TSDIAppForm::WriteLogHeader()
{
    if (ResultFlags.HeaderPending != 1)
        return;
    const std::string block = kRule + kLineEnd + kTitle + kLineEnd + kRule + kLineEnd;
    if (std::string why; !appendWhole(LogPath, block, why))
        logWarning(notWritten(LogPath, why));
    // Not retried, also after a failure.
    ResultFlags.HeaderPending = 0;
}

void TSDIAppForm::WriteLogRow(bool passed, bool testRow)
{
    auto mark = [](std::uint8_t ok) { return ok == 1 ? "OK" : "X"; };
    const char* eeprom = testRow ? "NA" : mark(ResultFlags.EepromOk);
    const char* dtr = testRow ? mark(ResultFlags.DtrOk) : "NA";
    const char* rts = testRow ? mark(ResultFlags.RtsOk) : "NA";
    const char* cts = testRow ? mark(ResultFlags.CtsOk) : "NA";
    const char* dsr = testRow ? mark(ResultFlags.DsrOk) : "NA";
    const char* rx300 = testRow ? mark(ResultFlags.RxTx300Ok) : "NA";
    const char* rx115200 = testRow ? mark(ResultFlags.RxTx115200Ok) : "NA";

    WriteLogHeader();
    MakeLogDate();

    char ids[32];
    std::snprintf(ids, sizeof ids, "%.4x  %.4x", static_cast<unsigned>(ProgramData.VendorId),
                  static_cast<unsigned>(ProgramData.ProductId));

    m_pendingRow.clear();
    WriteLogField(LogDateText.c_str(), 20);
    WriteLogField(ProgramData.SerialNumber, 10);
    WriteLogField(passed ? "PASS" : "FAIL", 6);
    WriteLogField(ProgramData.Manufacturer, 20);
    WriteLogField(ids, 12);
    WriteLogField(ProgramData.Description, 35);
    WriteLogField(eeprom, 8);
    WriteLogField(dtr, 5);
    WriteLogField(rts, 5);
    WriteLogField(cts, 5);
    WriteLogField(dsr, 5);
    WriteLogField(rx300, 9);
    WriteLogField(rx115200, 3);
}

void TSDIAppForm::ExitBtnClick(QObject*)
{
    OpenDialog1->Filter = "Log file|*.log|All Files|*.*";
    OpenDialog1->InitialDir = QString::fromLocal8Bit(LogDir.c_str());
    // A new name takes effect at once; the next row creates the file.
    OpenDialog1->FileMustExist = false;
    if (OpenDialog1->Execute(this)) {
        LogPath = OpenDialog1->FileName.toLocal8Bit().toStdString();
        LogDir = FolderOf(LogPath);
    }
    showPathPanel(StatusBar3, "Log: ", LogPath);
}
