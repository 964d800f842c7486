// The "Simulated bench" window: what the operator does there reaches the bench
// and through it the station's driver calls.
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>

#include <thread>

#include "sim/BenchWindow.h"
#include "sim/SimBench.h"
#include "support.h"

using varnel::sim::Bench;
using varnel::sim::BenchWindow;
using varnel::sim::LinkFault;

namespace {

// Tests work the window's widgets and then check the bench's state or call the drivers directly;
// no station form is built. Window and driver calls share the one bench.
class BenchWindowTest : public testsupport::StationTest {
protected:
    void SetUp() override
    {
        StationTest::SetUp();
        // The board is plugged before the window is built, so each test starts with it in row 0.
        board = bench.Plug();
        bench.PlaceInFixture(board, 1);
        bench.Install();
        window = std::make_unique<BenchWindow>(bench);
    }
    void TearDown() override
    {
        // The window goes first, while the bench it was built on is still installed.
        window.reset();
        StationTest::TearDown();
    }

    // Finds a button by its exact caption, so a changed caption fails here with the text that was
    // sought.
    QPushButton* Button(const char* text)
    {
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->text() == QLatin1String(text))
                return b;
        ADD_FAILURE() << "no button " << text;
        return nullptr;
    }

    DWORD Listed()
    {
        // 99 is no count these tests expect, so a call that leaves n unwritten can't pass for a
        // right answer.
        DWORD n = 99;
        EXPECT_EQ(FT_CreateDeviceInfoList(&n), FT_OK);
        return n;
    }

    Bench bench;
    int board = 0;
    std::unique_ptr<BenchWindow> window;
};

TEST_F(BenchWindowTest, PluggingAndUnpluggingReachTheDeviceList)
{
    EXPECT_EQ(window->boardTable->rowCount(), 1);
    EXPECT_EQ(Listed(), 1u);

    // Entries are chosen by their stored data rather than by position, so reordering the list does
    // not disturb the test.
    window->chipCombo->setCurrentIndex(window->chipCombo->findData(static_cast<uint>(FT_DEVICE_2232C)));
    window->modelCombo->setCurrentText("RX-52 HB");
    window->serialEdit->setText("VW999999");
    // The field is read as hexadecimal: "1234" must arrive as 0x1234, which is 4660 in decimal.
    window->vidEdit->setText("1234");
    window->echoCheck->setChecked(true);
    Button("Plug board")->click();
    EXPECT_EQ(Listed(), 2u);
    EXPECT_EQ(window->boardTable->rowCount(), 2);
    // Boards are numbered in the order they were plugged; this is the second, after the one from
    // SetUp.
    const auto& added = bench.Board(2);
    EXPECT_EQ(added.config.chipType, FT_DEVICE_2232C);
    EXPECT_EQ(added.config.model, "RX-52 HB");
    EXPECT_EQ(added.config.eeprom.serialNumber, "VW999999");
    EXPECT_EQ(added.config.eeprom.data.VendorId, 0x1234);
    EXPECT_TRUE(added.config.echoFirmware);

    // Row 0 is the board from SetUp. The driver's count falls from 2 to 1, while the table keeps
    // both rows and marks this one in column 4.
    window->boardTable->selectRow(0);
    Button("Unplug selected")->click();
    EXPECT_EQ(Listed(), 1u);
    EXPECT_FALSE(bench.Board(board).plugged);
    EXPECT_EQ(window->boardTable->rowCount(), 2) << "unplugged boards stay listed";
    EXPECT_TRUE(window->boardTable->item(0, 4)->text().startsWith("unplugged"));
}

// A change made on another thread (a fixture slot's call) reaches the window
// on the window's own thread, once its events run.
TEST_F(BenchWindowTest, ChangesFromAnotherThreadShowOnTheWindowsThread)
{
    ASSERT_EQ(window->boardTable->rowCount(), 1);
    // The join makes sure the plug is complete before the next check, so a count still at 1 means
    // the update is waiting for the window's events, not that the thread was slow.
    std::thread([&] { bench.Plug(); }).join();
    EXPECT_EQ(window->boardTable->rowCount(), 1) << "the table was touched off its thread";
    QCoreApplication::processEvents();
    EXPECT_EQ(window->boardTable->rowCount(), 2);
}

