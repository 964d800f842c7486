// What an operation of a fixture slot reports while it runs and when it
// ends, with no widget in sight: the window turns it into its message area,
// banner and status bars; the command line into its output.
#pragma once

#include <QColor>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What a programming or test came to: the board passed, the board failed a
// check, or the station could not run it (a COM port or device not opened,
// the board's identity unreadable).
enum class Outcome { Pass, Fail, Error };

// Colours of the banner text.
namespace BannerColor {
inline const QColor Lime{0x00, 0xFF, 0x00};
inline const QColor Red{0xFF, 0x00, 0x00};
inline const QColor Yellow{0xFF, 0xFF, 0x00};
}  // namespace BannerColor

// One check of an operation, as its progress line named it.
struct StepResult {
    std::string name;
    bool ok = false;
    std::int64_t durationMs = 0;
};

// The board an operation used, as that operation read it through its own
// handle; what it did not read stays unset.
struct BoardSeen {
    int index = -1;
    std::string location;  // empty: the driver does not tell
    std::optional<std::string> chip, serialNumber, manufacturer, manufacturerId, description;
    int vid = -1, pid = -1;
};

// Where an operation's progress goes. Called on the operation's thread; an
// implementation that shows it elsewhere queues it.
class SlotProgress {
public:
    virtual ~SlotProgress() = default;
    // A progress line: the message area and the middle status bar.
    virtual void Line(const std::string& line) = 0;
    // A line of the message area only.
    virtual void Note(const std::string& line) = 0;
    // The banner's text in a colour; a null colour keeps the current one.
    virtual void Banner(const std::string& text, const QColor& color) = 0;
    // The first status bar ("Test Initialized") and the middle one ("Busy...").
    virtual void Status(const std::string& text) = 0;
    virtual void Busy(const std::string& text) = 0;
};
