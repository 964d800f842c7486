// While a fixture test, a programming or the bridge runs in the window, on
// the simulated bench and on emulated chips through the real drivers, in real
// time, the window's event loop is never late by more than 20 ms: the waits
// are the slot's, on its own thread. These tests run alone (RUN_SERIAL): a
// busy machine would measure itself.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "responsive/lateness_probe.h"
#include "sim/SimBench.h"
#include "support.h"

namespace {

constexpr qint64 kMostLateMs = 20;

struct ResponsiveTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        // Real time: the bench's waits take as long as on the line.
        varnel::InstallClock(std::make_shared<varnel::SystemClock>());
        bench.Install();
        varnel::sim::BoardConfig config;
        config.echoFirmware = true;
        board = bench.Plug(config);
        MakeForm();
        DWORD count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        // Discovery passes on, as in the station.
        form->Timer1->start();
    }

    varnel::sim::Bench bench;
    int board = -1;
};

}  // namespace

// The probe leaves out only the machine's run queue: a handler that works,
// sleeps or waits on a lock is the window's lateness and counts.
TEST(LatenessProbeTest, AHandlerThatSleepsWorksOrWaitsOnALockCounts)
{
    std::mutex held;
    const std::vector<std::pair<const char*, std::function<void()>>> stalls = {
        {"sleep", [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); }},
        {"work", [] {
             // 60 ms of this thread's own CPU time, however long a loaded
             // machine makes it wait for a core meanwhile.
             timespec t0{}, t{};
             clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
             volatile unsigned spin = 0;
             do {
                 for (int i = 0; i < 10000; ++i)
                     spin = spin + 1;
                 clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
             } while ((t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000 < 60);
         }},
        {"lock", [&held] {
             std::thread holder([&held] {
                 std::lock_guard<std::mutex> hold(held);
                 std::this_thread::sleep_for(std::chrono::milliseconds(60));
             });
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             { std::lock_guard<std::mutex> wait(held); }
             holder.join();
         }},
    };
    for (const auto& [name, stall] : stalls) {
        LatenessProbe probe;
        probe.Start();
        QTimer::singleShot(20, stall);
        QElapsedTimer took;
        took.start();
        while (took.elapsed() < 150)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
        probe.Stop();
        EXPECT_GE(probe.WorstMs(), 40) << name;
    }
}

TEST_F(ResponsiveTest, TheWindowStaysLiveThroughATestAndAProgramming)
{
    bench.PlaceInFixture(board, 1);
    form->ComPortName = "COM1";
    form->DeviceModel = "RX-40";
    form->applyModelGating();
    // The station's first operation sets up its results store; measured is
    // the bench at work.
    form->readClick(form->read);
    form->waitForSlot();
    ASSERT_EQ(form->Panel1->text(), "Reading EEPROM.. OK");
    LatenessProbe probe;
    QElapsedTimer took;

    probe.Start();
    took.start();
    form->ProgramBitBtnClick(form->ProgramBitBtn);
    EXPECT_FALSE(form->ProgramBitBtn->isEnabled()) << "the button column is off while the slot runs";
    form->waitForSlot();
    probe.Stop();
    EXPECT_EQ(form->Panel1->text(), "Test passed");
    EXPECT_GT(took.elapsed(), 1800) << "the test took its waits";
    EXPECT_GT(probe.Ticks(), 100);
    EXPECT_LE(probe.WorstMs(), kMostLateMs) << "during the test; " << probe.WorstWallMs() << " ms by the wall clock";
    EXPECT_TRUE(form->ProgramBitBtn->isEnabled());

    probe.Start();
    form->CheckBox2->setChecked(true);
    form->writeClick(form->write);
    form->waitForSlot();
    probe.Stop();
    EXPECT_EQ(MemoLines().back(), "Programming EEPROM... OK");
    EXPECT_LE(probe.WorstMs(), kMostLateMs) << "during the programming; " << probe.WorstWallMs() << " ms by the wall clock";
}

TEST_F(ResponsiveTest, TheWindowStaysLiveWhileTheBridgeCarriesData)
{
    bench.AttachPeer(3);
    form->ComPortName = "COM3";
    form->DeviceModel = "RX-52 HB";
    form->BaudRate = 115200;
    form->applyModelGating();
    form->CheckBox1->click();
    ASSERT_TRUE(form->ComLoopOpen);
    std::vector<std::uint8_t> bytes(20000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 13);
    bench.PeerSend(bytes);

    LatenessProbe probe;
    probe.Start();
    QElapsedTimer took;
    took.start();
    while (bench.PeerReceived().size() < bytes.size() && took.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    probe.Stop();
    EXPECT_EQ(bench.PeerReceived(), bytes) << "the echo came back through the bridge";
    EXPECT_GT(probe.Ticks(), 100);
    EXPECT_LE(probe.WorstMs(), kMostLateMs) << "during the bridge's cycles; " << probe.WorstWallMs() << " ms by the wall clock";
    form->CheckBox1->click();
}
