// The window as the view of its fixture slot: the handlers that start the
// slot's operations, the lines, banner and status words it reports, and the
// module data its outcome sets.
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>


#include "app/SDIMain.h"
#include "app/results_hooks.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/clock.h"

namespace {

constexpr const char* kProgrammingStep = "Programming EEPROM";

std::string Local(const QString& text) { return text.toLocal8Bit().toStdString(); }

// The profile as the module data holds it.
ProfileRecord CurrentProfile()
{
    ProfileRecord p;
    p.data = ProgramData;
    p.data.Manufacturer = p.data.ManufacturerId = p.data.Description = p.data.SerialNumber = nullptr;
    p.manufacturer = varnel::TakeText(ProgramData.Manufacturer);
    p.manufacturerId = varnel::TakeText(ProgramData.ManufacturerId);
    p.description = varnel::TakeText(ProgramData.Description);
    return p;
}

void SetText(char* buffer, const std::string& text) { varnel::CopyText(buffer, FT_TEXT_BUFFER_SIZE, text); }

}  // namespace

void TSDIAppForm::connectSlot()
{
    m_slot = new FixtureSlot(0, this);
    // Queued from the slot's thread, in the order it reported them.
    connect(m_slot, &FixtureSlot::line, this, [this](const QString& text) {
        // As PostMessageLine, without its pump: nothing here waits.
        MessageLine = Local(text);
        if (MessageLine.size() > 255)
            MessageLine.resize(255);
        appendMemoLine(MessageLine);
        StatusBar2->SetPanelText(QString::fromLocal8Bit(MessageLine.c_str()));
    });
    connect(m_slot, &FixtureSlot::note, this, [this](const QString& text) { appendMemoLine(Local(text)); });
    connect(m_slot, &FixtureSlot::banner, this, [this](const QString& text, const QColor& color) {
        setBanner(Local(text), color.isValid() ? color : bannerTextColor());
    });
    connect(m_slot, &FixtureSlot::status, this, [this](const QString& text) { StatusBar->SetPanelText(text); });
    connect(m_slot, &FixtureSlot::busy, this, [this](const QString& text) { StatusBar2->SetPanelText(text); });
    connect(m_slot, &FixtureSlot::finished, this, [this](const SlotOutcome& out) { slotFinished(out); });
}

SlotJob TSDIAppForm::makeJob()
{
    SlotJob job;
    job.selection.deviceIndex = DeviceIndex;
    // Opened where the selected board sits, so a list changed since it was
    // shown cannot put another board under the operation.
    if (m_selected.index == DeviceIndex)
        job.selection.location = m_selected.location;
    job.selection.comPort = ComPortName;
    job.selection.model = DeviceModel;
    job.logPath = LogPath;
    job.logHeader = ResultFlags.HeaderPending == 1;
    job.headerToken = m_headerToken;
    job.results = m_results->Context();
    // In a slot station the window's own selection is none of its fixture slots.
    job.results.slot = m_hub ? 0 : 1;
    job.profile = CurrentProfile();
    job.quality = ReadQualityLimits(SettingsPath);
    job.lastSerial = m_lastProgrammedSerial;
    return job;
}

bool TSDIAppForm::startSlot(SlotOperation operation, SlotJob job)
{
    if (m_slotRunning || !m_slot->Start(operation, std::move(job)))
        return false;
    m_slotRunning = true;
    applyEnabling(Enabling::SlotBusy);
    return true;
}

