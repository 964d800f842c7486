// The station's main window and the module-level data that lives for the
// whole run. Operations of each subsystem are members of TSDIAppForm defined
// in that subsystem's folder (usb/, eeprom/, test/, serial/).
#pragma once

#include <QMainWindow>
#include <QColor>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/d2xx.h"
#include "platform/serialport.h"
#include "serial/ComLoopBridge.h"
#include "slot/FixtureSlot.h"
#include "slot/SlotHub.h"
#include "slot/SlotTeacher.h"
#include "usb/DeviceDiscovery.h"

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QHBoxLayout;
class SlotPanelView;
class TFtUsbDev;
class TComboBox;
class TStatusBar;
class TOpenDialog;
class StationResults;
namespace varnel {
class TIniFile;
}

// ---- Module-level data (one instance for the whole run) ----

extern std::string AppDir;        // executable's folder, with trailing separator
extern std::string ProfileDir;    // folder the profile dialog opens in
extern std::string SettingsPath;  // settings and profile INI file
extern std::string LogPath;       // production log file
extern std::string LogDir;        // folder the log dialog opens in
extern std::string LogDateText;   // date text MakeLogDate made last

extern FT_PROGRAM_DATA ProgramData;
extern FT_PROGRAM_DATA ReadBackData;
extern char ManufacturerText[FT_TEXT_BUFFER_SIZE];
extern char ManufacturerIdText[FT_TEXT_BUFFER_SIZE];
extern char DescriptionText[FT_TEXT_BUFFER_SIZE];
extern char SerialNumberText[FT_TEXT_BUFFER_SIZE];

struct TResultFlags {
    std::uint8_t HeaderPending = 1;
    std::uint8_t OpenFailed = 0;
    std::uint8_t DtrOk = 0;
    std::uint8_t RtsOk = 0;
    std::uint8_t CtsOk = 0;
    std::uint8_t DsrOk = 0;
    std::uint8_t EepromOk = 0;
    std::uint8_t RxTx300Ok = 0;
    std::uint8_t RxTx115200Ok = 0;
};
extern TResultFlags ResultFlags;

// The settings file a run starts with: beside the executable, or in the XDG
// config folder when the executable's folder is not writable.
std::string defaultSettingsPath();

// Section ComPorts of a settings file: the device each remapped COM port
// opens (COM3=/dev/ttyUSB1), by port number. Keys that name no COM port are
// ignored. The program entry hands it to the real serial driver.
std::map<int, std::string> readComPortDevices(const std::string& settingsPath);

// Why a file chosen as the EEPROM profile cannot serve as one ("larger than
// 1 MiB", "no [FTDI] section", ...); empty when it can.
std::string ProfileFileProblem(const std::string& path);

// Puts the module-level data back to its program-start values: what a new
// program run begins with. The window's constructor does not call it.
void resetModuleData();

// ---- The main window ----

struct TSDIAppFormOptions {
    // Folder treated as the executable's folder; empty: the real one.
    std::string appDir;
    // Slots given by the caller (a simulated bench of seated slots) instead
    // of the settings file's [Slots] section.
    std::vector<SlotMapping> slotMappings;
};

// Names: controls, handlers and operations of the station keep their
// designer and CamelCase names (Memo1, Timer1Timer, RefreshDeviceList); what
// the project adds around them (helpers, display plumbing) is lowerCamelCase.
class QSocketNotifier;

class TSDIAppForm : public QMainWindow {
    Q_OBJECT
public:
    explicit TSDIAppForm(QWidget* owner = nullptr, TSDIAppFormOptions options = {});
    ~TSDIAppForm() override;

    // Operator-facing error box; tests replace it to see the text.
    static std::function<void(QWidget* parent, const QString& text)> errorBox;

