// A station of several fixture slots on the simulated bench: panel runs,
// each board tested in its own slot and recorded under it, the summary line,
// boards pulled mid-test, and slots sharing one COM port.
#include <QDir>
#include <QFileInfo>
#include <QPushButton>

#include <atomic>
#include <functional>
#include <thread>
#include <map>
#include <set>

#include "app/SlotPanels.h"
#include "results_station.h"

namespace {

struct SlotStationTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
    }

    // Seats a good board in each of the first `count` fixtures and writes the
    // settings with the [Slots] lines `mapping` makes of each board's location.
    TSDIAppForm& Seat(int count, const std::function<std::string(int slot, const std::string& location)>& mapping,
                      const std::string& moreSettings = {})
    {
        // Each board its own serial, so that a row or record under the wrong slot shows.
        boards.clear();
        for (int k = 0; k < count; ++k) {
            varnel::sim::BoardConfig config;
            config.eeprom.serialNumber = "VSLOT" + std::to_string(k + 1) + "0" + std::to_string(k + 1);
            boards.push_back(bench.Plug(config));
            bench.PlaceInFixture(boards.back(), k + 1, k);
        }
        std::string section = "[Slots]\r\n";
        for (int k = 1; k <= count; ++k)
            section += "Slot" + std::to_string(k) + "=" + mapping(k, bench.Board(boards[k - 1]).location) + "\r\n";
        testsupport::WriteFile(dir + "default.ini", kSettings + section + moreSettings);
        MakeForm();
        return *form;
    }

    static std::string OwnPort(int slot, const std::string& location)
    {
        return location + ",COM" + std::to_string(slot) + ",RX-40";
    }

    QList<ResultRecord> Records() { return RecordsIn(dir); }

    std::string SerialOf(int slot) const { return bench.Board(boards.at(slot - 1)).config.eeprom.serialNumber; }

    Bench bench{8};
    std::vector<int> boards;
};

TEST_F(SlotStationTest, APanelOfEightFailsOnlyTheSlotWithACutDtrLinkAndRecordsEachUnderItsSlot)
{
    TSDIAppForm& f = Seat(8, OwnPort);
    ASSERT_NE(f.hub(), nullptr);
    ASSERT_EQ(f.hub()->Count(), 8);
    bench.EditFixture(2, [](varnel::sim::FixtureFaults& x) {
        x.links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::Open;
    });

    const std::int64_t started = clock->MonotonicNs();
    ASSERT_TRUE(f.testAll());
    f.waitForSlots();
    const double panelMs = (clock->MonotonicNs() - started) / 1e6;

    SlotPanelView& view = *f.slotPanels();
    EXPECT_EQ(view.SummaryText().toStdString(), "8 tested, 7 passed, 1 failed: slot 3, Activate DTR");
    EXPECT_EQ(view.CountsText().toStdString(), "Tested 8   Passed 7   Failed 1   Running 0");
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(view.Panel(i)->Verdict().toStdString(), i == 2 ? "FAIL" : "PASS");
        EXPECT_EQ(view.Panel(i)->Serial().toStdString(), SerialOf(i + 1));
        const std::vector<QColor> strip = view.Panel(i)->Strip();
        EXPECT_EQ(strip[0], i == 2 ? BannerColor::Red : BannerColor::Lime);
        EXPECT_EQ(strip[11], BannerColor::Lime);
    }
    EXPECT_EQ(view.Panel(2)->Check().toStdString(), "Activate DTR... ERROR");

    // One whole row per slot, each naming its own board, and one record per
    // slot under its own slot and serial, all of one run group.
    const std::vector<std::string> rows = LogRows();
    ASSERT_EQ(rows.size(), 8u);
    std::set<std::string> rowSerials;
    for (const std::string& row : rows) {
        EXPECT_EQ(row.size(), rows.front().size());
        rowSerials.insert(row.substr(20, 10));
    }
    EXPECT_EQ(rowSerials.size(), 8u);
    const QList<ResultRecord> records = Records();
    ASSERT_EQ(records.size(), 8);
    std::set<int> slotsSeen;
    for (const ResultRecord& r : records) {
        SCOPED_TRACE(r.slot);
        slotsSeen.insert(r.slot);
        EXPECT_EQ(r.serial.toStdString(), SerialOf(r.slot));
        EXPECT_EQ(r.comPort.toStdString(), "COM" + std::to_string(r.slot));
        EXPECT_EQ(r.verdict.toStdString(), r.slot == 3 ? "FAIL" : "PASS");
        EXPECT_EQ(r.runGroup, records.front().runGroup);
        EXPECT_TRUE(rowSerials.count(r.logRow.mid(20, 10).toStdString()));
    }
    EXPECT_EQ(slotsSeen.size(), 8u);
    EXPECT_FALSE(records.front().runGroup.isEmpty());

    // How long the panel took is not asserted here: in virtual time a slot's
    // thread joins the clock only when its job is dispatched, so a fast machine
    // may run one slot's whole test before the next joins. The benchmark
    // measures the panel against one board in real time.
    (void)panelMs;
}

