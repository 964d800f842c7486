// The fixture test: twelve checks of the board's modem lines and data paths
// through the test bench, one progress line each, and the verdict.
#include <QPushButton>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/clock.h"
#include "test/TTestBM.h"
#include "usb/TFtUsbDev.h"

namespace {

// The texts of the board in the fixture, read through the bench's handle.
struct TestedBoard {
    char manufacturer[FT_TEXT_BUFFER_SIZE]{};
    char manufacturerId[FT_TEXT_BUFFER_SIZE]{};
    char description[FT_TEXT_BUFFER_SIZE]{};
    char serial[FT_TEXT_BUFFER_SIZE]{};
    WORD vid = 0;
    WORD pid = 0;
    bool read = false;

    explicit TestedBoard(FT_HANDLE handle)
    {
        FT_PROGRAM_DATA record{};
        record.Signature1 = 0x00000000;
        record.Signature2 = 0xFFFFFFFF;
        record.Version = 2;
        record.Manufacturer = manufacturer;
        record.ManufacturerId = manufacturerId;
        record.Description = description;
        record.SerialNumber = serial;
        read = FT_EE_Read(handle, &record) == FT_OK;
        vid = record.VendorId;
        pid = record.ProductId;
    }

    // Why the board cannot be named in a record, or nullptr: a test of a
    // board nobody can trace is not run.
    const char* Unnamed() const
    {
        if (!read)
            return "the board's EEPROM could not be read";
        if (varnel::CleanText(varnel::TakeText(serial)).empty())
            return "the board has no serial number";
        return nullptr;
    }

    // Into the shared buffers, as a read-back puts them: the log row names this board.
    void Publish() const
    {
        const std::pair<char*, const char*> texts[] = {{ManufacturerText, manufacturer},
                                                       {ManufacturerIdText, manufacturerId},
                                                       {DescriptionText, description},
                                                       {SerialNumberText, serial}};
        for (const auto& [shared, own] : texts)
            varnel::CopyText(shared, FT_TEXT_BUFFER_SIZE, varnel::CleanText(varnel::TakeText(own)));
    }
};

}  // namespace

