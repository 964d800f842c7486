// EEPROM profile: section FTDI of the settings file, loaded into ProgramData
// and its four text buffers, shown in the "Loaded Settings:" column.
#include <QLabel>
#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/SDIMain.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "codec/Texts.h"
#include "platform/files.h"
#include "platform/inifile.h"

using varnel::TIniFile;

namespace {

// Maps the keys of one INI section to the fields of ProgramData through a single table, used for
// both reading and writing. LoadProfile walks the whole table and takes a default for each absent
// key; WriteDefaultProfile writes the defaults of a chosen part of it. loadBtnClick lets
// ProfileFileProblem check a chosen file before SettingsPath changes, then loads and shows it.
// ShowLoadedProfile reads ProgramData, whose text pointers LoadProfile sets, so loading has to
// come first.
constexpr const char* kSection = "FTDI";

// Decides which members of a ProfileKey are set: word, byte, or the group from defaultText to
// absentText. The others stay null or 0 and must not be used.
enum class Kind { Word, Byte, Text };

// One key of the profile. Integers keep only the low-order bits of their
// field; texts are cut to their limit.
struct ProfileKey {
    const char* key;
    Kind kind;
    // Pointers to members rather than addresses, so the same entry picks the field in ProgramData
    // and in the default profile's data.
    WORD FT_PROGRAM_DATA::*word = nullptr;  // integers
    UCHAR FT_PROGRAM_DATA::*byte = nullptr;
    std::string varnel::EepromContents::*defaultText = nullptr;  // texts
    // Receives the text and its terminator, so it must hold at least limit + 1 bytes.
    char* buffer = nullptr;
    // The field of ProgramData that is made to point at buffer.
    char* FT_PROGRAM_DATA::*text = nullptr;
    std::size_t limit = 0;
    const char* absentText = nullptr;  // an absent key's text when it is not the default profile's
};

// The macros fill ProfileKey by position: a member added or moved in the struct has to be followed
// here. VARNEL_BYTE passes nullptr for word to reach byte.
#define VARNEL_WORD(key, field) ProfileKey{key, Kind::Word, &FT_PROGRAM_DATA::field}
#define VARNEL_BYTE(key, field) ProfileKey{key, Kind::Byte, nullptr, &FT_PROGRAM_DATA::field}
// The optional last argument becomes absentText. __VA_OPT__ adds its comma only when the argument
// is given, as it is for Serial.
#define VARNEL_TEXT(key, buffer, field, def, limit, ...) \
    ProfileKey{key, Kind::Text, nullptr, nullptr, &varnel::EepromContents::def, buffer, &FT_PROGRAM_DATA::field, limit __VA_OPT__(,) __VA_ARGS__}

// Every key, in the order it is read. Absent keys read as the default
// profile has them, except the serial number.
const ProfileKey kProfileKeys[] = {
    VARNEL_WORD("VID", VendorId),
    VARNEL_WORD("PID", ProductId),
    VARNEL_TEXT("ManufacturerString", ManufacturerText, Manufacturer, manufacturer, 12),
    VARNEL_TEXT("ManufacturerID", ManufacturerIdText, ManufacturerId, manufacturerId, 4),
    VARNEL_TEXT("ProductDescription", DescriptionText, Description, description, 20),
    VARNEL_TEXT("Serial", SerialNumberText, SerialNumber, serialNumber, 10, "FT123456"),
    VARNEL_WORD("MaxPower", MaxPower),
    VARNEL_WORD("PnP", PnP),
    VARNEL_WORD("SelfPowered", SelfPowered),
    VARNEL_WORD("RemoteWakeup", RemoteWakeup),
    VARNEL_BYTE("Rev4", Rev4),
    VARNEL_BYTE("IsoIn", IsoIn),
    VARNEL_BYTE("IsoOut", IsoOut),
    VARNEL_BYTE("PullDownEnabled", PullDownEnable),
    VARNEL_BYTE("SerNumEnabled", SerNumEnable),
    VARNEL_BYTE("USBVersionEnable", USBVersionEnable),
    VARNEL_WORD("USBVersion", USBVersion),
    VARNEL_BYTE("Rev5", Rev5),
    VARNEL_BYTE("IsoInA", IsoInA),
    VARNEL_BYTE("IsoInB", IsoInB),
    VARNEL_BYTE("IsoOutA", IsoOutA),
    VARNEL_BYTE("IsoOutB", IsoOutB),
    VARNEL_BYTE("PullDownEnable5", PullDownEnable5),
    VARNEL_BYTE("SerNumEnable5", SerNumEnable5),
    VARNEL_BYTE("USBVersionEnable5", USBVersionEnable5),
    VARNEL_WORD("USBVersion5", USBVersion5),
    VARNEL_BYTE("AIsHighCurrent", AIsHighCurrent),
    VARNEL_BYTE("BIsHighCurrent", BIsHighCurrent),
    VARNEL_BYTE("IFAIsFifo", IFAIsFifo),
    VARNEL_BYTE("IFAIsFifoTar", IFAIsFifoTar),
    VARNEL_BYTE("IFAIsFastSer", IFAIsFastSer),
    VARNEL_BYTE("AIsVCP", AIsVCP),
    VARNEL_BYTE("IFBIsFifo", IFBIsFifo),
    VARNEL_BYTE("IFBIsFifoTar", IFBIsFifoTar),
    VARNEL_BYTE("IFBIsFastSer", IFBIsFastSer),
    VARNEL_BYTE("BIsVCP", BIsVCP),
    VARNEL_BYTE("UseExtOsc", UseExtOsc),
    VARNEL_BYTE("HighDriveIOs", HighDriveIOs),
    VARNEL_BYTE("EndpointSize", EndpointSize),
    VARNEL_BYTE("PullDownEnableR", PullDownEnableR),
    VARNEL_BYTE("SerNumEnableR", SerNumEnableR),
    VARNEL_BYTE("InvertTXD", InvertTXD),
    VARNEL_BYTE("InvertRXD", InvertRXD),
    VARNEL_BYTE("InvertRTS", InvertRTS),
    VARNEL_BYTE("InvertCTS", InvertCTS),
    VARNEL_BYTE("InvertDTR", InvertDTR),
    VARNEL_BYTE("InvertDSR", InvertDSR),
    VARNEL_BYTE("InvertDCD", InvertDCD),
    VARNEL_BYTE("InvertRI", InvertRI),
    VARNEL_BYTE("Cbus0", Cbus0),
    VARNEL_BYTE("Cbus1", Cbus1),
    VARNEL_BYTE("Cbus2", Cbus2),
    VARNEL_BYTE("Cbus3", Cbus3),
    VARNEL_BYTE("Cbus4", Cbus4),
    VARNEL_BYTE("RIsVCP", RIsVCP),
};

#undef VARNEL_WORD
#undef VARNEL_BYTE
#undef VARNEL_TEXT

// Catches a key dropped or added by accident; an intended change has to update the number as well.
static_assert(sizeof kProfileKeys / sizeof kProfileKeys[0] == 55, "the profile has 55 keys");

// Built on the first call and kept for the whole run, so the reference stays valid and every key
// reads from the same defaults.
const varnel::EepromContents& Defaults()
{
    static const varnel::EepromContents defaults = varnel::EepromContents::DefaultProfile();
    return defaults;
}

// Searches the table for an exact, case-sensitive match. A name that is not there is a mistake in
// the calling code, not in a settings file, hence the logic_error.
const ProfileKey& KeyNamed(std::string_view name)
{
    for (const ProfileKey& k : kProfileKeys)
        if (name == k.key)
            return k;
    throw std::logic_error("no profile key " + std::string(name));
}

}  // namespace

