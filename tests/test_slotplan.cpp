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
#include "support.h"

namespace {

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
        ASSERT_EQ(SlotPlan::ParseMapping(c.value, m, why), c.ok) << why;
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
    const SlotPlan plan = PlanOf("Slot3=1-3,COM3,RX-40\nSlot1=1-1,COM1,RX-40\nSlot9=1-9,COM9,RX-40\n"
                                 "Slot2=garbage\nAutoStart=1\nUsbInTurn=1\n");
    ASSERT_EQ(plan.slotList.size(), 2u);
    EXPECT_EQ(plan.slotList[0].number, 1);
    EXPECT_EQ(plan.slotList[1].number, 3);
    EXPECT_TRUE(plan.autoStart);
    EXPECT_TRUE(plan.usbInTurn);
    ASSERT_EQ(plan.problems.size(), 2u);
    EXPECT_EQ(plan.problems[0], "Slots: Slot9 is not a slot (Slot1 to Slot8)");
    EXPECT_EQ(plan.problems[1].rfind("Slots: Slot2 left out: ", 0), 0u) << plan.problems[1];

    EXPECT_FALSE(PlanOf("").Configured());
}

TEST(SlotPlanTest, OnePortOrOneLocationForTwoSlotsIsAConflictUnlessThePortIsShared)
{
    struct Case {
        const char* section;
        const char* conflict;  // empty: none
    };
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
        EXPECT_EQ(SlotPlan::Conflict(plan.slotList), c.conflict);
    }
}

TEST(SlotListTest, NumbersRangesAndLists)
{
    struct Case {
        const char* text;
        std::vector<int> slotList;  // empty: refused
    };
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
        EXPECT_EQ(varnel::cli::parseSlotList(c.text, slotList, why), !c.slotList.empty()) << why;
        if (!c.slotList.empty())
            EXPECT_EQ(slotList, c.slotList);
    }
}

TEST(ResourceLocksTest, OnlyHoldersOfACommonResourceWaitForEachOther)
{
    ResourceLocks locks;
    std::atomic<int> inside{0}, most{0}, together{0};
    auto work = [&](std::vector<std::string> names, std::atomic<int>* count) {
        for (int round = 0; round < 20; ++round) {
            const ResourceLocks::Held held = locks.Take(names);
            const int now = ++*count;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            --*count;
        }
    };
    // Three threads on COM1 (two of them also on the bus, in either order),
    // one on COM2 alone: COM1's holders never overlap.
    std::thread a(work, std::vector<std::string>{"COM1"}, &inside);
    std::thread b(work, std::vector<std::string>{"COM1", ResourceLocks::kUsbBus}, &inside);
    std::thread c(work, std::vector<std::string>{ResourceLocks::kUsbBus, "COM1"}, &inside);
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
    EXPECT_EQ(most.load(), 1) << "two holders of COM1 at once";
    EXPECT_GT(together.load(), 0) << "COM2 waited for COM1's holders";
    EXPECT_FALSE(locks.Holding("COM1"));
    EXPECT_FALSE(locks.Holding(ResourceLocks::kUsbBus));
}

TEST(SlotHubTest, SummaryNamesEachFailedSlotWithItsFirstFailedCheck)
{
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

    all[4].second = outcome(Outcome::Fail, 0);
    all[6].second = outcome(Outcome::Error);
    EXPECT_EQ(SlotHub::Summary(all), "8 tested, 5 passed, 2 failed: slot 3, Step 12; slot 5, Step 1; 1 not run: slot 7");
}

}  // namespace
