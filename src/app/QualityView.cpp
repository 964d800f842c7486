/*
 * Shows one measured figure over a period as a histogram with limit lines, a summary, a drift
 * warning and a table of lots. A change of figure or date calls Refresh(), which reads names and
 * distribution through the shared reader into an Answer; its second lambda stores the result in
 * the distribution member and calls Show(), and the drawing methods work from that member. Show()
 * refills the figure list under a signal blocker, since its change signal would start another
 * read. A generation counter drops answers overtaken by a newer request. The constructor reads
 * nothing, so the owner has to call Refresh() once.
 */
#include "app/QualityView.h"

#include <QtCharts/QAreaSeries>
#include <QtCharts/QChart>
#include <QtCharts/QChartView>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QValueAxis>

#include <QBrush>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPen>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <memory>

#include "results/queries.h"

using namespace varnel::results;

namespace {

const char* const kLotColumnNames[] = {"Model", "Day (UTC)", "Values", "Mean", "Sigma",
                                       "Cpk", "Marginal", "Failed", "Drift toward the limit"};

// Four significant digits, not decimals: 12.3456 becomes 12.35 and 123456 becomes 1.235e+05.
QString Number(double v) { return QString::number(v, 'g', 4); }

// Returns the cell's text and writes why only when there is no Cpk to show. The caller passes an
// empty string and sets a tooltip only if it was filled.
QString CpkText(const FigureLot& lot, QString* why)
{
    if (!lot.limit) {
        *why = QStringLiteral("The figure is held to no limit.");
        return QStringLiteral("-");
    }
    if (!lot.cpk) {
        *why = QStringLiteral("Fewer than %1 values: no Cpk.").arg(kCpkMinimumValues);
        return QStringLiteral("too few");
    }
    // The column's formula divides by sigma, so a lot without spread gives an infinite value:
    // positive with the mean inside the limit, negative beyond it. It is shown as a signed symbol,
    // not as a number with two decimals.
    if (std::isinf(*lot.cpk))
        return *lot.cpk > 0 ? QStringLiteral("\u221e") : QStringLiteral("-\u221e");
    return QString::number(*lot.cpk, 'f', 2);
}

}  // namespace

QualityView::QualityView(ResultsReader* reader, const QDate& from, const QDate& to, QWidget* parent)
    : QWidget(parent), m_reader(reader)
{
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Figure"), this));
    figure = new QComboBox(this);
    figure->setMinimumContentsLength(24);
    row->addWidget(figure);
    row->addWidget(new QLabel(QStringLiteral("from"), this));
    periodFrom = new QDateEdit(from, this);
    periodTo = new QDateEdit(to, this);
    for (QDateEdit* e : {periodFrom, periodTo}) {
        e->setCalendarPopup(true);
        e->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    }
    row->addWidget(periodFrom);
    row->addWidget(new QLabel(QStringLiteral("to"), this));
    row->addWidget(periodTo);
    row->addStretch(1);
    outer->addLayout(row);

    // The area series takes histogram as its upper edge, so ShowChart() has only to replace the
    // line's points to redraw the filled shape.
    histogram = new QLineSeries(this);
    m_area = new QAreaSeries(histogram);
    m_area->setName(QStringLiteral("Boards"));
    m_chart = new QChart;
    m_chart->addSeries(m_area);
    valueAxis = new QValueAxis;
    countAxis = new QValueAxis;
    countAxis->setLabelFormat(QStringLiteral("%d"));
    m_chart->addAxis(valueAxis, Qt::AlignBottom);
    m_chart->addAxis(countAxis, Qt::AlignLeft);
    m_area->attachAxis(valueAxis);
    m_area->attachAxis(countAxis);
    chartView = new QChartView(m_chart, this);
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumSize(480, 260);

    auto* split = new QSplitter(Qt::Vertical, this);
    split->addWidget(chartView);
    auto* below = new QWidget(split);
    auto* belowLayout = new QVBoxLayout(below);
    belowLayout->setContentsMargins(0, 0, 0, 0);
    summary = new QLabel(below);
    summary->setTextFormat(Qt::PlainText);
    belowLayout->addWidget(summary);
    warning = new QLabel(below);
    warning->setTextFormat(Qt::PlainText);
    warning->setWordWrap(true);
    warning->setToolTip(DriftRuleText());
    belowLayout->addWidget(warning);
    lots = new QTableWidget(0, kLotColumns, below);
    QStringList columns;
    for (const char* c : kLotColumnNames)
        columns << QString::fromLatin1(c);
    lots->setHorizontalHeaderLabels(columns);
    lots->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lots->verticalHeader()->hide();
    lots->horizontalHeader()->setStretchLastSection(true);
    lots->horizontalHeaderItem(kCpk)->setToolTip(
        QStringLiteral("min(limit - mean, mean + limit) / 3 sigma on both sides of zero, (limit - mean) / 3 sigma "
                       "above only; from %1 values of a lot")
            .arg(kCpkMinimumValues));
    lots->horizontalHeaderItem(kDrift)->setToolTip(DriftRuleText());
    belowLayout->addWidget(lots, 1);
    split->addWidget(below);
    outer->addWidget(split, 1);

    connect(figure, &QComboBox::currentIndexChanged, this, [this] { Refresh(); });
    connect(periodFrom, &QDateEdit::dateChanged, this, [this] { Refresh(); });
    connect(periodTo, &QDateEdit::dateChanged, this, [this] { Refresh(); });
}