// Every slot's good board gets its label, a failed one none.
TEST_F(SlotStationTest, TestAllLabelsEachGoodBoardOfThePanel)
{
    const std::string labels = dir + "labels";
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(labels)));
    TSDIAppForm& f = Seat(3, OwnPort,
                          "[Label]\r\nWidth=40\r\nHeight=20\r\nDpmm=8\r\nModule=4\r\nPrinter=png:" + labels + "\r\n");
    bench.EditFixture(1, [](varnel::sim::FixtureFaults& x) {
        x.links[static_cast<int>(Link::DeviceDtrToPortDsr)] = LinkFault::Open;
    });
    ASSERT_TRUE(f.testAll());
    f.waitForSlots();
    auto labelOf = [&](int slot) { return QFileInfo::exists(QString::fromStdString(labels + "/" + SerialOf(slot) + ".png")); };
    ASSERT_TRUE(WaitFor([&] { return labelOf(1) && labelOf(3); }, 10000)) << "the passed slots' labels: " << ::testing::PrintToString(MemoLines());
    EXPECT_FALSE(labelOf(2)) << "no label for the failed board";
    EXPECT_EQ(QDir(QString::fromStdString(labels)).entryList(QDir::Files).size(), 2);
}

TEST_F(SlotStationTest, ABoardPulledMidTestEndsItsSlotAsNotRunNeverPass)
{
    TSDIAppForm& f = Seat(2, OwnPort);
    // Pulled once the test has the board open and its checks began.
    bench.EditFaults(boards[1], [&](varnel::sim::BoardFaults& x) { x.unplugAfterOps = 12; });
    ASSERT_TRUE(f.testAll());
    f.waitForSlots();
    EXPECT_EQ(f.slotPanels()->Panel(0)->Verdict().toStdString(), "PASS");
    EXPECT_EQ(f.slotPanels()->Panel(1)->Verdict().toStdString(), "ERROR");
    EXPECT_EQ(f.slotPanels()->Panel(1)->Check().toStdString(), "Test not run: the board left slot 2");
    EXPECT_EQ(f.slotPanels()->SummaryText().toStdString(), "2 tested, 1 passed, 0 failed; 1 not run: slot 2");
    ASSERT_EQ(LogRows().size(), 1u) << "no FAIL row for a board that left";
    for (const ResultRecord& r : Records())
        if (r.slot == 2) {
            EXPECT_EQ(r.verdict.toStdString(), "ERROR");
        }
}

TEST_F(SlotStationTest, TwoSlotsOnOneComPortAreRefusedUnlessBothAreSharedAndThenTakeTurns)
{
    TSDIAppForm& refused = Seat(2, [](int, const std::string& at) { return at + ",COM1,RX-40"; });
    EXPECT_EQ(refused.hub(), nullptr);
    EXPECT_EQ(refused.slotsRefusal(), "Slots 1 and 2 are both mapped to COM1: map another port, or mark both shared");
    const std::vector<std::string> lines = MemoLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Slots not started: Slots 1 and 2 are both mapped to COM1: map another port, or mark both shared"),
              lines.end());
    form.reset();
    for (int id : bench.PluggedBoards())
        bench.Unplug(id);

    // Shared: slot 2's board hangs on the same port through a switch the
    // bench has not got, so only the turns are checked: one test after the other.
    TSDIAppForm& f = Seat(2, [](int, const std::string& at) { return at + ",COM1,RX-40,shared"; });
    ASSERT_NE(f.hub(), nullptr);
    std::vector<std::pair<int, std::string>> order;
    QObject::connect(f.hub(), &SlotHub::slotLine, f.hub(), [&](int i, const QString& t) {
        order.emplace_back(i, t.toStdString());
    });
    ASSERT_TRUE(f.testAll({0, 1}));
    f.waitForSlots();
    ASSERT_FALSE(order.empty());
    // The lines of the two tests do not interleave: one slot's run, then the other's.
    int switches = 0;
    for (std::size_t i = 1; i < order.size(); ++i)
        switches += order[i].first != order[i - 1].first;
    EXPECT_EQ(switches, 1);
}

