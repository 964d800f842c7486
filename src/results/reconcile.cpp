/*
 * Brings the results store in line with a production log and merges an earlier store's file into
 * it. Reconcile finds the record of each row by log path and offset, then by equal bytes among
 * untied records, and otherwise inserts one built by FromRow; it settles the row's serial and
 * stores the mark in the same transaction. AbandonReservations gives up old reservations, which a
 * later Reconcile can still settle when a row turns up. MergeStore attaches the other file and
 * copies what is new. Where these functions write, they report success only after Commit has gone
 * through.
 */
#include "results/reconcile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStringList>

#include <sys/stat.h>

#include "results/record.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

namespace {

QString Now() { return IsoUtc(QDateTime::currentDateTimeUtc()); }

// The record a row tells of; what the row does not show stays empty.
ResultRecord FromRow(const LoggedRow& row, const RecoveredTexts& texts)
{
    ResultRecord r;
    r.kind = row.kind;
    r.verdict = row.verdict;
    // The row has one date, so start and finish are the same and the record shows no duration.
    r.startedUtc = row.finishedUtc;
    r.finishedUtc = row.finishedUtc;
    r.station = texts.station;
    r.serial = QString::fromLocal8Bit(row.serial);
    r.description = QString::fromLocal8Bit(row.description);
    r.manufacturer = QString::fromLocal8Bit(row.manufacturer);
    r.vid = row.vid;
    r.pid = row.pid;
    r.logRow = QString::fromLocal8Bit(row.row);
    // The raw bytes are kept beside the decoded texts, because decoding can replace bytes that are
    // not valid in the local encoding.
    r.serialBytes = row.serial;
    r.descriptionBytes = row.description;
    r.manufacturerBytes = row.manufacturer;
    r.logRowBytes = row.row;
    r.slot = kSlotUnknown;  // the log row does not say which slot
    r.recovered = true;
    return r;
}

}  // namespace

QString FileIdentity(const QString& path)
{
    // Device 2049 and inode 131 give "2049:131". The pair stays with a file that is renamed on the
    // same file system, which a path does not. A failed stat gives the empty string, which
    // MergeStore reports as unreadable.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QStringLiteral("%1:%2").arg(static_cast<qulonglong>(st.st_dev)).arg(static_cast<qulonglong>(st.st_ino));
}

std::optional<LogMark> ReconciledMark(ResultStore& store, const QString& logPath)
{
    if (!store.Open())
        return std::nullopt;
    QSqlQuery q(store.Database());
    q.prepare(QStringLiteral("SELECT file_id, head_length, head_sha256, offset FROM log_reconciled WHERE log_path = ?"));
    q.addBindValue(logPath);
    // A failed query and a log without a mark look the same to the caller.
    if (!q.exec() || !q.next())
        return std::nullopt;
    return LogMark{q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toString(), q.value(3).toLongLong()};
}

