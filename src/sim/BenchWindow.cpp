/*
 * Builds the window from which a person runs the simulated bench: plugging boards, placing them in
 * fixtures, setting faults, and playing the equipment on a COM port. The bench holds the real
 * state; a control's handler writes to it, and Refresh reads it back into the widgets, either
 * through the bench's change callback or when a selection changes. While Refresh fills the
 * controls, m_refreshing and signal blockers keep their signals from being written back as edits.
 * Changes made on other threads are queued to the window's own thread. The bench is held by
 * reference and must outlive the window.
 */
#include "sim/BenchWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "sim/SimBench.h"

namespace varnel::sim {

// The upper limit for the opening size. QWidget sizes leave out the frame, so kFrameAllowance is
// taken off the screen height to keep the title bar and borders on the screen.
const QSize BenchWindow::kMostSize{1366, 768 - BenchWindow::kFrameAllowance};

namespace {

// One entry of the chip list: the text shown and the code that goes into the board's
// configuration.
struct ChipChoice {
    const char* name;
    FT_DEVICE code;
};
// The combo box shows these in this order, so the first is the default. ChipName relies on each
// text starting with the chip's name followed by a space.
const ChipChoice kChips[] = {
    {"FT232R (5)", FT_DEVICE_232R},   {"FT232BM (0)", FT_DEVICE_BM},     {"FT232AM (1)", FT_DEVICE_AM},
    {"FT100AX (2)", FT_DEVICE_100AX}, {"FT2232C (4)", FT_DEVICE_2232C}, {"Unknown (3)", FT_DEVICE_UNKNOWN},
    {"Unknown (9)", 9},
};

// The short name for the board table: the text up to the first space, so "FT232R (5)" becomes
// "FT232R". A code not in the list, 7 for example, is shown as "code 7".
QString ChipName(FT_DEVICE code)
{
    for (const ChipChoice& c : kChips)
        if (c.code == code)
            return QString::fromLatin1(c.name).section(' ', 0, 0);
    return QStringLiteral("code %1").arg(code);
}

// The position is the index into FixtureFaults::links and linkCombos, so the order here must match
// theirs. The arrows are not Latin-1, hence fromUtf8 where the names are shown.
const char* const kLinkNames[4] = {"Device DTR \u2192 COM DSR", "Device RTS \u2192 COM CTS", "COM RTS \u2192 device CTS",
                                   "COM DTR \u2192 device DSR"};

// Takes UTF-8 because some of the captions contain an arrow.
QCheckBox* Check(const char* text, QWidget* parent) { return new QCheckBox(QString::fromUtf8(text), parent); }

// A spin box for a fault counted in calls or bytes. QSpinBox shows its special text at the
// minimum, so -1, the value for no fault, reads "off". The value is set before the caller connects
// a handler, so building the box edits nothing.
QSpinBox* OffSpin(QWidget* parent, int max)
{
    auto* s = new QSpinBox(parent);
    s->setRange(-1, max);
    s->setSpecialValueText(QStringLiteral("off"));
    s->setValue(-1);
    return s;
}

}  // namespace

// The order matters: all groups are built first, then the bench callback is set, and the first
// Refresh comes last, since it touches widgets from every group.
BenchWindow::BenchWindow(Bench& bench, QWidget* parent) : QWidget(parent, Qt::Window), m_bench(bench)
{
    setWindowTitle(QStringLiteral("Simulated bench"));
    // The groups scroll: the window fits a 1366 x 768 screen beside the station.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    // The content follows the width of the view. With the horizontal bar switched off, anything
    // wider would be cut off out of reach.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto* content = new QWidget(scroll);
    auto* layout = new QVBoxLayout(content);
    BuildBoardsGroup(layout);
    BuildFixtureGroup(layout);
    BuildBoardFaultsGroup(layout);
    BuildPortsGroup(layout);
    layout->addStretch(1);
    scroll->setWidget(content);

    // Room for the vertical scroll bar is added to the content's own width, so that the bar does
    // not squeeze the groups when it appears.
    const QSize wanted = content->sizeHint() + QSize(scroll->verticalScrollBar()->sizeHint().width(), 0);
    QSize most = kMostSize;
    // boundedTo takes the smaller width and the smaller height separately, so a small screen
    // reduces kMostSize just where it has to.
    if (const QScreen* s = screen())
        most = most.boundedTo(s->availableGeometry().size() - QSize(0, kFrameAllowance));
    // Only the width is limited for good. The height may be pulled larger by the user, which shows
    // more groups without scrolling.
    setMaximumWidth(most.width());
    resize(wanted.boundedTo(most));

    // Polls what the equipment has received, twice a second. Refresh starts it when equipment is
    // attached and stops it when there is none.
    m_peerTimer = new QTimer(this);
    m_peerTimer->setInterval(500);
    connect(m_peerTimer, &QTimer::timeout, this, [this] { ShowPeerReceived(); });

    // A change made on another thread (a fixture slot) is shown from the
    // window's own thread.
    m_bench.SetOnChange([this] {
        // The callback runs on the thread that made the change, and Qt widgets may be touched only
        // from their own. The queued call has the window as its target, so Qt drops it if the
        // window is destroyed first.
        if (QThread::currentThread() == thread())
            Refresh();
        else
            QMetaObject::invokeMethod(this, &BenchWindow::Refresh, Qt::QueuedConnection);
    });
    Refresh();
}

// The callback captures this window, so it is removed before the widgets go; a later change would
// otherwise call into a destroyed object.
BenchWindow::~BenchWindow() { m_bench.SetOnChange(nullptr); }

// The bus as a table, the fields for a new board, and the buttons that act on the selected row.
// The fields start from the default EEPROM profile.
void BenchWindow::BuildBoardsGroup(QVBoxLayout* layout)
{
    auto* group = new QGroupBox(QStringLiteral("Boards on the USB bus"), this);
    auto* v = new QVBoxLayout(group);

    boardTable = new QTableWidget(0, 5, group);
    boardTable->setHorizontalHeaderLabels({"Id", "Chip", "Model", "Serial", "State"});
    boardTable->verticalHeader()->hide();
    // Whole rows, one at a time: SelectedBoard takes the first selected row, and the faults group
    // shows a single board.
    boardTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    boardTable->setSelectionMode(QAbstractItemView::SingleSelection);
    boardTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    boardTable->horizontalHeader()->setStretchLastSection(true);
    boardTable->setMinimumHeight(110);
    v->addWidget(boardTable);

    auto* form = new QGridLayout;
    chipCombo = new QComboBox(group);
    // The code is stored as item data, so PlugFromFields does not depend on the text or on the
    // position in the list.
    for (const ChipChoice& c : kChips)
        chipCombo->addItem(QString::fromLatin1(c.name), static_cast<uint>(c.code));
    modelCombo = new QComboBox(group);
    modelCombo->addItems({"RX-40", "RX-52 LT", "RX-52 HB"});
    const EepromContents def = EepromContents::DefaultProfile();
    manufacturerEdit = new QLineEdit(QString::fromStdString(def.manufacturer), group);
    manufacturerIdEdit = new QLineEdit(QString::fromStdString(def.manufacturerId), group);
    descriptionEdit = new QLineEdit(QString::fromStdString(def.description), group);
    serialEdit = new QLineEdit(QString::fromStdString(def.serialNumber), group);
    vidEdit = new QLineEdit(QStringLiteral("0403"), group);
    pidEdit = new QLineEdit(QStringLiteral("6001"), group);
    // One character less than the D2XX buffer, which leaves space for the terminating zero.
    for (QLineEdit* e : {manufacturerEdit, manufacturerIdEdit, descriptionEdit, serialEdit})
        e->setMaxLength(FT_TEXT_BUFFER_SIZE - 1);
    for (QLineEdit* e : {vidEdit, pidEdit}) {
        // The mask admits four hexadecimal digits; PlugFromFields reads the text in base 16.
        e->setInputMask(QStringLiteral("HHHH"));
        e->setMaximumWidth(60);
    }
    echoCheck = Check("Echo firmware", group);
    int r = 0;
    form->addWidget(new QLabel(QStringLiteral("Chip:"), group), r, 0);
    form->addWidget(chipCombo, r, 1);
    form->addWidget(new QLabel(QStringLiteral("Model:"), group), r, 2);
    form->addWidget(modelCombo, r++, 3);
    form->addWidget(new QLabel(QStringLiteral("Manufacturer:"), group), r, 0);
    form->addWidget(manufacturerEdit, r, 1);
    form->addWidget(new QLabel(QStringLiteral("Manuf. ID:"), group), r, 2);
    form->addWidget(manufacturerIdEdit, r++, 3);
    form->addWidget(new QLabel(QStringLiteral("Description:"), group), r, 0);
    form->addWidget(descriptionEdit, r, 1);
    form->addWidget(new QLabel(QStringLiteral("Serial:"), group), r, 2);
    form->addWidget(serialEdit, r++, 3);
    form->addWidget(new QLabel(QStringLiteral("VID:"), group), r, 0);
    form->addWidget(vidEdit, r, 1);
    form->addWidget(new QLabel(QStringLiteral("PID:"), group), r, 2);
    form->addWidget(pidEdit, r++, 3);
    form->addWidget(echoCheck, r++, 0, 1, 2);
    v->addLayout(form);

    auto* buttons = new QHBoxLayout;
    auto* plug = new QPushButton(QStringLiteral("Plug board"), group);
    auto* unplug = new QPushButton(QStringLiteral("Unplug selected"), group);
    auto* toFixture = new QPushButton(QStringLiteral("Put selected in fixture"), group);
    buttons->addWidget(plug);
    buttons->addWidget(unplug);
    buttons->addWidget(toFixture);
    v->addLayout(buttons);
    connect(plug, &QPushButton::clicked, this, [this] { PlugFromFields(); });
    connect(unplug, &QPushButton::clicked, this, [this] {
        // The id is 0 when no row is selected. The table lists unplugged boards too, hence the
        // second test.
        if (int id = SelectedBoard(); id && m_bench.BoardSnapshot(id).plugged)
            m_bench.Unplug(id);
    });
    connect(toFixture, &QPushButton::clicked, this, [this] {
        const int fixture = SelectedFixture();
        if (int id = SelectedBoard()) {
            const int port = m_bench.FixturePort(fixture);
            // Keeps the fixture's port if it has one. Otherwise fixture index 0 gets COM1, index 1
            // gets COM2 and so on, so that fixtures do not start out on the same port.
            m_bench.PlaceInFixture(id, port > 0 ? port : fixture + 1, fixture);
        }
    });
    // The faults group shows the selected board, so a new selection needs a refresh. Refresh
    // blocks the table's signals while it selects the row again itself.
    connect(boardTable, &QTableWidget::itemSelectionChanged, this, [this] { Refresh(); });

    listFailsCheck = Check("Device list fails (FT_CreateDeviceInfoList)", group);
    v->addWidget(listFailsCheck);
    // This handler has no m_refreshing test; it relies on Refresh blocking the box while setting
    // it.
    connect(listFailsCheck, &QCheckBox::toggled, this,
            [this](bool on) { m_bench.SetCreateDeviceInfoListFails(on); });
    layout->addWidget(group);
}

// The fixture list and picker, the board and port of the chosen fixture, and its wiring faults.
// The controls below the picker act on the fixture that SelectedFixture gives.
void BenchWindow::BuildFixtureGroup(QVBoxLayout* layout)
{
    auto* group = new QGroupBox(QStringLiteral("Test fixture"), this);
    auto* v = new QVBoxLayout(group);

    // List and picker share one widget so that they can be hidden together when there is a single
    // fixture. SelectedFixture then gives index 0.
    fixturesBox = new QWidget(group);
    auto* fv = new QVBoxLayout(fixturesBox);
    fv->setContentsMargins(0, 0, 0, 0);
    fixtureTable = new QTableWidget(0, 3, fixturesBox);
    fixtureTable->setHorizontalHeaderLabels({"Fixture", "Board", "COM port"});
    fixtureTable->verticalHeader()->hide();
    fixtureTable->setSelectionMode(QAbstractItemView::NoSelection);
    fixtureTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fixtureTable->horizontalHeader()->setStretchLastSection(true);
    fixtureTable->setMaximumHeight(150);
    fv->addWidget(fixtureTable);
    auto* pick = new QHBoxLayout;
    fixtureCombo = new QComboBox(fixturesBox);
    pick->addWidget(new QLabel(QStringLiteral("Fixture:"), fixturesBox));
    pick->addWidget(fixtureCombo, 1);
    fv->addLayout(pick);
    connect(fixtureCombo, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    v->addWidget(fixturesBox);
    fixturesBox->setVisible(m_bench.FixtureCount() > 1);  // before the window takes its size

    auto* g = new QGridLayout;
    v->addLayout(g);
    fixtureBoardCombo = new QComboBox(group);
    fixturePortCombo = new QComboBox(group);
    // Filled before the handler is connected: the first item added moves the current index from -1
    // to 0, which would otherwise count as a choice. The item data is the port number.
    for (int i = 1; i <= 16; ++i)
        fixturePortCombo->addItem(QStringLiteral("COM%1").arg(i), i);
    g->addWidget(new QLabel(QStringLiteral("Board:"), group), 0, 0);
    g->addWidget(fixtureBoardCombo, 0, 1);
    g->addWidget(new QLabel(QStringLiteral("COM port:"), group), 0, 2);
    g->addWidget(fixturePortCombo, 0, 3);
    // Either combo box sends both values, since a placement is board and port together. "none"
    // carries -1 as its board id.
    auto place = [this] {
        if (m_refreshing)
            return;
        m_bench.PlaceInFixture(fixtureBoardCombo->currentData().toInt(), fixturePortCombo->currentData().toInt(),
                               SelectedFixture());
    };
    connect(fixtureBoardCombo, &QComboBox::currentIndexChanged, this, place);
    connect(fixturePortCombo, &QComboBox::currentIndexChanged, this, place);

    for (int i = 0; i < 4; ++i) {
        linkCombos[i] = new QComboBox(group);
        // The position of each text is cast to LinkFault in the handler and back again in Refresh,
        // so the texts must stay in the order of that enumeration.
        linkCombos[i]->addItems(
            {"follows", "stuck active", "open", "slow (80 ms)", "late (40 ms)", "bounces (16 ms)"});
        // Two links to a row, each with a label and a box: i = 3 gives row 2, columns 2 and 3.
        g->addWidget(new QLabel(QString::fromUtf8(kLinkNames[i]), group), 1 + i / 2, (i % 2) * 2);
        g->addWidget(linkCombos[i], 1 + i / 2, (i % 2) * 2 + 1);
        // `i` is captured by value because the handler runs long after the loop has ended.
        connect(linkCombos[i], &QComboBox::currentIndexChanged, this, [this, i](int index) {
            EditFixture([&](FixtureFaults& f) { f.links[static_cast<std::size_t>(i)] = static_cast<LinkFault>(index); });
        });
    }
    portToDeviceMissingCheck = Check("COM transmit \u2192 device receive cut", group);
    deviceToPortMissingCheck = Check("Device transmit \u2192 COM receive cut", group);
    g->addWidget(portToDeviceMissingCheck, 3, 0, 1, 2);
    g->addWidget(deviceToPortMissingCheck, 3, 2, 1, 2);
    connect(portToDeviceMissingCheck, &QCheckBox::toggled, this,
            [this](bool on) { EditFixture([&](FixtureFaults& f) { f.portToDeviceMissing = on; }); });
    connect(deviceToPortMissingCheck, &QCheckBox::toggled, this,
            [this](bool on) { EditFixture([&](FixtureFaults& f) { f.deviceToPortMissing = on; }); });
    changeByteSpin = OffSpin(group, 1000000);
    dropAfterSpin = OffSpin(group, 1000000);
    g->addWidget(new QLabel(QStringLiteral("Change byte no.:"), group), 4, 0);
    g->addWidget(changeByteSpin, 4, 1);
    g->addWidget(new QLabel(QStringLiteral("Drop after bytes:"), group), 4, 2);
    g->addWidget(dropAfterSpin, 4, 3);
    connect(changeByteSpin, &QSpinBox::valueChanged, this,
            [this](int v) { EditFixture([&](FixtureFaults& f) { f.changeByteAt = v; }); });
    connect(dropAfterSpin, &QSpinBox::valueChanged, this,
            [this](int v) { EditFixture([&](FixtureFaults& f) { f.dropAfterBytes = v; }); });
    layout->addWidget(group);
}

// Controls for the board selected in the table. They hold nothing for other boards; Refresh loads
// them anew when the selection changes.
void BenchWindow::BuildBoardFaultsGroup(QVBoxLayout* layout)
{
    auto* group = new QGroupBox(QStringLiteral("Faults of the selected board"), this);
    auto* g = new QGridLayout(group);
    heldElsewhereCheck = Check("Held open by another program", group);
    eeReadFailsCheck = Check("EEPROM read fails", group);
    eeProgramFailsCheck = Check("EEPROM program fails", group);
    deviceInfoFailsCheck = Check("Device info fails", group);
    g->addWidget(heldElsewhereCheck, 0, 0);
    g->addWidget(deviceInfoFailsCheck, 0, 1);
    g->addWidget(eeReadFailsCheck, 1, 0);
    g->addWidget(eeProgramFailsCheck, 1, 1);
    // Ties a box to one flag of BoardFaults through a member pointer, so each fault needs a single
    // line below. Refresh does not block these boxes, so the m_refreshing test is what stops
    // loading from counting as an edit.
    auto bind = [this](QCheckBox* box, bool BoardFaults::*field) {
        connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
            if (int id = SelectedBoard(); id && !m_refreshing)
                m_bench.EditFaults(id, [&](BoardFaults& f) { f.*field = on; });
        });
    };
    bind(heldElsewhereCheck, &BoardFaults::heldElsewhere);
    bind(eeReadFailsCheck, &BoardFaults::eeReadFails);
    bind(eeProgramFailsCheck, &BoardFaults::eeProgramFails);
    bind(deviceInfoFailsCheck, &BoardFaults::getDeviceInfoFails);

