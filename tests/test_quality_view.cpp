// The results view's quality page over a store of measured boards: the
// distribution against limit and band, the lots' Cpk and a lot drifting
// toward the limit while every board passes.
#include <gtest/gtest.h>

#include <algorithm>

#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtCharts/QLineSeries>

#include "app/QualityView.h"
#include "app/ResultsView.h"
#include "results/figuredata.h"
#include "results/stall.h"
#include "results/store.h"

using namespace varnel::results;
namespace data = varnel::results::testing;

namespace {

// Call this after constructing the view and after each change of figure, period or search. Until
// Loading() turns false, the tables and the distribution may still belong to the previous choice.
// Assert the result, so that a load that never ends fails here rather than in a later check.
bool WaitLoaded(ResultsView& view)
{
    return data::RunUntil([&] { return !view.Loading(); }, 60000);
}

// Each test gets its own directory with ten lots of eight boards, five days each for RX-40 and
// RX-41, plus three RX-50 boards. The view under test opens the same directory, and its "today" is
// pinned to the fifth day so that the default period covers the lots.
struct QualityViewTest : ::testing::Test {
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // directory.
        ASSERT_TRUE(dir.isValid());
        ResultStore store(dir.path());
        data::WriteDriftingLots([&](const ResultRecord& r) { ASSERT_TRUE(store.Write(r).stored); });
        // Three boards of another model: too few for a Cpk.
        for (int i = 0; i < 3; ++i) {
            ResultRecord r = data::TestRecord(QStringLiteral("VSF%1").arg(i),
                                                 data::LotsStart().addDays(4).addSecs(i));
            r.model = QStringLiteral("RX-50");
            r.figures = {data::DeviationFigure(0.5)};
            ASSERT_TRUE(store.Write(r).stored);
        }
        // "Today" is the day of the last lots.
        ResultsView::Now = [] { return data::LotsStart().addDays(4).toLocalTime(); };
    }

    // Now is static and outlives the fixture, so the real clock must be put back or later tests
    // would inherit the pinned day.
    void TearDown() override { ResultsView::Now = [] { return QDateTime::currentDateTime(); }; }

    // Row of a lot in the lots table as "model day: values mean cpk failed | drift".
    static QStringList LotRows(const QualityView& q)
    {
        QStringList out;
        for (int row = 0; row < q.lots->rowCount(); ++row) {
            auto cell = [&](int column) { return q.lots->item(row, column)->text(); };
            out << QStringLiteral("%1 %2: %3 %4 %5 %6 | %7")
                       .arg(cell(QualityView::kModel), cell(QualityView::kDay), cell(QualityView::kValues),
                            cell(QualityView::kMean), cell(QualityView::kCpk), cell(QualityView::kFailed),
                            cell(QualityView::kDrift).isEmpty() ? QStringLiteral("-") : QStringLiteral("DRIFT"));
        }
        return out;
    }

    QTemporaryDir dir;
};

}  // namespace

