#include "app/widgets.h"

#include <QEvent>
#include <QFontMetrics>

#include <QAbstractItemView>
#include <QDir>
#include <QFileDialog>
#include <QKeyEvent>
#include <QStringList>

#include "app/SDIMain.h"

TComboBox::TComboBox(TSDIAppForm* form, QWidget* parent) : QComboBox(parent), m_form(form)
{
    setEditable(false);
    setFocusPolicy(Qt::StrongFocus);
    // The station shows the chosen device through the placeholder text, which
    // the toolkit would draw grey as if the list were disabled.
    QPalette p = palette();
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive})
        p.setColor(g, QPalette::PlaceholderText, p.color(g, QPalette::ButtonText));
    setPalette(p);
    // The open list takes the keys while it is shown; they are filtered too.
    view()->installEventFilter(this);
}

QString TComboBox::Text() const { return currentIndex() >= 0 ? currentText() : placeholderText(); }

void TComboBox::SetText(const QString& text)
{
    setCurrentIndex(-1);
    setPlaceholderText(text);
}

void TComboBox::Clear()
{
    clear();
    setPlaceholderText(QString());
}

bool TComboBox::discardKey(QKeyEvent* e)
{
    int key = e->key();
    m_form->ComboBox1KeyDown(this, key, e->modifiers());
    const QByteArray t = e->text().toLocal8Bit();
    char ch = t.isEmpty() ? 0 : t[0];
    if (ch)
        m_form->ComboBox1KeyPress(this, ch);
    return key == 0 && ch == 0;
}

void TComboBox::keyPressEvent(QKeyEvent* e)
{
    if (discardKey(e)) {
        e->accept();  // discarded: the list is picked with the mouse only
        return;
    }
    QComboBox::keyPressEvent(e);
}

bool TComboBox::eventFilter(QObject* watched, QEvent* e)
{
    // The open list would pick an entry on Return already at the shortcut
    // check, before the key press itself arrives.
    if (watched == view() && (e->type() == QEvent::KeyPress || e->type() == QEvent::ShortcutOverride)) {
        auto* k = static_cast<QKeyEvent*>(e);
        if (discardKey(k)) {
            k->accept();  // no shortcut either: the key belongs to the list
            return true;
        }
    }
    return QComboBox::eventFilter(watched, e);
}

TStatusBar::TStatusBar(QWidget* parent) : QStatusBar(parent), m_panel(new QLabel(this))
{
    setSizeGripEnabled(false);
    m_panel->setMinimumWidth(200);
    m_panel->setTextFormat(Qt::PlainText);
    m_panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    addWidget(m_panel, 1);
}

void TStatusBar::SetPanelText(const QString& text) { m_panel->setText(text); }

QString TStatusBar::PanelText() const { return m_panel->text(); }

std::function<bool(TOpenDialog&)> TOpenDialog::Executor;

bool TOpenDialog::Execute(QWidget* parent)
{
    if (Executor)
        return Executor(*this);

    // "Name|pattern|Name|pattern" → "Name (pattern);;Name (pattern)"
    const QStringList parts = Filter.split('|');
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString pattern = parts[i + 1];
        if (pattern == "*.*")
            pattern = "*";
        filters << QString("%1 (%2)").arg(parts[i], pattern);
    }
    QFileDialog dialog(parent, QString(), InitialDir, filters.join(";;"));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(FileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    FileName = QDir::toNativeSeparators(dialog.selectedFiles().first());
    return true;
}

namespace {

class TextFitter : public QObject {
public:
    static constexpr const char* kName = "varnel-text-fitter";

    TextFitter(QLabel* label, int pixelSize, int minPixelSize)
        : QObject(label), m_label(label), m_size(pixelSize), m_min(minPixelSize)
    {
        setObjectName(QString::fromLatin1(kName));
        label->installEventFilter(this);
    }

    void Fit()
    {
        QFont font = m_label->font();
        const int room = m_label->contentsRect().width() - 2 * m_label->margin() - 8;
        int size = m_size;
        // A label not shown yet has no laid-out width: it is fitted when shown.
        if (m_label->isVisible() && room > 0) {
            for (; size > m_min; --size) {
                font.setPixelSize(size);
                if (QFontMetrics(font).horizontalAdvance(m_label->text()) <= room)
                    break;
            }
        }
        if (font.pixelSize() != size || m_label->font().pixelSize() != size) {
            font.setPixelSize(size);
            m_label->setFont(font);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == m_label && e->type() == QEvent::Resize)
            Fit();
        return false;
    }

private:
    QLabel* m_label;
    int m_size;
    int m_min;
};

}  // namespace

void KeepTextWhole(QLabel* label, int pixelSize, int minPixelSize) { new TextFitter(label, pixelSize, minPixelSize); }

void FitText(QLabel* label)
{
    // Found by name: the class has no meta-object of its own to cast by.
    if (QObject* fitter = label->findChild<QObject*>(QString::fromLatin1(TextFitter::kName), Qt::FindDirectChildrenOnly))
        static_cast<TextFitter*>(fitter)->Fit();
}
