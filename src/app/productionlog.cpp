// Production log: a header block once per run, then one fixed-width row per
// programming or test. Rows are composed in memory and appended with one
// write, so a failure or a second writer never leaves half a row behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "platform/clock.h"

namespace {

const std::string kRule(150, '-');
constexpr const char* kTitle =
    "Date                SERIAL    TEST  MANUFACTURER        VID   PID   DESCRIPTION                        "
    "EEPROM  DTR  RTS  CTS  DSR  RxTx300  RxTx115200";
constexpr const char* kLineEnd = "\r\n";

// Appends data to the end of path in one write. A short write is taken back
// when nobody appended behind it, so the file never keeps a partial block.
bool appendWhole(const std::string& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    bool ok = n == static_cast<ssize_t>(data.size());
    if (!ok && n > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_CUR);
        struct stat st {};
        if (end >= n && ::fstat(fd, &st) == 0 && st.st_size == end)
            (void)::ftruncate(fd, end - n);
    }
    ok = (::close(fd) == 0) && ok;
    return ok;
}

const char* textOf(const char* p) { return p ? p : ""; }

}  // namespace

void TSDIAppForm::WriteLogField(const char* text, int width)
{
    const std::string t = textOf(text);
    m_pendingRow += t;
    if (static_cast<int>(t.size()) < width)
        m_pendingRow.append(static_cast<std::size_t>(width) - t.size(), ' ');
    // Width 3 is the last column: the row is complete.
    if (width == 3) {
        m_lastLogRow = m_pendingRow;
        m_pendingRow += kLineEnd;
        const std::string row = std::move(m_pendingRow);
        m_pendingRow.clear();
        if (!appendWhole(LogPath, row))
            appendMemoLine("Log row not written: " + LogPath);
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
    if (!appendWhole(LogPath, block))
        appendMemoLine("Log row not written: " + LogPath);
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
