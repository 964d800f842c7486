// What the station's operations hand to the results store: one record per
// programming or fixture test, the serial ledger before each programming,
// forwarding to the shared server, and the "Results" menu item.
#include "app/results_hooks.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QSysInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "app/ResultsView.h"
#include "app/SDIMain.h"
#include "app/filelayout.h"
#include "app/logrows.h"
#include "app/texts.h"
#include "app/widgets.h"
#include "label/labelspooler.h"
#include "label/labeltemplate.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/inifile.h"
#include "results/forwarder.h"
#include "results/labelspool.h"
#include "results/ledger.h"
#include "results/reconcile.h"
#include "results/store.h"

using namespace varnel::results;

namespace {

QString Text(const std::string& s) { return QString::fromLocal8Bit(s.c_str()); }

std::string LowerAscii(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A reservation this old without a programming row in the log belongs to no
// programming still under way, also not on another station sharing the folder.
constexpr qint64 kAbandonedAfterSecs = 600;
// The log is read in pieces of this size, each compared in its own transaction.
constexpr qint64 kReconcileChunk = 1024 * 1024;

QString CleanFolder(const std::string& folder)
{
    return QDir::cleanPath(folder.empty() ? QDir::currentPath() : Text(folder));
}

}  // namespace

StationIdentity StationIdentity::Read(const std::string& settingsPath)
{
    const varnel::TIniFile ini(settingsPath);
    StationIdentity id;
    id.station = Text(ini.ReadString("Station", "Name", ""));
    if (id.station.isEmpty())
        id.station = QSysInfo::machineHostName();
    id.operatorName = Text(ini.ReadString("Station", "Operator", ""));
    id.server = ServerSettings::FromIni(Text(ini.ReadString("Results", "Server", "")));
    id.requireLedger = ini.ReadInteger("Results", "RequireLedger", 1) != 0;
    return id;
}

QString ProfileSectionSha256(const std::string& settingsPath)
{
    // Read as the INI reader reads it: a regular file only, never a FIFO, and not a huge one.
    constexpr auto kMost = static_cast<std::size_t>(varnel::TIniFile::kMaxFileSize);
    std::string data;
    const int fd = varnel::OpenRegularFile(settingsPath, O_RDONLY);
    if (fd >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && data.size() <= kMost)
            data.append(buffer, static_cast<std::size_t>(n));
        ::close(fd);
        if (n < 0 || data.size() > kMost)
            data.clear();
    }
    std::istringstream in(data);
    std::string section;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        std::string bare = varnel::TrimBlanks(line);
        if (!bare.empty() && bare.back() == '\r')
            bare = varnel::TrimBlanks(bare.substr(0, bare.size() - 1));
        if (!bare.empty() && bare.front() == '[') {
            if (inside)
                break;
            inside = LowerAscii(bare) == "[ftdi]";
        }
        if (inside)
            section += line + '\n';
    }
    return Sha256Hex(QByteArray::fromStdString(section));
}

StationResults::StationResults(TSDIAppForm& form, QLabel* status)
    : QObject(&form), m_form(form), m_status(status), m_dataFolder(CleanFolder(currentFileLayout(AppDir).logDir))
{
}

StationResults::~StationResults()
{
    // Every worker is told to stop first, then all are waited for on one
    // deadline, so that a hung server and a locked store cost the exit no
    // more together than one of them. Unsent records and labels stay queued in
    // the store for the next run; the ledger's thread, whose records are not
    // anywhere else yet, is waited for first, with all the time there is.
    const QDeadlineTimer deadline(kCloseMs);
    if (view)
        view->StopReading(deadline);
    if (m_labels)
        m_labels->RequestStop(deadline);
    if (m_forwarder)
        m_forwarder->RequestStop(deadline);
    m_retiredLedgers.push_back(m_ledger);
    for (const auto& ledger : m_retiredLedgers)
        if (ledger)
            ledger->RequestClose(deadline);
    for (const auto& ledger : m_retiredLedgers)
        if (ledger)
            ledger->Close(deadline);
    delete view.data();
    m_labels.reset();
    m_forwarder.reset();
}

