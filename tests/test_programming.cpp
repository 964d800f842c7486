// EEPROM programming on the simulated bench: serial numbers, every outcome
// of "Write EEPROM", the log row and the read-back that follows.
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "sim/SimBench.h"
#include "support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::StationTest;
using testsupport::WriteFile;
using varnel::sim::Bench;
using varnel::sim::BoardConfig;

namespace {

// 2009-05-21 09:05:07 UTC: its six lowest base-36 digits are KJZL8J.
constexpr std::int64_t kNow = 1242896707;

// Each text differs from those the default profile writes, so a check can tell a programmed board
// from an untouched one.
BoardConfig UsedBoard()
{
    BoardConfig c;
    c.eeprom.manufacturer = "Old Maker";
    c.eeprom.manufacturerId = "OM";
    c.eeprom.description = "Old Board";
    c.eeprom.serialNumber = "OLD0001";
    return c;
}

class ProgrammingTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
    }

    std::string Log() const { return dir + "FTDI_TestLog.log"; }

    // Ticks the box each time because a click uses the tick up, whatever its outcome. waitForSlot
    // returns once the work started by the click is over, so callers may check results directly.
    void Program()
    {
        form->CheckBox2->setChecked(true);
        form->write->click();
        form->waitForSlot();
    }

    // The list of calls grows for as long as the board is plugged, the start-up read included.
    // Tests that care about one click take the count before it and compare.
    std::size_t CallCount(int board, const std::string& name) const
    {
        const auto& calls = bench.Board(board).calls;
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }

    std::string Status(TStatusBar* bar) const { return bar->PanelText().toStdString(); }
    std::string Banner() const { return form->Panel1->text().toStdString(); }

    Bench bench;
};

}  // namespace

TEST_F(ProgrammingTest, SerialNumberIsTheIdAndSixBase36DigitsOfTheTime)
{
    struct Case {
        std::int64_t time;
        const char* id;
        const char* serial;
    };
    // 36 is "10" in base 36, padded with zeros to 000010. The digits wrap at 36^6: 2176782335
    // gives ZZZZZZ, one second more gives 000000, and 4294967295 leaves 2118184959, which is
    // Z141Z3.
    const Case cases[] = {
        {36, "FT", "FT000010"},
        {37, "FT", "FT000011"},
        {kNow, "FT", "FTKJZL8J"},
        {kNow, "", "KJZL8J"},
        {kNow, "ABCD", "ABCDKJZL8J"},
        {2176782335 /* 36^6 - 1 */, "FT", "FTZZZZZZ"},
        {2176782336 /* 36^6 */, "FT", "FT000000"},
        {4294967295 /* last unsigned 32-bit second */, "FT", "FTZ141Z3"},
    };
    TSDIAppForm& f = MakeForm();
    // If MakeSerialNumber failed to end its string, the x's would show up behind the new serial.
    // The last byte of the buffer is left alone.
    std::memset(SerialNumberText, 'x', FT_TEXT_BUFFER_SIZE - 1);  // a long read-back left there
    for (const Case& c : cases) {
        clock->SetUnixTime(c.time);
        std::strcpy(ManufacturerIdText, c.id);
        f.MakeSerialNumber();
        EXPECT_STREQ(SerialNumberText, c.serial) << c.time;
        // Compares addresses, not texts: the structure handed to the driver must point at the
        // shared buffer, or it would carry some other serial.
        EXPECT_EQ(ProgramData.SerialNumber, SerialNumberText);
    }
}

