// Verify after write on the simulated bench: a programming reads the EEPROM
// back, resets the port and reads it again; clones that take a write and
// lose it at the reset end as suspected counterfeits, with the fields named.
#include <QLabel>

#include <algorithm>
#include <functional>

#include "codec/EepromImage.h"
#include "eeprom/EepromVerify.h"
#include "eeprom/ParityLoopback.h"
#include "results_station.h"

namespace {

struct VerifyTest : ResultsStationTest {
    long WithVerdict(const char* verdict)
    {
        const QList<ResultRecord> records = Records();
        return std::count_if(records.begin(), records.end(), [&](const ResultRecord& r) { return r.verdict == verdict; });
    }

    // No window, and one new good board in the fixture on a free port.
    void FreshBoard()
    {
        form.reset();
        resetModuleData();
        for (int id : bench.PluggedBoards())
            bench.Unplug(id);
        bench.SetPortHeldElsewhere(kPort, false);
        board = bench.Plug();
        bench.PlaceInFixture(board, kPort);
    }

    std::size_t Calls(const std::string& name) const
    {
        const auto& calls = bench.Board(board).calls;
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }
};

}  // namespace

TEST_F(VerifyTest, AGoodBoardPassesAcrossTheResetAndClonesAreSuspected)
{
    const struct {
        const char* name;
        bool varnel::sim::BoardFaults::*fault;
    } cases[] = {{"good board", nullptr},
                 {"clone-forgets", &varnel::sim::BoardFaults::cloneForgets},
                 {"clone-cache", &varnel::sim::BoardFaults::cloneCache}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshBoard();
        if (c.fault)
            bench.EditFaults(board, [&](varnel::sim::BoardFaults& f) { f.*c.fault = true; });
        const std::string oldSerial = DeviceSerial();
        const std::string location = bench.Board(board).location;
        // A product ID of the profile's own, so the record shows whose IDs it names.
        testsupport::WriteFile(dir + "default.ini", "[Station]\r\nName=bench-7\r\n\r\n" + kProfile + "PID=0x6015\r\n");
        Start();
        const std::size_t rowsBefore = Rows().size();
        const long passed = WithVerdict("PASS");
        const long suspected = WithVerdict("COUNTERFEIT-SUSPECT");
        const std::int64_t t0 = bench.NowMs();

        Program();

        EXPECT_EQ(Calls("FT_CyclePort"), 1u);
        EXPECT_GE(bench.NowMs() - t0, varnel::sim::kPortCycleMs) << "the board was off the bus for the reset";
        EXPECT_TRUE(bench.Board(board).plugged);
        EXPECT_EQ(bench.Board(board).location, location) << "back at its place";
        EXPECT_FALSE(bench.Board(board).open) << "no handle left open";
        const std::vector<std::string> rows = Rows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(WithVerdict("PASS"), passed + (c.fault ? 0 : 1));
        EXPECT_EQ(WithVerdict("COUNTERFEIT-SUSPECT"), suspected + (c.fault ? 1 : 0)) << "the record keeps its own verdict";
        // The row names the profile's IDs; the record the board's own: the new
        // ones where the write held, the old ones a clone fell back to.
        EXPECT_EQ(Records().front().pid, c.fault ? 0x6001 : 0x6015);
        EXPECT_NE(rows.back().find("6015"), std::string::npos) << rows.back();
        const ProgramResult& p = form->lastOutcome().program;
        EXPECT_EQ(p.counterfeit, c.fault != nullptr);
        EXPECT_EQ(p.ok, c.fault == nullptr);
        if (!c.fault) {
            EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
            EXPECT_NE(DeviceSerial(), oldSerial);
            EXPECT_EQ(rows.back().substr(30, 6), "PASS  ");
            continue;
        }
        // The line names what the chip lost; the row is a failed programming's.
        std::string line;
        for (const std::string& l : MemoLines())
            if (l.rfind("Programming EEPROM... ", 0) == 0)
                line = l;
        EXPECT_EQ(p.differing, (std::vector<std::string>{"ProductId", "Manufacturer", "SerialNumber", "checksum"}));
        EXPECT_EQ(line.rfind("Programming EEPROM... ERROR: EEPROM differs after reset: ", 0), 0u) << line;
        for (const char* field : {"SerialNumber", "checksum"})
            EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
        EXPECT_EQ(line.find("VendorId"), std::string::npos) << "the IDs were kept: " << line;
        EXPECT_EQ(form->Panel1->text().toStdString(), "Counterfeit suspected");
        EXPECT_EQ(DeviceSerial(), oldSerial);
        EXPECT_EQ(rows.back().substr(30, 6), "FAIL  ");
        EXPECT_EQ(rows.back().substr(103, 8), "X       ");
    }
}

