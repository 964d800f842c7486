/*
 * Shows the fixture slots of a station as a grid of panels, each with a strip of twelve check
 * boxes, a verdict and a log. A panel runs no test itself: its button or the Return key emits a
 * signal, and progress comes back through Started, then Line for each message, then Finished. The
 * log gathers the lines of successive runs, while strip and verdict show the latest test or
 * programming run. Strip colours are kept in the labels' own palettes and read back from there.
 */
#include "app/SlotPanels.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "slot/SlotProgress.h"

namespace {

// The twelve checks in the order the test runs them.
const char* const kChecks[12] = {
    "Activate DTR",   "Deactivate DTR", "Activate RTS",      "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS", "Activate DSR",      "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud", "Rx at 115200 Baud", "Tx at 115200 Baud",
};

// Grey of a strip box whose check has no result in the current run.
const QColor kNotRun(0x80, 0x80, 0x80);

// Works through the palette, so the background shows only on labels with autoFillBackground set,
// as the strip boxes and the verdict have. Text falls back to black unless a colour is passed.
void Paint(QLabel* label, const QColor& background, const QColor& text = Qt::black)
{
    QPalette p = label->palette();
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, text);
    label->setPalette(p);
}

}  // namespace

// The order matters: ShowMapping, Seated, SetStep and SetVerdict write straight into labels, so
// each is called only after its label exists.
SlotPanel::SlotPanel(const SlotMapping& mapping, QWidget* parent) : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    // A QFrame takes no focus by default; without this, keyPressEvent and the focus frame would
    // not work for the panel itself.
    setFocusPolicy(Qt::StrongFocus);
    setLineWidth(2);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(2);

    auto* head = new QHBoxLayout;
    m_name = new QLabel(QStringLiteral("Slot %1").arg(mapping.number), this);
    QFont bold = m_name->font();
    bold.setBold(true);
    m_name->setFont(bold);
    m_where = new QLabel(this);
    ShowMapping(mapping);
    head->addWidget(m_name);
    head->addWidget(m_where, 1);
    layout->addLayout(head);

    m_serial = new QLabel(this);
    // Plain text keeps a serial that happens to look like markup, such as "<b>1", from being
    // rendered as rich text.
    m_serial->setTextFormat(Qt::PlainText);
    layout->addWidget(m_serial);
    Seated(QString());

    m_check = new QLabel(this);
    m_check->setTextFormat(Qt::PlainText);
    layout->addWidget(m_check);

    auto* strip = new QHBoxLayout;
    strip->setSpacing(2);
    for (const char* check : kChecks) {
        auto* box = new QLabel(this);
        box->setAutoFillBackground(true);
        box->setFixedHeight(10);
        box->setMinimumWidth(10);
        box->setToolTip(QString::fromLatin1(check));
        m_strip.push_back(box);
        strip->addWidget(box, 1);
    }
    layout->addLayout(strip);

    auto* bottom = new QHBoxLayout;
    m_verdict = new QLabel(this);
    m_verdict->setAlignment(Qt::AlignCenter);
    m_verdict->setAutoFillBackground(true);
    QFont big = m_verdict->font();
    big.setBold(true);
    big.setPixelSize(24);
    m_verdict->setFont(big);
    m_verdict->setMinimumHeight(34);
    bottom->addWidget(m_verdict, 1);
    auto* buttons = new QVBoxLayout;
    m_test = new QPushButton(QStringLiteral("Test"), this);
    m_logButton = new QPushButton(QStringLiteral("Log"), this);
    buttons->addWidget(m_test);
    buttons->addWidget(m_logButton);
    bottom->addLayout(buttons);
    layout->addLayout(bottom);

    connect(m_test, &QPushButton::clicked, this, &SlotPanel::testClicked);
    connect(m_logButton, &QPushButton::clicked, this, &SlotPanel::ShowLog);
    for (int i = 0; i < 12; ++i)
        SetStep(i, kNotRun);
    SetVerdict(QStringLiteral("READY"), QColor(0xD0, 0xD0, 0xD0));
}

