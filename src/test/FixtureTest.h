// The fixture test without a window: twelve checks of the board's modem
// lines and data paths through the test bench, one progress line each, and
// what they came to. It reads and writes no module data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "results/figures.h"
#include "slot/SlotProgress.h"
#include "test/Quality.h"
#include "usb/BoardAt.h"

struct FixtureTestResult {
    // Why the checks did not run (the station's fault, not the board's);
    // empty when they ran.
    std::string notRunReason;
    bool portNotOpened = false;  // the fixture's COM port did not open
    bool openFailed = false;     // the port or the board did not open
    int errors = 0;              // checks that failed
    bool boardLost = false;      // the board stopped answering on its handle by the end of the checks
    // Each 1 only when both of its steps passed.
    std::uint8_t DtrOk = 0, RtsOk = 0, CtsOk = 0, DsrOk = 0, RxTx300Ok = 0, RxTx115200Ok = 0;
    std::vector<StepResult> steps;
    // The board in the fixture, read through the bench's own handle: chip and
    // USB IDs as the device reports them, its EEPROM's texts when it could be named.
    BoardSeen board;
    // What was measured beside the checks, each judged against its limit; a
    // figure past its limit counts among the errors.
    QList<varnel::results::ResultFigure> figures;

    bool Ran() const { return notRunReason.empty(); }
    bool Passed() const { return Ran() && errors == 0; }
};

// Runs the test on the fixture joining comPort and the board at deviceIndex:
// the twelve checks, then the measurements, the extended step when the limits
// ask for it, and a line for each figure past its limit or band.
// The waits of the sequence are its own: call it off the window's thread.
// Whether a board model is wired to the fixture (and so tested there): the RX-40 family.
inline bool TestedOnFixture(const std::string& model) { return model.find("RX-40") != std::string::npos; }

FixtureTestResult RunFixtureTest(const std::string& comPort, const BoardAt& board, SlotProgress& progress,
                                 const QualityLimits& limits = {});

// The progress line of the extended step.
inline constexpr const char* kExtendedStep = "Extended test at 115200 Baud";
