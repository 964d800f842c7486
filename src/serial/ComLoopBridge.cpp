#include "serial/ComLoopBridge.h"

#include <algorithm>

#include "platform/clock.h"
#include "serial/Comport.h"
#include "usb/TFtUsbDev.h"

namespace {

constexpr DWORD kTransferSize = 1024;  // most bytes a cycle moves each way
constexpr ULONG kDeviceTimeoutMs = 70;
// While bridging the chip hands over what it has after 2 ms instead of its
// usual 16, so a byte does not sit in the chip for a good part of a cycle.
constexpr UCHAR kBridgeLatencyMs = 2;
constexpr std::int64_t kCountsEveryNs = 1000000000;  // the counts change at most once a second

// Moves the first `taken` bytes out of `held`.
void dropFront(std::vector<std::uint8_t>& held, DWORD taken)
{
    held.erase(held.begin(), held.begin() + std::min<std::size_t>(taken, held.size()));
}

}  // namespace

ComLoopBridge::ComLoopBridge() = default;

ComLoopBridge::~ComLoopBridge() { Close(); }

bool ComLoopBridge::Open(const ComLoopSettings& settings, ComLoopReport* report)
{
    Close();
    m_movedToDevice = m_movedToPort = 0;
    m_portLostKnown = m_deviceLostKnown = false;
    m_portLostStart = m_deviceLostStart = 0;
    m_countsMadeNs = varnel::CurrentClock().MonotonicNs();
    const std::string path = varnel::ComPortDevicePath(settings.comPortName);
    m_port = OpenComPort(path.c_str(), "115200,N,8,1", m_portTimeouts);
    m_device = std::make_unique<TFtUsbDev>();
    if (m_port == INVALID_HANDLE_VALUE) {
        // The device is left unopened, so the first cycle fails on it.
        if (report)
            report->Line("Cannot open " + settings.comPortName);
        return false;
    }
    if (!OpenDevice(settings))
        return false;
    const FT_HANDLE h = m_device->Handle;
    FT_SetBaudRate(h, static_cast<ULONG>(settings.baudRate));
    FT_SetDataCharacteristics(h, 8, 0, 0);
    FT_SetTimeouts(h, kDeviceTimeoutMs, kDeviceTimeoutMs);
    FT_SetFlowControl(h, 0, 0, 0);
    m_latencySaved = FT_GetLatencyTimer(h, &m_latency) == FT_OK;
    FT_SetLatencyTimer(h, kBridgeLatencyMs);
    SetDtr(settings.dtr);
    std::uint64_t lost = 0;
    m_portLostKnown = varnel::CommInputLost(m_port, &lost) != FALSE;
    m_portLostStart = lost;
    m_deviceLostKnown = varnel::DeviceRxLost(h, &lost) == FT_OK;
    m_deviceLostStart = lost;
    m_error = false;
    m_open = true;
    return true;
}

bool ComLoopBridge::OpenDevice(const ComLoopSettings& settings)
{
    // Opening by location waits for the D2XX seam to offer it.
    if (!settings.deviceLocation.empty())
        return false;
    return m_device->Open(settings.deviceIndex);
}

bool ComLoopBridge::Fail()
{
    m_error = true;
    return false;
}

bool ComLoopBridge::Cycle(ComLoopReport* report)
{
    if (!m_device)
        return Fail();

    // COM side first: what the port has received, behind what the device
    // has not taken yet, goes to the device; what it does not take waits.
    std::uint8_t buffer[kTransferSize];
    DWORD got = 0;
    const auto toDeviceRoom = static_cast<DWORD>(kTransferSize - m_toDevice.size());
    if (toDeviceRoom > 0 && ReadFile(m_port, buffer, toDeviceRoom, &got, nullptr))
        m_toDevice.insert(m_toDevice.end(), buffer, buffer + std::min(got, toDeviceRoom));
    if (!m_toDevice.empty()) {
        DWORD taken = 0;
        if (!m_device->Write(m_toDevice.data(), static_cast<DWORD>(m_toDevice.size()), &taken))
            return Fail();
        taken = std::min(taken, static_cast<DWORD>(m_toDevice.size()));
        dropFront(m_toDevice, taken);
        m_movedToDevice += taken;
    }

    // Device side: only what is already in its receive queue, so the read
    // returns at once.
    DWORD queued = 0;
    if (!m_device->Handle || FT_GetQueueStatus(m_device->Handle, &queued) != FT_OK)
        return Fail();
    const DWORD ask = std::min(queued, static_cast<DWORD>(kTransferSize - m_toPort.size()));
    if (ask > 0) {
        got = 0;
        if (!m_device->Read(buffer, ask, &got))
            return Fail();
        m_toPort.insert(m_toPort.end(), buffer, buffer + std::min(got, ask));
    }
    // The port's write time-outs are 0: it takes what its transmit queue
    // has room for and returns; the rest goes first next cycle.
    if (!m_toPort.empty()) {
        DWORD written = 0;
        if (!WriteFile(m_port, m_toPort.data(), static_cast<DWORD>(m_toPort.size()), &written, nullptr))
            written = 0;
        written = std::min(written, static_cast<DWORD>(m_toPort.size()));
        dropFront(m_toPort, written);
        m_movedToPort += written;
    }

    if (report && CountsDue())
        report->Counts(CountsText());
    return true;
}

void ComLoopBridge::Close()
{
    // Whatever an opening got is released, also when the other side did not
    // open, so the next opening of the same port finds it free.
    CloseComPort(m_port, m_portTimeouts);
    m_port = INVALID_HANDLE_VALUE;
    if (m_device) {
        if (m_open) {
            if (m_latencySaved)
                FT_SetLatencyTimer(m_device->Handle, m_latency);
            m_device->Close();
        }
        m_device.reset();
    }
    m_open = false;
    m_latencySaved = false;
    m_toDevice.clear();
    m_toPort.clear();
}

void ComLoopBridge::SetBaudRate(std::int32_t baudRate)
{
    if (m_open && m_device)
        FT_SetBaudRate(m_device->Handle, static_cast<ULONG>(baudRate));
}

void ComLoopBridge::SetDtr(bool on)
{
    if (!m_device)
        return;
    if (on)
        FT_SetDtr(m_device->Handle);
    else
        FT_ClrDtr(m_device->Handle);
}

bool ComLoopBridge::CountsDue() const
{
    return varnel::CurrentClock().MonotonicNs() - m_countsMadeNs >= kCountsEveryNs;
}

// Lost bytes are those the drivers report dropped at a full buffer or an
// overrun since the bridge opened: at the COM port's input and in the
// device's receive queue.
std::string ComLoopBridge::CountsText()
{
    m_countsMadeNs = varnel::CurrentClock().MonotonicNs();
    std::uint64_t lost = 0, now = 0;
    std::string unknown;
    if (m_portLostKnown && varnel::CommInputLost(m_port, &now))
        lost += now - std::min(now, m_portLostStart);
    else
        unknown = "COM port";
    if (m_open && m_deviceLostKnown && varnel::DeviceRxLost(m_device->Handle, &now) == FT_OK)
        lost += now - std::min(now, m_deviceLostStart);
    else
        unknown += unknown.empty() ? "device" : " and device";
    std::string text = "ComLoop: " + std::to_string(m_movedToDevice) + " B to the device, " +
                       std::to_string(m_movedToPort) + " B to the COM port, " + std::to_string(lost) + " B lost";
    if (!unknown.empty())
        text += " (" + unknown + " cannot tell)";
    return text;
}