// Joins port, place and model with double spaces: a shared slot on COM3 without a location reads
// "COM3  not placed  ", then its model and "  shared".
void SlotPanel::ShowMapping(const SlotMapping& mapping)
{
    const std::string place = mapping.location.empty() ? "not placed" : mapping.location;
    m_where->setText(QString::fromStdString(mapping.comPort + "  " + place + "  " + mapping.model +
                                            (mapping.shared ? "  shared" : "")));
}

// An empty serial shows as "-". The prefix "Serial: " is eight characters long, which Serial()
// relies on.
void SlotPanel::Seated(const QString& serial)
{
    m_serial->setText(QStringLiteral("Serial: ") + (serial.isEmpty() ? QStringLiteral("-") : serial));
}

void SlotPanel::Started(SlotOperation operation)
{
    m_lineInRun = 0;
    m_test->setEnabled(false);
    // A read-back blocks the button but leaves the last verdict, strip and check text standing;
    // Finished makes the same exception.
    if (operation == SlotOperation::Read)
        return;
    for (int i = 0; i < 12; ++i)
        SetStep(i, kNotRun);
    m_check->clear();
    // An empty line sets this run apart from earlier ones, as the log is not cleared.
    m_log << QString();
    SetVerdict(operation == SlotOperation::Test ? QStringLiteral("TESTING") : QStringLiteral("PROGRAMMING"),
               QColor(0x40, 0x40, 0x40));
    // SetVerdict has just painted black text, unreadable on this dark grey, so the label is
    // painted again with white.
    Paint(m_verdict, QColor(0x40, 0x40, 0x40), Qt::white);
}

// Logs the line and shows it as the current check. A box changes only when the whole text matches:
// "Activate DTR... OK" turns box 0 lime, "Activate DTR... ERROR" turns it red, and other lines
// leave the strip alone.
void SlotPanel::Line(const QString& text)
{
    m_log << text;
    m_check->setText(text);
    for (int i = 0; i < 12; ++i) {
        const QString name = QString::fromLatin1(kChecks[i]);
        if (text == name + QStringLiteral("... OK"))
            SetStep(i, BannerColor::Lime);
        else if (text == name + QStringLiteral("... ERROR"))
            SetStep(i, BannerColor::Red);
    }
    ++m_lineInRun;
}

void SlotPanel::Finished(const SlotOutcome& out)
{
    m_test->setEnabled(true);
    // The programmed serial is shown first; a serial read from the board, when there is one,
    // replaces it below.
    if (out.operation == SlotOperation::Program && !out.program.serial.empty())
        Seated(QString::fromLocal8Bit(out.program.serial.c_str()));
    if (out.operation == SlotOperation::Read)
        return;
    if (out.board.serialNumber)
        Seated(QString::fromLocal8Bit(out.board.serialNumber->c_str()));
    // Repaints from the recorded steps, so the strip agrees with the outcome whatever the lines
    // said. Steps are matched to boxes by position; with fewer than twelve, the remaining boxes
    // keep their colour.
    for (std::size_t i = 0; i < out.steps.size() && i < 12; ++i)
        SetStep(static_cast<int>(i), out.steps[i].ok ? BannerColor::Lime : BannerColor::Red);
    const QString banner = QString::fromLocal8Bit(out.banner.c_str());
    m_log << banner;
    switch (out.outcome) {
    case Outcome::Pass: SetVerdict(QStringLiteral("PASS"), BannerColor::Lime); break;
    case Outcome::Fail: {
        SetVerdict(QStringLiteral("FAIL"), BannerColor::Red);
        // Names the first failed check, since later lines may have replaced it in the label. If no
        // step failed, the last line stays.
        const auto step = std::find_if(out.steps.begin(), out.steps.end(), [](const StepResult& s) { return !s.ok; });
        if (step != out.steps.end())
            m_check->setText(QString::fromStdString(step->name) + QStringLiteral("... ERROR"));
        break;
    }
    case Outcome::Error:
        SetVerdict(QStringLiteral("ERROR"), BannerColor::Yellow);
        m_check->setText(banner);
        break;
    }
}

void SlotPanel::SetVerdict(const QString& text, const QColor& background)
{
    m_verdict->setText(text);
    Paint(m_verdict, background);
}

