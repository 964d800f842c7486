// The INI-file seam: sections and keys matched without regard to case,
// integers in decimal or hexadecimal ("0x", "0X", "$"), writes that change
// one value in place and leave every other byte of the file alone.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnel {

class EIniFileException : public std::runtime_error {
public:
    explicit EIniFileException(const std::string& path) : std::runtime_error("Unable to write to " + path) {}
    // With the reason after the path, where the station has one to give.
    EIniFileException(const std::string& path, const std::string& reason)
        : std::runtime_error("Unable to write to " + path + ": " + reason)
    {
    }
};

// The text without leading and trailing blanks and tabs.
std::string TrimBlanks(const std::string& s);

// Integer value of an INI text: decimal with optional sign, or hexadecimal
// after "0x", "0X" or "$". Empty or not a number: nullopt.
std::optional<std::int64_t> ParseIniInteger(const std::string& text);

class TIniFile {
public:
    // Largest file read; a larger one is refused.
    static constexpr long long kMaxFileSize = 1 << 20;

    // Reads the file once; a missing or unreadable file is an empty one. A
    // path that names no regular file, or a file above kMaxFileSize, is
    // refused: it reads as empty, ReadRefusal() says why, and no write
    // touches it.
    explicit TIniFile(std::string path);

    const std::string& FileName() const { return m_path; }
    // Why the file was not read ("Settings file ... not read: ..."), or empty.
    const std::string& ReadRefusal() const { return m_refusal; }

    std::string ReadString(const std::string& section, const std::string& key, const std::string& def) const;
    // The caller stores the result into its own width.
    std::int64_t ReadInteger(const std::string& section, const std::string& key, std::int64_t def) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // Keys of a section in file order (used for optional sections).
    std::vector<std::string> ReadSectionKeys(const std::string& section) const;

    // Each write goes to disk at once, through a file beside the target that
    // is renamed over it; between BeginUpdate and UpdateFile the writes only
    // collect, and UpdateFile puts them all on disk in one such rename.
    // Throws EIniFileException when the file cannot be written; the values
    // in memory are then those of the file again. A settings file reached
    // through a link is written through it only for a user other than root
    // and only when the file it points at is that user's own.
    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, std::int64_t value);
    void BeginUpdate();
    void UpdateFile();

private:
    struct Line {
        std::string text;  // without line end
        std::string end;   // "\r\n", "\n", "\r" or "" (last line)
    };
    std::optional<std::string> lookup(const std::string& section, const std::string& key) const;
    void save() const;
    std::string lineEnd() const;

    std::string m_path;
    std::string m_refusal;
    bool m_updating = false;
    std::vector<Line> m_saved;  // the lines as the file holds them, while updating
    std::string m_bom;  // a UTF-8 byte-order mark the file starts with, kept as it was
    std::vector<Line> m_lines;
};

}  // namespace varnel
