// The results view's quality page: one measured figure over a period, its
// distribution against its limit and band, the capability (Cpk) of each lot
// and a warning for a lot drifting toward the limit before boards fail. Read
// on the results view's reader thread, as the rest of the view.
#pragma once

#include <QDate>
#include <QList>
#include <QString>
#include <QWidget>

#include <optional>

#include "results/quality.h"
#include "results/reader.h"

class QAreaSeries;
class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QLabel;
class QLineSeries;
class QTableWidget;
class QValueAxis;

class QualityView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBins = 20;
    // Columns of `lots`.
    enum LotColumn { kModel, kDay, kValues, kMean, kSigma, kCpk, kMarginal, kFailed, kDrift, kLotColumns };

    QualityView(varnel::results::ResultsReader* reader, const QDate& from, const QDate& to, QWidget* parent = nullptr);

    // The figures the records hold, then the chosen one's distribution in the period
    // (the first name when the chosen one is not among them).
    void Refresh();
    QString ChosenFigure() const;

    // What is shown, as the tests and the operator see it.
    std::optional<varnel::results::FigureDistribution> distribution;

    QDateEdit* periodFrom = nullptr;
    QDateEdit* periodTo = nullptr;
    QComboBox* figure = nullptr;
    QChartView* chartView = nullptr;
    QLineSeries* histogram = nullptr;  // the bins' outline, filled below
    // One vertical line each: -limit, -band, band, limit as the figure has them.
    QList<QLineSeries*> limitLines;
    QValueAxis* valueAxis = nullptr;
    QValueAxis* countAxis = nullptr;
    QLabel* summary = nullptr;
    QTableWidget* lots = nullptr;  // one row per lot, by model then day
    // The lots drifting toward the limit, or that none is; its tooltip says the rule.
    QLabel* warning = nullptr;

signals:
    void failed(const QString& error);

private:
    void Show(const QStringList& names, const QString& chosen);
    void ShowChart();
    void ShowLots();
    void AddLine(double at, double height, bool limit);

    varnel::results::ResultsReader* m_reader;
    QChart* m_chart = nullptr;
    QAreaSeries* m_area = nullptr;
    int m_generation = 0;  // of Refresh(); answers of an earlier one are dropped
};