// The step must be 0 to 11; the index is not checked.
void SlotPanel::SetStep(int step, const QColor& color)
{
    Paint(m_strip[step], color);
}

QString SlotPanel::Verdict() const { return m_verdict->text(); }
QString SlotPanel::Check() const { return m_check->text(); }
// Skips the eight characters of "Serial: ", so a panel without a serial gives "-", not an empty
// string.
QString SlotPanel::Serial() const { return m_serial->text().mid(8); }

std::vector<QColor> SlotPanel::Strip() const
{
    std::vector<QColor> colors;
    for (const QLabel* box : m_strip)
        colors.push_back(box->palette().color(QPalette::Window));
    return colors;
}

void SlotPanel::ShowLog()
{
    // Each click opens a separate non-modal window that frees itself on closing. It holds a copy
    // of the log, so lines arriving later do not appear in it.
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(m_name->text() + QStringLiteral(" log"));
    auto* layout = new QVBoxLayout(dialog);
    auto* text = new QPlainTextEdit(dialog);
    text->setReadOnly(true);
    text->setPlainText(m_log.join(u'\n'));
    layout->addWidget(text);
    dialog->resize(420, 360);
    dialog->show();
}

void SlotPanel::keyPressEvent(QKeyEvent* event)
{
    // Return starts the focused slot, as F5 does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_test->isEnabled()) {
        emit testClicked();
        return;
    }
    QFrame::keyPressEvent(event);
}

// A sunken, thicker frame marks the panel that Return will start; focusOutEvent undoes both.
void SlotPanel::focusInEvent(QFocusEvent* event)
{
    setFrameShadow(QFrame::Sunken);
    setLineWidth(3);
    QFrame::focusInEvent(event);
}

void SlotPanel::focusOutEvent(QFocusEvent* event)
{
    setFrameShadow(QFrame::Plain);
    setLineWidth(2);
    QFrame::focusOutEvent(event);
}

SlotPanelView::SlotPanelView(const std::vector<SlotMapping>& slotList, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    m_counts = new QLabel(this);
    QFont bold = m_counts->font();
    bold.setBold(true);
    m_counts->setFont(bold);
    m_testAll = new QPushButton(QStringLiteral("Test all"), this);
    bar->addWidget(m_counts, 1);
    bar->addWidget(m_testAll);
    layout->addLayout(bar);
    m_summary = new QLabel(this);
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setWordWrap(true);
    layout->addWidget(m_summary);

    auto* grid = new QGridLayout;
    grid->setSpacing(4);
    // Up to four slots stack in one column, more use two. With five, index 3 lands in row 1,
    // column 1, and index 4 in row 2, column 0.
    const int columns = slotList.size() > 4 ? 2 : 1;
    for (std::size_t i = 0; i < slotList.size(); ++i) {
        auto* panel = new SlotPanel(slotList[i], this);
        m_panels.push_back(panel);
        grid->addWidget(panel, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
    }
    layout->addLayout(grid, 1);
    connect(m_testAll, &QPushButton::clicked, this, &SlotPanelView::testAllClicked);
    ShowCounts(0, 0, 0, 0);
}

void SlotPanelView::ShowCounts(int tested, int passed, int failed, int running)
{
    m_counts->setText(QStringLiteral("Tested %1   Passed %2   Failed %3   Running %4")
                          .arg(tested)
                          .arg(passed)
                          .arg(failed)
                          .arg(running));
}

void SlotPanelView::ShowSummary(const QString& summary) { m_summary->setText(summary); }
QString SlotPanelView::CountsText() const { return m_counts->text(); }
QString SlotPanelView::SummaryText() const { return m_summary->text(); }

// Gives the position in the slot list, not the slot number, or -1 when no panel has the focus.
// isAncestorOf covers a panel's buttons but not the panel itself, hence the added hasFocus.
int SlotPanelView::FocusedPanel() const
{
    for (std::size_t i = 0; i < m_panels.size(); ++i)
        if (m_panels[i]->isAncestorOf(QWidget::focusWidget()) || m_panels[i]->hasFocus())
            return static_cast<int>(i);
    return -1;
}
