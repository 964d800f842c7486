/*
 * Shows stored test and programming results: counts, yields per slot, a failure chart, and a paged
 * record list with search, export and history. Queries go to one ResultsReader as two lambdas, the
 * first run on the reader's thread to fill a shared answer, the second to bring it into members
 * and widgets. Refresh() starts the figures and then Search(), which sets the list's filter and
 * reads the slot yields under the same filter. Figures, yields and list each keep their own
 * generation counter, so an answer overtaken by a newer request is dropped. When the reader is
 * idle, loaded() is emitted.
 */
#include "app/ResultsView.h"

#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSeries>
#include <QtCharts/QBarSet>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QValueAxis>

#include <QComboBox>
#include <QDateEdit>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableView>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>
#include <limits>

#include "app/QualityView.h"


using namespace varnel::results;

namespace {

// The order is shared by hand with data(), whose switch and verdict colour use the column's
// number, and with the widths the constructor sets for columns 0 and 7.
const char* const kColumns[] = {"Finished (UTC)", "Kind", "Verdict", "Serial", "Station", "Operator",
                                "Model", "Description", "Failed checks"};
constexpr int kColumnCount = sizeof kColumns / sizeof kColumns[0];

const char* const kFigures[] = {"Tested", "Passed", "Failed", "First-pass yield", "Retests"};

constexpr const char* kLoading = "Reading the results...";

const char* const kSlotYieldColumns[] = {"Slot", "Tested", "Passed", "Failed", "Yield"};

QString SlotName(int slot)
{
    return slot == kSlotUnknown ? QStringLiteral("Unknown slot") : QStringLiteral("Slot %1").arg(slot);
}

QString Shown(const QString& isoUtc)
{
    // "2024-03-05T14:07:09.120Z" as "2024-03-05 14:07:09".
    return isoUtc.left(19).replace(u'T', u' ');
}

QString FailedChecks(const ResultRecord& r)
{
    QStringList names;
    for (const ResultStep& s : r.steps)
        if (!s.ok)
            names << s.name;
    return names.join(QStringLiteral(", "));
}

}  // namespace

// ---- The list's model ----

void ResultRecordsModel::SetFilter(ResultsReader* reader, const RecordFilter& filter)
{
    // Kept because fetchMore() reads later pages through it. The old rows stay on view until the
    // new answer arrives, and only then are replaced.
    m_reader = reader;
    const int generation = ++m_generation;
    m_fetching = true;  // no page of the former filter meanwhile
    RecordFilter first = filter;
    // Whatever page the caller's filter names is overwritten: a new filter starts at its first
    // page.
    first.offset = 0;
    first.limit = kPage;
    struct Answer {
        qint64 total = 0;
        QList<ResultRecord> rows;
    };
    auto answer = std::make_shared<Answer>();
    reader->Read(
        [first, answer](ResultQueries& q) {
            const std::optional<qint64> total = q.CountRecords(first);
            if (!total)
                return false;
            answer->total = *total;
            // No match needs no second query: the rows stay empty and the read counts as good.
            if (*total == 0)
                return true;
            auto page = q.Records(first, true);
            if (page)
                answer->rows = std::move(*page);
            return page.has_value();
        },
        [this, generation, first, answer](bool ok, const QString& error) {
            if (generation != m_generation)
                return;
            // Filter, rows and total change together inside the reset, so the view does not see
            // rows of one filter with the total of another. A failed read leaves an empty list,
            // with the error sent after the model is whole again.
            beginResetModel();
            m_filter = first;
            m_rows = ok ? std::move(answer->rows) : QList<ResultRecord>{};
            m_total = ok ? answer->total : 0;
            m_fetching = false;
            endResetModel();
            if (!ok)
                emit failed(error);
        });
}

int ResultRecordsModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int ResultRecordsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : kColumnCount; }

QVariant ResultRecordsModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    const ResultRecord& r = m_rows.at(index.row());
    if (role == Qt::ForegroundRole && index.column() == 2) {
        if (r.verdict == QLatin1String(kVerdictPass))
            return QColor(0x00, 0x80, 0x00);
        // A station fault is no bad board: amber, not the failure's red.
        return r.verdict == QLatin1String(kVerdictError) ? QColor(0xB0, 0x60, 0x00) : QColor(0xC0, 0x00, 0x00);
    }
    if (role != Qt::DisplayRole)
        return {};
    switch (index.column()) {
    case 0: return Shown(r.finishedUtc);
    case 1: return r.kind == QLatin1String(kKindTest) ? QStringLiteral("Test") : QStringLiteral("Programming");
    case 2: return r.verdict;
    case 3: return r.serial;
    case 4: return r.station;
    case 5: return r.operatorName;
    case 6: return r.model;
    case 7: return r.description;
    case 8: return FailedChecks(r);
    }
    return {};
}

