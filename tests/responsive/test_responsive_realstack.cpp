// The same on an emulated chip through the real drivers: the fixture test's
// waits and the driver's threads leave the window's event loop on time.
#include <gtest/gtest.h>

#include "realstack/realstack_fixture.h"
#include "responsive/lateness_probe.h"

using namespace realstacktest;

TEST_F(RealStack, TheWindowStaysLiveThroughATestOnAnEmulatedChip)
{
    Pty line;
    ASSERT_TRUE(line.Ok());
    ChipSpec s;
    s.uart[0] = line.master;
    Plug(s);
    InstallRealStack("RX-40", line.slave);
    TSDIAppForm& f = MakeForm();
    f.Timer1->start();  // discovery passes on, as in the station
    f.readClick(f.read);  // the first operation sets up the results store
    f.waitForSlot();

    LatenessProbe probe;
    probe.Start();
    f.ProgramBitBtnClick(f.ProgramBitBtn);
    f.waitForSlot();
    probe.Stop();
    EXPECT_EQ(f.Panel1->text().toStdString(), "Test passed");
    EXPECT_GT(probe.Ticks(), 100);
    EXPECT_LE(probe.WorstMs(), 20) << "the window's event loop was late; " << probe.WorstWallMs() << " ms by the wall clock";
}