    unplugAfterOpsSpin = OffSpin(group, 100000);
    g->addWidget(new QLabel(QStringLiteral("Unplug after calls:"), group), 2, 0);
    g->addWidget(unplugAfterOpsSpin, 2, 1);
    // Refresh sets this box without a blocker, and the guard drops the change. A change by the
    // user with no board selected has nowhere to go and is dropped too.
    connect(unplugAfterOpsSpin, &QSpinBox::valueChanged, this, [this](int v) {
        if (int id = SelectedBoard(); id && !m_refreshing)
            m_bench.EditFaults(id, [&](BoardFaults& f) { f.unplugAfterOps = v; });
    });
    unplugInSecondsSpin = new QSpinBox(group);
    unplugInSecondsSpin->setRange(0, 3600);
    unplugInSecondsSpin->setValue(5);
    unplugInSecondsSpin->setSuffix(QStringLiteral(" s"));
    auto* unplugLater = new QPushButton(QStringLiteral("Unplug in"), group);
    auto* row = new QHBoxLayout;
    row->addWidget(unplugLater);
    row->addWidget(unplugInSecondsSpin);
    g->addLayout(row, 3, 0, 1, 2);
    connect(unplugLater, &QPushButton::clicked, this, [this] {
        if (int id = SelectedBoard(); id && m_bench.BoardSnapshot(id).plugged) {
            // The fault takes a moment on the bench's clock, not a delay: at 12000 ms with 5 s
            // chosen it is 17000. The time is read at the click, so changing the seconds later
            // does not move a planned unplug.
            const std::int64_t at = m_bench.NowMs() + unplugInSecondsSpin->value() * 1000;
            m_bench.EditFaults(id, [&](BoardFaults& f) { f.unplugAtMs = at; });
        }
        Refresh();
    });
    layout->addWidget(group);
}

