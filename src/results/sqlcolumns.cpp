/*
 * Maps result records to SQL rows and back: the result columns, a block of local extras, and the
 * child tables of steps and figures. Column lists fix an order that the placeholders, the bind
 * functions and the read functions follow purely by position, so a change in one place needs the
 * same change in the others. Steps and figures are inserted row by row through the caller's query,
 * and loaded for many records at once by a shared chunked SELECT. Failures come back as false; the
 * loaders can also hand out an error text, while after a failed insert it is still to be read from
 * the query.
 */
#include "results/sqlcolumns.h"

#include <QSqlError>
#include <QStringList>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace varnel::results::sql {

namespace {

// The order is 12 texts, vid and pid, 5 texts, then slot and run_group: 21 columns. BindResult()
// and ReadResult() spell out the same order by hand, so a new column must go in at the same place
// in both.
const QStringList& Columns()
{
    static const QStringList columns = {
        "id", "kind", "verdict", "started_utc", "finished_utc", "station", "operator", "model", "com_port",
        "serial", "description", "manufacturer", "vid", "pid", "chip", "profile_path", "profile_sha256",
        "software_version", "log_row", "slot", "run_group"};
    return columns;
}

// Kept apart from Columns() because the server's table has none of these. BindLocal() and
// ReadLocal() repeat this order.
const QStringList& Local()
{
    static const QStringList columns = {"serial_bytes", "description_bytes", "manufacturer_bytes", "log_row_bytes",
                                        "recovered"};
    return columns;
}

// The prefix is put before each name as it stands, so a table alias must bring its own dot: "r."
// gives "r.id, r.kind" and so on.
QString Joined(const QStringList& columns, const QString& prefix)
{
    QStringList out;
    for (const QString& c : columns)
        out << prefix + c;
    return out.join(QStringLiteral(", "));
}

QString Marks(qsizetype n)
{
    QStringList marks;
    for (qsizetype i = 0; i < n; ++i)
        marks << QStringLiteral("?");
    return marks.join(QStringLiteral(", "));
}

// The database's message wins, the driver text stands in when that is blank, and a fixed text when
// both are, so the result is never empty.
QString Text(const QSqlError& error)
{
    // The driver's own words come first; Qt's wrapper ("Unable to fetch row") adds little.
    const QString driver = error.driverText().trimmed();
    const QString database = error.databaseText().trimmed();
    if (database.isEmpty())
        return driver.isEmpty() ? QStringLiteral("unknown database error") : driver;
    return database;
}

}  // namespace

QString ResultColumns(const QString& prefix) { return Joined(Columns(), prefix); }

QString FigureColumns()
{
    return QStringLiteral("result_id, position, name, value, unit, limit_value, band, two_sided, outcome");
}

QString ResultPlaceholders() { return Marks(Columns().size()); }

QString LocalColumns(const QString& prefix) { return Joined(Local(), prefix); }

QString LocalPlaceholders() { return Marks(Local().size()); }

// In a SELECT of ResultColumns() followed by LocalColumns(), this is the index at which
// ReadLocal() has to start.
int ResultColumnCount()
{
    return static_cast<int>(Columns().size());
}

// Qt binds a null QString as SQL NULL, which the NOT NULL text columns of the server would refuse.
QString NonNull(const QString& text)
{
    return text.isNull() ? QString::fromLatin1("") : text;
}

void BindResult(QSqlQuery& q, const ResultRecord& r)
{
    for (const QString* text : {&r.id, &r.kind, &r.verdict, &r.startedUtc, &r.finishedUtc, &r.station,
                                &r.operatorName, &r.model, &r.comPort, &r.serial, &r.description,
                                &r.manufacturer})
        q.addBindValue(NonNull(*text));
    q.addBindValue(r.vid);
    q.addBindValue(r.pid);
    for (const QString* text : {&r.chip, &r.profilePath, &r.profileSha256, &r.softwareVersion, &r.logRow})
        q.addBindValue(NonNull(*text));
    // NULL has to be bound outright: the server's DEFAULT 1 applies only when the column is left
    // out, so an unknown slot would otherwise read as slot 1.
    q.addBindValue(r.slot == kSlotUnknown ? QVariant(QMetaType::fromType<int>()) : QVariant(r.slot));
    q.addBindValue(r.runGroup.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(r.runGroup));
}

