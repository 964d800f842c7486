#include "results/ledger.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlQuery>

#include "results/record.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

namespace {

// How far ahead of the clock the ledger looks for a free serial: a day of
// seconds is far more than a floor of stations programs ahead of time.
constexpr qint64 kMaxSecondsAhead = 86400;

qint64 MonotonicMs()
{
    static QElapsedTimer timer;
    if (!timer.isValid())
        timer.start();
    return timer.elapsed();
}

}  // namespace

SerialLedger::SerialLedger(ResultStore& store, QString station, ServerSettings server)
    : m_store(store), m_station(std::move(station))
{
    if (server.IsSet())
        m_server = std::make_unique<ServerConnection>(std::move(server));
}

SerialLedger::~SerialLedger() = default;

SerialLedger::Claim SerialLedger::ClaimOnServer(const QString& serial, const QString& reservedUtc)
{
    if (!m_server->IsOpen()) {
        if (m_lastFailureMs >= 0 && MonotonicMs() - m_lastFailureMs < m_retryMs)
            return Claim::Unreachable;
        if (!m_server->Open()) {
            m_lastFailureMs = MonotonicMs();
            return Claim::Unreachable;
        }
    }
    QSqlQuery q(m_server->Database());
    q.prepare(QStringLiteral("INSERT INTO serials (serial, station, reserved_utc, state)"
                             " VALUES (?, ?, ?, 'reserved') ON CONFLICT (serial) DO NOTHING"));
    q.addBindValue(serial);
    q.addBindValue(sql::NonNull(m_station));
    q.addBindValue(reservedUtc);
    if (!q.exec()) {
        q.finish();
        m_server->Close();
        m_lastFailureMs = MonotonicMs();
        return Claim::Unreachable;
    }
    m_lastFailureMs = -1;
    return q.numRowsAffected() == 1 ? Claim::Ours : Claim::Taken;
}

SerialReservation SerialLedger::Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialForSecond)
{
    SerialReservation out;
    bool local = m_store.Open();
    if (!local)
        out.reason = m_store.OpenError();
    bool serverReachable = m_server != nullptr;

    for (qint64 second = fromSecond; second <= fromSecond + kMaxSecondsAhead; ++second) {
        const QString serial = serialForSecond(second);
        const QString now = IsoUtc(QDateTime::currentDateTimeUtc());
        if (local) {
            // Claiming by insert is atomic, also for two stations sharing one log folder.
            QSqlQuery q(m_store.Database());
            q.prepare(QStringLiteral("INSERT INTO serials (serial, station, reserved_utc, state, forwarded)"
                                     " VALUES (?, ?, ?, 'reserved', 0) ON CONFLICT (serial) DO NOTHING"));
            q.addBindValue(serial);
            q.addBindValue(sql::NonNull(m_station));
            q.addBindValue(now);
            if (!q.exec()) {
                local = false;
                out.reason = sql::ErrorText(q);
            } else if (q.numRowsAffected() == 0) {
                continue;
            }
        }
        bool onServer = false;
        if (serverReachable) {
            const Claim claim = ClaimOnServer(serial, now);
            if (claim == Claim::Taken) {
                // Kept as 'taken' so that the next look skips it without asking the server.
                MarkLocal(serial, QStringLiteral("taken"), local);
                continue;
            }
            onServer = claim == Claim::Ours;
            serverReachable = onServer;
            if (onServer)
                MarkLocal(serial, QStringLiteral("reserved"), local);
        }
        // A local-only reservation keeps forwarded = 0: the forwarder takes it
        // to the server later, where a clash with another station comes to light.
        out.serial = serial;
        out.second = second;
        out.checkedWithServer = onServer;
        out.storedLocally = local;
        return out;
    }
    out.reason = QStringLiteral("no free serial within a day of seconds");
    return out;
}

void SerialLedger::MarkLocal(const QString& serial, const QString& state, bool local)
{
    if (!local)
        return;
    QSqlQuery q(m_store.Database());
    q.prepare(QStringLiteral("UPDATE serials SET state = ?, forwarded = 1 WHERE serial = ?"));
    q.addBindValue(state);
    q.addBindValue(serial);
    q.exec();
}

}  // namespace varnel::results
