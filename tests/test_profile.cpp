// EEPROM profile: the key table with its defaults, widths and limits, the
// "Loaded Settings:" column, "Load Settings" and the default profile.
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QDir>
#include <QLabel>
#include <QPushButton>

#include <cstring>
#include <functional>

#include "support.h"

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::StationTest;
using testsupport::WriteFile;

namespace {

// One row of the key table. `defaultValue` is what a load must give when the key is absent or its
// value is no number. `field` reads the member it fills, widened to unsigned, so that fields of
// different widths can be compared in the same loop.
struct IntKey {
    const char* key;
    int defaultValue;
    std::function<unsigned(const FT_PROGRAM_DATA&)> field;
};

// Captures nothing and casts on the way out, so the getters of byte and word members share one
// signature. The macro is undefined again right after the table.
#define FIELD(name) [](const FT_PROGRAM_DATA& d) { return static_cast<unsigned>(d.name); }

// The 51 integer keys with their load defaults and the field each fills.
const std::vector<IntKey>& IntKeys()
{
    // Built on the first call and kept for the whole run, so references to it and pointers to its
    // rows stay valid. Key and member names differ in places: PullDownEnabled fills
    // PullDownEnable, and SerNumEnabled fills SerNumEnable. Ids are decimal here: 1027 is 0x0403
    // and 24577 is 0x6001.
    static const std::vector<IntKey> keys = {
        {"VID", 1027, FIELD(VendorId)},
        {"PID", 24577, FIELD(ProductId)},
        {"MaxPower", 44, FIELD(MaxPower)},
        {"PnP", 1, FIELD(PnP)},
        {"SelfPowered", 0, FIELD(SelfPowered)},
        {"RemoteWakeup", 1, FIELD(RemoteWakeup)},
        {"Rev4", 0, FIELD(Rev4)},
        {"IsoIn", 0, FIELD(IsoIn)},
        {"IsoOut", 0, FIELD(IsoOut)},
        {"PullDownEnabled", 0, FIELD(PullDownEnable)},
        {"SerNumEnabled", 0, FIELD(SerNumEnable)},
        {"USBVersionEnable", 0, FIELD(USBVersionEnable)},
        {"USBVersion", 0, FIELD(USBVersion)},
        {"Rev5", 0, FIELD(Rev5)},
        {"IsoInA", 0, FIELD(IsoInA)},
        {"IsoInB", 0, FIELD(IsoInB)},
        {"IsoOutA", 0, FIELD(IsoOutA)},
        {"IsoOutB", 0, FIELD(IsoOutB)},
        {"PullDownEnable5", 0, FIELD(PullDownEnable5)},
        {"SerNumEnable5", 0, FIELD(SerNumEnable5)},
        {"USBVersionEnable5", 0, FIELD(USBVersionEnable5)},
        {"USBVersion5", 0, FIELD(USBVersion5)},
        {"AIsHighCurrent", 0, FIELD(AIsHighCurrent)},
        {"BIsHighCurrent", 0, FIELD(BIsHighCurrent)},
        {"IFAIsFifo", 0, FIELD(IFAIsFifo)},
        {"IFAIsFifoTar", 0, FIELD(IFAIsFifoTar)},
        {"IFAIsFastSer", 0, FIELD(IFAIsFastSer)},
        {"AIsVCP", 0, FIELD(AIsVCP)},
        {"IFBIsFifo", 0, FIELD(IFBIsFifo)},
        {"IFBIsFifoTar", 0, FIELD(IFBIsFifoTar)},
        {"IFBIsFastSer", 0, FIELD(IFBIsFastSer)},
        {"BIsVCP", 0, FIELD(BIsVCP)},
        {"UseExtOsc", 0, FIELD(UseExtOsc)},
        {"HighDriveIOs", 0, FIELD(HighDriveIOs)},
        {"EndpointSize", 64, FIELD(EndpointSize)},
        {"PullDownEnableR", 0, FIELD(PullDownEnableR)},
        {"SerNumEnableR", 1, FIELD(SerNumEnableR)},
        {"InvertTXD", 0, FIELD(InvertTXD)},
        {"InvertRXD", 0, FIELD(InvertRXD)},
        {"InvertRTS", 0, FIELD(InvertRTS)},
        {"InvertCTS", 0, FIELD(InvertCTS)},
        {"InvertDTR", 0, FIELD(InvertDTR)},
        {"InvertDSR", 0, FIELD(InvertDSR)},
        {"InvertDCD", 0, FIELD(InvertDCD)},
        {"InvertRI", 0, FIELD(InvertRI)},
        {"Cbus0", 2, FIELD(Cbus0)},
        {"Cbus1", 3, FIELD(Cbus1)},
        {"Cbus2", 1, FIELD(Cbus2)},
        {"Cbus3", 1, FIELD(Cbus3)},
        {"Cbus4", 5, FIELD(Cbus4)},
        {"RIsVCP", 0, FIELD(RIsVCP)},
    };
    return keys;
}

#undef FIELD

// Load() and Column() go through `form`, so a test must call MakeForm() before using either.
class ProfileTest : public StationTest {
protected:
    // The profile the form takes at start-up. A test that wants the form to start with certain
    // settings writes this file before MakeForm().
    std::string Ini() const { return dir + "default.ini"; }