void TSDIAppForm::LoadProfile()
{
    const TIniFile ini(SettingsPath);
    reportIniRefusal(ini);
    // These three are not read from the file. D2XX expects the two signature values, and version 2
    // declares a structure that includes the FT232R fields, such as Cbus0 and RIsVCP.
    ProgramData.Signature1 = 0x00000000;
    ProgramData.Signature2 = 0xFFFFFFFF;
    ProgramData.Version = 2;
    for (const ProfileKey& k : kProfileKeys) {
        switch (k.kind) {
        case Kind::Word:
            // The cast keeps the low 16 bits: 65537 in the file is stored as 1.
            ProgramData.*k.word = static_cast<WORD>(ini.ReadInteger(kSection, k.key, Defaults().data.*k.word));
            break;
        case Kind::Byte:
            // The cast keeps the low 8 bits: 256 is stored as 0, so a flag written that way reads
            // as off.
            ProgramData.*k.byte = static_cast<UCHAR>(ini.ReadInteger(kSection, k.key, Defaults().data.*k.byte));
            break;
        case Kind::Text: {
            const std::string text =
                ini.ReadString(kSection, k.key, k.absentText ? std::string(k.absentText) : Defaults().*k.defaultText);
            // Cut where a character ends, never inside one.
            const std::size_t n = varnel::Utf8CutLength(text.data(), text.size(), k.limit);
            // Copies no terminator; the next line adds it. With the manufacturer's limit of 12, a
            // text of 15 ASCII characters keeps its first 12 and the zero goes to index 12.
            std::memcpy(k.buffer, text.data(), n);
            k.buffer[n] = '\0';
            // Points at the lasting buffer, not at text, which is destroyed at the end of this
            // case.
            ProgramData.*k.text = k.buffer;
            break;
        }
        }
    }
    // Renews the profile hash kept for the results records from the file at SettingsPath, so that
    // path must already name the file just loaded.
    noteProfileLoaded();
}

