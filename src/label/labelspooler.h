// Labels of good boards on their way to the printer, on a thread of its own:
// each is rendered and queued in the results store's spool, then sent; a
// printer that is off or unreachable only makes labels wait there, tried
// again with a growing delay. The UI thread gets queued signals only.
#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

#include "label/labelrender.h"
#include "label/labeltemplate.h"

class QThread;

namespace varnel::label {

class SpoolWorker;

// What became of one label.
enum class LabelEvent {
    Printed,         // the printer took it
    Waiting,         // queued; its printer did not answer yet
    Unconfirmed,     // it may or may not have printed: not sent again by itself
    Failed,          // never printed (refused by its printer, not rendered, or the store unread)
    Refused,         // not a good board: no PASS in the store, or its last programming did not pass
    AlreadyPrinted,  // the board has its label: a reprint is the operator's choice
};

// The status bar's words for waiting labels: "1 label waiting", "2 labels waiting"; empty for none.
QString LabelsWaitingText(int waiting);

class LabelSpooler : public QObject {
    Q_OBJECT
public:
    struct Backoff {
        int firstMs = 2000;
        int maxMs = 60000;
    };

    // storePath: the results store, whose spool tables it keeps; keyFolder:
    // where the station's key lives (the data folder).
    LabelSpooler(const QString& storePath, const QString& keyFolder, Backoff backoff, QObject* parent = nullptr);
    LabelSpooler(const QString& storePath, const QString& keyFolder, QObject* parent = nullptr)
        : LabelSpooler(storePath, keyFolder, Backoff{}, parent) {}
    // A label being sent is given up within a tenth of a second (it stays
    // 'sending' and the next start settles it as unconfirmed); waits for the
    // thread kStopWaitMs at most.
    ~LabelSpooler() override;
    static constexpr unsigned long kStopWaitMs = 3000;
    // Tells the thread to give up and end, without waiting; the destructor
    // then waits no longer than `deadline`.
    void RequestStop(QDeadlineTimer deadline);

    // Renders the board's label and queues it. A first label (reprint false)
    // is printed once per serial. content.payload is made here. Returns the
    // number the events of this request carry (labels of earlier runs: 0).
    qint64 Submit(const LabelTemplate& label, const LabelContent& content, bool reprint);
    // The same for a serial, looked up on the spooler's thread among the
    // store's PASSes: a serial that has none, or whose last programming did
    // not pass, ends as Refused.
    qint64 SubmitPassed(const LabelTemplate& label, const QString& serial, bool reprint);

    int Waiting() const { return m_waiting; }

signals:
    void waitingChanged(int waiting);
    // One per label queued or tried; reason: where it went, or why not.
    void labelEvent(const QString& serial, varnel::label::LabelEvent event, const QString& reason, qint64 request);

private:
    // Runs work on the spooler's thread under a new request number, returned.
    qint64 Post(std::function<void(SpoolWorker&, qint64 request)> work);

    QThread* m_thread;
    QDeadlineTimer m_stopBy = QDeadlineTimer::Forever;
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<std::atomic<bool>> m_abandoned;
    SpoolWorker* m_worker;
    int m_waiting = 0;
    qint64 m_lastRequest = 0;
};

// The message area's line for an event; empty where none is shown.
QString LabelEventLine(const QString& serial, LabelEvent event, const QString& reason);

}  // namespace varnel::label

Q_DECLARE_METATYPE(varnel::label::LabelEvent)