    // Writes a profile holding the given lines of section FTDI and loads it.
    void Load(const std::string& ftdiLines)
    {
        // Goes to whatever SettingsPath names at the moment, and the text holds section FTDI
        // alone. Keys left out of `ftdiLines` therefore fall back to their defaults instead of
        // keeping values from an earlier load.
        WriteFile(SettingsPath, "[FTDI]\r\n" + ftdiLines);
        form->LoadProfile();
    }

    // The "Loaded Settings:" labels in a fixed order: manufacturer, manufacturer id, description,
    // VID, PID, driver selection. The expected vectors in the tests follow the same order.
    std::vector<std::string> Column() const
    {
        TSDIAppForm& f = *form;
        std::vector<std::string> texts;
        for (QLabel* l : {f.ManuLabel1, f.DevIdLabel1, f.DescLabel1, f.VID1, f.PID1, f.VCP1})
            texts.push_back(l->text().toStdString());
        return texts;
    }
};

}  // namespace

TEST_F(ProfileTest, NoFileGivesEveryDefaultAndStartUpShowsThem)
{
    TSDIAppForm& f = MakeForm();
    // The signatures and the version have no key in the table, so these values hold whatever a
    // profile says.
    EXPECT_EQ(ProgramData.Signature1, 0u);
    EXPECT_EQ(ProgramData.Signature2, 0xFFFFFFFFu);
    EXPECT_EQ(ProgramData.Version, 2u);
    for (const IntKey& k : IntKeys())
        EXPECT_EQ(k.field(ProgramData), static_cast<unsigned>(k.defaultValue)) << k.key;
    // EXPECT_EQ on C strings compares addresses: the record must point at the global buffers
    // themselves, not at copies. The EXPECT_STREQ lines below compare the contents.
    EXPECT_EQ(ProgramData.Manufacturer, ManufacturerText);
    EXPECT_EQ(ProgramData.ManufacturerId, ManufacturerIdText);
    EXPECT_EQ(ProgramData.Description, DescriptionText);
    EXPECT_EQ(ProgramData.SerialNumber, SerialNumberText);
    EXPECT_STREQ(ManufacturerText, "FTDI");
    EXPECT_STREQ(ManufacturerIdText, "FT");
    EXPECT_STREQ(DescriptionText, "USB Serial Converter");
    EXPECT_STREQ(SerialNumberText, "FT123456");
    EXPECT_EQ(Column(), (std::vector<std::string>{"FTDI", "FT", "USB Serial Converter", "0403", "6001", "Disabled"}));
    // isVisibleTo() tells whether the label would show if the form did, so the check works without
    // the form on screen.
    EXPECT_FALSE(f.VCP1->isVisibleTo(&f));
    // The read-back record shares the four buffers.
    EXPECT_EQ(ReadBackData.Manufacturer, ManufacturerText);
    EXPECT_EQ(ReadBackData.SerialNumber, SerialNumberText);
    EXPECT_EQ(ReadBackData.Signature2, 0xFFFFFFFFu);
}

