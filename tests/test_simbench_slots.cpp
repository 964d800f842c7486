// The simulated bench of a station with several slots: up to eight fixtures,
// each joining its own board to its own COM port, driven at once from a
// thread each; the seated bench a station starts with; faults named by slot;
// the bench window's fixture list and selector.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QSpinBox>
#include <QTableWidget>

#include <array>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cli/simfaults.h"
#include "platform/clock.h"
#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "sim/BenchWindow.h"
#include "sim/SimBench.h"

namespace {

using varnel::Clock;
using varnel::sim::Bench;
using varnel::sim::BoardFaults;
using varnel::sim::FixtureFaults;
using varnel::sim::kMaxFixtures;
using varnel::sim::Link;
using varnel::sim::LinkFault;
using varnel::sim::SeatSlots;
using Bytes = std::vector<std::uint8_t>;

class SimBenchSlots : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousClock = varnel::InstallClock(clock);
        previousUsb = varnel::InstallD2xxDriver(nullptr);
        previousSerial = varnel::InstallSerialDriver(nullptr);
    }

    void TearDown() override
    {
        varnel::InstallSerialDriver(previousSerial);
        varnel::InstallD2xxDriver(previousUsb);
        varnel::InstallClock(previousClock);
    }

    std::shared_ptr<varnel::VirtualClock> clock = std::make_shared<varnel::VirtualClock>();
    std::shared_ptr<varnel::Clock> previousClock;
    std::shared_ptr<varnel::D2xxDriver> previousUsb;
    std::shared_ptr<varnel::SerialDriver> previousSerial;
};

// Everything a fault may change about one slot, as text to compare.
std::string SlotState(const Bench& bench, int fixture)
{
    std::ostringstream s;
    const FixtureFaults f = bench.FixtureSnapshot(fixture);
    s << "board " << bench.FixtureBoard(fixture) << " port " << bench.FixturePort(fixture) << " links";
    for (LinkFault l : f.links)
        s << ' ' << static_cast<int>(l);
    s << " cut " << f.portToDeviceMissing << f.deviceToPortMissing << " change " << f.changeByteAt << " drop "
      << f.dropAfterBytes << " bit errors " << f.bitErrorRate << '/' << f.bitErrorSeed;
    if (const int id = bench.FixtureBoard(fixture); id > 0) {
        const auto b = bench.BoardSnapshot(id);
        const BoardFaults& bf = b.faults;
        s << " plugged " << b.plugged << " board faults " << bf.heldElsewhere << bf.eeReadFails << bf.eeProgramFails
          << bf.getDeviceInfoFails << ' ' << bf.unplugAfterOps << ' ' << bf.unplugAtMs << ' ' << bf.writeCap
          << " clones " << bf.cloneForgets << bf.cloneCache
          << " skew " << bf.baudSkewPercent << " fifo " << bf.fifoOverrunAfter << " parity ignored "
          << bf.parityIgnored;
    }
    if (const int port = bench.FixturePort(fixture); port > 0) {
        const auto p = bench.PortSnapshot(port);
        s << " port exists " << p.exists << " held " << p.heldElsewhere << " refuses " << p.refusesState;
    }
    return s.str();
}

