/*
 * Reads test and programming records back from the results database as counts, yields and lists,
 * and writes lists of them out as CSV or JSON. The queries build their condition in a Where, which
 * collects SQL text and values side by side; its Text() goes into the statement before prepare and
 * its Bind() supplies the values afterwards. A query that fails returns nothing and leaves the
 * reason in m_error, while a period without records gives zeros or an empty list. The exports work
 * only on the records handed to them, so failed steps and figures appear there only if the records
 * were loaded with their details.
 */
#include "results/queries.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QStringList>
#include <QVariant>

#include "results/sqlcolumns.h"

namespace varnel::results {

namespace {

// WHERE clause and its values for a filter; every condition but the slot uses
// an index (a slot only narrows what the others found).
struct Where {
    // Each "?" in the conditions has its value at the same place in `values`. A condition without
    // a placeholder may be put anywhere, even in front; one with a placeholder must be added
    // together with its value.
    QStringList conditions;
    QVariantList values;

    void Period(const QDateTime& from, const QDateTime& to, const QString& column)
    {
        // An invalid time leaves that end of the period open. The start is included and the end is
        // not, so periods that follow each other share no record.
        if (from.isValid()) {
            conditions << column + QStringLiteral(" >= ?");
            values << IsoUtc(from);
        }
        if (to.isValid()) {
            conditions << column + QStringLiteral(" < ?");
            values << IsoUtc(to);
        }
    }

    void Slot(int slot, const QString& column)
    {
        // Records without a slot hold NULL, which "= ?" would not match. kAllSlots adds no
        // condition at all.
        if (slot == kSlotUnknown) {
            conditions << column + QStringLiteral(" IS NULL");
        } else if (slot != kAllSlots) {
            conditions << column + QStringLiteral(" = ?");
            values << slot;
        }
    }

    void Filter(const RecordFilter& f)
    {
        Period(f.from, f.to, QStringLiteral("finished_utc"));
        Slot(f.slot, QStringLiteral("slot"));
        if (!f.kind.isEmpty()) {
            conditions << QStringLiteral("kind = ?");
            values << f.kind;
        }
        if (!f.serial.isEmpty()) {
            // A prefix as a range, which both databases answer from the serial index.
            QString upper = f.serial;
            // Raises the last character by one: the prefix "AB1" becomes serial >= "AB1" and <
            // "AB2", which finds "AB1" and "AB17" but not "AB2". The check for an empty serial
            // above is needed, as there would be no last character to raise.
            upper[upper.size() - 1] = QChar(upper.back().unicode() + 1);
            conditions << QStringLiteral("serial >= ?") << QStringLiteral("serial < ?");
            values << f.serial << upper;
        }
    }

    QString Text() const
    {
        // Without conditions the WHERE is left out and the query covers the whole table.
        return conditions.isEmpty() ? QString() : QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    }