TEST_F(ProfileTest, EveryIntegerKeyFillsItsOwnField)
{
    MakeForm();
    // Distinct values per key, matched without regard to case of the key.
    std::string lines;
    // The keys get 100 to 150 in table order. All of these fit in a byte, so narrow fields lose
    // nothing, and none equals a default, so a key that is ignored or fills a neighbour's field
    // shows up.
    int value = 100;
    for (const IntKey& k : IntKeys())
        lines += QString::fromLatin1(k.key).toLower().toStdString() + "=" + std::to_string(value++) + "\r\n";
    Load(lines);
    // The count starts again and relies on the table being walked in the same order as when the
    // lines were written.
    value = 100;
    for (const IntKey& k : IntKeys())
        EXPECT_EQ(k.field(ProgramData), static_cast<unsigned>(value++)) << k.key;
    // RIsVCP is the record's last byte, right after Cbus4.
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&ProgramData)[offsetof(FT_PROGRAM_DATA, Cbus4) + 1],
              ProgramData.RIsVCP);
}

TEST_F(ProfileTest, IntegerFormsWidthsAndNonNumbers)
{
    struct Case {
        const char* line;
        const char* key;
        unsigned expected;
    };
    // Hexadecimal is taken with 0x, 0X or $. Values too wide keep their low bits: 70000 becomes
    // 4464 in a 16-bit field, 0x1FA3C becomes 0xFA3C, -1 becomes 0xFFFF, and 320 in the byte
    // EndpointSize becomes 64. As 64 is also that key's default, the row with 8 shows that the key
    // is read. Text that is not wholly a number gives the default, so 12ab is not read as 12.
    const Case cases[] = {
        {"VID=1027", "VID", 0x0403},      {"VID=0x0403", "VID", 0x0403}, {"VID=0X403", "VID", 0x0403},
        {"VID=$403", "VID", 0x0403},      {"VID=70000", "VID", 70000 & 0xFFFF},
        {"VID=0x1FA3C", "VID", 0xFA3C},   {"VID=abc", "VID", 1027},    {"VID=", "VID", 1027},
        {"VID=12ab", "VID", 1027},        {"EndpointSize=320", "EndpointSize", 64},
        {"EndpointSize=8", "EndpointSize", 8},   {"MaxPower=-1", "MaxPower", 0xFFFF},
        {"Cbus4=0x1FF", "Cbus4", 0xFF},   {"Cbus4=junk", "Cbus4", 5},
    };
    MakeForm();
    for (const Case& c : cases) {
        Load(std::string(c.line) + "\r\n");
        const IntKey* key = nullptr;
        for (const IntKey& k : IntKeys())
            if (std::strcmp(k.key, c.key) == 0)
                key = &k;
        // A case naming a key that the table lacks stops the test here instead of calling through
        // a null pointer.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->field(ProgramData), c.expected) << c.line;
    }
}

