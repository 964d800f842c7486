// Device discovery and EEPROM read-back on the simulated bench: start-up,
// hot-plug lines, the device column, failed opens and reads.
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <algorithm>

#include "sim/SimBench.h"
#include "support.h"

using testsupport::StationTest;
using testsupport::WriteFile;
using varnel::sim::Bench;
using varnel::sim::BoardConfig;

namespace {

// Builds a board description that differs in every text by n, so a mixed-up entry shows. Board(1)
// has the serial "M1000001"; without its last six characters, "000001", that leaves the ID "M1",
// as set above. This works out for one-digit n: Board(10) would have the serial "M100000010",
// which reads back as "M100" and not "M10".
BoardConfig Board(int n, FT_DEVICE chip = FT_DEVICE_232R)
{
    BoardConfig c;
    c.chipType = chip;
    const std::string s = std::to_string(n);
    c.eeprom.manufacturer = "Maker" + s;
    c.eeprom.manufacturerId = "M" + s;
    c.eeprom.description = "Board " + s;
    // The chip does not store the ID: it reads back as the serial number
    // without its last six characters.
    c.eeprom.serialNumber = "M" + s + "00000" + s;
    c.eeprom.data.VendorId = 0x0403;
    // Board(1) becomes 0xA001, which the device column shows in lower case as "a001".
    c.eeprom.data.ProductId = static_cast<WORD>(0xA000 + n);
    return c;
}

class DiscoveryTest : public StationTest {
protected:
    // The bench goes in before a test body calls MakeForm, because the form already looks for
    // devices while it starts.
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
    }

    // The device column, in the rows' order Manuf, Desc, ID, VID, PID, Ser, IC.
    std::vector<std::string> DeviceColumn() const
    {
        std::vector<std::string> texts;
        for (QLabel* l : {form->ManuLabel, form->DescLabel, form->DevIdLabel, form->VID, form->PID, form->SerLabel,
                          form->VCP})
            texts.push_back(l->text().toStdString());
        return texts;
    }

    // Enabled state of Load Settings, Read, Write, Test, EEPROM, ComLoop.
    std::vector<bool> Controls() const
    {
        // The order is what gives kNoDevice, kDevicesRx52 and kDevicesRx40 their meaning; a
        // control added or moved here has to change in all three.
        return {form->loadBtn->isEnabled(),       form->read->isEnabled(),      form->write->isEnabled(),
                form->ProgramBitBtn->isEnabled(), form->CheckBox2->isEnabled(), form->CheckBox1->isEnabled()};
    }

    std::string Banner() const { return form->Panel1->text().toStdString(); }
    // The list entry of Board(n) plugged as board id: description, serial, place.
    std::string Entry(int n, int id) const
    {
        // Takes n and id separately because the texts follow from the board's number while the
        // place is known only to the bench under the id that Plug returned.
        const std::string s = std::to_string(n);
        return "Board " + s + " (M" + s + "00000" + s + ") at " + bench.Board(id).location;
    }
    std::string ListText() const { return form->ComboBox1->Text().toStdString(); }
    std::string Status() const { return form->StatusBar->PanelText().toStdString(); }
    // Runs one whole pass without waiting for the real timer: calls the timer's slot, then waits
    // until the result is shown. Tests that look at the form in the middle of a pass call
    // Timer1Timer alone.
    void Tick() { form->Timer1Timer(form->Timer1); form->waitForDiscovery(); }

    // Counts exact name matches in the board's call log. The log also holds the calls made at
    // start-up, so a test compares with an earlier count or allows for those calls.
    std::size_t CallCount(int board, const std::string& name) const
    {
        const auto& calls = bench.Board(board).calls;
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), name));
    }

    Bench bench;
};

const std::vector<bool> kNoDevice{false, false, false, false, false, false};
// Also the set expected when the settings file names no model. It differs from the RX-40 set in
// two places: Test is off and ComLoop is on.
const std::vector<bool> kDevicesRx52{true, true, true, false, true, true};
const std::vector<bool> kDevicesRx40{true, true, true, true, true, false};
const std::vector<std::string> kEmptyColumn(7, "");

}  // namespace

