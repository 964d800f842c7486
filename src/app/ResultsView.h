// The results view: figures of today and of a chosen period, failures by
// check as a bar chart, the records newest first with a search by serial, a
// board's whole history, and export of the shown records to CSV or JSON. It
// reads the shared server when one is set and reachable, else the station's
// own store.
#pragma once

#include <QAbstractTableModel>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "results/queries.h"
#include "results/record.h"
#include "results/server.h"

class QBarCategoryAxis;
class QBarSet;
class QChart;
class QChartView;
class QDateEdit;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableView;
class QTableWidget;
class QTreeWidget;
class QValueAxis;

namespace varnel::results {
class ResultStore;
class ServerConnection;
}  // namespace varnel::results

// The records of a filter, newest first, fetched a page at a time as the list
// scrolls, so that a large store opens at once.
class ResultRecordsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kPage = 200;

    explicit ResultRecordsModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Starts over with the filter: counts its records and fetches the first page.
    bool SetFilter(varnel::results::ResultQueries* queries, const varnel::results::RecordFilter& filter);
    const varnel::results::RecordFilter& Filter() const { return m_filter; }
    qint64 Total() const { return m_total; }
    const varnel::results::ResultRecord& Record(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

private:
    varnel::results::ResultQueries* m_queries = nullptr;
    varnel::results::RecordFilter m_filter;
    QList<varnel::results::ResultRecord> m_rows;
    qint64 m_total = 0;
};

class ResultsView : public QWidget {
    Q_OBJECT
public:
    // storeFolder: the folder of the station's store (the log's folder).
    ResultsView(const QString& storeFolder, const varnel::results::ServerSettings& server, QWidget* parent = nullptr);
    ~ResultsView() override;

    // Chooses the file an export goes to; empty: cancelled. Tests replace it.
    static std::function<QString(QWidget* parent, const QString& caption, const QString& filter)> SaveDialog;
    // The present moment for "Today"; tests replace it.
    static std::function<QDateTime()> Now;

    bool ReadsServer() const { return m_server != nullptr; }
    // The figures, the chart and the list anew, for the chosen period.
    void Refresh();
    // The list shows the records whose serial begins so, whatever their
    // time; with no serial, the records of the period.
    void Search(const QString& serial);
    // A window with every record of the serial, programming and tests, with steps.
    void OpenHistory(const QString& serial);
    // Writes every record the list shows (all its pages) to a chosen file.
    bool Export(bool json);

    // Shown figures, as the tests and the operator see them.
    std::optional<varnel::results::PeriodCounts> todayCounts, periodCounts;
    QList<varnel::results::CheckFailures> failures;

    QLabel* source = nullptr;
    QTableWidget* counts = nullptr;  // rows: tested, passed, failed, first-pass yield, retests
    QDateEdit* periodFrom = nullptr;
    QDateEdit* periodTo = nullptr;
    QChartView* chartView = nullptr;
    QBarSet* failureBars = nullptr;
    QBarCategoryAxis* checkAxis = nullptr;
    QValueAxis* countAxis = nullptr;
    QLineEdit* search = nullptr;
    QTableView* list = nullptr;
    ResultRecordsModel* records = nullptr;
    QPushButton* exportCsv = nullptr;
    QPushButton* exportJson = nullptr;
    QLabel* message = nullptr;
    QDialog* history = nullptr;  // the last board history opened
    QTreeWidget* historyTree = nullptr;

private:
    std::pair<QDateTime, QDateTime> Period() const;
    void ShowCounts(int column, const std::optional<varnel::results::PeriodCounts>& c);
    void ShowFailures();
    void ShowError(const QString& what);

    std::unique_ptr<varnel::results::ResultStore> m_store;
    std::unique_ptr<varnel::results::ServerConnection> m_server;
    std::unique_ptr<varnel::results::ResultQueries> m_queries;
};
