#include "results/forwarder.h"

#include <QDir>
#include <QSqlQuery>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

#include "results/server.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

QString ResultsStatusText(int waiting, bool serverReachable)
{
    if (!serverReachable)
        return QStringLiteral("Results: server unreachable");
    if (waiting > 0)
        return QStringLiteral("Results: %1 waiting for the server").arg(waiting);
    return QStringLiteral("Results: stored");
}

// Lives on the forwarder's thread; every slot runs there.
class ForwarderWorker : public QObject {
    Q_OBJECT
public:
    // abandoned: set when the station stopped waiting for this thread.
    ForwarderWorker(QString storePath, ServerSettings server, std::shared_ptr<ServerCalls> calls,
                    std::shared_ptr<std::atomic<bool>> abandoned, ResultForwarder::Backoff backoff)
        : m_storePath(std::move(storePath)), m_settings(std::move(server)), m_calls(std::move(calls)),
          m_abandoned(std::move(abandoned)), m_backoff(backoff), m_delayMs(backoff.firstMs)
    {
    }

    // On this thread, when it ends: its connections are closed where they were opened.
    ~ForwarderWorker() override
    {
        if (*m_abandoned) {
            // The station may be exiting under this thread: nothing shared is touched.
            KeepToTheEnd(std::move(m_server));
            return;
        }
        m_server.reset();
        if (!m_local.isEmpty()) {
            {
                QSqlDatabase db = QSqlDatabase::database(m_local, false);
                if (db.isValid())
                    db.close();
            }
            QSqlDatabase::removeDatabase(m_local);
        }
    }

    void Start()
    {
        m_local = UniqueConnectionName(QStringLiteral("varnel-results-forwarder"));
        // A connect cannot be cut short: kept within the wait of a closing station.
        m_server = std::make_unique<ServerConnection>(m_settings, m_calls, ResultForwarder::kConnectSeconds);
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        connect(m_retry, &QTimer::timeout, this, &ForwarderWorker::Pass);
        Pass();
    }

    void Nudge()
    {
        if (!m_retry)
            return;
        if (m_retry->isActive())
            emit Status(CountWaiting(), m_reachable);  // the retry sends it
        else
            Pass();
    }

signals:
    void Status(int waiting, bool reachable);
    void SerialClash(const QString& serial);

private:
    enum class Outcome { Done, ServerFailed, LocalFailed };

    void Pass()
    {
        if (m_calls->Aborted())
            return;
        QString reason;
        if (!QSqlDatabase::database(m_local, false).isOpen() && !OpenStoreDatabase(m_storePath, m_local, &reason)) {
            Retry();
            return;
        }
        Outcome outcome = m_server->Open() ? Outcome::Done : Outcome::ServerFailed;
        if (m_calls->Aborted())
            return;  // stopping: the records wait for the next run
        if (outcome == Outcome::Done)
            outcome = ForwardResults();
        if (outcome == Outcome::Done)
            outcome = ForwardSerials();
        if (outcome == Outcome::ServerFailed) {
            m_server->Close();
            m_reachable = false;
        }
        if (outcome != Outcome::Done) {
            emit Status(CountWaiting(), m_reachable);
            Retry();
            return;
        }
        m_reachable = true;
        m_delayMs = m_backoff.firstMs;
        emit Status(CountWaiting(), true);
    }

    void Retry()
    {
        m_retry->start(m_delayMs);
        m_delayMs = std::min(m_delayMs * 2, m_backoff.maxMs);
    }

    int CountWaiting()
    {
        QSqlQuery q(QSqlDatabase::database(m_local, false));
        if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM results WHERE forwarded = 0")) || !q.next())
            return 0;
        return q.value(0).toInt();
    }

    Outcome ForwardResults()
    {
        QSqlDatabase local = QSqlDatabase::database(m_local, false);
        QSqlDatabase server = m_server->Database();
        // Walks on by rowid, so that a row it could not mark is not taken again in this pass.
        qint64 after = -1;
        for (;;) {
            QList<ResultRecord> batch;
            {
                QSqlQuery q(local);
                q.setForwardOnly(true);
                q.prepare(QStringLiteral("SELECT rowid, %1 FROM results WHERE forwarded = 0 AND rowid > ?"
                                         " ORDER BY rowid LIMIT 100")
                              .arg(sql::ResultColumns()));
                q.addBindValue(after);
                if (!q.exec())
                    return Outcome::LocalFailed;
                while (q.next()) {
                    after = q.value(0).toLongLong();
                    batch.append(sql::ReadResult(q, 1));
                }
            }
            if (batch.isEmpty())
                return Outcome::Done;
            if (!sql::LoadDetails(local, batch, nullptr))
                return Outcome::LocalFailed;
            for (const ResultRecord& r : batch) {
                bool sent;
                {
                    ServerCallDeadline deadline(*m_server);
                    sent = SendResult(server, r);
                }
                if (!sent)
                    return Outcome::ServerFailed;
                // Had the station stopped before this mark, the next pass sends
                // the record again and the server ignores it: exactly once.
                QSqlQuery mark(local);
                mark.prepare(QStringLiteral("UPDATE results SET forwarded = 1 WHERE id = ?"));
                mark.addBindValue(r.id);
                if (!mark.exec())
                    return Outcome::LocalFailed;
            }
            // Progress through a backlog; the end of the pass reports the rest.
            if (const int waiting = CountWaiting(); waiting > 0)
                emit Status(waiting, true);
        }
    }

