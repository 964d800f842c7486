// The results view: figures of today and of a chosen period, failures by
// check as a bar chart, the records newest first with a search by serial, a
// filter by fixture slot with the yield of each slot among the listed
// records, a board's whole history, and export of the shown records to CSV
// or JSON; a quality page (QualityView) with a measured figure's
// distribution, its lots' Cpk and their drift. It
// reads the shared server when one is set and reachable, else the station's
// own store, always on the reader's thread: the window shows at once and
// fills as the answers come.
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
#include "results/reader.h"
#include "results/record.h"
#include "results/server.h"

class QBarCategoryAxis;
class QBarSet;
class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTableView;
class QTableWidget;
class QTreeWidget;
class QValueAxis;
class QualityView;

// The records of a filter, newest first, fetched a page at a time as the list
// scrolls, so that a large store opens at once. The rows shown stay until
// the new filter's first page is there.
class ResultRecordsModel : public QAbstractTableModel {
    Q_OBJECT
public:
    static constexpr int kPage = 200;

    explicit ResultRecordsModel(QObject* parent = nullptr) : QAbstractTableModel(parent) {}

    // Starts over with the filter: counts its records and fetches the first page.
    void SetFilter(varnel::results::ResultsReader* reader, const varnel::results::RecordFilter& filter);
    // The filter of the rows shown.
    const varnel::results::RecordFilter& Filter() const { return m_filter; }
    qint64 Total() const { return m_total; }
    const varnel::results::ResultRecord& Record(int row) const { return m_rows.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    void failed(const QString& error);

private:
    varnel::results::ResultsReader* m_reader = nullptr;
    varnel::results::RecordFilter m_filter;
    QList<varnel::results::ResultRecord> m_rows;
    qint64 m_total = 0;
    int m_generation = 0;  // of the filter; pages of an earlier one are dropped
    bool m_fetching = false;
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

    // The server is the source (still connecting, or answering).
    bool ReadsServer() const { return m_reader->ReadsServer(); }
    // Answers are still awaited; loaded() follows when all are in.
    bool Loading() const { return m_reader->Busy(); }
    // The figures, the chart and the list anew, for the chosen period.
    void Refresh();
    // The station is closing: the reading stops now, and the view's end
    // waits for its thread no longer than `deadline`.
    void StopReading(QDeadlineTimer deadline) { m_reader->RequestStop(deadline); }
    // The list shows the records whose serial begins so, whatever their
    // time; with no serial, the records of the period. Either way of the
    // chosen slot, and the yield per slot is of the records listed.
    void Search(const QString& serial);
    // The slot chosen in slotFilter: 1 to 8, kSlotUnknown or kAllSlots.
    int ChosenSlot() const;
    // A window with every record of the serial, programming and tests, with steps.
    void OpenHistory(const QString& serial);
    // Writes every record the list shows (all its pages) to a chosen file,
    // on the reader's thread; false when no file was chosen.
    bool Export(bool json);

    // Shown figures, as the tests and the operator see them.
    std::optional<varnel::results::PeriodCounts> todayCounts, periodCounts;
    QList<varnel::results::CheckFailures> failures;
    QList<varnel::results::SlotYield> slotYieldFigures;

    QLabel* source = nullptr;
    // "Records" (the figures, the chart and the list), then "Quality".
    QTabWidget* tabs = nullptr;
    QualityView* quality = nullptr;
    QTableWidget* counts = nullptr;  // rows: tested, passed, failed, first-pass yield, retests
    QDateEdit* periodFrom = nullptr;
    QDateEdit* periodTo = nullptr;
    // "All slots", then each slot of the period's records; the figures, the
    // chart and the list show the chosen one.
    QComboBox* slotFilter = nullptr;
    // One row per slot: slot, tested, passed, failed, yield.
    QTableWidget* slotYields = nullptr;
    QChartView* chartView = nullptr;
    QBarSet* failureBars = nullptr;
    QBarCategoryAxis* checkAxis = nullptr;
    QValueAxis* countAxis = nullptr;
    QLineEdit* search = nullptr;
    QTableView* list = nullptr;
    ResultRecordsModel* records = nullptr;
    QPushButton* exportCsv = nullptr;
    QPushButton* exportJson = nullptr;
    // The selected record's board (or the serial searched for) gets its label again.
    QPushButton* reprintLabel = nullptr;
    QLabel* message = nullptr;
    QDialog* history = nullptr;  // the last board history opened
    QTreeWidget* historyTree = nullptr;

signals:
    void loaded();
    void reprintLabelRequested(const QString& serial);

private:
    std::pair<QDateTime, QDateTime> Period() const;
    void ShowCounts(int column, const std::optional<varnel::results::PeriodCounts>& c, bool loading = false);
    void ShowFailures();
    void ShowSlots(const QList<int>& present);
    void ShowSlotYields();
    void ShowError(const QString& what);
    void ShowHistory(const QString& serial, const QList<varnel::results::ResultRecord>& found);

    varnel::results::ResultsReader* m_reader = nullptr;
    int m_figuresGeneration = 0;  // of Refresh(); figures of an earlier one are dropped
    int m_yieldsGeneration = 0;   // of Search(); yields of an earlier one are dropped
};