QVariant ResultRecordsModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < kColumnCount)
        return QString::fromLatin1(kColumns[section]);
    return QAbstractTableModel::headerData(section, orientation, role);
}

// The view asks this when it is scrolled to the end. No page is offered without a reader, while a
// read is under way, or once the loaded rows reach the total; the m_fetching test also keeps one
// page from being read twice.
bool ResultRecordsModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && m_reader && !m_fetching && m_rows.size() < m_total;
}

void ResultRecordsModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    m_fetching = true;
    RecordFilter page = m_filter;
    // The number of loaded rows is the next offset: with 200 loaded, the page starts at record
    // 200, counted from zero. The limit is still kPage, since SetFilter() stored it in m_filter.
    page.offset = static_cast<int>(m_rows.size());
    const int generation = m_generation;
    auto more = std::make_shared<QList<ResultRecord>>();
    m_reader->Read(
        [page, more](ResultQueries& q) {
            auto found = q.Records(page, true);
            if (found)
                *more = std::move(*found);
            return found.has_value();
        },
        [this, generation, more](bool ok, const QString& error) {
            // A newer SetFilter() has taken m_fetching over, so a stale answer leaves without
            // clearing it; clearing it would let a page be asked for while the new filter's rows
            // are still on their way.
            if (generation != m_generation)
                return;
            m_fetching = false;
            if (!ok || more->isEmpty()) {
                // Lowering the total makes canFetchMore() false; without that the view would ask
                // for the same empty page again and again.
                m_total = m_rows.size();  // the store changed under the list: stop here
                if (!ok)
                    emit failed(error);
                return;
            }
            // The last index is inclusive: 200 rows and 50 more give 200 to 249. The rows have to
            // be appended between the two calls.
            beginInsertRows({}, static_cast<int>(m_rows.size()), static_cast<int>(m_rows.size() + more->size()) - 1);
            m_rows.append(*more);
            endInsertRows();
        });
}

// ---- The window ----

std::function<QString(QWidget*, const QString&, const QString&)> ResultsView::SaveDialog =
    [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
    };

// A replaceable function, so that today can be fixed from outside; both the opening period and the
// Today column take their day from it.
std::function<QDateTime()> ResultsView::Now = [] { return QDateTime::currentDateTime(); };

