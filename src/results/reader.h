// The results view's reading, on a thread of its own: the shared server when
// one is set and answers, else this station's store. The window's thread only
// posts jobs and gets their answers through its event loop, so a server that
// is slow, locked or hung never holds it.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "results/queries.h"
#include "results/server.h"

class QThread;

namespace varnel::results {

class ReaderWorker;
struct ReaderLink;

class ResultsReader : public QObject {
    Q_OBJECT
public:
    // Runs on the reader's thread with the source's queries; false when a
    // query failed (LastError() says why). It may run twice: a job the server
    // failed is run again on the store.
    using Job = std::function<bool(ResultQueries&)>;
    // On this object's thread once the job is done: ok, else the reason.
    using Done = std::function<void(bool ok, const QString& error)>;

    // How long the server may keep every job unanswered before the store is
    // read instead: a connect, then a few statements.
    static constexpr int kServerAnswerMs = 12000;

    ResultsReader(const QString& storeFolder, const ServerSettings& server, QObject* parent = nullptr);
    // Waits a moment for the thread; a thread still in a server call is let go.
    ~ResultsReader() override;
    // Cuts off a server call under way and tells the thread to end, without
    // waiting; the destructor then waits no longer than `deadline`.
    void RequestStop(QDeadlineTimer deadline);

    void Read(Job job, Done done);

    bool ReadsServer() const { return m_server; }
    // What the view's first line says: the source, and why the store when a
    // server is set.
    QString SourceText() const;
    bool Busy() const { return !m_pending.empty(); }

signals:
    void sourceChanged(const QString& text);
    // Every job posted has been answered.
    void idle();

private:
    friend class ReaderWorker;

    struct Source {
        QThread* thread = nullptr;
        ReaderWorker* worker = nullptr;
        std::shared_ptr<ServerCalls> calls;
        std::shared_ptr<std::atomic<bool>> abandoned;
    };
    struct Pending {
        Job job;
        Done done;
    };

    void StartSource(bool server);
    void Post(int id, const Job& job);
    void OnAnswer(int generation, int id, bool ok, const QString& error, bool serverFailed);
    void FallBack(const QString& reason);
    static void LetGo(Source& source, unsigned long waitMs);

    QString m_storeFolder;
    ServerSettings m_settings;
    QDeadlineTimer m_stopBy = QDeadlineTimer::Forever;
    std::shared_ptr<ReaderLink> m_link;
    Source m_source;
    bool m_server = false;      // the source is the server
    bool m_confirmed = false;   // and it has answered
    QString m_fallbackReason;   // why the store is read although a server is set
    int m_generation = 0;       // of the source; answers of an earlier one are dropped
    int m_nextId = 0;
    std::map<int, Pending> m_pending;
    QTimer m_answerTimer;
};

}  // namespace varnel::results
