/*
 * Runs the results view's jobs on a worker thread and brings each outcome back to the thread of
 * the ResultsReader. Read numbers a job, posts it to the current ReaderWorker and keeps a copy in
 * m_pending until OnAnswer takes it out by that number. When the server fails or stays silent,
 * FallBack lets the source go, starts one on the store and posts the pending jobs again under
 * their old numbers. The link's mutex keeps a worker from posting to a destroyed reader, and the
 * generation number keeps answers of a former worker apart from current ones.
 */
#include "results/reader.h"

#include <QDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "results/conninfo.h"
#include "results/store.h"

namespace varnel::results {

// The reader as its workers see it: gone once it is destroyed, so that a
// worker that was let go never posts to it.
struct ReaderLink {
    // Held while the destructor clears `reader` and while a worker checks it and posts, so the
    // reader cannot go away between that check and the post.
    std::mutex mutex;
    ResultsReader* reader = nullptr;
};

// Lives on a source's thread; every job runs there, with a connection opened there.
class ReaderWorker : public QObject {
public:
    // abandoned: set when the reader stopped waiting for this thread.
    ReaderWorker(QString storeFolder, ServerSettings server, std::shared_ptr<ServerCalls> calls,
                 std::shared_ptr<ReaderLink> link, std::shared_ptr<std::atomic<bool>> abandoned, int generation)
        : m_storeFolder(std::move(storeFolder)), m_settings(std::move(server)), m_calls(std::move(calls)),
          m_link(std::move(link)), m_abandoned(std::move(abandoned)), m_generation(generation)
    {
    }

    // Closes its connections on its own thread.
    ~ReaderWorker() override
    {
        if (*m_abandoned) {
            // The station may be exiting under this thread: nothing shared is touched.
            KeepToTheEnd(std::move(m_server));
            KeepToTheEnd(std::move(m_store));
            return;
        }
        m_server.reset();
        m_store.reset();
    }

    // A store that failed to open is tried again by the next job. Its failure is answered with
    // serverFailed false, because there is no other source to fall back to.
    void Run(int id, const ResultsReader::Job& job)
    {
        if (m_calls) {
            RunOnServer(id, job);
            return;
        }
        if (!m_store)
            m_store = std::make_unique<ResultStore>(m_storeFolder);
        if (!m_store->IsOpen() && !m_store->Open()) {
            Answer(id, false, m_store->OpenError(), false);
            return;
        }
        ResultQueries queries(m_store->ConnectionName());
        const bool ok = job(queries);
        Answer(id, ok, ok ? QString() : queries.LastError(), false);
    }

private:
    void RunOnServer(int id, const ResultsReader::Job& job)
    {
        // Jobs still queued after an abort end without an answer; after a fallback the store's
        // worker has them too.
        if (m_calls->Aborted())
            return;
        if (!m_server)
            m_server = std::make_unique<ServerConnection>(m_settings, m_calls);
        if (!m_server->Open()) {
            Answer(id, false, m_server->Error().trimmed(), true);
            return;
        }
        ResultQueries queries(m_server->ConnectionName());
        bool ok;
        {
            // The inner block ends the deadline together with the job, before the outcome is
            // looked at.
            ServerCallDeadline deadline(*m_server);
            ok = job(queries);
        }
        if (ok) {
            Answer(id, true, {}, false);
            return;
        }
        const QString error = m_calls->Expired()
                                  ? QStringLiteral("the server did not answer in %1 s")
                                        .arg(ServerConnection::kCallDeadlineMs / 1000)
                                  : queries.LastError().trimmed();
        m_server->Close();
        Answer(id, false, error, true);
    }

    // With serverFailed set, OnAnswer changes the source instead of passing the error on; a query
    // that fails on the store goes to the caller's Done.
    void Answer(int id, bool ok, const QString& error, bool serverFailed)
    {
        std::lock_guard lock(m_link->mutex);
        ResultsReader* reader = m_link->reader;
        if (!reader)
            return;
        QMetaObject::invokeMethod(
            reader,
            [reader, generation = m_generation, id, ok, error, serverFailed] {
                reader->OnAnswer(generation, id, ok, error, serverFailed);
            },
            Qt::QueuedConnection);
    }

