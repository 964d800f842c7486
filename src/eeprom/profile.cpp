// EEPROM profile: section FTDI of the settings file, loaded into ProgramData
// and its four text buffers, shown in the "Loaded Settings:" column.
#include <QLabel>
#include <QString>

#include <algorithm>
#include <cstring>
#include <string>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "platform/inifile.h"

using varnel::TIniFile;

namespace {

constexpr const char* kSection = "FTDI";

// Selects which members of a ProfileKey are filled in and which branch of LoadProfile stores the
// value.
enum class Kind { Word, Byte, Text };

// One key of the profile. Integers keep only the low-order bits of their
// field; texts are cut to their limit.
struct ProfileKey {
    const char* key;
    Kind kind;
    std::int64_t defaultValue = 0;        // integers
    // Pointers to members let the table name a field of FT_PROGRAM_DATA without a record at hand.
    // LoadProfile applies them to ProgramData, and only the one that fits kind is set.
    WORD FT_PROGRAM_DATA::*word = nullptr;
    UCHAR FT_PROGRAM_DATA::*byte = nullptr;
    const char* defaultText = nullptr;    // texts
    char* buffer = nullptr;
    char* FT_PROGRAM_DATA::*text = nullptr;
    // Counts bytes without the terminator, so buffer must hold at least limit + 1.
    std::size_t limit = 0;
};

// These macros fill ProfileKey by position, so a member added or moved in the structure must be
// followed here.
#define VARNEL_WORD(key, field, def) ProfileKey{key, Kind::Word, def, &FT_PROGRAM_DATA::field}
#define VARNEL_BYTE(key, field, def) ProfileKey{key, Kind::Byte, def, nullptr, &FT_PROGRAM_DATA::field}
#define VARNEL_TEXT(key, buffer, field, def, limit) \
    ProfileKey{key, Kind::Text, 0, nullptr, nullptr, def, buffer, &FT_PROGRAM_DATA::field, limit}

// Every key, in the order it is read.
const ProfileKey kProfileKeys[] = {
    VARNEL_WORD("VID", VendorId, 1027),
    VARNEL_WORD("PID", ProductId, 24577),
    VARNEL_TEXT("ManufacturerString", ManufacturerText, Manufacturer, "FTDI", 12),
    VARNEL_TEXT("ManufacturerID", ManufacturerIdText, ManufacturerId, "FT", 4),
    VARNEL_TEXT("ProductDescription", DescriptionText, Description, "USB Serial Converter", 20),
    VARNEL_TEXT("Serial", SerialNumberText, SerialNumber, "FT123456", 10),
    VARNEL_WORD("MaxPower", MaxPower, 44),
    VARNEL_WORD("PnP", PnP, 1),
    VARNEL_WORD("SelfPowered", SelfPowered, 0),
    VARNEL_WORD("RemoteWakeup", RemoteWakeup, 1),
    VARNEL_BYTE("Rev4", Rev4, 0),
    VARNEL_BYTE("IsoIn", IsoIn, 0),
    VARNEL_BYTE("IsoOut", IsoOut, 0),
    VARNEL_BYTE("PullDownEnabled", PullDownEnable, 0),
    VARNEL_BYTE("SerNumEnabled", SerNumEnable, 0),
    VARNEL_BYTE("USBVersionEnable", USBVersionEnable, 0),
    VARNEL_WORD("USBVersion", USBVersion, 0),
    VARNEL_BYTE("Rev5", Rev5, 0),
    VARNEL_BYTE("IsoInA", IsoInA, 0),
    VARNEL_BYTE("IsoInB", IsoInB, 0),
    VARNEL_BYTE("IsoOutA", IsoOutA, 0),
    VARNEL_BYTE("IsoOutB", IsoOutB, 0),
    VARNEL_BYTE("PullDownEnable5", PullDownEnable5, 0),
    VARNEL_BYTE("SerNumEnable5", SerNumEnable5, 0),
    VARNEL_BYTE("USBVersionEnable5", USBVersionEnable5, 0),
    VARNEL_WORD("USBVersion5", USBVersion5, 0),
    VARNEL_BYTE("AIsHighCurrent", AIsHighCurrent, 0),
    VARNEL_BYTE("BIsHighCurrent", BIsHighCurrent, 0),
    VARNEL_BYTE("IFAIsFifo", IFAIsFifo, 0),
    VARNEL_BYTE("IFAIsFifoTar", IFAIsFifoTar, 0),
    VARNEL_BYTE("IFAIsFastSer", IFAIsFastSer, 0),
    VARNEL_BYTE("AIsVCP", AIsVCP, 0),
    VARNEL_BYTE("IFBIsFifo", IFBIsFifo, 0),
    VARNEL_BYTE("IFBIsFifoTar", IFBIsFifoTar, 0),
    VARNEL_BYTE("IFBIsFastSer", IFBIsFastSer, 0),
    VARNEL_BYTE("BIsVCP", BIsVCP, 0),
    VARNEL_BYTE("UseExtOsc", UseExtOsc, 0),
    VARNEL_BYTE("HighDriveIOs", HighDriveIOs, 0),
    VARNEL_BYTE("EndpointSize", EndpointSize, 64),
    VARNEL_BYTE("PullDownEnableR", PullDownEnableR, 0),
    VARNEL_BYTE("SerNumEnableR", SerNumEnableR, 1),
    VARNEL_BYTE("InvertTXD", InvertTXD, 0),
    VARNEL_BYTE("InvertRXD", InvertRXD, 0),
    VARNEL_BYTE("InvertRTS", InvertRTS, 0),
    VARNEL_BYTE("InvertCTS", InvertCTS, 0),
    VARNEL_BYTE("InvertDTR", InvertDTR, 0),
    VARNEL_BYTE("InvertDSR", InvertDSR, 0),
    VARNEL_BYTE("InvertDCD", InvertDCD, 0),
    VARNEL_BYTE("InvertRI", InvertRI, 0),
    VARNEL_BYTE("Cbus0", Cbus0, 2),
    VARNEL_BYTE("Cbus1", Cbus1, 3),
    VARNEL_BYTE("Cbus2", Cbus2, 1),
    VARNEL_BYTE("Cbus3", Cbus3, 1),
    VARNEL_BYTE("Cbus4", Cbus4, 5),
    VARNEL_BYTE("RIsVCP", RIsVCP, 0),
};

#undef VARNEL_WORD
#undef VARNEL_BYTE
#undef VARNEL_TEXT

// Stops the build when a key is added or dropped without this count being changed. It does not
// notice a key listed twice in place of another.
static_assert(sizeof kProfileKeys / sizeof kProfileKeys[0] == 55, "the profile has 55 keys");

}  // namespace