// Boards come and go in every slot while panel runs go on: every board a
// slot tests or records is one seated in that slot, and a board pulled
// during its test never passes.
TEST_F(SlotStationTest, AStormOfPlugsAndUnplugsNeverPutsABoardUnderAnotherSlot)
{
    constexpr int kSlots = 4;
    TSDIAppForm& f = Seat(kSlots, OwnPort);
    std::vector<std::string> locations;
    for (int k = 0; k < kSlots; ++k)
        locations.push_back(bench.Board(boards[k]).location);
    // Serials name their slot: "VSLOT<k>..." as seated, "VS<k>N<n>" as replugged.
    auto slotOfSerial = [](const std::string& serial) {
        if (serial.rfind("VSLOT", 0) == 0)
            return serial[5] - '0';
        return serial.size() > 3 && serial.rfind("VS", 0) == 0 ? serial[2] - '0' : -1;
    };

    std::atomic<bool> done{false};
    std::atomic<int> events{0};
    std::thread storm([&] {
        std::vector<int> seated(boards.begin(), boards.end());
        for (int n = 0; n < 1000; ++n) {
            const int k = n % kSlots;
            if (seated[k] >= 0) {
                bench.Unplug(seated[k]);
                seated[k] = -1;
            } else {
                varnel::sim::BoardConfig config;
                config.eeprom.serialNumber = "VS" + std::to_string(k + 1) + "N" + std::to_string(n);
                seated[k] = bench.Plug(config, locations[k]);
                bench.PlaceInFixture(seated[k], k + 1, k);
            }
            ++events;
            // Bursts of quick changes, then a pause in which the boards seated stay for whole tests.
            std::this_thread::sleep_for(n % 20 == 19 ? std::chrono::microseconds(150000) : std::chrono::microseconds(300));
        }
        done = true;
    });

    std::map<Outcome, int> seen;
    int panels = 0;
    QObject::connect(f.hub(), &SlotHub::slotFinished, f.hub(), [&](int i, const SlotOutcome& out) {
        ++seen[out.outcome];
        if (out.board.serialNumber && !out.board.serialNumber->empty()) {
            EXPECT_EQ(slotOfSerial(*out.board.serialNumber), i + 1) << *out.board.serialNumber << " in slot " << i + 1;
        }
        EXPECT_EQ(out.board.location, locations[i]);
    });
    while (!done) {
        ASSERT_TRUE(f.testAll({0, 1, 2, 3}));
        f.waitForSlots();
        ++panels;
        f.Timer1Timer(f.Timer1);  // discovery keeps up with the bus meanwhile
        f.waitForDiscovery();
    }
    storm.join();
    EXPECT_EQ(events.load(), 1000);
    EXPECT_GT(panels, 1);
    EXPECT_GT(seen[Outcome::Error], 0) << "no slot found its board gone";
    EXPECT_GT(seen[Outcome::Pass], 0) << "no board stayed for a whole test";

    for (const ResultRecord& r : Records()) {
        SCOPED_TRACE(r.serial.toStdString());
        ASSERT_GE(r.slot, 1);
        if (!r.serial.isEmpty()) {
            EXPECT_EQ(slotOfSerial(r.serial.toStdString()), r.slot);
        }
        if (r.verdict == QLatin1String("PASS")) {
            EXPECT_EQ(r.steps.size(), 12);
        }
    }
}

}  // namespace