TEST_F(ProfileTest, TextsAreCutToTheirLimitsAndEmptyStaysEmpty)
{
    struct Case {
        const char* lines;
        const char* manufacturer;
        const char* manufacturerId;
        const char* description;
        const char* serial;
    };
    // The limits are 12, 4, 20 and 10 bytes for manufacturer, id, description and serial. They
    // count bytes, not characters: eleven letters plus a two-byte character make 13, so the
    // character is dropped, while ten letters plus the same character make 12 and stay. A key
    // present with no value gives an empty text, unlike an absent key, which gives the default.
    const Case cases[] = {
        {"ManufacturerString=ABCDEFGHIJKLMNO\r\nManufacturerID=ABCDEF\r\n"
         "ProductDescription=0123456789ABCDEFGHIJKLMNO\r\nSerial=SN0123456789\r\n",
         "ABCDEFGHIJKL", "ABCD", "0123456789ABCDEFGHIJ", "SN01234567"},
        {"ManufacturerString=\r\nManufacturerID=\r\nProductDescription=\r\nSerial=\r\n", "", "", "", ""},
        // A short text after a long one is ended properly.
        {"", "FTDI", "FT", "USB Serial Converter", "FT123456"},
        {"ManufacturerString=Acme\r\nSerial=X1\r\n", "Acme", "FT", "USB Serial Converter", "X1"},
        // UTF-8: a character that does not fit whole is left out whole; one
        // that ends at the limit stays.
        {"ManufacturerString=ABCDEFGHIJK\xC3\xA9\r\nManufacturerID=AB\xE2\x82\xAC\r\n"
         "ProductDescription=0123456789ABCDEFGHI\xF0\x9F\x98\x80\r\nSerial=SN0123456\xC3\xA9\r\n",
         "ABCDEFGHIJK", "AB", "0123456789ABCDEFGHI", "SN0123456"},
        {"ManufacturerString=ABCDEFGHIJ\xC3\xA9\r\nManufacturerID=A\xC3\xA9\r\n",
         "ABCDEFGHIJ\xC3\xA9", "A\xC3\xA9", "USB Serial Converter", "FT123456"},
    };
    MakeForm();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        // Fills all but the last byte, so a load that copied the text without its own terminator
        // would leave a tail of z and fail the comparison.
        std::memset(DescriptionText, 'z', FT_TEXT_BUFFER_SIZE - 1);  // as a long read-back leaves it
        Load(c.lines);
        EXPECT_STREQ(ProgramData.Manufacturer, c.manufacturer);
        EXPECT_STREQ(ProgramData.ManufacturerId, c.manufacturerId);
        EXPECT_STREQ(ProgramData.Description, c.description);
        EXPECT_STREQ(ProgramData.SerialNumber, c.serial);
        form->ShowLoadedProfile();
        // A multi-byte character cut in the middle would decode to the replacement character in
        // the label.
        for (QLabel* l : {form->ManuLabel1, form->DevIdLabel1, form->DescLabel1})
            EXPECT_FALSE(l->text().contains(QChar::ReplacementCharacter)) << l->text().toStdString();
    }
}

TEST_F(ProfileTest, LoadedColumnShowsHexIdsAndDriverSelection)
{
    TSDIAppForm& f = MakeForm();
    // VID is hexadecimal and PID decimal. The column shows both as at least four lower-case hex
    // digits, so 5 appears as 0005.
    Load("VID=$FA3C\r\nPID=5\r\nManufacturerString=Acme\r\nManufacturerID=AC\r\n"
         "ProductDescription=Bench Board\r\nRIsVCP=1\r\n");
    f.ShowLoadedProfile();
    EXPECT_EQ(Column(), (std::vector<std::string>{"Acme", "AC", "Bench Board", "fa3c", "0005", "Enabled"}));
}

TEST_F(ProfileTest, LoadSettingsCancelReloadsTheSameProfile)
{
    WriteFile(Ini(), "[FTDI]\r\nManufacturerString=First\r\n");
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(f.ManuLabel1->text().toStdString(), "First");

    // Changed on disk after the form has read it, so the label can turn to "Edited" only if the
    // handler reads the file again.
    WriteFile(Ini(), "[FTDI]\r\nManufacturerString=Edited\r\n");
    f.StatusBar1->SetPanelText("stale");
    // No nextDialogResult is set, so the dialog comes back cancelled. The path and folder stay,
    // yet the profile is reloaded and the stale panel text replaced.
    f.loadBtnClick(f.loadBtn);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].Filter.toStdString(), "Ini file|*.ini|All Files|*.*");
    EXPECT_EQ(dialogs[0].InitialDir.toStdString(), dir);
    EXPECT_TRUE(dialogs[0].FileMustExist);
    EXPECT_EQ(SettingsPath, Ini());
    EXPECT_EQ(ProfileDir, dir);
    EXPECT_EQ(f.StatusBar1->PanelText().toStdString(), "Source: " + Ini());
    EXPECT_EQ(f.ManuLabel1->text().toStdString(), "Edited");
}