// The reader is made first, as the source line and the quality page need it, and the signals are
// connected once the widgets hold their first values. The first reads come last, when all they
// fill exists.
ResultsView::ResultsView(const QString& storeFolder, const ServerSettings& server, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    setWindowTitle(QStringLiteral("Results"));
    resize(980, 720);

    // The shared server when it answers, else this station's store; the
    // first line says which, and why the store when a server is set.
    m_reader = new ResultsReader(storeFolder, server, this);

    auto* outer = new QVBoxLayout(this);
    source = new QLabel(m_reader->SourceText(), this);
    source->setTextFormat(Qt::PlainText);
    source->setWordWrap(true);
    outer->addWidget(source);
    // Pages of the view; the records first.
    tabs = new QTabWidget(this);
    outer->addWidget(tabs, 1);
    auto* recordsPage = new QWidget(tabs);
    auto* page = new QVBoxLayout(recordsPage);
    tabs->addTab(recordsPage, QStringLiteral("Records"));

    // Figures and chart side by side.
    auto* top = new QHBoxLayout;
    page->addLayout(top);
    auto* left = new QVBoxLayout;
    top->addLayout(left);
    auto* periodRow = new QHBoxLayout;
    periodRow->addWidget(new QLabel(QStringLiteral("Period from"), this));
    const QDate today = Now().date();
    // Six days back plus today make seven days: on 7 March the period starts on 1 March.
    periodFrom = new QDateEdit(today.addDays(-6), this);
    periodTo = new QDateEdit(today, this);
    for (QDateEdit* e : {periodFrom, periodTo}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    periodRow->addWidget(periodFrom);
    periodRow->addWidget(new QLabel(QStringLiteral("to"), this));
    periodRow->addWidget(periodTo);
    slotFilter = new QComboBox(this);
    // Stays at index 0 for the view's life: ShowSlots() removes only the entries after it, and
    // falls back to it.
    slotFilter->addItem(QStringLiteral("All slots"), kAllSlots);
    periodRow->addWidget(slotFilter);
    periodRow->addStretch(1);
    left->addLayout(periodRow);

    counts = new QTableWidget(5, 2, this);
    counts->setHorizontalHeaderLabels({QStringLiteral("Today"), QStringLiteral("Period")});
    QStringList figures;
    for (const char* f : kFigures)
        figures << QString::fromLatin1(f);
    counts->setVerticalHeaderLabels(figures);
    counts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    counts->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    counts->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Header, five rows and the frame's two edges add up to the table's exact height, so it needs
    // no scroll bar. Another row in kFigures needs the 5 changed here and in the table's size.
    counts->setFixedHeight(counts->horizontalHeader()->sizeHint().height() +
                           counts->verticalHeader()->defaultSectionSize() * 5 + 2 * counts->frameWidth());
    counts->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    counts->setMinimumWidth(300);
    left->addWidget(counts);

    // A slot whose yield falls behind the others' is often a worn fixture.
    left->addWidget(new QLabel(QStringLiteral("Yield per slot of the listed records"), this));
    slotYields = new QTableWidget(0, static_cast<int>(std::size(kSlotYieldColumns)), this);
    QStringList yieldColumns;
    for (const char* c : kSlotYieldColumns)
        yieldColumns << QString::fromLatin1(c);
    slotYields->setHorizontalHeaderLabels(yieldColumns);
    slotYields->setEditTriggers(QAbstractItemView::NoEditTriggers);
    slotYields->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    slotYields->verticalHeader()->hide();
    left->addWidget(slotYields, 1);

    failureBars = new QBarSet(QStringLiteral("Failures"));
    auto* series = new QBarSeries;
    series->append(failureBars);
    auto* chart = new QChart;
    chart->addSeries(series);
    chart->setTitle(QStringLiteral("Failures by check in the period"));
    chart->legend()->hide();
    checkAxis = new QBarCategoryAxis;
    checkAxis->setLabelsAngle(-30);  // twelve check names side by side
    countAxis = new QValueAxis;
    countAxis->setLabelFormat(QStringLiteral("%d"));
    chart->addAxis(checkAxis, Qt::AlignBottom);
    chart->addAxis(countAxis, Qt::AlignLeft);
    series->attachAxis(checkAxis);
    series->attachAxis(countAxis);
    chartView = new QChartView(chart, this);
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumSize(520, 300);
    top->addWidget(chartView, 1);

    // The list, its search and its export.
    auto* listRow = new QHBoxLayout;
    listRow->addWidget(new QLabel(QStringLiteral("Serial number:"), this));
    search = new QLineEdit(this);
    search->setPlaceholderText(QStringLiteral("serial or its beginning"));
    search->setClearButtonEnabled(true);
    listRow->addWidget(search, 1);
    auto* historyButton = new QPushButton(QStringLiteral("History..."), this);
    exportCsv = new QPushButton(QStringLiteral("Export CSV..."), this);
    exportJson = new QPushButton(QStringLiteral("Export JSON..."), this);
    reprintLabel = new QPushButton(QStringLiteral("Reprint label"), this);
    for (QPushButton* b : {historyButton, exportCsv, exportJson, reprintLabel})
        listRow->addWidget(b);
    page->addLayout(listRow);

    records = new ResultRecordsModel(this);
    list = new QTableView(this);
    list->setModel(records);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->setWordWrap(false);
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 6);
    list->setColumnWidth(0, list->fontMetrics().horizontalAdvance(QStringLiteral("0000-00-00 00:00:00")) + 16);
    list->setColumnWidth(7, 170);
    list->horizontalHeader()->setStretchLastSection(true);
    page->addWidget(list, 1);

    // A lot's figures over weeks: the quality page's own period.
    quality = new QualityView(m_reader, today.addDays(-29), today, tabs);
    tabs->addTab(quality, QStringLiteral("Quality"));

    message = new QLabel(this);
    message->setTextFormat(Qt::PlainText);
    outer->addWidget(message);

    connect(periodFrom, &QDateEdit::dateChanged, this, [this] { Refresh(); });
    connect(periodTo, &QDateEdit::dateChanged, this, [this] { Refresh(); });
    connect(slotFilter, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    // Every change of the text starts a new search, and the generation counters drop the answers
    // to the former texts.
    connect(search, &QLineEdit::textChanged, this, [this](const QString& text) { Search(text.trimmed()); });
    connect(list, &QTableView::doubleClicked, this, [this](const QModelIndex& index) {
        const QString serial = records->Record(index.row()).serial;
        if (!serial.isEmpty())
            OpenHistory(serial);
    });
    connect(historyButton, &QPushButton::clicked, this, [this] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        // A selected row wins over the search box; without either the serial is empty and nothing
        // opens.
        const QString serial = rows.isEmpty() ? search->text().trimmed() : records->Record(rows.front().row()).serial;
        if (!serial.isEmpty())
            OpenHistory(serial);
    });
    connect(reprintLabel, &QPushButton::clicked, this, [this] {
        const QModelIndexList rows = list->selectionModel()->selectedRows();
        const QString serial = rows.isEmpty() ? search->text().trimmed() : records->Record(rows.front().row()).serial;
        if (!serial.isEmpty())
            emit reprintLabelRequested(serial);
    });
    connect(exportCsv, &QPushButton::clicked, this, [this] { Export(false); });
    connect(exportJson, &QPushButton::clicked, this, [this] { Export(true); });
    connect(m_reader, &ResultsReader::sourceChanged, source, &QLabel::setText);
    connect(records, &ResultRecordsModel::failed, this, &ResultsView::ShowError);
    connect(quality, &QualityView::failed, this, &ResultsView::ShowError);
    // Only the loading text is cleared: an error or an export's result must stay readable after
    // the reader has finished.
    connect(m_reader, &ResultsReader::idle, this, [this] {
        if (message->text() == QLatin1String(kLoading))
            message->clear();
        emit loaded();
    });

    Refresh();
    quality->Refresh();
}