// The upper row shows and edits the port picked in portCombo; the rows below run the simulated
// equipment, which may sit on a different port.
void BenchWindow::BuildPortsGroup(QVBoxLayout* layout)
{
    auto* group = new QGroupBox(QStringLiteral("COM ports"), this);
    auto* g = new QGridLayout(group);
    portCombo = new QComboBox(group);
    for (int i = 1; i <= 16; ++i)
        portCombo->addItem(QStringLiteral("COM%1").arg(i), i);
    portMissingCheck = Check("Does not exist", group);
    portHeldCheck = Check("Held by another program", group);
    g->addWidget(portCombo, 0, 0);
    g->addWidget(portMissingCheck, 0, 1);
    g->addWidget(portHeldCheck, 0, 2);
    connect(portCombo, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    // The box says the port is missing while the bench stores that it exists, so the value is
    // turned round here and again in Refresh.
    connect(portMissingCheck, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing)
            m_bench.SetPortExists(portCombo->currentData().toInt(), !on);
    });
    connect(portHeldCheck, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_refreshing)
            m_bench.SetPortHeldElsewhere(portCombo->currentData().toInt(), on);
    });

    // Equipment on a COM port, for the bridge.
    peerPortCombo = new QComboBox(group);
    peerPortCombo->addItem(QStringLiteral("none"), 0);
    for (int i = 1; i <= 16; ++i)
        peerPortCombo->addItem(QStringLiteral("COM%1").arg(i), i);
    peerBaudCombo = new QComboBox(group);
    for (int b : {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200})
        peerBaudCombo->addItem(QString::number(b), b);
    // Selects the last rate in the list, 115200. This happens before the handler is connected, so
    // it attaches nothing.
    peerBaudCombo->setCurrentIndex(peerBaudCombo->count() - 1);
    g->addWidget(new QLabel(QStringLiteral("Equipment on:"), group), 1, 0);
    g->addWidget(peerPortCombo, 1, 1);
    g->addWidget(peerBaudCombo, 1, 2);
    // Runs for a change of port or of rate, so picking another rate attaches the equipment again
    // with it. The "none" item carries 0, which detaches.
    auto attach = [this] {
        if (m_refreshing)
            return;
        const int port = peerPortCombo->currentData().toInt();
        if (port == 0)
            m_bench.DetachPeer();
        else
            m_bench.AttachPeer(port, static_cast<DWORD>(peerBaudCombo->currentData().toInt()));
    };
    connect(peerPortCombo, &QComboBox::currentIndexChanged, this, attach);
    connect(peerBaudCombo, &QComboBox::currentIndexChanged, this, attach);
    peerSendEdit = new QLineEdit(group);
    peerSendEdit->setPlaceholderText(QStringLiteral("text the equipment sends"));
    auto* send = new QPushButton(QStringLiteral("Send"), group);
    g->addWidget(peerSendEdit, 2, 0, 1, 2);
    g->addWidget(send, 2, 2);
    // Latin-1 gives one byte for each character. No line end is added, so the equipment sends just
    // what was typed.
    connect(send, &QPushButton::clicked, this, [this] {
        const QByteArray text = peerSendEdit->text().toLatin1();
        m_bench.PeerSend(std::vector<std::uint8_t>(text.begin(), text.end()));
    });
    peerReceivedLabel = new QLabel(group);
    peerReceivedLabel->setTextFormat(Qt::PlainText);
    // Received bytes need not hold a space: the label takes the width it is
    // given and shows the newest bytes that fit, never widening the window.
    peerReceivedLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The label's text depends on its width, so eventFilter listens for its resize events and fits
    // the text again.
    peerReceivedLabel->installEventFilter(this);
    g->addWidget(new QLabel(QStringLiteral("Received:"), group), 3, 0);
    g->addWidget(peerReceivedLabel, 3, 1, 1, 2);
    layout->addWidget(group);
}

