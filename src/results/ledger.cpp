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
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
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
        if (local && serverReachable && LocallyKnown(serial))
            continue;  // the server decides; no write for a serial we would skip anyway
        if (serverReachable) {
            const Claim claim = ClaimOnServer(serial, now);
            if (claim == Claim::Taken)
                continue;
            if (claim == Claim::Ours) {
                out.checkedWithServer = true;
                // forwarded = 1: the server has it already.
                if (local && !ClaimLocally(serial, now, true, &out.reason)) {
                    local = false;
                    if (out.reason.isEmpty())  // a station sharing the folder holds it unchecked
                        out.reason = QStringLiteral("%1 is in the store's ledger already").arg(serial);
                }
                out.serial = serial;
                out.second = second;
                out.storedLocally = local;
                return out;
            }
            serverReachable = false;
        }
        if (local) {
            // Claiming by insert is atomic, also for two stations sharing one log folder.
            // forwarded = 0 takes the reservation to the server later, where a
            // clash with another station comes to light.
            QString reason;
            if (ClaimLocally(serial, now, false, &reason)) {
                out.serial = serial;
                out.second = second;
                out.storedLocally = true;
                return out;
            }
            if (!reason.isEmpty()) {
                local = false;
                out.reason = reason;
            } else {
                continue;  // taken here
            }
        }
        out.serial = serial;
        out.second = second;
        return out;
    }
    out.reason = QStringLiteral("no free serial within a day of seconds");
    return out;
}

bool SerialLedger::LocallyKnown(const QString& serial)
{
    QSqlQuery q(m_store.Database());
    q.prepare(QStringLiteral("SELECT 1 FROM serials WHERE serial = ?"));
    q.addBindValue(serial);
    return q.exec() && q.next();
}

bool SerialLedger::ClaimLocally(const QString& serial, const QString& reservedUtc, bool onServer, QString* reason)
{
    QSqlQuery q(m_store.Database());
    q.prepare(QStringLiteral("INSERT INTO serials (serial, station, reserved_utc, state, forwarded)"
                             " VALUES (?, ?, ?, 'reserved', ?) ON CONFLICT (serial) DO NOTHING"));
    q.addBindValue(serial);
    q.addBindValue(sql::NonNull(m_station));
    q.addBindValue(reservedUtc);
    q.addBindValue(onServer ? 1 : 0);
    if (!q.exec()) {
        *reason = sql::ErrorText(q);
        return false;
    }
    return q.numRowsAffected() == 1;
}

}  // namespace varnel::results
