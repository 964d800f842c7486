// A small day of work whose figures are worked out by hand, for the queries
// on the station's store and on the server alike.
#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>

#include "results/queries.h"
#include "support.h"

namespace varnel::results::testing {

inline QDateTime KnownDayStart()
{
    return QDateTime::fromString("2024-03-05T08:00:00Z", Qt::ISODate);
}

// 14 records; the period is the day from KnownDayStart().
inline void WriteKnownData(const std::function<void(const ResultRecord&)>& write)
{
    const QDateTime t0 = KnownDayStart();
    // Board A fails "Tx at 300 Baud", passes its retest.
    write(ProgramRecord("VSA00001", t0));
    write(TestRecord("VSA00001", t0.addSecs(60), 10));
    write(TestRecord("VSA00001", t0.addSecs(120)));
    // Board B passes at once; a day later it fails "Activate CTS" (after the period).
    write(ProgramRecord("VSB00001", t0.addSecs(180)));
    write(TestRecord("VSB00001", t0.addSecs(200)));
    write(TestRecord("VSB00001", t0.addSecs(86400 + 10), 5));
    // Board C fails "Activate RTS" twice, then passes.
    write(ProgramRecord("VSC00001", t0.addSecs(280)));
    write(TestRecord("VSC00001", t0.addSecs(300), 3));
    ResultRecord quoted = TestRecord("VSC00001", t0.addSecs(360), 3);
    quoted.description = "USB \"Serial\", rev 2";  // needs quoting in CSV
    write(quoted);
    write(TestRecord("VSC00001", t0.addSecs(420)));
    // Board D fails programming and is never tested.
    write(ProgramRecord("VSD00001", t0.addSecs(500), false));
    // A board whose serial could not be read fails "Tx at 115200 Baud".
    write(TestRecord("", t0.addSecs(600), 12));
    // Board E failed "Activate DTR" the day before; its first test of this day passes.
    write(TestRecord("VSE00001", t0.addSecs(-3600), 1));
    write(TestRecord("VSE00001", t0.addSecs(700)));
}

inline QStringList Serials(const QList<ResultRecord>& records)
{
    QStringList out;
    for (const ResultRecord& r : records)
        out << r.serial + "@" + r.finishedUtc.mid(11, 8);
    return out;
}

inline void ExpectKnownFigures(ResultQueries& q)
{
    const QDateTime t0 = KnownDayStart();
    const std::optional<PeriodCounts> day = q.Counts(t0, t0.addDays(1));
    ASSERT_TRUE(day.has_value()) << q.LastError().toStdString();
    PeriodCounts expected;
    expected.tested = 8;
    expected.passed = 4;
    expected.failed = 4;
    expected.boards = 5;           // A, B, C, E and the one without serial
    expected.firstPassPassed = 2;  // B and E
    expected.retests = 3;          // A once, C twice
    expected.programmed = 3;
    expected.programmingFailed = 1;
    EXPECT_EQ(*day, expected);
    EXPECT_DOUBLE_EQ(day->FirstPassYield(), 40.0);

    const std::optional<PeriodCounts> all = q.Counts({}, {});
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->tested, 10);
    EXPECT_EQ(all->retests, 5);          // B's and E's second tests count too
    EXPECT_EQ(all->firstPassPassed, 1);  // E's first test is now the failed one
    EXPECT_EQ(q.Counts(t0.addDays(5), t0.addDays(6))->tested, 0);
    EXPECT_EQ(q.Counts(t0.addDays(5), t0.addDays(6))->FirstPassYield(), 0.0);

    const auto failures = q.FailuresByCheck(t0, t0.addDays(1));
    ASSERT_TRUE(failures.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(*failures, (QList<CheckFailures>{{3, "Activate RTS", 2}, {10, "Tx at 300 Baud", 1},
                                              {12, "Tx at 115200 Baud", 1}}));

    // Newest first, page by page.
    RecordFilter everything;
    everything.limit = 100;
    const auto newest = q.Records(everything);
    ASSERT_TRUE(newest.has_value()) << q.LastError().toStdString();
    ASSERT_EQ(newest->size(), 14);
    for (int i = 1; i < newest->size(); ++i)
        EXPECT_GT((*newest)[i - 1].finishedUtc, (*newest)[i].finishedUtc);
    RecordFilter page = everything;
    page.limit = 5;
    QList<ResultRecord> paged;
    for (page.offset = 0; page.offset < 15; page.offset += 5)
        paged += *q.Records(page);
    EXPECT_EQ(Serials(paged), Serials(*newest));
    EXPECT_EQ(*q.CountRecords(everything), 14);

    // Search by serial: the whole serial or its beginning.
    RecordFilter search;
    search.serial = "VSC";
    EXPECT_EQ(Serials(*q.Records(search)),
              (QStringList{"VSC00001@08:07:00", "VSC00001@08:06:00", "VSC00001@08:05:00", "VSC00001@08:04:40"}));
    search.serial = "VSA00001";
    EXPECT_EQ(*q.CountRecords(search), 3);
    search.serial = "VS";
    search.kind = kKindProgram;
    EXPECT_EQ(*q.CountRecords(search), 4);
    search.serial = "VSZ";
    search.kind.clear();
    EXPECT_TRUE(q.Records(search)->isEmpty());
    RecordFilter dayTests;
    dayTests.from = t0;
    dayTests.to = t0.addDays(1);
    dayTests.kind = kKindTest;
    EXPECT_EQ(*q.CountRecords(dayTests), 8);

    // One board's history: programming first, every test with its steps.
    const auto history = q.History("VSC00001");
    ASSERT_TRUE(history.has_value()) << q.LastError().toStdString();
    ASSERT_EQ(history->size(), 4);
    EXPECT_EQ((*history)[0].kind, "program");
    EXPECT_TRUE((*history)[0].steps.isEmpty());
    EXPECT_EQ((*history)[1].steps.size(), 12);
    EXPECT_FALSE((*history)[1].steps[2].ok);
    EXPECT_EQ((*history)[2].description, "USB \"Serial\", rev 2");
    EXPECT_EQ((*history)[3].verdict, "PASS");

    // Export of the shown records.
    RecordFilter boardC;
    boardC.serial = "VSC";
    const QList<ResultRecord> shown = *q.Records(boardC, true);
    const QString csv = QString::fromUtf8(ToCsv(shown));
    const QStringList lines = csv.split("\r\n", Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 5);
    EXPECT_TRUE(lines[0].startsWith("id,kind,verdict,started_utc,finished_utc,station,operator,"));
    EXPECT_TRUE(lines[0].endsWith(",log_row,failed_steps"));
    EXPECT_TRUE(lines[2].contains(",\"USB \"\"Serial\"\", rev 2\","));
    EXPECT_TRUE(lines[2].endsWith(",Activate RTS"));
    EXPECT_TRUE(lines[1].endsWith(",")) << "a passed test has no failed steps";

    const QJsonArray json = QJsonDocument::fromJson(ToJson(shown)).array();
    ASSERT_EQ(json.size(), 4);
    EXPECT_EQ(json[1].toObject()["description"].toString(), "USB \"Serial\", rev 2");
    EXPECT_EQ(json[1].toObject()["vid"].toInt(), 0x0403);
    EXPECT_EQ(json[1].toObject()["steps"].toArray().size(), 12);
    EXPECT_FALSE(json[1].toObject()["steps"].toArray()[2].toObject()["ok"].toBool());
    EXPECT_EQ(json[3].toObject()["kind"].toString(), "program");
    EXPECT_EQ(json[3].toObject()["id"].toString(), shown[3].id);
}

}  // namespace varnel::results::testing