TEST_F(QualityViewTest, TheDriftingLotIsFlaggedWhileEveryBoardPassesAndTheStableOneIsNot)
{
    ResultsView view(dir.path(), ServerSettings{});
    ASSERT_TRUE(WaitLoaded(view));
    ASSERT_EQ(view.tabs->count(), 2);
    EXPECT_EQ(view.tabs->tabText(1), "Quality");
    QualityView& q = *view.quality;
    // Both end days count, so 29 days back makes a period of 30 days.
    EXPECT_EQ(q.periodFrom->date(), q.periodTo->date().addDays(-29));
    ASSERT_EQ(q.figure->count(), 2);
    EXPECT_EQ(q.ChosenFigure(), "baud_115200_achieved") << "the first name";
    ASSERT_TRUE(q.distribution.has_value());
    EXPECT_FALSE(q.distribution->limit.has_value());
    EXPECT_TRUE(q.limitLines.isEmpty()) << "a figure held to no limit has no limit lines";
    EXPECT_EQ(q.lots->item(0, QualityView::kCpk)->text(), "-");

    // A new figure starts another load. Without the wait below, the checks could still read the
    // distribution of baud_115200_achieved.
    q.figure->setCurrentIndex(q.figure->findText("baud_115200_deviation"));
    ASSERT_TRUE(WaitLoaded(view));
    ASSERT_TRUE(q.distribution.has_value());
    EXPECT_EQ(q.distribution->name, "baud_115200_deviation");
    // Ten lots of 8 and the one lot of 3 make 83.
    EXPECT_EQ(q.distribution->count, 83);
    EXPECT_EQ(q.distribution->failed, 0);

    // Cpk is the distance from the mean to the nearer limit over three standard deviations. With
    // the limit at 2 and a deviation of 0.04, a mean of 0.8 gives 1.2 / 0.12 = 10.00 and a mean of
    // 0.2 gives 1.8 / 0.12 = 15.00. The drifting lot's Cpk is thus still high, so the flag must
    // come from the move of the mean.
    EXPECT_EQ(LotRows(q), (QStringList{"RX-40 2024-04-01: 8 0.2 15.00 0 | -", "RX-40 2024-04-02: 8 0.22 14.83 0 | -",
                                       "RX-40 2024-04-03: 8 0.3 14.17 0 | -", "RX-40 2024-04-04: 8 0.45 12.92 0 | -",
                                       "RX-40 2024-04-05: 8 0.8 10.00 0 | DRIFT",
                                       "RX-41 2024-04-01: 8 0.3 14.17 0 | -", "RX-41 2024-04-02: 8 0.3 14.17 0 | -",
                                       "RX-41 2024-04-03: 8 0.3 14.17 0 | -", "RX-41 2024-04-04: 8 0.3 14.17 0 | -",
                                       "RX-41 2024-04-05: 8 0.3 14.17 0 | -",
                                       "RX-50 2024-04-05: 3 0.5 too few 0 | -"}));
    EXPECT_EQ(q.lots->item(10, QualityView::kCpk)->toolTip(), "Fewer than 5 values: no Cpk.");
    EXPECT_TRUE(q.warning->text().startsWith("Drifting toward the limit: RX-40 2024-04-05 (mean moved 0.5"))
        << q.warning->text().toStdString();
    // The earlier RX-40 means 0.2, 0.22, 0.3 and 0.45 average 0.2925, which leaves 1.7075 to the
    // limit of 2. The last lot at 0.8 moved 0.5075 of that, about 30 % and so past the 25 % in the
    // rule's text.
    EXPECT_TRUE(q.warning->text().contains(" of the 1.71 from the earlier lots' mean 0.29"))
        << q.warning->text().toStdString();
    EXPECT_FALSE(q.warning->text().contains("RX-41"));
    EXPECT_EQ(q.warning->toolTip(), DriftRuleText());
    EXPECT_TRUE(q.warning->toolTip().contains("25 %"));

    // Limit and band on both sides of zero, the bins' outline between them.
    QList<double> lines;
    for (const QLineSeries* line : q.limitLines) {
        ASSERT_EQ(line->count(), 2);
        EXPECT_EQ(line->at(0).x(), line->at(1).x());
        lines << line->at(0).x();
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (QList<double>{-2, -1, 1, 2}));
    // The outline has two points for each bin's top and one more at either end.
    EXPECT_EQ(q.histogram->count(), 2 * QualityView::kBins + 2);
    double boards = 0;
    // Odd indexes take the first top point of each bin once, and the loop stops before the closing
    // point. A sum of 83 shows that no board fell outside the bins or was counted twice.
    for (int i = 1; i + 1 < q.histogram->count(); i += 2)
        boards += q.histogram->at(i).y();
    EXPECT_EQ(boards, 83);

    // No board failed: the records' page says so too.
    ASSERT_TRUE(view.periodCounts.has_value());
    EXPECT_EQ(view.periodCounts->tested, 83);
    EXPECT_EQ(view.periodCounts->failed, 0);

    // Without the last day the drift has not happened yet.
    q.periodTo->setDate(q.periodTo->date().addDays(-1));
    ASSERT_TRUE(WaitLoaded(view));
    EXPECT_EQ(q.ChosenFigure(), "baud_115200_deviation") << "the chosen figure stays";
    ASSERT_TRUE(q.distribution.has_value());
    // The newest RX-40 lot is now the one at 0.45. It moved 0.21 from the earlier mean of 0.24,
    // about 12 % of the 1.76 left to the limit.
    EXPECT_TRUE(q.distribution->Drifting().isEmpty());
    EXPECT_EQ(q.warning->text(), "No lot is drifting toward the limit.");
}

TEST_F(QualityViewTest, ASuspectedCloneShowsAsItIsAndCountsAsAFailedProgramming)
{
    {
        // The inner block closes this store before the view opens the directory.
        ResultStore store(dir.path());
        ResultRecord clone = data::ProgramRecord("VSC00001", data::LotsStart().addDays(4).addSecs(3600));
        clone.verdict = kVerdictCounterfeit;
        ASSERT_TRUE(store.Write(clone).stored);
    }
    ResultsView view(dir.path(), ServerSettings{});
    view.search->setText("VSC");
    ASSERT_TRUE(WaitLoaded(view));
    ASSERT_EQ(view.records->Total(), 1);
    EXPECT_EQ(view.records->data(view.records->index(0, 2)).toString(), "COUNTERFEIT-SUSPECT");
    EXPECT_EQ(view.records->data(view.records->index(0, 2), Qt::ForegroundRole).value<QColor>(), QColor(0xC0, 0x00, 0x00));
    ASSERT_TRUE(view.periodCounts.has_value());
    // The suspected clone counts only as a failure and is not also among the programmed boards.
    EXPECT_EQ(view.periodCounts->programmingFailed, 1);
    EXPECT_EQ(view.periodCounts->programmed, 0);
}
