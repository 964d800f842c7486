// The fixture slot without a window: each operation on the simulated bench,
// run on the slot's own thread, ends in its typed outcome; the lines it
// reports come in order; a second start while one runs is refused.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <optional>
#include <QTemporaryDir>

#include "results/ledger.h"
#include "results/store.h"
#include "simbench_fixture.h"
#include "slot/FixtureSlot.h"

using namespace simbenchtest;
using varnel::results::ResultStore;
using varnel::results::SerialLedger;

namespace {

// Each test fills job, hands it to RunOn and then compares the returned outcome with the simulated
// bench's own state. The slot reports on two paths: progress lines land in lines as they are
// emitted, while the outcome arrives through the event loop of the test's thread.
class FixtureSlotTest : public SimBenchTest {
protected:
    // The order matters: the ledger is built from *store, so the store has to exist first.
    void SetUp() override
    {
        SimBenchTest::SetUp();
        store = std::make_unique<ResultStore>(QString::fromStdString(dir));
        job.selection.comPort = "COM1";
        job.selection.model = "RX-40";
        job.logPath = dir + "FTDI_TestLog.log";
        job.results.ledger = std::make_shared<SerialLedger>(*store, "bench-1");
        job.profile.data = varnel::EepromContents::DefaultProfile().data;
        job.profile.manufacturer = "FTDI";
        job.profile.manufacturerId = "VS";
        job.profile.description = "RX-40 board";
        // A direct connection appends at the moment of emission, without waiting for an event
        // loop. The vector has no lock, so tests read or clear it only after RunOn has returned.
        QObject::connect(&slot, &FixtureSlot::line, &slot, [this](const QString& l) { lines.push_back(l.toStdString()); },
                         Qt::DirectConnection);
    }