TEST_F(ProfileTest, LoadSettingsSwitchesFileAndNextDialogOpensThere)
{
    // The two files name different ports, so the check on ComPortName can tell whether the second
    // file's port section was applied.
    WriteFile(Ini(), "[FTDI]\r\nManufacturerString=First\r\n[PortSettings]\r\nComPort=COM3\r\n");
    TSDIAppForm& f = MakeForm();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(dir + "profiles")));
    const std::string other = dir + "profiles/rx40.ini";
    WriteFile(other, "[FTDI]\r\nManufacturerString=Second\r\nVID=0x1234\r\n[PortSettings]\r\nComPort=COM9\r\n");

    nextDialogResult = other;
    f.Open1->trigger();  // File > Open is the same handler
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(SettingsPath, other);
    EXPECT_EQ(ProfileDir, dir + "profiles/");
    EXPECT_EQ(f.StatusBar1->PanelText().toStdString(), "Source: " + other);
    EXPECT_EQ(f.ManuLabel1->text().toStdString(), "Second");
    EXPECT_EQ(f.VID1->text().toStdString(), "1234");
    EXPECT_EQ(f.ComPortName, "COM3") << "port settings in effect are not read again";

    // The earlier nextDialogResult served one dialog only. This one opens in the folder of the
    // file chosen last, and cancelling keeps that file.
    f.loadBtnClick(f.loadBtn);  // cancelled
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].InitialDir.toStdString(), dir + "profiles/");
    EXPECT_EQ(SettingsPath, other);
}

TEST_F(ProfileTest, LoadSettingsOfAFileThatIsNoProfileSaysWhyAndKeepsThePrevious)
{
    WriteFile(Ini(), "[FTDI]\r\nManufacturerString=First\r\nVID=0x1234\r\n");
    TSDIAppForm& f = MakeForm();
    const std::string big = dir + "big.ini", locked = dir + "locked.ini";
    // The filler is a comment line of exactly 1 MiB, and the lines around it push the file over
    // the limit. Apart from its size it is a valid profile, so size alone is the reason to refuse
    // it.
    WriteFile(big, "[FTDI]\r\nManufacturerString=Big\r\n;" + std::string(1 << 20, 'x') + "\r\n");
    WriteFile(locked, "[FTDI]\r\nManufacturerString=Locked\r\n");
    ::chmod(locked.c_str(), 0);
    WriteFile(dir + "empty.ini", "");
    WriteFile(dir + "misspelt.ini", "[FDTI]\r\nManufacturerString=Misspelt\r\n");
    const std::pair<std::string, const char*> cases[] = {
        {dir + "gone.ini", "no such file"},
        {locked, "cannot be read"},
        {big, "larger than 1 MiB"},
        {dir + "empty.ini", "empty"},
        {dir + "misspelt.ini", "no [FTDI] section"},
    };
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file);
        // Mode 0 does not keep root from reading, so the case would not fail for that user and is
        // left out.
        if (file == locked && ::access(locked.c_str(), R_OK) == 0)
            continue;  // this user reads any file
        nextDialogResult = file;
        f.loadBtnClick(f.loadBtn);
        EXPECT_EQ(MemoLines().back(), "Profile not loaded: " + file + ": " + why + "; the previous profile is kept");
        // A refused file must leave everything as it was: path, dialog folder, record, label and
        // panel. Each round thus starts from the same "First" profile, and the order of the cases
        // does not matter.
        EXPECT_EQ(SettingsPath, Ini());
        EXPECT_EQ(ProfileDir, dir);
        EXPECT_STREQ(ProgramData.Manufacturer, "First");
        EXPECT_EQ(ProgramData.VendorId, 0x1234);
        EXPECT_EQ(f.ManuLabel1->text().toStdString(), "First");
        EXPECT_EQ(f.StatusBar1->PanelText().toStdString(), "Source: " + Ini());
    }

    // A section header in another case is the same section.
    const std::string lower = dir + "lower.ini";
    WriteFile(lower, "[ftdi]\r\nManufacturerString=Lower\r\n");
    nextDialogResult = lower;
    f.loadBtnClick(f.loadBtn);
    EXPECT_EQ(SettingsPath, lower);
    EXPECT_STREQ(ProgramData.Manufacturer, "Lower");
}