void TSDIAppForm::waitForSlot()
{
    // The outcome arrives as an event, which wakes the wait; a click kept
    // while the devices were being read starts the slot first.
    while (m_slotRunning || !m_afterDiscovery.empty())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TSDIAppForm::readClick(QObject*)
{
    if (m_slotRunning || deferWhileDiscovering(&TSDIAppForm::readClick))
        return;
    for (QLabel* l : {ManuLabel, DevIdLabel, SerLabel, DescLabel, VID, PID, VCP})
        l->clear();
    MessageLine = "Reading EEPROM";
    startSlot(SlotOperation::Read, makeJob());
}

void TSDIAppForm::writeClick(QObject*)
{
    if (m_slotRunning || deferWhileDiscovering(&TSDIAppForm::writeClick))
        return;
    MessageLine = kProgrammingStep;
    if (!CheckBox2->isChecked()) {
        appendMemoLine("Click EEPROM box to enable EEPROM programming");
        CheckBox2->setChecked(false);
        return;
    }
    // The profile as the file holds it now; the slot programs its own copy.
    LoadProfile();
    startSlot(SlotOperation::Program, makeJob());
}

void TSDIAppForm::ProgramBitBtnClick(QObject*)
{
    if (m_slotRunning || deferWhileDiscovering(&TSDIAppForm::ProgramBitBtnClick))
        return;
    setBanner("", bannerTextColor());  // black background, empty, colour kept
    MessageLine = "Initialize test";
    startSlot(SlotOperation::Test, makeJob());
}

void TSDIAppForm::showReadBack(bool read)
{
    if (!read)
        return;
    ManuLabel->setText(LocalText(ReadBackData.Manufacturer));
    DevIdLabel->setText(LocalText(ReadBackData.ManufacturerId));
    DescLabel->setText(LocalText(ReadBackData.Description));
    VID->setText(Hex4Text(ReadBackData.VendorId));
    PID->setText(Hex4Text(ReadBackData.ProductId));
    SerLabel->setText(LocalText(ReadBackData.SerialNumber));
    VCP->setText(QString::fromLocal8Bit(ChipTypeText.c_str()));
}

// A good board gets its label once its record is stored, from whichever slot
// it sat in; the printing runs on the spooler's thread.
void TSDIAppForm::labelIfPassed(const SlotOutcome& out)
{
    if (out.outcome != Outcome::Pass || !m_results)
        return;
    if (out.operation == SlotOperation::Program)
        m_results->BoardPassed(QString::fromLocal8Bit(out.program.serial.c_str()));
    else if (out.operation == SlotOperation::Test)
        m_results->BoardPassed(QString::fromLocal8Bit(out.test.board.serialNumber.value_or("").c_str()));
}

void TSDIAppForm::slotFinished(const SlotOutcome& out)
{
    m_lastOutcome = out;
    applyEnabling(Enabling::SlotIdle);
    if (out.headerTried)
        ResultFlags.HeaderPending = 0;
    switch (out.operation) {
    case SlotOperation::Read: {
        // A read-back fills the texts the profile shares with it.
        if (takeReadBack(out.read))
            ChipTypeText = out.chipText;
        showReadBack(out.read.opened && out.read.read);
        break;
    }
    case SlotOperation::Program: {
        const ProgramResult& p = out.program;
        if (!p.serial.empty())
            SetText(SerialNumberText, p.serial);
        if (!p.refused) {
            ResultFlags.OpenFailed = p.openFailed ? 1 : 0;
            if (!p.openFailed) {
                ResultFlags.EepromOk = p.ok ? 1 : 0;
                // Also after a failure: the device may hold part of the record.
                m_lastProgrammedSerial = p.serial;
            }
        }
        if (p.ok)
            JustProgrammed = 1;
        CheckBox2->setChecked(false);
        break;
    }
    case SlotOperation::Test: {
        const FixtureTestResult& t = out.test;
        ResultFlags.OpenFailed = t.openFailed ? 1 : 0;
        if (t.Ran()) {
            ResultFlags.DtrOk = t.DtrOk;
            ResultFlags.RtsOk = t.RtsOk;
            ResultFlags.CtsOk = t.CtsOk;
            ResultFlags.DsrOk = t.DsrOk;
            ResultFlags.RxTx300Ok = t.RxTx300Ok;
            ResultFlags.RxTx115200Ok = t.RxTx115200Ok;
            // The tested board's texts, as a read-back puts them: the row named it.
            SetText(ManufacturerText, t.board.manufacturer.value_or(""));
            SetText(ManufacturerIdText, t.board.manufacturerId.value_or(""));
            SetText(DescriptionText, t.board.description.value_or(""));
            SetText(SerialNumberText, t.board.serialNumber.value_or(""));
        }
        // Discovery may have disabled the button meanwhile.
        if (ProgramBitBtn->isEnabled())
            ProgramBitBtn->setFocus();
        break;
    }
    }
    labelIfPassed(out);
    m_slotRunning = false;
    if (m_closeWhenIdle && !(m_hub && m_hub->AnyBusy())) {
        m_closeWhenIdle = false;
        close();
    }
}

void TSDIAppForm::MakeSerialNumber()
{
    // The ID is at most 4 characters from the profile, but a read-back may
    // have left up to 79 in its buffer: never write past the serial's buffer.
    SetText(SerialNumberText, SerialNumberFor(SerialPrefix(ManufacturerIdText), varnel::CurrentClock().UnixTime()));
}