    // Runs the operation on the slot's thread and returns what it came to,
    // as the window's thread receives it.
    SlotOutcome RunOn(SlotOperation operation)
    {
        // Declared before context so that it outlives it: context goes first on return and takes
        // the connection with it, so no later signal can write to a dead local.
        std::optional<SlotOutcome> got;
        QObject context;
        QObject::connect(&slot, &FixtureSlot::finished, &context, [&](const SlotOutcome& o) { got = o; });
        // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in
        // functions returning void.
        EXPECT_TRUE(slot.Start(operation, job));
        // The limit is 20 s of real time, not the bench's virtual time. Events must be pumped
        // here, or a queued outcome would never be delivered.
        QDeadlineTimer deadline(20000);
        while (!got && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
        EXPECT_TRUE(got) << "no outcome";
        // After a timeout a default outcome goes back, so the caller's checks still run without
        // touching an empty optional.
        return got.value_or(SlotOutcome{});
    }

    std::unique_ptr<ResultStore> store;
    SlotJob job;
    FixtureSlot slot{0};
    std::vector<std::string> lines;  // as the slot posted them, on its thread
};

}  // namespace

// The three runs share one board and build on each other: the serial that Program writes is the
// one Test must read back.
TEST_F(FixtureSlotTest, ReadProgramAndTestEndInTheirTypedOutcomes)
{
    const SlotOutcome read = RunOn(SlotOperation::Read);
    EXPECT_EQ(read.outcome, Outcome::Pass);
    EXPECT_EQ(read.board.serialNumber, bench.Board(board).config.eeprom.serialNumber);
    EXPECT_EQ(read.chipText, "FT232R");
    EXPECT_EQ(lines, (std::vector<std::string>{"Reading EEPROM... OK"}));

    lines.clear();
    const SlotOutcome programmed = RunOn(SlotOperation::Program);
    EXPECT_EQ(programmed.outcome, Outcome::Pass);
    ASSERT_TRUE(programmed.program.ok);
    // rfind with position 0 matches only at the very start, so this is a prefix check against the
    // job's manufacturerId.
    EXPECT_EQ(programmed.program.serial.rfind("VS", 0), 0u);
    EXPECT_EQ(bench.Board(board).config.eeprom.serialNumber, programmed.program.serial);
    EXPECT_EQ(programmed.board.chip, "FT232R");
    // The serial takes columns 20 to 29 of the row, padded or cut to ten characters: an
    // eight-character serial is followed by two spaces.
    EXPECT_EQ(programmed.logRow.substr(20, 10), (programmed.program.serial + "          ").substr(0, 10));
    EXPECT_EQ(lines, (std::vector<std::string>{"Programming EEPROM... OK"}));

    lines.clear();
    // Taken before the start so that the difference spans the whole run. At ten bits a byte, 3072
    // bytes take 30720 / 115200 s, about 267 ms; the sum is 2126 ms, and 2121 to 2131 passes.
    const std::int64_t t0 = NowMs();
    const SlotOutcome tested = RunOn(SlotOperation::Test);
    EXPECT_EQ(tested.outcome, Outcome::Pass);
    EXPECT_EQ(tested.banner, "Test passed");
    // Fatal, since front() on an empty list would be undefined.
    ASSERT_EQ(tested.steps.size(), 12u);
    EXPECT_EQ(tested.steps.front().name, "Activate DTR");
    EXPECT_EQ(tested.board.serialNumber, programmed.program.serial) << "the board in the fixture, as the test read it";
    EXPECT_EQ(lines.size(), 13u);
    // The sequence's own waits, in virtual time, as on the window's thread
    // before, and the figures' bursts after it: 3072 bytes and five round
    // trips of one byte at 115200 baud, 267 ms.
    EXPECT_NEAR(static_cast<double>(NowMs() - t0), 1859 + 267, 5);
    // The verdict follows directly after the ten serial columns.
    EXPECT_EQ(tested.logRow.substr(30, 4), "PASS");
}

TEST_F(FixtureSlotTest, WhatTheStationCouldNotRunIsAnErrorAndABadBoardAFail)
{
    struct Case {
        const char* what;
        SlotOperation operation;
        // Stored here and called only in the case's own turn, so building the table sets no fault.
        std::function<void()> arrange;
        Outcome outcome;
        std::string banner;
    };
    const Case cases[] = {
        {"DTR link open", SlotOperation::Test,
         [this] { bench.Fixture().links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::Open; },
         Outcome::Fail, "Test failed"},
        {"fixture port held by another program", SlotOperation::Test, [this] { bench.SetPortHeldElsewhere(1, true); },
         Outcome::Error, "Test not run: COM1 could not be opened"},
        {"board held elsewhere", SlotOperation::Test,
         [this] { bench.Faults(board).heldElsewhere = true; }, Outcome::Error,
         "Test not run: the board could not be opened"},
        {"no ledger", SlotOperation::Program, [this] { job.results.ledger.reset(); },
         Outcome::Error, "Programming failed"},
        {"EEPROM refuses the write", SlotOperation::Program,
         [this] { bench.Faults(board).eeProgramFails = true; }, Outcome::Fail,
         "Programming failed"},
        {"EEPROM unreadable", SlotOperation::Read, [this] { bench.Faults(board).eeReadFails = true; },
         Outcome::Fail, "Error reading EEPROM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string serialBefore = bench.Board(board).config.eeprom.serialNumber;
        c.arrange();
        const SlotOutcome out = RunOn(c.operation);
        EXPECT_EQ(out.outcome, c.outcome);
        EXPECT_EQ(out.banner, c.banner);
        if (c.outcome == Outcome::Error) {
            EXPECT_TRUE(out.logRow.empty()) << "a station fault writes no row";
        }
        // Only the case without a ledger gets here; the refused write is a Fail and is not
        // compared.
        if (c.operation == SlotOperation::Program && c.outcome == Outcome::Error) {
            EXPECT_EQ(bench.Board(board).config.eeprom.serialNumber, serialBefore) << "no device touched";
        }
        // Back to a good bench for the next case.
        bench.Fixture() = {};
        bench.Faults(board) = {};
        bench.SetPortHeldElsewhere(1, false);
        // The case without a ledger emptied this pointer. Left so, the refused write after it
        // would end in Error instead of Fail.
        job.results.ledger = std::make_shared<SerialLedger>(*store, "bench-1");
        bench.PlaceInFixture(board, 1);
    }
}

TEST_F(FixtureSlotTest, ASecondStartWhileOneRunsIsRefused)
{
    int outcomes = 0;
    QObject context;
    QObject::connect(&slot, &FixtureSlot::finished, &context, [&] { ++outcomes; });
    // Fatal, because without a running operation the loop below would wait out its full 20 s.
    ASSERT_TRUE(slot.Start(SlotOperation::Test, job));
    EXPECT_FALSE(slot.Start(SlotOperation::Read, job));
    QDeadlineTimer deadline(20000);
    while (outcomes == 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
    // One more pass delivers whatever is still queued, so a second outcome would raise the count
    // to 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(outcomes, 1);
    EXPECT_FALSE(slot.Busy());
}