QString QualityView::ChosenFigure() const { return figure->currentText(); }

void QualityView::Refresh()
{
    const int generation = ++m_generation;
    QDate fromDay = periodFrom->date(), toDay = periodTo->date();
    if (toDay < fromDay)
        std::swap(fromDay, toDay);
    // The end is the midnight after the last day, so that day counts whole: 1 to 7 March runs from
    // 1 March 00:00 to 8 March 00:00, local time.
    const QDateTime from = fromDay.startOfDay(), to = toDay.addDays(1).startOfDay();
    const QString wanted = ChosenFigure();
    struct Answer {
        QStringList names;
        QString chosen;
        std::optional<FigureDistribution> distribution;
    };
    // Both lambdas hold the answer, so it lives until the second has run, long after this call has
    // returned. The first lambda touches only its captures and no widget, because it runs on the
    // reader's thread.
    auto answer = std::make_shared<Answer>();
    m_reader->Read(
        [from, to, wanted, answer](ResultQueries& q) {
            const std::optional<QStringList> names = q.FigureNames();
            if (!names)
                return false;
            answer->names = *names;
            // No names is a good answer with nothing to draw, so it returns true with the
            // distribution left empty.
            if (names->isEmpty())
                return true;
            // On the first read the box is still empty, so wanted is an empty text and the first
            // name is taken.
            answer->chosen = names->contains(wanted) ? wanted : names->front();
            answer->distribution = q.Distribution(answer->chosen, from, to, kBins);
            return answer->distribution.has_value();
        },
        [this, generation, answer](bool ok, const QString& error) {
            if (generation != m_generation)
                return;
            // Stored before Show(), which reads the member. After a failed read it is empty, so
            // the old chart does not remain beside the error.
            distribution = answer->distribution;
            Show(answer->names, answer->chosen);
            if (!ok)
                emit failed(error);
        });
}

void QualityView::Show(const QStringList& names, const QString& chosen)
{
    {
        const QSignalBlocker quiet(figure);
        figure->clear();
        figure->addItems(names);
        figure->setCurrentIndex(std::max(0, static_cast<int>(names.indexOf(chosen))));
    }
    ShowChart();
    ShowLots();
    if (!distribution) {
        summary->setText(names.isEmpty() ? QStringLiteral("No figures were measured in the period.") : QString());
        warning->clear();
        return;
    }
    const FigureDistribution& d = *distribution;
    QString limits = QStringLiteral("no limit");
    if (d.limit)
        limits = QStringLiteral("limit %1%2%3").arg(d.twoSided ? QStringLiteral("\u00b1") : QString(),
                                                   Number(*d.limit), d.unit.isEmpty() ? QString() : u' ' + d.unit);
    if (d.limit && d.band)
        limits += QStringLiteral(", band %1").arg(Number(*d.band));
    summary->setText(QStringLiteral("%1: %2 values from %3 to %4 %5, %6; %7 marginal, %8 failed")
                         .arg(d.name)
                         .arg(d.count)
                         .arg(Number(d.min), Number(d.max), d.unit, limits)
                         .arg(d.marginal)
                         .arg(d.failed));
    QStringList drifting;
    for (const FigureLot& lot : d.Drifting())
        drifting << QStringLiteral("%1 %2 (%3)").arg(lot.model, lot.day, lot.drift);
    warning->setStyleSheet(drifting.isEmpty() ? QString() : QStringLiteral("color: #b06000; font-weight: bold"));
    warning->setText(drifting.isEmpty()
                         ? QStringLiteral("No lot is drifting toward the limit.")
                         : QStringLiteral("Drifting toward the limit: ") + drifting.join(QStringLiteral("; ")));
}

