// Forwarding of the store's records to the shared server, on a thread of its own.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>

#include "results/server.h"

class QThread;

namespace varnel::results {

class ForwarderWorker;

// The status bar's text: "Results: stored", "Results: 3 waiting for the
// server" or "Results: server unreachable".
QString ResultsStatusText(int waiting, bool serverReachable);

// Forwards every record of the store to the server exactly once, keyed by its
// id, and the store's serial reservations with them. Its thread has its own
// connections to the store file and the server; the UI thread only gets
// queued signals. Retries after a failure with a growing delay.
class ResultForwarder : public QObject {
    Q_OBJECT
public:
    struct Backoff {
        int firstMs = 1000;
        int maxMs = 60000;
    };

    // storePath: ResultStore::Path() of the station's store.
    ResultForwarder(const QString& storePath, const ServerSettings& server, Backoff backoff, QObject* parent = nullptr);
    ResultForwarder(const QString& storePath, const ServerSettings& server, QObject* parent = nullptr)
        : ResultForwarder(storePath, server, Backoff{}, parent) {}
    // Ends the server call under way and waits for the thread kStopWaitMs at
    // most, which covers a connect to one host (2 s); a longer one ends on its
    // own without being waited for.
    ~ResultForwarder() override;
    static constexpr unsigned long kStopWaitMs = 2200;
    // Ends the server call under way and tells the thread to end, without
    // waiting; the destructor then waits no longer than `deadline`. For a
    // station that stops all its workers first and waits for them together.
    void RequestStop(QDeadlineTimer deadline);
    static constexpr int kConnectSeconds = 2;  // libpq's least

    // Call after each record stored: it is sent at once unless the server is
    // unreachable, in which case the next retry takes it.
    void RecordStored();

    QString StatusText() const { return ResultsStatusText(m_waiting, m_reachable); }
    int Waiting() const { return m_waiting; }
    bool ServerReachable() const { return m_reachable; }

signals:
    void statusChanged(const QString& text);
    // A serial reserved while the server was unreachable turned out to be
    // reserved by another station as well.
    void serialClash(const QString& serial);

private:
    void OnStatus(int waiting, bool reachable);

    std::shared_ptr<ServerCalls> m_calls;
    QDeadlineTimer m_stopBy = QDeadlineTimer::Forever;
    QThread* m_thread;
    std::shared_ptr<std::atomic<bool>> m_abandoned;
    ForwarderWorker* m_worker;
    int m_waiting = 0;
    bool m_reachable = true;
};

}  // namespace varnel::results
