// Window and port settings, and the operator's selections.
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

#include "app/SDIMain.h"
#include "app/widgets.h"
#include "platform/inifile.h"

using varnel::TIniFile;

std::map<int, std::string> readComPortDevices(const std::string& settingsPath)
{
    TIniFile ini(settingsPath);
    std::map<int, std::string> devices;
    for (const std::string& key : ini.ReadSectionKeys("ComPorts")) {
        const int n = varnel::ComPortNumber(key);
        const std::string device = ini.ReadString("ComPorts", key, "");
        if (n > 0 && !device.empty())
            devices[n] = device;
    }
    return devices;
}

void TSDIAppForm::LoadSettings()
{
    TIniFile ini(SettingsPath);
    reportIniRefusal(ini);
    const int top = static_cast<int>(ini.ReadInteger("MainForm", "Top", 50));
    const int left = static_cast<int>(ini.ReadInteger("MainForm", "Left", 50));
    const int height = static_cast<int>(ini.ReadInteger("MainForm", "Height", 661));
    const int width = static_cast<int>(ini.ReadInteger("MainForm", "Width", 439));
    move(left, top);
    // The window's minimum size applies to the values read. So does the
    // desktop's size, as a window manager keeps it: an absurd saved size
    // would otherwise ask for a window image of terabytes.
    QSize most(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    if (QScreen* s = screen())
        most = s->virtualSize().expandedTo(minimumSize());
    resize(std::clamp(width, minimumWidth(), most.width()), std::clamp(height, minimumHeight(), most.height()));
    BaudRate = static_cast<std::int32_t>(ini.ReadInteger("PortSettings", "baudRate", 9600));
    ComPortName = ini.ReadString("PortSettings", "ComPort", "COM1");
    DeviceModel = ini.ReadString("PortSettings", "Device", "RX-52 HB");
}

void TSDIAppForm::SaveSettings()
{
    // All seven keys in one rename: a kill during the save leaves the old
    // settings or the new ones, never a mix.
    TIniFile ini(SettingsPath);
    ini.BeginUpdate();
    ini.WriteInteger("MainForm", "Top", y());
    ini.WriteInteger("MainForm", "Left", x());
    ini.WriteInteger("MainForm", "Height", height());
    ini.WriteInteger("MainForm", "Width", width());
    ini.WriteInteger("PortSettings", "BaudRate", BaudRate);
    ini.WriteString("PortSettings", "ComPort", ComPortName);
    ini.WriteString("PortSettings", "Device", DeviceModel);
    ini.UpdateFile();
}

void TSDIAppForm::reportIniRefusal(const TIniFile& ini)
{
    const std::string& refusal = ini.ReadRefusal();
    if (!refusal.empty() && refusal != m_lastIniRefusal)
        appendMemoLine(refusal);
    m_lastIniRefusal = refusal;
}

void TSDIAppForm::RX401Click(QAction* sender)
{
    DeviceModel = sender->text().toLocal8Bit().toStdString();
    Device1->setTitle(sender->text());
    applyModelGating();
}

void TSDIAppForm::COM41Click(QAction* sender)
{
    const int n = sender->data().toInt();
    ComPortName = "COM" + std::to_string(n);
    ComPort1->setTitle(QString::fromLocal8Bit(ComPortName.c_str()));
}

void TSDIAppForm::N1152001Click(QAction* sender)
{
    BaudRate = sender->data().toInt();
    setComLoopBaudRate();
    BaudRate1->setTitle(QString::number(BaudRate));
}

void TSDIAppForm::ComboBox1Change(QObject*)
{
    if (ComboBox1->Tag == 1)
        DeviceIndex = 0;
    else
        DeviceIndex = ComboBox1->currentIndex();
    // The operator's pick is the board at that entry's place.
    if (DeviceIndex >= 0 && static_cast<std::size_t>(DeviceIndex) < m_entryLocations.size())
        m_selected = {DeviceIndex, m_entryLocations[static_cast<std::size_t>(DeviceIndex)]};
    read->setFocus();
    ShowDeviceEeprom();
}

void TSDIAppForm::ComboBox1KeyDown(QObject*, int& key, Qt::KeyboardModifiers) { key = 0; }

void TSDIAppForm::ComboBox1KeyPress(QObject*, char& key) { key = 0; }
