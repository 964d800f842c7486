// The station's command line: a window run, or one headless operation.
#pragma once

#include <QStringList>

#include <string>
#include <vector>

namespace varnel::cli {

// Exit codes of the program.
enum ExitCode { kPass = 0, kBoardFailed = 1, kUsage = 2, kNotOpened = 3 };

struct Options {
    bool simulate = false;
    bool help = false;
    bool version = false;
    std::string headless;  // list, read, program, test, label, or teach (--teach); empty: the window
    int index = 0;
    std::string profile;  // program: the INI file whose FTDI section is programmed
    std::string port;     // test: COM1 .. COM16
    std::string model;    // test: RX-40, RX-52 LT or RX-52 HB
    bool json = false;
    std::string serial;  // label: the board whose label is printed
    bool label = false;  // test, program: print the board's label after a PASS
    std::vector<std::string> simFaults;
    // --slots: slot numbers (1..8) in order; empty: the window's own slot.
    // With --simulate the bench has as many seated slots as the highest.
    std::vector<int> slotList;
    bool simBridgeOn = false;  // hidden, for tests: see runStation
    // --teach (headless "teach"): how long to wait for each slot's board.
    int teachWaitMs = 300000;
};

struct ParseResult {
    Options options;
    std::string error;  // empty when the line was understood
    // Options unknown to the station that Qt may take (-platform xcb, -style ...):
    // the line is parsed again once the application has removed them.
    bool leftForQt = false;
};

// "8" (slots 1 to 8), "2-5", "1,3,6-8": slot numbers 1..8 in order, each
// once; false with a reason otherwise.
bool parseSlotList(const std::string& text, std::vector<int>& slotList, std::string& why);

// args[0] is the program. Checks the values too (commands, index, port, model,
// fault names) and which options go with which command.
ParseResult parseCommandLine(const QStringList& args);

std::string usageText();
std::string versionText();  // "varnel-station x.y.z"

}  // namespace varnel::cli
