// The Test button on the simulated fixture: what the operator sees and what
// is logged for each fixture condition.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "results/queries.h"
#include "results/store.h"
#include "sim/SimBench.h"
#include "support.h"

using varnel::sim::Bench;
using varnel::sim::Link;
using varnel::sim::LinkFault;

namespace {

constexpr int kPort = 3;

const char* const kSteps[12] = {
    "Activate DTR",   "Deactivate DTR",    "Activate RTS",   "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS",    "Activate DSR",   "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud",    "Rx at 115200 Baud", "Tx at 115200 Baud",
};

// Marks of the six check columns: DTR, RTS, CTS, DSR, RxTx300, RxTx115200.
using Marks = std::array<bool, 6>;
constexpr Marks kAllOk{true, true, true, true, true, true};

// The default board's texts as a row shows them (the station's profile IDs).
struct EepromLike {
    std::string manufacturer = varnel::sim::EepromContents::DefaultProfile().manufacturer;
    std::string description = varnel::sim::EepromContents::DefaultProfile().description;
    std::string ids = "0403  6001";
};

std::array<std::uint8_t, 6> CheckFlags()
{
    return {ResultFlags.DtrOk, ResultFlags.RtsOk,     ResultFlags.CtsOk,
            ResultFlags.DsrOk, ResultFlags.RxTx300Ok, ResultFlags.RxTx115200Ok};
}

// The bench's serial driver with one switch: the time-outs that follow line
// settings at the given rate are refused, while those settings take.
struct RefusingSerial : varnel::ForwardingSerialDriver {
    using ForwardingSerialDriver::ForwardingSerialDriver;
    BOOL SetCommState(HANDLE h, const DCB* d) override
    {
        lastBaud = d ? d->BaudRate : 0;
        return m_inner->SetCommState(h, d);
    }
    BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t) override
    {
        if (refuseTimeoutsAtBaud != 0 && lastBaud == refuseTimeoutsAtBaud)
            return FALSE;
        return m_inner->SetCommTimeouts(h, t);
    }

    DWORD refuseTimeoutsAtBaud = 0;  // 0: none refused
    DWORD lastBaud = 0;
};

// The records of the results store in folder, newest first.
QList<varnel::results::ResultRecord> StoredRecords(const std::string& folder)
{
    varnel::results::ResultStore store(QString::fromStdString(folder));
    varnel::results::ResultQueries q(store.ConnectionName());
    varnel::results::RecordFilter all;
    all.limit = 100;
    return q.Records(all, true).value_or(QList<varnel::results::ResultRecord>{});
}

struct TestSequenceTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        serial = std::make_shared<RefusingSerial>(bench.SerialDriver());
        varnel::InstallSerialDriver(serial);
        board = bench.Plug();
        bench.PlaceInFixture(board, kPort);
        MakeForm();
        form->ComPortName = "COM" + std::to_string(kPort);
        form->DeviceModel = "RX-40";
        form->applyModelGating();
        DWORD count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, 1u);
    }

    // Clicks "Test" and returns the message-area lines the click added.
    std::vector<std::string> ClickTest()
    {
        const size_t before = MemoLines().size();
        form->ProgramBitBtnClick(form->ProgramBitBtn);
        form->waitForSlot();
        std::vector<std::string> lines = MemoLines();
        return {lines.begin() + static_cast<long>(before), lines.end()};
    }

    std::string StatusWords() const { return form->StatusBar->PanelText().toStdString(); }
    std::string ProgressBar() const { return form->StatusBar2->PanelText().toStdString(); }
    std::string Banner() const { return form->Panel1->text().toStdString(); }

    // What a test row holds from its SERIAL column on, with the date left out.
    static std::string RowAfterDate(const std::string& serial, bool passed, const Marks& marks)
    {
        auto pad = [](std::string t, std::size_t w) { return t.size() < w ? t + std::string(w - t.size(), ' ') : t; };
        const EepromLike e;
        std::string row = pad(serial, 10) + pad(passed ? "PASS" : "FAIL", 6) + pad(e.manufacturer, 20) +
                          pad(e.ids, 12) + pad(e.description, 35) + pad("NA", 8);
        const std::size_t widths[6] = {5, 5, 5, 5, 9, 3};
        for (int i = 0; i < 6; ++i)
            row += pad(marks[i] ? "OK" : "X", widths[i]);
        return row;
    }

    // The discovery timer, ticking once a second of bench time at the pumps of
    // an operation (the window's own timer is stopped in tests).
    void RunDiscoveryTicks(QTimer& timer)
    {
        nextTickMs = bench.NowMs() + 1000;
        timer.setInterval(0);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            if (bench.NowMs() >= nextTickMs) {
                nextTickMs += 1000;
                form->Timer1Timer(form->Timer1);
                form->waitForDiscovery();
            }
        });
        timer.start();
    }

    static std::vector<std::string> ExpectedLines(const std::vector<std::string>& failing)
    {
        std::vector<std::string> lines{"Initialize test... OK"};
        for (const char* step : kSteps) {
            const bool fails = std::find(failing.begin(), failing.end(), step) != failing.end();
            lines.push_back(std::string(step) + (fails ? "... ERROR" : "... OK"));
        }
        return lines;
    }

    Bench bench;
    std::shared_ptr<RefusingSerial> serial;
    int board = -1;
    std::int64_t nextTickMs = 0;
};