// After a write the board kept, a board of the fixture's model has its UART
// tried at 8E1 on the fixture's port: a clone that ignores parity fails; a
// port the loop cannot use, or a board that is not on it, is said and
// fails nothing; a model the fixture is not wired for is not tried.
TEST_F(VerifyTest, TheUartIsTriedWithParityWhereTheFixtureAllowsIt)
{
    const struct {
        const char* name;
        std::function<void(Bench&, int)> fault;
        const char* model;
        bool passes;
        const char* said;  // the line after the verdict's, or the verdict's error
        std::uint64_t sent, taken;  // bytes the port sent toward the board, and took from it
    } cases[] = {
        {"good board", nullptr, "RX-40", true, nullptr, kLoopbackBytes, kLoopbackBytes},
        {"clone-no-parity", [](Bench& b, int id) { b.EditFaults(id, [](auto& f) { f.parityIgnored = true; }); },
         "RX-40", false, "Programming EEPROM... ERROR: 8E1 loopback on COM3: 0 of 16 bytes right at the port, 0 of 16 at the board, "
         "parity or framing errors",
         kLoopbackBytes, kLoopbackBytes},
        {"board not on the fixture", [](Bench& b, int) { b.PlaceInFixture(-1, kPort); }, "RX-40", true,
         "8E1 loopback not run: nothing came back on COM3", kLoopbackBytes, 0},
        {"port held by another program", [](Bench& b, int) { b.SetPortHeldElsewhere(kPort, true); }, "RX-40", true,
         "8E1 loopback not run: COM3 could not be opened", 0, 0},
        {"a model the fixture does not test", nullptr, "RX-52 LT", true, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FreshBoard();
        if (c.fault)
            c.fault(bench, board);
        Start();
        form->DeviceModel = c.model;
        form->applyModelGating();
        const varnel::PortCounters before = bench.Port(kPort).counters;
        const std::size_t rowsBefore = Rows().size();

        Program();

        const ProgramResult& p = form->lastOutcome().program;
        EXPECT_EQ(p.ok, c.passes);
        EXPECT_FALSE(p.counterfeit) << "a UART without parity is a failed board, not a lost write";
        const std::vector<std::string> lines = MemoLines();
        if (c.passes) {
            const auto verdict = std::find(lines.begin(), lines.end(), "Programming EEPROM... OK");
            ASSERT_NE(verdict, lines.end());
            if (c.said) {
                EXPECT_NE(std::find(verdict, lines.end(), c.said), lines.end()) << ::testing::PrintToString(lines);
            }
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.find("8E1") != std::string::npos; }),
                      c.said ? 1 : 0);
        } else {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.said), lines.end()) << ::testing::PrintToString(lines);
            EXPECT_EQ(form->Panel1->text().toStdString(), "Programming failed");
        }
        const std::vector<std::string> rows = Rows();
        ASSERT_EQ(rows.size(), rowsBefore + 1);
        EXPECT_EQ(rows.back().substr(30, 6), c.passes ? "PASS  " : "FAIL  ");
        EXPECT_EQ(bench.Port(kPort).counters.tx - before.tx, c.sent);
        EXPECT_EQ(bench.Port(kPort).counters.rx - before.rx, c.taken);
        if (c.sent > 0) {
            EXPECT_EQ(bench.Port(kPort).dcb.Parity, EVENPARITY);
        }
        EXPECT_FALSE(bench.Port(kPort).open) << "the loop let go of the port";
    }
}

// The comparison itself: the fields a read differs in, by name, in the
// record's order, the checksum when the images differ, nothing for a board
// that reads back what was written as the chip stores it.
TEST(EepromDifferences, NameTheFieldsThatReadBackOtherwise)
{
    char texts[4][FT_TEXT_BUFFER_SIZE] = {"Maker", "MK", "Board", "MK000001"};
    FT_PROGRAM_DATA written{};
    written.Signature2 = 0xFFFFFFFF;
    written.Version = 2;
    written.VendorId = 0x0403;
    written.ProductId = 0x6001;
    written.MaxPower = 90;
    written.SerNumEnableR = 1;
    written.Manufacturer = texts[0];
    written.ManufacturerId = texts[1];
    written.Description = texts[2];
    written.SerialNumber = texts[3];
    written.IsoInA = 1;  // another chip's field: an FT232R does not store it

    auto readOf = [&](const std::function<void(BoardRead&)>& change) {
        BoardRead r;
        r.read = true;
        auto image = varnel::EncodeEepromImage(FT_DEVICE_232R, written);
        EXPECT_TRUE(image.has_value());
        char back[4][FT_TEXT_BUFFER_SIZE] = {};
        r.data.Manufacturer = back[0];
        r.data.ManufacturerId = back[1];
        r.data.Description = back[2];
        r.data.SerialNumber = back[3];
        EXPECT_TRUE(varnel::DecodeEepromImage(FT_DEVICE_232R, *image, r.data));
        r.manufacturer = back[0];
        r.manufacturerId = back[1];
        r.description = back[2];
        r.serial = back[3];
        r.data.Manufacturer = r.data.ManufacturerId = r.data.Description = r.data.SerialNumber = nullptr;
        change(r);
        return r;
    };
    const struct {
        const char* name;
        std::function<void(BoardRead&)> change;
        std::vector<std::string> fields;
    } cases[] = {
        {"as written", [](BoardRead&) {}, {}},
        {"old serial and description",
         [](BoardRead& r) {
             r.serial = "OLD0001";
             r.description = "Old";
         },
         {"Description", "SerialNumber", "checksum"}},
        {"other vendor and power",
         [](BoardRead& r) {
             r.data.VendorId = 0x1234;
             r.data.MaxPower = 100;
         },
         {"VendorId", "MaxPower", "checksum"}},
        {"inverted TXD", [](BoardRead& r) { r.data.InvertTXD = 1; }, {"InvertTXD", "checksum"}},
        {"nothing read", [](BoardRead& r) { r.read = false; }, {"EEPROM read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EepromDifferences(FT_DEVICE_232R, written, readOf(c.change)), c.fields);
    }
    EXPECT_EQ(JoinFields({"SerialNumber", "Description"}), "SerialNumber, Description");
}