    static bool SendResult(QSqlDatabase server, const ResultRecord& r)
    {
        if (!server.transaction())
            return false;
        QSqlQuery q(server);
        q.prepare(QStringLiteral("INSERT INTO results (%1) VALUES (%2) ON CONFLICT (id) DO NOTHING")
                      .arg(sql::ResultColumns(), sql::ResultPlaceholders()));
        sql::BindResult(q, r);
        bool ok = q.exec();
        // Steps and figures only with a new record: a record already there has them.
        if (ok && q.numRowsAffected() == 1)
            ok = sql::InsertSteps(q, r) && sql::InsertFigures(q, r);
        q.finish();
        if (!ok || !server.commit()) {
            server.rollback();
            return false;
        }
        return true;
    }

    Outcome ForwardSerials()
    {
        QSqlDatabase local = QSqlDatabase::database(m_local, false);
        QSqlDatabase server = m_server->Database();
        qint64 after = -1;
        for (;;) {
            struct Row {
                QString serial, station, reservedUtc, state;
                QVariant resultId;
            };
            QList<Row> batch;
            {
                QSqlQuery q(local);
                q.setForwardOnly(true);
                q.prepare(QStringLiteral("SELECT rowid, serial, station, reserved_utc, result_id, state FROM serials"
                                         " WHERE forwarded = 0 AND rowid > ? ORDER BY rowid LIMIT 100"));
                q.addBindValue(after);
                if (!q.exec())
                    return Outcome::LocalFailed;
                while (q.next()) {
                    after = q.value(0).toLongLong();
                    batch.append({q.value(1).toString(), q.value(2).toString(), q.value(3).toString(),
                                  q.value(5).toString(), q.value(4)});
                }
            }
            if (batch.isEmpty())
                return Outcome::Done;
            for (const Row& row : batch) {
                // Another station's row stays as it is; the clash is reported.
                QSqlQuery q(server);
                q.prepare(QStringLiteral(
                    "INSERT INTO serials (serial, station, reserved_utc, result_id, state) VALUES (?, ?, ?, ?, ?)"
                    " ON CONFLICT (serial) DO UPDATE SET result_id = EXCLUDED.result_id, state = EXCLUDED.state"
                    " WHERE serials.station = EXCLUDED.station AND serials.reserved_utc = EXCLUDED.reserved_utc"));
                q.addBindValue(row.serial);
                q.addBindValue(row.station);
                q.addBindValue(row.reservedUtc);
                q.addBindValue(row.resultId);
                q.addBindValue(row.state);
                bool sent;
                {
                    ServerCallDeadline deadline(*m_server);
                    sent = q.exec();
                }
                if (!sent)
                    return Outcome::ServerFailed;
                if (q.numRowsAffected() == 0)
                    emit SerialClash(row.serial);
                // Only the state that was sent: a programming that ended meanwhile
                // leaves its row waiting for the next pass.
                QSqlQuery mark(local);
                mark.prepare(QStringLiteral("UPDATE serials SET forwarded = 1 WHERE serial = ? AND state = ?"
                                            " AND COALESCE(result_id, '') = ?"));
                mark.addBindValue(row.serial);
                mark.addBindValue(row.state);
                mark.addBindValue(row.resultId.toString());
                if (!mark.exec())
                    return Outcome::LocalFailed;
            }
        }
    }

    QString m_storePath;
    ServerSettings m_settings;
    std::shared_ptr<ServerCalls> m_calls;
    std::shared_ptr<std::atomic<bool>> m_abandoned;
    ResultForwarder::Backoff m_backoff;
    int m_delayMs;
    QString m_local;
    std::unique_ptr<ServerConnection> m_server;
    QTimer* m_retry = nullptr;
    bool m_reachable = true;
};

ResultForwarder::ResultForwarder(const QString& storePath, const ServerSettings& server, Backoff backoff,
                                 QObject* parent)
    : QObject(parent), m_calls(std::make_shared<ServerCalls>()), m_thread(new QThread(this)),
      m_abandoned(std::make_shared<std::atomic<bool>>(false)),
      m_worker(new ForwarderWorker(storePath, server, m_calls, m_abandoned, backoff))
{
    m_thread->setObjectName(QStringLiteral("results-forwarder"));
    m_worker->moveToThread(m_thread);
    connect(m_thread, &QThread::started, m_worker, &ForwarderWorker::Start);
    // The worker goes on its own thread as that ends, whenever that is.
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    connect(m_worker, &ForwarderWorker::Status, this, &ResultForwarder::OnStatus);
    connect(m_worker, &ForwarderWorker::SerialClash, this, &ResultForwarder::serialClash);
    m_thread->start();
}

ResultForwarder::~ResultForwarder()
{
    // A record whose sending is cut off here stays waiting in the store and
    // goes with the next run; the server keeps one copy of it.
    m_calls->Abort();
    m_thread->quit();
    QDeadlineTimer wait(kStopWaitMs);
    if (m_stopBy < wait)
        wait = m_stopBy;
    if (m_thread->wait(wait))
        return;
    // Still in a connect that cannot be cut short: the thread is let go. It
    // touches only its own worker, which it deletes as it ends.
    *m_abandoned = true;  // the worker may be gone already: only the shared flag is touched
    m_thread->setParent(nullptr);
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

void ResultForwarder::RequestStop(QDeadlineTimer deadline)
{
    m_stopBy = deadline;
    m_calls->Abort();
    m_thread->quit();
}

void ResultForwarder::RecordStored()
{
    QMetaObject::invokeMethod(m_worker, &ForwarderWorker::Nudge, Qt::QueuedConnection);
}

void ResultForwarder::OnStatus(int waiting, bool reachable)
{
    m_waiting = waiting;
    m_reachable = reachable;
    emit statusChanged(StatusText());
}

}  // namespace varnel::results

#include "forwarder.moc"