struct FixtureCase {
    const char* what;
    std::function<void(Bench&, int board)> fault;
    std::vector<std::string> failing;  // steps that end in "... ERROR"
    Marks marks;
    // The lines after the twelve: the figures a failing board's checks leave past their limits.
    std::vector<std::string> figures = {};
    // Called with each line as the test posts it: the operator flipping a
    // switch of the bench mid-test.
    std::function<void(Bench&, const std::string& line)> onLine = {};
};

}  // namespace

TEST_F(TestSequenceTest, FixtureConditionsGiveTheirLinesVerdictAndMarks)
{
    auto link = [](Link l, LinkFault f) {
        return [=](Bench& b, int) { b.Fixture().links[static_cast<int>(l)] = f; };
    };
    const FixtureCase cases[] = {
        {"good board", [](Bench&, int) {}, {}, kAllOk},
        {"DTR stuck active", link(Link::DeviceDtrToPortDsr, LinkFault::StuckActive), {"Deactivate DTR"},
         {false, true, true, true, true, true}, {"line_dtr_missed 1 exceeds limit 0"}},
        {"DTR open", link(Link::DeviceDtrToPortDsr, LinkFault::Open), {"Activate DTR"},
         {false, true, true, true, true, true}, {"line_dtr_missed 1 exceeds limit 0"}},
        {"RTS open", link(Link::DeviceRtsToPortCts, LinkFault::Open), {"Activate RTS"},
         {true, false, true, true, true, true}, {"line_rts_missed 1 exceeds limit 0"}},
        // The device may send only with CTS and DSR seen: both data steps fail too.
        {"CTS open", link(Link::PortRtsToDeviceCts, LinkFault::Open),
         {"Activate CTS", "Tx at 300 Baud", "Tx at 115200 Baud"}, {true, true, false, true, false, false},
         {"line_cts_missed 1 exceeds limit 0"}},
        {"DSR open", link(Link::PortDtrToDeviceDsr, LinkFault::Open),
         {"Activate DSR", "Tx at 300 Baud", "Tx at 115200 Baud"}, {true, true, true, false, false, false},
         {"line_dsr_missed 1 exceeds limit 0"}},
        // 80 ms behind the port: both reads 50 ms after a change see the old state. The
        // speed set-up raises the port's DTR long before the device sends, so the data pass.
        // The first read after the deactivation still shows the line off (it has
        // not yet come on): one of the two changes counts as seen.
        {"slow DSR line", link(Link::PortDtrToDeviceDsr, LinkFault::Slow), {"Activate DSR", "Deactivate DSR"},
         {true, true, true, false, true, true}, {"line_dsr_missed 1 exceeds limit 0"}},
        // Bytes are counted per direction from the fixture's placement: the
        // first 16 towards the device go at 300 baud, the next 256 at 115200.
        // The device-to-port direction, skipped at 115200, meets the byte in the figures' burst.
        {"one byte changed", [](Bench& b, int) { b.Fixture().changeByteAt = 16 + 200; }, {"Tx at 115200 Baud"},
         {true, true, true, true, true, false}, {"bit_errors 2 bits exceeds limit 0 bits"}},
        {"300-baud exchange fails, rest passes", [](Bench& b, int) { b.Fixture().changeByteAt = 5; },
         {"Tx at 300 Baud"}, {true, true, true, true, false, true}, {"bit_errors 1 bits exceeds limit 0 bits"},
         [](Bench& b, const std::string& line) {
             if (line.rfind("Tx at 300 Baud", 0) == 0)
                 b.Fixture().changeByteAt = -1;
         }},
        // The figures' burst of 2048 bytes from the device brings its first 15.
        {"device returns 15 of 16 bytes", [](Bench& b, int) { b.Fixture().dropAfterBytes = 15; },
         {"Tx at 300 Baud", "Tx at 115200 Baud"}, {true, true, true, true, false, false},
         {"bytes_lost 2033 exceeds limit 0"}},
        {"port to device cut", [](Bench& b, int) { b.Fixture().portToDeviceMissing = true; },
         {"Tx at 300 Baud", "Tx at 115200 Baud"}, {true, true, true, true, false, false}},
        {"device to port cut", [](Bench& b, int) { b.Fixture().deviceToPortMissing = true; },
         {"Tx at 300 Baud", "Tx at 115200 Baud"}, {true, true, true, true, false, false}},
        // A failed speed set-up does not skip the data: the port is at 300 baud
        // with the time-outs the last test left, so the exchange passes.
        {"port refuses the 300-baud time-outs", [this](Bench&, int) { serial->refuseTimeoutsAtBaud = 300; },
         {"Rx at 300 Baud"}, {true, true, true, true, false, true}},
    };
    for (const FixtureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case follows a passing board, so no mark can be left over.
        bench.Fixture() = {};
        serial->refuseTimeoutsAtBaud = 0;
        bench.PlaceInFixture(board, kPort);
        ClickTest();
        ASSERT_EQ(CheckFlags(), (std::array<std::uint8_t, 6>{1, 1, 1, 1, 1, 1}));

        bench.PlaceInFixture(board, kPort);
        c.fault(bench, board);
        const std::size_t rowsBefore = LogRows().size();
        // On the slot's thread as each line is posted: the test goes on
        // meanwhile, so a look at the window would come too late.
        QObject context;
        QObject::connect(
            &form->slot(), &FixtureSlot::line, &context,
            [&](const QString& line) {
                if (c.onLine)
                    c.onLine(bench, line.toStdString());
            },
            Qt::DirectConnection);
        const std::vector<std::string> lines = ClickTest();

        std::vector<std::string> expected = ExpectedLines(c.failing);
        expected.insert(expected.end(), c.figures.begin(), c.figures.end());
        EXPECT_EQ(lines, expected);
        const bool passed = c.failing.empty();
        EXPECT_EQ(StatusWords(), passed ? "Test finished without errors" : "Test finished with errors");
        EXPECT_EQ(ProgressBar(), "");
        EXPECT_EQ(Banner(), passed ? "Test passed" : "Test failed");
        EXPECT_EQ(form->bannerTextColor(), passed ? BannerColor::Lime : BannerColor::Red);
        EXPECT_EQ(ResultFlags.OpenFailed, 0);
        std::array<std::uint8_t, 6> expectedFlags{};
        for (int i = 0; i < 6; ++i)
            expectedFlags[i] = c.marks[i] ? 1 : 0;
        EXPECT_EQ(CheckFlags(), expectedFlags);
        const std::vector<std::string> rows = LogRows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        ASSERT_GE(rows.back().size(), 20u);
        EXPECT_EQ(rows.back().substr(20), RowAfterDate(bench.Board(board).config.eeprom.serialNumber, passed, c.marks));
        // Both ends are released and the port's lines are low again.
        EXPECT_FALSE(bench.Port(kPort).open);
        EXPECT_FALSE(bench.Port(kPort).rts);
        EXPECT_FALSE(bench.Port(kPort).dtr);
        EXPECT_FALSE(bench.Board(board).open);
    }
}