void StationResults::Sync()
{
    StationIdentity identity = StationIdentity::Read(SettingsPath);
    const QString path = m_dataFolder;
    const bool newStore = !m_store || path != m_folder;
    const bool newLedger = newStore || !m_ledger || identity.station != m_identity.station ||
                           identity.server.connection != m_identity.server.connection;
    std::erase_if(m_retiredLedgers, [](const auto& ledger) { return ledger->WritesWaiting() == 0; });
    if (newLedger && m_ledger && m_ledger->WritesWaiting() > 0)
        m_retiredLedgers.push_back(m_ledger);
    if (newStore) {
        m_ledger.reset();
        m_store = std::make_unique<ResultStore>(path);
        m_folder = path;
    }
    if (newLedger) {
        m_ledger = std::make_shared<SerialLedger>(m_store->Path(), identity.station, identity.server, ledgerTiming);
        // A record kept while the store was locked, written later: the status and the forwarder follow.
        const QPointer<StationResults> self(this);
        m_ledger->SetOnWaitingWritten([self](int) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
                if (self)
                    self->RecordStored(true);
            }, Qt::QueuedConnection);
        });
    }
    if (!identity.server.warning.isEmpty() && identity.server.warning != m_identity.server.warning)
        m_form.appendMemoLine(identity.server.warning.toLocal8Bit().toStdString());
    m_identity = std::move(identity);

    // A log chosen in another folder may have a store of an earlier station
    // beside it. Merged on the ledger's thread, before any reservation after
    // this: those must see the serials it brings.
    const QString logFolder = CleanFolder(FolderOf(LogPath));
    if (logFolder != m_mergeChecked) {
        m_mergeChecked = logFolder;
        const QString earlier = QDir(logFolder).filePath(QString::fromLatin1(ResultStore::kFileName));
        if (logFolder != m_folder && QFileInfo(earlier).isFile())
            RunOnStore({earlier, false});
    }

    // Forwarding runs on a thread of its own; it opens the store file there.
    const QString key = m_identity.server.IsSet() ? m_store->Path() + u'\n' + m_identity.server.connection : QString();
    if (key != m_forwarderKey) {
        m_forwarder.reset();
        m_forwarderKey = key;
        if (!key.isEmpty()) {
            m_forwarder = std::make_unique<ResultForwarder>(m_store->Path(), m_identity.server);
            connect(m_forwarder.get(), &ResultForwarder::statusChanged, this, &StationResults::ShowStatus);
            connect(m_forwarder.get(), &ResultForwarder::serialClash, this, [this](const QString& serial) {
                m_form.appendMemoLine("Serial " + serial.toLocal8Bit().toStdString() +
                                      " was also reserved by another station");
            });
        } else {
            ShowStatus(QString());
        }
    }
}

void StationResults::SyncLabels()
{
    // The spooler lives with the store; without [Label] none is made.
    if (m_labels && m_labelsStore == m_store->Path())
        return;
    m_labels.reset();
    m_labelsStore.clear();
    ShowLabelsWaiting(0);
    if (!varnel::label::ReadLabelTemplate(SettingsPath).present)
        return;
    m_labelsStore = m_store->Path();
    m_labels = std::make_unique<varnel::label::LabelSpooler>(m_store->Path(), m_dataFolder);
    connect(m_labels.get(), &varnel::label::LabelSpooler::waitingChanged, this, &StationResults::ShowLabelsWaiting);
    connect(m_labels.get(), &varnel::label::LabelSpooler::labelEvent, this,
            [this](const QString& serial, varnel::label::LabelEvent event, const QString& reason, qint64 request) {
                const bool failed =
                    event == varnel::label::LabelEvent::Failed || event == varnel::label::LabelEvent::Refused;
                if (failed && request != 0 && request == viewLabelRequest && view)
                    view->message->setText(QStringLiteral("Label of %1 not printed: %2").arg(serial, reason));
                // A printer that stays off is said once per label and reason,
                // not at every retry; the status bar keeps the count.
                if (event == varnel::label::LabelEvent::Waiting) {
                    if (m_labelsSaidWaiting.value(serial) == reason)
                        return;
                    m_labelsSaidWaiting.insert(serial, reason);
                } else {
                    m_labelsSaidWaiting.remove(serial);
                }
                const QString line = varnel::label::LabelEventLine(serial, event, reason);
                if (!line.isEmpty())
                    m_form.appendMemoLine(line.toLocal8Bit().toStdString());
            });
}

StationResults::LabelRefusal StationResults::PrintLabel(const QString& serial, bool reprint, QString* why,
                                                       qint64* request)
{
    Sync();
    const varnel::label::TemplateRead read = varnel::label::ReadLabelTemplate(SettingsPath);
    if (!read.present) {
        *why = QStringLiteral("the settings have no [Label] section");
        return LabelRefusal::NoSection;
    }
    if (!read.label) {
        *why = read.error;
        return LabelRefusal::BadSection;
    }
    SyncLabels();
    // The board is looked up on the spooler's thread: the store is never read here.
    const qint64 submitted = m_labels->SubmitPassed(*read.label, serial, reprint);
    if (request)
        *request = submitted;
    return LabelRefusal::None;
}

