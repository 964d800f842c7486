// Slots known by the USB port they sit in, on the real drivers over emulated
// chips behind an emulated hub: the window taught where each slot's board
// sits, and the slots keeping their boards when the fixture's cable moves
// to another port of the PC.
#include <algorithm>
#include <map>

#include "platform/inifile.h"
#include "realstack_fixture.h"

using namespace realstacktest;

namespace {

class RealStackTeach : public RealStack {};

TEST_F(RealStackTeach, TaughtSlotsKeepTheirBoardsWhenTheHubMovesToAnotherPort)
{
    const int fixtureHub = PlugHub("FIXHUB01", 4, 2);
    ASSERT_GT(fixtureHub, 0);
    // A board on another port of the PC, there before teaching: nobody's.
    PlugOn({6}, "VWOTHER1", -1);

    Pty com3, com4;
    ASSERT_TRUE(com3.Ok() && com4.Ok());
    testsupport::WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM3\nDevice=RX-40\nBaudRate=115200\n"
                                                "[ComPorts]\nCOM3=" + com3.slave + "\nCOM4=" + com4.slave +
                                                "\n[Slots]\nSlot1=?,COM3,RX-40\nSlot2=?,COM4,RX-40\n");
    InstallDriversFromSettings();
    TSDIAppForm& f = MakeForm();
    ASSERT_NE(f.hub(), nullptr) << f.slotsRefusal();
    f.watchBus(true);
    EXPECT_FALSE(f.startSlotTest(0)) << "a slot not taught has no board to open";

    ASSERT_TRUE(f.startTeach());
    PlugOn({2, 3}, "VWTEACH1", com3.master);
    ASSERT_TRUE(WaitFor([&] { return f.teachLearnt() == 1; }, 5000)) << "slot 1 taught from the bus's event";
    PlugOn({2, 1}, "VWTEACH2", com4.master);
    ASSERT_TRUE(WaitFor([&] { return !f.teaching(); }, 5000));
    const auto& taught = f.teachOutcome();
    EXPECT_TRUE(taught.saved);
    EXPECT_EQ(taught.learnt, (std::map<int, std::string>{{1, "1-2.3"}, {2, "1-2.1"}}));
    const varnel::TIniFile ini(dir + "default.ini");
    EXPECT_EQ(ini.ReadString("Slots", "Hub", ""), "05e3:0610:FIXHUB01");
    EXPECT_EQ(ini.ReadString("Slots", "Slot1", ""), "3,COM3,RX-40");
    EXPECT_EQ(ini.ReadString("Slots", "Slot2", ""), "1,COM4,RX-40");

    // The fixture's cable into another port of the PC: the slots follow the hub.
    const std::uint8_t to[] = {5};
    ASSERT_EQ(api.move_hub(fixtureHub, 1, to, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return f.hub()->Mapping(0).location == "1-5.3"; }, 5000)) << f.hub()->Mapping(0).location;
    EXPECT_EQ(f.hub()->Mapping(1).location, "1-5.1");

    std::map<int, SlotOutcome> outcomes;
    QObject::connect(f.hub(), &SlotHub::slotFinished, f.hub(),
                     [&](int i, const SlotOutcome& out) { outcomes[i] = out; });
    ASSERT_TRUE(f.startSlotTest(0));
    f.waitForSlots();
    ASSERT_EQ(outcomes.count(0), 1u);
    EXPECT_EQ(outcomes[0].outcome, Outcome::Pass) << outcomes[0].banner;
    EXPECT_EQ(outcomes[0].board.serialNumber.value_or(""), "VWTEACH1") << "slot 1's own board";
    EXPECT_EQ(outcomes[0].board.location, "1-5.3");

    // A station started afresh finds the hub where it now sits.
    form.reset();
    TSDIAppForm& again = MakeForm();
    ASSERT_NE(again.hub(), nullptr);
    EXPECT_EQ(again.hub()->Mapping(1).location, "1-5.1");
}

// A board udev has not yet given its permissions is read once it has; one
// that never opens fails after the grace with the driver's reason shown.
TEST_F(RealStackTeach, ABoardJustArrivedIsOpenedOnceItMayBeAndOneThatNeverMaySaysWhy)
{
    InstallRealStack("RX-40", "/dev/null");
    TSDIAppForm& f = MakeForm();
    f.watchBus(true);
    f.Memo1->clear();

    const int late = PlugOn({3}, "VWLATE01", -1);
    ASSERT_EQ(api.fault(late, USBEMU_NO_ACCESS_OPENS, 3), 0);
    ASSERT_TRUE(WaitFor([&] { return f.ComboBox1->count() == 1; }, 5000));
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"USB device added, 1 device(s) found", "Reading EEPROM... OK"}));
    EXPECT_EQ(f.ComboBox1->itemText(0).toStdString(), "RX-40 Serial (VWLATE01) at 1-3");

    f.Memo1->clear();
    const int never = PlugOn({4}, "VWNEVER1", -1);
    ASSERT_EQ(api.fault(never, USBEMU_NO_ACCESS, 1), 0);
    ASSERT_TRUE(WaitFor([&] { return f.ComboBox1->count() == 2; }, 5000));
    const std::vector<std::string> lines = MemoLines();
    const auto failed = std::find(lines.begin(), lines.end(), "Reading EEPROM... ERROR");
    ASSERT_NE(failed, lines.end());
    ASSERT_NE(failed + 1, lines.end()) << "the reason follows the line";
    EXPECT_NE(failed[1].find("udev rule"), std::string::npos) << failed[1];
    EXPECT_EQ(f.ComboBox1->itemText(1).toStdString(), "Not readable at 1-4");
}

}  // namespace