TEST_F(ProfileTest, WriteDefaultProfileWritesItsKeysAndKeepsTheRest)
{
    // Each line tests one rule of the rewrite. VID has a value to replace, MaxPower is a key the
    // default profile does not write, `serial` differs in case from the written key, and the
    // comments, blank lines and other sections must survive.
    const std::string before =
        "; bench settings\r\n"
        "[MainForm]\r\n"
        "Top=10\r\n"
        "\r\n"
        "[FTDI]\r\n"
        "VID=0x1234\r\n"
        "MaxPower=90\r\n"
        "; keep me\r\n"
        "serial=OLD\r\n"
        "\r\n"
        "[PortSettings]\r\n"
        "ComPort=COM4\r\n";
    WriteFile(Ini(), before);
    TSDIAppForm& f = MakeForm();
    const std::string manufacturerBefore = ManufacturerText;
    f.WriteINI->click();  // hidden, but its handler is wired
    EXPECT_TRUE(errors.empty());
    EXPECT_FALSE(f.WriteINI->isVisibleTo(&f));

    // Keys already there are changed in place and keep their spelling, as `serial` does. Missing
    // ones follow the section's last key, ahead of the blank line before the next section. The
    // serial written is FT000001, not the load default FT123456.
    const std::string expected =
        "; bench settings\r\n"
        "[MainForm]\r\n"
        "Top=10\r\n"
        "\r\n"
        "[FTDI]\r\n"
        "VID=1027\r\n"
        "MaxPower=90\r\n"
        "; keep me\r\n"
        "serial=FT000001\r\n"
        "PID=24577\r\n"
        "ManufacturerString=FTDI\r\n"
        "ManufacturerID=FT\r\n"
        "ProductDescription=USB Serial Converter\r\n"
        "SerNumEnabled=0\r\n"
        "SerNumEnable5=0\r\n"
        "SerNumEnableR=1\r\n"
        "InvertTXD=0\r\n"
        "InvertRXD=0\r\n"
        "InvertRTS=0\r\n"
        "InvertCTS=0\r\n"
        "InvertDTR=0\r\n"
        "InvertDSR=0\r\n"
        "InvertDCD=0\r\n"
        "InvertRI=0\r\n"
        "Cbus0=2\r\n"
        "Cbus1=3\r\n"
        "Cbus2=1\r\n"
        "Cbus3=1\r\n"
        "Cbus4=5\r\n"
        "RIsVCP=0\r\n"
        "\r\n"
        "[PortSettings]\r\n"
        "ComPort=COM4\r\n";
    EXPECT_EQ(ReadFile(Ini()), expected);
    EXPECT_EQ(ProgramData.VendorId, 0x1234) << "the profile is not reloaded";
    // The right side is a std::string, so this compares the text, not the address.
    EXPECT_EQ(ManufacturerText, manufacturerBefore);

    // An explicit load brings the written values into effect, and MaxPower=90 is still read from
    // the line that was kept.
    f.LoadProfile();
    EXPECT_STREQ(SerialNumberText, "FT000001");
    EXPECT_EQ(ProgramData.MaxPower, 90);
}

TEST_F(ProfileTest, WriteDefaultProfileIntoANewFileAndUnwritableFiles)
{
    TSDIAppForm& f = MakeForm();
    f.WriteINIClick(f.WriteINI);  // no file yet: created with the section
    const std::string created = ReadFile(Ini());
    // The first 18 bytes are the section header with its line end (8) and the VID line (10).
    // Together with the last 10 bytes this pins both ends of the new file.
    EXPECT_EQ(created.substr(0, 18), "[FTDI]\r\nVID=1027\r\n");
    EXPECT_EQ(created.substr(created.size() - 10), "RIsVCP=0\r\n");
    EXPECT_TRUE(errors.empty());

    // A read-only file: the error names the file; nothing is changed.
    WriteFile(Ini(), "[FTDI]\r\nVID=5\r\n");
    // Nothing is skipped for root here: a file without write bits must be refused whoever runs the
    // test.
    ASSERT_EQ(::chmod(Ini().c_str(), 0444), 0);
    f.WriteINIClick(f.WriteINI);
    EXPECT_EQ(errors, std::vector<std::string>{"Unable to write to " + Ini()});
    EXPECT_EQ(ReadFile(Ini()), "[FTDI]\r\nVID=5\r\n");
    ::chmod(Ini().c_str(), 0644);

    // A missing folder.
    SettingsPath = dir + "missing/default.ini";
    f.WriteINIClick(f.WriteINI);
    // `errors` still holds the message from the read-only file, so the new one is the second. The
    // missing folder is not created along the way.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1], "Unable to write to " + SettingsPath);
    EXPECT_FALSE(FileExists(SettingsPath));
}