ResultsView::~ResultsView() = default;

// The editors' days in order, as local midnights, with the end moved to the day after the last: 1
// to 7 March ends at 8 March 00:00. Refresh() and Search() both use it, so figures and list cover
// the same span.
std::pair<QDateTime, QDateTime> ResultsView::Period() const
{
    QDate from = periodFrom->date();
    QDate to = periodTo->date();
    if (to < from)
        std::swap(from, to);
    return {from.startOfDay(), to.addDays(1).startOfDay()};
}

int ResultsView::ChosenSlot() const
{
    const QVariant slot = slotFilter->currentData();
    return slot.isValid() ? slot.toInt() : kAllSlots;
}

void ResultsView::ShowError(const QString& what)
{
    message->setText(QStringLiteral("Cannot read the results: %1").arg(what));
}

// Fills one column at a time: 0 is today, 1 the period. Values that are there win over the loading
// flag, and a period without boards shows a dash for the yield, as there is nothing to divide by.
void ResultsView::ShowCounts(int column, const std::optional<PeriodCounts>& c, bool loading)
{
    // "...": not read yet; "?": not readable.
    const QString unknown = loading ? QStringLiteral("...") : QStringLiteral("?");
    const QStringList texts =
        c ? QStringList{QString::number(c->tested), QString::number(c->passed), QString::number(c->failed),
                        c->boards ? QString::number(c->FirstPassYield(), 'f', 1) + QStringLiteral(" %")
                                  : QStringLiteral("-"),
                        QString::number(c->retests)}
          : QStringList{unknown, unknown, unknown, unknown, unknown};
    for (int row = 0; row < texts.size(); ++row) {
        auto* item = new QTableWidgetItem(texts[row]);
        item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        counts->setItem(row, column, item);
    }
}

void ResultsView::ShowFailures()
{
    failureBars->remove(0, failureBars->count());
    checkAxis->clear();
    QStringList names;
    qint64 most = 0;
    for (const CheckFailures& f : failures) {
        names << f.name;
        *failureBars << static_cast<qreal>(f.count);
        most = std::max(most, f.count);
    }
    checkAxis->append(names);
    countAxis->setRange(0, static_cast<qreal>(std::max<qint64>(most, 1)));
    // From one to five failures get a tick for each whole number, 3 giving 0, 1, 2 and 3; above
    // that six ticks divide the range, 10 giving steps of 2.
    countAxis->setTickCount(static_cast<int>(std::min<qint64>(most, 5)) + 1);
}