// Each case builds a new form over its own set of boards. Start-up reads them in turn and the last
// one read stays selected, so with two boards DeviceIndex ends at 1.
TEST_F(DiscoveryTest, StartUpShowsEveryDeviceAndEndsOnTheLast)
{
    struct Case {
        int devices;
        const char* model;  // settings file's Device, empty: none
        std::vector<std::string> memo;
        std::string banner;
        QColor colour;
        std::vector<bool> controls;
        std::vector<std::string> column;
        std::string listText;  // with no device (else the last board's entry)
        int entries;
    };
    // The memo expects one count line and then one line per board read: two boards give three
    // lines. The banner's text has two dots where the memo has three. "Bench RX-40 rev B" gives
    // the RX-40 controls, so the model is recognised within a longer name.
    const Case cases[] = {
        {0, "", {"0 USB device(s) found"}, "No device found", BannerColor::Red, kNoDevice, kEmptyColumn,
         "No device found", 0},
        {0, "RX-40", {"0 USB device(s) found"}, "No device found", BannerColor::Red, kNoDevice, kEmptyColumn,
         "No device found", 0},
        {1, "", {"1 USB device(s) found", "Reading EEPROM... OK"}, "Reading EEPROM.. OK", BannerColor::Lime,
         kDevicesRx52, {"Maker0", "Board 0", "M0", "0403", "a000", "M0000000", "FT232R"}, "Board 0", 1},
        {2, "Bench RX-40 rev B", {"2 USB device(s) found", "Reading EEPROM... OK", "Reading EEPROM... OK"},
         "Reading EEPROM.. OK", BannerColor::Lime, kDevicesRx40,
         {"Maker1", "Board 1", "M1", "0403", "a001", "M1000001", "FT2232C"}, "Board 1", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.devices) + " devices, model '" + c.model + "'");
        // The old form goes first, so that it is no longer there when the data outside it is reset
        // and the last case's boards are pulled.
        form.reset();
        resetModuleData();
        for (int id : bench.PluggedBoards())
            bench.Unplug(id);
        std::vector<int> ids;
        for (int i = 0; i < c.devices; ++i)
            ids.push_back(bench.Plug(Board(i, i == 1 ? FT_DEVICE_2232C : FT_DEVICE_232R)));
        // Written even when there is no model: the third case would otherwise still find the RX-40
        // line left by the second. It must be in place before MakeForm, which starts the form that
        // uses it.
        WriteFile(dir + "default.ini", *c.model ? std::string("[PortSettings]\r\nDevice=") + c.model + "\r\n" : "");

        TSDIAppForm& f = MakeForm();
        EXPECT_EQ(MemoLines(), c.memo);
        EXPECT_EQ(Banner(), c.banner);
        EXPECT_EQ(f.bannerTextColor(), c.colour);
        EXPECT_EQ(Controls(), c.controls);
        EXPECT_EQ(DeviceColumn(), c.column);
        // The condition also keeps ids.back() from being called on an empty vector when no board
        // is plugged.
        EXPECT_EQ(ListText(), c.devices == 0 ? c.listText : Entry(c.devices - 1, ids.back()));
        EXPECT_EQ(f.ComboBox1->count(), c.entries);
        EXPECT_EQ(f.ComboBox1->Tag, c.entries);
        // The list's text still shows the last board, as checked above, so the text and the index
        // have to be looked at separately.
        EXPECT_EQ(f.ComboBox1->currentIndex(), -1) << "no entry chosen after a refill";
        EXPECT_EQ(f.DeviceCount, static_cast<std::uint32_t>(c.devices));
        // Zero devices would give -1; the form keeps 0 then, the same index as with one device.
        // Only DeviceCount tells the two apart.
        EXPECT_EQ(f.DeviceIndex, std::max(c.devices - 1, 0));
        EXPECT_EQ(f.JustProgrammed, 0);
        for (int i = 0; i < c.entries; ++i)
            EXPECT_EQ(f.ComboBox1->itemText(i).toStdString(), Entry(i, ids[static_cast<std::size_t>(i)]));
        // With no device nothing is read, so the texts about a read are checked only when there
        // was one.
        if (c.devices > 0) {
            EXPECT_EQ(Status(), "Read EEPROM");
            EXPECT_EQ(f.StatusBar2->PanelText().toStdString(), "Reading EEPROM... OK");
            // The read-back shares the profile's buffers: ProgramData shows the device's texts.
            EXPECT_EQ(std::string(ProgramData.Manufacturer), c.column[0]);
        }
    }
}