// The way the wiring fault controls reach the bench. Edits that come from Refresh loading those
// controls are dropped here, so their handlers need no test of their own.
void BenchWindow::EditFixture(const std::function<void(FixtureFaults&)>& edit)
{
    if (!m_refreshing)
        m_bench.EditFixture(SelectedFixture(), edit);
}

// The index is -1 while the combo box is still empty, and may be too high when fixtures were taken
// away; both are brought into range. It relies on the bench having at least one fixture, since
// clamp needs a valid range.
int BenchWindow::SelectedFixture() const
{
    const int count = m_bench.FixtureCount();
    return std::clamp(fixtureCombo->currentIndex(), 0, count - 1);
}

// Gives 0 for no selection, which no board uses because ids start at 1. The id comes from the
// item's data, so it does not depend on the row order or the shown text.
int BenchWindow::SelectedBoard() const
{
    const auto rows = boardTable->selectionModel() ? boardTable->selectionModel()->selectedRows() : QModelIndexList{};
    if (rows.isEmpty())
        return 0;
    const QTableWidgetItem* item = boardTable->item(rows.first().row(), 0);
    return item ? item->data(Qt::UserRole).toInt() : 0;
}

// Makes a board from the fields and returns its id. The texts are turned into Latin-1, one byte
// for each character, so the field limits also hold for the stored bytes.
int BenchWindow::PlugFromFields()
{
    BoardConfig cfg;
    cfg.chipType = static_cast<FT_DEVICE>(chipCombo->currentData().toUInt());
    cfg.model = modelCombo->currentText().toStdString();
    cfg.eeprom.manufacturer = manufacturerEdit->text().toLatin1().toStdString();
    cfg.eeprom.manufacturerId = manufacturerIdEdit->text().toLatin1().toStdString();
    cfg.eeprom.description = descriptionEdit->text().toLatin1().toStdString();
    cfg.eeprom.serialNumber = serialEdit->text().toLatin1().toStdString();
    bool ok = false;
    // A field that does not parse leaves the ID that BoardConfig started with. "0403" is read as
    // hexadecimal 0x0403.
    if (const uint vid = vidEdit->text().toUInt(&ok, 16); ok)
        cfg.eeprom.data.VendorId = static_cast<WORD>(vid);
    if (const uint pid = pidEdit->text().toUInt(&ok, 16); ok)
        cfg.eeprom.data.ProductId = static_cast<WORD>(pid);
    cfg.echoFirmware = echoCheck->isChecked();
    return m_bench.Plug(cfg);
}