ReconcileOutcome Reconcile(ResultStore& store, const QString& logPath, const QList<LoggedRow>& rows,
                           const LogMark& mark, const RecoveredTexts& texts, const LockWait* wait)
{
    ReconcileOutcome out;
    if (!store.Open()) {
        out.error = store.OpenError();
        return out;
    }
    // Compared up to here already (a start with no new row): no write, so a
    // station holding the write lock delays nobody.
    if (rows.isEmpty() && ReconciledMark(store, logPath) == mark) {
        out.ok = true;
        return out;
    }
    // Rebuilt records grow the store: on a nearly full disk the log's rows come first.
    if (!RoomForStore(QFileInfo(store.Path()).path(), &out.error)) {
        out.noRoom = true;
        return out;
    }
    QSqlDatabase db = store.Database();
    // Taken at once: two stations comparing one log never both read its rows as missing.
    WriteTransaction tx(db, wait);
    if (!tx.IsOpen()) {
        out.error = tx.Error();
        return out;
    }
    QSqlQuery q(db);
    // Takes the error from the last statement run on q and returns the outcome with ok still
    // false. The counts may already be above zero then, though nothing was committed, so they mean
    // something only when ok is set.
    auto failed = [&] {
        out.error = sql::ErrorText(q);
        return out;
    };
    for (const LoggedRow& row : rows) {
        // Tied to this row already: by the station that wrote it, or by an
        // earlier pass over this file. Its reservation may still wait.
        q.prepare(QStringLiteral("SELECT id FROM results WHERE log_file = ? AND log_offset = ? LIMIT 1"));
        q.addBindValue(logPath);
        q.addBindValue(row.offset);
        if (!q.exec())
            return failed();
        // Empty until one of the ways below finds or makes the record; the serial's update at the
        // end of the loop needs it.
        QString id;
        if (q.next()) {
            id = q.value(0).toString();
            ++out.matched;
        }
        // The record a station stored after the row without telling where it
        // went: the same bytes, not yet tied to a row. Else one is rebuilt.
        if (id.isEmpty()) {
            // Two rows with equal bytes get two different records: the first match sets
            // log_offset, so the search for the second passes that record by. Taking the earliest
            // finished first pairs them in log order.
            q.prepare(QStringLiteral("SELECT id FROM results WHERE log_row_bytes = ? AND log_offset IS NULL"
                                     " ORDER BY finished_utc LIMIT 1"));
            q.addBindValue(row.row);
            if (!q.exec())
                return failed();
            if (q.next()) {
                id = q.value(0).toString();
                q.prepare(QStringLiteral("UPDATE results SET log_file = ?, log_offset = ? WHERE id = ?"));
                q.addBindValue(logPath);
                q.addBindValue(row.offset);
                q.addBindValue(id);
                if (!q.exec())
                    return failed();
                ++out.matched;
            } else {
                const ResultRecord r = FromRow(row, texts);
                id = r.id;
                // The values must be bound in the order of the columns: the result's, the local
                // ones, then path and offset.
                q.prepare(QStringLiteral("INSERT INTO results (%1, %2, log_file, log_offset) VALUES (%3, %4, ?, ?)")
                              .arg(sql::ResultColumns(), sql::LocalColumns(), sql::ResultPlaceholders(),
                                   sql::LocalPlaceholders()));
                sql::BindResult(q, r);
                sql::BindLocal(q, r);
                q.addBindValue(logPath);
                q.addBindValue(row.offset);
                if (!q.exec())
                    return failed();
                ++out.recovered;
            }
        }
        // Only a programming row tells how a reservation ended. 'abandoned' is included because a
        // row may be compared after its reservation was given up. Serials in another state stay as
        // they are and are not counted, and COALESCE keeps a result_id that is already set. A PASS
        // makes the serial 'programmed', any other verdict 'failed'; forwarded goes back to 0
        // because the state has changed.
        if (row.kind == QLatin1String(kKindProgram) && !row.serial.isEmpty()) {
            q.prepare(QStringLiteral("UPDATE serials SET state = ?, result_id = COALESCE(result_id, ?), forwarded = 0"
                                     " WHERE serial = ? AND state IN ('reserved', 'abandoned')"));
            q.addBindValue(row.verdict == QLatin1String(kVerdictPass) ? QStringLiteral("programmed")
                                                                      : QStringLiteral("failed"));
            q.addBindValue(id);
            q.addBindValue(QString::fromLocal8Bit(row.serial));
            if (!q.exec())
                return failed();
            out.settled += q.numRowsAffected();
        }
    }
    // Stored in the transaction that holds the rows' records, so the mark and the work it stands
    // for are committed together. Each log path has one mark, which a later comparison overwrites.
    q.prepare(QStringLiteral("INSERT INTO log_reconciled (log_path, file_id, head_length, head_sha256, offset,"
                             " reconciled_utc) VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (log_path) DO UPDATE SET"
                             " file_id = excluded.file_id, head_length = excluded.head_length,"
                             " head_sha256 = excluded.head_sha256, offset = excluded.offset,"
                             " reconciled_utc = excluded.reconciled_utc"));
    for (const QVariant& v : {QVariant(logPath), QVariant(mark.fileId), QVariant(mark.headLength),
                              QVariant(mark.headSha256), QVariant(mark.offset), QVariant(Now())})
        q.addBindValue(v);
    if (!q.exec())
        return failed();
    q.finish();
    if (!tx.Commit()) {
        out.error = tx.Error();
        return out;
    }
    out.ok = true;
    return out;
}

