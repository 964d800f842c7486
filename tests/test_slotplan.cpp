// The set-up of a slot station: the [Slots] mapping, the --slots list, and
// the lock table the slots share.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "platform/inifile.h"
#include "slot/ResourceLocks.h"
#include "slot/SlotHub.h"
#include "slot/SlotPlan.h"
#include "slot/SlotTeacher.h"
#include "support.h"

namespace {

// Writes the given lines under [Slots] in a temporary ini file and reads them back, so the tests
// cover the path from file text to plan. Each key in the argument needs its own newline. The plan
// is returned by value, so it outlives the directory, which is deleted on return.
SlotPlan PlanOf(const std::string& section)
{
    QTemporaryDir dir;
    const std::string path = dir.path().toStdString() + "/default.ini";
    testsupport::WriteFile(path, "[PortSettings]\nComPort=COM1\n[Slots]\n" + section);
    return SlotPlan::Read(varnel::TIniFile(path));
}

TEST(SlotPlanTest, MappingLines)
{
    struct Case {
        const char* value;
        bool ok;
        const char* location;
        const char* port;
        bool shared;
    };
    // The second row covers the tolerated spelling: blanks around the fields are dropped, "com12"
    // becomes "COM12", and "Shared" counts in any of the two cases used here. The third keeps ":A"
    // as part of the location.
    const Case cases[] = {
        {"1-1.4,COM3,RX-40", true, "1-1.4", "COM3", false},
        {" 2-3.1.2 , com12 , RX-52 LT , Shared", true, "2-3.1.2", "COM12", true},
        {"1-3:A,COM4,RX-52 HB", true, "1-3:A", "COM4", false},
        {"1-1.4,COM3", false, "", "", false},              // no model
        {"1-1.4,COM3,RX-99", false, "", "", false},        // unknown model
        {"/dev/ttyUSB0,COM3,RX-40", false, "", "", false}, // a device path is no USB location
        {"1-,COM3,RX-40", false, "", "", false},
        {"1-1..2,COM3,RX-40", false, "", "", false},
        {"1-1,PORT3,RX-40", false, "", "", false},
        {"1-1,COM3,RX-40,always", false, "", "", false},
        {"1-1,COM3,RX-40,shared,more", false, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        SlotMapping m;
        std::string why;
        // An assertion that ends the test, because the fields of m mean nothing when the verdict
        // itself is wrong.
        ASSERT_EQ(SlotPlan::ParseMapping(c.value, m, why), c.ok) << why;
        // A refused line must give a reason; what it leaves in m is not checked.
        if (!c.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(m.location, c.location);
        EXPECT_EQ(m.comPort, c.port);
        EXPECT_EQ(m.shared, c.shared);
    }
}

TEST(SlotPlanTest, SectionKeepsGoodSlotsInOrderAndNamesWhatItLeftOut)
{
    // Slot3 stands before Slot1 here, yet the plan must list slot 1 first: the order is by number,
    // not by place in the file. The two bad lines must not cost the good ones.
    const SlotPlan plan = PlanOf("Slot3=1-3,COM3,RX-40\nSlot1=1-1,COM1,RX-40\nSlot9=1-9,COM9,RX-40\n"
                                 "Slot2=garbage\nAutoStart=1\nUsbInTurn=1\n");
    ASSERT_EQ(plan.slotList.size(), 2u);
    EXPECT_EQ(plan.slotList[0].number, 1);
    EXPECT_EQ(plan.slotList[1].number, 3);
    EXPECT_TRUE(plan.autoStart);
    EXPECT_TRUE(plan.usbInTurn);
    ASSERT_EQ(plan.problems.size(), 2u);
    EXPECT_EQ(plan.problems[0], "Slots: Slot9 is not a slot (Slot1 to Slot8)");
    // rfind with position 0 matches at the start or not at all, so this tests the prefix and
    // leaves the wording of the reason open.
    EXPECT_EQ(plan.problems[1].rfind("Slots: Slot2 left out: ", 0), 0u) << plan.problems[1];

    // An empty section is a valid set-up without slots, which is how a station without the mapping
    // reads.
    EXPECT_FALSE(PlanOf("").Configured());
}

TEST(SlotPlanTest, OnePortOrOneLocationForTwoSlotsIsAConflictUnlessThePortIsShared)
{
    struct Case {
        const char* section;
        const char* conflict;  // empty: none
    };
    // The third row marks one of the two slots as shared and still conflicts: both must agree to
    // share. The last has different ports, so the USB location alone makes the conflict.
    const Case cases[] = {
        {"Slot1=1-1,COM1,RX-40\nSlot2=1-2,COM2,RX-40\n", ""},
        {"Slot1=1-1,COM1,RX-40\nSlot2=1-2,COM1,RX-40\n",
         "Slots 1 and 2 are both mapped to COM1: map another port, or mark both shared"},
        {"Slot1=1-1,COM1,RX-40,shared\nSlot2=1-2,COM1,RX-40\n",
         "Slots 1 and 2 are both mapped to COM1: map another port, or mark both shared"},
        {"Slot1=1-1,COM1,RX-40,shared\nSlot4=1-2,COM1,RX-40,shared\n", ""},
        {"Slot2=1-1,COM1,RX-40\nSlot5=1-1,COM2,RX-40\n", "Slots 2 and 5 are both mapped to the USB location 1-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section);
        const SlotPlan plan = PlanOf(c.section);
        // Reading does not drop clashing slots; the clash comes out here, as a text that is empty
        // when there is none.
        EXPECT_EQ(SlotPlan::Conflict(plan.slotList), c.conflict);
    }
}

TEST(SlotListTest, NumbersRangesAndLists)
{
    struct Case {
        const char* text;
        std::vector<int> slotList;  // empty: refused
    };
    // A lone number is a count from slot 1, so "8" gives eight slots, while inside a list or range
    // it names a slot; "3-3" is how to ask for slot 3 alone. Slots named twice are refused, also
    // through a range, as in "1-3,2".
    const Case cases[] = {
        {"8", {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1", {1}},
        {"2-5", {2, 3, 4, 5}},
        {"1,3,6-8", {1, 3, 6, 7, 8}},
        {"3-3", {3}},
        {"0", {}},
        {"9", {}},
        {"1-9", {}},
        {"5-2", {}},
        {"1,1", {}},
        {"1-3,2", {}},
        {"", {}},
        {"a", {}},
        {"1-", {}},
        {",", {}},
        {"12", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<int> slotList;
        std::string why;
        // The expected verdict follows from the table: an empty list stands for a refusal.
        EXPECT_EQ(varnel::cli::parseSlotList(c.text, slotList, why), !c.slotList.empty()) << why;
        if (!c.slotList.empty()) {
            EXPECT_EQ(slotList, c.slotList);
        }
    }
}

TEST(ResourceLocksTest, OnlyHoldersOfACommonResourceWaitForEachOther)
{
    ResourceLocks locks;
    // inside counts the present holders of COM1, most keeps its highest value, and together counts
    // the rounds in which COM2 was held while COM1 was held too.
    std::atomic<int> inside{0}, most{0}, together{0};
    auto work = [&](std::vector<std::string> names, std::atomic<int>* count) {
        for (int round = 0; round < 20; ++round) {
            // Held until the end of the round's scope, when the destructor gives the names back.
            const ResourceLocks::Held held = locks.Take(names);
            const int now = ++*count;
            int seen = most.load();
            // Raises most to now unless it is already as high. A failed exchange reloads seen, so
            // the loop ends once another thread has stored the same or a higher value.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Keeps the resources long enough for a second holder, if let in, to be counted.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            // Must come before held is released at the closing brace; otherwise the next holder
            // could count itself in first and most would reach 2 without a real overlap.
            --*count;
        }
    };
    // Three threads on COM1 (two of them also on the bus, in either order),
    // one on COM2 alone: COM1's holders never overlap.
    std::thread a(work, std::vector<std::string>{"COM1"}, &inside);
    // This thread and the next name the same two resources in opposite order. If Take locked them
    // as given, each could hold one and wait for the other, and the joins below would not return.
    std::thread b(work, std::vector<std::string>{"COM1", ResourceLocks::kUsbBus}, &inside);
    std::thread c(work, std::vector<std::string>{ResourceLocks::kUsbBus, "COM1"}, &inside);
    // COM1's 60 turns run one after another at 200 microseconds or more each, so they last at
    // least 12 ms; 200 short rounds here spread the samples over that time.
    std::thread d([&] {
        for (int round = 0; round < 200; ++round) {
            const ResourceLocks::Held held = locks.Take({"COM2"});
            if (locks.Holding("COM1"))
                ++together;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    a.join();
    b.join();
    c.join();
    d.join();
    // Exactly 1: a 0 would mean that no holder was counted.
    EXPECT_EQ(most.load(), 1) << "two holders of COM1 at once";
    EXPECT_GT(together.load(), 0) << "COM2 waited for COM1's holders";
    // The joins come first, so all guards are gone and both names must be free again.
    EXPECT_FALSE(locks.Holding("COM1"));
    EXPECT_FALSE(locks.Holding(ResourceLocks::kUsbBus));
}

TEST(SlotHubTest, SummaryNamesEachFailedSlotWithItsFirstFailedCheck)
{
    // Builds an outcome of 12 steps. failedAt counts from 0, and -1 means no failed step. A
    // failure also fails the last step, so failedAt 0 gives failed steps 1 and 12, and the summary
    // has to pick the first. An error has no steps.
    auto outcome = [](Outcome o, int failedAt = -1) {
        SlotOutcome out;
        out.operation = SlotOperation::Test;
        out.outcome = o;
        for (int i = 0; i < 12; ++i)
            out.steps.push_back({"Step " + std::to_string(i + 1), i != failedAt && !(failedAt >= 0 && i == 11), 0});
        if (o == Outcome::Error)
            out.steps.clear();
        return out;
    };
    std::vector<std::pair<int, SlotOutcome>> all;
    for (int n = 1; n <= 8; ++n)
        all.emplace_back(n, outcome(n == 3 ? Outcome::Fail : Outcome::Pass, n == 3 ? 11 : -1));
    EXPECT_EQ(SlotHub::Summary(all), "8 tested, 7 passed, 1 failed: slot 3, Step 12");

    // Indexes are one below the slot numbers: 4 is slot 5 and 6 is slot 7. Of 8 slots, 2 failed
    // and 1 did not run, which leaves 5 passed; the slot that did not run still counts in "8
    // tested".
    all[4].second = outcome(Outcome::Fail, 0);
    all[6].second = outcome(Outcome::Error);
    EXPECT_EQ(SlotHub::Summary(all), "8 tested, 5 passed, 2 failed: slot 3, Step 12; slot 5, Step 1; 1 not run: slot 7");
}

}  // namespace

namespace {

// A hub as a bus listing would show it, at the given port chain; an empty serial stands for a hub
// that has none.
varnel::UsbHubSeen Hub(const std::string& at, std::uint16_t vid, std::uint16_t pid, const std::string& serial)
{
    varnel::UsbHubSeen h;
    h.location = at;
    h.vendorId = vid;
    h.productId = pid;
    h.serial = serial;
    h.ports = 4;
    return h;
}

}  // namespace

// Slots named below a hub follow it: by its IDs and serial to any port of
// the PC, by its port chain only there; two hubs answering to one name stop
// the slots rather than guess.
TEST(SlotPlanTest, SlotsBelowAHubFollowItAndRefuseAHubThatIsTwo)
{
    // Places are relative to the hub here. "?" is a slot whose place is not known yet: it is no
    // problem in the file, but it gets no location either.
    const std::string section = "Hub=05e3:0610:HB42\nSlot1=1,COM3,RX-40\nSlot2=2.4:B,COM4,RX-40\nSlot3=?,COM5,RX-40\n";
    SlotPlan plan = PlanOf(section);
    ASSERT_TRUE(plan.problems.empty()) << plan.problems.front();
    ASSERT_EQ(plan.slotList.size(), 3u);

    struct Case {
        const char* what;
        std::vector<varnel::UsbHubSeen> hubs;
        std::vector<std::string> locations;  // slots 1, 2, 3
        bool problem;
    };
    // A location is the hub's chain, a dot and the slot's place: hub 1-3 and place 2.4:B give
    // 1-3.2.4:B.
    const Case cases[] = {
        {"at port 3 of the PC", {Hub("1-3", 0x05e3, 0x0610, "HB42")}, {"1-3.1", "1-3.2.4:B", ""}, false},
        {"moved to bus 2, behind another hub",
         {Hub("2-1", 0x1a40, 0x0101, ""), Hub("2-1.4", 0x05e3, 0x0610, "HB42")},
         {"2-1.4.1", "2-1.4.2.4:B", ""}, false},
        {"a hub of the same kind with another serial beside it",
         {Hub("1-2", 0x05e3, 0x0610, "OTHER"), Hub("1-5", 0x05e3, 0x0610, "HB42")}, {"1-5.1", "1-5.2.4:B", ""}, false},
        {"not on the bus", {Hub("1-2", 0x05e3, 0x0610, "OTHER")}, {"", "", ""}, true},
        {"two hubs answer to the name", {Hub("1-2", 0x05e3, 0x0610, "HB42"), Hub("1-5", 0x05e3, 0x0610, "HB42")},
         {"", "", ""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same plan is placed anew for each row, so a failed placing must also clear what the
        // row before had set: "not on the bus" follows a row that gave slot 1 the location 1-5.1.
        const std::string problem = plan.Place(c.hubs);
        EXPECT_EQ(!problem.empty(), c.problem) << problem;
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(plan.slotList[i].location, c.locations[i]) << "slot " << i + 1;
    }

    // By its own chain: found there only; a root hub's ports are the bus's.
    SlotPlan byChain = PlanOf("Hub=1-0\nSlot1=2,COM3,RX-40\n");
    EXPECT_EQ(byChain.Place({}), "The fixture's hub 1-0 is not on the bus: its slots wait for it");
    EXPECT_EQ(byChain.Place({Hub("1-0", 0x1d6b, 0x0002, "")}), "");
    // Place 2 on root hub 1-0 is 1-2, not 1-0.2.
    EXPECT_EQ(byChain.slotList[0].location, "1-2");

    // In turn: no product ID, an ID of five digits, one that is not hexadecimal, and a path. The
    // slot line is good, so the problem must come from the hub.
    for (const char* bad : {"Hub=05e3\n", "Hub=05e3:06100\n", "Hub=zz:0610\n", "Hub=/dev/bus\n"})
        EXPECT_FALSE(PlanOf(std::string(bad) + "Slot1=1,COM3,RX-40\n").problems.empty()) << bad;
    // Below a hub a place is a port chain, not a whole location.
    EXPECT_FALSE(PlanOf("Hub=1-3\nSlot1=1-3.1,COM3,RX-40\n").problems.empty());
}

TEST(SlotTeacherTest, EachArrivalTeachesTheNextSlotAndWhatCannotBeIsSaid)
{
    // See takes the full list of boards on the bus at each call and reports on those that were not
    // in the previous list, so the calls below depend on their order.
    SlotTeacher teacher({1, 2, 3});
    const std::vector<varnel::UsbHubSeen> hubs{Hub("1-3", 0x05e3, 0x0610, "HB42"), Hub("1-4", 0x05e3, 0x0610, "")};
    // A board already on the bus at the start is nobody's.
    EXPECT_TRUE(teacher.See({"1-7"}, hubs).empty());
    EXPECT_EQ(teacher.Prompt(), "Seat a board in slot 1");

    using Lines = std::vector<std::string>;
    // The first board taught also settles the fixture's hub: 1-3.2 sits below 1-3, and later
    // boards are measured against that.
    EXPECT_EQ(teacher.See({"1-7", "1-3.2"}, hubs), Lines{"Slot 1: 1-3.2"});
    // Pulled and seated again in the same socket: the same place twice.
    EXPECT_TRUE(teacher.See({"1-7"}, hubs).empty());
    // The refused board does not use up slot 2, which stays next until a board arrives in a socket
    // of its own.
    EXPECT_EQ(teacher.See({"1-7", "1-3.2"}, hubs),
              Lines{"The board at 1-3.2 sits where slot 1's sat: seat slot 2's board in its own socket"});
    EXPECT_EQ(teacher.See({"1-7", "1-3.2", "1-4.1"}, hubs),
              Lines{"The board at 1-4.1 is not below the fixture's hub (1-3): it is on no slot"});
    EXPECT_EQ(teacher.See({"1-7", "1-3.2", "1-4.1", "1-3.1:A"}, hubs), Lines{"Slot 2: 1-3.1:A"});
    EXPECT_EQ(teacher.Prompt(), "Seat a board in slot 3");
    // 1-7 and 1-4.1 have left the list; departures produce no line, and the one arrival teaches
    // slot 3.
    EXPECT_EQ(teacher.See({"1-3.2", "1-3.1:A", "1-3.4"}, hubs), Lines{"Slot 3: 1-3.4"});
    EXPECT_TRUE(teacher.Done());
    EXPECT_EQ(teacher.See({"1-3.2", "1-3.1:A", "1-3.4", "1-9"}, hubs),
              Lines{"The board at 1-9 is on no slot: every slot is taught"});

    SlotPlan plan = PlanOf("Slot1=?,COM3,RX-40\nSlot2=?,COM4,RX-40\nSlot3=?,COM5,RX-40,shared\nAutoStart=1\n");
    EXPECT_TRUE(teacher.Apply(plan).empty());
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Apply replaces each "?" with the place below the hub, so 1-3.1:A becomes 1:A, and adds the
    // Hub line in front. Ports, models, the shared mark and AutoStart come through unchanged.
    EXPECT_EQ(plan.Lines(), (Pairs{{"Hub", "05e3:0610:HB42"},
                                   {"Slot1", "2,COM3,RX-40"},
                                   {"Slot2", "1:A,COM4,RX-40"},
                                   {"Slot3", "4,COM5,RX-40,shared"},
                                   {"AutoStart", "1"}}));
}

// The hub's best name: its serial where it has one of its own, its IDs where
// no other hub shares them, else its port chain, said to the operator.
TEST(SlotTeacherTest, TheHubIsNamedByWhatTellsItApart)
{
    struct Case {
        const char* what;
        std::vector<varnel::UsbHubSeen> hubs;
        const char* hubLine;  // nullptr: no Hub= line
        bool note;
    };
    const Case cases[] = {
        {"a serial of its own", {Hub("1-3", 0x05e3, 0x0610, "HB42"), Hub("1-4", 0x05e3, 0x0610, "HB43")},
         "05e3:0610:HB42", false},
        {"no serial, the only one of its kind", {Hub("1-3", 0x05e3, 0x0610, ""), Hub("1-4", 0x1a40, 0x0101, "")},
         "05e3:0610", false},
        {"no serial, a twin beside it", {Hub("1-3", 0x05e3, 0x0610, ""), Hub("1-4", 0x05e3, 0x0610, "")}, "1-3",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first See, with no boards, sets the starting point; a board shown in that call would
        // count as already there and teach nothing.
        SlotTeacher teacher({1});
        teacher.See({}, c.hubs);
        teacher.See({"1-3.2"}, c.hubs);
        SlotPlan plan = PlanOf("Slot1=?,COM3,RX-40\n");
        EXPECT_EQ(!teacher.Apply(plan).empty(), c.note);
        EXPECT_EQ(plan.Lines().front(), (std::pair<std::string, std::string>{"Hub", c.hubLine}));
        // The place below the hub is the same however the hub is named.
        EXPECT_EQ(plan.slotList[0].place, "2");
    }
    // Boards on the PC's own ports: no hub, whole locations.
    SlotTeacher teacher({1, 2});
    // With no hub listed above the boards, the plan has to keep 2-1 whole, and its first line is
    // Slot1 instead of Hub.
    teacher.See({}, {});
    teacher.See({"2-1"}, {});
    teacher.See({"2-1", "2-2"}, {});
    SlotPlan plan = PlanOf("Slot1=?,COM3,RX-40\nSlot2=?,COM4,RX-40\n");
    teacher.Apply(plan);
    EXPECT_EQ(plan.Lines().front(), (std::pair<std::string, std::string>{"Slot1", "2-1,COM3,RX-40"}));
}