bool TSDIAppForm::Test()
{
    TestNotRunReason.clear();
    TestPortNotOpened = false;
    TTestBM bench(ComPortName, DeviceIndex);
    repaint();

    MessageLine = "Initialize test";
    // The station could not run the test: no check runs, and it says nothing
    // about the board.
    auto notRun = [&](const std::string& reason) {
        TestNotRunReason = reason;
        MessageLine += "... ERROR";
        PostMessageLine();
        return false;
    };
    if (!bench.IsReady()) {
        ResultFlags.OpenFailed = 1;
        TestPortNotOpened = bench.ComHandle == INVALID_HANDLE_VALUE;
        return notRun(TestPortNotOpened ? ComPortName + " could not be opened" : "the board could not be opened");
    }
    ResultFlags.OpenFailed = 0;
    noteBoardChip(bench.UsbDev->Handle);
    // Read before any pump of the test, published after the last one: a
    // profile loaded or a device read meanwhile does not change the row.
    const TestedBoard tested(bench.UsbDev->Handle);
    if (const char* unnamed = tested.Unnamed())
        return notRun(unnamed);
    noteBoardIds(tested.vid, tested.pid);
    StatusBar->SetPanelText("Test Initialized");
    setBanner("Test Initialized", BannerColor::Lime);
    MessageLine += "... OK";
    PostMessageLine();

    bench.ClearComLines();

    int errorCount = 0;
    // Every check runs, whatever failed before it.
    auto step = [&](const char* text, auto check) {
        MessageLine = text;
        const std::int64_t started = varnel::CurrentClock().MonotonicNs();
        const bool passed = check();
        addResultStep(text, passed, (varnel::CurrentClock().MonotonicNs() - started) / 1000000);
        MessageLine += passed ? "... OK" : "... ERROR";
        PostMessageLine();
        if (!passed)
            ++errorCount;
        return passed;
    };

    // A flag ends at 1 only when both of its steps passed in this test.
    auto pair = [&](std::uint8_t& flag, const char* on, auto onCheck, const char* off, auto offCheck) {
        flag = step(on, onCheck) ? 1 : 0;
        if (!step(off, offCheck))
            flag = 0;
    };

    // Device outputs, seen at the COM port.
    pair(
        ResultFlags.DtrOk,
        "Activate DTR", [&] { bench.SetUsbDtr(); return (bench.WaitComModemStatus() & MS_DSR_ON) != 0; },
        "Deactivate DTR", [&] { bench.ClearUsbDtr(); return (bench.WaitComModemStatus() & MS_DSR_ON) == 0; });
    pair(
        ResultFlags.RtsOk,
        "Activate RTS", [&] { bench.SetUsbRts(); return (bench.WaitComModemStatus() & MS_CTS_ON) != 0; },
        "Deactivate RTS", [&] { bench.ClearUsbRts(); return (bench.WaitComModemStatus() & MS_CTS_ON) == 0; });

    // Device inputs, driven from the COM port.
    pair(
        ResultFlags.CtsOk,
        "Activate CTS", [&] { bench.SetComRts(); return (bench.WaitUsbModemStatus() & FT_MODEM_STATUS_CTS) != 0; },
        "Deactivate CTS", [&] { bench.ClearComRts(); return (bench.WaitUsbModemStatus() & FT_MODEM_STATUS_CTS) == 0; });
    pair(
        ResultFlags.DsrOk,
        "Activate DSR", [&] { bench.SetComDtr(); return (bench.WaitUsbModemStatus() & FT_MODEM_STATUS_DSR) != 0; },
        "Deactivate DSR", [&] { bench.ClearComDtr(); return (bench.WaitUsbModemStatus() & FT_MODEM_STATUS_DSR) == 0; });

    // Data both ways; the device-to-port direction sends the pattern the
    // port-to-device direction filled, so it runs only after that passed.
    unsigned char pattern[256] = {};
    unsigned char received[256] = {};
    auto exchange = [&](DWORD n) {
        const bool passed = bench.CheckComToUsb(pattern, received, n) && bench.CheckUsbToCom(pattern, received, n);
        Sleep(50);
        return passed;
    };

    pair(ResultFlags.RxTx300Ok, "Rx at 300 Baud", [&] { return bench.SetSpeed300(); },
         "Tx at 300 Baud", [&] { return exchange(16); });
    pair(ResultFlags.RxTx115200Ok, "Rx at 115200 Baud", [&] { return bench.SetSpeed115200(); },
         "Tx at 115200 Baud", [&] { return exchange(256); });

    // The bench did open. A read-back let through by a pump above (the pass
    // after a programming) fails to open the device the bench holds and sets
    // the flag; the verdict must not turn into "COM port error" for that.
    ResultFlags.OpenFailed = 0;
    tested.Publish();

    // The bench's destruction lowers the port's RTS and DTR and closes both ends.
    return errorCount == 0;
}

void TSDIAppForm::ProgramBitBtnClick(QObject*)
{
    // A click let through by a pump inside a running operation is ignored.
    OperationGuard guard(*this);
    if (!guard.Acquired())
        return;

    setBanner("", bannerTextColor());  // black background, empty, colour kept
    beginResult();

    if (Test()) {
        WriteLogRow(true, true);
        storeResult(Outcome::Pass, true);
        StatusBar->SetPanelText("Test finished without errors");
        StatusBar2->SetPanelText("");
        setBanner("Test passed", BannerColor::Lime);
    } else if (!TestNotRunReason.empty()) {
        // Not the board's fault: no log row, whose TEST column knows only
        // PASS and FAIL, and a banner that no operator takes for a bad board.
        storeResult(Outcome::Error, true);
        StatusBar->SetPanelText(ResultFlags.OpenFailed == 1 ? "COM port error" : "Error reading EEPROM");
        StatusBar2->SetPanelText("");
        setBanner("Test not run: " + TestNotRunReason, BannerColor::Yellow);
    } else {
        WriteLogRow(false, true);
        storeResult(Outcome::Fail, true);
        StatusBar->SetPanelText("Test finished with errors");
        StatusBar2->SetPanelText("");
        setBanner("Test failed", BannerColor::Red);
    }

    processMessages();
    // Discovery may have disabled the button while the test pumped messages.
    if (ProgramBitBtn->isEnabled())
        ProgramBitBtn->setFocus();
}