// Eight slots at once, each on its own thread as the station's slots run:
// every fixture carries its own bytes both ways and its own four lines, at
// 115200 through the same bench. Fixture 3 has its device-DTR link open and
// its sixth byte each way changed; no other fixture shows either.
TEST_F(SimBenchSlots, EightFixturesDrivenAtOnceStayApart)
{
    Bench bench(kMaxFixtures);
    const std::vector<int> boards = SeatSlots(bench, kMaxFixtures);
    bench.Install();
    constexpr int kFaulty = 2;
    bench.EditFixture(kFaulty, [](FixtureFaults& f) {
        f.links[static_cast<std::size_t>(Link::DeviceDtrToPortDsr)] = LinkFault::Open;
        f.changeByteAt = 5;
    });
    DWORD listed = 0;
    ASSERT_EQ(FT_CreateDeviceInfoList(&listed), FT_OK);
    ASSERT_EQ(listed, static_cast<DWORD>(kMaxFixtures));

    // Each slot's own line levels, so that a line crossing to another
    // fixture shows as a wrong level somewhere.
    auto deviceDtr = [](int k) { return k % 2 == 0; };
    auto deviceRts = [](int k) { return k % 3 == 0; };
    auto portDtr = [](int k) { return k % 4 < 2; };
    auto portRts = [](int k) { return k >= 4; };
    auto payload = [](int k, std::uint8_t salt) {
        Bytes b(64);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<std::uint8_t>((k << 5 | (i & 31)) ^ salt);
        return b;
    };
    struct Seen {
        bool opened = false;
        Bytes atPort, atDevice;
        DWORD portStatus = 0;
        ULONG deviceStatus = 0;
    };
    std::array<Seen, kMaxFixtures> seen;
    std::latch ready(kMaxFixtures);
    std::vector<std::thread> threads;
    for (int k = 0; k < kMaxFixtures; ++k)
        threads.emplace_back([&, k] {
            Clock::Participant slot(*clock);
            Seen& s = seen[static_cast<std::size_t>(k)];
            FT_HANDLE usb = nullptr;
            const std::string com = "COM" + std::to_string(k + 1);
            const std::string location = bench.BoardSnapshot(boards[static_cast<std::size_t>(k)]).location;
            HANDLE port = CreateFileA(com.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            DCB dcb{};
            COMMTIMEOUTS t{0, 0, 1000, 0, 0};
            s.opened = varnel::OpenDeviceAt(location, &usb) == FT_OK && port != INVALID_HANDLE_VALUE &&
                       FT_SetBaudRate(usb, 115200) == FT_OK && FT_SetTimeouts(usb, 1000, 0) == FT_OK &&
                       GetCommState(port, &dcb);
            dcb.BaudRate = 115200;
            s.opened = s.opened && SetCommState(port, &dcb) && SetCommTimeouts(port, &t);
            {
                Clock::WaitingElsewhere wait(*clock);
                ready.arrive_and_wait();
            }
            if (!s.opened)
                return;
            (deviceDtr(k) ? FT_SetDtr : FT_ClrDtr)(usb);
            (deviceRts(k) ? FT_SetRts : FT_ClrRts)(usb);
            EscapeCommFunction(port, portDtr(k) ? SETDTR : CLRDTR);
            EscapeCommFunction(port, portRts(k) ? SETRTS : CLRRTS);
            Bytes toPort = payload(k, 0), toDevice = payload(k, 0x80);
            DWORD n = 0;
            FT_Write(usb, toPort.data(), static_cast<DWORD>(toPort.size()), &n);
            WriteFile(port, toDevice.data(), static_cast<DWORD>(toDevice.size()), &n, nullptr);
            s.atPort.resize(64);
            s.atDevice.resize(64);
            DWORD got = 0;
            ReadFile(port, s.atPort.data(), 64, &got, nullptr);
            s.atPort.resize(got);
            FT_Read(usb, s.atDevice.data(), 64, &got);
            s.atDevice.resize(got);
            clock->SleepUntilNs(clock->MonotonicNs() + 20 * 1000000);  // past every line's settle time
            GetCommModemStatus(port, &s.portStatus);
            FT_GetModemStatus(usb, &s.deviceStatus);
            CloseHandle(port);
            FT_Close(usb);
        });
    for (std::thread& t : threads)
        t.join();

    for (int k = 0; k < kMaxFixtures; ++k) {
        SCOPED_TRACE("fixture " + std::to_string(k + 1));
        const Seen& s = seen[static_cast<std::size_t>(k)];
        ASSERT_TRUE(s.opened);
        Bytes toPort = payload(k, 0), toDevice = payload(k, 0x80);
        if (k == kFaulty) {
            toPort[5] ^= 0x10;
            toDevice[5] ^= 0x10;
        }
        EXPECT_EQ(s.atPort, toPort);
        EXPECT_EQ(s.atDevice, toDevice);
        EXPECT_EQ((s.portStatus & MS_DSR_ON) != 0, deviceDtr(k) && k != kFaulty);
        EXPECT_EQ((s.portStatus & MS_CTS_ON) != 0, deviceRts(k));
        EXPECT_EQ((s.deviceStatus & FT_MODEM_STATUS_DSR) != 0, portDtr(k));
        EXPECT_EQ((s.deviceStatus & FT_MODEM_STATUS_CTS) != 0, portRts(k));
    }
}

// The seated bench: slot k's board, plugged as Plug() plugs one, sits in
// fixture k on COM<k + 1>; the bench grows to the slots when it has fewer
// fixtures, keeps the rest empty when it has more.
TEST_F(SimBenchSlots, SeatedSlotsHaveTheirBoardsAndPorts)
{
    const struct {
        int fixtures, seats, count;
    } cases[] = {{1, 1, 1}, {1, 3, 3}, {8, 3, 8}, {1, 8, 8}};
    const varnel::EepromContents good = varnel::EepromContents::DefaultProfile();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seats) + " slots on a bench of " + std::to_string(c.fixtures));
        Bench bench(c.fixtures);
        const std::vector<int> boards = SeatSlots(bench, c.seats);
        ASSERT_EQ(boards.size(), static_cast<std::size_t>(c.seats));
        EXPECT_EQ(bench.FixtureCount(), c.count);
        EXPECT_EQ(bench.PluggedBoards(), boards);
        for (int k = 0; k < c.count; ++k) {
            if (k >= c.seats) {
                EXPECT_EQ(bench.FixtureBoard(k), -1);
                EXPECT_EQ(bench.FixturePort(k), 0);
                continue;
            }
            const auto b = bench.BoardSnapshot(boards[static_cast<std::size_t>(k)]);
            EXPECT_EQ(b.id, k + 1);
            EXPECT_EQ(b.location, "1-" + std::to_string(k + 2));
            EXPECT_EQ(b.config.chipType, FT_DEVICE_232R);
            EXPECT_EQ(b.config.model, "RX-40");
            // The first as --simulate seats it, the others each with a serial of its own.
            EXPECT_EQ(b.config.eeprom.serialNumber, k == 0 ? good.serialNumber : "FT00000" + std::to_string(k + 1));
            EXPECT_EQ(b.config.eeprom.description, good.description);
            EXPECT_FALSE(b.config.echoFirmware || b.config.sinkFirmware);
            EXPECT_EQ(bench.FixtureBoard(k), b.id);
            EXPECT_EQ(bench.FixturePort(k), k + 1);
        }
    }

    // One slot gives the bench --simulate has always built.
    Bench seated, plain;
    SeatSlots(seated, 1);
    plain.PlaceInFixture(plain.Plug(), 1);
    EXPECT_EQ(seated.FixtureCount(), plain.FixtureCount());
    EXPECT_EQ(SlotState(seated, 0), SlotState(plain, 0));
    EXPECT_EQ(seated.BoardSnapshot(1).location, plain.BoardSnapshot(1).location);

    for (int bad : {0, -1, kMaxFixtures + 1}) {
        Bench bench;
        EXPECT_THROW(SeatSlots(bench, bad), std::out_of_range) << bad;
        EXPECT_TRUE(bench.AllBoards().empty()) << bad;
        EXPECT_EQ(bench.FixtureCount(), 1);
    }
}

