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
#include <limits>
#include <map>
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
// How long before a close's deadline the ledger's waits for the store's lock
// give up, so that its thread has ended by the deadline.
constexpr qint64 kCloseMarginMs = 150;

qint64 MonotonicMs()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// A thread that runs posted jobs one after another, started at the first job,
// and jobs posted for later (a write tried again), which run at once when the
// thread is told to stop. Its state is shared with the thread, so that a
// thread left running by Stop() owns what it still uses.
class JobThread {
public:
    ~JobThread() { Stop(-1); }

    // False once the thread was told to stop: the job is not run.
    bool Post(std::function<void()> job) { return PostAt(-1, std::move(job)); }
    bool PostAfter(qint64 ms, std::function<void()> job) { return PostAt(MonotonicMs() + ms, std::move(job)); }

    // Tells the thread to end once its jobs are done, without waiting; jobs
    // posted for later are run now. Jobs it runs may still post more.
    void RequestStop()
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->stop = true;
        m_shared->wake.notify_all();
    }

    // Ends the thread once its jobs are done. Waits for that until the
    // deadline (-1 ms: as long as it takes); a thread still busy then is
    // left to finish alone.
    void Stop(int waitMs) { StopBy(waitMs < 0 ? -1 : MonotonicMs() + waitMs); }
    // As Stop(), with a deadline on the monotonic clock of MonotonicMs().
    void StopBy(qint64 deadlineMs)
    {
        RequestStop();
        if (!m_thread.joinable())
            return;
        std::unique_lock lock(m_shared->mutex);
        auto finished = [&] { return m_shared->finished; };
        if (deadlineMs < 0)
            m_shared->wake.wait(lock, finished);
        else
            m_shared->wake.wait_for(lock, std::chrono::milliseconds(std::max<qint64>(deadlineMs - MonotonicMs(), 0)),
                                    finished);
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
        std::multimap<qint64, std::function<void()>> later;  // by the monotonic time due
        bool stop = false;
        bool started = false;
        bool finished = false;
        std::thread::id worker;
    };

    bool PostAt(qint64 dueMs, std::function<void()> job)
    {
        std::lock_guard lock(m_shared->mutex);
        // A job of the thread itself may still post while it stops.
        if (m_shared->stop && m_shared->worker != std::this_thread::get_id())
            return false;
        if (dueMs < 0)
            m_shared->jobs.push_back(std::move(job));
        else
            m_shared->later.emplace(dueMs, std::move(job));
        if (!m_shared->started) {
            m_shared->started = true;
            m_thread = std::thread([shared = m_shared] { Run(*shared); });
        }
        m_shared->wake.notify_all();
        return true;
    }

    static void Run(Shared& s)
    {
        std::unique_lock lock(s.mutex);
        s.worker = std::this_thread::get_id();
        for (;;) {
            const qint64 now = MonotonicMs();
            while (!s.later.empty() && (s.stop || s.later.begin()->first <= now)) {
                s.jobs.push_back(std::move(s.later.begin()->second));
                s.later.erase(s.later.begin());
            }
            if (!s.jobs.empty()) {
                std::function<void()> job = std::move(s.jobs.front());
                s.jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;
                lock.lock();
                continue;
            }
            if (s.stop)
                break;
            if (s.later.empty())
                s.wake.wait(lock);
            else
                s.wake.wait_for(lock, std::chrono::milliseconds(s.later.begin()->first - now));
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
struct SerialLedger::State : std::enable_shared_from_this<SerialLedger::State> {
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
    // Writes on the local thread: the first try of a record, the records kept
    // waiting, the lock wait of this moment.
    void Write(ResultRecord record, Pending<StoreOutcome>& pending);
    StoreOutcome TryWrite(const ResultRecord& record);
    void RetryWaiting();
    void ScheduleRetry();
    void SetWaiting(int count, int written);
    LockWait LockWaitNow() const;
    bool Closing() const { return closeAtMs.load() >= 0; }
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
    bool localClosed = false;   // by the ledger's close: not opened again
    // Records a locked store refused, oldest first, and when the next try is
    // due; on the local thread.
    std::deque<ResultRecord> waiting;
    int retryDelayMs = timing.retryFirstMs;
    bool retryPosted = false;
    // Set by RequestClose(): waits for the lock give up at closeAtMs (monotonic;
    // the largest value when the close waits as long as it takes).
    std::atomic<qint64> closeAtMs{-1};
    mutable std::mutex waitingMutex;
    mutable std::condition_variable waitingChanged;
    int waitingCount = 0;
    std::function<void(int)> onWaitingWritten;
    JobThread local;
    JobThread remote;
};

bool SerialLedger::State::OpenLocal(QString* reason)
{
    if (localClosed) {
        *reason = QStringLiteral("the station is closing");
        return false;
    }
    if (!localOpen) {
        localOpen = OpenStoreDatabase(storePath, connection, reason);
        if (localOpen && timing.lockWaitMs != kBusyTimeoutMs)
            QSqlQuery(QSqlDatabase::database(connection, false))
                .exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(timing.lockWaitMs));
    }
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
    localClosed = true;
}

LockWait SerialLedger::State::LockWaitNow() const
{
    return {timing.lockWaitMs, [this] {
                const qint64 at = closeAtMs.load();
                return at >= 0 && MonotonicMs() >= at;
            }};
}

StoreOutcome SerialLedger::State::TryWrite(const ResultRecord& record)
{
    QString reason;
    if (!OpenLocal(&reason))
        return {false, reason, reason.contains(QLatin1String("database is locked"))};
    const LockWait wait = LockWaitNow();
    return WriteRecord(QSqlDatabase::database(connection, false), storePath, record, &wait);
}

void SerialLedger::State::Write(ResultRecord record, Pending<StoreOutcome>& pending)
{
    StoreOutcome out = TryWrite(record);
    if (!out && out.locked && !Closing()) {
        // Another station's lock outlasted the wait: the record is kept, not
        // lost, and tried again here while the slot goes on.
        out.waiting = true;
        waiting.push_back(std::move(record));
        SetWaiting(static_cast<int>(waiting.size()), 0);
        ScheduleRetry();
    }
    const bool freed = out.stored && !waiting.empty();
    pending.Finish(std::move(out));
    if (freed)
        RetryWaiting();  // the store takes writes again: the kept ones need not wait their turn
}

void SerialLedger::State::ScheduleRetry()
{
    if (retryPosted)
        return;
    retryPosted = true;
    local.PostAfter(retryDelayMs, [self = shared_from_this()] { self->RetryWaiting(); });
    retryDelayMs = std::min(retryDelayMs * 2, timing.retryMaxMs);
}

void SerialLedger::State::RetryWaiting()
{
    retryPosted = false;
    int written = 0;
    while (!waiting.empty()) {
        const StoreOutcome out = TryWrite(waiting.front());
        if (out) {
            waiting.pop_front();
            ++written;
            continue;
        }
        if (!Closing()) {
            ScheduleRetry();
            break;
        }
        // Closing: the time left goes to these records; a lock that outlasts it loses them to the store.
        const qint64 at = closeAtMs.load();
        if (out.locked && at != std::numeric_limits<qint64>::max() && MonotonicMs() < at)
            continue;
        qWarning("Results: %d record(s) not stored, the store stayed locked (%s) until the station closed; "
                 "those with a row in the production log get a record rebuilt from it at the next start",
                 static_cast<int>(waiting.size()), qPrintable(out.reason));
        waiting.clear();
    }
    if (written > 0)
        retryDelayMs = timing.retryFirstMs;
    SetWaiting(static_cast<int>(waiting.size()), written);
}

void SerialLedger::State::SetWaiting(int count, int written)
{
    // Told and counted under one lock: whoever sees the count drop finds the
    // writes told, and whoever is told finds the count dropped. The callbacks
    // only post or count, never take this lock.
    {
        std::lock_guard lock(waitingMutex);
        waitingCount = count;
        if (written > 0 && onWaitingWritten)
            onWaitingWritten(written);
    }
    waitingChanged.notify_all();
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
    const LockWait wait = LockWaitNow();
    if (!BeginWrite(db, reason, &wait))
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

SerialLedger::~SerialLedger() { Close(QDeadlineTimer(m_state->timing.lockWaitMs)); }

void SerialLedger::RequestClose(QDeadlineTimer deadline)
{
    State* state = m_state.get();
    if (state->Closing())
        return;
    // The waits give up a moment before the deadline, so that the thread
    // still ends by it.
    const qint64 left = deadline.remainingTime();
    state->closeAtMs = left < 0 ? std::numeric_limits<qint64>::max()
                                : MonotonicMs() + std::max<qint64>(left - kCloseMarginMs, 0);
    if (state->server) {
        // A call hanging on the server is cut off; a connect under way ends at
        // its own time-out, after this object is gone.
        state->server->Abort();
        state->remote.Post([server = state->server] {
            server->Close();
            server->connection.reset();
        });
        state->remote.RequestStop();
    }
    // Behind what is queued: the records kept waiting get their last tries first.
    state->local.Post([self = m_state] {
        self->RetryWaiting();
        self->CloseLocal();
    });
    state->local.RequestStop();
}

void SerialLedger::Close(QDeadlineTimer deadline)
{
    RequestClose(deadline);
    State* state = m_state.get();
    const qint64 left = deadline.remainingTime();
    const qint64 by = left < 0 ? -1 : MonotonicMs() + left;
    if (state->server)
        state->remote.StopBy(by < 0 ? MonotonicMs() + kServerStopWaitMs
                                    : std::min(by, MonotonicMs() + kServerStopWaitMs));
    state->local.StopBy(by);
}

bool SerialLedger::ServerSet() const { return m_state->server != nullptr; }

void SerialLedger::SetServerRetryMs(qint64 ms) { m_state->retryMs = ms; }

std::shared_ptr<PendingReservation> SerialLedger::Start(qint64 fromSecond,
                                                        std::function<QString(qint64)> serialForSecond)
{
    auto pending = std::make_shared<Pending<SerialReservation>>();
    const bool posted = m_state->local.Post([state = m_state, pending, fromSecond, serialFor = std::move(serialForSecond)] {
        pending->Finish(state->Reserve(fromSecond, serialFor));
    });
    if (!posted) {
        SerialReservation none;
        none.reason = QStringLiteral("the station is closing");
        pending->Finish(none);
    }
    return pending;
}

void SerialLedger::MarkNotProgrammed(const SerialReservation& reservation)
{
    if (!reservation.storedLocally)
        return;
    m_state->local.Post([state = m_state, serial = reservation.serial, resultId = reservation.resultId] {
        QString reason;
        if (!state->OpenLocal(&reason))
            return;
        // Only this reservation's row: its serial may be another's too.
        QSqlDatabase db = QSqlDatabase::database(state->connection, false);
        const LockWait wait = state->LockWaitNow();
        if (!BeginWrite(db, &reason, &wait))
            return;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE serials SET state = 'failed', result_id = NULL, forwarded = 0"
                                 " WHERE serial = ? AND result_id = ? AND state = 'reserved'"));
        q.addBindValue(serial);
        q.addBindValue(resultId);
        const bool updated = q.exec();
        q.finish();
        if (updated)
            CommitWrite(db, &reason);
        else
            RollbackWrite(db);
    });
}