// The station could not run the test: not a bad board, so no FAIL anywhere.
TEST_F(TestSequenceTest, TestTheStationCannotRunEndsAtTheFirstStepAsAnError)
{
    struct Case {
        const char* what;
        std::function<void()> fault;
        const char* reason;
        const char* status;
    };
    const Case cases[] = {
        {"COM port absent", [&] { bench.SetPortExists(kPort, false); }, "COM3 could not be opened", "COM port error"},
        {"COM port taken", [&] { bench.SetPortHeldElsewhere(kPort, true); }, "COM3 could not be opened",
         "COM port error"},
        {"no device at the index", [&] { form->DeviceIndex = 1; }, "the board could not be opened", "COM port error"},
        {"device held by another program", [&] { bench.Faults(board).heldElsewhere = true; },
         "the board could not be opened", "COM port error"},
        // A board nobody could trace afterwards is not tested.
        {"EEPROM unreadable", [&] { bench.Faults(board).eeReadFails = true; }, "the board's EEPROM could not be read",
         "Error reading EEPROM"},
    };
    qsizetype errorsSoFar = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.SetPortExists(kPort, true);
        bench.SetPortHeldElsewhere(kPort, false);
        bench.Faults(board).heldElsewhere = false;
        bench.Faults(board).eeReadFails = false;
        form->DeviceIndex = 0;
        ClickTest();  // a passing board first: the failed open must not touch its marks
        ASSERT_EQ(ResultFlags.OpenFailed, 0);
        const std::size_t rowsBefore = LogRows().size();
        const qsizetype recordsBefore = StoredRecords(dir).size();

        c.fault();
        const std::vector<std::string> lines = ClickTest();
        EXPECT_EQ(lines, std::vector<std::string>{"Initialize test... ERROR"});
        EXPECT_EQ(StatusWords(), c.status);
        EXPECT_EQ(ProgressBar(), "");
        EXPECT_EQ(Banner(), std::string("Test not run: ") + c.reason);
        EXPECT_EQ(form->bannerTextColor(), BannerColor::Yellow);
        EXPECT_EQ(ResultFlags.OpenFailed, std::string(c.status) == "COM port error" ? 1 : 0);
        EXPECT_EQ(CheckFlags(), (std::array<std::uint8_t, 6>{1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(LogRows().size(), rowsBefore);
        // One record more, an ERROR (the virtual clock may give it the passing
        // test's time, so it is found by its verdict, not its place).
        const auto records = StoredRecords(dir);
        ASSERT_EQ(records.size(), recordsBefore + 1);
        QList<varnel::results::ResultRecord> errors;
        std::copy_if(records.begin(), records.end(), std::back_inserter(errors),
                     [](const auto& r) { return r.verdict == "ERROR"; });
        ASSERT_EQ(errors.size(), ++errorsSoFar);
        for (const auto& e : errors) {
            EXPECT_EQ(e.kind, "test");
            EXPECT_EQ(e.serial, "") << "no board named by another's texts";
            EXPECT_TRUE(e.steps.isEmpty());
            EXPECT_EQ(e.logRow, "");
        }
        EXPECT_FALSE(bench.Port(kPort).open);  // free for the next test
        EXPECT_FALSE(bench.Board(board).open);
    }
}

TEST_F(TestSequenceTest, ABoardWithoutASerialNumberIsNotPassed)
{
    bench.Unplug(board);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();
    varnel::sim::BoardConfig config;
    config.eeprom.serialNumber = "";
    board = bench.Plug(config);
    bench.PlaceInFixture(board, kPort);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();

    EXPECT_EQ(ClickTest(), std::vector<std::string>{"Initialize test... ERROR"});
    EXPECT_EQ(Banner(), "Test not run: the board has no serial number");
    EXPECT_TRUE(LogRows().empty());
    const auto records = StoredRecords(dir);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].verdict, "ERROR");
}

