#include "results/ledger.h"

#include <QDateTime>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSqlDriver>
#include <QSqlQuery>
#include <QTimer>


#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "results/record.h"
#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

namespace {

// How far ahead of the clock the ledger looks for a free serial: a day of
// seconds is far more than a floor of stations programs ahead of time.
constexpr qint64 kMaxSecondsAhead = 86400;
// How long the ledger's destructor waits for a server call it has cut off
// before it leaves the thread to end by itself (a connect still under way
// ends at its connect time-out).
constexpr int kServerStopWaitMs = 500;

qint64 MonotonicMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// A thread that runs posted jobs one after another, started at the first job.
// Its state is shared with the thread, so that a thread left running by
// Stop() owns what it still uses.
class JobThread {
public:
    ~JobThread() { Stop(-1); }

    void Post(std::function<void()> job)
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->jobs.push_back(std::move(job));
        if (!m_thread.joinable())
            m_thread = std::thread([shared = m_shared] { Run(*shared); });
        m_shared->wake.notify_all();
    }

    // Ends the thread once its jobs are done. Waits for that at most waitMs
    // (-1: as long as it takes); a thread still busy then is left to finish alone.
    void Stop(int waitMs)
    {
        if (!m_thread.joinable())
            return;
        std::unique_lock lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->wake.notify_all();
        auto finished = [&] { return m_shared->finished; };
        if (waitMs < 0)
            m_shared->wake.wait(lock, finished);
        else
            m_shared->wake.wait_for(lock, std::chrono::milliseconds(waitMs), finished);
        const bool done = m_shared->finished;
        lock.unlock();
        if (done)
            m_thread.join();
        else
            m_thread.detach();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool stop = false;
        bool finished = false;
    };

    static void Run(Shared& s)
    {
        std::unique_lock lock(s.mutex);
        for (;;) {
            s.wake.wait(lock, [&] { return s.stop || !s.jobs.empty(); });
            if (s.jobs.empty())
                break;
            std::function<void()> job = std::move(s.jobs.front());
            s.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
        s.finished = true;
        s.wake.notify_all();
    }

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    std::thread m_thread;
};

enum class Claim { Ours, Taken, Unreachable };

// The server's side of the ledger. Its connection is used on the server
// thread only; Abort() may be called from any thread to cut off a call that
// hangs on a server that stopped answering.
struct ServerSide {
    explicit ServerSide(ServerSettings s) : settings(std::move(s)) {}

    Claim ClaimSerial(const QString& serial, const QString& station, const QString& reservedUtc)
    {
        // A connection whose call was cut off takes no further calls.
        if (connection && connection->Calls()->Aborted())
            Close();
        if (!connection) {
            connection = std::make_unique<ServerConnection>(settings);
            std::lock_guard lock(callsMutex);
            calls = connection->Calls();
        }
        if (!connection->IsOpen() && !connection->Open())
            return Claim::Unreachable;
        QSqlQuery q(connection->Database());
        bool ok;
        {
            // The driver prepares on the server too: that call may hang as well.
            ServerCallDeadline deadline(*connection);
            ok = q.prepare(QStringLiteral("INSERT INTO serials (serial, station, reserved_utc, state)"
                                          " VALUES (?, ?, ?, 'reserved') ON CONFLICT (serial) DO NOTHING"));
            q.addBindValue(serial);
            q.addBindValue(sql::NonNull(station));
            q.addBindValue(reservedUtc);
            ok = ok && q.exec();
        }
        if (!ok) {
            q.finish();
            Close();
            return Claim::Unreachable;
        }
        return q.numRowsAffected() == 1 ? Claim::Ours : Claim::Taken;
    }

    void Close()
    {
        if (connection)
            connection->Close();
        connection.reset();
    }

    // From any thread: cuts off the call under way (its socket is shut down).
    void Abort()
    {
        std::lock_guard lock(callsMutex);
        if (calls)
            calls->Abort();
    }

    const ServerSettings settings;
    std::unique_ptr<ServerConnection> connection;
    // A call was posted and has not come back: a reservation then does not
    // queue another behind it.
    std::atomic<bool> inCall{false};
    std::mutex callsMutex;
    std::shared_ptr<ServerCalls> calls;  // of the connection in use, for Abort()
};

// One server call's answer, which may come after the reservation gave up on it.
struct ServerAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Claim> claim;

    void Set(Claim c)
    {
        std::lock_guard lock(mutex);
        claim = c;
        ready.notify_all();
    }
    std::optional<Claim> WaitFor(qint64 ms)
    {
        std::unique_lock lock(mutex);
        ready.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(ms, 0)), [&] { return claim.has_value(); });
        return claim;
    }
};