// Empty bytes are stored as NULL and come back from ReadLocal() as an empty array, so "empty" and
// "not known" are one state.
void BindLocal(QSqlQuery& q, const ResultRecord& r)
{
    for (const QByteArray* bytes : {&r.serialBytes, &r.descriptionBytes, &r.manufacturerBytes, &r.logRowBytes})
        q.addBindValue(bytes->isEmpty() ? QVariant(QMetaType::fromType<QByteArray>()) : QVariant(*bytes));
    q.addBindValue(r.recovered ? 1 : 0);
}

void ReadLocal(const QSqlQuery& q, int first, ResultRecord& r)
{
    int i = first;
    for (QByteArray* bytes : {&r.serialBytes, &r.descriptionBytes, &r.manufacturerBytes, &r.logRowBytes})
        *bytes = q.value(i++).toByteArray();
    r.recovered = q.value(i).toInt() != 0;
}

// Prepared once and run for each step; after an exec() Qt binds from the first placeholder again.
// The first failure ends the loop, and steps already inserted stay unless the caller rolls back.
// On the server the record's own row must exist before, as result_id refers to it.
bool InsertSteps(QSqlQuery& query, const ResultRecord& record)
{
    if (record.steps.isEmpty())
        return true;
    query.prepare(
        QStringLiteral("INSERT INTO result_steps (result_id, step, name, ok, duration_ms) VALUES (?, ?, ?, ?, ?)"));
    for (const ResultStep& s : record.steps) {
        query.addBindValue(record.id);
        query.addBindValue(s.step);
        query.addBindValue(NonNull(s.name));
        query.addBindValue(s.ok ? 1 : 0);
        query.addBindValue(s.durationMs);
        if (!query.exec())
            return false;
    }
    return true;
}

// Takes 21 consecutive columns starting at `first`. Steps, figures and the local fields keep their
// defaults until LoadDetails() and ReadLocal() fill them.
ResultRecord ReadResult(const QSqlQuery& q, int first)
{
    ResultRecord r;
    int i = first;
    for (QString* text : {&r.id, &r.kind, &r.verdict, &r.startedUtc, &r.finishedUtc, &r.station,
                          &r.operatorName, &r.model, &r.comPort, &r.serial, &r.description, &r.manufacturer})
        *text = q.value(i++).toString();
    r.vid = q.value(i++).toInt();
    r.pid = q.value(i++).toInt();
    for (QString* text : {&r.chip, &r.profilePath, &r.profileSha256, &r.softwareVersion, &r.logRow})
        *text = q.value(i++).toString();
    const QVariant slot = q.value(i++);
    r.slot = slot.isNull() ? kSlotUnknown : slot.toInt();
    r.runGroup = q.value(i++).toString();
    return r;
}

namespace {

// Runs `select` (its IN list left as %1) over the records' ids, 500 at a time,
// and hands each row to `take` with the record of the row's first column.
bool ForEachChunk(QSqlDatabase db, QList<ResultRecord>& records, const QString& select, QString* error,
                  const std::function<void(ResultRecord&, const QSqlQuery&)>& take)
{
    // These point into the list itself, so `take` may change a record but must not add or remove
    // any.
    QHash<QString, ResultRecord*> byId;
    for (ResultRecord& r : records)
        byId.insert(r.id, &r);
    constexpr int kChunk = 500;
    // 1200 records make three queries with 500, 500 and 200 marks; an empty list runs none and
    // counts as success.
    for (int start = 0; start < records.size(); start += kChunk) {
        const int n = std::min<int>(kChunk, records.size() - start);
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(select.arg(Marks(n)));
        for (int i = 0; i < n; ++i)
            q.addBindValue(records[start + i].id);
        if (!q.exec()) {
            if (error)
                *error = ErrorText(q);
            return false;
        }
        while (q.next())
            if (ResultRecord* r = byId.value(q.value(0).toString()))
                take(*r, q);
    }
    return true;
}

// The typed null keeps "no limit" apart from a limit of 0; the overload below reverses it.
QVariant Optional(const std::optional<double>& value)
{
    return value ? QVariant(*value) : QVariant(QMetaType::fromType<double>());
}

std::optional<double> Optional(const QVariant& value)
{
    return value.isNull() ? std::nullopt : std::optional<double>(value.toDouble());
}

}  // namespace