TEST_F(TestSequenceTest, RecordCarriesTheBoardsOwnIdsAndChipTheRowTheProfiles)
{
    bench.Unplug(board);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();
    varnel::sim::BoardConfig config;
    config.chipType = FT_DEVICE_2232C;
    config.eeprom.data.VendorId = 0x1234;
    config.eeprom.data.ProductId = 0x5678;
    board = bench.Plug(config);
    bench.PlaceInFixture(board, kPort);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();

    ClickTest();
    ASSERT_EQ(Banner(), "Test passed");
    const auto records = StoredRecords(dir);
    ASSERT_EQ(records.size(), 1);
    EXPECT_EQ(records[0].verdict, "PASS");
    EXPECT_EQ(records[0].vid, 0x1234);
    EXPECT_EQ(records[0].pid, 0x5678);
    EXPECT_EQ(records[0].chip, "FT2232C");
    EXPECT_EQ(records[0].serial.toStdString(), bench.Board(board).config.eeprom.serialNumber);
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(20), RowAfterDate(bench.Board(board).config.eeprom.serialNumber, true, kAllOk));
}

TEST_F(TestSequenceTest, ProgressIsShownWhileTheTestRuns)
{
    // Looks at the window as each posted line reaches it, and notes the
    // bench's time when the test posted it.
    struct Seen {
        std::string progress, words, banner;
        QColor colour;
    };
    std::vector<Seen> seen;
    std::vector<std::int64_t> postedMs;
    QObject context;
    QObject::connect(
        &form->slot(), &FixtureSlot::line, &context, [&] { postedMs.push_back(bench.NowMs()); },
        Qt::DirectConnection);
    // Queued after the window's own connection: it sees the line shown.
    QObject::connect(&form->slot(), &FixtureSlot::line, &context, [&] {
        seen.push_back({ProgressBar(), StatusWords(), Banner(), form->bannerTextColor()});
    });
    form->setBanner("Reading EEPROM.. OK", BannerColor::Red);
    const std::int64_t t0 = bench.NowMs();
    const std::vector<std::string> lines = ClickTest();

    ASSERT_EQ(lines, ExpectedLines({}));
    // One look per posted line, each showing that line.
    ASSERT_EQ(seen.size(), 13u);
    ASSERT_EQ(postedMs.size(), 13u);
    for (size_t i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].progress, lines[i]);
        EXPECT_EQ(seen[i].words, "Test Initialized");
        EXPECT_EQ(seen[i].banner, "Test Initialized");
        EXPECT_EQ(seen[i].colour, BannerColor::Lime);
    }
    // The whole test takes its stated waits and wire times (10 bits a byte), nothing more:
    //  8 status reads of 50 ms;
    //  300 baud: to the device the port's 520 ms write time-out ends the first write one
    //  byte short and the last byte follows; two status reads; 16 bytes back; 50 ms
    //  before the line;
    //  115200 baud: 256 bytes to the device; two status reads; the 50 ms pause (longer
    //  than the 22 ms the bytes need back); 50 ms before the line.
    const auto wire = [](int n, int baud) { return n * 10 * 1000.0 / baud; };
    const double exchange300 = (20 * 16 + 200) + wire(1, 300) + 100 + wire(16, 300) + 50;
    const double exchange115200 = wire(256, 115200) + 100 + 50 + 50;
    EXPECT_NEAR(static_cast<double>(postedMs[12] - t0), 8 * 50 + exchange300 + exchange115200, 3);
    EXPECT_NEAR(static_cast<double>(postedMs[10] - postedMs[9]), exchange300, 2);
}