// Refills the whole profile from the file at SettingsPath. A key missing there takes the table's
// default, so nothing from a profile loaded before survives in the listed fields. The serial
// buffer is overwritten too, which is why programming makes its fresh serial after this call.
void TSDIAppForm::LoadProfile()
{
    const TIniFile ini(SettingsPath);
    // D2XX expects these two signature values in the record, and Version tells it which chip
    // generations' fields the structure carries. They are set here because the settings file has
    // no keys for them.
    ProgramData.Signature1 = 0x00000000;
    ProgramData.Signature2 = 0xFFFFFFFF;
    ProgramData.Version = 2;
    for (const ProfileKey& k : kProfileKeys) {
        switch (k.kind) {
        case Kind::Word:
            // A value too large for the field wraps instead of being refused: 65537 is stored as
            // 1.
            ProgramData.*k.word = static_cast<WORD>(ini.ReadInteger(kSection, k.key, k.defaultValue));
            break;
        case Kind::Byte:
            // The same with 8 bits: 300 is stored as 44.
            ProgramData.*k.byte = static_cast<UCHAR>(ini.ReadInteger(kSection, k.key, k.defaultValue));
            break;
        case Kind::Text: {
            const std::string text = ini.ReadString(kSection, k.key, k.defaultText);
            // The default description "USB Serial Converter" is exactly 20 bytes and fits whole,
            // while a 21st byte would be dropped.
            const std::size_t n = std::min(text.size(), k.limit);
            std::memcpy(k.buffer, text.data(), n);
            k.buffer[n] = '\0';
            // The record points into the form's own buffer, so a later change to the buffer, as
            // MakeSerialNumber makes, reaches ProgramData with no further assignment.
            ProgramData.*k.text = k.buffer;
            break;
        }
        }
    }
}

