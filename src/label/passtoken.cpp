/*
 * Makes and checks the text in a label's symbol, and keeps the key behind it. LoadStationKey reads
 * the key file, creating it first if there is none; MakePayload joins serial, model, time and a
 * token computed with the key. VerifyPayload goes the other way: it splits the text, computes the
 * token again from the serial and time found there, and compares. Both directions have to use the
 * same verdict word, time format and escaping, or labels already printed stop matching.
 */
#include "label/passtoken.h"

#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QStringList>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnel::label {

namespace {

// Ten bytes are 80 bits, exactly 16 Base32 characters with no partial one at the end.
constexpr int kTokenBytes = 10;

// The percent sign goes first: the other way round, "|" would become "%7C" and then "%257C".
QString Escape(QString s) { return s.replace(u'%', QLatin1String("%25")).replace(u'|', QLatin1String("%7C")); }

// Undoes Escape in reverse order. A serial holding the text "%7C" was written as "%257C" and comes
// back as "%7C"; with "%25" replaced first it would go on to become "|".
QString Unescape(QString s)
{
    return s.replace(QLatin1String("%7C"), QLatin1String("|"), Qt::CaseInsensitive)
        .replace(QLatin1String("%25"), QLatin1String("%"));
}

// Bits wait in the buffer until there are five. The byte 0xFF gives 31, "7", and leaves 111, which
// the last step fills up to 11100, 28, "4". No "=" padding is added.
QString Base32(const QByteArray& bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    QString out;
    quint32 buffer = 0;
    int bits = 0;
    for (const char c : bytes) {
        buffer = (buffer << 8) | static_cast<unsigned char>(c);
        bits += 8;
        while (bits >= 5) {
            out += QLatin1Char(kAlphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0)
        out += QLatin1Char(kAlphabet[(buffer << (5 - bits)) & 31]);
    return out;
}

QString Errno(int e) { return QString::fromLocal8Bit(std::strerror(e)); }

bool FillRandom(char* data, std::size_t size)
{
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from what it has.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads a key file opened without following a link, after checking who may read it.
std::optional<QByteArray> ReadKey(int fd, const QString& path, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = QStringLiteral("Label key %1 refused: %2").arg(QDir::toNativeSeparators(path), why);
        return std::nullopt;
    };
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // name is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fail(Errno(errno));
    if (!S_ISREG(st.st_mode))
        return fail(QStringLiteral("not a regular file"));
    if (st.st_uid != ::geteuid())
        return fail(QStringLiteral("it belongs to another user"));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(QStringLiteral("others may read or write it (it must be mode 0600)"));
    if (st.st_size != kStationKeyBytes)
        return fail(QStringLiteral("not a key of this station (%1 bytes)").arg(st.st_size));
    QByteArray key(kStationKeyBytes, '\0');
    if (::pread(fd, key.data(), kStationKeyBytes, 0) != kStationKeyBytes)
        return fail(QStringLiteral("it could not be read"));
    return key;
}

}  // namespace

// On a first start the first attempt finds no file, makes one and links it, and the second attempt
// reads it. A key that exists but is refused by ReadKey is not replaced: labels made with it would
// no longer verify.
std::optional<QByteArray> LoadStationKey(const QString& folder, QString* error)
{
    const QString path = QDir(folder).filePath(QString::fromLatin1(kStationKeyFile));
    const QByteArray native = QFile::encodeName(path);
    for (int attempt = 0; attempt < 2; ++attempt) {
        // O_NONBLOCK keeps open from waiting when the name is a FIFO, which ReadKey then refuses.
        // O_NOFOLLOW turns a link into the ELOOP handled below.
        const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            auto key = ReadKey(fd, path, error);
            ::close(fd);
            return key;
        }
        if (errno == ELOOP) {
            if (error)
                *error = QStringLiteral("Label key %1 refused: a link").arg(QDir::toNativeSeparators(path));
            return std::nullopt;
        }
        if (errno != ENOENT)
            break;
        // Made whole under a temporary name and linked into place: another
        // station starting at once finds either no key or the whole of one.
        QByteArray temp = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
        const int out = ::mkstemp(temp.data());
        if (out < 0)
            break;
        char bytes[kStationKeyBytes];
        const bool made = ::fchmod(out, 0600) == 0 && FillRandom(bytes, sizeof bytes) &&
                          ::write(out, bytes, sizeof bytes) == kStationKeyBytes && ::fsync(out) == 0;
        std::memset(bytes, 0, sizeof bytes);
        ::close(out);
        // link fails with EEXIST when the name is taken, whereas a rename would replace another
        // station's key. Its errno is saved because unlink may change it.
        const bool linked = made && ::link(temp.constData(), native.constData()) == 0;
        const int linkErrno = errno;
        ::unlink(temp.constData());
        if (!made || (!linked && linkErrno != EEXIST)) {
            // A short write sets no errno, so EIO is reported when the temporary file could not be
            // completed.
            errno = made ? linkErrno : EIO;
            break;
        }
        // Linked, or another process linked its own first: read whichever is there.
    }
    if (error)
        *error = QStringLiteral("Label key %1 not available: %2").arg(QDir::toNativeSeparators(path), Errno(errno));
    return std::nullopt;
}

// Gives 12 digits, the length ParsePayload checks for. Seconds are dropped, not rounded: 09:05:59
// ends in 0905.
QString TokenTime(const QDateTime& utc) { return utc.toUTC().toString(QStringLiteral("yyyyMMddHHmm")); }

QString PassToken(const QByteArray& key, const QString& serial, const QString& verdict, const QString& tokenTime)
{
    const QByteArray message = (serial + u'\n' + verdict + u'\n' + tokenTime).toUtf8();
    const QByteArray mac = QMessageAuthenticationCode::hash(message, key, QCryptographicHash::Sha256);
    return Base32(mac.left(kTokenBytes));
}

QString MakePayload(const QByteArray& key, const QString& serial, const QString& model, const QDateTime& passedUtc)
{
    const QString time = TokenTime(passedUtc);
    return QStringLiteral("S:%1|M:%2|T:%3|H:%4")
        .arg(Escape(serial), Escape(model), time, PassToken(key, serial, QStringLiteral("PASS"), time));
}

std::optional<PassPayload> ParsePayload(const QString& text)
{
    // Escape leaves no bar inside the serial or model, so text from MakePayload splits into
    // exactly four parts.
    const QStringList parts = text.split(u'|');
    if (parts.size() != 4)
        return std::nullopt;
    static const char* const kTags[] = {"S:", "M:", "T:", "H:"};
    for (int i = 0; i < 4; ++i)
        if (!parts[i].startsWith(QLatin1String(kTags[i])))
            return std::nullopt;
    PassPayload p{Unescape(parts[0].mid(2)), Unescape(parts[1].mid(2)), parts[2].mid(2), parts[3].mid(2)};
    if (p.time.size() != 12 || p.token.isEmpty())
        return std::nullopt;
    return p;
}

bool VerifyPayload(const QString& text, const QByteArray& key)
{
    const std::optional<PassPayload> p = ParsePayload(text);
    if (!p)
        return false;
    const QByteArray expected = PassToken(key, p->serial, QStringLiteral("PASS"), p->time).toLatin1();
    const QByteArray given = p->token.toLatin1();
    // Compared in constant time: a checker must not tell how much of a forged token was right.
    if (expected.size() != given.size())
        return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ given[i]);
    return diff == 0;
}

}  // namespace varnel::label
