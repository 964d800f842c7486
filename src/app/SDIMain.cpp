#include "app/SDIMain.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QStatusTipEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <cstring>

#include "app/SlotPanels.h"
#include "app/filelayout.h"
#include "app/widgets.h"
#include "platform/inifile.h"
#include "usb/TFtUsbDev.h"

// ---- Module-level data ----

std::string AppDir;
std::string ProfileDir;
std::string SettingsPath;
std::string LogPath;
std::string LogDir;
std::string LogDateText;
FT_PROGRAM_DATA ProgramData{};
FT_PROGRAM_DATA ReadBackData{};
char ManufacturerText[FT_TEXT_BUFFER_SIZE]{};
char ManufacturerIdText[FT_TEXT_BUFFER_SIZE]{};
char DescriptionText[FT_TEXT_BUFFER_SIZE]{};
char SerialNumberText[FT_TEXT_BUFFER_SIZE]{};
TResultFlags ResultFlags;

void resetModuleData()
{
    AppDir.clear();
    ProfileDir.clear();
    SettingsPath.clear();
    LogPath.clear();
    LogDir.clear();
    LogDateText.clear();
    ProgramData = FT_PROGRAM_DATA{};
    ReadBackData = FT_PROGRAM_DATA{};
    std::memset(ManufacturerText, 0, sizeof ManufacturerText);
    std::memset(ManufacturerIdText, 0, sizeof ManufacturerIdText);
    std::memset(DescriptionText, 0, sizeof DescriptionText);
    std::memset(SerialNumberText, 0, sizeof SerialNumberText);
    ResultFlags = TResultFlags{};
}

std::function<void(QWidget*, const QString&)> TSDIAppForm::errorBox = [](QWidget* parent, const QString& text) {
    QMessageBox::critical(parent, QApplication::applicationName(), text);
};