void StationResults::BoardPassed(const QString& serial)
{
    // Without [Label] the station prints nothing and says nothing.
    if (!printLabels || serial.isEmpty() || !varnel::label::ReadLabelTemplate(SettingsPath).present)
        return;
    QString why;
    if (PrintLabel(serial, false, &why) != LabelRefusal::None)
        m_form.appendMemoLine(varnel::label::LabelEventLine(serial, varnel::label::LabelEvent::Failed, why)
                                  .toLocal8Bit()
                                  .toStdString());
}

void StationResults::ShowLabelsWaiting(int waiting)
{
    m_labelsWaiting = waiting;
    ShowStatus(m_resultsText);
}

void StationResults::ReconcileLog()
{
    // Nothing to compare, and no store to make, before the first row.
    const QString store = QDir(m_dataFolder).filePath(QString::fromLatin1(ResultStore::kFileName));
    if (m_reconcileHeld || (!QFileInfo::exists(Text(LogPath)) && !QFileInfo::exists(store)))
        return;
    Sync();
    RunOnStore({QString(), true});
}

namespace {

// What a job on the store found, for the window's lines.
struct StoreJobDone {
    std::optional<MergeOutcome> merged;
    int recovered = 0;
    bool noRoom = false;
    QString noRoomReason;
};

// On the ledger's thread: the merge of an earlier store, or the comparison
// of the log with the store, then the reservations given up.
StoreJobDone RunStoreJob(const QString& folder, const QString& mergeFrom, bool reconcile, const std::string& logPath,
                         const QString& station, const LockWait& wait)
{
    StoreJobDone done;
    ResultStore store(folder);
    if (!mergeFrom.isEmpty())
        done.merged = MergeStore(store, mergeFrom, &wait);
    if (!reconcile)
        return done;
    const QString log = QFileInfo(Text(logPath)).absoluteFilePath();
    for (;;) {
        const LogRowsRead read = ReadLogRows(logPath, ReconciledMark(store, log), kReconcileChunk);
        if (!read.exists || !read.ok)
            break;
        const ReconcileOutcome out = Reconcile(store, log, read.rows, read.mark, {station}, &wait);
        if (out.noRoom) {
            done.noRoom = true;
            done.noRoomReason = out.error;
            break;
        }
        if (!out.ok)
            return done;  // tried again at the next start or opening of the view
        done.recovered += out.recovered;
        if (!read.more)
            break;
    }
    if (store.IsOpen())
        AbandonReservations(store, IsoUtc(QDateTime::currentDateTimeUtc().addSecs(-kAbandonedAfterSecs)), &wait);
    return done;
}

}  // namespace