// Builds the full text and keeps it in m_peerReceivedText, so that a resize can fit it again
// without asking the bench.
void BenchWindow::ShowPeerReceived()
{
    const auto bytes = m_bench.PeerReceived();
    QString text;
    // The last bytes only, printable as they are, the rest as hex.
    const std::size_t from = bytes.size() > 200 ? bytes.size() - 200 : 0;
    // The start keeps the text short however long the run was: with 250 bytes received it begins
    // at index 50 and shows the last 200.
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const std::uint8_t b = bytes[i];
        // 0x41 appears as "A" and 0x0D as "<0d>". Two digits with a leading zero keep neighbouring
        // values apart.
        text += b >= 0x20 && b < 0x7F ? QString(QChar(b)) : QStringLiteral("<%1>").arg(b, 2, 16, QChar('0'));
    }
    // The two spaces are the mark at which ShowPeerReceivedText splits the count from the bytes.
    // The bytes go in last, so a percent sign among them is not taken for a place to fill.
    m_peerReceivedText = QStringLiteral("%1 bytes  %2").arg(bytes.size()).arg(text);
    ShowPeerReceivedText();
}

void BenchWindow::ShowPeerReceivedText()
{
    if (!peerReceivedLabel->isVisible()) {  // no width yet; the first resize elides it
        peerReceivedLabel->setText(m_peerReceivedText);
        return;
    }
    // From "250 bytes  ABC" this takes "250 bytes" and puts the separator back. The count is then
    // always shown in full and just the bytes are shortened.
    const QString count = m_peerReceivedText.section(QStringLiteral("  "), 0, 0) + QStringLiteral("  ");
    const QString bytes = m_peerReceivedText.mid(count.size());
    const QFontMetrics fm = peerReceivedLabel->fontMetrics();
    // Never below 0, as a narrow label may not even hold the count.
    const int room = std::max(0, peerReceivedLabel->contentsRect().width() - fm.horizontalAdvance(count));
    // ElideLeft cuts at the front, so the newest bytes stay in sight. An empty text is handled
    // apart, because the count would still consist of the two spaces.
    peerReceivedLabel->setText(m_peerReceivedText.isEmpty() ? QString()
                                                            : count + fm.elidedText(bytes, Qt::ElideLeft, room));
}