    QString m_storeFolder;
    ServerSettings m_settings;
    std::shared_ptr<ServerCalls> m_calls;  // set: this worker reads the server
    std::shared_ptr<ReaderLink> m_link;
    std::shared_ptr<std::atomic<bool>> m_abandoned;
    int m_generation;
    std::unique_ptr<ServerConnection> m_server;
    std::unique_ptr<ResultStore> m_store;
};

ResultsReader::ResultsReader(const QString& storeFolder, const ServerSettings& server, QObject* parent)
    : QObject(parent), m_storeFolder(storeFolder), m_settings(server), m_link(std::make_shared<ReaderLink>())
{
    m_link->reader = this;
    m_answerTimer.setSingleShot(true);
    // Fires when the server has answered nothing for 12000 ms; the reason then reads "no answer in
    // 12 s".
    connect(&m_answerTimer, &QTimer::timeout, this,
            [this] { FallBack(QStringLiteral("no answer in %1 s").arg(kServerAnswerMs / 1000)); });
    StartSource(server.IsSet());
}

ResultsReader::~ResultsReader()
{
    {
        std::lock_guard lock(m_link->mutex);
        m_link->reader = nullptr;
    }
    // remainingTime() is -1 for the Forever deadline that stands until RequestStop, which gives
    // the full 1000 ms. With 300 ms left the wait is 300; a deadline already past gives 0, raised
    // to 1 because LetGo takes 0 as "do not wait".
    const qint64 left = m_stopBy.remainingTime();
    LetGo(m_source, static_cast<unsigned long>(left < 0 ? 1000 : std::clamp<qint64>(left, 1, 1000)));
}

void ResultsReader::RequestStop(QDeadlineTimer deadline)
{
    m_stopBy = deadline;
    // Left running, the timer could fall back to the store and start a new thread during the stop.
    m_answerTimer.stop();
    if (m_source.calls)
        m_source.calls->Abort();
    if (m_source.thread)
        m_source.thread->quit();
}

QString ResultsReader::SourceText() const
{
    if (m_server)  // cleaned again, whoever made the settings
        return (m_confirmed ? QStringLiteral("Shared server: ") : QStringLiteral("Connecting to the shared server: ")) +
               ParseConnInfo(m_settings.connection).cleaned;
    const QString store = QDir::toNativeSeparators(QDir(m_storeFolder).filePath(QString::fromLatin1(ResultStore::kFileName)));
    if (m_settings.IsSet())
        return QStringLiteral("Server unreachable (%1); this station's store: %2").arg(m_fallbackReason, store);
    return QStringLiteral("This station's store: ") + store;
}

void ResultsReader::Read(Job job, Done done)
{
    // The job can be posted before it is entered in m_pending: its answer comes through this
    // thread's event loop, so not before Read has returned.
    const int id = ++m_nextId;
    Post(id, job);
    m_pending.emplace(id, Pending{std::move(job), std::move(done)});
}

void ResultsReader::StartSource(bool server)
{
    ++m_generation;
    m_server = server;
    m_confirmed = false;
    m_source.calls = server ? std::make_shared<ServerCalls>() : nullptr;
    m_source.thread = new QThread;
    m_source.thread->setObjectName(QStringLiteral("results-reader"));
    m_source.abandoned = std::make_shared<std::atomic<bool>>(false);
    m_source.worker =
        new ReaderWorker(m_storeFolder, m_settings, m_source.calls, m_link, m_source.abandoned, m_generation);
    m_source.worker->moveToThread(m_source.thread);
    // The worker has no parent and lives on this thread, so its destructor, and the closing of its
    // connections, runs there as the thread ends.
    connect(m_source.thread, &QThread::finished, m_source.worker, &QObject::deleteLater);
    m_source.thread->start();
}

void ResultsReader::Post(int id, const Job& job)
{
    ReaderWorker* worker = m_source.worker;
    QMetaObject::invokeMethod(worker, [worker, id, job] { worker->Run(id, job); }, Qt::QueuedConnection);
    // Later jobs do not push a running timer back, so a stream of new requests cannot hide a
    // silent server.
    if (m_server && !m_answerTimer.isActive())
        m_answerTimer.start(kServerAnswerMs);
}

void ResultsReader::OnAnswer(int generation, int id, bool ok, const QString& error, bool serverFailed)
{
    // After a fallback from generation 1 to 2, an answer of 1 still in the queue is dropped here;
    // its job is pending and runs again under 2.
    if (generation != m_generation)
        return;
    if (serverFailed) {
        FallBack(error);
        return;
    }
    if (m_server) {
        if (!m_confirmed) {
            m_confirmed = true;
            emit sourceChanged(SourceText());
        }
        m_answerTimer.start(kServerAnswerMs);  // for the jobs still waiting
    }
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // Taken out and erased before the call, since the callback may itself call Read and change
    // m_pending. That is also why m_pending is looked at again before idle is emitted.
    const Done done = std::move(it->second.done);
    m_pending.erase(it);
    if (m_pending.empty())
        m_answerTimer.stop();
    if (done)
        done(ok, error);
    if (m_pending.empty())
        emit idle();
}

void ResultsReader::FallBack(const QString& reason)
{
    m_answerTimer.stop();
    LetGo(m_source, 0);
    m_fallbackReason = reason.isEmpty() ? QStringLiteral("unknown error") : reason;
    StartSource(false);
    // The map is ordered by id, so the jobs run again in the order they were asked for.
    for (const auto& [id, pending] : m_pending)
        Post(id, pending.job);
    emit sourceChanged(SourceText());
}

void ResultsReader::LetGo(Source& source, unsigned long waitMs)
{
    if (!source.thread)
        return;
    if (source.calls)
        source.calls->Abort();  // a server call under way ends at once
    QThread* thread = source.thread;
    const std::shared_ptr<std::atomic<bool>> abandoned = source.abandoned;
    // Emptied now so that FallBack can fill it with the next source; the thread and the flag live
    // on in the local copies.
    source = {};
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->quit();
    if (waitMs == 0)
        return;  // the window goes on: the thread ends and is deleted as usual
    if (thread->wait(waitMs))
        delete thread;
    else
        *abandoned = true;
}

}  // namespace varnel::results
