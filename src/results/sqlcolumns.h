// The columns of `results`, `result_steps` and `result_figures` in one order for every
// statement that writes or reads them, locally and on the server.
#pragma once

#include <QHash>
#include <QList>
#include <QSqlQuery>
#include <QString>

#include "results/record.h"

namespace varnel::results::sql {

// "id, kind, verdict, ..., log_row, slot, run_group" (with a prefix such as
// "r." when given). Stores and servers made before slot and run_group got
// them added at the end (see store.cpp and server.cpp).
QString ResultColumns(const QString& prefix = {});
// "?, ?, ..." for the columns above.
QString ResultPlaceholders();
int ResultColumnCount();
// "result_id, position, name, value, unit, limit_value, band, two_sided,
// outcome": a figure's limit is `limit_value`, as LIMIT is a word of SQL.
QString FigureColumns();

// A null text binds as '' (the columns are NOT NULL); an unknown slot and an
// empty run group bind as NULL.
QString NonNull(const QString& text);
void BindResult(QSqlQuery& query, const ResultRecord& record);
// Inserts the record's steps into `result_steps` through `query`; false at
// the first statement that fails (its error stays on `query`).
bool InsertSteps(QSqlQuery& query, const ResultRecord& record);
// Reads the result columns starting at column `first` of the current row.
ResultRecord ReadResult(const QSqlQuery& query, int first = 0);

// Columns of the station's own store only (the server keeps the shown texts):
// "serial_bytes, description_bytes, manufacturer_bytes, log_row_bytes, recovered".
QString LocalColumns(const QString& prefix = {});
QString LocalPlaceholders();
// An empty byte text binds as NULL.
void BindLocal(QSqlQuery& query, const ResultRecord& record);
// Reads the local columns starting at column `first` of the current row.
void ReadLocal(const QSqlQuery& query, int first, ResultRecord& record);

// Fills in the steps of the records from `result_steps` (one query per 500 ids).
bool LoadSteps(QSqlDatabase db, QList<ResultRecord>& records, QString* error);

// Inserts the record's figures into `result_figures`, numbered by their place
// in the record; an absent limit or band binds as NULL.
bool InsertFigures(QSqlQuery& query, const ResultRecord& record);
// Fills in the figures of the records from `result_figures`, in their order.
bool LoadFigures(QSqlDatabase db, QList<ResultRecord>& records, QString* error);
// Steps and figures: what a record holds beside its row.
bool LoadDetails(QSqlDatabase db, QList<ResultRecord>& records, QString* error);

// The driver's text of a failed statement, e.g. "database is locked".
QString ErrorText(const QSqlQuery& query);
QString ErrorText(const QSqlDatabase& db);

}  // namespace varnel::results::sql