// Passes the event on in each case, so the label still handles its own resize.
bool BenchWindow::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == peerReceivedLabel && e->type() == QEvent::Resize)
        ShowPeerReceivedText();
    return QWidget::eventFilter(watched, e);
}

// Fills the fixture list and the picker. Refresh calls it before reading SelectedFixture, because
// the picker's index may change here.
void BenchWindow::RefreshFixtures()
{
    const int count = m_bench.FixtureCount();
    fixturesBox->setVisible(count > 1);
    {
        // Clearing and filling the box changes its index several times; the blocker keeps those
        // steps from being announced as choices.
        const QSignalBlocker block(fixtureCombo);
        // Read before clear(), which resets the index to -1.
        const int was = fixtureCombo->currentIndex();
        if (fixtureCombo->count() != count) {
            fixtureCombo->clear();
            for (int i = 1; i <= count; ++i)
                fixtureCombo->addItem(QStringLiteral("Fixture %1").arg(i), i - 1);
        }
        // Keeps the choice where it can. If index 3 was chosen and two fixtures remain, it becomes
        // 1.
        fixtureCombo->setCurrentIndex(std::clamp(was, 0, count - 1));
    }
    fixtureTable->setRowCount(count);
    for (int i = 0; i < count; ++i) {
        const int board = m_bench.FixtureBoard(i), port = m_bench.FixturePort(i);
        QString boardText = QStringLiteral("none");
        if (board > 0) {
            const BoardState b = m_bench.BoardSnapshot(board);
            boardText = QStringLiteral("Board %1 (%2) at %3%4")
                            .arg(board)
                            .arg(QString::fromStdString(b.config.model), QString::fromStdString(b.location),
                                 b.plugged ? QString() : QStringLiteral(", unplugged"));
        }
        const QString cells[3] = {QString::number(i + 1), boardText,
                                  port > 0 ? QStringLiteral("COM%1").arg(port) : QStringLiteral("none")};
        // The table takes ownership of each item and deletes the one it replaces, so nothing has
        // to be freed on a refresh.
        for (int c = 0; c < 3; ++c)
            fixtureTable->setItem(i, c, new QTableWidgetItem(cells[c]));
    }
    fixtureTable->resizeColumnsToContents();
}

