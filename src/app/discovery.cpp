// Device discovery with hot-plug lines, EEPROM read-back and chip type. The
// devices are read on the discovery thread; what they gave is shown here.
#include <QCheckBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "usb/DeviceDiscovery.h"

void TSDIAppForm::connectDiscovery()
{
    m_discovery = new DeviceDiscovery(this);
    connect(m_discovery, &DeviceDiscovery::scanned, this, [this](const DeviceScan& scan) {
        showScan(scan, m_scanInitial);
        noteSeated(scan);
        afterDiscovery();
        // The bus changed again while this pass read: look once more.
        if (std::exchange(m_rescanDue, false) && !m_discovery->Running() && Timer1->interval() != 50)
            RefreshDeviceList(false);
    });
    connect(m_discovery, &DeviceDiscovery::read, this, [this](const DeviceSeen& seen) {
        showSeen(seen);
        afterDiscovery();
    });
}

void TSDIAppForm::watchBus(bool on)
{
    delete std::exchange(m_busWatch, nullptr);
    m_rescanDue = false;
    const int fd = on ? varnel::DeviceEventDescriptor() : -1;
    if (fd < 0)
        return;  // the driver cannot tell: the timer's passes find the boards
    m_busWatch = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_busWatch, &QSocketNotifier::activated, this, [this] { busEvents(); });
}

void TSDIAppForm::busEvents()
{
    // Events are a hint to look at the bus, never a count: a doubled
    // arrival or a removal of nothing finds the list as it is.
    if (varnel::TakeDeviceEvents().empty())
        return;
    if (Timer1->interval() == 50)
        return;  // the bridge is on: no discovery, as on the timer
    if (m_discovery->Running()) {
        m_rescanDue = true;
        return;
    }
    RefreshDeviceList(false);
}

void TSDIAppForm::RefreshDeviceList(bool initial)
{
    // A tick while a pass or a read-back runs: the next tick catches up.
    if (m_discovery->Running())
        return;
    m_scanInitial = initial;
    ScanRequest request{DeviceCount, JustProgrammed == 1, m_slotRunning, {}, m_entryLocations,
                        m_hub && (m_plan.hub.Given() || m_teacher)};
    if (m_hub)
        for (int i = 0; i < m_hub->Count(); ++i)
            if (m_hub->Busy(i))
                request.busyLocations.insert(m_hub->Mapping(i).location);
    m_discovery->Scan(request);
}

void TSDIAppForm::showScan(const DeviceScan& scan, bool initial)
{
    const DWORD count = scan.count;
    if (initial)
        appendMemoLine(std::to_string(count) + " USB device(s) found");

    if (count == 0) {
        ComboBox1->SetText("No device found");
        setBanner("No device found", BannerColor::Red);
        // This runs every second while no device is there: a label that is
        // empty already is left alone, since clearing it again repaints it
        // and lays the column out anew.
        for (QLabel* l : {ManuLabel, DevIdLabel, DescLabel, SerLabel, PID, VID, VCP})
            if (!l->text().isEmpty())
                l->clear();
        applyEnabling(Enabling::NoDevice);
    } else {
        applyEnabling(Enabling::Devices);
    }

    // No refill: the count is as known (and nothing was programmed), or an
    // operation under way holds a device; the first pass after it refills.
    if (!scan.refill)
        return;

    if (!initial) {
        if (DeviceCount > count)
            appendMemoLine("USB device removed, " + std::to_string(count) + " device(s) found");
        else if (DeviceCount < count)
            appendMemoLine("USB device added, " + std::to_string(count) + " device(s) found");
    }

    ComboBox1->Clear();
    DeviceCount = count;
    JustProgrammed = 0;

    if (scan.status != FT_OK)
        return;

    // The board selected before stays selected while it is on the bus; with
    // none (or gone), the last one listed is, as a refill always chose.
    const std::string keep = m_selected.location;
    const DeviceSeen* chosen = scan.devices.empty() ? nullptr : &scan.devices.back();
    if (!keep.empty())
        for (const DeviceSeen& seen : scan.devices)
            if (seen.location == keep)
                chosen = &seen;
    m_entryLocations.clear();
    std::vector<QString> entries;
    // Each board is shown in turn, the chosen one last: the device column
    // and the texts a log row takes are then that board's.
    auto show = [&](const DeviceSeen& seen) {
        DeviceIndex = seen.index;
        if (!seen.inUse)
            showSeen(seen);
    };
    for (const DeviceSeen& seen : scan.devices) {
        entries.push_back(QString::fromLocal8Bit(DeviceEntryText(seen).c_str()));
        m_entryLocations.push_back(seen.location);
        if (&seen != chosen)
            show(seen);
    }
    if (chosen)
        show(*chosen);
    for (const QString& entry : entries)
        ComboBox1->addItem(entry);
    ComboBox1->Tag = static_cast<int>(entries.size());
    if (chosen) {
        ComboBox1->SetText(entries[static_cast<std::size_t>(chosen - scan.devices.data())]);
        m_selected = {chosen->index, chosen->location};
    }
}

