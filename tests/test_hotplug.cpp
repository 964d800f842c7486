// Boards found the moment they are plugged in: bus events start the pass the
// timer would, with the same lines, and the selection stays on its board.
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>

#include <functional>
#include <map>
#include <random>

#include "sim/SimBench.h"
#include "support.h"

using testsupport::StationTest;
using varnel::sim::Bench;
using varnel::sim::BoardConfig;

namespace {

BoardConfig Board(const std::string& name)
{
    BoardConfig c;
    c.eeprom.description = "Board " + name;
    c.eeprom.serialNumber = "S" + name;
    return c;
}

class HotPlugTest : public StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
    }

    // Lets any pass the events started run and be shown.
    void Settle() { WaitFor([] { return false; }, 100); }

    std::string SelectedLocation() const
    {
        std::string at;
        varnel::DeviceLocation(form->DeviceIndex, &at);
        return at;
    }

    Bench bench;
};

}  // namespace

TEST_F(HotPlugTest, APlugIsShownWithoutATickAndDoubledOrOrphanEventsChangeNothing)
{
    bench.Plug(Board("A"), "1-1");
    TSDIAppForm& f = MakeForm();
    f.watchBus(true);
    f.Memo1->clear();

    const int b = bench.Plug(Board("B"), "1-2");
    ASSERT_TRUE(WaitFor([&] { return f.ComboBox1->count() == 2; })) << "no tick was needed";
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"USB device added, 2 device(s) found", "Reading EEPROM... OK",
                                                     "Reading EEPROM... OK"}));
    EXPECT_EQ(SelectedLocation(), "1-1");

    // Hints with nothing behind them: the pass finds the bus as it was.
    f.Memo1->clear();
    bench.PostUsbEvent(true, "1-2");
    bench.PostUsbEvent(false, "1-7");
    Settle();
    EXPECT_TRUE(MemoLines().empty());
    EXPECT_EQ(f.ComboBox1->count(), 2);
    EXPECT_EQ(SelectedLocation(), "1-1");

    bench.Unplug(b);
    ASSERT_TRUE(WaitFor([&] { return f.ComboBox1->count() == 1; }));
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"USB device removed, 1 device(s) found", "Reading EEPROM... OK"}));

    // With the bridge on there is no discovery, by event as by tick.
    f.Timer1->setInterval(50);
    f.Memo1->clear();
    bench.Plug(Board("C"), "1-3");
    Settle();
    EXPECT_TRUE(MemoLines().empty());
    EXPECT_EQ(f.ComboBox1->count(), 1);
    f.Timer1->setInterval(1000);
}

// A board swapped for another between two passes keeps the count; the list
// must still show the board that is there now.
TEST_F(HotPlugTest, ASwapBetweenTwoPassesRefillsTheList)
{
    const int a = bench.Plug(Board("A"), "1-1");
    TSDIAppForm& f = MakeForm();
    f.Memo1->clear();
    bench.Unplug(a);
    bench.Plug(Board("B"), "1-4");
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"Reading EEPROM... OK"}) << "no added or removed line";
    EXPECT_EQ(f.ComboBox1->Text().toStdString(), "Board B (SB) at 1-4");
    EXPECT_EQ(f.SerLabel->text().toStdString(), "SB");
}

// Boards come and go on eight ports around a selected one: each arrival and
// departure shows its line once, the list always holds what the bus holds,
// and the selected board stays selected wherever its index moves.
TEST_F(HotPlugTest, AThousandPlugCyclesAcrossEightPortsNeverMoveTheSelection)
{
    bench.Plug(Board("P2"), "1-2");
    bench.Plug(Board("P3"), "1-3");
    bench.Plug(Board("P5"), "1-5");
    TSDIAppForm& f = MakeForm();
    f.watchBus(true);
    // The operator picks the board on port 5.
    f.ComboBox1->setCurrentIndex(2);
    f.ComboBox1Change(f.ComboBox1);
    f.waitForDiscovery();
    ASSERT_EQ(SelectedLocation(), "1-5");
    const QString selectedEntry = f.ComboBox1->itemText(2);

    std::map<int, int> boardAt;  // port -> board id; port 5 is never touched
    boardAt[2] = 1;
    boardAt[3] = 2;
    std::mt19937 random(7);
    const int ports[] = {1, 2, 3, 4, 6, 7, 8, 9};
    for (int cycle = 0; cycle < 1000; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const int port = ports[random() % 8];
        const std::string at = "1-" + std::to_string(port);
        const auto there = boardAt.find(port);
        const bool arriving = there == boardAt.end();
        if (arriving)
            boardAt[port] = bench.Plug(Board("P" + std::to_string(port)), at);
        else {
            bench.Unplug(there->second);
            boardAt.erase(there);
        }
        const int count = static_cast<int>(boardAt.size()) + 1;
        const std::string line = std::string(arriving ? "USB device added, " : "USB device removed, ") +
                                 std::to_string(count) + " device(s) found";
        f.Memo1->clear();
        ASSERT_TRUE(WaitFor([&] { return f.ComboBox1->count() == count; })) << line;
        const std::vector<std::string> lines = MemoLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), line);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Reading EEPROM... OK"), count) << "one read per board";
        EXPECT_EQ(lines.size(), static_cast<std::size_t>(count) + 1) << "no second line for one change";
        ASSERT_EQ(SelectedLocation(), "1-5");
        ASSERT_EQ(f.ComboBox1->Text(), selectedEntry);
        ASSERT_EQ(f.SerLabel->text().toStdString(), "SP5");
    }
}
