// Small controls the window needs beyond the toolkit's own: a device list
// with a free text and a tag, one-panel status bars, and a file dialog whose
// showing can be replaced in tests.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QStatusBar>
#include <QString>

#include <functional>
#include <string>

class TSDIAppForm;

// Keeps a label's text whole on one line: a text wider than the label is
// drawn in a smaller size (down to minPixelSize), one that fits in the
// label's own size. Refits when the label is resized and after FitText().
void KeepTextWhole(QLabel* label, int pixelSize, int minPixelSize);
void FitText(QLabel* label);

class TComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit TComboBox(TSDIAppForm* form, QWidget* parent = nullptr);

    // The list's text: the chosen entry's text, or the text the station set.
    QString Text() const;
    void SetText(const QString& text);  // no entry chosen afterwards
    void Clear();                       // entries and text
    int Tag = 0;

protected:
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // Runs the window's key filters; true when they discarded the key.
    bool discardKey(QKeyEvent* e);

    TSDIAppForm* m_form;
};

class TStatusBar : public QStatusBar {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr);
    void SetPanelText(const QString& text);
    QString PanelText() const;

private:
    QLabel* m_panel;
};

class TOpenDialog {
public:
    // Filter in "Name|pattern|Name|pattern" form.
    QString Filter;
    QString InitialDir;
    QString FileName;  // full path of the confirmed file
    // The operator's file must exist (false for the log file).
    bool FileMustExist = true;

    // Shows the dialog; true when the operator confirmed a file.
    bool Execute(QWidget* parent);

    // Replaces the real dialog, e.g. in tests: sets FileName and returns true
    // when a file is chosen, false for a cancel.
    static std::function<bool(TOpenDialog&)> Executor;
};
