// The tiled view of a slot station: a bar with the station's counts and
// "Test all", and one panel per slot with its name, board serial, current
// check, a strip of the twelve checks and a large verdict. Each panel keeps
// its slot's log lines, which the operator opens with its "Log" button.
#pragma once

#include <QFrame>
#include <QString>
#include <QStringList>

#include <vector>

#include "slot/FixtureSlot.h"
#include "slot/SlotPlan.h"

class QLabel;
class QPushButton;

class SlotPanel : public QFrame {
    Q_OBJECT
public:
    SlotPanel(const SlotMapping& mapping, QWidget* parent);

    void Started(SlotOperation operation);
    void Line(const QString& text);
    void Finished(const SlotOutcome& outcome);
    // The board seen at the slot's location by the last discovery pass; empty: none.
    void Seated(const QString& serial);
    // The slot's COM port, place and model as the header shows them.
    void ShowMapping(const SlotMapping& mapping);

    QString Verdict() const;   // as the panel shows it
    QString Check() const;     // the current check's line
    QString Serial() const;
    // Colour of each of the twelve checks: grey not run, lime passed, red failed.
    std::vector<QColor> Strip() const;
    const QStringList& Log() const { return m_log; }
    QPushButton* testButton() const { return m_test; }
    void ShowLog();

signals:
    void testClicked();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void SetVerdict(const QString& text, const QColor& background);
    QLabel* m_where = nullptr;
    void SetStep(int step, const QColor& color);

    QLabel* m_name = nullptr;
    QLabel* m_serial = nullptr;
    QLabel* m_check = nullptr;
    QLabel* m_verdict = nullptr;
    std::vector<QLabel*> m_strip;
    QPushButton* m_test = nullptr;
    QPushButton* m_logButton = nullptr;
    QStringList m_log;
    int m_lineInRun = 0;
};

class SlotPanelView : public QWidget {
    Q_OBJECT
public:
    SlotPanelView(const std::vector<SlotMapping>& slotList, QWidget* parent);

    SlotPanel* Panel(int i) const { return m_panels.at(i); }
    int Count() const { return static_cast<int>(m_panels.size()); }
    void ShowCounts(int tested, int passed, int failed, int running);
    void ShowSummary(const QString& summary);
    QString CountsText() const;
    QString SummaryText() const;
    QPushButton* testAllButton() const { return m_testAll; }
    // The panel holding the keyboard focus, or -1.
    int FocusedPanel() const;

signals:
    void testAllClicked();

private:
    std::vector<SlotPanel*> m_panels;
    QLabel* m_counts = nullptr;
    QLabel* m_summary = nullptr;
    QPushButton* m_testAll = nullptr;
};