namespace {

template <typename T>
T* bold(T* w)
{
    QFont f = w->font();
    f.setBold(true);
    w->setFont(f);
    return w;
}

QLabel* makeLabel(QWidget* parent, const char* text)
{
    auto* l = new QLabel(QString::fromLatin1(text), parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

std::string executableDir()
{
    std::string dir = QCoreApplication::applicationDirPath().toLocal8Bit().toStdString();
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

}  // namespace

std::string defaultSettingsPath() { return currentFileLayout(executableDir()).settingsPath; }

TSDIAppForm::TSDIAppForm(QWidget* owner, TSDIAppFormOptions options) : QMainWindow(owner)
{
    // FormCreate runs as part of building the window.
    buildWindow();
    FormCreate(this);

    DeviceModel.clear();
    ComPortName.clear();
    ChipTypeText.clear();
    setWindowTitle("Varnel Station Ver 2.00");
    Memo1->clear();

    m_givenSlots = options.slotMappings;
    AppDir = options.appDir.empty() ? executableDir() : options.appDir;
    if (AppDir.back() != '/')
        AppDir += '/';
    // Beside the executable when its folder is writable, else the XDG folders.
    const FileLayout layout = currentFileLayout(AppDir);
    ProfileDir = layout.settingsDir;
    LogDir = layout.logDir;
    SettingsPath = layout.settingsPath;
    LogPath = layout.logPath;

    LoadSettings();
    BaudRate1->setTitle(QString::number(BaudRate));
    ComPort1->setTitle(QString::fromLocal8Bit(ComPortName.c_str()));
    Device1->setTitle(QString::fromLocal8Bit(DeviceModel.c_str()));

    applyEnabling(Enabling::AtStart);

    LoadProfile();
    ShowLoadedProfile();
    Panel1->setVisible(true);
    showPathPanel(StatusBar1, "Source: ", SettingsPath);
    showPathPanel(StatusBar3, "Log: ", LogPath);

    // The copy shares ProgramData's four text buffers.
    ReadBackData = ProgramData;

    setUpResults();
    connectSlot();
    connectDiscovery();
    watchBus(true);
    setUpSlots();
    RefreshDeviceList(true);
    JustProgrammed = 0;
}

TSDIAppForm::~TSDIAppForm()
{
    // A window destroyed without a close still lets go of the bridge's ends.
    CloseComLoop();
    delete OpenDialog1;
}

void TSDIAppForm::buildWindow()
{
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    QFont font;
    // The designed face where the machine has it, else a sans face. Only the
    // face found is asked for: each face the machine lacks would cost a
    // font match of its own before the window shows.
    const QStringList installed = QFontDatabase::families();
    for (const char* family : {"Comic Sans MS", "Comic Neue", "DejaVu Sans"})
        if (installed.contains(QLatin1String(family), Qt::CaseInsensitive)) {
            font.setFamily(family);
            break;
        }
    setFont(font);
    setMinimumSize(490, 450);
    resize(574, 732);

    auto* central = new QWidget(this);
    setCentralWidget(central);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(6, 6, 6, 0);
    outer->setSpacing(4);
    auto* top = new QHBoxLayout;
    outer->addLayout(top, 1);
    m_topRow = top;

    // Button column at the left.
    // The column is one panel, switched off as a whole while the slot runs
    // an operation: each control keeps its own enabling meanwhile.
    m_operationPanel = new QWidget(central);
    auto* left = new QVBoxLayout(m_operationPanel);
    left->setContentsMargins(0, 0, 0, 0);
    top->addWidget(m_operationPanel);
    QWidget* column = m_operationPanel;
    loadBtn = bold(new QPushButton("Load Settings", column));
    read = bold(new QPushButton("Read EEPROM", column));
    write = bold(new QPushButton("Write EEPROM", column));
    ProgramBitBtn = bold(new QPushButton("Test", column));
    CheckBox2 = bold(new QCheckBox("EEPROM", column));
    CheckBox1 = bold(new QCheckBox("ComLoop", column));
    HandShakeCB = bold(new QCheckBox("Handshaking", column));
    WriteINI = bold(new QPushButton("Write Default INI file", column));
    for (QWidget* w : {static_cast<QWidget*>(loadBtn), static_cast<QWidget*>(read), static_cast<QWidget*>(write),
                       static_cast<QWidget*>(ProgramBitBtn), static_cast<QWidget*>(CheckBox2),
                       static_cast<QWidget*>(CheckBox1), static_cast<QWidget*>(HandShakeCB),
                       static_cast<QWidget*>(WriteINI)}) {
        w->setMinimumWidth(120);
        left->addWidget(w);
    }
    // Return and Enter click a focused button (a foot switch or scanner sends Return).
    for (QPushButton* b : {loadBtn, read, write, ProgramBitBtn, WriteINI})
        b->setAutoDefault(true);
    HandShakeCB->setVisible(false);
    WriteINI->setVisible(false);
    left->addStretch(1);

    // Device list, information box, banner and message area at the right.
    auto* right = new QVBoxLayout;
    top->addLayout(right, 1);
    Label10 = bold(makeLabel(central, "USB device:"));
    ComboBox1 = new TComboBox(this, central);
    ComboBox1->SetText("No device found");
    right->addWidget(Label10);
    right->addWidget(ComboBox1);

    InfoGB = new QGroupBox(central);
    auto* grid = new QGridLayout(InfoGB);
    Label7 = bold(makeLabel(InfoGB, "Device Info:"));
    Label8 = bold(makeLabel(InfoGB, "Loaded Settings:"));
    grid->addWidget(Label7, 0, 1);
    grid->addWidget(Label8, 0, 2);
    Label3 = makeLabel(InfoGB, "Manuf:");
    Label4 = makeLabel(InfoGB, "Desc:");
    Label1 = makeLabel(InfoGB, "ID:");
    Label5 = makeLabel(InfoGB, "VID:");
    Label6 = makeLabel(InfoGB, "PID:");
    Label2 = makeLabel(InfoGB, "Ser:");
    Label9 = makeLabel(InfoGB, "IC:");
    ManuLabel = makeLabel(InfoGB, "");
    DescLabel = makeLabel(InfoGB, "");
    DevIdLabel = makeLabel(InfoGB, "");
    VID = makeLabel(InfoGB, "");
    PID = makeLabel(InfoGB, "");
    SerLabel = makeLabel(InfoGB, "");
    VCP = makeLabel(InfoGB, "");
    ManuLabel1 = makeLabel(InfoGB, "");
    DescLabel1 = makeLabel(InfoGB, "");
    DevIdLabel1 = makeLabel(InfoGB, "");
    VID1 = makeLabel(InfoGB, "");
    PID1 = makeLabel(InfoGB, "");
    VCP1 = makeLabel(InfoGB, "");
    VCP1->setVisible(false);
    for (QLabel* l : {ManuLabel, DescLabel, DevIdLabel})
        l->setMaximumWidth(200);
    QLabel* heads[] = {Label3, Label4, Label1, Label5, Label6, Label2, Label9};
    QLabel* device[] = {ManuLabel, DescLabel, DevIdLabel, VID, PID, SerLabel, VCP};
    QLabel* profile[] = {ManuLabel1, DescLabel1, DevIdLabel1, VID1, PID1, nullptr, VCP1};
    for (int r = 0; r < 7; ++r) {
        grid->addWidget(heads[r], r + 1, 0);
        grid->addWidget(device[r], r + 1, 1);
        if (profile[r])
            grid->addWidget(profile[r], r + 1, 2);
    }
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    right->addWidget(InfoGB);

    Panel1 = new QLabel(central);
    Panel1->setTextFormat(Qt::PlainText);
    Panel1->setAlignment(Qt::AlignCenter);
    Panel1->setAutoFillBackground(true);
    QFont bannerFont = Panel1->font();
    bannerFont.setBold(true);
    bannerFont.setPixelSize(21);
    Panel1->setFont(bannerFont);
    // A long verdict ("Test not run: <reason>") stays whole in a narrow window.
    KeepTextWhole(Panel1, 21, 11);
    Panel1->setMinimumHeight(34);
    setBanner("", BannerColor::Lime);
    Panel1->setVisible(false);
    right->addWidget(Panel1);

    Memo1 = new QPlainTextEdit(central);
    Memo1->setReadOnly(true);
    QPalette mp = Memo1->palette();
    mp.setColor(QPalette::Base, Qt::black);
    mp.setColor(QPalette::Text, BannerColor::Lime);
    Memo1->setPalette(mp);
    Memo1->setPlainText("Memo1");
    right->addWidget(Memo1, 1);

    StatusBar2 = new TStatusBar(central);
    StatusBar = new TStatusBar(central);
    StatusBar1 = new TStatusBar(central);
    StatusBar3 = new TStatusBar(central);
    for (TStatusBar* b : {StatusBar2, StatusBar, StatusBar1, StatusBar3})
        outer->addWidget(b);

    OpenDialog1 = new TOpenDialog;
    Timer1 = new QTimer(this);
    Timer1->setInterval(1000);
    connect(Timer1, &QTimer::timeout, this, [this] { Timer1Timer(Timer1); });
    Timer1->start();

    buildMenus();
    buildKeys();

    connect(loadBtn, &QPushButton::clicked, this, [this] { loadBtnClick(loadBtn); });
    connect(read, &QPushButton::clicked, this, [this] { readClick(read); });
    connect(write, &QPushButton::clicked, this, [this] { writeClick(write); });
    connect(ProgramBitBtn, &QPushButton::clicked, this, [this] { ProgramBitBtnClick(ProgramBitBtn); });
    connect(WriteINI, &QPushButton::clicked, this, [this] { WriteINIClick(WriteINI); });
    // Toggled also fires when code changes the box, as the bridge requires.
    connect(CheckBox1, &QCheckBox::toggled, this, [this] { CheckBox1Click(CheckBox1); });
    connect(HandShakeCB, &QCheckBox::toggled, this, [this] { HandShakeCBClick(HandShakeCB); });
    // activated: only the operator's pick, never the station's own filling.
    connect(ComboBox1, &QComboBox::activated, this, [this] { ComboBox1Change(ComboBox1); });
}

void TSDIAppForm::buildMenus()
{
    MainMenu1 = menuBar();
    File1 = MainMenu1->addMenu("&File");
    Open1 = File1->addAction("Open");
    Exit1 = File1->addAction("Exit");
    connect(Open1, &QAction::triggered, this, [this] { loadBtnClick(Open1); });
    connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(Exit1); });

    Device1 = MainMenu1->addMenu("Device");
    RX401 = Device1->addAction("RX-40");
    RX52LT1 = Device1->addAction("RX-52 LT");
    RX52HB1 = Device1->addAction("RX-52 HB");
    for (QAction* a : {RX401, RX52LT1, RX52HB1})
        connect(a, &QAction::triggered, this, [this, a] { RX401Click(a); });

    ComPort1 = MainMenu1->addMenu("ComPort");
    QAction** ports[] = {&COM11,  &COM21,  &COM31,  &COM41,  &COM51,  &COM61,  &COM71,  &COM81,
                         &COM91,  &COM101, &COM111, &COM121, &COM131, &COM141, &COM151, &COM161};
    for (int i = 0; i < 16; ++i) {
        QAction* a = ComPort1->addAction(QString("COM%1").arg(i + 1));
        a->setData(i + 1);  // its position in the menu
        *ports[i] = a;
        connect(a, &QAction::triggered, this, [this, a] { COM41Click(a); });
    }

    BaudRate1 = MainMenu1->addMenu("BaudRate");
    QAction** rates[] = {&N3001, &N12001, &N24001, &N48001, &N96001, &N192001, &N384001, &N576001, &N1152001};
    const int values[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
    for (int i = 0; i < 9; ++i) {
        QAction* a = BaudRate1->addAction(QString::number(values[i]));
        a->setData(values[i]);  // its tag
        *rates[i] = a;
        connect(a, &QAction::triggered, this, [this, a] { N1152001Click(a); });
    }

    LogFile = MainMenu1->addAction("LogFile");
    connect(LogFile, &QAction::triggered, this, [this] { ExitBtnClick(LogFile); });
    Results1 = MainMenu1->addAction("Results");
    connect(Results1, &QAction::triggered, this, [this] { Results1Click(Results1); });
}

void TSDIAppForm::buildKeys()
{
    // The choice menus show the current choice as their caption, so their keys
    // are fixed letters of the menus' names rather than underlined ones.
    auto openMenu = [this](QMenu* menu, const QKeySequence& key) {
        connect(new QShortcut(key, this), &QShortcut::activated, this, [this, menu] {
            if (menu->isEnabled())
                MainMenu1->setActiveAction(menu->menuAction());
        });
    };
    openMenu(File1, Qt::Key_F10);
    openMenu(Device1, Qt::ALT | Qt::Key_D);
    openMenu(ComPort1, Qt::ALT | Qt::Key_C);
    openMenu(BaudRate1, Qt::ALT | Qt::Key_B);
    connect(new QShortcut(Qt::Key_F5, this), &QShortcut::activated, this, [this] {
        // In a slot station, the slot whose panel has the focus.
        if (const int focused = m_slotPanels ? m_slotPanels->FocusedPanel() : -1; focused >= 0)
            startSlotTest(focused);
        else if (ProgramBitBtn->isEnabled())
            ProgramBitBtn->click();
    });
}

// ---- Window events ----

void TSDIAppForm::FormCreate(QObject*)
{
    // Hint texts reach ShowHint through the status-tip events in event().
}

void TSDIAppForm::ShowHint() { StatusBar->SetPanelText(m_hint); }

bool TSDIAppForm::event(QEvent* e)
{
    if (e->type() == QEvent::StatusTip) {
        // Menus send their (empty) tips on every hover; only a changed hint
        // is shown, so the status words stay until a real hint replaces them.
        const QString tip = static_cast<QStatusTipEvent*>(e)->tip();
        if (tip != m_hint) {
            m_hint = tip;
            ShowHint();
        }
        return true;
    }
    return QMainWindow::event(e);
}

void TSDIAppForm::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate(this);
    QMainWindow::changeEvent(e);
}

void TSDIAppForm::FormActivate(QObject*)
{
    if (ProgramBitBtn->isEnabled())
        ProgramBitBtn->setFocus();
}

bool TSDIAppForm::FormClose(QObject*)
{
    // Saved first: a refused save abandons the close and leaves the station
    // as it was, the bridge still running. Closing the bridge changes none
    // of the saved values.
    try {
        SaveSettings();
    } catch (const varnel::EIniFileException& e) {
        errorBox(this, QString::fromLocal8Bit(e.what()));
        return false;
    }
    // An open bridge is closed, so the port gets its former time-outs back.
    if (CheckBox1->isChecked())
        CheckBox1->setChecked(false);
    return true;
}

void TSDIAppForm::closeEvent(QCloseEvent* e)
{
    // An operation under way ends first (a test within two seconds); the
    // window closes when its outcome has arrived.
    if (m_slotRunning || (m_hub && m_hub->AnyBusy())) {
        m_closeWhenIdle = true;
        e->ignore();
        return;
    }
    if (FormClose(this))
        e->accept();
    else
        e->ignore();  // the settings were not saved: the window stays open
}

void TSDIAppForm::Exit1Click(QObject*)
{
    try {
        SaveSettings();
    } catch (const varnel::EIniFileException& e) {
        errorBox(this, QString::fromLocal8Bit(e.what()));
        return;
    }
    close();
}

void TSDIAppForm::Timer1Timer(QObject*)
{
    if (Timer1->interval() == 50)
        PumpComLoop();
    else
        RefreshDeviceList(false);
}

// ---- Display conventions ----

void TSDIAppForm::PostMessageLine()
{
    if (MessageLine.size() > 255)
        MessageLine.resize(255);
    const QString line = QString::fromLocal8Bit(MessageLine.c_str());
    Memo1->appendPlainText(line);
    if (onMemoLine)
        onMemoLine(MessageLine);
    StatusBar2->SetPanelText(line);
}

void TSDIAppForm::appendMemoLine(const std::string& line)
{
    Memo1->appendPlainText(QString::fromLocal8Bit(line.c_str()));
    if (onMemoLine)
        onMemoLine(line);
}

void TSDIAppForm::setBanner(const std::string& text, const QColor& color)
{
    QPalette p = Panel1->palette();
    p.setColor(QPalette::Window, Qt::black);
    p.setColor(QPalette::WindowText, color);
    Panel1->setPalette(p);
    setBannerText(text);
}

void TSDIAppForm::setBannerText(const std::string& text)
{
    Panel1->setText(QString::fromLocal8Bit(text.c_str()));
    FitText(Panel1);
}

QColor TSDIAppForm::bannerTextColor() const { return Panel1->palette().color(QPalette::WindowText); }

bool TSDIAppForm::isRx40(const std::string& model) { return TestedOnFixture(model); }

void TSDIAppForm::applyModelGating() { applyEnabling(Enabling::ModelChosen); }

void TSDIAppForm::applyEnabling(Enabling moment)
{
    const bool rx40 = isRx40(DeviceModel);
    auto set = [](std::initializer_list<QWidget*> controls, bool on) {
        for (QWidget* w : controls)
            w->setEnabled(on);
    };
    switch (moment) {
    case Enabling::AtStart:
        // One-sided: the other control keeps its designed state.
        (rx40 ? static_cast<QWidget*>(CheckBox1) : ProgramBitBtn)->setEnabled(false);
        return;
    case Enabling::NoDevice:
        set({loadBtn, write, read, ProgramBitBtn, CheckBox1, CheckBox2}, false);
        return;
    case Enabling::Devices:
        set({loadBtn, write, read, CheckBox2}, true);
        [[fallthrough]];
    case Enabling::ModelChosen:
        // "Test" for the model tested on the fixture, "ComLoop" for the others.
        ProgramBitBtn->setEnabled(rx40);
        CheckBox1->setEnabled(!rx40);
        return;
    case Enabling::BridgeOn:
    case Enabling::BridgeOff: {
        // Back on, "Test" comes back whatever the model; the next discovery
        // pass applies the model again.
        const bool on = moment == Enabling::BridgeOff;
        set({loadBtn, read, ProgramBitBtn, write, ComboBox1, CheckBox2}, on);
        LogFile->setEnabled(on);
        for (QMenu* menu : {ComPort1, Device1, File1})
            menu->setEnabled(on);
        return;
    }
    case Enabling::SlotBusy:
    case Enabling::SlotIdle:
        // The button column as a whole: each control keeps its own state meanwhile.
        m_operationPanel->setEnabled(moment == Enabling::SlotIdle);
        return;
    }
}

void TSDIAppForm::showPathPanel(TStatusBar* bar, const std::string& prefix, const std::string& path)
{
    StatusText = prefix + path;
    if (StatusText.size() > 255) {
        // Keep the end of the path so the file name stays visible.
        const size_t keep = 255 - prefix.size() - 3;
        StatusText = prefix + "..." + path.substr(path.size() - keep);
    }
    bar->SetPanelText(QString::fromLocal8Bit(StatusText.c_str()));
}