    // Appends the values in order, so it must be called at the point where this clause stands
    // among the statement's other placeholders, such as before LIMIT and OFFSET.
    void Bind(QSqlQuery& q) const
    {
        for (const QVariant& v : values)
            q.addBindValue(v);
    }
};

QString CsvField(const QString& field)
{
    // A spreadsheet takes a cell beginning so for a formula and runs it; the
    // quote makes it text.
    static const QString kFormulaStarts = QStringLiteral("=+-@\t\r");
    // Done before the quoting below, so that the added mark ends up inside the quotes: =1,2 is
    // written as "'=1,2". A plain negative number such as -5 gets the mark as well.
    const QString text = !field.isEmpty() && kFormulaStarts.contains(field.front()) ? u'\'' + field : field;
    if (!text.contains(u',') && !text.contains(u'"') && !text.contains(u'\n') && !text.contains(u'\r'))
        return text;
    QString quoted = text;
    // A quote inside a quoted field is written twice: a"b becomes "a""b".
    quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

// The order must match ColumnNames(), since the exports pair names and values by position only. A
// new column needs its place in both.
QStringList Fields(const ResultRecord& r)
{
    return {r.id,
            r.kind,
            r.verdict,
            r.startedUtc,
            r.finishedUtc,
            r.station,
            r.operatorName,
            r.model,
            r.comPort,
            r.serial,
            r.description,
            r.manufacturer,
            QString::number(r.vid),
            QString::number(r.pid),
            r.chip,
            r.profilePath,
            r.profileSha256,
            r.softwareVersion,
            r.logRow};
}

// The columns up to log_row, in the order of Fields(); slot and run_group,
// added later, go after them in an export.
QStringList ColumnNames()
{
    // Taken from the list the queries select by, so the header follows the table. The split relies
    // on the names being separated by a comma and one space.
    QStringList names = sql::ResultColumns().split(QStringLiteral(", "));
    names.removeAll(QStringLiteral("slot"));
    names.removeAll(QStringLiteral("run_group"));
    return names;
}

}  // namespace

std::pair<QDateTime, QDateTime> ResultQueries::Today(const QDateTime& now)
{
    const QDate day = now.toLocalTime().date();
    // The end is the start of the next local day rather than 24 hours later, because a day on
    // which the clock changes has 23 or 25 hours.
    return {day.startOfDay(), day.addDays(1).startOfDay()};
}

std::optional<PeriodCounts> ResultQueries::Counts(const QDateTime& from, const QDateTime& to, int slot)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    Where where;
    where.Period(from, to, QStringLiteral("finished_utc"));
    where.Slot(slot, QStringLiteral("slot"));
    PeriodCounts c;

    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT"
                             // A test the station could not run (ERROR) tested no board.
                             " SUM(CASE WHEN kind = 'test' AND verdict <> 'ERROR' THEN 1 ELSE 0 END),"
                             " SUM(CASE WHEN kind = 'test' AND verdict = 'PASS' THEN 1 ELSE 0 END),"
                             " SUM(CASE WHEN kind = 'program' AND verdict = 'PASS' THEN 1 ELSE 0 END),"
                             // A suspected clone is a programming that did not pass.
                             " SUM(CASE WHEN kind = 'program' AND verdict IN ('FAIL', 'COUNTERFEIT-SUSPECT')"
                             " THEN 1 ELSE 0 END)"
                             " FROM results") +
              where.Text());
    where.Bind(q);
    if (!q.exec() || !q.next()) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    // SUM over no rows is NULL, which toLongLong() reads as 0, so an empty period needs no case of
    // its own.
    c.tested = q.value(0).toLongLong();
    c.passed = q.value(1).toLongLong();
    // A test with a verdict other than PASS or ERROR counts as failed.
    c.failed = c.tested - c.passed;
    c.programmed = q.value(2).toLongLong();
    c.programmingFailed = q.value(3).toLongLong();

    // Adds only a condition without placeholders to the copy, so the values still fit and can be
    // bound unchanged.
    Where tests = where;
    tests.conditions.prepend(QStringLiteral("kind = 'test' AND verdict <> 'ERROR'"));
    QSqlQuery boards(db);
    boards.setForwardOnly(true);
    // Numbers the tests of each serial by time and keeps the first, so a board is judged by its
    // first test within the period. A test without a serial is grouped by its own id and counts as
    // a board of its own. For serial A with FAIL then PASS, B with PASS and one PASS without
    // serial, 4 tests give 3 boards, 2 of them passed at first, and 1 retest.
    boards.prepare(QStringLiteral("SELECT COUNT(*), SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END) FROM ("
                                  " SELECT verdict, ROW_NUMBER() OVER ("
                                  "  PARTITION BY CASE WHEN serial = '' THEN id ELSE serial END"
                                  "  ORDER BY finished_utc, id) AS n"
                                  " FROM results") +
                   tests.Text() + QStringLiteral(") AS t WHERE n = 1"));
    tests.Bind(boards);
    if (!boards.exec() || !boards.next()) {
        m_error = sql::ErrorText(boards);
        return std::nullopt;
    }
    c.boards = boards.value(0).toLongLong();
    c.firstPassPassed = boards.value(1).toLongLong();
    c.retests = c.tested - c.boards;
    return c;
}