    // ---- Controls, under their designer names ----
    QLabel* Label10 = nullptr;
    TComboBox* ComboBox1 = nullptr;
    QPushButton* loadBtn = nullptr;
    QPushButton* read = nullptr;
    QPushButton* write = nullptr;
    QPushButton* ProgramBitBtn = nullptr;
    QCheckBox* CheckBox2 = nullptr;
    QCheckBox* CheckBox1 = nullptr;
    QCheckBox* HandShakeCB = nullptr;
    QPushButton* WriteINI = nullptr;
    QGroupBox* InfoGB = nullptr;
    QLabel* Label7 = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label3 = nullptr;
    QLabel* Label4 = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label5 = nullptr;
    QLabel* Label6 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label9 = nullptr;
    QLabel* ManuLabel = nullptr;
    QLabel* DescLabel = nullptr;
    QLabel* DevIdLabel = nullptr;
    QLabel* VID = nullptr;
    QLabel* PID = nullptr;
    QLabel* SerLabel = nullptr;
    QLabel* VCP = nullptr;
    QLabel* ManuLabel1 = nullptr;
    QLabel* DescLabel1 = nullptr;
    QLabel* DevIdLabel1 = nullptr;
    QLabel* VID1 = nullptr;
    QLabel* PID1 = nullptr;
    QLabel* VCP1 = nullptr;
    QLabel* Panel1 = nullptr;  // the banner
    QPlainTextEdit* Memo1 = nullptr;
    TStatusBar* StatusBar2 = nullptr;
    TStatusBar* StatusBar = nullptr;
    TStatusBar* StatusBar1 = nullptr;
    TStatusBar* StatusBar3 = nullptr;
    TOpenDialog* OpenDialog1 = nullptr;
    QTimer* Timer1 = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* Open1 = nullptr;
    QAction* Exit1 = nullptr;
    QMenu* Device1 = nullptr;
    QAction* RX401 = nullptr;
    QAction* RX52LT1 = nullptr;
    QAction* RX52HB1 = nullptr;
    QMenu* ComPort1 = nullptr;
    QAction* COM11 = nullptr;
    QAction* COM21 = nullptr;
    QAction* COM31 = nullptr;
    QAction* COM41 = nullptr;
    QAction* COM51 = nullptr;
    QAction* COM61 = nullptr;
    QAction* COM71 = nullptr;
    QAction* COM81 = nullptr;
    QAction* COM91 = nullptr;
    QAction* COM101 = nullptr;
    QAction* COM111 = nullptr;
    QAction* COM121 = nullptr;
    QAction* COM131 = nullptr;
    QAction* COM141 = nullptr;
    QAction* COM151 = nullptr;
    QAction* COM161 = nullptr;
    QMenu* BaudRate1 = nullptr;
    QAction* N3001 = nullptr;
    QAction* N12001 = nullptr;
    QAction* N24001 = nullptr;
    QAction* N48001 = nullptr;
    QAction* N96001 = nullptr;
    QAction* N192001 = nullptr;
    QAction* N384001 = nullptr;
    QAction* N576001 = nullptr;
    QAction* N1152001 = nullptr;
    QAction* LogFile = nullptr;
    QAction* Results1 = nullptr;

    // ---- Station state ----
    std::uint32_t DeviceCount = 0;
    std::int32_t DeviceIndex = 0;
    std::string DeviceModel;
    std::string ComPortName;
    std::int32_t BaudRate = 0;
    std::uint8_t JustProgrammed = 0;
    std::string ChipTypeText;
    std::string MessageLine;  // at most 255 characters when posted
    std::string StatusText;   // at most 255 characters when shown

private:
    // The bridge, declared before the names below that read its state.
    ComLoopBridge m_comLoop;

public:
    // The bridge's state under the window's names; the bridge alone changes it.
    const bool& ComLoopOpen = m_comLoop.IsOpen();
    const bool& ComLoopError = m_comLoop.Failed();
    const HANDLE& ComLoopPort = m_comLoop.Port();
    const std::unique_ptr<TFtUsbDev>& ComLoopDevice = m_comLoop.Device();

    // ---- Start-up and display (app/) ----
    void FormCreate(QObject* sender);
    void ShowHint();
    void FormActivate(QObject* sender);
    // Returns false when the settings could not be saved (the close is abandoned).
    bool FormClose(QObject* sender);
    void Exit1Click(QObject* sender);
    void Timer1Timer(QObject* sender);
    void PostMessageLine();

    // ---- Settings and selections (app/) ----
    void LoadSettings();
    void SaveSettings();  // throws varnel::EIniFileException
    void RX401Click(QAction* sender);     // every item of the Device menu
    void COM41Click(QAction* sender);     // every item of the ComPort menu
    void N1152001Click(QAction* sender);  // every item of the BaudRate menu
    void ComboBox1Change(QObject* sender);
    void ComboBox1KeyDown(QObject* sender, int& key, Qt::KeyboardModifiers shift);
    void ComboBox1KeyPress(QObject* sender, char& key);

    // ---- Production log (app/) ----
    void WriteLogField(const char* text, int width);
    void MakeLogDate();
    void WriteLogHeader();
    void WriteLogRow(bool passed, bool testRow);
    void ExitBtnClick(QObject* sender);  // the LogFile menu item