// Reads the bench and loads every group from it. Setting a control can fire a handler that leads
// back here, so a nested call returns at once. The flag must be cleared on each way out, or later
// refreshes and guarded edits would stop working.
void BenchWindow::Refresh()
{
    if (m_refreshing)
        return;
    m_refreshing = true;
    // Taken before the table is filled again, as the items that carry the ids are replaced below.
    const int selected = SelectedBoard();
    const int fixtures = m_bench.FixtureCount();
    RefreshFixtures();
    // Read after RefreshFixtures, which may have moved the index into the new range.
    const int fixture = SelectedFixture();

    // Boards: every board the bench has seen, unplugged ones too.
    const std::vector<int> ids = m_bench.AllBoards();
    {
        // Covers the selectRow call below, so that selecting the same board again is not reported
        // as a new choice by the user.
        const QSignalBlocker block(boardTable);
        boardTable->setRowCount(static_cast<int>(ids.size()));
        int row = 0;
        for (int id : ids) {
            const BoardState b = m_bench.BoardSnapshot(id);
            QString state = !b.plugged ? QStringLiteral("unplugged") : b.open ? QStringLiteral("open") : QStringLiteral("plugged");
            // Goes through the fixtures to find the ones that hold this board. The fixture's
            // number is left out when there is just one.
            for (int i = 0; i < fixtures; ++i)
                if (m_bench.FixtureBoard(i) == id)
                    state += fixtures == 1
                                 ? QStringLiteral(", in fixture on COM%1").arg(m_bench.FixturePort(i))
                                 : QStringLiteral(", in fixture %1 on COM%2").arg(i + 1).arg(m_bench.FixturePort(i));
            if (b.plugged && b.faults.unplugAtMs >= 0)
                state += QStringLiteral(", unplug at %1 s").arg((b.faults.unplugAtMs - m_bench.NowMs()) / 1000.0, 0, 'f', 1);
            const QString cells[5] = {QString::number(id), ChipName(b.config.chipType),
                                      QString::fromStdString(b.config.model),
                                      QString::fromLatin1(b.config.eeprom.serialNumber.c_str()), state};
            for (int c = 0; c < 5; ++c) {
                auto* item = new QTableWidgetItem(cells[c]);
                // SelectedBoard reads the id from column 0; the other cells carry it as well.
                item->setData(Qt::UserRole, id);
                boardTable->setItem(row, c, item);
            }
            if (id == selected)
                boardTable->selectRow(row);
            ++row;
        }
        boardTable->resizeColumnsToContents();
    }

    {
        const QSignalBlocker block(fixtureBoardCombo);
        fixtureBoardCombo->clear();
        fixtureBoardCombo->addItem(QStringLiteral("none"), -1);
        for (int id : m_bench.PluggedBoards())
            fixtureBoardCombo->addItem(QStringLiteral("Board %1 (%2)").arg(id).arg(
                                           QString::fromStdString(m_bench.BoardSnapshot(id).config.model)),
                                       id);
        // The list offers plugged boards only, so a fixture whose board is unplugged, like an
        // empty one, is not found and shows "none".
        const int at = fixtureBoardCombo->findData(m_bench.FixtureBoard(fixture));
        fixtureBoardCombo->setCurrentIndex(at >= 0 ? at : 0);
    }
    {
        const QSignalBlocker block(fixturePortCombo);
        const int at = fixturePortCombo->findData(m_bench.FixturePort(fixture));
        fixturePortCombo->setCurrentIndex(at >= 0 ? at : 0);
    }
    const FixtureFaults f = m_bench.FixtureSnapshot(fixture);
    for (int i = 0; i < 4; ++i) {
        const QSignalBlocker block(linkCombos[i]);
        linkCombos[i]->setCurrentIndex(static_cast<int>(f.links[static_cast<std::size_t>(i)]));
    }
    {
        // EditFixture would drop the fixture edits anyway, but the handler of listFailsCheck
        // writes straight to the bench, so its blocker is needed.
        const QSignalBlocker b1(portToDeviceMissingCheck), b2(deviceToPortMissingCheck), b3(changeByteSpin),
            b4(dropAfterSpin), b5(listFailsCheck);
        portToDeviceMissingCheck->setChecked(f.portToDeviceMissing);
        deviceToPortMissingCheck->setChecked(f.deviceToPortMissing);
        changeByteSpin->setValue(f.changeByteAt);
        dropAfterSpin->setValue(f.dropAfterBytes);
        listFailsCheck->setChecked(m_bench.CreateDeviceInfoListFailing());
    }

    // Asked again after the table was filled, so the faults shown belong to the row now selected;
    // 0 disables the controls.
    const int board = SelectedBoard();
    for (QWidget* w : std::initializer_list<QWidget*>{heldElsewhereCheck, eeReadFailsCheck, eeProgramFailsCheck,
                                                      deviceInfoFailsCheck, unplugAfterOpsSpin})
        w->setEnabled(board != 0);
    if (board) {
        const BoardFaults bf = m_bench.BoardSnapshot(board).faults;
        heldElsewhereCheck->setChecked(bf.heldElsewhere);
        eeReadFailsCheck->setChecked(bf.eeReadFails);
        eeProgramFailsCheck->setChecked(bf.eeProgramFails);
        deviceInfoFailsCheck->setChecked(bf.getDeviceInfoFails);
        unplugAfterOpsSpin->setValue(bf.unplugAfterOps);
    }

    // These two boxes are set without blockers; their handlers test m_refreshing, which is still
    // true here.
    const PortState p = m_bench.PortSnapshot(portCombo->currentData().toInt());
    portMissingCheck->setChecked(!p.exists);
    portHeldCheck->setChecked(p.heldElsewhere);

    {
        const QSignalBlocker b1(peerPortCombo);
        // findData gives -1 for a port that is not in the list, and max turns that into item 0,
        // "none".
        peerPortCombo->setCurrentIndex(std::max(0, peerPortCombo->findData(m_bench.PeerPort())));
    }
    if (m_bench.PeerPort() != 0) {
        ShowPeerReceived();
        // Starting a running timer begins its interval again, so the next poll comes a full 500 ms
        // after the text was brought up to date here.
        m_peerTimer->start();
    } else {
        m_peerTimer->stop();
        // The kept text goes as well as the label's, since a later resize would otherwise bring
        // the old bytes back.
        m_peerReceivedText.clear();
        peerReceivedLabel->clear();
    }
    m_refreshing = false;
}

}  // namespace varnel::sim
