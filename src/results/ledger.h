// The serial-number ledger: every serial is reserved before the EEPROM is
// programmed with it, and a reserved serial is never given out again.
#pragma once

#include <QDeadlineTimer>
#include <QString>

#include <functional>
#include <memory>

#include "results/server.h"
#include "results/store.h"

namespace varnel::results {

class ResultStore;

struct SerialReservation {
    QString serial;                  // the serial to program; empty only when none could be made
    qint64 second = 0;               // the second it was made for
    bool storedLocally = false;      // in the store's ledger
    bool checkedWithServer = false;  // reserved on the shared server
    QString reason;                  // why it is not in the store's ledger
    // The id the programming's record must carry: the ledger row names it, and
    // only the record of this very reservation sets the row's final state.
    QString resultId;
};

// One reservation or record write under way on the ledger's threads.
template <class T>
class PendingResult {
public:
    virtual ~PendingResult() = default;
    virtual bool Done() const = 0;
    // Blocks the calling thread until done.
    virtual void Wait() = 0;
    // Runs the calling thread's event loop until done, so that a window stays
    // responsive; an event is never held up by the work itself.
    virtual void WaitWithEvents() = 0;
    // Valid once Done().
    virtual T Result() const = 0;
};
using PendingReservation = PendingResult<SerialReservation>;
using PendingWrite = PendingResult<StoreOutcome>;

class SerialLedger {
public:
    struct Timing {
        // How long a reservation waits for the server before it is made locally.
        int serverWaitMs = 2000;
        // How long a write waits for another connection's write lock.
        int lockWaitMs = kBusyTimeoutMs;
        // A record the store refused while locked is tried again after this,
        // doubling up to retryMaxMs, until it is written or the ledger closes.
        int retryFirstMs = 500;
        int retryMaxMs = 5000;
    };

    // `station` is written beside each reservation. The ledger opens the
    // store's file on connections of its own, on threads of its own.
    SerialLedger(const ResultStore& store, QString station, ServerSettings server = {});
    SerialLedger(QString storePath, QString station, ServerSettings server, Timing timing);
    ~SerialLedger();
    SerialLedger(const SerialLedger&) = delete;
    SerialLedger& operator=(const SerialLedger&) = delete;

    bool ServerSet() const;
    // After the server could not be reached, reservations stay local for this
    // long before the next attempt, so that an outage does not add a wait to
    // every programming.
    void SetServerRetryMs(qint64 ms);

    // Reserves serialForSecond(fromSecond), or if that is taken (here or, with
    // a server, by any station), the serial of the next second, and so on, in
    // one write transaction of the store. With a server set that does not
    // answer within Timing::serverWaitMs, the reservation is local only and
    // checkedWithServer is false: the window then shows "Serial not checked
    // against other stations". Returns at once; `serialForSecond` is called
    // on the ledger's thread.
    std::shared_ptr<PendingReservation> Start(qint64 fromSecond, std::function<QString(qint64)> serialForSecond);
    // Start() and Wait().
    SerialReservation Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialForSecond);

    // The reservation never reached a device: its serial stays taken, as
    // 'failed'. Queued behind any reservation under way; returns at once.
    void MarkNotProgrammed(const SerialReservation& reservation);

    // Stores a record (ResultStore::Write) on the ledger's thread and its own
    // connection, behind any reservation under way, so that a store another
    // station holds locked, or one on a slow shared folder, never holds up a
    // window. Returns at once; the write is done after its first try. A
    // record the store refused because another connection held it locked
    // all the lock wait comes back not stored and `waiting`: the ledger keeps
    // it and tries again on its thread until it is written or the ledger
    // closes.
    std::shared_ptr<PendingWrite> StartWrite(ResultRecord record);
    // Records kept after a locked store refused them, not written yet.
    int WritesWaiting() const;
    // Waits until no record is kept waiting, at most waitMs (-1: as long as
    // it takes); true when none is.
    bool WaitForWrites(int waitMs) const;
    // Called on the ledger's thread when records kept waiting were written,
    // while the waiting count is held: it may post or count, not call back.
    void SetOnWaitingWritten(std::function<void(int written)> told);

    // Runs other work on the store on the ledger's thread, in turn with the
    // reservations and writes posted before and after it (the comparison
    // with the log, a merge, whose serials a reservation after it must see),
    // so that the window never waits on the store's lock. `wait` gives up
    // when the ledger closes. Returns at once; false when closing.
    bool Run(std::function<void(const LockWait& wait)> job);

    // Stops taking work and ends the ledger's threads by the deadline (the
    // monotonic clock of QDeadlineTimer): what is queued, records kept
    // waiting included, gets the time left, a wait for the store's lock
    // giving up at the deadline. A record still not written then is lost to
    // the store (a warning on stderr says how many); a row of the log it had
    // gets a record rebuilt at the next start. Close(Forever) waits as long
    // as the work takes. The destructor closes with the lock wait's time.
    void RequestClose(QDeadlineTimer deadline);
    void Close(QDeadlineTimer deadline);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace varnel::results