std::optional<QList<CheckFailures>> ResultQueries::FailuresByCheck(const QDateTime& from, const QDateTime& to,
                                                                   int slot)
{
    Where where;
    where.conditions << QStringLiteral("s.ok = 0");
    where.Period(from, to, QStringLiteral("r.finished_utc"));
    where.Slot(slot, QStringLiteral("r.slot"));
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    // Counts failed steps, not records: a record with two failed steps adds to two lines. The kind
    // and verdict of the record are not looked at. Step and name settle the order among equal
    // counts.
    q.prepare(QStringLiteral("SELECT s.step, s.name, COUNT(*) AS failures"
                             " FROM result_steps s JOIN results r ON r.id = s.result_id") +
              where.Text() + QStringLiteral(" GROUP BY s.step, s.name ORDER BY failures DESC, s.step, s.name"));
    where.Bind(q);
    if (!q.exec()) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    QList<CheckFailures> out;
    while (q.next())
        out.append({q.value(0).toInt(), q.value(1).toString(), q.value(2).toLongLong()});
    return out;
}

// Gives the slots that occur in the period in rising order, with 0 standing for records that have
// none.
std::optional<QList<int>> ResultQueries::Slots(const QDateTime& from, const QDateTime& to)
{
    Where where;
    where.Period(from, to, QStringLiteral("finished_utc"));
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    // NULL as 0: the two databases sort NULL at opposite ends.
    q.prepare(QStringLiteral("SELECT DISTINCT COALESCE(slot, 0) FROM results") + where.Text() +
              QStringLiteral(" ORDER BY 1"));
    where.Bind(q);
    if (!q.exec()) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    QList<int> out;
    while (q.next())
        out.append(q.value(0).toInt());
    return out;
}

// Uses the filter's conditions but not its limit and offset, so the yields cover all matching
// records and not one page. The kind is fixed to tests here, so a filter for another kind gives an
// empty list.
std::optional<QList<SlotYield>> ResultQueries::SlotYields(const RecordFilter& filter)
{
    Where where;
    where.Filter(filter);
    // A test the station could not run (ERROR) tested no board, as in Counts().
    where.conditions.prepend(QStringLiteral("kind = 'test' AND verdict <> 'ERROR'"));
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    // Records without a slot form one group under 0. A slot with no matching test has no row, so
    // callers must not expect an entry for each slot.
    q.prepare(QStringLiteral("SELECT COALESCE(slot, 0), COUNT(*), SUM(CASE WHEN verdict = 'PASS' THEN 1 ELSE 0 END)"
                             " FROM results") +
              where.Text() + QStringLiteral(" GROUP BY COALESCE(slot, 0) ORDER BY 1"));
    where.Bind(q);
    if (!q.exec()) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    QList<SlotYield> out;
    while (q.next()) {
        SlotYield y;
        y.slot = q.value(0).toInt();
        y.tested = q.value(1).toLongLong();
        y.passed = q.value(2).toLongLong();
        y.failed = y.tested - y.passed;
        out.append(y);
    }
    return out;
}

