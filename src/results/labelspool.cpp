/*
 * Keeps a persistent queue of label print jobs in the results database, together with a lasting
 * record of the labels printed. A job enters through Enqueue as 'waiting', is handed out by
 * NextWaiting, claimed by MarkSending, and then ends as printed, failed or unconfirmed, or goes
 * back to waiting. The state column is what the methods share, and each change to it is made in a
 * write transaction. EnsureTables has to succeed before the other methods find their tables.
 * LastPass stands apart: it reads the results table to tell whether a serial's board passed.
 */
#include "results/labelspool.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include "results/store.h"

namespace varnel::results {

// Answers in two steps: the newest programming must not have ended badly, then the newest PASS of
// whatever kind supplies the board's data. A board that passed and was later programmed again with
// FAIL is refused, although its older PASS is still stored.
PassLookup LastPass(QSqlDatabase db, const QString& serial)
{
    PassLookup out;
    // storeFault separates a store that could not be read from a board that has no valid PASS;
    // both leave `board` unset and put the explanation in `why`.
    auto unread = [&](const QSqlQuery& q) {
        out.storeFault = true;
        out.why = QStringLiteral("the results store could not be read: ") + q.lastError().text();
        return out;
    };
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT verdict FROM results WHERE serial = ? AND kind = 'program'"
                             " ORDER BY finished_utc DESC LIMIT 1"));
    q.addBindValue(serial);
    if (!q.exec())
        return unread(q);
    // No programming row at all is no refusal here: the second query then decides alone.
    if (q.next() && q.value(0).toString() != QLatin1String("PASS")) {
        out.why = QStringLiteral("the last programming of %1 ended %2").arg(serial, q.value(0).toString());
        return out;
    }
    q.finish();
    q.prepare(QStringLiteral("SELECT serial, model, description, finished_utc FROM results"
                             " WHERE serial = ? AND verdict = 'PASS' ORDER BY finished_utc DESC LIMIT 1"));
    q.addBindValue(serial);
    if (!q.exec())
        return unread(q);
    if (!q.next()) {
        out.why = QStringLiteral("no PASS of %1 in the results store").arg(serial);
        return out;
    }
    out.board = PassedBoard{q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString()};
    return out;
}

// Safe to repeat, as each statement does nothing when its table or index exists; for the same
// reason, a column added here would not reach a table already made. The statements share one
// transaction, so a failure part way commits none of them.
bool LabelSpool::EnsureTables(QString* reason)
{
    // Own tables beside the results: a store made before labels gets them at first use.
    static const char* const kStatements[] = {
        "CREATE TABLE IF NOT EXISTS label_spool ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " serial TEXT NOT NULL, model TEXT NOT NULL DEFAULT '', printer TEXT NOT NULL, job BLOB NOT NULL,"
        " print_no INTEGER NOT NULL, reprint INTEGER NOT NULL DEFAULT 0,"
        " state TEXT NOT NULL DEFAULT 'waiting', attempts INTEGER NOT NULL DEFAULT 0,"
        " queued_utc TEXT NOT NULL, done_utc TEXT, reason TEXT)",
        "CREATE INDEX IF NOT EXISTS label_spool_serial ON label_spool (serial)",
        "CREATE INDEX IF NOT EXISTS label_spool_state ON label_spool (state)",
        "CREATE TABLE IF NOT EXISTS label_prints ("
        " serial TEXT NOT NULL, print_no INTEGER NOT NULL, reprint INTEGER NOT NULL,"
        " printed_utc TEXT NOT NULL, printer TEXT NOT NULL, spool_id INTEGER,"
        " PRIMARY KEY (serial, print_no))",
    };
    WriteTransaction tx(m_db);
    if (!tx.IsOpen()) {
        if (reason)
            *reason = tx.Error();
        return false;
    }
    QSqlQuery q(m_db);
    for (const char* statement : kStatements) {
        if (!q.exec(QString::fromLatin1(statement))) {
            if (reason)
                *reason = q.lastError().text();
            return false;
        }
    }
    q.finish();
    if (!tx.Commit()) {
        if (reason)
            *reason = tx.Error();
        return false;
    }
    return true;
}