void ResultsView::ShowSlots(const QList<int>& present)
{
    // The chosen slot stays chosen, also when the period has none of it.
    const int chosen = ChosenSlot();
    QList<int> shown = present;
    // With slots 1 and 3 present and 2 chosen, the box offers 1, 2 and 3. Dropping 2 would switch
    // the filter to all slots unasked.
    if (chosen != kAllSlots && !shown.contains(chosen)) {
        shown.append(chosen);
        std::sort(shown.begin(), shown.end());
    }
    // Without the blocker the removals and the new index would call Refresh(), whose answer comes
    // back here: a read without end.
    const QSignalBlocker quiet(slotFilter);
    while (slotFilter->count() > 1)
        slotFilter->removeItem(1);
    for (int slot : shown)
        slotFilter->addItem(SlotName(slot), slot);
    slotFilter->setCurrentIndex(std::max(0, slotFilter->findData(chosen)));
}

void ResultsView::ShowSlotYields()
{
    slotYields->setRowCount(static_cast<int>(slotYieldFigures.size()));
    for (int row = 0; row < slotYieldFigures.size(); ++row) {
        const SlotYield& y = slotYieldFigures[row];
        const QStringList texts = {SlotName(y.slot), QString::number(y.tested), QString::number(y.passed),
                                   QString::number(y.failed), QString::number(y.Yield(), 'f', 1) + QStringLiteral(" %")};
        for (int column = 0; column < texts.size(); ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            if (column > 0)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            slotYields->setItem(row, column, item);
        }
    }
}

// Reads the figures again, clears the old ones at once and restarts the list. The slot filter
// applies to the counts and failures but not to the query for the slots present, or the box could
// offer no other slot than the chosen one.
void ResultsView::Refresh()
{
    const int generation = ++m_figuresGeneration;
    const auto today = ResultQueries::Today(Now());
    const auto period = Period();
    const int slot = ChosenSlot();
    struct Answer {
        std::optional<PeriodCounts> today, period;
        std::optional<QList<CheckFailures>> failures;
        std::optional<QList<int>> present;
    };
    auto answer = std::make_shared<Answer>();
    m_reader->Read(
        [today, period, slot, answer](ResultQueries& q) {
            answer->today = q.Counts(today.first, today.second, slot);
            answer->period = q.Counts(period.first, period.second, slot);
            answer->failures = q.FailuresByCheck(period.first, period.second, slot);
            answer->present = q.Slots(period.first, period.second);
            // All four queries run even if one fails, so what could be read is still shown; one
            // missing result makes the whole read a failure.
            return answer->today && answer->period && answer->failures && answer->present;
        },
        [this, generation, answer](bool ok, const QString& error) {
            if (generation != m_figuresGeneration)
                return;
            todayCounts = answer->today;
            periodCounts = answer->period;
            failures = answer->failures.value_or(QList<CheckFailures>{});
            ShowCounts(0, todayCounts);
            ShowCounts(1, periodCounts);
            ShowFailures();
            // If the slots could not be read, the box keeps its former entries.
            if (answer->present)
                ShowSlots(*answer->present);
            if (!ok)
                ShowError(error);
        });
    // Runs straight after the read is queued: the figures are emptied and show dots, so old
    // numbers do not stand under a new period. It relies on the answer not being delivered inside
    // Read(), or the dots would cover it.
    todayCounts.reset();
    periodCounts.reset();
    ShowCounts(0, std::nullopt, true);
    ShowCounts(1, std::nullopt, true);
    message->setText(QString::fromLatin1(kLoading));
    Search(search->text().trimmed());
}

void ResultsView::Search(const QString& serial)
{
    // A serial is looked for in every record: the board may have been made
    // before the period.
    RecordFilter filter;
    // Only an empty search is bound to the period. The slot applies in both cases, so a chosen
    // slot narrows a search by serial too.
    if (serial.isEmpty())
        std::tie(filter.from, filter.to) = Period();
    filter.serial = serial;
    filter.slot = ChosenSlot();
    records->SetFilter(m_reader, filter);

    // A counter apart from the figures' one: typing restarts the yields but must not drop counts
    // still being read.
    const int generation = ++m_yieldsGeneration;
    auto yields = std::make_shared<std::optional<QList<SlotYield>>>();
    m_reader->Read(
        [filter, yields](ResultQueries& q) {
            *yields = q.SlotYields(filter);
            return yields->has_value();
        },
        [this, generation, yields](bool ok, const QString& error) {
            if (generation != m_yieldsGeneration)
                return;
            slotYieldFigures = yields->value_or(QList<SlotYield>{});
            ShowSlotYields();
            if (!ok)
                ShowError(error);
        });
}

