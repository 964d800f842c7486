// The ComLoop bridge: a COM port and the selected USB device joined through
// the PC, one transfer cycle per 50 ms timer tick.
#include <QAction>
#include <QCheckBox>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <string>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "serial/Comport.h"
#include "usb/TFtUsbDev.h"

namespace {

constexpr DWORD kTransferSize = 1024;  // most bytes a cycle moves each way
constexpr ULONG kDeviceTimeoutMs = 70;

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
    HandShakeCBClick(HandShakeCB);  // unticked here: DTR cleared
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

    // COM side first. Bytes the device left over last time go out before
    // anything new is read from the port, so nothing is lost or reordered.
    DWORD sent = 0;
    if (!m_comLoopPending.empty()) {
        const DWORD size = static_cast<DWORD>(m_comLoopPending.size());
        DWORD taken = 0;
        if (!ComLoopDevice->Write(m_comLoopPending.data(), size, &taken)) {
            stopOnError();
            return;
        }
        taken = std::min(taken, size);
        m_comLoopPending.erase(m_comLoopPending.begin(), m_comLoopPending.begin() + taken);
        sent = taken;
    }
    // While the device is still behind, new bytes wait at the port.
    if (m_comLoopPending.empty() && sent < kTransferSize) {
        std::uint8_t toDevice[kTransferSize];
        DWORD got = 0;
        if (!ReadFile(ComLoopPort, toDevice, kTransferSize - sent, &got, nullptr))
            got = 0;
        got = std::min(got, kTransferSize - sent);
        if (got > 0) {
            DWORD taken = 0;
            if (!ComLoopDevice->Write(toDevice, got, &taken)) {
                stopOnError();
                return;
            }
            taken = std::min(taken, got);
            m_comLoopPending.assign(toDevice + taken, toDevice + got);
        }
    }

    std::uint8_t toPort[kTransferSize];
    DWORD got = 0;
    if (!ComLoopDevice->Read(toPort, kTransferSize, &got)) {
        stopOnError();
        return;
    }
    got = std::min(got, kTransferSize);
    if (got > 0) {
        DWORD written = 0;
        WriteFile(ComLoopPort, toPort, got, &written, nullptr);
    }
}

void TSDIAppForm::CloseComLoop()
{
    // Whatever an opening got is released, also when the other side did not
    // open, so the next opening of the same port finds it free.
    CloseComPort(ComLoopPort);
    ComLoopPort = INVALID_HANDLE_VALUE;
    if (ComLoopDevice) {
        if (ComLoopOpen)
            ComLoopDevice->Close();
        ComLoopDevice.reset();
    }
    ComLoopOpen = false;
    m_comLoopPending.clear();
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
