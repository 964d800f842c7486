// The station's side of the results store: who and where the station is, the
// store in the station's data folder with its serial ledger, forwarding to a
// shared server when one is set, the record of the operation under way, and
// the comparison of the store with the production log.
#pragma once

#include <QObject>
#include <QPointer>
#include <QHash>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "results/ledger.h"
#include "results/reconcile.h"
#include "results/record.h"
#include "results/server.h"
#include "slot/SlotRecord.h"

class QLabel;
class ResultsView;
class TSDIAppForm;

namespace varnel::label {
class LabelSpooler;
}

namespace varnel::results {
class ResultForwarder;
class ResultStore;
class SerialLedger;
}  // namespace varnel::results

// Sections Station and Results of the settings file.
struct StationIdentity {
    QString station;       // [Station] Name, else the host name
    QString operatorName;  // [Station] Operator, may be empty
    varnel::results::ServerSettings server;  // [Results] Server
    // [Results] RequireLedger: no programming with a serial no ledger kept
    // (0: the serial of the second, with a warning line).
    bool requireLedger = true;

    static StationIdentity Read(const std::string& settingsPath);
};

// SHA-256 of the profile section ([FTDI]) as the file holds it, its header
// line included; of nothing when the file has no such section.
QString ProfileSectionSha256(const std::string& settingsPath);

class StationResults : public QObject {
    Q_OBJECT
public:
    // status: the permanent label of the status bar that shows "Results: ...".
    StationResults(TSDIAppForm& form, QLabel* status);
    // Stops the view's reading, the labels, the forwarding and the ledger,
    // waiting for them together at most kCloseMs: the whole exit stays
    // within 3 s. A record the ledger could not write by then (the store
    // locked throughout) is left to the log: its row gets a rebuilt record
    // at the next start.
    ~StationResults() override;
    static constexpr int kCloseMs = 2500;

    // Reads the settings again; the ledger and the forwarder follow the
    // station's name and the server. A store found beside a log chosen in
    // another folder is merged into the station's once, with a line saying so.
    void Sync();
    // Gives each row of the current log without its record one rebuilt from
    // the row, going on from where the last comparison stopped. Runs on the
    // ledger's thread, as the merge of Sync() does: returns at once, and
    // reconciled() follows.
    void ReconcileLog();
    // A merge or comparison is under way on the ledger's thread.
    bool StoreBusy() const { return m_storeJobs > 0; }
    // Runs the event loop until none is (a headless run, before its operation).
    void WaitForStore();
    // The folder of the store: where the default log lives, not the folder
    // of a log chosen with "LogFile".
    QString DataFolder() const { return m_dataFolder; }
    const StationIdentity& Identity() const { return m_identity; }
    QString Folder() const { return m_folder; }
    varnel::results::ResultStore& Store() { return *m_store; }
    // Shared: a reservation under way keeps its ledger while a Sync() meanwhile
    // (another log folder, another server) makes a new one.
    std::shared_ptr<varnel::results::SerialLedger> Ledger() const { return m_ledger; }
    varnel::results::ResultForwarder* Forwarder() { return m_forwarder.get(); }
    QLabel* StatusLabel() const { return m_status; }

    // What an operation of a slot needs of the results, read now (after a Sync()).
    ResultsContext Context();
    // A slot's record was stored, or not: the forwarder is told, or the status shows it.
    void RecordStored(bool stored);

    // Labels ([Label] of the settings): a PASS of the window's slot queues its
    // board's label once; "Reprint label" and the headless label command
    // queue another. The board is looked up among the store's PASSes on the
    // spooler's thread: a serial without one ends as a Refused event.
    enum class LabelRefusal { None, NoSection, BadSection };
    // None when queued (what became of it the spooler tells, its events
    // carrying *request); else *why says why not.
    LabelRefusal PrintLabel(const QString& serial, bool reprint, QString* why, qint64* request = nullptr);
    void BoardPassed(const QString& serial);
    // The window prints after every PASS and sends what earlier runs left
    // waiting from its start; a headless run only when asked (--label, label).
    bool printLabels = true;
    static inline bool startLabelsWithWindow = true;
    // The spooler now, at start, for labels an earlier run left waiting.
    void StartLabels()
    {
        Sync();
        SyncLabels();
    }
    // Made with the store when [Label] is set; also sends what an earlier run left waiting.
    varnel::label::LabelSpooler* Labels() { return m_labels.get(); }

    QString profileSha256;  // of the profile as last loaded
    // The ledger's waits for a locked store and its tries again; tests shorten them.
    static inline varnel::results::SerialLedger::Timing ledgerTiming{};

    QPointer<ResultsView> view;
    // The view's last "Reprint label": a refusal the spooler tells later is shown there too.
    qint64 viewLabelRequest = 0;

signals:
    // A comparison with the log is done; `recovered` records were rebuilt.
    void reconciled(int recovered);

private:
    // Work on the store off the window's thread.
    struct StoreJob {
        QString mergeFrom;       // an earlier store to merge; empty: none
        bool reconcile = false;  // compare the log with the store
    };
    void RunOnStore(const StoreJob& job);
    void StoreJobFinished(const StoreJob& job, const std::optional<varnel::results::MergeOutcome>& merged,
                          int recovered, const QString& noRoom);
    void ShowStatus(const QString& text);
    void ShowLabelsWaiting(int waiting);
    void SyncLabels();

    TSDIAppForm& m_form;
    QLabel* m_status;
    StationIdentity m_identity;
    QString m_folder;
    QString m_dataFolder;
    QString m_mergeChecked;  // the log folder whose store was looked for last
    bool m_reconcileHeld = false;  // no room to rebuild records: not tried again in this run
    int m_storeJobs = 0;           // posted to the ledger's thread, not answered yet
    std::unique_ptr<varnel::results::ResultStore> m_store;
    std::shared_ptr<varnel::results::SerialLedger> m_ledger;
    // Ledgers a Sync() replaced while records still waited in them: kept to
    // write those, and closed with the station.
    std::vector<std::shared_ptr<varnel::results::SerialLedger>> m_retiredLedgers;
    std::unique_ptr<varnel::results::ResultForwarder> m_forwarder;
    QString m_forwarderKey;  // store path and server the forwarder was made for
    std::unique_ptr<varnel::label::LabelSpooler> m_labels;
    QString m_labelsStore;  // the store the spooler was made for
    QString m_resultsText;  // "Results: ..." without the labels' words
    int m_labelsWaiting = 0;
    QHash<QString, QString> m_labelsSaidWaiting;  // serial -> the reason last said
};
