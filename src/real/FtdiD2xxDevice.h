// One open device of the real D2XX driver, with the threads that move its
// data: shared by the driver's calls and the device's own file.
#pragma once

#include <ftdi.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "real/FtdiD2xxDriver.h"
#include "real/ReceiveQueue.h"
#include "real/TransmitQueue.h"
#include "codec/EepromImage.h"

namespace varnel::real {

constexpr unsigned char kLatencyMs = 16;  // the vendor driver's default, set at every open

// One open device: its libftdi context (with a libusb context of its own),
// the receive queue and the thread that keeps it filled, the transmit queue
// and the thread that empties it.
//
// Calls from several threads may share one device: those that talk to the
// chip over its control endpoint hold `control` (libftdi's context is not
// theirs to share); reads and writes go through the queues, which lock
// themselves. A close takes the device out of the driver's table first and
// fails the queues, so that a call still waiting returns, then waits for the
// calls still holding the device before it goes.
struct FtdiD2xxDriver::Device {
    ftdi_context* ftdi = nullptr;
    UsbDeviceInfo info;
    DeviceListEntry entry;
    std::atomic<ULONG> readTimeoutMs{0};  // 0: no time-out
    std::atomic<ULONG> writeTimeoutMs{0};
    std::atomic<ULONG> baud{9600};        // for how long a close waits on written bytes
    ReceiveQueue queue;
    TransmitQueue tx;
    std::atomic<bool> writeFailed{false};  // a transfer failed since the last FT_Write
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};       // FT_Close came: calls still running give up
    // Calls holding the device now (counted by the driver's lookup): a close
    // waits until they have let go, so that the chip is free when it returns.
    std::mutex callsMutex;
    std::condition_variable idle;
    int calls = 0;
    std::mutex control;
    std::string programError;              // with the driver's lock: why its last EE_Program failed
    std::thread drain;
    std::thread writer;

    ~Device();

    bool gone() const { return queue.Failed(); }
    // The status of a call that found the device failed: closed under it, or gone.
    FT_STATUS failure() const { return closed ? FT_INVALID_HANDLE : FT_IO_ERROR; }

    // A libusb result: a device that has vanished makes every later call fail.
    int note(int rc)
    {
        if (rc == LIBUSB_ERROR_NO_DEVICE || rc == LIBUSB_ERROR_NOT_FOUND)
            lose();
        return rc;
    }

    void lose()
    {
        queue.Fail();
        tx.Fail();
    }

    FT_STATUS status(int libftdiResult, FT_STATUS otherwise = FT_IO_ERROR) const
    {
        if (gone())
            return failure();
        return libftdiResult < 0 ? otherwise : FT_OK;
    }

    void drainLoop();

    // Keeps the chip's FIFO fed from the transmit queue. A transfer reports
    // what the chip acknowledged also when it times out; only that leaves
    // the queue.
    void writeLoop();

    // Polls the chip's line status until its transmitter has sent its last
    // bit, as the kernel's own driver does before a close.
    void waitTransmitterEmpty(std::chrono::steady_clock::time_point until);

    // libftdi 1.5 puts the divisor's bit 16 where the FT2232C reads the
    // channel and leaves the channel out, so B's rate would land on A: the
    // request goes out as the chip reads it, the channel in wIndex's low byte.
    FT_STATUS setFt2232cBaud(ULONG baud);

    bool readWord(int address, std::uint16_t& word);
    bool writeWord(int address, std::uint16_t word);
    bool readImage(EepromWords& image, int words);
};

}  // namespace varnel::real
