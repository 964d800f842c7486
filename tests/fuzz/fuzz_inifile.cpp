// Fuzz target: the INI reader and writer. The input is a file; its first
// line picks a section, a key and a value to write. Properties: the written
// key reads back as written, and every other key of the file reads as it did.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "platform/inifile.h"

namespace {

[[noreturn]] void violated(const char* what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

// Names the writer is given: letters, digits and underscores, never empty.
std::string nameFrom(const std::string& s, const char* fallback)
{
    std::string n;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
            n += c;
    return n.empty() ? fallback : n;
}

// A value as the reader gives it back: one line without outer blanks.
std::string valueFrom(const std::string& s)
{
    std::string v;
    for (char c : s)
        if (c != '\r' && c != '\n')
            v += c;
    return varnel::TrimBlanks(v);
}

// Section names as a reader finds them, in order, each once.
std::vector<std::string> sectionsOf(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = varnel::TrimBlanks(text.substr(pos, end - pos));
        if (line.size() >= 2 && line[0] == '[') {
            const std::size_t close = line.find(']');
            if (close != std::string::npos)
                out.push_back(varnel::TrimBlanks(line.substr(1, close - 1)));
        }
        pos = end + 1;
    }
    return out;
}

// A default no file can hold: a value never contains a line end.
const std::string kAbsent = "\n";

bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A file in a private folder (in memory where there is one, so that the
// writer's fsync costs nothing), removed with the folder at exit.
struct Scratch {
    std::string dir;
    std::string file;
    Scratch()
    {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        dir = std::string(base) + "/varnel-fuzz-ini-XXXXXX";
        if (!::mkdtemp(dir.data()))
            std::abort();
        file = dir + "/f.ini";
    }
    ~Scratch()
    {
        ::unlink(file.c_str());
        ::rmdir(dir.c_str());
    }
};

const std::string& scratchFile()
{
    static const Scratch scratch;
    return scratch.file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string head = nl == std::string::npos ? input : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    // Head: section, key and value separated by '|'.
    const std::size_t a = head.find('|');
    const std::size_t b = a == std::string::npos ? std::string::npos : head.find('|', a + 1);
    const std::string section = nameFrom(head.substr(0, a), "S");
    const std::string key = nameFrom(a == std::string::npos ? "" : head.substr(a + 1, b - a - 1), "K");
    const std::string value = valueFrom(b == std::string::npos ? "" : head.substr(b + 1));

    const std::string& path = scratchFile();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);

    varnel::TIniFile before(path);
    std::vector<std::pair<std::pair<std::string, std::string>, std::string>> others;
    for (const std::string& s : sectionsOf(body))
        for (const std::string& k : before.ReadSectionKeys(s))
            if (!(sameName(s, section) && sameName(k, key)))
                others.push_back({{s, k}, before.ReadString(s, k, kAbsent)});

    varnel::TIniFile ini(path);
    ini.WriteString(section, key, value);
    if (ini.ReadString(section, key, kAbsent) != value)
        violated("the written key does not read back from memory");
    const varnel::TIniFile after(path);
    if (after.ReadString(section, key, kAbsent) != value)
        violated("the written key does not read back from the file");
    for (const auto& [name, old] : others)
        if (after.ReadString(name.first, name.second, kAbsent) != old)
            violated("another key changed");
    return 0;
}