void StationResults::WaitForStore()
{
    while (m_storeJobs > 0) {
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

void StationResults::RunOnStore(const StoreJob& job)
{
    // Told back through the event loop; a station closed meanwhile hears nothing.
    const QPointer<StationResults> self(this);
    const bool posted = m_ledger->Run([self, job, folder = m_dataFolder, logPath = LogPath,
                                       station = m_identity.station](const LockWait& wait) {
        const StoreJobDone done = RunStoreJob(folder, job.mergeFrom, job.reconcile, logPath, station, wait);
        QCoreApplication* app = QCoreApplication::instance();
        if (!app)
            return;  // the program is ending
        QMetaObject::invokeMethod(app, [self, job, done] {
            if (!self)
                return;
            --self->m_storeJobs;
            self->StoreJobFinished(job, done.merged, done.recovered, done.noRoom ? done.noRoomReason : QString());
        }, Qt::QueuedConnection);
    });
    if (posted)
        ++m_storeJobs;
}

void StationResults::StoreJobFinished(const StoreJob& job, const std::optional<MergeOutcome>& merged, int recovered,
                                      const QString& noRoom)
{
    if (merged && merged->merged)
        m_form.appendMemoLine(QStringLiteral("Results merged from %1: %2 records, %3 serials")
                                  .arg(QDir::toNativeSeparators(job.mergeFrom))
                                  .arg(merged->records)
                                  .arg(merged->serials)
                                  .toLocal8Bit()
                                  .toStdString());
    else if (merged && !merged->ok)
        m_form.appendMemoLine(("Results not merged from " + QDir::toNativeSeparators(job.mergeFrom) + ": " +
                               merged->error)
                                  .toLocal8Bit()
                                  .toStdString());
    if (!noRoom.isEmpty() && !m_reconcileHeld) {
        // Said once; the room is the log's until the next start.
        m_reconcileHeld = true;
        m_form.appendMemoLine(("Records not rebuilt from the production log: " + noRoom +
                               "; tried again at the next start")
                                  .toLocal8Bit()
                                  .toStdString());
    }
    if (recovered > 0) {
        m_form.appendMemoLine("Records rebuilt from the production log: " + std::to_string(recovered));
        if (m_forwarder)
            m_forwarder->RecordStored();
        if (view)
            view->Refresh();
    }
    if (job.reconcile)
        emit reconciled(recovered);
}

void StationResults::ShowStatus(const QString& text)
{
    m_resultsText = text;
    const QString labels = varnel::label::LabelsWaitingText(m_labelsWaiting);
    const QString shown = labels.isEmpty() ? text : text.isEmpty() ? labels : text + QStringLiteral(", ") + labels;
    m_status->setText(shown);
    m_status->setVisible(!shown.isEmpty());
}

ResultsContext StationResults::Context()
{
    Sync();
    ResultsContext c;
    c.ledger = m_ledger;
    c.station = m_identity.station;
    c.operatorName = m_identity.operatorName;
    c.requireLedger = m_identity.requireLedger;
    c.profilePath = Text(SettingsPath);
    c.profileSha256 = profileSha256;
    // Told on the slot's thread, shown on the application's: the pointer is
    // only looked at there, where a station closed meanwhile has cleared it.
    const QPointer<StationResults> self(this);
    c.recordStored = [self](bool stored) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, stored] {
            if (self)
                self->RecordStored(stored);
        }, Qt::QueuedConnection);
    };
    c.ledgerChanged = [self] {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
            if (self && self->m_forwarder)
                self->m_forwarder->RecordStored();
        }, Qt::QueuedConnection);
    };
    return c;
}

void StationResults::RecordStored(bool stored)
{
    if (m_forwarder) {
        if (stored)
            m_forwarder->RecordStored();
    } else {
        ShowStatus(stored ? ResultsStatusText(0, true) : QStringLiteral("Results: not stored"));
    }
}

// ---- The window's side ----

void TSDIAppForm::setUpResults()
{
    auto* status = new QLabel(StatusBar3);
    status->setTextFormat(Qt::PlainText);
    status->setVisible(false);
    // Beside the "Log: " panel, which keeps its own text.
    StatusBar3->addPermanentWidget(status);
    m_results = new StationResults(*this, status);
    m_results->profileSha256 = ProfileSectionSha256(SettingsPath);
    // The forwarder starts with the run when a server is set; the store file
    // is opened at the first record or reservation, or now when the log has
    // rows to compare.
    if (StationIdentity::Read(SettingsPath).server.IsSet())
        m_results->Sync();
    m_results->ReconcileLog();
    // Labels an earlier run left waiting go as soon as their printer answers.
    if (StationResults::startLabelsWithWindow && varnel::label::ReadLabelTemplate(SettingsPath).present)
        m_results->StartLabels();
}

void TSDIAppForm::noteProfileLoaded()
{
    if (m_results)
        m_results->profileSha256 = ProfileSectionSha256(SettingsPath);
}

void TSDIAppForm::Results1Click(QObject*)
{
    m_results->Sync();
    m_results->ReconcileLog();
    if (!m_results->view) {
        // Opens at once: every read, of the server or of the store, runs on
        // the view's own thread and fills the window as it answers.
        m_results->view = new ResultsView(m_results->Folder(), m_results->Identity().server);
        m_results->view->setAttribute(Qt::WA_DeleteOnClose);
        // It belongs to the window's run, not to the application's last-window count.
        m_results->view->setAttribute(Qt::WA_QuitOnClose, false);
        connect(m_results->view, &ResultsView::reprintLabelRequested, m_results, [this](const QString& serial) {
            QString why;
            qint64 request = 0;
            const bool queued =
                m_results->PrintLabel(serial, true, &why, &request) == StationResults::LabelRefusal::None;
            if (queued)
                m_results->viewLabelRequest = request;
            else
                appendMemoLine(varnel::label::LabelEventLine(serial, varnel::label::LabelEvent::Failed, why)
                                   .toLocal8Bit()
                                   .toStdString());
            if (m_results->view)
                m_results->view->message->setText(queued ? QStringLiteral("Label of %1 queued").arg(serial)
                                                         : QStringLiteral("Label of %1 not printed: %2").arg(serial, why));
        });
    }
    m_results->view->show();
    m_results->view->raise();
    m_results->view->activateWindow();
}