TEST_F(ProgrammingTest, EveryOutcomeOfWriteEeprom)
{
    // What goes wrong at the board: the open is refused, or the open works and the write fails.
    // The two differ in status, flags and log row.
    enum class Fault { None, HeldElsewhere, ProgramFails };
    struct Case {
        const char* name;
        bool ticked;
        Fault fault;
        std::string memo;  // the line the click adds
        std::string status, status2, banner;
        QColor colour;
        std::string row;  // log row from its TEST column on; empty: none
        // The flags expected after the click. An eepromOk of 7 means that the click must leave the
        // flag as the test set it.
        std::uint8_t openFailed, eepromOk, justProgrammed;
        const char* deviceSerial;
    };
    const std::string started = "Read EEPROM";  // status words left by the start-up read
    const std::string ok = "Programming EEPROM... OK";
    const std::string error = "Programming EEPROM... ERROR";
    const Case cases[] = {
        {"box not ticked", false, Fault::None, "Click EEPROM box to enable EEPROM programming", started,
         "Reading EEPROM... OK", "Reading EEPROM.. OK", BannerColor::Lime, "", 0, 7, 0, "OLD0001"},
        {"device not opened", true, Fault::HeldElsewhere, error, "COM port error", "", "Programming failed",
         BannerColor::Red, "", 1, 7, 0, "OLD0001"},
        {"programming failed", true, Fault::ProgramFails, error, "Program Started", "", "Programming failed",
         BannerColor::Red,
         "FAIL  FTDI                0403  6001  USB Serial Converter               X       NA   NA   NA   NA   NA"
         "       NA ",
         0, 0, 0, "OLD0001"},
        {"programmed", true, Fault::None, ok, ok, ok, "Programming EEPROM", BannerColor::Lime,
         "PASS  FTDI                0403  6001  USB Serial Converter               OK      NA   NA   NA   NA   NA"
         "       NA ",
         0, 1, 1, "FTKJZL8J"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window goes first, so nothing of it is still working with the shared data or the
        // boards when these are cleared.
        form.reset();
        resetModuleData();
        for (int id : bench.PluggedBoards())
            bench.Unplug(id);
        std::remove(Log().c_str());
        // A fresh station: its results store would keep the serials of the cases before.
        QDir(QString::fromStdString(dir)).removeRecursively();
        // Made again because the settings, the log and the results store are all kept in this
        // folder.
        QDir().mkpath(QString::fromStdString(dir));
        const int id = bench.Plug(UsedBoard());
        TSDIAppForm& f = MakeForm();
        // Taken after the start-up read, so the comparison below covers exactly what the click
        // adds.
        const std::vector<std::string> before = MemoLines();
        // A value that programming does not produce itself: a failed write sets 0 and a good one
        // 1, while an unticked box or a refused open leaves the 7.
        ResultFlags.EepromOk = 7;  // shows whether programming wrote it
        // Set only after MakeForm: the start-up read must succeed first, since the cases expect
        // its texts in the status bars.
        bench.Faults(id).heldElsewhere = c.fault == Fault::HeldElsewhere;
        bench.Faults(id).eeProgramFails = c.fault == Fault::ProgramFails;
        const std::size_t opens = CallCount(id, "FT_Open");

        f.CheckBox2->setChecked(c.ticked);
        f.write->click();
        f.waitForSlot();

        std::vector<std::string> memo = before;
        memo.push_back(c.memo);
        EXPECT_EQ(MemoLines(), memo);
        EXPECT_EQ(Status(f.StatusBar), c.status);
        EXPECT_EQ(Status(f.StatusBar2), c.status2);
        EXPECT_EQ(Banner(), c.banner);
        EXPECT_EQ(f.bannerTextColor(), c.colour);
        EXPECT_FALSE(f.CheckBox2->isChecked());
        EXPECT_EQ(ResultFlags.OpenFailed, c.openFailed);
        EXPECT_EQ(ResultFlags.EepromOk, c.eepromOk);
        EXPECT_EQ(f.JustProgrammed, c.justProgrammed);
        // Read from the simulated chip, not from the window: after a failure the old serial must
        // still be there, although the log row names the new one.
        EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, c.deviceSerial);
        // No row is written for a click without a tick, nor for a board that could not be opened.
        if (c.row.empty()) {
            EXPECT_FALSE(FileExists(Log()));
        } else {
            const std::vector<std::string> rows = LogRows();
            ASSERT_EQ(rows.size(), 1u);
            // The date and time have no leading zeros: 09:05:07 is written 9:5:7. The serial is
            // the one made for this attempt, even in a FAIL row whose board still holds OLD0001.
            EXPECT_EQ(rows[0], "2009-5-21,9:5:7     FTKJZL8J  " + c.row);
        }
        // Opens and closes must also balance. A good programming opens twice, and one of the two
        // handles ends in the port reset instead of FT_Close. A refused open yields no handle to
        // close, which is the 1 added for HeldElsewhere.
        if (!c.ticked)
            EXPECT_EQ(CallCount(id, "FT_Open"), opens) << "no D2XX call";
        else  // a programmed board is opened again where it is back from its port reset
            EXPECT_EQ(CallCount(id, "FT_Open") - opens, c.justProgrammed ? 2u : 1u);
        // The port reset closes the handle it takes.
        EXPECT_EQ(CallCount(id, "FT_Open"), CallCount(id, "FT_Close") + CallCount(id, "FT_CyclePort") +
                                                (c.fault == Fault::HeldElsewhere ? 1 : 0));
    }
}

