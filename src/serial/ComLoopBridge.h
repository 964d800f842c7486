// The ComLoop bridge without its window: a COM port and a USB device joined
// through the PC, one transfer cycle at a time. It holds both ends, what each
// side has not taken yet, the device's former latency timer and the counts;
// it takes what it needs as arguments and says what it has to say through a
// ComLoopReport, so any one thread may drive it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/serialport.h"

class TFtUsbDev;

// What a bridge opens and how.
struct ComLoopSettings {
    std::string comPortName;  // "COM3"
    int deviceIndex = 0;      // the device, by its place in the driver's list
    // The device at this USB location instead of by index, once the D2XX seam
    // opens by location. Until then a location is a device not opened: it
    // never falls back to the index, which may be another board by then.
    std::string deviceLocation;
    std::int32_t baudRate = 0;  // the device side; the COM port is always 115200 8N1
    bool dtr = false;           // the device's DTR once open
};

// Whoever shows the bridge's progress. Both do nothing unless overridden.
class ComLoopReport {
public:
    virtual ~ComLoopReport() = default;
    // A line for the message area ("Cannot open COM3").
    virtual void Line(const std::string&) {}
    // The counts text, when a cycle finds it due (at most once a second).
    virtual void Counts(const std::string&) {}
};

class ComLoopBridge {
public:
    ComLoopBridge();
    ~ComLoopBridge();  // closes what is still open
    ComLoopBridge(const ComLoopBridge&) = delete;
    ComLoopBridge& operator=(const ComLoopBridge&) = delete;

    // Closes what an earlier opening left, then opens the COM port, then the
    // device, and sets the device's line. True when both sides opened. A side
    // that did not open is not retried: the next Cycle fails on it, and Close
    // still releases the side that did.
    bool Open(const ComLoopSettings& settings, ComLoopReport* report = nullptr);

    // One transfer cycle: what has arrived on either side (up to 1024 bytes
    // each way) goes to the other, each side taking what it can at once; the
    // rest goes first next cycle. It never waits on a line. False when a
    // device transfer failed (or a side never opened): Failed() is then true
    // and the bridge must be closed; it touched nothing after the failure.
    bool Cycle(ComLoopReport* report = nullptr);

    // Gives the device its former latency timer back and releases both ends.
    // Failed() keeps its value until the next opening that succeeds.
    void Close();

    // Only while open; the COM port's rate never changes.
    void SetBaudRate(std::int32_t baudRate);
    // Sets or clears the device's DTR (RTS is left alone); nothing without a device.
    void SetDtr(bool on);

    // "ComLoop: <n> B to the device, <n> B to the COM port, <n> B lost", with
    // " (COM port cannot tell)", " (device cannot tell)" or " (COM port and
    // device cannot tell)" for a side whose driver does not count its losses.
    // Starts the second before the counts are due again.
    std::string CountsText();
    // A second has passed since the counts were last made (or the opening).
    bool CountsDue() const;

    // The bridge's state. References to these stay valid for the bridge's
    // life and follow it (the window reads them under its own names).
    const bool& IsOpen() const { return m_open; }
    const bool& Failed() const { return m_error; }
    const HANDLE& Port() const { return m_port; }
    const std::unique_ptr<TFtUsbDev>& Device() const { return m_device; }

private:
    bool OpenDevice(const ComLoopSettings& settings);
    bool Fail();

    bool m_open = false;
    bool m_error = false;
    HANDLE m_port = INVALID_HANDLE_VALUE;
    COMMTIMEOUTS m_portTimeouts{};  // the port's time-outs before the opening
    std::unique_ptr<TFtUsbDev> m_device;
    // Bytes read from the COM port that the device has not taken yet, and
    // bytes read from the device that the port has not taken; each goes out
    // before anything read after it. At most a cycle's cap each.
    std::vector<std::uint8_t> m_toDevice;
    std::vector<std::uint8_t> m_toPort;
    // The device's latency timer before the bridge lowered it.
    UCHAR m_latency = 0;
    bool m_latencySaved = false;
    // Running counts, and the drivers' lost counts at the opening (a side
    // whose driver cannot tell has no start count).
    std::uint64_t m_movedToDevice = 0, m_movedToPort = 0;
    bool m_portLostKnown = false, m_deviceLostKnown = false;
    std::uint64_t m_portLostStart = 0, m_deviceLostStart = 0;
    std::int64_t m_countsMadeNs = 0;
};