TEST_F(TestSequenceTest, OpenFailureLeavesTheBannerColourDuringTheTest)
{
    bench.SetPortExists(kPort, false);
    std::vector<std::pair<std::string, QColor>> seen;
    QTimer probe;
    probe.setInterval(0);
    QObject::connect(&probe, &QTimer::timeout, [&] { seen.emplace_back(Banner(), form->bannerTextColor()); });
    form->setBanner("Reading EEPROM.. OK", BannerColor::Lime);
    probe.start();
    ClickTest();
    probe.stop();
    ASSERT_FALSE(seen.empty());
    // Emptied at the start, colour kept, until the verdict.
    EXPECT_EQ(seen.front().first, "");
    EXPECT_EQ(seen.front().second, BannerColor::Lime);
    EXPECT_EQ(Banner(), "Test not run: COM3 could not be opened");
}

TEST_F(TestSequenceTest, UnpluggedMidTestFailsTheDataStepsAndLeavesTheFocus)
{
    QTimer ticks;
    RunDiscoveryTicks(ticks);
    // Gone after the eight line checks (400 ms), during the 300-baud exchange.
    bench.Faults(board).unplugAtMs = bench.NowMs() + 500;
    const std::string serial = bench.Board(board).config.eeprom.serialNumber;
    form->read->setFocus();

    std::vector<std::string> lines = ClickTest();
    ticks.stop();

    // The discovery pass inside the test reports the board gone and disables the button.
    const auto removed = std::find(lines.begin(), lines.end(), "USB device removed, 0 device(s) found");
    ASSERT_NE(removed, lines.end());
    lines.erase(removed);
    EXPECT_EQ(lines, ExpectedLines({"Tx at 300 Baud", "Tx at 115200 Baud"}));
    EXPECT_EQ(StatusWords(), "Test finished with errors");
    EXPECT_EQ(Banner(), "Test failed");
    EXPECT_EQ(ResultFlags.OpenFailed, 0);
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.back().substr(20), RowAfterDate(serial, false, {true, true, true, true, false, false}));
    EXPECT_FALSE(form->ProgramBitBtn->isEnabled());
    EXPECT_NE(form->focusWidget(), form->ProgramBitBtn);
}

