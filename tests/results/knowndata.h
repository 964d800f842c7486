// A small day of work whose figures are worked out by hand, for the queries
// on the station's store and on the server alike.
#pragma once

#include <QHash>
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
    // Slot and run group come after the columns of earlier exports.
    EXPECT_TRUE(lines[0].endsWith(",log_row,failed_steps,slot,run_group"));
    EXPECT_TRUE(lines[2].contains(",\"USB \"\"Serial\"\", rev 2\","));
    EXPECT_TRUE(lines[2].endsWith(",Activate RTS,1,"));
    EXPECT_TRUE(lines[1].endsWith(",,1,")) << "a passed test has no failed steps";

    const QJsonArray json = QJsonDocument::fromJson(ToJson(shown)).array();
    ASSERT_EQ(json.size(), 4);
    EXPECT_EQ(json[1].toObject()["description"].toString(), "USB \"Serial\", rev 2");
    EXPECT_EQ(json[1].toObject()["vid"].toInt(), 0x0403);
    EXPECT_EQ(json[1].toObject()["steps"].toArray().size(), 12);
    EXPECT_FALSE(json[1].toObject()["steps"].toArray()[2].toObject()["ok"].toBool());
    EXPECT_EQ(json[3].toObject()["kind"].toString(), "program");
    EXPECT_EQ(json[3].toObject()["id"].toString(), shown[3].id);
}

// Panel runs on a three-slot fixture on the known day, and tests whose slot
// is not known (rebuilt from their log rows). Slot 2 fails "Activate CTS"
// twice: its yield falls behind.
inline QList<ResultRecord> SlotData()
{
    const QDateTime t0 = KnownDayStart();
    QList<ResultRecord> out;
    auto add = [&](ResultRecord r, int slot, const QString& group) {
        r.slot = slot;
        r.runGroup = group;
        out.append(r);
    };
    add(TestRecord("VSS00001", t0), 1, "run-a");
    add(TestRecord("VSS00002", t0, 5), 2, "run-a");
    add(TestRecord("VSS00003", t0), 3, "run-a");
    add(ProgramRecord("VSS00007", t0.addSecs(50)), 2, {});
    add(TestRecord("VSS00004", t0.addSecs(100)), 1, "run-b");
    add(TestRecord("VSS00005", t0.addSecs(100), 5), 2, "run-b");
    add(TestRecord("VSS00006", t0.addSecs(100), 9), 3, "run-b");
    add(TestRecord("VSS00002", t0.addSecs(200)), 2, "run-c");
    ResultRecord notRun = TestRecord("", t0.addSecs(200));  // the station could not run slot 3
    notRun.verdict = kVerdictError;
    notRun.steps.clear();
    add(notRun, 3, "run-c");
    add(TestRecord("VSS00008", t0.addSecs(300), 12), kSlotUnknown, {});
    add(TestRecord("VSS00009", t0.addSecs(310)), kSlotUnknown, {});
    add(TestRecord("VSS00001", t0.addDays(1), 1), 1, "run-d");  // after the day
    return out;
}

inline RecordFilter KnownDay(int slot = kAllSlots)
{
    RecordFilter f;
    f.from = KnownDayStart();
    f.to = f.from.addDays(1);
    f.slot = slot;
    return f;
}