TEST_F(DiscoveryTest, HotPlugLinesAndTheNoDeviceState)
{
    const int first = bench.Plug(Board(0));
    TSDIAppForm& f = MakeForm();
    // Drops the start-up lines, so that the line counts below begin at zero.
    f.Memo1->clear();

    Tick();  // nothing changed: no line, the list stays
    EXPECT_TRUE(MemoLines().empty());
    EXPECT_EQ(ListText(), Entry(0, first));

    // A board plugged beside the selected one is listed; the selection stays.
    const int second = bench.Plug(Board(1));
    Tick();
    // A change in the count reads all listed boards again, not just the new one: one count line
    // and two read lines.
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"USB device added, 2 device(s) found", "Reading EEPROM... OK",
                                                     "Reading EEPROM... OK"}));
    // Unlike start-up, which ends on the last board, a later pass keeps the selected one.
    EXPECT_EQ(f.DeviceIndex, 0);
    EXPECT_EQ(f.ComboBox1->Tag, 2);
    EXPECT_EQ(f.ComboBox1->count(), 2);
    EXPECT_EQ(f.ComboBox1->itemText(1).toStdString(), Entry(1, second));
    EXPECT_EQ(ListText(), Entry(0, first));
    EXPECT_EQ(f.SerLabel->text().toStdString(), "M0000000") << "the column shows the selected board";

    bench.Unplug(second);
    Tick();
    // Three lines from the plug and two from the removal make five. It is an ASSERT because the
    // next checks index into the lines.
    ASSERT_EQ(MemoLines().size(), 5u);
    EXPECT_EQ(MemoLines()[3], "USB device removed, 1 device(s) found");
    EXPECT_EQ(MemoLines()[4], "Reading EEPROM... OK");
    EXPECT_EQ(f.ComboBox1->count(), 1);
    EXPECT_EQ(f.DeviceIndex, 0);

    // The selected board pulled: the one left is selected.
    const int third = bench.Plug(Board(2));
    Tick();
    // Board(2) sat behind the selected board and now moves up to place 0. DeviceIndex is 0 before
    // and after, so only the list text and the serial number show that the selection has changed.
    bench.Unplug(first);
    Tick();
    EXPECT_EQ(f.DeviceIndex, 0);
    EXPECT_EQ(ListText(), Entry(2, third));
    EXPECT_EQ(f.SerLabel->text().toStdString(), "M2000002");

    f.Memo1->clear();
    bench.Unplug(third);
    Tick();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"USB device removed, 0 device(s) found"});
    EXPECT_EQ(Banner(), "No device found");
    EXPECT_EQ(f.bannerTextColor(), BannerColor::Red);
    EXPECT_EQ(Controls(), kNoDevice);
    EXPECT_EQ(DeviceColumn(), kEmptyColumn);
    EXPECT_EQ(f.ComboBox1->count(), 0);
    EXPECT_EQ(ListText(), "") << "emptied after the no-device text was set";
    EXPECT_EQ(f.DeviceCount, 0u);

    // Any other banner goes back to "No device found" at the next pass.
    f.setBanner("Programming failed", BannerColor::Lime);
    Tick();
    // The removal pass left this text empty; the next pass has no entries left to drop, and the
    // text stays.
    EXPECT_EQ(ListText(), "No device found");
    EXPECT_EQ(Banner(), "No device found");
    EXPECT_EQ(f.bannerTextColor(), BannerColor::Red);
    // The count is still zero, so this pass adds no line to the one from the removal.
    EXPECT_EQ(MemoLines().size(), 1u);
}

