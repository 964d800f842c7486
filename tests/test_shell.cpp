// Start-up, settings and the operator's selections.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QStatusTipEvent>
#include <QDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "platform/inifile.h"
#include "sim/SimBench.h"
#include "support.h"

using namespace testsupport;

namespace {

// Gives the top-level captions in menu bar order as plain words, so a test can compare the whole
// bar with one list: "&File" comes back as "File". Each '&' in a caption is dropped, not just the
// first.
QStringList MenuCaptions(TSDIAppForm& f)
{
    QStringList captions;
    for (QAction* a : f.MainMenu1->actions())
        captions << QString(a->text()).remove('&');  // a mnemonic's marker is not shown
    return captions;
}

}  // namespace

// One board on the bus, as the operator starts the station.
class ShellTest : public StationTest {
protected:
    // The base fixture comes first, then the bench, then the board. Test bodies make their form
    // only after this, so the board is already on the bus when a form starts up.
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        bench.Plug();
    }
    varnel::sim::Bench bench;
};

// Nothing is written to default.ini before MakeForm, so the values checked here are the built-in
// ones. RX-52 HB is the model in force, which is why the Test button starts disabled and CheckBox1
// enabled.
TEST_F(ShellTest, StartsWithDefaultsWithoutSettingsFile)
{
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(f.windowTitle(), "Varnel Station Ver 2.00");
    EXPECT_EQ(f.x(), 50);
    EXPECT_EQ(f.y(), 50);
    EXPECT_EQ(f.height(), 661);
    EXPECT_EQ(f.width(), 490);  // designed 439 raised to the minimum width
    EXPECT_EQ(MenuCaptions(f), QStringList({"File", "RX-52 HB", "COM1", "9600", "LogFile", "Results"}));
    EXPECT_FALSE(f.ProgramBitBtn->isEnabled());
    EXPECT_TRUE(f.CheckBox1->isEnabled());
    EXPECT_EQ(f.StatusBar1->PanelText().toStdString(), "Source: " + dir + "default.ini");
    EXPECT_EQ(f.StatusBar3->PanelText().toStdString(), "Log: " + dir + "FTDI_TestLog.log");
    // These are globals shared by the form and the tests. Folder values end in a slash, because
    // file names are appended to them directly, as in dir + "default.ini".
    EXPECT_EQ(AppDir, dir);
    EXPECT_EQ(SettingsPath, dir + "default.ini");
    EXPECT_EQ(LogPath, dir + "FTDI_TestLog.log");
    EXPECT_EQ(ProfileDir, dir);
    EXPECT_EQ(LogDir, dir);
    EXPECT_EQ(f.BaudRate, 9600);
    EXPECT_EQ(f.ComPortName, "COM1");
    EXPECT_EQ(f.DeviceModel, "RX-52 HB");
    EXPECT_EQ(f.JustProgrammed, 0);
    // isVisibleTo tells whether a widget would appear once the form is shown. The form is still
    // hidden here, so isVisible would be false even for Panel1.
    EXPECT_TRUE(f.Panel1->isVisibleTo(&f));
    EXPECT_FALSE(f.HandShakeCB->isVisibleTo(&f));
    EXPECT_FALSE(f.WriteINI->isVisibleTo(&f));
    EXPECT_FALSE(f.VCP1->isVisibleTo(&f));
    EXPECT_TRUE(f.Memo1->isReadOnly());
    EXPECT_FALSE(f.Memo1->toPlainText().contains("Memo1"));
    // The designed face where the machine has it; here (Debian with the DejaVu
    // fonts only) the sans face it falls back to.
    const bool designed = QFontDatabase::families().contains("Comic Sans MS", Qt::CaseInsensitive);
    EXPECT_EQ(f.font().family(), designed ? "Comic Sans MS" : "DejaVu Sans");
    EXPECT_TRUE(f.ProgramBitBtn->font().bold());
    EXPECT_EQ(f.Panel1->font().pixelSize(), 21);
    EXPECT_TRUE(f.Panel1->font().bold());
    EXPECT_EQ(f.Panel1->palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(f.Memo1->palette().color(QPalette::Base), QColor(Qt::black));
    EXPECT_EQ(f.Memo1->palette().color(QPalette::Text), BannerColor::Lime);
    EXPECT_EQ(f.Timer1->interval(), 1000);
    EXPECT_EQ(f.minimumWidth(), 490);
    EXPECT_EQ(f.minimumHeight(), 450);
    EXPECT_FALSE(f.windowFlags() & Qt::WindowMaximizeButtonHint);
}

// The designed size holds for the verdicts it was made for; a longer one
// ("Test not run: <reason>") is drawn smaller so that it stays whole, also
// after the window is resized, and the next short one is full size again.
TEST_F(ShellTest, ALongVerdictStaysWholeInTheBanner)
{
    TSDIAppForm& f = MakeForm();
    f.show();
    // Measures the current text in the current font against the room inside the panel. It reads
    // the panel afresh at each call, so it can be repeated after every new text or resize.
    auto whole = [&] {
        return QFontMetrics(f.Panel1->font()).horizontalAdvance(f.Panel1->text()) <= f.Panel1->contentsRect().width();
    };
    f.setBanner("Test passed", BannerColor::Lime);
    EXPECT_EQ(f.Panel1->font().pixelSize(), 21);
    f.setBanner("Test not run: the board's EEPROM could not be read", BannerColor::Yellow);
    EXPECT_LT(f.Panel1->font().pixelSize(), 21);
    EXPECT_TRUE(f.Panel1->font().bold());
    EXPECT_TRUE(whole());
    f.resize(f.width() + 400, f.height());
    // Pending layout and resize events must be delivered before the font is read, or the panel
    // could still have its earlier width and size.
    QCoreApplication::processEvents();
    const int wider = f.Panel1->font().pixelSize();
    EXPECT_TRUE(whole());
    f.resize(f.width() - 400, f.height());
    QCoreApplication::processEvents();
    // Less or equal, since both widths may settle on the same pixel size. What may not happen is a
    // larger font in the narrower window; whole() then proves that the size also fits.
    EXPECT_LE(f.Panel1->font().pixelSize(), wider);
    EXPECT_TRUE(whole());
    f.setBanner("Test failed", BannerColor::Red);
    // A short text must return to 21 pixels after a shrunken one, so the fitting has to start from
    // the designed size each time and not from the size last used.
    EXPECT_EQ(f.Panel1->font().pixelSize(), 21);
}

// The form is built directly instead of through MakeForm, while the working folder points at a
// temporary directory. An AppDir taken from the working folder would therefore differ from the
// expected one.
TEST_F(ShellTest, AppDirIsTheExecutablesFolderNotTheWorkingFolder)
{
    const QString cwd = QDir::currentPath();
    QDir::setCurrent(tmp.path());
    form = std::make_unique<TSDIAppForm>();
    form->Timer1->stop();
    // The working folder belongs to the whole process, so it is put back before the check; later
    // tests would otherwise inherit the temporary one.
    QDir::setCurrent(cwd);
    EXPECT_EQ(AppDir, QCoreApplication::applicationDirPath().toStdString() + "/");
}

TEST_F(ShellTest, ModelGating)
{
    struct Case {
        const char* model;
        bool rx40;
    };
    // The model is matched as a case-sensitive part of the text: "Board RX-40 rev B" counts as an
    // RX-40, "rx-40" does not. The menu title shows the text from the file unchanged in each case.
    const Case cases[] = {{"RX-40", true}, {"Board RX-40 rev B", true}, {"rx-40", false}, {"RX-52 LT", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        WriteFile(dir + "default.ini", std::string("[PortSettings]\nDevice=") + c.model + "\n");
        TSDIAppForm& f = MakeForm();
        // Start-up changes only one side; the other keeps its designed enabled state.
        EXPECT_EQ(f.ProgramBitBtn->isEnabled(), c.rx40 ? true : false);
        EXPECT_EQ(f.CheckBox1->isEnabled(), !c.rx40);
        EXPECT_EQ(f.Device1->title().toStdString(), c.model);
    }

    // The file from the last case is still in place, so this form starts as an RX-52 LT with the
    // Test button disabled. Choosing RX-40 therefore has to change both controls, and choosing
    // RX-52 LT has to change them back.
    TSDIAppForm& f = MakeForm();
    f.RX401Click(f.RX401);
    EXPECT_TRUE(f.ProgramBitBtn->isEnabled());
    EXPECT_FALSE(f.CheckBox1->isEnabled());
    EXPECT_EQ(f.DeviceModel, "RX-40");
    // One slot serves different models: it takes the model from the action handed to it, so
    // passing RX52LT1 to RX401Click selects "RX-52 LT".
    f.RX401Click(f.RX52LT1);
    EXPECT_FALSE(f.ProgramBitBtn->isEnabled());
    EXPECT_TRUE(f.CheckBox1->isEnabled());
    EXPECT_EQ(f.Device1->title(), "RX-52 LT");
}

TEST_F(ShellTest, MenuSelectionsSetStateAndCaptions)
{
    TSDIAppForm& f = MakeForm();
    // The last digit of these action names is not part of the value: COM121 selects COM12, COM161
    // selects COM16 and N576001 selects 57600. trigger() runs the connected slot just as a click
    // on the entry would.
    f.COM121->trigger();
    EXPECT_EQ(f.ComPortName, "COM12");
    EXPECT_EQ(f.ComPort1->title(), "COM12");
    f.COM161->trigger();
    EXPECT_EQ(f.ComPortName, "COM16");
    f.N576001->trigger();
    EXPECT_EQ(f.BaudRate, 57600);
    EXPECT_EQ(f.BaudRate1->title(), "57600");
    f.RX52HB1->trigger();
    EXPECT_EQ(f.DeviceModel, "RX-52 HB");
    EXPECT_EQ(f.Device1->actions().size(), 3);
    EXPECT_EQ(f.ComPort1->actions().size(), 16);
    EXPECT_EQ(f.BaudRate1->actions().size(), 9);
    EXPECT_EQ(f.File1->actions().size(), 2);
}

TEST_F(ShellTest, SettingsSurviveCloseAndRestartKeepingOtherLines)
{
    // Section names and the baud-rate key are spelled in unusual case, lines end in CR LF, and
    // there is a comment and a section the form does not save. Reading must ignore case, and
    // saving must leave all of this text as it was.
    const std::string original =
        "; bench 3\r\n[mainform]\r\nTop=120\r\nLeft=80\r\nHeight=700\r\nWidth=600\r\n\r\n"
        "[portsettings]\r\nbaudRate=19200\r\nComPort=COM3\r\nDevice=RX-40\r\n\r\n[FTDI]\r\nVID=$403\r\n";
    WriteFile(dir + "default.ini", original);
    TSDIAppForm& f = MakeForm();
    EXPECT_EQ(f.BaudRate, 19200);
    EXPECT_EQ(f.ComPortName, "COM3");
    EXPECT_EQ(f.x(), 80);
    EXPECT_EQ(f.y(), 120);
    EXPECT_EQ(f.width(), 600);
    EXPECT_EQ(f.height(), 700);
    EXPECT_EQ(f.BaudRate1->title(), "19200");

    f.show();
    EXPECT_TRUE(f.close());
    EXPECT_EQ(ReadFile(dir + "default.ini"), original);  // same values, same bytes, one baud-rate key

    // A second form starts from the file the first one saved, and only the baud rate is changed,
    // so everything else in the file should come through untouched.
    MakeForm();
    form->N1152001->trigger();
    form->show();
    EXPECT_TRUE(form->close());
    const std::string saved = ReadFile(dir + "default.ini");
    // The new value must go under the existing spelling. The search is case-sensitive, so
    // "BaudRate=" does not match "baudRate=" and would be found only if a second key had been
    // added.
    EXPECT_NE(saved.find("baudRate=115200\r\n"), std::string::npos);
    EXPECT_EQ(saved.find("BaudRate="), std::string::npos);
    EXPECT_NE(saved.find("; bench 3\r\n"), std::string::npos);
    EXPECT_NE(saved.find("[FTDI]\r\nVID=$403\r\n"), std::string::npos);
}

TEST_F(ShellTest, SavedSizeOpensWithinItsLimitsAndSavesSo)
{
    // Upper limit: the desktop, as the platform's window manager keeps it.
    const QSize desktop = QGuiApplication::primaryScreen()->virtualSize();
    // The expected sizes need a desktop at least as large as the form's minimum. On a smaller one
    // the two limits would contradict each other, so the test stops here.
    ASSERT_GE(desktop.width(), 490);
    ASSERT_GE(desktop.height(), 450);
    struct Case {
        const char* values;
        int width, height;
    };
    // A size below the minimum is raised, so 300 by 100 opens as 490 by 450 and a height of -7 as
    // 450. A size beyond the desktop is cut to it, including a hexadecimal width and a height too
    // large for 32 bits, which must neither wrap round nor fall back to the default.
    const Case cases[] = {
        {"Width=300\nHeight=100\n", 490, 450},
        {"Width=100000000\nHeight=-7\n", desktop.width(), 450},
        {"Width=0x7FFFFFFF\nHeight=99999999999\n", desktop.width(), desktop.height()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        // The file is written anew for each case, because SaveSettings in the previous pass
        // replaced the values with the limited ones.
        WriteFile(dir + "default.ini", std::string("[MainForm]\n") + c.values);
        TSDIAppForm& f = MakeForm();
        EXPECT_EQ(f.width(), c.width);
        EXPECT_EQ(f.height(), c.height);
        f.show();
        QCoreApplication::processEvents();  // painted at that size
        f.SaveSettings();
        // A new reader takes the values from disk instead of from the form. Its fallback of 0 lies
        // below every expected size, so a key that was not saved cannot pass unnoticed.
        varnel::TIniFile ini(dir + "default.ini");
        EXPECT_EQ(ini.ReadInteger("MainForm", "Width", 0), c.width);
        EXPECT_EQ(ini.ReadInteger("MainForm", "Height", 0), c.height);
        EXPECT_EQ(ini.ReadString("PortSettings", "ComPort", ""), "COM1");
    }
}

TEST_F(ShellTest, CloseWithReadOnlySettingsIsAbandonedUntilWritable)
{
    const std::string path = dir + "default.ini";
    WriteFile(path, "[PortSettings]\nDevice=RX-40\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    TSDIAppForm& f = MakeForm();
    f.show();
    // close() returns false when the form refuses the close event, which here follows from the
    // failed save. The window stays open, so the settings can still be saved later.
    EXPECT_FALSE(f.close());
    EXPECT_TRUE(f.isVisible());
    // This has to stop the test on failure, as the next check reads errors[0], which does not
    // exist in an empty list.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Unable to write to " + path);
    EXPECT_EQ(ReadFile(path), "[PortSettings]\nDevice=RX-40\n");

    // File > Exit reports the same and keeps the window.
    f.Exit1->trigger();
    EXPECT_EQ(errors.size(), 2u);
    EXPECT_TRUE(f.isVisible());

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    EXPECT_TRUE(f.close());
    EXPECT_EQ(varnel::TIniFile(path).ReadString("PortSettings", "Device", ""), "RX-40");
    // The file had no [MainForm] section before, so finding 490 shows that this close really wrote
    // the settings.
    EXPECT_EQ(varnel::TIniFile(path).ReadInteger("MainForm", "Width", 0), 490);
}

TEST_F(ShellTest, DeviceListDiscardsEveryKey)
{
    TSDIAppForm& f = MakeForm();
    f.ComboBox1->addItem("A");
    f.ComboBox1->addItem("B");
    f.ComboBox1->SetText("B");
    // The text is "B" although no entry is current, hence the index of -1. Arrow keys, End and
    // typed characters must change neither: a key that reached the list would select an entry or
    // replace the text.
    for (int key : {int(Qt::Key_Down), int(Qt::Key_Up), int(Qt::Key_A), int(Qt::Key_1), int(Qt::Key_End)}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, key == Qt::Key_A ? "a" : key == Qt::Key_1 ? "1" : "");
        QApplication::sendEvent(f.ComboBox1, &press);
        EXPECT_EQ(f.ComboBox1->currentIndex(), -1) << key;
        EXPECT_EQ(f.ComboBox1->Text(), "B");
    }

    // With the list dropped down, its keys go to the open list: shortcut
    // check first, then the press. Neither moves, picks or reads anything.
    const std::size_t lines = MemoLines().size();
    f.show();
    f.ComboBox1->showPopup();
    QAbstractItemView* open = f.ComboBox1->view();
    ASSERT_TRUE(open->isVisible());
    for (int key : {int(Qt::Key_Down), int(Qt::Key_Return), int(Qt::Key_Down), int(Qt::Key_Enter), int(Qt::Key_B),
                    int(Qt::Key_Space), int(Qt::Key_Return)}) {
        const QString text = key == Qt::Key_B ? "b" : key == Qt::Key_Space ? " " : "";
        // Qt offers a key as a shortcut override before the actual press. sendEvent delivers just
        // the event it is given, so both are sent by hand in that order.
        QKeyEvent check(QEvent::ShortcutOverride, key, Qt::NoModifier, text);
        QApplication::sendEvent(open, &check);
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(open, &press);
        EXPECT_EQ(f.ComboBox1->currentIndex(), -1) << key;
    }
    EXPECT_EQ(f.ComboBox1->Text(), "B");
    EXPECT_EQ(MemoLines().size(), lines) << "no entry picked, no EEPROM read";
}

TEST_F(ShellTest, HoveringTheMenusKeepsTheStatusWords)
{
    TSDIAppForm& f = MakeForm();
    f.show();
    f.StatusBar->SetPanelText("COM port error");
    // The menu bar reports the (empty) tip of every title the mouse crosses.
    for (QAction* title : {f.File1->menuAction(), f.Device1->menuAction(), f.LogFile}) {
        // actionGeometry is in the menu bar's own coordinates, while a mouse event also needs the
        // screen position, hence the mapping.
        const QPointF at = QRectF(f.MainMenu1->actionGeometry(title)).center();
        QMouseEvent move(QEvent::MouseMove, at, f.MainMenu1->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QApplication::sendEvent(f.MainMenu1, &move);
    }
    EXPECT_EQ(f.StatusBar->PanelText(), "COM port error");

    // A hint text that changes still reaches the status bar.
    QStatusTipEvent tip("Opens a profile");
    QApplication::sendEvent(f.MainMenu1, &tip);
    EXPECT_EQ(f.StatusBar->PanelText(), "Opens a profile");
}

TEST_F(ShellTest, PostMessageLineGoesToMemoAndProgressBar)
{
    TSDIAppForm& f = MakeForm();
    // Start-up has already written to the memo; clearing it lets the next check compare the whole
    // content.
    f.Memo1->clear();
    // MessageLine collects text piece by piece, and PostMessageLine sends it as one line to both
    // the memo and StatusBar2. appendMemoLine writes to the memo alone, so the bar keeps the
    // earlier message.
    f.MessageLine = "Reading EEPROM";
    f.MessageLine += "... OK";
    f.PostMessageLine();
    EXPECT_EQ(MemoLines(), std::vector<std::string>({"Reading EEPROM... OK"}));
    EXPECT_EQ(f.StatusBar2->PanelText(), "Reading EEPROM... OK");
    f.appendMemoLine("plain");
    EXPECT_EQ(MemoLines().back(), "plain");
    EXPECT_EQ(f.StatusBar2->PanelText(), "Reading EEPROM... OK");
}

TEST_F(ShellTest, LongPathPanelKeepsTheFileName)
{
    TSDIAppForm& f = MakeForm();
    // The path has 1 + 300 + 12 = 313 characters, and "Source: " brings it to 321, over the 255
    // that the panel shows. "Source: ..." takes 11 of those, leaving 244 for the end of the path,
    // where the file name is.
    const std::string longPath = "/" + std::string(300, 'd') + "/station.ini";
    f.showPathPanel(f.StatusBar1, "Source: ", longPath);
    const std::string shown = f.StatusBar1->PanelText().toStdString();
    EXPECT_EQ(shown.size(), 255u);
    EXPECT_EQ(shown.rfind("Source: ...", 0), 0u);
    EXPECT_EQ(shown.substr(shown.size() - 12), "/station.ini");
}

// Shown and active, as the operator has it: keys reach the window's shortcuts.
TSDIAppForm& ShowActive(TSDIAppForm& f)
{
    f.show();
    QApplication::setActiveWindow(&f);
    // A fatal assertion cannot be used in a function that returns a value, so a window that does
    // not become active is recorded as a failure and the test continues.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&f));
    return f;
}

TEST_F(ShellTest, KeysOpenTheMenus)
{
    TSDIAppForm& f = ShowActive(MakeForm());
    EXPECT_EQ(f.File1->title(), "&File") << "F underlined";
    struct Case {
        const char* what;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // A pointer to member lets the table name a menu without a form; f.*c.menu then picks that
        // menu from the form under test.
        QMenu* TSDIAppForm::*menu;
    };
    const Case cases[] = {{"Alt+F", Qt::Key_F, Qt::AltModifier, &TSDIAppForm::File1},
                          {"F10", Qt::Key_F10, Qt::NoModifier, &TSDIAppForm::File1},
                          {"Alt+D", Qt::Key_D, Qt::AltModifier, &TSDIAppForm::Device1},
                          {"Alt+C", Qt::Key_C, Qt::AltModifier, &TSDIAppForm::ComPort1},
                          {"Alt+B", Qt::Key_B, Qt::AltModifier, &TSDIAppForm::BaudRate1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QMenu* menu = f.*c.menu;
        QTest::keyClick(&f, c.key, c.modifiers);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(f.MainMenu1->activeAction(), menu->menuAction());
        // Closing the menu and clearing the active title returns the bar to rest. Otherwise the
        // next key would go to the open menu instead of acting as a shortcut from the window.
        menu->hide();
        f.MainMenu1->setActiveAction(nullptr);
    }
    // While the bridge is on, the menus it disables do not open by key either.
    f.Device1->setEnabled(false);
    QTest::keyClick(&f, Qt::Key_D, Qt::AltModifier);
    EXPECT_FALSE(f.Device1->isVisible());
}

TEST_F(ShellTest, ReturnAndEnterClickTheFocusedButtonAndF5StartsTheTest)
{
    TSDIAppForm& f = ShowActive(MakeForm());
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        f.read->setFocus();
        const std::size_t before = MemoLines().size();
        QTest::keyClick(QApplication::focusWidget(), key);
        // The click's work may still be running when keyClick returns, so its memo line is counted
        // only after the slot has finished.
        f.waitForSlot();
        ASSERT_EQ(MemoLines().size(), before + 1) << key;
        EXPECT_EQ(MemoLines().back(), "Reading EEPROM... OK");
    }

    std::size_t before = MemoLines().size();
    QTest::keyClick(&f, Qt::Key_F5);
    EXPECT_EQ(MemoLines().size(), before) << "Test is disabled for an RX-52 HB";

    // F5 works only while the Test button is enabled, so the model is switched to RX-40 first. The
    // board placed in the fixture is the one plugged in during set-up.
    f.RX401Click(f.RX401);
    bench.PlaceInFixture(bench.PluggedBoards().front(), 1);
    QTest::keyClick(&f, Qt::Key_F5);
    f.waitForSlot();
    ASSERT_EQ(MemoLines().size(), before + 13);
    EXPECT_EQ(MemoLines()[before], "Initialize test... OK");
    EXPECT_EQ(f.Panel1->text(), "Test passed");

    // The test leaves the focus on its button: a foot switch sending Return starts the next one.
    ASSERT_EQ(QApplication::focusWidget(), f.ProgramBitBtn);
    // The count is taken again so that the second run is measured by itself: it must add its own
    // 13 lines.
    before = MemoLines().size();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    f.waitForSlot();
    EXPECT_EQ(MemoLines().size(), before + 13);
}

TEST_F(ShellTest, TheDeviceListIsDrawnInTheNormalTextColour)
{
    TSDIAppForm& f = MakeForm();
    f.show();
    // With no text in the box there would be no text pixels to judge, so the test stops here if
    // the board is not listed.
    ASSERT_TRUE(f.ComboBox1->Text().startsWith("USB Serial Converter ("));
    const QImage shot = f.ComboBox1->grab().toImage();
    const QColor text = f.ComboBox1->palette().color(QPalette::ButtonText);
    // The darkest pixel of the text's half of the box is a pixel of its text.
    int darkest = 255;
    for (int y = 3; y < shot.height() - 3; ++y)
        for (int x = 6; x < shot.width() / 2; ++x)
            darkest = std::min(darkest, qGray(shot.pixel(x, y)));
    // Smoothed letter edges seldom reach the full text colour, so some distance is allowed: with
    // black text, grey 0, a darkest pixel of up to 60 passes. The loops leave out the frame and
    // the right half, so dark pixels there cannot stand in for text.
    EXPECT_LE(darkest, qGray(text.rgb()) + 60) << "drawn grey, as if disabled";
}

TEST_F(ShellTest, SpecialOrOversizedSettingsFileIsNamedAndStartUpGoesOn)
{
    const std::string path = dir + "default.ini";
    struct Case {
        const char* what;
        std::function<void()> make;
        const char* reason;
    };
    // A plain open of a FIFO without a writer would block start-up, so the kind of file matters
    // before its content. The 2 MiB case begins with a valid Device=RX-40 line; the default model
    // expected below shows that not even the start of an oversized file is used.
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "not a regular file"},
        {"link to /dev/full", [&] { ASSERT_EQ(::symlink("/dev/full", path.c_str()), 0); }, "not a regular file"},
        {"2 MiB", [&] { WriteFile(path, "[PortSettings]\nDevice=RX-40\n" + std::string(2 << 20, ';')); },
         "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        // A fatal assertion inside the lambda leaves only the lambda, so the rest of the pass
        // still runs after a failed creation.
        c.make();
        errors.clear();
        TSDIAppForm& f = MakeForm();
        const std::string line = "Unable to read " + path + ": " + c.reason;
        // Named once, though settings and profile both read the file.
        const std::vector<std::string> lines = MemoLines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << f.Memo1->toPlainText().toStdString();
        EXPECT_EQ(f.DeviceModel, "RX-52 HB");  // the defaults
        EXPECT_EQ(f.ComPortName, "COM1");
        // The close cannot save over it, and says so.
        f.show();
        EXPECT_FALSE(f.close());
        EXPECT_EQ(errors, std::vector<std::string>{"Unable to write to " + path});
        // The refused close leaves the window open, so the form is destroyed here, before the next
        // pass replaces the file under it.
        form.reset();
    }
}

TEST_F(ShellTest, KilledWhileSavingLeavesTheOldSettingsOrTheNewOnesWhole)
{
    const std::string path = dir + "default.ini";
    // Builds the complete file for one set of values, with fixed key order and spelling, so that a
    // saved file can be compared byte for byte. A mixture of both sets, or a cut-off file, equals
    // neither.
    auto file = [](int top, int left, int height, int width, int baud, const char* port, const char* device) {
        return "; bench 3\r\n[MainForm]\r\nTop=" + std::to_string(top) + "\r\nLeft=" + std::to_string(left) +
               "\r\nHeight=" + std::to_string(height) + "\r\nWidth=" + std::to_string(width) +
               "\r\n[PortSettings]\r\nBaudRate=" + std::to_string(baud) + "\r\nComPort=" + port +
               "\r\nDevice=" + device + "\r\n[FTDI]\r\nSerial=FT123456\r\n";
    };
    const std::string first = file(20, 10, 460, 500, 9600, "COM1", "RX-40");
    const std::string second = file(40, 30, 480, 520, 115200, "COM2", "RX-52 LT");
    WriteFile(path, first);

    // The fixed seed repeats the same delays in each run of the test, though the moment a kill
    // lands within a save still varies with the machine.
    std::mt19937 random(12345);
    int seenSecond = 0;
    for (int run = 0; run < 60; ++run) {
        SCOPED_TRACE(run);
        int ready[2];
        // Both pipe ends close by themselves when the child starts the other program. The copy
        // that dup2 puts on standard output does not carry that flag and stays open for the ready
        // byte.
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child does nothing but redirect its output and start the saving program. If that
        // fails, _exit leaves without running the test program's own exit handlers.
        if (child == 0) {
            ::dup2(ready[1], STDOUT_FILENO);
            ::execl(VARNEL_SAVE_SETTINGS_LOOP, VARNEL_SAVE_SETTINGS_LOOP, dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        // The parent has closed its write end, so a child that dies early makes this read return 0
        // instead of blocking for good.
        const ssize_t got = ::read(ready[0], &byte, 1);  // the first save is about to start
        ::close(ready[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        // kill only sends the signal. Waiting makes sure the child is gone, so the file can no
        // longer change while it is read; checking got after this also means a failed start leaves
        // no process behind.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(got, 1) << "the saving station did not start";
        ASSERT_TRUE(WIFSIGNALED(status));

        const std::string now = ReadFile(path);
        ASSERT_TRUE(now == first || now == second) << now;
        seenSecond += now == second;
    }
    // Without this the test would also pass if each kill came before the first save had finished,
    // and would then prove nothing about replacing the file.
    EXPECT_GT(seenSecond, 0) << "no kill came after a whole save";

    // The next save that completes removes what the killed ones left.
    MakeForm().SaveSettings();
    for (const QString& name : QDir(QString::fromStdString(dir)).entryList(QDir::Files))
        EXPECT_FALSE(name.contains(".tmp")) << name.toStdString();
}