// The count of fixtures and what an index reaches: each fixture is its own,
// a board or port placed in one leaves the other, and a fixture taken away
// comes back empty.
TEST_F(SimBenchSlots, FixturesAreCountedAndAddressedByIndex)
{
    for (int bad : {0, -1, kMaxFixtures + 1})
        EXPECT_THROW(Bench{bad}, std::out_of_range) << bad;

    Bench bench(4);
    EXPECT_EQ(bench.FixtureCount(), 4);
    EXPECT_NE(&bench.Fixture(0), &bench.Fixture(3));
    EXPECT_THROW(bench.Fixture(4), std::out_of_range);
    EXPECT_THROW(bench.FixtureSnapshot(-1), std::out_of_range);
    EXPECT_THROW(bench.PlaceInFixture(-1, 0, 4), std::out_of_range);
    EXPECT_THROW(bench.EditFixture(4, [](FixtureFaults&) {}), std::out_of_range);

    const int a = bench.Plug(), b = bench.Plug();
    bench.PlaceInFixture(a, 1, 0);
    bench.PlaceInFixture(b, 2, 1);
    bench.PlaceInFixture(a, 3, 2);  // the board moves
    EXPECT_EQ(bench.FixtureBoard(0), -1);
    EXPECT_EQ(bench.FixtureBoard(2), a);
    bench.PlaceInFixture(-1, 2, 3);  // the port's cable moves
    EXPECT_EQ(bench.FixturePort(1), 0);
    EXPECT_EQ(bench.FixturePort(3), 2);

    bench.EditFixture(3, [](FixtureFaults& f) { f.dropAfterBytes = 4; });
    EXPECT_EQ(bench.FixtureSnapshot(3).dropAfterBytes, 4);
    EXPECT_EQ(bench.FixtureSnapshot(2).dropAfterBytes, -1);
    bench.SetFixtureCount(3);
    EXPECT_THROW(bench.FixtureBoard(3), std::out_of_range);
    bench.SetFixtureCount(4);
    EXPECT_EQ(bench.FixturePort(3), 0);
    EXPECT_EQ(bench.FixtureSnapshot(3).dropAfterBytes, -1);
    EXPECT_EQ(bench.FixtureBoard(2), a);
    EXPECT_THROW(bench.SetFixtureCount(kMaxFixtures + 1), std::out_of_range);
    EXPECT_EQ(bench.FixtureCount(), 4);
}