// Fills in the job's printNo, id and attempts as it goes; these describe a stored row only when
// Queued is returned.
LabelQueued LabelSpool::Enqueue(LabelJob& job, const QString& queuedUtc, QString* reason)
{
    auto fail = [&](const QString& why) {
        if (reason)
            *reason = why;
        return LabelQueued::NotStored;
    };
    // One transaction: two PASSes of one board at once still queue one label.
    WriteTransaction tx(m_db);
    if (!tx.IsOpen())
        return fail(tx.Error());
    QSqlQuery q(m_db);
    // A row in any state but 'failed' blocks a second first label, so an unconfirmed one blocks it
    // too. A reprint skips this check.
    if (!job.reprint) {
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM label_spool WHERE serial = ? AND state <> 'failed'"));
        q.addBindValue(job.serial);
        if (!q.exec() || !q.next())
            return fail(q.lastError().text());
        if (q.value(0).toInt() > 0)
            return LabelQueued::AlreadyPrinted;
    }
    // Numbers run per serial and count failed rows as well: with rows 1 and 2 present the next is
    // 3, and with none MAX is NULL, so COALESCE makes it 1.
    q.prepare(QStringLiteral("SELECT COALESCE(MAX(print_no), 0) + 1 FROM label_spool WHERE serial = ?"));
    q.addBindValue(job.serial);
    if (!q.exec() || !q.next())
        return fail(q.lastError().text());
    job.printNo = q.value(0).toInt();
    q.prepare(QStringLiteral("INSERT INTO label_spool (serial, model, printer, job, print_no, reprint, queued_utc)"
                             " VALUES (?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(job.serial);
    // A null QString is bound as SQL NULL, which the NOT NULL column refuses; its default applies
    // only when the column is left out of the INSERT.
    q.addBindValue(job.model.isNull() ? QStringLiteral("") : job.model);  // never NULL
    q.addBindValue(job.printer);
    q.addBindValue(job.data);
    q.addBindValue(job.printNo);
    q.addBindValue(job.reprint ? 1 : 0);
    q.addBindValue(queuedUtc);
    if (!q.exec())
        return fail(q.lastError().text());
    job.id = q.lastInsertId().toLongLong();
    job.attempts = 0;
    q.finish();
    if (!tx.Commit())
        return fail(tx.Error());
    return LabelQueued::Queued;
}

// Takes the lowest waiting id above `after`, so a caller can step past a job it leaves waiting by
// passing that job's id. An empty queue and a failed query both give nullopt.
std::optional<LabelJob> LabelSpool::NextWaiting(qint64 after)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT id, serial, model, printer, job, print_no, reprint, attempts FROM label_spool"
                             " WHERE state = 'waiting' AND id > ? ORDER BY id LIMIT 1"));
    q.addBindValue(after);
    if (!q.exec() || !q.next())
        return std::nullopt;
    LabelJob job;
    job.id = q.value(0).toLongLong();
    job.serial = q.value(1).toString();
    job.model = q.value(2).toString();
    job.printer = q.value(3).toString();
    job.data = q.value(4).toByteArray();
    job.printNo = q.value(5).toInt();
    job.reprint = q.value(6).toInt() != 0;
    job.attempts = q.value(7).toInt();
    return job;
}

// The state test in the UPDATE makes this a claim: if two callers try the same id, the second
// changes no row and gets false.
bool LabelSpool::MarkSending(qint64 id)
{
    WriteTransaction tx(m_db);
    if (!tx.IsOpen())
        return false;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE label_spool SET state = 'sending' WHERE id = ? AND state = 'waiting'"));
    q.addBindValue(id);
    if (!q.exec() || q.numRowsAffected() != 1)
        return false;
    q.finish();
    return tx.Commit();
}