// Needs a LoadProfile before it, since the text pointers are set there. It shows the record after
// cutting and wrapping, not the raw text of the file.
void TSDIAppForm::ShowLoadedProfile()
{
    ManuLabel1->setText(LocalText(ProgramData.Manufacturer));
    DevIdLabel1->setText(LocalText(ProgramData.ManufacturerId));
    DescLabel1->setText(LocalText(ProgramData.Description));
    // The defaults 1027 and 24577 are 0x0403 and 0x6001 in hexadecimal.
    VID1->setText(Hex4Text(ProgramData.VendorId));
    PID1->setText(Hex4Text(ProgramData.ProductId));
    VCP1->setText(ProgramData.RIsVCP != 0 ? "Enabled" : "Disabled");
}

void TSDIAppForm::loadBtnClick(QObject*)
{
    OpenDialog1->Filter = "Ini file|*.ini|All Files|*.*";
    OpenDialog1->InitialDir = QString::fromLocal8Bit(ProfileDir.c_str());
    OpenDialog1->FileMustExist = true;
    // Cancelling keeps the current path, but the steps below still run, so the present file is
    // read again and edits made to it meanwhile are picked up.
    if (OpenDialog1->Execute(this)) {
        SettingsPath = OpenDialog1->FileName.toLocal8Bit().toStdString();
        ProfileDir = FolderOf(SettingsPath);
    }
    ShowPathPanel(StatusBar1, "Source: ", SettingsPath);
    LoadProfile();
    ShowLoadedProfile();
}

// Writes only some of the profile's keys; MaxPower, for one, is left out and comes from the
// table's default when the file lacks it. The values repeat those in kProfileKeys, so a changed
// default belongs in both places. Serial is the exception, with FT000001 here and FT123456 there.
void TSDIAppForm::WriteDefaultProfile()
{
    TIniFile ini(SettingsPath);
    ini.WriteInteger(kSection, "VID", 1027);
    ini.WriteInteger(kSection, "PID", 24577);
    ini.WriteString(kSection, "ManufacturerString", "FTDI");
    ini.WriteString(kSection, "ManufacturerID", "FT");
    ini.WriteString(kSection, "ProductDescription", "USB Serial Converter");
    ini.WriteString(kSection, "Serial", "FT000001");
    ini.WriteInteger(kSection, "SerNumEnabled", 0);
    ini.WriteInteger(kSection, "SerNumEnable5", 0);
    ini.WriteInteger(kSection, "SerNumEnableR", 1);
    for (const char* key :
         {"InvertTXD", "InvertRXD", "InvertRTS", "InvertCTS", "InvertDTR", "InvertDSR", "InvertDCD", "InvertRI"})
        ini.WriteInteger(kSection, key, 0);
    ini.WriteInteger(kSection, "Cbus0", 2);
    ini.WriteInteger(kSection, "Cbus1", 3);
    ini.WriteInteger(kSection, "Cbus2", 1);
    ini.WriteInteger(kSection, "Cbus3", 1);
    ini.WriteInteger(kSection, "Cbus4", 5);
    ini.WriteInteger(kSection, "RIsVCP", 0);
}

// Writes to the file at SettingsPath, which may be one picked through loadBtnClick, and replaces
// these keys in it. ProgramData and the labels keep their old values until the profile is loaded
// again.
void TSDIAppForm::WriteINIClick(QObject*)
{
    try {
        WriteDefaultProfile();
    } catch (const varnel::EIniFileException& e) {
        ErrorBox(this, QString::fromLocal8Bit(e.what()));
    }
}