TEST_F(ProgrammingTest, ARefusedProfileShowsWhyInTheErrorLine)
{
    struct Case {
        const char* lines;  // of section FTDI
        const char* reason;
    };
    const Case cases[] = {
        {"MaxPower=9999\r\n", "MaxPower 9999 mA is above the 500 mA a USB device may draw"},
        {"Cbus0=99\r\n", "Cbus0 value 99 is not a function of the pin (0-12)"},
        {"VID=0\r\n", "VID 0 is not an ID a board can be found by"},
        {"PID=$0000\r\n", "PID 0 is not an ID a board can be found by"},
    };
    // One board and one window serve all the cases, so a refusal must leave the station able to
    // take the next click.
    const int id = bench.Plug(UsedBoard());
    MakeForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // The window is already open here. The reasons expected below can appear only if the click
        // reads the profile from disk again.
        WriteFile(dir + "default.ini", std::string("[FTDI]\r\n") + c.lines);
        clock->AdvanceMs(1000);  // a serial of its own
        Program();
        EXPECT_EQ(MemoLines().back(), std::string("Programming EEPROM... ERROR: ") + c.reason);
        EXPECT_EQ(Banner(), "Programming failed");
        EXPECT_EQ(ResultFlags.EepromOk, 0);
        EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "OLD0001") << "nothing programmed";
        const std::string row = LogRows().back();
        EXPECT_EQ(row.substr(30, 4), "FAIL");
        // Column 103 holds the EEPROM result: 30 for time and serial, 6 for the verdict, 20 for
        // the maker, 6 for each of the two IDs and 35 for the description.
        EXPECT_EQ(row.substr(103, 2), "X ");
    }
    // A profile the chip takes gives the plain verdict again.
    WriteFile(dir + "default.ini", "[FTDI]\r\n");
    clock->AdvanceMs(1000);
    Program();
    EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
}

TEST_F(ProgrammingTest, TheNextPassReadsTheProgrammedBoardBack)
{
    const int id = bench.Plug(UsedBoard());
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(f.SerLabel->text().toStdString(), "OLD0001");
    Program();
    EXPECT_EQ(f.SerLabel->text().toStdString(), "OLD0001") << "shown only after the next pass";
    f.Memo1->clear();

    // The tick is called by hand, so the test does not depend on real time. The pass may go on
    // after the call returns, hence the wait before the checks.
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Reading EEPROM... OK"}) << "no added or removed line";
    EXPECT_EQ(f.ManuLabel->text().toStdString(), "FTDI");
    EXPECT_EQ(f.DescLabel->text().toStdString(), "USB Serial Converter");
    EXPECT_EQ(f.DevIdLabel->text().toStdString(), "FT");
    EXPECT_EQ(f.SerLabel->text().toStdString(), "FTKJZL8J");
    EXPECT_EQ(f.ComboBox1->Text().toStdString(), "USB Serial Converter (FTKJZL8J) at " + bench.Board(id).location);
    // The pass uses the flag up; that is why the second tick below reads nothing and adds no line.
    EXPECT_EQ(f.JustProgrammed, 0);
    EXPECT_EQ(bench.Board(id).config.eeprom.data.Cbus4, 5);

    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();  // the forced pass happens once
    EXPECT_EQ(MemoLines().size(), 1u);

    // A second click without a new tick only adds the reminder.
    const std::size_t programs = CallCount(id, "FT_EE_Program");
    f.write->click();
    f.waitForSlot();
    EXPECT_EQ(MemoLines().back(), "Click EEPROM box to enable EEPROM programming");
    EXPECT_EQ(MemoLines().size(), 2u);
    // Without a tick the driver's write is not called, and the log keeps its single row.
    EXPECT_EQ(CallCount(id, "FT_EE_Program"), programs);
    EXPECT_EQ(LogRows().size(), 1u);
}

