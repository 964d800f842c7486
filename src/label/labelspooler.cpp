/*
 * Draws labels, stores them as jobs in the results store and sends them from a worker thread, so a
 * slow printer does not hold up the caller. A request goes from LabelSpooler through Post to
 * SpoolWorker, which builds the payload, renders, enqueues and then runs Pass over the waiting
 * jobs. Outcomes come back as signals carrying the request's number. The two sides share two
 * atomic flags: one asks the worker to stop, the other tells it that its thread is no longer
 * waited for.
 */
#include "label/labelspooler.h"

#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "label/labelprinters.h"
#include "label/passtoken.h"
#include "results/labelspool.h"
#include "results/record.h"
#include "results/store.h"

namespace varnel::label {

using results::LabelJob;
using results::LabelQueued;
using results::LabelSpool;

QString LabelsWaitingText(int waiting)
{
    if (waiting <= 0)
        return {};
    return waiting == 1 ? QStringLiteral("1 label waiting") : QStringLiteral("%1 labels waiting").arg(waiting);
}

// Both values go into one arg() call, which fills the places in a single step: a serial such as
// "A%2" is shown as it stands, while chained calls would put the reason inside it.
QString LabelEventLine(const QString& serial, LabelEvent event, const QString& reason)
{
    switch (event) {
    case LabelEvent::Printed: return QStringLiteral("Label %1 printed: %2").arg(serial, reason);
    case LabelEvent::Waiting: return QStringLiteral("Label %1 waiting: %2").arg(serial, reason);
    case LabelEvent::Unconfirmed:
        return QStringLiteral("Label %1 may not have printed (%2): reprint it from Results if it is missing")
            .arg(serial, reason);
    case LabelEvent::Failed:
    case LabelEvent::Refused: return QStringLiteral("Label %1 not printed: %2").arg(serial, reason);
    case LabelEvent::AlreadyPrinted: return {};
    }
    return {};
}

// Lives on the spooler's thread; every slot runs there.
class SpoolWorker : public QObject {
    Q_OBJECT
public:
    SpoolWorker(QString storePath, QString keyFolder, LabelSpooler::Backoff backoff,
                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> abandoned)
        : m_storePath(std::move(storePath)), m_keyFolder(std::move(keyFolder)), m_backoff(backoff),
          m_delayMs(backoff.firstMs), m_stop(std::move(stop)), m_abandoned(std::move(abandoned))
    {
    }

