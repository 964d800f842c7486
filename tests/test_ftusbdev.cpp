// The device handle on the simulated bus: its results for every outcome of
// the driver, and that it never closes by itself.
#include <gtest/gtest.h>

#include <memory>

#include "sim/SimBench.h"
#include "support.h"
#include "usb/TFtUsbDev.h"

using varnel::sim::Bench;

namespace {

struct FtUsbDevTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        DWORD count = 0;
        ASSERT_EQ(FT_CreateDeviceInfoList(&count), FT_OK);
        ASSERT_EQ(count, 1u);
    }

    Bench bench;
    int board = -1;
};

// A driver whose failed open leaves a handle behind and that moves data on
// any handle: the object must not rely on the driver refusing it.
struct LeakyOpenDriver : varnel::NoDeviceD2xxDriver {
    FT_STATUS Open(int, FT_HANDLE* handle) override
    {
        *handle = reinterpret_cast<FT_HANDLE>(0x5a5a);
        return FT_DEVICE_NOT_OPENED;
    }
    FT_STATUS Read(FT_HANDLE, void*, DWORD n, DWORD* got) override
    {
        ++transfers;
        *got = n;
        return FT_OK;
    }
    FT_STATUS Write(FT_HANDLE, const void*, DWORD n, DWORD* done) override
    {
        ++transfers;
        *done = n;
        return FT_OK;
    }
    int transfers = 0;
};

}  // namespace

TEST_F(FtUsbDevTest, NeverOpenedObjectMovesNoData)
{
    TFtUsbDev dev;
    EXPECT_EQ(dev.Handle, nullptr);
    unsigned char buf[8] = {1, 2, 3};
    DWORD n = 99;
    EXPECT_FALSE(dev.Read(buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_FALSE(dev.Write(buf, sizeof buf, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(bench.Board(board).open);
}

TEST_F(FtUsbDevTest, EveryRefusedOpenIsFalseAndLeavesAnUnusableObject)
{
    struct Case {
        const char* what;
        int index;
        bool heldElsewhere;
        bool unplugged;
    };
    const Case cases[] = {
        {"no device at the index", 1, false, false},
        {"negative index", -1, false, false},
        {"device held by another program", 0, true, false},
        {"device unplugged since the list was made", 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bench.Faults(board).heldElsewhere = c.heldElsewhere;
        if (c.unplugged)
            bench.Unplug(board);
        TFtUsbDev dev;
        EXPECT_FALSE(dev.Open(c.index));
        EXPECT_EQ(dev.Handle, nullptr);
        unsigned char buf[4] = {};
        DWORD n = 0;
        EXPECT_FALSE(dev.Read(buf, sizeof buf, &n));
        EXPECT_FALSE(dev.Write(buf, sizeof buf, &n));
        EXPECT_FALSE(bench.Board(board).open);
    }
}

TEST(FtUsbDevDriverTest, FailedOpenNeverUsesWhatTheDriverLeftInTheHandle)
{
    auto driver = std::make_shared<LeakyOpenDriver>();
    auto previous = varnel::InstallD2xxDriver(driver);
    TFtUsbDev dev;
    EXPECT_FALSE(dev.Open(0));
    EXPECT_EQ(dev.Handle, nullptr);
    unsigned char buf[4] = {};
    DWORD n = 0;
    EXPECT_FALSE(dev.Read(buf, sizeof buf, &n));
    EXPECT_FALSE(dev.Write(buf, sizeof buf, &n));
    EXPECT_EQ(driver->transfers, 0);
    varnel::InstallD2xxDriver(previous);
}

TEST_F(FtUsbDevTest, OpenMovesDataAndCloseReleasesTheDevice)
{
    TFtUsbDev dev;
    ASSERT_TRUE(dev.Open(0));
    ASSERT_NE(dev.Handle, nullptr);
    EXPECT_TRUE(bench.Board(board).open);
    FT_SetTimeouts(dev.Handle, 300, 300);

    // Nothing arrives: still a good read, of 0 bytes, after the read time-out.
    unsigned char buf[16] = {};
    DWORD got = 99;
    const std::int64_t before = bench.NowMs();
    EXPECT_TRUE(dev.Read(buf, sizeof buf, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_GE(bench.NowMs() - before, 300);

    const unsigned char out[4] = {'a', 'b', 'c', 'd'};
    DWORD done = 0;
    EXPECT_TRUE(dev.Write(out, sizeof out, &done));
    EXPECT_EQ(done, 4u);

    const FT_HANDLE handle = dev.Handle;
    EXPECT_TRUE(dev.Close());
    EXPECT_EQ(dev.Handle, handle);  // Close leaves the handle as it was
    EXPECT_FALSE(bench.Board(board).open);
    // The device is released: the same index opens again.
    TFtUsbDev again;
    EXPECT_TRUE(again.Open(0));
    EXPECT_TRUE(again.Close());
}

TEST_F(FtUsbDevTest, DeletingAnOpenObjectLeavesTheDeviceOpen)
{
    auto dev = std::make_unique<TFtUsbDev>();
    ASSERT_TRUE(dev->Open(0));
    const FT_HANDLE handle = dev->Handle;
    dev.reset();
    EXPECT_TRUE(bench.Board(board).open);
    TFtUsbDev second;
    EXPECT_FALSE(second.Open(0));  // still held by the deleted object's handle
    EXPECT_EQ(FT_Close(handle), FT_OK);
    EXPECT_FALSE(bench.Board(board).open);
}