// The chosen slot and period play no part here: the query gets the serial alone.
void ResultsView::OpenHistory(const QString& serial)
{
    auto found = std::make_shared<QList<ResultRecord>>();
    m_reader->Read(
        [serial, found](ResultQueries& q) {
            auto history = q.History(serial);
            if (history)
                *found = std::move(*history);
            return history.has_value();
        },
        [this, serial, found](bool ok, const QString& error) {
            if (ok)
                ShowHistory(serial, *found);
            else
                ShowError(error);
        });
}

void ResultsView::ShowHistory(const QString& serial, const QList<ResultRecord>& found)
{
    // The window is built on first use and then refilled; as a child of this view it goes when the
    // view does. Closing it only hides it, so the pointers stay valid.
    if (!history) {
        history = new QDialog(this, Qt::Window);
        history->resize(760, 480);
        auto* layout = new QVBoxLayout(history);
        historyTree = new QTreeWidget(history);
        historyTree->setHeaderLabels({QStringLiteral("Finished (UTC) / check"), QStringLiteral("Kind"),
                                      QStringLiteral("Verdict"), QStringLiteral("Station"), QStringLiteral("Operator"),
                                      QStringLiteral("Log row")});
        layout->addWidget(historyTree);
    }
    history->setWindowTitle(QStringLiteral("History of %1").arg(serial));
    historyTree->clear();
    for (const ResultRecord& r : found) {
        auto* item = new QTreeWidgetItem(historyTree,
                                         {Shown(r.finishedUtc),
                                          r.kind == QLatin1String(kKindTest) ? QStringLiteral("Test")
                                                                             : QStringLiteral("Programming"),
                                          r.verdict, r.station, r.operatorName, r.logRow});
        // Steps become children of their record and borrow its columns: the verdict column says OK
        // or ERROR and the station column holds the duration.
        for (const ResultStep& s : r.steps)
            new QTreeWidgetItem(item, {QStringLiteral("%1. %2").arg(s.step).arg(s.name), QString(),
                                       s.ok ? QStringLiteral("OK") : QStringLiteral("ERROR"),
                                       QStringLiteral("%1 ms").arg(s.durationMs)});
    }
    historyTree->expandAll();
    history->show();
    // show() does nothing for a window already open, so raise() brings it up from behind the
    // others.
    history->raise();
}

// Returns false only when the dialog was cancelled; true says that the export was queued, not that
// the file was written. The outcome appears in the message line.
bool ResultsView::Export(bool json)
{
    const QString path = SaveDialog(this, json ? QStringLiteral("Export to JSON") : QStringLiteral("Export to CSV"),
                                    json ? QStringLiteral("JSON (*.json)") : QStringLiteral("CSV (*.csv)"));
    if (path.isEmpty())
        return false;
    // The list's own filter, stretched from one page to the total, so records not yet scrolled to
    // are exported as well.
    RecordFilter all = records->Filter();
    all.offset = 0;
    // The total is 64-bit and the limit an int, so a count such as 3,000,000,000 is cut to
    // 2,147,483,647.
    all.limit = static_cast<int>(std::min<qint64>(records->Total(), std::numeric_limits<int>::max()));
    struct Answer {
        qsizetype count = 0;
        QString writeError;  // empty: written
    };
    auto answer = std::make_shared<Answer>();
    // Reading, converting and writing all happen on the reader's thread.
    m_reader->Read(
        [all, json, path, answer](ResultQueries& q) {
            QList<ResultRecord> shown;
            // With nothing listed no query is made and an empty list is converted, so a file is
            // still written.
            if (all.limit > 0) {
                auto found = q.Records(all, true);
                if (!found)
                    return false;
                shown = std::move(*found);
            }
            answer->count = shown.size();
            // QSaveFile writes to a temporary file and puts it in place of the target on commit(),
            // so a failed write leaves an existing file as it was.
            QSaveFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write(json ? ToJson(shown) : ToCsv(shown)) < 0 ||
                !file.commit())
                answer->writeError = file.errorString();
            // True says only that the records could be read; a write error goes through the
            // answer, so the message can tell the two apart.
            return true;
        },
        [this, path, answer](bool ok, const QString& error) {
            if (!ok)
                ShowError(error);
            else if (!answer->writeError.isEmpty())
                message->setText(QStringLiteral("Export failed: %1").arg(answer->writeError));
            else
                message->setText(QStringLiteral("%1 records exported to %2")
                                     .arg(answer->count)
                                     .arg(QDir::toNativeSeparators(path)));
        });
    return true;
}