// Runs the same board through different chip types. Only the last label may change; the six texts
// from the EEPROM stay the same, even when the chip type can't be had.
TEST_F(DiscoveryTest, ChipTypesAndIdsInTheDeviceColumn)
{
    struct Case {
        FT_DEVICE type;
        bool infoFails;
        const char* text;
    };
    // A type without a name is shown as eight upper-case hex digits, filled with zeros: 3 gives
    // "Unknown 00000003". The last case uses type 5 again, so the failure text can't come from the
    // type itself.
    const Case cases[] = {
        {0, false, "FT232BM"},          {1, false, "FT232AM"},         {2, false, "FT100AX"},
        {3, false, "Unknown 00000003"}, {4, false, "FT2232C"},         {5, false, "FT232R"},
        {0x1234ABCD, false, "Unknown 1234ABCD"}, {5, true, "FT GetDeviceType FAILED!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        form.reset();
        resetModuleData();
        for (int id : bench.PluggedBoards())
            bench.Unplug(id);
        BoardConfig cfg = Board(0, c.type);
        // A product ID with letters in it shows that the column writes it in lower case, unlike
        // the unknown chip types.
        cfg.eeprom.data.ProductId = 0xFA3C;
        const int id = bench.Plug(cfg);
        // Set before MakeForm, since the chip type is already asked for during start-up.
        bench.Faults(id).getDeviceInfoFails = c.infoFails;
        TSDIAppForm& f = MakeForm();
        EXPECT_EQ(DeviceColumn(), (std::vector<std::string>{"Maker0", "Board 0", "M0", "0403", "fa3c", "M0000000", c.text}));
        EXPECT_EQ(f.ChipTypeText, c.text);
        EXPECT_EQ(Banner(), "Reading EEPROM.. OK") << "a chip-type failure is not a read failure";
        EXPECT_EQ(CallCount(id, "FT_Open"), CallCount(id, "FT_Close")) << "every open is closed";
    }
    // The argument is a device's place in the list, not a chip type: 5 would otherwise give
    // "FT232R". One board is plugged, so there is nothing to open at place 5. The text is both
    // returned and kept in ChipTypeText.
    EXPECT_EQ(form->GetChipTypeName(5), "FT Open failed");
    EXPECT_EQ(form->ChipTypeText, "FT Open failed");
}

// A failed read by button empties the column, while one by picking in the list leaves it alone.
// Both add a memo line, and a later good read restores everything.
TEST_F(DiscoveryTest, ReadEepromFailures)
{
    struct Case {
        const char* name;
        bool heldElsewhere;
        bool readFails;
        std::uint8_t openFailed;
        const char* status;
    };
    // Only a failed open sets OpenFailed and the port status. When the open works and the read
    // fails, the flag stays 0 and the status names the read.
    const Case cases[] = {
        {"held open elsewhere", true, false, 1, "COM port error"},
        {"EEPROM read fails", false, true, 0, "Read EEPROM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.reset();
        resetModuleData();
        for (int id : bench.PluggedBoards())
            bench.Unplug(id);
        const int id = bench.Plug(Board(0));
        TSDIAppForm& f = MakeForm();
        f.Memo1->clear();
        // Set after MakeForm, so start-up has filled the column and there is something for the
        // failed read to empty.
        bench.Faults(id).heldElsewhere = c.heldElsewhere;
        bench.Faults(id).eeReadFails = c.readFails;

        f.read->click();
        f.waitForSlot();
        EXPECT_EQ(DeviceColumn(), kEmptyColumn);
        EXPECT_EQ(Status(), c.status);
        EXPECT_EQ(f.StatusBar2->PanelText().toStdString(), "Reading EEPROM... ERROR");
        EXPECT_EQ(MemoLines(), std::vector<std::string>{"Reading EEPROM... ERROR"});
        EXPECT_EQ(Banner(), "Error reading EEPROM");
        EXPECT_EQ(f.bannerTextColor(), BannerColor::Red);
        EXPECT_EQ(ResultFlags.OpenFailed, c.openFailed);
        // The one call comes from the good read at start-up.
        EXPECT_EQ(CallCount(id, "FT_GetDeviceInfo"), 1u) << "no chip type after a failed read";

        // Picking the device in the list reads it again; a failure keeps the column.
        f.ManuLabel->setText("kept");
        f.ComboBox1Change(f.ComboBox1);
        // A pick from the list is read by the discovery pass and not by the slot that the Read
        // button uses, hence the other wait.
        f.waitForDiscovery();
        EXPECT_EQ(f.ManuLabel->text().toStdString(), "kept");
        // One line from the click and one from the pick.
        EXPECT_EQ(MemoLines().size(), 2u);

        // Clears all of the board's faults at once, whichever the case had set.
        bench.Faults(id) = {};
        f.read->click();
        f.waitForSlot();
        EXPECT_EQ(DeviceColumn(), (std::vector<std::string>{"Maker0", "Board 0", "M0", "0403", "a000", "M0000000", "FT232R"}));
        EXPECT_EQ(Banner(), "Reading EEPROM.. OK");
        EXPECT_EQ(f.bannerTextColor(), BannerColor::Lime);
        EXPECT_EQ(ResultFlags.OpenFailed, 0);
    }
}

TEST_F(DiscoveryTest, ADeviceThatCannotBeReadIsListedAsSuchWhereItSits)
{
    bench.Plug(Board(0));
    const int second = bench.Plug(Board(1));
    // Set before MakeForm, so that the board already fails in the start-up pass.
    bench.Faults(second).heldElsewhere = true;
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(MemoLines(), (std::vector<std::string>{"2 USB device(s) found", "Reading EEPROM... OK",
                                                     "Reading EEPROM... ERROR"}));
    // Not under another board's name: the entry says it was not read.
    const std::string entry = "Not readable at " + bench.Board(second).location;
    EXPECT_EQ(f.ComboBox1->itemText(1).toStdString(), entry);
    // The last board is selected even though it could not be read, and the status and banner below
    // are about it too.
    EXPECT_EQ(ListText(), entry);
    EXPECT_EQ(Status(), "COM port error");
    EXPECT_EQ(Banner(), "Error reading EEPROM");
}

TEST_F(DiscoveryTest, AFailedDeviceListCountsAsNoDevice)
{
    const int id = bench.Plug(Board(0));
    bench.CreateDeviceInfoListFails() = true;
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"0 USB device(s) found"});
    EXPECT_EQ(Controls(), kNoDevice);

    bench.CreateDeviceInfoListFails() = false;
    Tick();
    EXPECT_EQ(f.ComboBox1->count(), 1);
    f.Memo1->clear();

    bench.CreateDeviceInfoListFails() = true;
    // The pass that found the board has opened it already, so the check is that the count doesn't
    // grow, not that it is zero.
    const std::size_t opens = CallCount(id, "FT_Open");
    Tick();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"USB device removed, 0 device(s) found"});
    EXPECT_EQ(f.ComboBox1->count(), 0);
    EXPECT_EQ(f.DeviceCount, 0u);
    EXPECT_EQ(Controls(), kNoDevice);
    EXPECT_EQ(CallCount(id, "FT_Open"), opens) << "no device is read";

    // A driver that fails the list yet leaves a count behind.
    struct StaleCount : varnel::NoDeviceD2xxDriver {
        int opens = 0;
        // Fills in a count of 3 and still returns an error. A form that looked at the count
        // without the status would report three devices and try to open them.
        FT_STATUS CreateDeviceInfoList(DWORD* n) override
        {
            *n = 3;
            return FT_IO_ERROR;
        }
        // Counts the attempt and leaves the answer to the base class.
        FT_STATUS Open(int i, FT_HANDLE* h) override
        {
            ++opens;
            return NoDeviceD2xxDriver::Open(i, h);
        }
    };
    // The test keeps its own shared pointer, so it can read the open count after the driver has
    // been handed over.
    auto stale = std::make_shared<StaleCount>();
    varnel::InstallD2xxDriver(stale);
    form.reset();
    resetModuleData();
    MakeForm();
    EXPECT_EQ(MemoLines(), std::vector<std::string>{"0 USB device(s) found"});
    EXPECT_EQ(Controls(), kNoDevice);
    EXPECT_EQ(Banner(), "No device found");
    Tick();
    // The second failed pass again counts zero, so no line is added.
    EXPECT_EQ(MemoLines().size(), 1u);
    EXPECT_EQ(stale->opens, 0);
}

