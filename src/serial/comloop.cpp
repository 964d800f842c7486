// The ComLoop bridge: a COM port and the selected USB device joined through
// the PC, one transfer cycle per 50 ms timer tick.
//
// A cycle never waits on a transfer: it takes from each side what has
// arrived (up to 1024 bytes) and hands each side what it can take at once,
// keeping the rest for the next cycle, so a full line each way fits into the
// 50 ms of a tick with the window free in between.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <string>

#include "app/SDIMain.h"
#include "app/widgets.h"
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

void TSDIAppForm::CheckBox1Click(QObject*)
{
    if (CheckBox1->isChecked()) {
        HandShakeCB->setVisible(true);
        // Not looked at: a side that did not open makes the first cycle fail.
        OpenComLoop();
        Timer1->setInterval(50);
        appendMemoLine("ComLoop opened");
        loadBtn->setEnabled(false);
        read->setEnabled(false);
        LogFile->setEnabled(false);
        ProgramBitBtn->setEnabled(false);
        write->setEnabled(false);
        ComPort1->setEnabled(false);
        setBanner("ComLoop Mode", BannerColor::Yellow);
        ComboBox1->setEnabled(false);
        CheckBox2->setEnabled(false);
        Device1->setEnabled(false);
        File1->setEnabled(false);
        if (!comLoopCounts) {
            comLoopCounts = new QLabel(StatusBar2);
            comLoopCounts->setTextFormat(Qt::PlainText);
            StatusBar2->addPermanentWidget(comLoopCounts);
        }
        showComLoopCounts();
        comLoopCounts->show();
        return;
    }

    // Unticking "Handshaking" clears DTR while the device is still open.
    HandShakeCB->setVisible(false);
    HandShakeCB->setChecked(false);
    CloseComLoop();
    MessageLine = "Closing ComLoop... ";
    if (ComLoopError) {
        setBanner("Read/Write Error", BannerColor::Red);
        MessageLine += "read/write error";
    } else {
        setBannerText("");
        MessageLine += "done";
    }
    appendMemoLine(MessageLine);
    Timer1->setInterval(1000);
    // The Test button comes back whatever the model; the next discovery pass
    // applies the model gating again.
    loadBtn->setEnabled(true);
    read->setEnabled(true);
    LogFile->setEnabled(true);
    ProgramBitBtn->setEnabled(true);
    write->setEnabled(true);
    ComPort1->setEnabled(true);
    ComboBox1->setEnabled(true);
    CheckBox2->setEnabled(true);
    Device1->setEnabled(true);
    File1->setEnabled(true);
    if (comLoopCounts)
        comLoopCounts->hide();
}

void TSDIAppForm::setComLoopBaudRate()
{
    if (ComLoopOpen && ComLoopDevice)
        FT_SetBaudRate(ComLoopDevice->Handle, static_cast<ULONG>(BaudRate));
}

void TSDIAppForm::OpenComLoop()
{
    ComLoopOpen = false;
    m_comLoopPending.clear();
    m_comLoopToPort.clear();
    m_comLoopLatencySaved = false;
    m_comLoopCounts = ComLoopCounts{};
    m_comLoopCounts.shownNs = varnel::CurrentClock().MonotonicNs();
    const std::string path = varnel::ComPortDevicePath(ComPortName);
    ComLoopPort = OpenComPort(path.c_str(), "115200,N,8,1");
    ComLoopDevice = std::make_unique<TFtUsbDev>();
    if (ComLoopPort == INVALID_HANDLE_VALUE) {
        // The device is left unopened, so the first cycle fails on it and
        // the off path reports the stop.
        appendMemoLine("Cannot open " + ComPortName);
        return;
    }
    if (!ComLoopDevice->Open(DeviceIndex))
        return;
    const FT_HANDLE h = ComLoopDevice->Handle;
    FT_SetBaudRate(h, static_cast<ULONG>(BaudRate));
    FT_SetDataCharacteristics(h, 8, 0, 0);
    FT_SetTimeouts(h, kDeviceTimeoutMs, kDeviceTimeoutMs);
    FT_SetFlowControl(h, 0, 0, 0);
    m_comLoopLatencySaved = FT_GetLatencyTimer(h, &m_comLoopLatency) == FT_OK;
    FT_SetLatencyTimer(h, kBridgeLatencyMs);
    HandShakeCBClick(HandShakeCB);  // unticked here: DTR cleared
    std::uint64_t lost = 0;
    m_comLoopCounts.portLostKnown = varnel::CommInputLost(ComLoopPort, &lost) != FALSE;
    m_comLoopCounts.portLostStart = lost;
    m_comLoopCounts.deviceLostKnown = varnel::DeviceRxLost(h, &lost) == FT_OK;
    m_comLoopCounts.deviceLostStart = lost;
    ComLoopError = false;
    ComLoopOpen = true;
}