template <class T>
class Pending final : public PendingResult<T> {
public:
    bool Done() const override
    {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    void Wait() override
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_done; });
    }
    void WaitWithEvents() override
    {
        if (Done())
            return;
        // Polled: the loop never sleeps long, and nothing from the worker
        // reaches into this stack frame.
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (Done())
                loop.quit();
        });
        poll.start();
        loop.exec();
    }
    T Result() const override
    {
        std::lock_guard lock(m_mutex);
        return m_result;
    }
    void Finish(T r)
    {
        std::lock_guard lock(m_mutex);
        m_result = std::move(r);
        m_done = true;
        m_ready.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_done = false;
    T m_result;
};

}  // namespace

// Reservations run on the local thread, which owns the store connection; the
// server calls run on the server thread, so that a hung server holds up
// neither the reservation nor the window.
struct SerialLedger::State {
    State(QString path, QString stationName, ServerSettings settings, Timing t)
        : storePath(std::move(path)), station(std::move(stationName)), timing(t),
          connection(UniqueConnectionName(QStringLiteral("varnel-results-ledger")))
    {
        if (settings.IsSet())
            server = std::make_shared<ServerSide>(std::move(settings));
    }

    SerialReservation Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialFor);
    bool OpenLocal(QString* reason);
    void CloseLocal();
    bool LocallyKnown(const QString& serial);
    std::optional<qint64> ClaimLocally(qint64 fromSecond, const std::function<QString(qint64)>& serialFor,
                                       const QString& reservedUtc, const QString& serverSerial,
                                       const QString& resultId, QString* reason);

    const QString storePath;
    const QString station;
    const Timing timing;
    std::shared_ptr<ServerSide> server;
    std::atomic<qint64> retryMs{30000};
    qint64 lastFailureMs = -1;  // monotonic; on the local thread
    const QString connection;   // the local thread's store connection
    bool localOpen = false;
    JobThread local;
    JobThread remote;
};

bool SerialLedger::State::OpenLocal(QString* reason)
{
    if (!localOpen)
        localOpen = OpenStoreDatabase(storePath, connection, reason);
    return localOpen;
}

void SerialLedger::State::CloseLocal()
{
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    localOpen = false;
}

bool SerialLedger::State::LocallyKnown(const QString& serial)
{
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.prepare(QStringLiteral("SELECT 1 FROM serials WHERE serial = ?"));
    q.addBindValue(serial);
    return q.exec() && q.next();
}

std::optional<qint64> SerialLedger::State::ClaimLocally(qint64 fromSecond,
                                                        const std::function<QString(qint64)>& serialFor,
                                                        const QString& reservedUtc, const QString& serverSerial,
                                                        const QString& resultId, QString* reason)
{
    // One write transaction from the first look to the insert: two stations
    // sharing the folder never pick the same free serial.
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!BeginWrite(db, reason))
        return std::nullopt;
    QSqlQuery known(db);
    known.prepare(QStringLiteral("SELECT 1 FROM serials WHERE serial = ?"));
    for (qint64 second = fromSecond; second <= fromSecond + kMaxSecondsAhead; ++second) {
        const QString serial = serialFor(second);
        known.addBindValue(serial);
        if (!known.exec()) {
            *reason = sql::ErrorText(known);
            known.finish();
            RollbackWrite(db);
            return std::nullopt;
        }
        const bool taken = known.next();
        known.finish();
        if (taken)
            continue;
        // forwarded = 1 when the server holds this very serial for us already;
        // otherwise the forwarder takes it there later, where a clash with
        // another station comes to light.
        QSqlQuery insert(db);
        insert.prepare(QStringLiteral("INSERT INTO serials (serial, station, reserved_utc, result_id, state, forwarded)"
                                      " VALUES (?, ?, ?, ?, 'reserved', ?)"));
        insert.addBindValue(serial);
        insert.addBindValue(sql::NonNull(station));
        insert.addBindValue(reservedUtc);
        insert.addBindValue(resultId);
        insert.addBindValue(serial == serverSerial ? 1 : 0);
        if (!insert.exec()) {
            *reason = sql::ErrorText(insert);
            insert.finish();
            RollbackWrite(db);
            return std::nullopt;
        }
        insert.finish();
        if (!CommitWrite(db, reason))
            return std::nullopt;
        return second;
    }
    RollbackWrite(db);
    *reason = QStringLiteral("no free serial within a day of seconds");
    return std::nullopt;
}

