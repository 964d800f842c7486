// The record of one operation of a fixture slot, from its start to the
// results store: its steps, the board it opened, the serial it reserved,
// and the write of the record on the ledger's thread. Used on the slot's
// thread; what it needs of the station comes in a ResultsContext made on
// the window's thread.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "results/ledger.h"
#include "results/record.h"
#include "slot/SlotProgress.h"

// What an operation needs of the station's results: taken on the window's
// thread before the operation starts, so a settings re-read meanwhile
// changes nothing under it.
struct ResultsContext {
    std::shared_ptr<varnel::results::SerialLedger> ledger;  // null: no store
    QString station;
    QString operatorName;
    bool requireLedger = true;
    QString profilePath;
    QString profileSha256;
    int slot = 1;      // the fixture slot the record is made in; 0: not one of the station's slots
    QString runGroup;  // the panel run; empty: started on its own
    // Told, on the slot's thread, whether a record was stored, and that the
    // ledger changed without a record (a reservation marked not programmed).
    std::function<void(bool stored)> recordStored;
    std::function<void()> ledgerChanged;
};

// The board's texts and IDs as the operation's log row names them.
struct RecordBoard {
    std::string serial, description, manufacturer;
    int vid = 0, pid = 0;
};

// How the serial of a programming was reserved.
enum class SerialReserved { InLedger, NotInLedger, Refused };

class SlotRecord {
public:
    explicit SlotRecord(ResultsContext context) : m_context(std::move(context)) {}

    // The operation under way: started now, no steps yet.
    void Begin();
    void AddStep(const StepResult& step);
    void AddSteps(const std::vector<StepResult>& steps);
    // The chip and USB IDs the board reported through the operation's handle.
    void NoteBoard(const BoardSeen& board);
    // What a test measured of the board; kept with the record it stores.
    void SetFigures(const QList<varnel::results::ResultFigure>& figures) { m_figures = figures; }

    // Reserves the serial made from prefix for the second `from`, or a later
    // second's, waiting on the ledger's thread. The lines it posts say when
    // no ledger could keep it; Refused when the settings require one.
    SerialReserved Reserve(std::int64_t from, const std::string& prefix, std::string& serial, SlotProgress& progress);
    // The reserved serial never reached a device: it stays taken, as failed.
    void NotProgrammed();

    // Stores the record: verdict kVerdictPass, kVerdictFail or kVerdictError;
    // an ERROR names no board texts and has no row. Returns why it was not
    // stored, empty when it was.
    QString Store(const char* verdict, bool testRow, const RecordBoard& board, const std::string& model,
                  const std::string& comPort, const std::string& logRow, const std::string& logPath,
                  std::int64_t logOffset);

private:
    ResultsContext m_context;
    QString m_startedUtc;
    QList<varnel::results::ResultStep> m_steps;
    QList<varnel::results::ResultFigure> m_figures;
    QString m_chip;
    int m_boardVid = -1, m_boardPid = -1;
    varnel::results::SerialReservation m_reservation;
};

// The serial of a second: the prefix and six base-36 digits of the second.
std::string SerialNumberFor(const std::string& prefix, std::uint32_t second);
// What of a manufacturer ID may stand in a serial number: ASCII letters and digits.
std::string SerialPrefix(const std::string& manufacturerId);