void TSDIAppForm::PumpComLoop()
{
    // A failed device transfer stops the bridge: unticking runs the off path
    // at once, and the cycle touches nothing afterwards.
    const auto stopOnError = [this] {
        ComLoopError = true;
        CheckBox1->setChecked(false);
    };
    if (!ComLoopDevice) {
        stopOnError();
        return;
    }

    // COM side first: what the port has received, behind what the device
    // has not taken yet, goes to the device; what it does not take waits.
    std::uint8_t buffer[kTransferSize];
    DWORD got = 0;
    const auto toDeviceRoom = static_cast<DWORD>(kTransferSize - m_comLoopPending.size());
    if (toDeviceRoom > 0 && ReadFile(ComLoopPort, buffer, toDeviceRoom, &got, nullptr))
        m_comLoopPending.insert(m_comLoopPending.end(), buffer, buffer + std::min(got, toDeviceRoom));
    if (!m_comLoopPending.empty()) {
        DWORD taken = 0;
        if (!ComLoopDevice->Write(m_comLoopPending.data(), static_cast<DWORD>(m_comLoopPending.size()), &taken)) {
            stopOnError();
            return;
        }
        taken = std::min(taken, static_cast<DWORD>(m_comLoopPending.size()));
        dropFront(m_comLoopPending, taken);
        m_comLoopCounts.toDevice += taken;
    }

    // Device side: only what is already in its receive queue, so the read
    // returns at once.
    DWORD queued = 0;
    if (!ComLoopDevice->Handle || FT_GetQueueStatus(ComLoopDevice->Handle, &queued) != FT_OK) {
        stopOnError();
        return;
    }
    const DWORD ask = std::min(queued, static_cast<DWORD>(kTransferSize - m_comLoopToPort.size()));
    if (ask > 0) {
        got = 0;
        if (!ComLoopDevice->Read(buffer, ask, &got)) {
            stopOnError();
            return;
        }
        m_comLoopToPort.insert(m_comLoopToPort.end(), buffer, buffer + std::min(got, ask));
    }
    // The port's write time-outs are 0: it takes what its transmit queue
    // has room for and returns; the rest goes first next cycle.
    if (!m_comLoopToPort.empty()) {
        DWORD written = 0;
        if (!WriteFile(ComLoopPort, m_comLoopToPort.data(), static_cast<DWORD>(m_comLoopToPort.size()), &written,
                       nullptr))
            written = 0;
        written = std::min(written, static_cast<DWORD>(m_comLoopToPort.size()));
        dropFront(m_comLoopToPort, written);
        m_comLoopCounts.toPort += written;
    }

    if (varnel::CurrentClock().MonotonicNs() - m_comLoopCounts.shownNs >= kCountsEveryNs)
        showComLoopCounts();
}

// "ComLoop: <n> B to the device, <n> B to the COM port, <n> B lost". Lost
// bytes are those the drivers report dropped at a full buffer or an overrun
// since the bridge opened: at the COM port's input and in the device's
// receive queue. A side whose driver cannot tell is named as not known.
void TSDIAppForm::showComLoopCounts()
{
    ComLoopCounts& c = m_comLoopCounts;
    c.shownNs = varnel::CurrentClock().MonotonicNs();
    if (!comLoopCounts)
        return;
    std::uint64_t lost = 0, now = 0;
    std::string unknown;
    if (c.portLostKnown && varnel::CommInputLost(ComLoopPort, &now))
        lost += now - std::min(now, c.portLostStart);
    else
        unknown = "COM port";
    if (ComLoopOpen && c.deviceLostKnown && varnel::DeviceRxLost(ComLoopDevice->Handle, &now) == FT_OK)
        lost += now - std::min(now, c.deviceLostStart);
    else
        unknown += unknown.empty() ? "device" : " and device";
    std::string text = "ComLoop: " + std::to_string(c.toDevice) + " B to the device, " + std::to_string(c.toPort) +
                       " B to the COM port, " + std::to_string(lost) + " B lost";
    if (!unknown.empty())
        text += " (" + unknown + " cannot tell)";
    comLoopCounts->setText(QString::fromStdString(text));
}

void TSDIAppForm::CloseComLoop()
{
    // Whatever an opening got is released, also when the other side did not
    // open, so the next opening of the same port finds it free.
    CloseComPort(ComLoopPort);
    ComLoopPort = INVALID_HANDLE_VALUE;
    if (ComLoopDevice) {
        if (ComLoopOpen) {
            if (m_comLoopLatencySaved)
                FT_SetLatencyTimer(ComLoopDevice->Handle, m_comLoopLatency);
            ComLoopDevice->Close();
        }
        ComLoopDevice.reset();
    }
    ComLoopOpen = false;
    m_comLoopLatencySaved = false;
    m_comLoopPending.clear();
    m_comLoopToPort.clear();
}

void TSDIAppForm::HandShakeCBClick(QObject*)
{
    // Only DTR follows the box; RTS is left alone.
    if (!ComLoopDevice)
        return;
    if (HandShakeCB->isChecked())
        FT_SetDtr(ComLoopDevice->Handle);
    else
        FT_ClrDtr(ComLoopDevice->Handle);
}