bool LoadSteps(QSqlDatabase db, QList<ResultRecord>& records, QString* error)
{
    // Cleared first, since rows are appended: loading the same records twice must not double their
    // steps. After a failure some records may therefore be left without steps.
    for (ResultRecord& r : records)
        r.steps.clear();
    return ForEachChunk(db, records,
                        QStringLiteral("SELECT result_id, step, name, ok, duration_ms FROM result_steps "
                                       "WHERE result_id IN (%1) ORDER BY result_id, step"),
                        error, [](ResultRecord& r, const QSqlQuery& q) {
                            r.steps.append({q.value(1).toInt(), q.value(2).toString(), q.value(3).toInt() != 0,
                                            q.value(4).toLongLong()});
                        });
}

bool InsertFigures(QSqlQuery& query, const ResultRecord& record)
{
    if (record.figures.isEmpty())
        return true;
    query.prepare(QStringLiteral("INSERT INTO result_figures (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(FigureColumns()));
    for (int position = 0; position < record.figures.size(); ++position) {
        const ResultFigure& f = record.figures[position];
        query.addBindValue(record.id);
        // The list index is the stored position, so ORDER BY position gives the figures back in
        // the order measured.
        query.addBindValue(position);
        query.addBindValue(NonNull(f.name));
        // SQLite keeps no NaN: a value that is not a number is stored as NULL.
        query.addBindValue(std::isnan(f.value) ? QVariant(QMetaType::fromType<double>()) : QVariant(f.value));
        query.addBindValue(NonNull(f.unit));
        query.addBindValue(Optional(f.limit));
        query.addBindValue(Optional(f.band));
        query.addBindValue(f.twoSided ? 1 : 0);
        query.addBindValue(NonNull(f.outcome));
        if (!query.exec())
            return false;
    }
    return true;
}

bool LoadFigures(QSqlDatabase db, QList<ResultRecord>& records, QString* error)
{
    for (ResultRecord& r : records)
        r.figures.clear();
    // Both markers are filled in a single pass: %1 by the column list, %2 by a fresh "%1", which
    // ForEachChunk() later replaces with the question marks.
    return ForEachChunk(db, records,
                        QStringLiteral("SELECT %1 FROM result_figures WHERE result_id IN (%2)"
                                       " ORDER BY result_id, position")
                            .arg(FigureColumns(), QStringLiteral("%1")),
                        error, [](ResultRecord& r, const QSqlQuery& q) {
                            // Columns 0 and 1 are the record's id and the position, both already
                            // put to use by the lookup and the ORDER BY, so the fields start at 2.
                            ResultFigure f;
                            f.name = q.value(2).toString();
                            f.value = q.value(3).isNull() ? std::numeric_limits<double>::quiet_NaN()
                                                          : q.value(3).toDouble();
                            f.unit = q.value(4).toString();
                            f.limit = Optional(q.value(5));
                            f.band = Optional(q.value(6));
                            f.twoSided = q.value(7).toInt() != 0;
                            f.outcome = q.value(8).toString();
                            r.figures.append(f);
                        });
}

// Figures are not queried when the steps fail; when only the figures fail, the steps already
// loaded stay in the records.
bool LoadDetails(QSqlDatabase db, QList<ResultRecord>& records, QString* error)
{
    return LoadSteps(db, records, error) && LoadFigures(db, records, error);
}

QString ErrorText(const QSqlQuery& query)
{
    return Text(query.lastError());
}

QString ErrorText(const QSqlDatabase& db)
{
    return Text(db.lastError());
}

}  // namespace varnel::results::sql