std::shared_ptr<PendingWrite> SerialLedger::StartWrite(ResultRecord record)
{
    auto pending = std::make_shared<Pending<StoreOutcome>>();
    const bool posted = m_state->local.Post([state = m_state, pending, record = std::move(record)]() mutable {
        state->Write(std::move(record), *pending);
    });
    if (!posted)
        pending->Finish({false, QStringLiteral("the station is closing")});
    return pending;
}

bool SerialLedger::Run(std::function<void(const LockWait&)> job)
{
    return m_state->local.Post([state = m_state, job = std::move(job)] { job(state->LockWaitNow()); });
}

int SerialLedger::WritesWaiting() const
{
    std::lock_guard lock(m_state->waitingMutex);
    return m_state->waitingCount;
}

bool SerialLedger::WaitForWrites(int waitMs) const
{
    std::unique_lock lock(m_state->waitingMutex);
    auto none = [&] { return m_state->waitingCount == 0; };
    if (waitMs < 0) {
        m_state->waitingChanged.wait(lock, none);
        return true;
    }
    return m_state->waitingChanged.wait_for(lock, std::chrono::milliseconds(waitMs), none);
}

void SerialLedger::SetOnWaitingWritten(std::function<void(int)> told)
{
    std::lock_guard lock(m_state->waitingMutex);
    m_state->onWaitingWritten = std::move(told);
}

SerialReservation SerialLedger::Reserve(qint64 fromSecond, const std::function<QString(qint64)>& serialForSecond)
{
    const std::shared_ptr<PendingReservation> pending = Start(fromSecond, serialForSecond);
    pending->Wait();
    return pending->Result();
}

}  // namespace varnel::results
