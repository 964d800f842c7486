#include "platform/inifile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/files.h"

namespace varnel {

namespace {


bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Section name of a "[name]" line, or nullopt.
std::optional<std::string> sectionOf(const std::string& line)
{
    std::string t = TrimBlanks(line);
    if (t.size() < 2 || t.front() != '[')
        return std::nullopt;
    size_t close = t.find(']');
    if (close == std::string::npos)
        return std::nullopt;
    return TrimBlanks(t.substr(1, close - 1));
}

// Key of a "key=value" line, or nullopt for comments and other lines.
std::optional<std::string> keyOf(const std::string& line)
{
    std::string t = TrimBlanks(line);
    if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[')
        return std::nullopt;
    size_t eq = t.find('=');
    if (eq == std::string::npos)
        return std::nullopt;
    return TrimBlanks(t.substr(0, eq));
}

std::string valueOf(const std::string& line)
{
    return TrimBlanks(line.substr(line.find('=') + 1));
}

}  // namespace

std::string TrimBlanks(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::optional<std::int64_t> ParseIniInteger(const std::string& raw)
{
    std::string t = TrimBlanks(raw);
    if (t.empty())
        return std::nullopt;
    bool negative = false;
    size_t i = 0;
    if (t[0] == '-' || t[0] == '+') {
        negative = t[0] == '-';
        i = 1;
    }
    int base = 10;
    if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) {
        base = 16;
        i += 2;
    } else if (i < t.size() && t[i] == '$') {
        base = 16;
        i += 1;
    }
    if (i >= t.size())
        return std::nullopt;
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        int c = std::tolower(static_cast<unsigned char>(t[i]));
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return std::nullopt;
        if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (v > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    auto r = static_cast<std::int64_t>(v);
    return negative ? -r : r;
}

TIniFile::TIniFile(std::string path) : m_path(std::move(path))
{
    const int fd = OpenRegularFile(m_path, O_RDONLY);
    if (fd < 0) {
        if (errno == EINVAL)
            m_refusal = "Unable to read " + m_path + ": not a regular file";
        return;  // missing or unreadable: empty
    }
    // One byte more than allowed tells a file that is too large, also one
    // that grows while it is read.
    std::string data;
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        data.append(buf, static_cast<size_t>(n));
        if (static_cast<long long>(data.size()) > kMaxFileSize)
            break;
    }
    ::close(fd);
    if (static_cast<long long>(data.size()) > kMaxFileSize) {
        m_refusal = "Unable to read " + m_path + ": larger than 1 MiB";
        return;
    }
    if (!ok)
        return;
    size_t pos = 0;
    // Editors on the other platform often start a file with a byte-order
    // mark; it is no part of the first line, which is often a section name.
    if (data.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        m_bom = data.substr(0, 3);
        pos = 3;
    }
    while (pos < data.size()) {
        size_t nl = data.find_first_of("\r\n", pos);
        Line l;
        if (nl == std::string::npos) {
            l.text = data.substr(pos);
            pos = data.size();
        } else {
            l.text = data.substr(pos, nl - pos);
            if (data[nl] == '\r' && nl + 1 < data.size() && data[nl + 1] == '\n')
                l.end = "\r\n";
            else
                l.end = std::string(1, data[nl]);
            pos = nl + l.end.size();
        }
        m_lines.push_back(std::move(l));
    }
}

std::optional<std::string> TIniFile::lookup(const std::string& section, const std::string& key) const
{
    bool inSection = false;
    for (const Line& l : m_lines) {
        if (auto s = sectionOf(l.text)) {
            inSection = sameName(*s, section);
            continue;
        }
        if (!inSection)
            continue;
        if (auto k = keyOf(l.text); k && sameName(*k, key))
            return valueOf(l.text);
    }
    return std::nullopt;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key, const std::string& def) const
{
    return lookup(section, key).value_or(def);
}

std::int64_t TIniFile::ReadInteger(const std::string& section, const std::string& key, std::int64_t def) const
{
    auto v = lookup(section, key);
    if (!v)
        return def;
    return ParseIniInteger(*v).value_or(def);
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const
{
    return lookup(section, key).has_value();
}

std::vector<std::string> TIniFile::ReadSectionKeys(const std::string& section) const
{
    std::vector<std::string> keys;
    bool inSection = false;
    for (const Line& l : m_lines) {
        if (auto s = sectionOf(l.text)) {
            inSection = sameName(*s, section);
            continue;
        }
        if (inSection)
            if (auto k = keyOf(l.text))
                keys.push_back(*k);
    }
    return keys;
}

std::string TIniFile::lineEnd() const
{
    for (const Line& l : m_lines)
        if (!l.end.empty())
            return l.end;
    return "\r\n";
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value)
{
    std::vector<Line> before = m_lines;
    const std::string eol = lineEnd();
    bool inSection = false;
    int sectionLine = -1;
    int lastContent = -1;  // last non-blank line of the section
    bool done = false;
    for (size_t i = 0; i < m_lines.size() && !done; ++i) {
        Line& l = m_lines[i];
        if (auto s = sectionOf(l.text)) {
            if (inSection)
                break;  // first matching section ends here
            inSection = sameName(*s, section);
            if (inSection)
                sectionLine = lastContent = static_cast<int>(i);
            continue;
        }
        if (!inSection)
            continue;
        if (auto k = keyOf(l.text); k && sameName(*k, key)) {
            // Keep the key as the file spells it and everything before the '='.
            l.text = l.text.substr(0, l.text.find('=') + 1) + value;
            done = true;
        } else if (!TrimBlanks(l.text).empty()) {
            lastContent = static_cast<int>(i);
        }
    }
    if (!done) {
        if (sectionLine < 0) {
            if (!m_lines.empty() && m_lines.back().end.empty())
                m_lines.back().end = eol;
            m_lines.push_back({"[" + section + "]", eol});
            m_lines.push_back({key + "=" + value, eol});
        } else {
            size_t at = static_cast<size_t>(lastContent);
            if (m_lines[at].end.empty())
                m_lines[at].end = eol;
            m_lines.insert(m_lines.begin() + static_cast<long>(at) + 1, Line{key + "=" + value, eol});
        }
    }
    if (m_updating)
        return;
    try {
        save();
    } catch (...) {
        m_lines = std::move(before);
        throw;
    }
}

void TIniFile::BeginUpdate()
{
    if (!m_updating)
        m_saved = m_lines;
    m_updating = true;
}

void TIniFile::UpdateFile()
{
    if (!m_updating)
        return;
    m_updating = false;
    try {
        save();
    } catch (...) {
        m_lines = std::move(m_saved);
        throw;
    }
    m_saved.clear();
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, std::int64_t value)
{
    WriteString(section, key, std::to_string(value));
}

namespace {

constexpr const char* kTempMark = ".tmp";
constexpr size_t kTempSuffix = 6;

// A new file beside `target`, named target.tmpXXXXXX, created with `mode`
// (the umask applies) and locked for as long as it is open: a locked
// temporary file belongs to a save under way.
int createTemp(const std::string& target, mode_t mode, std::string& name)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937 gen(seed());
    std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof kChars) - 2);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = target + kTempMark;
        for (size_t i = 0; i < kTempSuffix; ++i)
            name += kChars[pick(gen)];
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
    return -1;
}

// Removes target.tmpXXXXXX files that no save holds any more: those a
// process killed while saving left behind.
void removeStaleTemps(const std::string& target)
{
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kTempMark;
    DIR* d = ::opendir(folder.c_str());
    if (!d)
        return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() != prefix.size() + kTempSuffix || name.compare(0, prefix.size(), prefix) != 0 ||
            !std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
            continue;
        const std::string path = (slash == std::string::npos ? std::string() : folder) + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace

void TIniFile::save() const
{
    // A file that was not read is not replaced by what little this object holds.
    if (!m_refusal.empty())
        throw EIniFileException(m_path);
    // A settings file reached through a link stays a link: the new contents
    // replace the file it points at, when that may be written through it.
    std::string target;
    if (const std::string why = LinkRefusal(m_path, target); !why.empty())
        throw EIniFileException(m_path, why);
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists) {
        // Root passes access(W_OK) on anything, so a file without write bits
        // is refused explicitly: the operator marked it read-only.
        if (!S_ISREG(st.st_mode) || (st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
            throw EIniFileException(m_path);
    }
    std::string data = m_bom;
    for (const Line& l : m_lines)
        data += l.text + l.end;

    std::string tmp;
    // A new file gets what the umask leaves of 0666, as any new file would.
    const int fd = createTemp(target, exists ? 0600 : 0666, tmp);
    if (fd < 0)
        throw EIniFileException(m_path);
    bool ok = true;
    if (exists) {
        // The rewritten file keeps its owner where this process may give it,
        // and its mode (set after the owner, which may clear set-id bits).
        (void)::fchown(fd, st.st_uid, st.st_gid);
        ok = ::fchmod(fd, st.st_mode & 07777) == 0;
    } else {
        ShareWithFolder(fd, target);
    }
    size_t off = 0;
    while (ok && off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            off += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ok && ::rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok)
        ::unlink(tmp.c_str());
    ::close(fd);  // after the rename: the lock marks the file as in use until then
    if (!ok)
        throw EIniFileException(m_path);
    removeStaleTemps(target);
}

}  // namespace varnel
