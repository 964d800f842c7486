// Device discovery with hot-plug lines, EEPROM read-back and chip type.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>

#include <cstdio>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "usb/EepromReader.h"

void TSDIAppForm::RefreshDeviceList(bool initial)
{
    // A pass nested in a refill (a tick let through by its message pump)
    // would mix its entries into the list being filled: the next tick catches up.
    if (m_refilling)
        return;

    DWORD count = 0;
    const FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK)
        count = 0;  // whatever the driver left there is not a device count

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

    if (count == DeviceCount && JustProgrammed != 1)
        return;

    // A test, programming or read under way holds a device: a refill now
    // would fail to read it, break into that operation's progress lines and
    // clear JustProgrammed. The first pass after the operation refills.
    if ((m_operationBusy || m_slotRunning) && count > 0)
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

    if (status != FT_OK)
        return;

    m_refilling = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{m_refilling};
    for (DWORD i = 0; i < count; ++i) {
        DeviceIndex = static_cast<std::int32_t>(i);
        ShowDeviceEeprom();
        const QString description = LocalText(DescriptionText);
        ComboBox1->addItem(description);
        ComboBox1->SetText(description);
        ComboBox1->Tag = static_cast<int>(i) + 1;
    }
}

bool TSDIAppForm::ReadDeviceEeprom() { return takeReadBack(ReadBoardAt(DeviceIndex)); }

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

void TSDIAppForm::ShowDeviceEeprom()
{
    // Runs inside a refill and a headless list; the guard keeps a click
    // during its read from starting an operation.
    OperationGuard guard(*this);

    StatusBar->SetPanelText("Read EEPROM");
    StatusBar2->SetPanelText("Busy...");
    MessageLine = "Reading EEPROM";
    processMessages();

    // The pump may have posted a line of its own: ours starts afresh.
    const std::string step = "Reading EEPROM";
    m_readBackOk = ReadDeviceEeprom();
    if (!m_readBackOk) {
        if (ResultFlags.OpenFailed == 1)
            StatusBar->SetPanelText("COM port error");
        MessageLine = step + "... ERROR";
        PostMessageLine();
        setBanner("Error reading EEPROM", BannerColor::Red);
        return;
    }
    MessageLine = step + "... OK";
    PostMessageLine();
    GetChipTypeName(DeviceIndex);
    showReadBack(true);
    setBanner("Reading EEPROM.. OK", BannerColor::Lime);
}

std::string TSDIAppForm::GetChipTypeName(int index)
{
    ChipTypeText = ChipTypeAt(index);
    return ChipTypeText;
}