TEST_F(BenchWindowTest, FaultSwitchesReachTheBench)
{
    // The board switches act on the selected row, so a row must be selected before they are set.
    window->boardTable->selectRow(0);
    window->heldElsewhereCheck->setChecked(true);
    window->eeReadFailsCheck->setChecked(true);
    window->unplugAfterOpsSpin->setValue(3);
    EXPECT_TRUE(bench.Board(board).faults.heldElsewhere);
    EXPECT_TRUE(bench.Board(board).faults.eeReadFails);
    EXPECT_EQ(bench.Board(board).faults.unplugAfterOps, 3);
    // Rebuilds the driver's list, so index 0 below is a listed board and the refusal comes from
    // the open itself.
    Listed();
    FT_HANDLE h = nullptr;
    EXPECT_NE(FT_Open(0, &h), FT_OK);

    // The two 2s differ in meaning: index 2 in the combo is the choice Open, while links[2] is the
    // fixture's entry for PortRtsToDeviceCts.
    window->linkCombos[static_cast<int>(varnel::sim::Link::PortRtsToDeviceCts)]->setCurrentIndex(2);
    EXPECT_EQ(bench.Fixture().links[2], LinkFault::Open);
    window->deviceToPortMissingCheck->setChecked(true);
    window->dropAfterSpin->setValue(7);
    EXPECT_TRUE(bench.Fixture().deviceToPortMissing);
    EXPECT_EQ(bench.Fixture().dropAfterBytes, 7);

    // Listed() expects success, so from here the driver is called directly.
    window->listFailsCheck->setChecked(true);
    DWORD n = 0;
    EXPECT_NE(FT_CreateDeviceInfoList(&n), FT_OK);

    // The missing switch applies to the port chosen here, so the choice comes first.
    window->portCombo->setCurrentIndex(window->portCombo->findData(5));
    window->portMissingCheck->setChecked(true);
    EXPECT_FALSE(bench.Port(5).exists);
    EXPECT_EQ(CreateFileA("COM5", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);

    window->boardTable->selectRow(0);
    window->unplugInSecondsSpin->setValue(2);
    Button("Unplug in")->click();
    // The fault holds an absolute time, not a remaining delay. The exact comparison needs the
    // clock to stand still between the click and this line.
    EXPECT_EQ(bench.Board(board).faults.unplugAtMs, bench.NowMs() + 2000);
}

TEST_F(BenchWindowTest, FixtureAndEquipmentChoices)
{
    const int second = bench.Plug();
    window->fixturePortCombo->setCurrentIndex(window->fixturePortCombo->findData(4));
    EXPECT_EQ(bench.FixturePort(), 4);
    window->fixtureBoardCombo->setCurrentIndex(window->fixtureBoardCombo->findData(second));
    EXPECT_EQ(bench.FixtureBoard(), second);
    // -1 stands for an empty fixture; the boards themselves stay plugged.
    window->fixtureBoardCombo->setCurrentIndex(window->fixtureBoardCombo->findData(-1));
    EXPECT_EQ(bench.FixtureBoard(), -1);

    // The port opened below is never given a speed of its own and runs at 9600, so the equipment
    // must be set to the same rate for the bytes to arrive intact.
    window->peerBaudCombo->setCurrentIndex(window->peerBaudCombo->findData(9600));
    window->peerPortCombo->setCurrentIndex(window->peerPortCombo->findData(2));
    ASSERT_EQ(bench.PeerPort(), 2);
    HANDLE port = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    window->peerSendEdit->setText("ping");
    Button("Send")->click();
    char in[8] = {};
    DWORD got = 0;
    // A flat 100 ms for the read, far above the 4.2 ms that four bytes need at 9600.
    COMMTIMEOUTS t{0, 0, 100, 0, 0};
    SetCommTimeouts(port, &t);
    ASSERT_TRUE(ReadFile(port, in, 4, &got, nullptr));
    EXPECT_EQ(std::string(in, got), "ping") << "the port is at 9600 as the equipment";
    DWORD w = 0;
    ASSERT_TRUE(WriteFile(port, "pong", 4, &w, nullptr));
    // Ten bits a byte with start and stop bits: 40 bits at 9600 are 4.17 ms, so 5 is the first
    // whole number that suffices.
    Sleep(5);  // the write returned at once; the 4 bytes take 4.2 ms at 9600
    window->Refresh();
    EXPECT_TRUE(window->peerReceivedLabel->text().contains("pong"));
    CloseHandle(port);
    // The first entry is the choice of no port, which the bench reports as 0.
    window->peerPortCombo->setCurrentIndex(0);
    EXPECT_EQ(bench.PeerPort(), 0);
}

TEST_F(BenchWindowTest, FitsA1366By768ScreenWhateverTheEquipmentReceives)
{
    window->show();
    // width() and height() leave out the window frame, so room for it is taken off the screen
    // height.
    const QSize most(1366, 768 - BenchWindow::kFrameAllowance);
    EXPECT_LE(window->width(), most.width());
    EXPECT_LE(window->height(), most.height());
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Without this check the size limits could also be met by a window that merely cut the groups
    // off.
    EXPECT_GT(scroll->widget()->minimumSizeHint().height(), scroll->viewport()->height())
        << "the groups are taller than the window: they scroll";

    // A long run of bytes without a space neither widens the window nor asks to.
    window->peerBaudCombo->setCurrentIndex(window->peerBaudCombo->findData(9600));  // the port's rate
    window->peerPortCombo->setCurrentIndex(window->peerPortCombo->findData(2));
    // Both sizes are taken after the equipment is set up and before any byte arrives, so a later
    // difference can only come from the received text.
    const QSize size = window->size();
    const int asked = window->minimumSizeHint().width();
    HANDLE port = CreateFileA("COM2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::string run(3000, 'x');
    DWORD w = 0;
    ASSERT_TRUE(WriteFile(port, run.data(), static_cast<DWORD>(run.size()), &w, nullptr));
    ASSERT_EQ(w, run.size());
    // 30,000 bits at 9600 take 3.125 s, which leaves 75 ms to spare before the port is closed.
    Sleep(3200);  // the write returned at once; 3000 bytes take 3.1 s at 9600
    CloseHandle(port);
    window->Refresh();
    const QString shown = window->peerReceivedLabel->text();
    // The full count must stay in front and the newest bytes at the end, however much of the run
    // is left out to make it fit.
    EXPECT_TRUE(shown.startsWith("3000 bytes  ")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("xxx")) << shown.toStdString();
    // Measured in the label's own font against its inner width, so text that is simply clipped at
    // the edge fails.
    EXPECT_LE(window->peerReceivedLabel->fontMetrics().horizontalAdvance(shown),
              window->peerReceivedLabel->contentsRect().width());
    EXPECT_EQ(window->size(), size);
    // The hint is checked as well as the size: a larger one would let a later layout widen the
    // window.
    EXPECT_EQ(window->minimumSizeHint().width(), asked);
}

}  // namespace