std::optional<QList<ResultRecord>> ResultQueries::Records(const RecordFilter& filter, bool withSteps)
{
    Where where;
    where.Filter(filter);
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QList<ResultRecord> out;
    {
        // The inner block ends this query before LoadDetails() uses the same connection.
        QSqlQuery q(db);
        q.setForwardOnly(true);
        // The id decides between records finished at the same time. Without it their order could
        // differ from one call to the next, and a record could show up on two pages or on none.
        q.prepare(QStringLiteral("SELECT %1 FROM results").arg(sql::ResultColumns()) + where.Text() +
                  QStringLiteral(" ORDER BY finished_utc DESC, id DESC LIMIT ? OFFSET ?"));
        where.Bind(q);
        // Limit and offset come last in the statement and so are bound after the filter's values.
        // A limit of 50 with an offset of 100 gives the third page.
        q.addBindValue(filter.limit);
        q.addBindValue(filter.offset);
        if (!q.exec()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        while (q.next())
            out.append(sql::ReadResult(q));
    }
    // Without steps this second round of reading is saved, but a CSV made from such records has an
    // empty failed_steps column.
    if (withSteps && !sql::LoadDetails(db, out, &m_error))
        return std::nullopt;
    return out;
}

// Takes the same conditions as Records() and ignores limit and offset, so it gives the total that
// the pages are cut from.
std::optional<qint64> ResultQueries::CountRecords(const RecordFilter& filter)
{
    Where where;
    where.Filter(filter);
    QSqlQuery q(QSqlDatabase::database(m_connection, false));
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM results") + where.Text());
    where.Bind(q);
    if (!q.exec() || !q.next()) {
        m_error = sql::ErrorText(q);
        return std::nullopt;
    }
    return q.value(0).toLongLong();
}

// Matches the whole serial, not a prefix as the filter does, and lists the oldest record first,
// the reverse of Records(). The details are loaded on each call.
std::optional<QList<ResultRecord>> ResultQueries::History(const QString& serial)
{
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QList<ResultRecord> out;
    {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(QStringLiteral("SELECT %1 FROM results WHERE serial = ? ORDER BY finished_utc, id")
                      .arg(sql::ResultColumns()));
        q.addBindValue(serial);
        if (!q.exec()) {
            m_error = sql::ErrorText(q);
            return std::nullopt;
        }
        while (q.next())
            out.append(sql::ReadResult(q));
    }
    if (!sql::LoadDetails(db, out, &m_error))
        return std::nullopt;
    return out;
}

// A missing limit or band becomes null, so that it differs from a limit of 0. Figures are keyed by
// name, so if a name occurred twice the later one would replace the earlier.
QJsonObject FiguresJson(const QList<ResultFigure>& figures)
{
    QJsonObject out;
    for (const ResultFigure& f : figures)
        out.insert(f.name, QJsonObject{{"value", f.value},
                                       {"unit", f.unit},
                                       {"limit", f.limit ? QJsonValue(*f.limit) : QJsonValue()},
                                       {"band", f.band ? QJsonValue(*f.band) : QJsonValue()},
                                       {"outcome", f.outcome}});
    return out;
}

QByteArray ToCsv(const QList<ResultRecord>& records)
{
    // The three extra names must stay in the order in which the loop below appends their values.
    QString out = (ColumnNames() << QStringLiteral("failed_steps") << QStringLiteral("slot") << QStringLiteral("run_group"))
                      .join(u',') +
                  QStringLiteral("\r\n");
    for (const ResultRecord& r : records) {
        QStringList failed;
        for (const ResultStep& s : r.steps)
            if (!s.ok)
                failed << s.name;
        // A record without a slot gets an empty cell. Failed steps share one cell, as in "name1;
        // name2".
        QStringList fields = Fields(r) << failed.join(QStringLiteral("; "))
                                       << (r.slot == kSlotUnknown ? QString() : QString::number(r.slot))
                                       << r.runGroup;
        // Escapes after the steps are joined, so a comma or quote in a step's name cannot break
        // the row.
        for (QString& f : fields)
            f = CsvField(f);
        out += fields.join(u',') + QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

QByteArray ToJson(const QList<ResultRecord>& records)
{
    const QStringList names = ColumnNames();
    QJsonArray array;
    for (const ResultRecord& r : records) {
        QJsonObject object;
        const QStringList fields = Fields(r);
        // Relies on both lists having the same length and order.
        for (int i = 0; i < names.size(); ++i)
            object.insert(names[i], fields[i]);
        // Fields() gives all values as text, as CSV needs them. Inserting under the same key again
        // replaces the text with a number, so this must come after the loop.
        object.insert(QStringLiteral("vid"), r.vid);
        object.insert(QStringLiteral("pid"), r.pid);
        // Null marks a missing slot or run group here, where the CSV leaves the cell empty.
        object.insert(QStringLiteral("slot"), r.slot == kSlotUnknown ? QJsonValue() : QJsonValue(r.slot));
        object.insert(QStringLiteral("run_group"), r.runGroup.isEmpty() ? QJsonValue() : QJsonValue(r.runGroup));
        QJsonArray steps;
        // All steps are written, passed ones too, while the CSV names only the failed ones.
        for (const ResultStep& s : r.steps)
            steps.append(QJsonObject{{"step", s.step},
                                     {"name", s.name},
                                     {"ok", s.ok},
                                     {"duration_ms", s.durationMs}});
        object.insert(QStringLiteral("steps"), steps);
        object.insert(QStringLiteral("figures"), FiguresJson(r.figures));
        array.append(object);
    }
    return QJsonDocument(array).toJson(QJsonDocument::Indented);
}

}  // namespace varnel::results
