#include "test/FixtureTest.h"

#include "codec/Texts.h"
#include "platform/clock.h"
#include "test/QualityProbe.h"
#include "test/TTestBM.h"
#include "usb/EepromReader.h"
#include "usb/TFtUsbDev.h"

namespace {

// Why the board cannot be named in a record, or nullptr: a test of a board
// nobody can trace is not run.
const char* Unnamed(const BoardRead& read)
{
    if (!read.read)
        return "the board's EEPROM could not be read";
    if (varnel::CleanText(read.serial).empty())
        return "the board has no serial number";
    return nullptr;
}

}  // namespace

FixtureTestResult RunFixtureTest(const std::string& comPort, const BoardAt& board, SlotProgress& progress,
                                 const QualityLimits& limits)
{
    FixtureTestResult result;
    result.board.index = board.index;
    result.board.location = board.location;
    TTestBM bench(comPort, board);

    std::string line = "Initialize test";
    // The station could not run the test: no check runs, and it says nothing
    // about the board.
    auto notRun = [&](const std::string& reason) {
        result.notRunReason = reason;
        progress.Line(line + "... ERROR");
        return result;
    };
    if (!bench.IsReady()) {
        result.openFailed = true;
        result.portNotOpened = bench.ComHandle == INVALID_HANDLE_VALUE;
        if (result.portNotOpened)
            return notRun(comPort + " could not be opened");
        const std::string why = varnel::LastOpenError();
        return notRun("the board could not be opened" + (why.empty() ? std::string() : ": " + why));
    }
    const FT_HANDLE handle = bench.UsbDev->Handle;
    NoteChip(handle, result.board);
    // Read before the checks: the row names this board, whatever is loaded or read meanwhile.
    const BoardRead tested = ReadBoard(handle);
    if (const char* unnamed = Unnamed(tested))
        return notRun(unnamed);
    if (result.board.vid < 0) {
        result.board.vid = tested.vid;
        result.board.pid = tested.pid;
    }
    progress.Status("Test Initialized");
    progress.Banner("Test Initialized", BannerColor::Lime);
    progress.Line(line + "... OK");

    bench.ClearComLines();
    QualityReadings readings;
    ReadCountersBefore(bench, readings);
    BitTally tally;
    bench.Tally = &tally;
    LineTimings lines;
    auto& [dtr, rts, cts, dsr] = lines;

    // Every check runs, whatever failed before it.
    auto step = [&](const char* text, auto check) {
        varnel::Clock& clock = varnel::CurrentClock();
        const std::int64_t started = clock.MonotonicNs();
        const bool passed = check();
        result.steps.push_back({text, passed, (clock.MonotonicNs() - started) / 1000000});
        progress.Line(std::string(text) + (passed ? "... OK" : "... ERROR"));
        if (!passed)
            ++result.errors;
        return passed;
    };

    // A flag ends at 1 only when both of its steps passed in this test.
    auto pair = [&](std::uint8_t& flag, const char* on, auto onCheck, const char* off, auto offCheck) {
        flag = step(on, onCheck) ? 1 : 0;
        if (!step(off, offCheck))
            flag = 0;
    };

    // Each status read comes at the end of its settle time, as it always
    // has; the line's timing is polled meanwhile.
    auto comSees = [&](DWORD mask, bool on, LineTiming& line) {
        return ((bench.WaitComModemStatus(mask, on, line) & mask) != 0) == on;
    };
    auto usbSees = [&](DWORD mask, bool on, LineTiming& line) {
        return ((bench.WaitUsbModemStatus(mask, on, line) & mask) != 0) == on;
    };
    constexpr DWORD kCts = FT_MODEM_STATUS_CTS, kDsr = FT_MODEM_STATUS_DSR;

    // Device outputs, seen at the COM port.
    pair(
        result.DtrOk,
        "Activate DTR", [&] { bench.SetUsbDtr(); return comSees(MS_DSR_ON, true, dtr); },
        "Deactivate DTR", [&] { bench.ClearUsbDtr(); return comSees(MS_DSR_ON, false, dtr); });
    pair(
        result.RtsOk,
        "Activate RTS", [&] { bench.SetUsbRts(); return comSees(MS_CTS_ON, true, rts); },
        "Deactivate RTS", [&] { bench.ClearUsbRts(); return comSees(MS_CTS_ON, false, rts); });

    // Device inputs, driven from the COM port.
    pair(
        result.CtsOk,
        "Activate CTS", [&] { bench.SetComRts(); return usbSees(kCts, true, cts); },
        "Deactivate CTS", [&] { bench.ClearComRts(); return usbSees(kCts, false, cts); });
    pair(
        result.DsrOk,
        "Activate DSR", [&] { bench.SetComDtr(); return usbSees(kDsr, true, dsr); },
        "Deactivate DSR", [&] { bench.ClearComDtr(); return usbSees(kDsr, false, dsr); });

    // Data both ways; the device-to-port direction sends the pattern the
    // port-to-device direction filled, so it runs only after that passed.
    unsigned char pattern[256] = {};
    unsigned char received[256] = {};
    auto exchange = [&](DWORD n) {
        const bool passed = bench.CheckComToUsb(pattern, received, n) && bench.CheckUsbToCom(pattern, received, n);
        Sleep(50);
        return passed;
    };

    pair(result.RxTx300Ok, "Rx at 300 Baud", [&] { return bench.SetSpeed300(); },
         "Tx at 300 Baud", [&] { return exchange(16); });
    NoteCheckAt300(bench, 16, readings);
    pair(result.RxTx115200Ok, "Rx at 115200 Baud", [&] { return bench.SetSpeed115200(); },
         "Tx at 115200 Baud", [&] { return exchange(256); });

    // The figures: measured after the checks, so that the checks' own
    // timing stays as it was; then each held to its limit.
    MeasureAfterChecks(bench, tally, limits, readings);
    if (limits.extended)
        step(kExtendedStep, [&] { return ExtendedBurst(bench, tally); });
    ReadCountersAfter(bench, readings);
    const FigureSheet sheet = JudgeFigures(readings, tally, lines, limits);
    for (const std::string& figureLine : sheet.Lines())
        progress.Line(figureLine);
    result.errors += sheet.Failed();
    result.figures = sheet.Figures();

    result.board.manufacturer = tested.manufacturer;
    result.board.manufacturerId = tested.manufacturerId;
    result.board.description = tested.description;
    result.board.serialNumber = tested.serial;
    // A board pulled during the checks no longer answers on its handle, even
    // when another has been seated in its place meanwhile.
    ULONG status = 0;
    result.boardLost = FT_GetModemStatus(handle, &status) != FT_OK;
    // The bench's destruction lowers the port's RTS and DTR and closes both ends.
    return result;
}