// Adds one vertical line from zero up to height: solid red for the limit, dashed amber for the
// band. The axes must already be in the chart. The line joins limitLines last, so that the legend
// loop does not compare it with itself and hide its only entry.
void QualityView::AddLine(double at, double height, bool limit)
{
    auto* line = new QLineSeries(this);
    line->setName(limit ? QStringLiteral("Limit") : QStringLiteral("Band"));
    *line << QPointF(at, 0) << QPointF(at, height);
    QPen pen(limit ? QColor(0xC0, 0x00, 0x00) : QColor(0xB0, 0x60, 0x00));
    pen.setWidth(2);
    if (!limit)
        pen.setStyle(Qt::DashLine);
    line->setPen(pen);
    m_chart->addSeries(line);
    line->attachAxis(valueAxis);
    line->attachAxis(countAxis);
    // One legend entry each for the limit and the band.
    for (const QLineSeries* shown : limitLines)
        if (shown->name() == line->name())
            for (QLegendMarker* marker : m_chart->legend()->markers(line))
                marker->setVisible(false);
    limitLines.append(line);
}

void QualityView::ShowChart()
{
    // removeSeries() hands the series back to the caller, so each line needs its own delete; left
    // in place, the lines of earlier figures would pile up.
    for (QLineSeries* line : limitLines) {
        m_chart->removeSeries(line);
        delete line;
    }
    limitLines.clear();
    histogram->clear();
    if (!distribution || distribution->bins.isEmpty()) {
        m_chart->setTitle(QString());
        valueAxis->setRange(0, 1);
        countAxis->setRange(0, 1);
        return;
    }
    const FigureDistribution& d = *distribution;
    m_chart->setTitle(d.unit.isEmpty() ? d.name : QStringLiteral("%1 (%2)").arg(d.name, d.unit));
    qint64 most = 0;
    *histogram << QPointF(d.bins.front().from, 0);
    // Two points per bin make a flat step: a bin from 1 to 2 holding 7 gives (1, 7) and (2, 7).
    // The zero points before the first and after the last bin close the outline on the axis.
    for (const FigureBin& b : d.bins) {
        *histogram << QPointF(b.from, double(b.count)) << QPointF(b.to, double(b.count));
        most = std::max(most, b.count);
    }
    *histogram << QPointF(d.bins.back().to, 0);
    // The tallest bin gets a tenth of free space above it, 20 boards giving 22. The max() keeps
    // the range from collapsing when the bins are all zero.
    const double height = double(std::max<qint64>(most, 1)) * 1.1;
    double low = d.min, high = d.max;
    // The range is widened to take in the limit. Values from 1 to 3 with a one-sided limit of 5
    // give 0 to 5, and the margin makes it -0.25 to 5.25; a two-sided limit gives -5 to 5, then
    // -5.5 to 5.5.
    if (d.limit) {
        high = std::max(high, *d.limit);
        low = std::min(low, d.twoSided ? -*d.limit : 0.0);
    }
    // When equal values and no limit leave high equal to low, a margin of 1 keeps the axis from
    // having no width.
    const double margin = high > low ? (high - low) * 0.05 : 1.0;
    valueAxis->setRange(low - margin, high + margin);
    countAxis->setRange(0, height);
    if (!d.limit)
        return;
    for (bool limit : {true, false}) {
        const std::optional<double> at = limit ? d.limit : d.band;
        if (!at)
            continue;
        AddLine(*at, height, limit);
        if (d.twoSided)
            AddLine(-*at, height, limit);
    }
}

void QualityView::ShowLots()
{
    const QList<FigureLot> shown = distribution ? distribution->lots : QList<FigureLot>{};
    lots->setRowCount(static_cast<int>(shown.size()));
    for (int row = 0; row < shown.size(); ++row) {
        const FigureLot& lot = shown[row];
        QString cpkWhy;
        const QString cpk = CpkText(lot, &cpkWhy);
        // The order has to match LotColumn and kLotColumnNames, as the loop compares the text's
        // index with kValues, kCpk and kDrift.
        const QStringList texts = {lot.model,          lot.day,
                                   QString::number(lot.count), Number(lot.mean),
                                   Number(lot.sigma),  cpk,
                                   QString::number(lot.marginal), QString::number(lot.failed),
                                   lot.drift};
        for (int column = 0; column < texts.size(); ++column) {
            auto* item = new QTableWidgetItem(texts[column]);
            if (column >= kValues && column < kDrift)
                item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            if (column == kCpk && !cpkWhy.isEmpty())
                item->setToolTip(cpkWhy);
            if (!lot.drift.isEmpty())
                item->setBackground(QColor(0xFF, 0xE8, 0xC0));
            lots->setItem(row, column, item);
        }
    }
    lots->resizeColumnsToContents();
}