SerialReservation SerialLedger::State::Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialFor)
{
    SerialReservation out;
    out.resultId = ResultRecord::NewId();
    // One time for the reservation here and on the server: the forwarder
    // recognises the server's row as this station's own by it.
    const QString now = IsoUtc(QDateTime::currentDateTimeUtc());
    QString reason;
    // A reservation grows the store: on a nearly full disk the log's rows come first.
    const bool localUsable = RoomForStore(QFileInfo(storePath).path(), &reason) && OpenLocal(&reason);
    if (!localUsable)
        out.reason = reason;

    qint64 second = fromSecond;
    QString serverSerial;
    const bool serverDue = server && (lastFailureMs < 0 || MonotonicMs() - lastFailureMs >= retryMs.load());
    // Still in a call that did not come back: as good as unreachable.
    if (serverDue && !server->inCall) {
        const qint64 deadline = MonotonicMs() + timing.serverWaitMs;
        for (; second <= fromSecond + kMaxSecondsAhead; ++second) {
            const QString serial = serialFor(second);
            if (localUsable && LocallyKnown(serial))
                continue;  // no server row for a serial we would skip anyway
            auto answer = std::make_shared<ServerAnswer>();
            server->inCall = true;
            remote.Post([server = server, answer, serial, station = station, now] {
                const Claim claim = server->ClaimSerial(serial, station, now);
                server->inCall = false;
                answer->Set(claim);
            });
            const std::optional<Claim> claim = answer->WaitFor(deadline - MonotonicMs());
            if (claim == Claim::Taken)
                continue;
            if (claim == Claim::Ours) {
                serverSerial = serial;
                lastFailureMs = -1;
                break;
            }
            if (!claim)
                server->Abort();  // frees the server thread from a call that hangs
            lastFailureMs = MonotonicMs();
            break;
        }
    } else if (serverDue) {
        lastFailureMs = MonotonicMs();
    }

    if (localUsable) {
        if (const std::optional<qint64> got = ClaimLocally(second, serialFor, now, serverSerial, out.resultId, &reason)) {
            out.second = *got;
            out.serial = serialFor(*got);
            out.storedLocally = true;
            out.checkedWithServer = !serverSerial.isEmpty() && out.serial == serverSerial;
            return out;
        }
        out.reason = reason;
    }
    out.second = second;
    out.serial = serverSerial.isEmpty() ? serialFor(second) : serverSerial;
    out.checkedWithServer = !serverSerial.isEmpty();
    return out;
}

SerialLedger::SerialLedger(const ResultStore& store, QString station, ServerSettings server)
    : SerialLedger(store.Path(), std::move(station), std::move(server), Timing{})
{
}

SerialLedger::SerialLedger(QString storePath, QString station, ServerSettings server, Timing timing)
    : m_state(std::make_shared<State>(std::move(storePath), std::move(station), std::move(server), timing))
{
}

SerialLedger::~SerialLedger()
{
    State* state = m_state.get();
    if (state->server) {
        // A call hanging on the server is cut off; a connect under way ends at
        // its own time-out, after this object is gone.
        state->server->Abort();
        state->remote.Post([server = state->server] {
            server->Close();
            server->connection.reset();
        });
        state->remote.Stop(kServerStopWaitMs);
    }
    state->local.Post([state] { state->CloseLocal(); });
    state->local.Stop(-1);
}

bool SerialLedger::ServerSet() const { return m_state->server != nullptr; }

void SerialLedger::SetServerRetryMs(qint64 ms) { m_state->retryMs = ms; }

std::shared_ptr<PendingReservation> SerialLedger::Start(qint64 fromSecond,
                                                        std::function<QString(qint64)> serialForSecond)
{
    auto pending = std::make_shared<Pending<SerialReservation>>();
    State* state = m_state.get();
    state->local.Post([state, pending, fromSecond, serialFor = std::move(serialForSecond)] {
        pending->Finish(state->Reserve(fromSecond, serialFor));
    });
    return pending;
}

void SerialLedger::MarkNotProgrammed(const SerialReservation& reservation)
{
    if (!reservation.storedLocally)
        return;
    State* state = m_state.get();
    state->local.Post([state, serial = reservation.serial, resultId = reservation.resultId] {
        QString reason;
        if (!state->OpenLocal(&reason))
            return;
        // Only this reservation's row: its serial may be another's too.
        QSqlQuery q(QSqlDatabase::database(state->connection, false));
        q.prepare(QStringLiteral("UPDATE serials SET state = 'failed', result_id = NULL, forwarded = 0"
                                 " WHERE serial = ? AND result_id = ? AND state = 'reserved'"));
        q.addBindValue(serial);
        q.addBindValue(resultId);
        q.exec();
    });
}

std::shared_ptr<PendingWrite> SerialLedger::StartWrite(ResultRecord record)
{
    auto pending = std::make_shared<Pending<StoreOutcome>>();
    State* state = m_state.get();
    state->local.Post([state, pending, record = std::move(record)] {
        QString reason;
        if (!state->OpenLocal(&reason))
            pending->Finish({false, reason});
        else
            pending->Finish(WriteRecord(QSqlDatabase::database(state->connection, false), state->storePath, record));
    });
    return pending;
}

SerialReservation SerialLedger::Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialForSecond)
{
    const std::shared_ptr<PendingReservation> pending = Start(fromSecond, serialForSecond);
    pending->Wait();
    return pending->Result();
}

}  // namespace varnel::results