TEST_F(TestSequenceTest, TestRightAfterProgrammingLogsTheProgrammedSerial)
{
    // The board fails a check, so the row shows that the verdict holds too.
    bench.Fixture().links[static_cast<int>(Link::DeviceRtsToPortCts)] = LinkFault::Open;
    form->CheckBox2->setChecked(true);
    form->writeClick(form->write);
    form->waitForSlot();
    const std::string programmed = bench.Board(board).config.eeprom.serialNumber;
    ASSERT_EQ(programmed.size(), 8u);
    ASSERT_NE(programmed, "FT000001");
    ASSERT_EQ(form->JustProgrammed, 1);

    // Clicked before the next discovery tick: the tick that reads the
    // programmed board back falls inside the test, while the bench holds it.
    QTimer ticks;
    RunDiscoveryTicks(ticks);
    const std::size_t rowsBefore = LogRows().size();
    const std::vector<std::string> lines = ClickTest();
    ticks.stop();

    EXPECT_EQ(StatusWords(), "Test finished with errors");
    EXPECT_EQ(Banner(), "Test failed");
    EXPECT_EQ(ResultFlags.OpenFailed, 0);
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), rowsBefore + 1);
    EXPECT_EQ(rows.back().substr(20), RowAfterDate(programmed, false, {true, false, true, true, true, true}));

    // The read-back waited for the first pass after the test, and shows the programmed board.
    EXPECT_EQ(form->JustProgrammed, 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reading EEPROM... ERROR"), 0);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();
    EXPECT_EQ(form->JustProgrammed, 0);
    EXPECT_EQ(form->SerLabel->text().toStdString(), programmed);
    EXPECT_EQ(MemoLines().back(), "Reading EEPROM... OK");
}

TEST_F(TestSequenceTest, FinishedTestGivesTheEnabledButtonTheFocus)
{
    form->read->setFocus();
    ASSERT_EQ(form->focusWidget(), form->read);
    ClickTest();
    EXPECT_EQ(form->focusWidget(), form->ProgramBitBtn);
}

TEST_F(TestSequenceTest, ClickDuringARunningTestIsIgnored)
{
    int nested = 0;
    QTimer again;
    again.setInterval(0);
    QObject::connect(&again, &QTimer::timeout, [&] {
        if (nested++ == 0)
            form->ProgramBitBtnClick(form->ProgramBitBtn);  // the operator clicks again mid-test
    });
    again.start();
    const std::vector<std::string> lines = ClickTest();
    again.stop();
    ASSERT_GE(nested, 1);
    // One test's lines only, and it passed: the second never opened the port it holds.
    EXPECT_EQ(lines, ExpectedLines({}));
    EXPECT_EQ(ResultFlags.OpenFailed, 0);
    EXPECT_EQ(Banner(), "Test passed");
}

TEST_F(TestSequenceTest, RowNamesTheBoardUnderTestAfterAProfileWasLoaded)
{
    testsupport::WriteFile(dir + "default.ini",
                           "[FTDI]\r\nSerial=FT123456\r\nManufacturerString=Maker\r\nProductDescription=Profile\r\n");
    // "Load Settings", cancelled: the profile is read again into the shared buffers.
    form->loadBtnClick(form->loadBtn);
    ASSERT_STREQ(SerialNumberText, "FT123456");

    ClickTest();
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].substr(20), RowAfterDate("FT000001", true, kAllOk));
}

TEST_F(TestSequenceTest, BoardTextsWithLineEndsReachLabelsAndRowCleaned)
{
    bench.Unplug(board);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();
    varnel::sim::BoardConfig config;
    config.eeprom.description = "X\r\n2001-1-1,0:0:0     FAKE";
    config.eeprom.manufacturer = "M\x1b[2J";
    board = bench.Plug(config);
    bench.PlaceInFixture(board, kPort);
    form->Timer1Timer(form->Timer1);
    form->waitForDiscovery();  // discovery reads the new board
    EXPECT_EQ(form->DescLabel->text().toStdString(), "X??2001-1-1,0:0:0     FAKE");
    EXPECT_EQ(form->ManuLabel->text().toStdString(), "M?[2J");

    ClickTest();
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 1u) << "one row, one line";
    EXPECT_EQ(rows[0].substr(36, 20), "M?[2J               ");
    EXPECT_EQ(rows[0].substr(68, 35), "X??2001-1-1,0:0:0     FAKE         ");
}