    // ---- Discovery and read-back (app/discovery.cpp) ----
    // Both read the devices on the discovery thread and show what they gave
    // when it arrives; a tick or a selection while one runs waits for the next.
    void RefreshDeviceList(bool initial);
    void ShowDeviceEeprom();  // the board at DeviceIndex
    // A read-back's lines, labels and banner, and its texts into the module data.
    void showSeen(const DeviceSeen& seen);
    void readClick(QObject* sender);
    std::string GetChipTypeName(int index);
    // A discovery pass or read-back is under way.
    bool discoveryBusy() const;
    // Runs the window's events until it has ended and been shown.
    void waitForDiscovery();
    // Bus events start a pass at once (the timer stays as the safety net);
    // tests that tick by hand turn them off to keep their passes their own.
    void watchBus(bool on);

    // ---- Profile (app/profile.cpp) ----
    void LoadProfile();
    void ShowLoadedProfile();
    void loadBtnClick(QObject* sender);  // "Load Settings" and File > Open
    void WriteDefaultProfile();  // throws varnel::EIniFileException
    void WriteINIClick(QObject* sender);
    void MakeSerialNumber();

    // ---- Operations of the fixture slot (app/slotview.cpp) ----
    // "Write EEPROM", "Test" and "Read EEPROM" start the slot's operation;
    // its lines, banner and status words reach the window as it goes, and
    // its outcome sets the module data at the end.
    void writeClick(QObject* sender);
    void ProgramBitBtnClick(QObject* sender);
    FixtureSlot& slot() { return *m_slot; }
    // The outcome of the slot's last operation.
    const SlotOutcome& lastOutcome() const { return m_lastOutcome; }
    // Whether the slot runs an operation (the window's operation controls are off meanwhile).
    bool slotBusy() const { return m_slotRunning; }
    // Runs the window's events until the slot's operation under way has ended.
    void waitForSlot();

    // ---- The slots of a slot station (app/slotstation.cpp) ----
    // Null without a [Slots] section (or slots given): the station has the
    // window's own slot only.
    SlotHub* hub() const { return m_hub; }
    SlotPanelView* slotPanels() const { return m_slotPanels; }
    // Starts slot i's test (by position); false, with a line saying why, when it cannot.
    bool startSlotTest(int i);
    // Teaching where each slot's board sits ("Slots > Teach..."): the operator
    // seats one board per slot in turn; the places are saved to [Slots].
    struct TeachOutcome {
        bool saved = false;  // every slot taught and written to the settings file
        std::map<int, std::string> learnt;  // slot number -> location
    };
    bool startTeach();
    bool teaching() const { return m_teacher != nullptr; }
    void stopTeach();
    const TeachOutcome& teachOutcome() const { return m_teachOutcome; }
    // While teaching: the slot asked for, and how many are taught so far.
    int teachSlot() const { return m_teacher ? m_teacher->Current() : 0; }
    std::size_t teachLearnt() const { return m_teacher ? m_teacher->Learnt().size() : 0; }
    QMenu* Slots1 = nullptr;  // in a slot station only
    QAction* Teach1 = nullptr;
    // "Test all": every occupied slot, or the ones listed (by position), as
    // one panel run; the command line programs a panel the same way.
    bool testAll(std::vector<int> slotList = {}, SlotOperation operation = SlotOperation::Test);
    // Runs the window's events until no slot of the station runs.
    void waitForSlots();
    // Why the slots were not set up (a conflict in the mapping); empty when they were.
    const std::string& slotsRefusal() const { return m_slotsRefusal; }

    // ---- ComLoop bridge (serial/) ----
    // Each calls the bridge (serial/ComLoopBridge.h) and does the window's part.
    void CheckBox1Click(QObject* sender);
    void OpenComLoop();
    void PumpComLoop();
    void CloseComLoop();
    void HandShakeCBClick(QObject* sender);

    // ---- Results store, serial ledger and results view (app/results_hooks.cpp) ----
    void Results1Click(QObject* sender);  // the Results menu item
    void setUpResults();
    void noteProfileLoaded();
    // The last programming was refused before any device was touched.
    bool programmingRefused() const { return m_lastOutcome.operation == SlotOperation::Program && m_lastOutcome.program.refused; }
    StationResults* results() const { return m_results; }

