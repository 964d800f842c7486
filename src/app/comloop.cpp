// The window's side of the ComLoop bridge: the bridge itself
// (ComLoopBridge) moves the bytes; these functions hand it the station's
// choices, tick it from the window's timer and show what it reports.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <string>

#include "app/SDIMain.h"
#include "app/widgets.h"

namespace {

// The bridge's report into the window: lines go to the message area, the
// counts to the label at the right of the progress bar.
class WindowReport : public ComLoopReport {
public:
    explicit WindowReport(TSDIAppForm& form) : m_form(form) {}
    void Line(const std::string& text) override { m_form.appendMemoLine(text); }
    void Counts(const std::string& text) override
    {
        if (m_form.comLoopCounts)
            m_form.comLoopCounts->setText(QString::fromStdString(text));
    }

private:
    TSDIAppForm& m_form;
};

}  // namespace

void TSDIAppForm::CheckBox1Click(QObject*)
{
    // A pass reading the devices would hold the bridge's board: it opens after the pass.
    if (CheckBox1->isChecked() && deferWhileDiscovering(&TSDIAppForm::CheckBox1Click))
        return;
    if (CheckBox1->isChecked()) {
        HandShakeCB->setVisible(true);
        // Not looked at: a side that did not open makes the first cycle fail.
        OpenComLoop();
        Timer1->setInterval(50);
        appendMemoLine("ComLoop opened");
        applyEnabling(Enabling::BridgeOn);
        setBanner("ComLoop Mode", BannerColor::Yellow);
        if (!comLoopCounts) {
            comLoopCounts = new QLabel(StatusBar2);
            comLoopCounts->setTextFormat(Qt::PlainText);
            StatusBar2->addPermanentWidget(comLoopCounts);
        }
        showComLoopCounts();
        comLoopCounts->show();
        return;
    }

    // Unticking "Handshaking" clears DTR while the device is still open.
    HandShakeCB->setVisible(false);
    HandShakeCB->setChecked(false);
    CloseComLoop();
    MessageLine = "Closing ComLoop... ";
    if (ComLoopError) {
        setBanner("Read/Write Error", BannerColor::Red);
        MessageLine += "read/write error";
    } else {
        setBannerText("");
        MessageLine += "done";
    }
    appendMemoLine(MessageLine);
    Timer1->setInterval(1000);
    applyEnabling(Enabling::BridgeOff);
    if (comLoopCounts)
        comLoopCounts->hide();
}

void TSDIAppForm::setComLoopBaudRate() { m_comLoop.SetBaudRate(BaudRate); }

void TSDIAppForm::OpenComLoop()
{
    ComLoopSettings settings;
    settings.comPortName = ComPortName;
    settings.deviceIndex = DeviceIndex;
    settings.baudRate = BaudRate;
    settings.dtr = HandShakeCB->isChecked();  // unticked here: DTR cleared
    WindowReport report(*this);
    m_comLoop.Open(settings, &report);
}

void TSDIAppForm::PumpComLoop()
{
    // Run on the timer's (the window's) thread: a cycle never waits on a
    // line, so it costs the window no more than a short call, and the bridge
    // needs no thread or lock of its own.
    WindowReport report(*this);
    // A failed device transfer stops the bridge: unticking runs the off path
    // at once.
    if (!m_comLoop.Cycle(&report))
        CheckBox1->setChecked(false);
}

void TSDIAppForm::showComLoopCounts()
{
    const std::string text = m_comLoop.CountsText();
    if (comLoopCounts)
        comLoopCounts->setText(QString::fromStdString(text));
}

void TSDIAppForm::CloseComLoop() { m_comLoop.Close(); }

void TSDIAppForm::HandShakeCBClick(QObject*)
{
    // Only DTR follows the box; RTS is left alone.
    m_comLoop.SetDtr(HandShakeCB->isChecked());
}