TEST_F(ProgrammingTest, NoTwoProgrammingsOfARunShareASerial)
{
    const int id = bench.Plug(UsedBoard());
    TSDIAppForm& f = MakeForm();
    Program();
    EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "FTKJZL8J");

    Program();  // same second: the serial ledger gives the next second's serial at once
    EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "FTKJZL8K");
    // The ledger moves the serial on, not the clock.
    EXPECT_EQ(varnel::CurrentClock().UnixTime(), kNow);

    // This second's own serial would be FTKJZL8K, which the second programming has already used,
    // so it gets the next one, FTKJZL8L.
    clock->SetUnixTime(kNow + 1);
    Program();  // that second's serial is taken: the one after it
    EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "FTKJZL8L");
    clock->SetUnixTime(kNow + 6);
    Program();  // a later second: its own serial
    // J is digit 19, and six seconds later the last digit is 25, which is P. The ledger skips only
    // serials that were used, so it does not run on from L to M.
    EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "FTKJZL8P");
    EXPECT_EQ(varnel::CurrentClock().UnixTime(), kNow + 6);

    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].substr(0, 30), "2009-5-21,9:5:7     FTKJZL8J  ");
    // The row keeps the true time of the click. Its serial is one second ahead of it, so a serial
    // cannot be turned back into the exact time of programming.
    EXPECT_EQ(rows[1].substr(0, 30), "2009-5-21,9:5:7     FTKJZL8K  ");
    EXPECT_EQ(rows[2].substr(0, 30), "2009-5-21,9:5:8     FTKJZL8L  ");
    EXPECT_EQ(rows[3].substr(0, 30), "2009-5-21,9:5:13    FTKJZL8P  ");
    // Still set after four programmings, because no timer pass has run to clear it.
    EXPECT_EQ(f.JustProgrammed, 1);
}

TEST_F(ProgrammingTest, TheProfileOnDiskIsProgrammedAsEdited)
{
    WriteFile(dir + "default.ini", "[FTDI]\r\nManufacturerString=First\r\n");
    const int id = bench.Plug(UsedBoard());
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(f.ManuLabel1->text().toStdString(), "First");

    WriteFile(dir + "default.ini",
              "[FTDI]\r\nManufacturerString=Second Maker\r\nManufacturerID=\r\nProductDescription=Edited Board\r\n"
              "VID=0x0404\r\nPID=$FA3C\r\nSerial=NEVER\r\nCbus4=9\r\n");
    Program();
    const varnel::sim::EepromContents& e = bench.Board(id).config.eeprom;
    EXPECT_EQ(e.manufacturer, "Second Maker");
    // An empty value in the profile stays empty and is not replaced by a default. The serial below
    // therefore has no prefix, only its six digits.
    EXPECT_EQ(e.manufacturerId, "");
    EXPECT_EQ(e.description, "Edited Board");
    EXPECT_EQ(e.serialNumber, "KJZL8J") << "the profile's Serial never reaches a device";
    // The profile writes one ID with 0x and the other with $; both are read as hexadecimal.
    EXPECT_EQ(e.data.VendorId, 0x0404);
    EXPECT_EQ(e.data.ProductId, 0xFA3C);
    EXPECT_EQ(e.data.Cbus4, 9);
    // The marks by which the D2XX library knows the structure and its version. They must be set
    // even though the profile has no key for them.
    EXPECT_EQ(e.data.Signature2, 0xFFFFFFFFu);
    EXPECT_EQ(e.data.Version, 2u);
    EXPECT_EQ(f.ManuLabel1->text().toStdString(), "First") << "the loaded column is not refreshed";
    // The 85 characters run from the serial at column 20 to the end of the OK at column 103. The
    // IDs are printed in lower case, so FA3C appears as fa3c.
    EXPECT_EQ(LogRows().at(0).substr(20, 85),
              "KJZL8J    PASS  Second Maker        0404  fa3c  Edited Board                       OK");
}