TEST_F(DiscoveryTest, ATickOrAClickWhileAPassReadsIsNeitherMixedInNorLost)
{
    std::vector<int> ids{bench.Plug(Board(0))};
    TSDIAppForm& f = MakeForm();
    f.Memo1->clear();

    // The pass reads on the discovery thread; until it has been shown, a
    // tick starts nothing and a "Read EEPROM" click waits for it.
    ids.push_back(bench.Plug(Board(1)));
    f.Timer1Timer(f.Timer1);
    // If the pass were already over here, the tick and the click below would meet nothing to wait
    // for and the test would prove nothing.
    ASSERT_TRUE(f.discoveryBusy());
    ids.push_back(bench.Plug(Board(2)));
    f.Timer1Timer(f.Timer1);
    f.read->click();
    // The click is remembered but its read has not begun, because the pass comes first.
    EXPECT_FALSE(f.slotBusy());
    // Waits for both: the pass is shown first, then the click's read runs.
    f.waitForSlot();
    EXPECT_FALSE(f.discoveryBusy());
    const std::vector<std::string> lines = MemoLines();
    ASSERT_GE(lines.size(), 2u);
    // The pass counted two or three, as the plug fell; its entries are whole.
    const int listed = f.ComboBox1->count();
    ASSERT_TRUE(listed == 2 || listed == 3) << listed;
    EXPECT_EQ(lines.front(), "USB device added, " + std::to_string(listed) + " device(s) found");
    // Two entries give 4 lines and three give 5. A pass started by the second tick would add lines
    // of its own, and a lost click would leave one out.
    EXPECT_EQ(lines.size(), 1u + listed + 1u) << "one line per entry, then the click's read";
    EXPECT_EQ(lines.back(), "Reading EEPROM... OK");
    // The board selected before the plugs stays the one read.
    EXPECT_EQ(f.DeviceIndex, 0);
    EXPECT_EQ(f.lastOutcome().operation, SlotOperation::Read);
    EXPECT_EQ(f.lastOutcome().board.serialNumber, "M0000000");

    Tick();  // the next pass catches up
    ASSERT_EQ(f.ComboBox1->count(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.ComboBox1->itemText(i).toStdString(), Entry(i, ids[static_cast<std::size_t>(i)]));
    EXPECT_EQ(f.DeviceIndex, 0);
}

// Once a second with no device on the bus the pass applies the no-device
// state again; what already shows it must not be repainted every time.
TEST_F(DiscoveryTest, ANoDevicePassRepaintsNothingThatAlreadyShowsIt)
{
    bench.Plug(Board(1));
    TSDIAppForm& f = MakeForm();
    // Qt sends no paint events to a hidden widget, so without this the count would be zero
    // whatever the form did.
    f.show();
    bench.Unplug(1);
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();  // the removal empties the device column
    // A second pass is needed before counting: the removal pass leaves the list's text empty and
    // the next one puts "No device found" there, which is a real repaint.
    f.Timer1Timer(f.Timer1);
    f.waitForDiscovery();
    // Delivers the paints still pending from those passes before the filter is in place.
    QCoreApplication::processEvents();
    ASSERT_EQ(DeviceColumn(), std::vector<std::string>(7));

    struct PaintCount : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override
        {
            // Only counts; returning false lets the widget handle the event as usual.
            paints += e->type() == QEvent::Paint ? 1 : 0;
            return false;
        }
    } count;
    // The filter object lives on the stack; Qt takes it off the widgets when it is destroyed.
    for (QWidget* w : std::initializer_list<QWidget*>{f.ManuLabel, f.DescLabel, f.DevIdLabel, f.VID, f.PID,
                                                      f.SerLabel, f.VCP, f.Panel1, f.ComboBox1, f.InfoGB})
        w->installEventFilter(&count);
    for (int i = 0; i < 3; ++i) {
        f.Timer1Timer(f.Timer1);
        f.waitForDiscovery();
        // Qt posts repaints as events, so they have to be processed after each pass to be counted.
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(count.paints, 0);
    EXPECT_EQ(Banner(), "No device found");
    EXPECT_EQ(ListText(), "No device found");
}