// NAME@SLOT: the slot a digit 1..8 after one '@', plain NAME slot 1; every
// other form is refused.
TEST_F(SimBenchSlots, FaultSpecsNameTheirSlot)
{
    const struct {
        const char* given;
        int slot;  // 0: refused
    } cases[] = {
        {"dtr-open", 1},      {"dtr-open@1", 1},     {"dtr-open@3", 3},     {"no-board@8", 8},
        {"com-held@5", 5},    {"byte-changed@2", 2}, {"dtr-open@0", 0},     {"dtr-open@9", 0},
        {"dtr-open@", 0},     {"dtr-open@x", 0},     {"dtr-open@03", 0},    {"dtr-open@3@4", 0},
        {"dtr-open@ 3", 0},   {"dtr-open@-1", 0},    {"@3", 0},             {"@", 0},
        {"bogus@2", 0},       {"bogus", 0},          {"", 0},               {"DTR-OPEN@2", 0},
        {"dtr-open3", 0},     {"dtr-open @3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(varnel::cli::isSimFault(c.given), c.slot != 0);
        EXPECT_EQ(varnel::cli::simFaultSlot(c.given), c.slot);
    }
    for (const varnel::cli::SimFault& f : varnel::cli::simFaults())
        for (int slot = 1; slot <= kMaxFixtures; ++slot)
            EXPECT_EQ(varnel::cli::simFaultSlot(std::string(f.name) + "@" + std::to_string(slot)), slot) << f.name;
}

// Every fault, named at each slot of a three-slot bench, changes that slot
// and leaves the others as they were; plain NAME does what NAME@1 does.
TEST_F(SimBenchSlots, AFaultActsOnItsSlotOnly)
{
    constexpr int kSlots = 3;
    Bench fresh(kSlots);
    SeatSlots(fresh, kSlots);
    for (const varnel::cli::SimFault& f : varnel::cli::simFaults()) {
        std::string first;
        for (int slot = 1; slot <= kSlots; ++slot) {
            const std::string given = std::string(f.name) + "@" + std::to_string(slot);
            SCOPED_TRACE(given);
            Bench bench(kSlots);
            SeatSlots(bench, kSlots);
            varnel::cli::applySimFault(bench, given);
            for (int k = 0; k < kSlots; ++k) {
                if (k == slot - 1)
                    EXPECT_NE(SlotState(bench, k), SlotState(fresh, k)) << "the slot named did not change";
                else
                    EXPECT_EQ(SlotState(bench, k), SlotState(fresh, k)) << "slot " << k + 1 << " changed";
            }
            if (slot == 1)
                first = SlotState(bench, 0);
        }
        Bench plain(kSlots);
        SeatSlots(plain, kSlots);
        varnel::cli::applySimFault(plain, f.name);
        EXPECT_EQ(SlotState(plain, 0), first) << f.name;
    }

    // What two of them do exactly; a slot the bench lacks is refused, and a
    // name that is none changes nothing.
    Bench bench(kSlots);
    const std::vector<int> boards = SeatSlots(bench, kSlots);
    varnel::cli::applySimFault(bench, "no-board@3");
    EXPECT_EQ(bench.PluggedBoards(), (std::vector<int>{boards[0], boards[1]}));
    varnel::cli::applySimFault(bench, "dtr-open@2");
    EXPECT_EQ(bench.FixtureSnapshot(1).links[static_cast<std::size_t>(Link::DeviceDtrToPortDsr)], LinkFault::Open);
    EXPECT_EQ(bench.FixtureSnapshot(0).links[static_cast<std::size_t>(Link::DeviceDtrToPortDsr)], LinkFault::None);
    EXPECT_THROW(varnel::cli::applySimFault(bench, "com-held@4"), std::out_of_range);
    const std::string before = SlotState(bench, 0) + SlotState(bench, 1) + SlotState(bench, 2);
    for (const char* bad : {"com-held@0", "com-held@9", "bogus@1"})
        varnel::cli::applySimFault(bench, bad);
    EXPECT_EQ(SlotState(bench, 0) + SlotState(bench, 1) + SlotState(bench, 2), before);
}

// The bench window: with one fixture it shows no fixture list or selector
// and names the board's place as before; with several it lists each fixture
// with its board and port, and its fixture controls act on the one picked.
TEST_F(SimBenchSlots, TheWindowPicksTheFixtureItsControlsActOn)
{
    auto stateOf = [](varnel::sim::BenchWindow& w, int row) { return w.boardTable->item(row, 4)->text().toStdString(); };
    {
        Bench one;
        SeatSlots(one, 1);
        varnel::sim::BenchWindow w(one);
        EXPECT_TRUE(w.fixturesBox->isHidden());
        EXPECT_EQ(stateOf(w, 0), "plugged, in fixture on COM1");
    }

    Bench bench(3);
    const std::vector<int> boards = SeatSlots(bench, 3);
    varnel::sim::BenchWindow w(bench);
    EXPECT_FALSE(w.fixturesBox->isHidden());
    ASSERT_EQ(w.fixtureTable->rowCount(), 3);
    ASSERT_EQ(w.fixtureCombo->count(), 3);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(w.fixtureTable->item(k, 0)->text().toStdString(), std::to_string(k + 1));
        EXPECT_EQ(w.fixtureTable->item(k, 1)->text().toStdString(),
                  "Board " + std::to_string(boards[static_cast<std::size_t>(k)]) + " (RX-40) at 1-" +
                      std::to_string(k + 2));
        EXPECT_EQ(w.fixtureTable->item(k, 2)->text().toStdString(), "COM" + std::to_string(k + 1));
        EXPECT_EQ(stateOf(w, k), "plugged, in fixture " + std::to_string(k + 1) + " on COM" + std::to_string(k + 1));
    }

    w.fixtureCombo->setCurrentIndex(1);
    EXPECT_EQ(w.fixtureBoardCombo->currentData().toInt(), boards[1]);
    EXPECT_EQ(w.fixturePortCombo->currentData().toInt(), 2);
    w.linkCombos[0]->setCurrentIndex(static_cast<int>(LinkFault::Open));
    w.dropAfterSpin->setValue(7);
    for (int k = 0; k < 3; ++k) {
        const FixtureFaults f = bench.FixtureSnapshot(k);
        EXPECT_EQ(f.links[0], k == 1 ? LinkFault::Open : LinkFault::None) << k;
        EXPECT_EQ(f.dropAfterBytes, k == 1 ? 7 : -1) << k;
    }
    // Back on fixture 1 the controls show its own switches.
    w.fixtureCombo->setCurrentIndex(0);
    EXPECT_EQ(w.linkCombos[0]->currentIndex(), static_cast<int>(LinkFault::None));
    EXPECT_EQ(w.dropAfterSpin->value(), -1);
    // The port chosen for fixture 3 leaves fixture 1's cable where it was.
    w.fixtureCombo->setCurrentIndex(2);
    w.fixturePortCombo->setCurrentIndex(w.fixturePortCombo->findData(5));
    EXPECT_EQ(bench.FixturePort(2), 5);
    EXPECT_EQ(bench.FixturePort(0), 1);
    EXPECT_EQ(w.fixtureTable->item(2, 2)->text().toStdString(), "COM5");
}

}  // namespace