TEST_F(ProgrammingTest, AnUnwritableLogKeepsTheVerdict)
{
    const int id = bench.Plug(UsedBoard());
    TSDIAppForm& f = MakeForm();
    // The folder "gone" does not exist and the station does not create it, so each attempt to
    // write the log fails.
    LogPath = dir + "gone/FTDI_TestLog.log";
    const std::size_t lines = MemoLines().size();
    Program();
    const std::string miss = "Log row not written: " + LogPath;
    const std::vector<std::string> memo = MemoLines();
    ASSERT_EQ(memo.size(), lines + 3);
    // The verdict first, the warnings (header and row) after it. The record
    // is stored all the same: the store is the station's, not the log's folder's.
    EXPECT_EQ(std::vector<std::string>(memo.begin() + static_cast<long>(lines), memo.end()),
              (std::vector<std::string>{"Programming EEPROM... OK", miss, miss}));
    EXPECT_TRUE(FileExists(dir + "varnel-results.sqlite"));
    EXPECT_EQ(Banner(), "Programming EEPROM");
    EXPECT_EQ(f.bannerTextColor(), BannerColor::Lime);
    // The warnings go to the memo only; status bar and banner keep the verdict on the board.
    EXPECT_EQ(Status(f.StatusBar), "Programming EEPROM... OK");
    EXPECT_EQ(bench.Board(id).config.eeprom.serialNumber, "FTKJZL8J");
    EXPECT_FALSE(FileExists(LogPath));

    // A failed programming: its verdict line, then the row's warning.
    bench.Faults(id).eeProgramFails = true;
    Program();
    const std::vector<std::string> after = MemoLines();
    // Guards the step back of two from the end. The last two lines being verdict and warning also
    // shows that this time the miss is reported once, not twice.
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(after.end() - 2, after.end()),
              (std::vector<std::string>{"Programming EEPROM... ERROR", miss}));
}

TEST_F(ProgrammingTest, ClicksLetThroughDuringAProgrammingAreIgnored)
{
    const int id = bench.Plug(UsedBoard());
    TSDIAppForm& f = MakeForm();
    const std::size_t reads = CallCount(id, "FT_EE_Read");
    int nested = 0;
    // A timer of 0 ms fires as soon as events are processed, which happens inside Program() while
    // the programming is under way. That puts both clicks in the middle of it.
    QTimer::singleShot(0, &f, [&] {
        ++nested;
        f.write->click();
        f.read->click();
    });
    Program();
    // Without this check the test would pass even if the timer had never fired and no click had
    // been tried.
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(CallCount(id, "FT_EE_Program"), 1u);
    EXPECT_EQ(CallCount(id, "FT_EE_Read"), reads + 2) << "the programming's own two read-backs, no click's";
    EXPECT_EQ(LogRows().size(), 1u);
    EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
}

TEST_F(ProgrammingTest, APassDuringProgrammingWaitsAndTheRowCarriesTheProgrammedTexts)
{
    const int first = bench.Plug(UsedBoard());
    // A serial of its own makes it visible if this board's texts get into the row of the first
    // one.
    BoardConfig other = UsedBoard();
    other.eeprom.serialNumber = "OTHER01";
    bench.Plug(other);
    TSDIAppForm& f = MakeForm();
    f.ComboBox1->setCurrentIndex(0);
    // The handler is called directly so that the choice is taken up before the wait; the check of
    // DeviceIndex then makes sure that board 0 is the one to be programmed.
    f.ComboBox1Change(f.ComboBox1);
    f.waitForDiscovery();
    ASSERT_EQ(f.DeviceIndex, 0);
    f.Memo1->clear();

    // A tick gets through the pump that posts the verdict line: its forced
    // refill would read both boards, the other one last, into the texts the
    // row prints. It waits for the first pass after the programming instead.
    QTimer::singleShot(0, &f, [&] { QTimer::singleShot(0, &f, [&] { f.Timer1Timer(f.Timer1); }); });
    Program();
    // No "Reading EEPROM" line yet: the tick came during the programming and its pass was held
    // back.
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Programming EEPROM... OK"}));
    EXPECT_EQ(bench.Board(first).config.eeprom.serialNumber, "FTKJZL8J");
    ASSERT_EQ(LogRows().size(), 1u);
    EXPECT_EQ(LogRows()[0].substr(20, 10), "FTKJZL8J  ");
    EXPECT_EQ(Status(f.StatusBar), "Programming EEPROM... OK");
    // The held-back tick must not use up the flag, or the new contents would not be read by the
    // next pass.
    EXPECT_EQ(f.JustProgrammed, 1);

    f.waitForDiscovery();  // the tick's pass, if it is still under way
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    // One reading line for each of the two boards: the forced pass reads them both, and does so
    // once.
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"Programming EEPROM... OK", "Reading EEPROM... OK",
                                                     "Reading EEPROM... OK"}));
    // The board picked stays selected and is read last: the texts are its own.
    EXPECT_STREQ(SerialNumberText, "FTKJZL8J");
    EXPECT_EQ(f.DeviceIndex, 0);
    EXPECT_EQ(f.JustProgrammed, 0);
}