int AbandonReservations(ResultStore& store, const QString& beforeUtc, const LockWait* wait)
{
    if (!store.Open())
        return -1;
    QSqlQuery q(store.Database());
    // Read first: with none to give up, no write lock is asked for.
    q.prepare(QStringLiteral("SELECT 1 FROM serials WHERE state = 'reserved' AND reserved_utc < ? LIMIT 1"));
    q.addBindValue(beforeUtc);
    if (!q.exec())
        return -1;
    if (!q.next())
        return 0;
    q.finish();
    WriteTransaction tx(store.Database(), wait);
    if (!tx.IsOpen())
        return -1;
    // The condition is repeated because another station may have settled or given up reservations
    // between the read and the lock; the count can therefore still be 0.
    q.prepare(QStringLiteral(
        "UPDATE serials SET state = 'abandoned', forwarded = 0 WHERE state = 'reserved' AND reserved_utc < ?"));
    q.addBindValue(beforeUtc);
    if (!q.exec())
        return -1;
    const int abandoned = q.numRowsAffected();
    q.finish();
    return tx.Commit() ? abandoned : -1;
}

MergeOutcome MergeStore(ResultStore& store, const QString& path, const LockWait* wait)
{
    MergeOutcome out;
    if (!store.Open()) {
        out.error = store.OpenError();
        return out;
    }
    const QString fileId = FileIdentity(path);
    if (fileId.isEmpty()) {
        out.error = QStringLiteral("cannot read %1").arg(QDir::toNativeSeparators(path));
        return out;
    }
    QSqlDatabase db = store.Database();
    QSqlQuery q(db);
    // Both must match: a different file at the same path is merged, and so is a known file under a
    // new path, where INSERT OR IGNORE then skips the rows already here.
    q.prepare(QStringLiteral("SELECT 1 FROM merged_stores WHERE path = ? AND file_id = ?"));
    q.addBindValue(path);
    q.addBindValue(fileId);
    if (!q.exec()) {
        out.error = sql::ErrorText(q);
        return out;
    }
    if (q.next()) {
        out.ok = true;
        return out;
    }
    q.finish();
    // The merge may copy all the earlier store holds: the log's rows come first.
    const qint64 earlierSize = QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
    if (!RoomForStore(QFileInfo(store.Path()).path(), &out.error, static_cast<unsigned long long>(earlierSize)))
        return out;
    q.prepare(QStringLiteral("ATTACH DATABASE ? AS earlier"));
    q.addBindValue(path);
    if (!q.exec()) {
        out.error = sql::ErrorText(q);
        return out;
    }
    // The statement is finished first, since SQLite does not detach a database that a statement is
    // still reading.
    auto detach = [&] {
        q.finish();
        QSqlQuery(db).exec(QStringLiteral("DETACH DATABASE earlier"));
    };
    {
        // The surrounding block ends the transaction before detach() runs, because SQLite refuses
        // to detach within one.
        WriteTransaction tx(db, wait);
        auto failed = [&](const QString& error) {
            out.error = error;
            return false;
        };
        // A lambda, so that a failure at any step returns here and not from MergeStore, and the
        // detach below still runs.
        auto merge = [&]() -> bool {
            if (!tx.IsOpen())
                return failed(tx.Error());
            // An earlier store may lack the byte columns; its log row's text is then its bytes.
            if (!q.exec(QStringLiteral("PRAGMA earlier.table_info(results)")))
                return failed(sql::ErrorText(q));
            QStringList have;
            while (q.next())
                have << q.value(1).toString();
            if (have.isEmpty())
                return failed(QStringLiteral("%1 holds no results").arg(QDir::toNativeSeparators(path)));
            // A store of a station before slots had one slot, and no panel runs.
            QStringList result;
            // Each column gets its expression at its own place, so the SELECT lines up with the
            // INSERT's column list. For a list "a, slot, b" and an earlier table that has just a,
            // this gives "a, 1, NULL".
            for (const QString& c : sql::ResultColumns().split(QStringLiteral(", "))) {
                if (have.contains(c))
                    result << c;
                else if (c == QLatin1String("slot"))
                    result << QStringLiteral("1");
                else
                    result << QStringLiteral("NULL");
            }
            QStringList local;
            // The earlier log_file and log_offset are not carried over, so Reconcile has to find a
            // merged record by its log_row_bytes.
            for (const QString& c : sql::LocalColumns().split(QStringLiteral(", "))) {
                if (have.contains(c))
                    local << c;
                else if (c == QLatin1String("log_row_bytes"))
                    local << QStringLiteral("CAST(log_row AS BLOB)");
                else if (c == QLatin1String("recovered"))
                    local << QStringLiteral("0");
                else
                    local << QStringLiteral("NULL");
            }
            // A record whose id is already here is skipped and not counted. The others keep their
            // forwarded flag.
            if (!q.exec(QStringLiteral("INSERT OR IGNORE INTO main.results (%1, %2, forwarded)"
                                       " SELECT %3, %4, forwarded FROM earlier.results")
                            .arg(sql::ResultColumns(), sql::LocalColumns(), result.join(QStringLiteral(", ")),
                                 local.join(QStringLiteral(", ")))))
                return failed(sql::ErrorText(q));
            out.records = q.numRowsAffected();
            // The join leaves out steps whose record is not in this store.
            if (!q.exec(QStringLiteral("INSERT OR IGNORE INTO main.result_steps (result_id, step, name, ok, duration_ms)"
                                       " SELECT s.result_id, s.step, s.name, s.ok, s.duration_ms"
                                       " FROM earlier.result_steps s JOIN main.results r ON r.id = s.result_id")))
                return failed(sql::ErrorText(q));
            // A store older than the figures has none to bring.
            if (!q.exec(QStringLiteral("SELECT 1 FROM earlier.sqlite_master WHERE type = 'table'"
                                       " AND name = 'result_figures'")))
                return failed(sql::ErrorText(q));
            const bool figures = q.next();
            q.finish();
            if (figures && !q.exec(QStringLiteral("INSERT OR IGNORE INTO main.result_figures (%1)"
                                                  " SELECT f.result_id, f.position, f.name, f.value, f.unit,"
                                                  " f.limit_value, f.band, f.two_sided, f.outcome"
                                                  " FROM earlier.result_figures f JOIN main.results r"
                                                  " ON r.id = f.result_id")
                                       .arg(sql::FigureColumns())))
                return failed(sql::ErrorText(q));
            // A serial this ledger already knows keeps its own state, whatever the earlier store
            // says of it.
            if (!q.exec(QStringLiteral("INSERT OR IGNORE INTO main.serials"
                                       " (serial, station, reserved_utc, result_id, state, forwarded)"
                                       " SELECT serial, station, reserved_utc, result_id, state, forwarded"
                                       " FROM earlier.serials")))
                return failed(sql::ErrorText(q));
            out.serials = q.numRowsAffected();
            // Written in the same transaction as the copied rows, so a merge that fails is not
            // remembered and can be tried again.
            q.prepare(QStringLiteral(
                "INSERT INTO merged_stores (path, file_id, merged_utc, records, serials) VALUES (?, ?, ?, ?, ?)"));
            for (const QVariant& v :
                 {QVariant(path), QVariant(fileId), QVariant(Now()), QVariant(out.records), QVariant(out.serials)})
                q.addBindValue(v);
            if (!q.exec())
                return failed(sql::ErrorText(q));
            q.finish();
            // failed() returns false, so a commit that does not go through stores its error and
            // makes the whole merge fail.
            return tx.Commit() || failed(tx.Error());
        };
        if (!merge()) {
            // The counts were taken before the commit and must not report rows that were not kept.
            out.records = out.serials = 0;
        } else {
            out.ok = out.merged = true;
        }
    }
    detach();
    return out;
}

}  // namespace varnel::results