    // ---- The project's own helpers ----
    void setBanner(const std::string& text, const QColor& color);
    void setBannerText(const std::string& text);  // colour unchanged
    QColor bannerTextColor() const;
    void appendMemoLine(const std::string& line);  // plain append, no pump
    // Told every line the message area gains (a headless run prints them).
    std::function<void(const std::string&)> onMemoLine;
    void applyModelGating();
    // Every enabling rule of the controls, by the moment it applies: at
    // start, a discovery pass with no device or with some, a model chosen,
    // the bridge on or off, the slot running an operation or idle.
    enum class Enabling { AtStart, NoDevice, Devices, ModelChosen, BridgeOn, BridgeOff, SlotBusy, SlotIdle };
    void applyEnabling(Enabling moment);
    static bool isRx40(const std::string& model);
    // Shows "<prefix><path>" in a status bar, keeping the end of an over-long path.
    void showPathPanel(TStatusBar* bar, const std::string& prefix, const std::string& path);
    // A rate chosen while the bridge is on goes to its device at once.
    void setComLoopBaudRate();
    // While the bridge is on, at the right of StatusBar2: bytes moved each way
    // and bytes lost at a buffer. Made at the first bridge.
    QLabel* comLoopCounts = nullptr;
    void showComLoopCounts();
    // A settings file that was refused (not a regular file, too large) is
    // named once in the message area, not at every read of it.
    void reportIniRefusal(const varnel::TIniFile& ini);
    // "Log row not written: ..." lines wait while held, so that an
    // operation's verdict line comes first; releasing posts them.
    void holdLogWarnings();
    void releaseLogWarnings();
    void logWarning(const std::string& line);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void buildWindow();
    void buildMenus();
    void buildKeys();

    std::shared_ptr<std::atomic<bool>> m_headerToken = std::make_shared<std::atomic<bool>>(true);
    SlotHub* m_hub = nullptr;
    SlotPanelView* m_slotPanels = nullptr;
    QHBoxLayout* m_topRow = nullptr;
    std::string m_slotsRefusal;
    std::vector<SlotMapping> m_givenSlots;
    // The [Slots] plan; with a named hub, the slots' locations follow it.
    SlotPlan m_plan;
    std::string m_placeProblem;  // why the slots have no place now, as last said
    void placeSlots(const std::vector<varnel::UsbHubSeen>& hubs);
    void takePlannedPlaces();  // the plan's locations into the hub's idle slots and their panels
    std::unique_ptr<SlotTeacher> m_teacher;
    TeachOutcome m_teachOutcome;
    std::vector<varnel::UsbHubSeen> m_lastHubs;  // as the last refill listed them
    bool teachSee(const DeviceScan& scan);      // true when this pass taught a slot
    void finishTeach();
    void buildSlotsMenu();
    // Where the last refill saw boards: location -> serial.
    std::map<std::string, std::string> m_seated;
    bool m_seatedKnown = false;
    bool m_autoStart = false;  // [Slots] AutoStart=1
    void setUpSlots();
    SlotJob makeSlotJob(int i);
    void noteSeated(const DeviceScan& scan);
    // Reads the devices off the window's thread (a child object).
    DeviceDiscovery* m_discovery = nullptr;
    bool m_scanInitial = false;
    // The board the window's selection names, by where it sits: a refill
    // keeps it selected while it stays on the bus, whatever its index.
    struct Selected {
        int index = -1;
        std::string location;  // empty: the driver does not tell
    } m_selected;
    std::vector<std::string> m_entryLocations;  // per list entry
    void connectDiscovery();
    QSocketNotifier* m_busWatch = nullptr;  // the driver's event descriptor; null: polling only
    bool m_rescanDue = false;               // events came while a pass ran
    void busEvents();
    // What opens a device and came while the devices were being read (a
    // click of "Test", "Write EEPROM", "Read EEPROM", "ComLoop", a slot's
    // start): it runs, in order, once they have been shown.
    std::vector<std::function<void()>> m_afterDiscovery;
    void showScan(const DeviceScan& scan, bool initial);
    void afterDiscovery();
    // True (and the click kept for later) while a discovery pass runs.
    bool deferWhileDiscovering(void (TSDIAppForm::*handler)(QObject*));
    bool deferWhileDiscovering(std::function<void()> action);
    // The fixture slot this window shows (a child object), whether it runs an
    // operation the window started, and what its last one came to.
    FixtureSlot* m_slot = nullptr;
    bool m_slotRunning = false;
    bool m_closeWhenIdle = false;  // a close came while the slot ran
    QWidget* m_operationPanel = nullptr;  // the button column
    SlotOutcome m_lastOutcome;
    SlotJob makeJob();
    bool startSlot(SlotOperation operation, SlotJob job);
    void connectSlot();
    void slotFinished(const SlotOutcome& outcome);
    void labelIfPassed(const SlotOutcome& outcome);
    void showReadBack(bool read);
    // A read-back into ReadBackData and the texts the profile shares with it;
    // true when the board was read.
    bool takeReadBack(const BoardRead& board);
    // Last serial number programmed in this run.
    std::string m_lastProgrammedSerial;
    // Pending log row, written whole when its last field arrives.
    std::string m_pendingRow;
    bool m_holdingLogWarnings = false;
    std::vector<std::string> m_heldLogWarnings;
    // The refusal last named by reportIniRefusal.
    std::string m_lastIniRefusal;
    // The last row composed, without its line end, for the results store.
    StationResults* m_results = nullptr;  // a child object
    QString m_hint;
};