// The figures of the records SlotData() gave, `written`, worked out by hand.
inline void ExpectSlotFigures(ResultQueries& q, const QList<ResultRecord>& written)
{
    const QDateTime t0 = KnownDayStart();
    const auto yields = q.SlotYields(KnownDay());
    ASSERT_TRUE(yields.has_value()) << q.LastError().toStdString();
    // slot, tested, passed, failed: the programming and the test not run count in none.
    EXPECT_EQ(*yields, (QList<SlotYield>{{kSlotUnknown, 2, 1, 1}, {1, 2, 2, 0}, {2, 3, 1, 2}, {3, 2, 1, 1}}));
    ASSERT_EQ(yields->size(), 4);
    EXPECT_DOUBLE_EQ((*yields)[0].Yield(), 50.0);
    EXPECT_DOUBLE_EQ((*yields)[1].Yield(), 100.0);
    EXPECT_NEAR((*yields)[2].Yield(), 33.33, 0.01);
    EXPECT_EQ(SlotYield{}.Yield(), 0.0);

    // The yields follow the other filters: no period, one slot, a serial, a kind.
    EXPECT_EQ(*q.SlotYields(RecordFilter{}),
              (QList<SlotYield>{{kSlotUnknown, 2, 1, 1}, {1, 3, 2, 1}, {2, 3, 1, 2}, {3, 2, 1, 1}}));
    EXPECT_EQ(*q.SlotYields(KnownDay(3)), (QList<SlotYield>{{3, 2, 1, 1}}));
    EXPECT_EQ(*q.SlotYields(KnownDay(kSlotUnknown)), (QList<SlotYield>{{kSlotUnknown, 2, 1, 1}}));
    RecordFilter board = KnownDay();
    board.serial = "VSS00002";
    EXPECT_EQ(*q.SlotYields(board), (QList<SlotYield>{{2, 2, 1, 1}}));
    RecordFilter programmings = KnownDay();
    programmings.kind = kKindProgram;
    EXPECT_TRUE(q.SlotYields(programmings)->isEmpty());

    EXPECT_EQ(*q.Slots(t0, t0.addDays(1)), (QList<int>{kSlotUnknown, 1, 2, 3}));
    EXPECT_EQ(*q.Slots(t0.addDays(1), t0.addDays(2)), (QList<int>{1}));

    // The slot filter on the list, the figures and the failures by check.
    struct Listed {
        int slot;
        QStringList serials;  // newest first, with the time
    };
    const Listed listed[] = {
        {2, {"VSS00002@08:03:20", "VSS00005@08:01:40", "VSS00007@08:00:50", "VSS00002@08:00:00"}},
        {kSlotUnknown, {"VSS00009@08:05:10", "VSS00008@08:05:00"}},
        {7, {}},
    };
    for (const Listed& l : listed) {
        SCOPED_TRACE(l.slot);
        const auto found = q.Records(KnownDay(l.slot));
        ASSERT_TRUE(found.has_value()) << q.LastError().toStdString();
        EXPECT_EQ(Serials(*found), l.serials);
        EXPECT_EQ(*q.CountRecords(KnownDay(l.slot)), l.serials.size());
        for (const ResultRecord& r : *found)
            EXPECT_EQ(r.slot, l.slot);
    }
    EXPECT_EQ(*q.CountRecords(KnownDay()), 11);
    const std::optional<PeriodCounts> slot2 = q.Counts(t0, t0.addDays(1), 2);
    ASSERT_TRUE(slot2.has_value()) << q.LastError().toStdString();
    EXPECT_EQ(slot2->tested, 3);
    EXPECT_EQ(slot2->passed, 1);
    EXPECT_EQ(slot2->boards, 2);
    EXPECT_EQ(slot2->retests, 1);
    EXPECT_EQ(slot2->programmed, 1);
    EXPECT_EQ(q.Counts(t0, t0.addDays(1))->tested, 9);
    EXPECT_EQ(*q.FailuresByCheck(t0, t0.addDays(1), 2), (QList<CheckFailures>{{5, "Activate CTS", 2}}));
    EXPECT_EQ(*q.FailuresByCheck(t0, t0.addDays(1), kSlotUnknown), (QList<CheckFailures>{{12, "Tx at 115200 Baud", 1}}));
    EXPECT_EQ(q.FailuresByCheck(t0, t0.addDays(1))->size(), 3);

    // Each record comes back as written, slot and run group with it.
    QHash<QString, ResultRecord> byId;
    for (const ResultRecord& r : written)
        byId.insert(r.id, r);
    const auto all = q.Records(RecordFilter{}, true);
    ASSERT_TRUE(all.has_value()) << q.LastError().toStdString();
    ASSERT_EQ(all->size(), written.size());
    for (const ResultRecord& r : *all)
        EXPECT_EQ(r, byId.value(r.id)) << r.serial.toStdString();
}

}  // namespace varnel::results::testing