    ~SpoolWorker() override
    {
        if (*m_abandoned || m_connection.isEmpty())
            return;  // the station may be exiting under this thread: nothing shared is touched
        {
            // The handle lives in this inner scope so that it is gone before removeDatabase, which
            // otherwise complains of a connection still in use.
            QSqlDatabase db = QSqlDatabase::database(m_connection, false);
            if (db.isValid())
                db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }

    void Start()
    {
        m_connection = results::UniqueConnectionName(QStringLiteral("varnel-label-spool"));
        m_retry = new QTimer(this);
        m_retry->setSingleShot(true);
        connect(m_retry, &QTimer::timeout, this, &SpoolWorker::Pass);
        if (Open())
            Pass();
        else
            Retry();
    }

    // The content is taken by value since its payload is written here. The job is stored before a
    // send is tried, so a label whose printer is off survives a restart. Each way out before Pass
    // emits one event with the request's number.
    void Submit(const LabelTemplate& label, LabelContent content, bool reprint, qint64 request)
    {
        auto failed = [&](const QString& why) { emit Event(content.serial, LabelEvent::Failed, why, request); };
        if (!Open())
            return failed(QStringLiteral("the results store is not open: ") + m_openError);
        QString why;
        const std::optional<QByteArray> key = LoadStationKey(m_keyFolder, &why);
        if (!key)
            return failed(why);
        content.payload = MakePayload(*key, content.serial, content.model, content.passedUtc);
        LabelJob job;
        job.serial = content.serial;
        job.model = content.model;
        job.printer = label.printer.Text();
        job.reprint = reprint;
        // The job keeps finished printer data, not the template, so a later retry sends the same
        // label even if the template has changed since.
        if (FormatFor(label.printer) == JobFormat::Zpl) {
            job.data = LabelZpl(label, content, &why);
        } else {
            const QImage image = RenderLabelImage(label, content, &why);
            if (!image.isNull())
                job.data = LabelPng(image);
        }
        if (job.data.isEmpty())
            return failed(why.isEmpty() ? QStringLiteral("the label could not be drawn") : why);
        const QString now = results::IsoUtc(QDateTime::currentDateTimeUtc());
        switch (LabelSpool(Db()).Enqueue(job, now, &why)) {
        case LabelQueued::AlreadyPrinted:
            emit Event(content.serial, LabelEvent::AlreadyPrinted, QString(), request);
            return;
        case LabelQueued::NotStored: return failed(QStringLiteral("not queued in the results store: ") + why);
        case LabelQueued::Queued: break;
        }
        // Filed before Pass, which looks the number up by job id to tag its events.
        m_requests[job.id] = request;
        // A new label is a reason to look at the printer again now.
        m_retry->stop();
        m_delayMs = m_backoff.firstMs;
        Pass();
    }

    // A passed board's label: what it shows comes from the board's newest PASS.
    void SubmitPassed(const LabelTemplate& label, const QString& serial, bool reprint, qint64 request)
    {
        if (!Open()) {
            emit Event(serial, LabelEvent::Failed, QStringLiteral("the results store is not open: ") + m_openError, request);
            return;
        }
        const results::PassLookup found = results::LastPass(Db(), serial);
        // A store that could not be read ends as Failed, a board without a good result as Refused;
        // storeFault tells them apart.
        if (!found.board) {
            emit Event(serial, found.storeFault ? LabelEvent::Failed : LabelEvent::Refused, found.why, request);
            return;
        }
        LabelContent content;
        content.serial = found.board->serial;
        content.model = found.board->model;
        content.description = found.board->description;
        content.verdict = QStringLiteral("PASS");
        content.passedUtc = QDateTime::fromString(found.board->finishedUtc, Qt::ISODateWithMs).toUTC();
        Submit(label, std::move(content), reprint, request);
    }

signals:
    void Waiting(int waiting);
    void Event(const QString& serial, varnel::label::LabelEvent event, const QString& reason, qint64 request);

private:
    // Looked up by name each time: a QSqlDatabase kept as a member would still hold the connection
    // when the destructor removes it.
    QSqlDatabase Db() const { return QSqlDatabase::database(m_connection, false); }

    bool Open()
    {
        if (m_open)
            return true;
        if (!results::OpenStoreDatabase(m_storePath, m_connection, &m_openError))
            return false;
        LabelSpool spool(Db());
        if (!spool.EnsureTables(&m_openError))
            return false;
        m_open = true;
        // A label this station was sending when it stopped may be on the printer: never sent twice.
        QSqlQuery q(Db());
        // The serials are collected before SettleInterrupted, because afterwards the rows can no
        // longer be found by this state.
        q.exec(QStringLiteral("SELECT serial FROM label_spool WHERE state = 'sending'"));
        QStringList interrupted;
        while (q.next())
            interrupted << q.value(0).toString();
        q.finish();
        if (spool.SettleInterrupted() > 0)
            for (const QString& serial : interrupted)
                emit Event(serial, LabelEvent::Unconfirmed, QStringLiteral("the station stopped while it was being sent"), 0);
        return true;
    }

    void Pass()
    {
        if (*m_stop)
            return;
        if (!Open()) {
            Retry();
            return;
        }
        LabelSpool spool(Db());
        SendLimits limits;
        limits.stop = m_stop.get();
        // Holds the id of the last job looked at, so one put back to waiting is not picked again
        // in the same pass, which would loop without a pause. With jobs 4, 5 and 7 waiting and the
        // printer of 4 off, 4 goes back, 5 and 7 are still tried, and then the timer is set.
        qint64 after = 0;
        bool retry = false;
        while (!*m_stop) {
            std::optional<LabelJob> job = spool.NextWaiting(after);
            if (!job)
                break;
            after = job->id;
            // Marked in the store before the send, so that a station dying inside Deliver leaves a
            // trace for Open to find at the next start.
            if (!spool.MarkSending(job->id))
                continue;  // another station sharing the store took it
            const Delivery d = Deliver(job->printer, job->serial, job->printNo, job->data, limits);
            // A label that did print is still recorded, although a stop was asked for.
            if (*m_stop && d.state != Delivery::State::Printed)
                break;  // left 'sending': the next start settles it
            const QString now = results::IsoUtc(QDateTime::currentDateTimeUtc());
            const qint64 request = m_requests.value(job->id, 0);
            // After Retry the number stays, so the event of a later pass carries it too. The other
            // outcomes are final and drop it, which keeps the hash from growing.
            if (d.state != Delivery::State::Retry)
                m_requests.remove(job->id);
            switch (d.state) {
            case Delivery::State::Printed:
                spool.MarkPrinted(*job, now, d.reason);
                emit Event(job->serial, LabelEvent::Printed, d.reason, request);
                break;
            case Delivery::State::Retry:
                spool.MarkWaiting(job->id, d.reason);
                emit Event(job->serial, LabelEvent::Waiting, d.reason, request);
                retry = true;
                break;
            case Delivery::State::Unconfirmed:
                spool.MarkUnconfirmed(job->id, d.reason);
                emit Event(job->serial, LabelEvent::Unconfirmed, d.reason, request);
                break;
            case Delivery::State::Refused:
                spool.MarkFailed(job->id, d.reason);
                emit Event(job->serial, LabelEvent::Failed, d.reason, request);
                break;
            }
            emit Waiting(spool.CountWaiting());
        }
        emit Waiting(spool.CountWaiting());
        if (retry)
            Retry();
        else
            m_delayMs = m_backoff.firstMs;
    }

    // The delay doubles after each use up to the limit: with the default Backoff the waits are
    // 2000, 4000, 8000, 16000, 32000 and then 60000 ms, as 64000 is cut. A pass with nothing to
    // retry, or a newly queued label, resets it.
    void Retry()
    {
        if (*m_stop)
            return;
        m_retry->start(m_delayMs);
        m_delayMs = std::min(m_delayMs * 2, m_backoff.maxMs);
    }

    QString m_storePath;
    QString m_keyFolder;
    LabelSpooler::Backoff m_backoff;
    int m_delayMs;
    // Both flags are shared pointers, since an abandoned worker may outlive the LabelSpooler and
    // still read them.
    std::shared_ptr<std::atomic<bool>> m_stop;
    std::shared_ptr<std::atomic<bool>> m_abandoned;
    QString m_connection;
    bool m_open = false;
    QString m_openError;
    QTimer* m_retry = nullptr;
    QHash<qint64, qint64> m_requests;  // spool id -> the request that queued it in this run
};

// The worker is built from both flags, so they must stay declared before m_worker. It gets no
// parent because Qt does not move an object that has one to another thread.
LabelSpooler::LabelSpooler(const QString& storePath, const QString& keyFolder, Backoff backoff, QObject* parent)
    : QObject(parent), m_thread(new QThread(this)), m_stop(std::make_shared<std::atomic<bool>>(false)),
      m_abandoned(std::make_shared<std::atomic<bool>>(false)),
      m_worker(new SpoolWorker(storePath, keyFolder, backoff, m_stop, m_abandoned))
{
    qRegisterMetaType<varnel::label::LabelEvent>();
    m_thread->setObjectName(QStringLiteral("label-spooler"));
    m_worker->moveToThread(m_thread);
    // QThread emits started on the new thread before its event loop runs, so Start is done before
    // the first posted request and m_retry is set by then.
    connect(m_thread, &QThread::started, m_worker, &SpoolWorker::Start);
    connect(m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    // Runs on this object's thread, so m_waiting needs no lock. Pass may emit the same count
    // several times; the comparison drops the repeats.
    connect(m_worker, &SpoolWorker::Waiting, this, [this](int waiting) {
        if (waiting == m_waiting)
            return;
        m_waiting = waiting;
        emit waitingChanged(waiting);
    });
    connect(m_worker, &SpoolWorker::Event, this, &LabelSpooler::labelEvent);
    m_thread->start();
}

LabelSpooler::~LabelSpooler()
{
    *m_stop = true;
    m_thread->quit();
    // The shorter of the two limits wins: with 1 s left to RequestStop's deadline the wait is 1 s,
    // not 3.
    QDeadlineTimer wait(kStopWaitMs);
    if (m_stopBy < wait)
        wait = m_stopBy;
    if (m_thread->wait(wait))
        return;
    // Still in a name look-up that cannot be cut short: the thread is let go.
    *m_abandoned = true;
    // As a child, the running QThread would be deleted along with this object, and Qt aborts the
    // process for that.
    m_thread->setParent(nullptr);
    connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
}

void LabelSpooler::RequestStop(QDeadlineTimer deadline)
{
    m_stopBy = deadline;
    *m_stop = true;
    m_thread->quit();
}

// Numbers start at 1, which leaves 0 free for labels without a request in this run. The work is
// queued, not called here, so whatever it uses has to be captured by copy.
qint64 LabelSpooler::Post(std::function<void(SpoolWorker&, qint64 request)> work)
{
    const qint64 request = ++m_lastRequest;
    QMetaObject::invokeMethod(m_worker, [worker = m_worker, work = std::move(work), request] {
        work(*worker, request);
    }, Qt::QueuedConnection);
    return request;
}

qint64 LabelSpooler::Submit(const LabelTemplate& label, const LabelContent& content, bool reprint)
{
    return Post([label, content, reprint](SpoolWorker& w, qint64 request) { w.Submit(label, content, reprint, request); });
}

qint64 LabelSpooler::SubmitPassed(const LabelTemplate& label, const QString& serial, bool reprint)
{
    return Post([label, serial, reprint](SpoolWorker& w, qint64 request) {
        w.SubmitPassed(label, serial, reprint, request);
    });
}

}  // namespace varnel::label

#include "labelspooler.moc"