// The spool row and the print record change in one transaction, so neither is stored without the
// other. `where` goes into the reason column.
bool LabelSpool::MarkPrinted(const LabelJob& job, const QString& printedUtc, const QString& where)
{
    WriteTransaction tx(m_db);
    if (!tx.IsOpen())
        return false;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE label_spool SET state = 'printed', done_utc = ?, reason = ?,"
                             " attempts = attempts + 1 WHERE id = ?"));
    q.addBindValue(printedUtc);
    q.addBindValue(where);
    q.addBindValue(job.id);
    if (!q.exec())
        return false;
    // The key is serial and print number, so marking the same job twice replaces its record and
    // PrintCount does not grow.
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO label_prints (serial, print_no, reprint, printed_utc, printer,"
                             " spool_id) VALUES (?, ?, ?, ?, ?, ?)"));
    q.addBindValue(job.serial);
    q.addBindValue(job.printNo);
    q.addBindValue(job.reprint ? 1 : 0);
    q.addBindValue(printedUtc);
    q.addBindValue(job.printer);
    q.addBindValue(job.id);
    if (!q.exec())
        return false;
    q.finish();
    return tx.Commit();
}

// Sets the state whatever it was before, and overwrites the previous reason.
bool LabelSpool::SetState(qint64 id, const char* state, const QString& reason, bool countAttempt)
{
    WriteTransaction tx(m_db);
    if (!tx.IsOpen())
        return false;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE label_spool SET state = ?, reason = ?, attempts = attempts + ? WHERE id = ?"));
    q.addBindValue(QString::fromLatin1(state));
    q.addBindValue(reason);
    q.addBindValue(countAttempt ? 1 : 0);
    q.addBindValue(id);
    if (!q.exec())
        return false;
    // Ends the statement first, so that none is still active on the connection at commit.
    q.finish();
    return tx.Commit();
}

bool LabelSpool::MarkWaiting(qint64 id, const QString& reason) { return SetState(id, label_state::kWaiting, reason, true); }

bool LabelSpool::MarkFailed(qint64 id, const QString& reason) { return SetState(id, label_state::kFailed, reason, true); }

bool LabelSpool::MarkUnconfirmed(qint64 id, const QString& reason)
{
    return SetState(id, label_state::kUnconfirmed, reason, true);
}

// Takes over all rows in 'sending', so it must not run while a label is really being sent. Whether
// those labels came out is unknown: as 'unconfirmed' they are not picked up by NextWaiting, which
// avoids a double print. Attempts stay as they were.
int LabelSpool::SettleInterrupted()
{
    WriteTransaction tx(m_db);
    if (!tx.IsOpen())
        return 0;
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("UPDATE label_spool SET state = 'unconfirmed',"
                               " reason = 'the station stopped while it was being sent' WHERE state = 'sending'")))
        return 0;
    const int settled = q.numRowsAffected();
    q.finish();
    return tx.Commit() ? settled : 0;
}

// A job being sent still counts as waiting. A failed query also gives 0.
int LabelSpool::CountWaiting()
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM label_spool WHERE state IN ('waiting', 'sending')")) || !q.next())
        return 0;
    return q.value(0).toInt();
}

// Counts print records, which MarkPrinted writes, so failed and unconfirmed jobs are not included.
int LabelSpool::PrintCount(const QString& serial)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM label_prints WHERE serial = ?"));
    q.addBindValue(serial);
    return q.exec() && q.next() ? q.value(0).toInt() : 0;
}

int LabelSpool::ReprintCount(const QString& serial)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM label_prints WHERE serial = ? AND reprint = 1"));
    q.addBindValue(serial);
    return q.exec() && q.next() ? q.value(0).toInt() : 0;
}

// The highest id is the job queued last. With no job, or on a failed query, the result is empty
// and `reason` is left untouched.
QString LabelSpool::LastState(const QString& serial, QString* reason)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT state, reason FROM label_spool WHERE serial = ? ORDER BY id DESC LIMIT 1"));
    q.addBindValue(serial);
    if (!q.exec() || !q.next())
        return {};
    if (reason)
        *reason = q.value(1).toString();
    return q.value(0).toString();
}

}  // namespace varnel::results
