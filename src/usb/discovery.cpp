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
        loadBtn->setEnabled(false);
        write->setEnabled(false);
        read->setEnabled(false);
        ProgramBitBtn->setEnabled(false);
        CheckBox1->setEnabled(false);
        CheckBox2->setEnabled(false);
    } else {
        loadBtn->setEnabled(true);
        write->setEnabled(true);
        read->setEnabled(true);
        CheckBox2->setEnabled(true);
        applyModelGating();
    }

    if (count == DeviceCount && JustProgrammed != 1)
        return;

    // A test, programming or read under way holds a device: a refill now
    // would fail to read it, break into that operation's progress lines and
    // clear JustProgrammed. The first pass after the operation refills.
    if (m_operationBusy && count > 0)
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

bool TSDIAppForm::ReadDeviceEeprom()
{
    FT_HANDLE handle = nullptr;
    if (FT_Open(DeviceIndex, &handle) != FT_OK) {
        ResultFlags.OpenFailed = 1;
        return false;
    }
    ResultFlags.OpenFailed = 0;
    const FT_STATUS status = FT_EE_Read(handle, &ReadBackData);
    FT_Close(handle);
    // The buffers are ours: whatever the driver wrote, they end in a zero
    // byte, and a board's control characters reach no label or log row.
    for (char* text : {ManufacturerText, ManufacturerIdText, DescriptionText, SerialNumberText}) {
        text[FT_TEXT_BUFFER_SIZE - 1] = '\0';
        varnel::CleanText(text);
    }
    return status == FT_OK;
}

void TSDIAppForm::ShowDeviceEeprom()
{
    // Runs also inside readClick and a refill, which hold the guard already;
    // a guard of its own keeps clicks during a refill's read from starting.
    OperationGuard guard(*this);

    StatusBar->SetPanelText("Read EEPROM");
    StatusBar2->SetPanelText("Busy...");
    MessageLine = "Reading EEPROM";
    processMessages();

    // The pump may have posted a line of its own: ours starts afresh.
    const std::string step = "Reading EEPROM";
    if (!ReadDeviceEeprom()) {
        if (ResultFlags.OpenFailed == 1)
            StatusBar->SetPanelText("COM port error");
        MessageLine = step + "... ERROR";
        PostMessageLine();
        setBanner("Error reading EEPROM", BannerColor::Red);
        return;
    }
    MessageLine = step + "... OK";
    PostMessageLine();
    ManuLabel->setText(LocalText(ReadBackData.Manufacturer));
    DevIdLabel->setText(LocalText(ReadBackData.ManufacturerId));
    DescLabel->setText(LocalText(ReadBackData.Description));
    VID->setText(Hex4Text(ReadBackData.VendorId));
    PID->setText(Hex4Text(ReadBackData.ProductId));
    SerLabel->setText(LocalText(ReadBackData.SerialNumber));
    VCP->setText(QString::fromLocal8Bit(GetChipTypeName(DeviceIndex).c_str()));
    setBanner("Reading EEPROM.. OK", BannerColor::Lime);
}

void TSDIAppForm::readClick(QObject*)
{
    OperationGuard guard(*this);
    if (!guard.Acquired())
        return;
    for (QLabel* l : {ManuLabel, DevIdLabel, SerLabel, DescLabel, VID, PID, VCP})
        l->clear();
    ShowDeviceEeprom();
}

std::string TSDIAppForm::GetChipTypeName(int index)
{
    FT_HANDLE handle = nullptr;
    if (FT_Open(index, &handle) != FT_OK) {
        ChipTypeText = "FT Open failed";
        return ChipTypeText;
    }
    FT_DEVICE type = 0;
    DWORD id = 0;
    char serial[16] = {};
    char description[64] = {};
    if (FT_GetDeviceInfo(handle, &type, &id, serial, description, nullptr) != FT_OK)
        ChipTypeText = "FT GetDeviceType FAILED!";
    else
        ChipTypeText = ChipTypeName(type);
    FT_Close(handle);
    return ChipTypeText;
}

std::string ChipTypeName(FT_DEVICE type)
{
    switch (type) {
    case FT_DEVICE_BM: return "FT232BM";
    case FT_DEVICE_AM: return "FT232AM";
    case FT_DEVICE_100AX: return "FT100AX";
    case FT_DEVICE_2232C: return "FT2232C";
    case FT_DEVICE_232R: return "FT232R";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "Unknown %08X", static_cast<unsigned>(type));
        return text;
    }
    }
}