void TSDIAppForm::ShowDeviceEeprom()
{
    StatusBar->SetPanelText("Read EEPROM");
    StatusBar2->SetPanelText("Busy...");
    MessageLine = "Reading EEPROM";
    m_discovery->Read(DeviceIndex);
}

bool TSDIAppForm::takeReadBack(const BoardRead& board)
{
    ResultFlags.OpenFailed = board.opened ? 0 : 1;
    if (!board.read)
        return false;
    // A read-back fills the texts the profile shares with it.
    FT_PROGRAM_DATA data = board.data;
    data.Manufacturer = ReadBackData.Manufacturer;
    data.ManufacturerId = ReadBackData.ManufacturerId;
    data.Description = ReadBackData.Description;
    data.SerialNumber = ReadBackData.SerialNumber;
    ReadBackData = data;
    varnel::CopyText(ManufacturerText, FT_TEXT_BUFFER_SIZE, board.manufacturer);
    varnel::CopyText(ManufacturerIdText, FT_TEXT_BUFFER_SIZE, board.manufacturerId);
    varnel::CopyText(DescriptionText, FT_TEXT_BUFFER_SIZE, board.description);
    varnel::CopyText(SerialNumberText, FT_TEXT_BUFFER_SIZE, board.serial);
    return true;
}

void TSDIAppForm::showSeen(const DeviceSeen& seen)
{
    StatusBar->SetPanelText("Read EEPROM");
    StatusBar2->SetPanelText("Busy...");
    const std::string step = "Reading EEPROM";
    if (!takeReadBack(seen.read)) {
        if (ResultFlags.OpenFailed == 1)
            StatusBar->SetPanelText("COM port error");
        MessageLine = step + "... ERROR";
        PostMessageLine();
        // The driver's reason, where it has one: a board udev has not yet
        // opened to us, or one another program holds.
        if (!seen.read.openError.empty())
            appendMemoLine(seen.read.openError);
        setBanner("Error reading EEPROM", BannerColor::Red);
        return;
    }
    MessageLine = step + "... OK";
    PostMessageLine();
    ChipTypeText = seen.chipText;
    showReadBack(true);
    setBanner("Reading EEPROM.. OK", BannerColor::Lime);
}

std::string TSDIAppForm::GetChipTypeName(int index)
{
    ChipTypeText = ChipTypeAt(index);
    return ChipTypeText;
}

bool TSDIAppForm::discoveryBusy() const { return m_discovery->Running(); }

void TSDIAppForm::waitForDiscovery()
{
    // The pass's result arrives as an event, which wakes the wait.
    while (m_discovery->Running())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TSDIAppForm::afterDiscovery()
{
    // A click that came while the devices were being read runs now, on the list as it is.
    for (auto& action : std::exchange(m_afterDiscovery, {}))
        action();
}

bool TSDIAppForm::deferWhileDiscovering(void (TSDIAppForm::*handler)(QObject*))
{
    if (!m_discovery->Running())
        return false;
    m_afterDiscovery.push_back([this, handler] { (this->*handler)(nullptr); });
    return true;
}

bool TSDIAppForm::deferWhileDiscovering(std::function<void()> action)
{
    if (!m_discovery->Running())
        return false;
    m_afterDiscovery.push_back(std::move(action));
    return true;
}