// Shows what is in ProgramData, not what the file says: texts appear already cut and numbers
// already narrowed to their fields.
void TSDIAppForm::ShowLoadedProfile()
{
    ManuLabel1->setText(LocalText(ProgramData.Manufacturer));
    DevIdLabel1->setText(LocalText(ProgramData.ManufacturerId));
    DescLabel1->setText(LocalText(ProgramData.Description));
    VID1->setText(Hex4Text(ProgramData.VendorId));
    PID1->setText(Hex4Text(ProgramData.ProductId));
    VCP1->setText(ProgramData.RIsVCP != 0 ? "Enabled" : "Disabled");
}

// Returns the reason a file cannot serve as a profile, worded for the memo line, or an empty
// string when it can. The checks run from opening through size to content, so the first obstacle
// is the one reported.
std::string ProfileFileProblem(const std::string& path)
{
    const int fd = varnel::OpenRegularFile(path, O_RDONLY);
    if (fd < 0) {
        // errno is still that of the failed open here; no other call may come between.
        if (errno == EINVAL)
            return "not a regular file";
        return errno == ENOENT ? "no such file" : std::string("cannot be read: ") + std::strerror(errno);
    }
    struct stat st {};
    // Both results are taken before the close, so the descriptor is released on one path whatever
    // they are. An empty file reads 0 bytes, which counts as readable and is reported as empty
    // further down.
    const bool sized = ::fstat(fd, &st) == 0;
    char probe = 0;
    const bool readable = ::read(fd, &probe, 1) >= 0;  // a folder's or a revoked file's read fails here
    ::close(fd);
    if (!sized || !readable)
        return "cannot be read";
    // A file of exactly kMaxFileSize still passes.
    if (st.st_size > TIniFile::kMaxFileSize)
        return "larger than 1 MiB";
    if (st.st_size == 0)
        return "empty";
    // Without its section every key would read as the built-in default: a
    // misspelt header must not program the defaults.
    if (TIniFile(path).ReadSectionKeys(kSection).empty())
        return "no [FTDI] section";
    return {};
}

void TSDIAppForm::loadBtnClick(QObject*)
{
    OpenDialog1->Filter = "Ini file|*.ini|All Files|*.*";
    OpenDialog1->InitialDir = QString::fromLocal8Bit(ProfileDir.c_str());
    OpenDialog1->FileMustExist = true;
    // Cancelling does not end the method: the current SettingsPath is then read and shown again,
    // which picks up edits made to that file.
    if (OpenDialog1->Execute(this)) {
        const std::string chosen = OpenDialog1->FileName.toLocal8Bit().toStdString();
        // A file that is no profile would load the built-in defaults in its
        // place: the profile loaded before stays, and so does its file.
        if (const std::string problem = ProfileFileProblem(chosen); !problem.empty()) {
            appendMemoLine("Profile not loaded: " + chosen + ": " + problem + "; the previous profile is kept");
            return;
        }
        // Set only after the check has passed, and before LoadProfile, which reads from this path.
        SettingsPath = chosen;
        ProfileDir = FolderOf(SettingsPath);
    }
    showPathPanel(StatusBar1, "Source: ", SettingsPath);
    LoadProfile();
    ShowLoadedProfile();
}

// Writes 23 of the 55 keys to the current settings file. A key left out here and absent from the
// file still gets its default in LoadProfile. A key added to the table is written only if it is
// also named in this list.
void TSDIAppForm::WriteDefaultProfile()
{
    TIniFile ini(SettingsPath);
    // Paired with UpdateFile after the loop; further writes belong between the two.
    ini.BeginUpdate();
    for (const char* name :
         {"VID", "PID", "ManufacturerString", "ManufacturerID", "ProductDescription", "Serial", "SerNumEnabled",
          "SerNumEnable5", "SerNumEnableR", "InvertTXD", "InvertRXD", "InvertRTS", "InvertCTS", "InvertDTR",
          "InvertDSR", "InvertDCD", "InvertRI", "Cbus0", "Cbus1", "Cbus2", "Cbus3", "Cbus4", "RIsVCP"}) {
        const ProfileKey& k = KeyNamed(name);
        switch (k.kind) {
        case Kind::Word:
            ini.WriteInteger(kSection, k.key, Defaults().data.*k.word);
            break;
        case Kind::Byte:
            ini.WriteInteger(kSection, k.key, Defaults().data.*k.byte);
            break;
        case Kind::Text:
            // Serial gets the default profile's own text here, not the absentText that LoadProfile
            // uses when the key is missing.
            ini.WriteString(kSection, k.key, Defaults().*k.defaultText);
            break;
        }
    }
    ini.UpdateFile();
}

// Leaves ProgramData and the labels as they are: the written values take effect at the next load.
// A failure of the INI file is shown in a box and goes no further.
void TSDIAppForm::WriteINIClick(QObject*)
{
    try {
        WriteDefaultProfile();
    } catch (const varnel::EIniFileException& e) {
        errorBox(this, QString::fromLocal8Bit(e.what()));
    }
}
