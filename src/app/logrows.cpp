/*
 * Turns the fixed-width text log back into LoggedRow records and lets a reader resume where it
 * stopped. ReadLogRows reads a chunk from the marked offset, cuts it into lines and hands each to
 * ParseLogRow; lines that do not fit the row pattern are skipped. The new mark lies just past the
 * last complete line and carries a hash of the file's first bytes, by which the next call
 * recognises the file.
 */
#include "app/logrows.h"

#include <QCryptographicHash>
#include <QDateTime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.h"
#include "results/record.h"

using varnel::results::LoggedRow;
using varnel::results::LogMark;

namespace {

// The first bytes that tell a log file again: its header block and first row.
constexpr qint64 kHeadLength = 4096;
constexpr int kTailLength = 40;  // EEPROM, DTR, RTS, CTS, DSR, RxTx300, RxTx115200
constexpr int kShortestRow = 20 + 10 + 6 + 20 + 12 + 35 + kTailLength;

QByteArray RightTrimmed(QByteArray text)
{
    while (!text.isEmpty() && text.back() == ' ')
        text.chop(1);
    return text;
}

// A field of `width` at `at`: the text with no other than spaces after it.
bool Blank(const QByteArray& line, qsizetype from, qsizetype to)
{
    for (qsizetype i = from; i < to; ++i)
        if (line[i] != ' ')
            return false;
    return true;
}

// Takes lower-case digits only, and writes *value only on success: "0403" gives 4 * 256 + 3 =
// 1027.
bool Hex4(const QByteArray& line, qsizetype at, int* value)
{
    if (at + 4 > line.size())
        return false;
    int v = 0;
    for (qsizetype i = at; i < at + 4; ++i) {
        const char c = line[i];
        if (c >= '0' && c <= '9')
            v = v * 16 + (c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + (c - 'a' + 10);
        else
            return false;
    }
    *value = v;
    return true;
}

// "0403  6001  " at `at`.
bool Ids(const QByteArray& line, qsizetype at, int* vid, int* pid)
{
    return at + 12 <= line.size() && Hex4(line, at, vid) && Blank(line, at + 4, at + 6) && Hex4(line, at + 6, pid) &&
           Blank(line, at + 10, at + 12);
}

bool Verdict(const QByteArray& line, qsizetype at)
{
    const QByteArray v = line.mid(at, 6);
    return v == "PASS  " || v == "FAIL  ";
}

// "2009-5-21,9:5:7" as "2009-05-21T09:05:07.000Z".
QString IsoDate(const QByteArray& text)
{
    int y, mo, d, h, mi, s, n = 0;
    // %n stores the characters consumed and is not counted among the six fields, so comparing n
    // with the size rejects trailing text.
    if (std::sscanf(text.constData(), "%d-%d-%d,%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || n != text.size())
        return {};
    const QDateTime t(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
    return t.isValid() ? varnel::results::IsoUtc(t) : QString();
}

// A null string means the bytes could not all be read, also when the file is shorter than length.
QString HeadSha(int fd, qint64 length)
{
    QByteArray head(length, '\0');
    qint64 got = 0;
    while (got < length) {
        const ssize_t n = ::pread(fd, head.data() + got, static_cast<size_t>(length - got), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return {};
        got += n;
    }
    return QString::fromLatin1(QCryptographicHash::hash(head, QCryptographicHash::Sha256).toHex());
}

}  // namespace

std::optional<LoggedRow> ParseLogRow(const QByteArray& line)
{
    // The widths add up to 143, so the fixed columns read below lie inside the line.
    if (line.size() < kShortestRow)
        return std::nullopt;
    // The tail: seven marks at fixed places, each padded to its width.
    const qsizetype tail = line.size() - kTailLength;
    // Start of each mark, with the tail's end closing the seventh: widths 8, 5, 5, 5, 5, 9 and 3.
    // Counting from the line's end keeps them in place when an earlier text is over-long.
    static constexpr int kStarts[] = {0, 8, 13, 18, 23, 28, 37, kTailLength};
    QByteArray marks[7];
    for (int i = 0; i < 7; ++i) {
        marks[i] = RightTrimmed(line.mid(tail + kStarts[i], kStarts[i + 1] - kStarts[i]));
        if (marks[i] != "OK" && marks[i] != "X" && marks[i] != "NA")
            return std::nullopt;
    }
    LoggedRow row;
    int checks = 0;
    for (int i = 1; i < 7; ++i)
        checks += marks[i] == "NA" ? 0 : 1;
    // A test row has NA for the EEPROM and a result in all six checks; a program row is the
    // reverse. A mixture is refused.
    if (marks[0] == "NA" && checks == 6)
        row.kind = QString::fromLatin1(varnel::results::kKindTest);
    else if (marks[0] != "NA" && checks == 0)
        row.kind = QString::fromLatin1(varnel::results::kKindProgram);
    else
        return std::nullopt;

    // The head, left to right: each text field ends where the next one's
    // pattern is found, at its width or, for an over-long text, further on.
    const qsizetype dateEnd = line.indexOf(' ');
    // The longest date, such as "2009-12-21,19:15:17", has 19 characters, which leaves at least
    // one space in the 20-wide column.
    if (dateEnd <= 0 || dateEnd > 19 || !Blank(line, dateEnd, 20))
        return std::nullopt;
    row.finishedUtc = IsoDate(line.left(dateEnd));
    if (row.finishedUtc.isEmpty())
        return std::nullopt;
    // The serial's column is 10 wide, so the verdict is first looked for at 30; a 13-character
    // serial moves it to 33.
    qsizetype at = 20 + 10;
    while (at < tail && !Verdict(line, at))
        ++at;
    if (at >= tail)
        return std::nullopt;
    row.serial = RightTrimmed(line.mid(20, at - 20));
    row.verdict = QString::fromLatin1(line.mid(at, 4));
    const qsizetype manufacturer = at + 6;
    at = manufacturer + 20;
    // A failed try may already have set row.vid; a later match overwrites it, or the row is
    // dropped.
    while (at + 12 <= tail && !Ids(line, at, &row.vid, &row.pid))
        ++at;
    if (at + 12 > tail)
        return std::nullopt;
    row.manufacturer = RightTrimmed(line.mid(manufacturer, at - manufacturer));
    at += 12;
    row.description = RightTrimmed(line.mid(at, tail - at));
    row.row = line;
    return row;
}

LogRowsRead ReadLogRows(const std::string& path, const std::optional<LogMark>& since, qint64 maxBytes)
{
    LogRowsRead out;
    const int fd = varnel::OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        // A log that does not exist yet is a successful read without rows; another open error
        // reports a file that exists but could not be read.
        out.exists = errno != ENOENT;
        out.ok = !out.exists;
        return out;
    }
    out.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return out;
    }
    const qint64 size = st.st_size;
    out.mark.fileId = QStringLiteral("%1:%2").arg(static_cast<qulonglong>(st.st_dev)).arg(static_cast<qulonglong>(st.st_ino));
    // If any of the checks below fails, start stays 0 and the file is read again from its
    // beginning.
    qint64 start = 0;
    // Only the same file, not cut short and with the same first bytes, goes on from the mark.
    if (since && since->fileId == out.mark.fileId && since->offset <= size && since->headLength <= size &&
        HeadSha(fd, since->headLength) == since->headSha256)
        start = since->offset;

    const qint64 want = std::min(size - start, maxBytes);
    QByteArray data(want, '\0');
    qint64 got = 0;
    while (got < want) {
        const ssize_t n = ::pread(fd, data.data() + got, static_cast<size_t>(want - got), start + got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    // Drops the zero filling left when the read ended early.
    data.truncate(got);

    // Only text up to a line end is consumed, so a half-written last line waits for the next call.
    // With start 800 and the last '\n' at index 149, the mark becomes 950.
    qsizetype pos = 0;
    for (;;) {
        const qsizetype end = data.indexOf('\n', pos);
        if (end < 0)
            break;
        QByteArray line = data.mid(pos, end - pos);
        if (line.endsWith('\r'))
            line.chop(1);
        if (std::optional<LoggedRow> row = ParseLogRow(line)) {
            row->offset = start + pos;
            out.rows.append(std::move(*row));
        }
        pos = end + 1;
    }
    // A chunk without any line end is not a line of the log: step over it.
    if (pos == 0 && got == maxBytes)
        pos = got;
    out.mark.offset = start + pos;
    // Requiring pos > 0 means more is reported only when the mark has moved on, so a caller
    // repeating on it makes progress.
    out.more = start + got < size && pos > 0;
    // The hash covers only bytes before the mark, which appending leaves unchanged: a mark at 950
    // hashes 950 bytes, one at 10000 hashes 4096.
    out.mark.headLength = std::min(out.mark.offset, kHeadLength);
    out.mark.headSha256 = HeadSha(fd, out.mark.headLength);
    ::close(fd);
    out.ok = !out.mark.headSha256.isNull() || out.mark.headLength == 0;
    return out;
}
