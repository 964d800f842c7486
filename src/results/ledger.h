// The serial-number ledger: every serial is reserved before the EEPROM is
// programmed with it, and a reserved serial is never given out again.
#pragma once

#include <QString>

#include <functional>
#include <memory>

#include "results/server.h"

namespace varnel::results {

class ResultStore;

struct SerialReservation {
    QString serial;                  // the serial to program; empty only when none could be made
    qint64 second = 0;               // the second it was made for
    bool storedLocally = false;      // in the store's ledger
    bool checkedWithServer = false;  // reserved on the shared server
    QString reason;                  // why it is not in the store's ledger
};

class SerialLedger {
public:
    // `station` is written beside each reservation.
    SerialLedger(ResultStore& store, QString station, ServerSettings server = {});
    ~SerialLedger();

    bool ServerSet() const { return m_server != nullptr; }
    // After the server could not be reached, reservations stay local for this
    // long before the next attempt, so that an outage does not add a connect
    // time-out to every programming.
    void SetServerRetryMs(qint64 ms) { m_retryMs = ms; }

    // Reserves serialForSecond(fromSecond), or if that is taken (here or, with
    // a server, by any station), the serial of the next second, and so on.
    // With a server set but unreachable, the reservation is local only and
    // checkedWithServer is false: the window then shows "Serial not checked
    // against other stations". Blocks for at most the server's connect time-out.
    SerialReservation Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialForSecond);

private:
    enum class Claim { Ours, Taken, Unreachable };
    Claim ClaimOnServer(const QString& serial, const QString& reservedUtc);
    bool LocallyKnown(const QString& serial);
    // Inserts the reservation unless the serial is there; false with an empty
    // reason when it was, with the reason when the store failed.
    bool ClaimLocally(const QString& serial, const QString& reservedUtc, bool onServer, QString* reason);

    ResultStore& m_store;
    QString m_station;
    std::unique_ptr<ServerConnection> m_server;
    qint64 m_retryMs = 30000;
    qint64 m_lastFailureMs = -1;  // monotonic
};

}  // namespace varnel::results
