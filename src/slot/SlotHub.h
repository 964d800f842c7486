// The station's fixture slots, when it has more than the window's own: one
// FixtureSlot per mapped slot, each on its own thread, the lock table they
// share, and panel runs ("Test all"), which start every occupied slot
// together and end with one summary line when the last one ends.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "slot/FixtureSlot.h"
#include "slot/ResourceLocks.h"
#include "slot/SlotPlan.h"

class SlotHub : public QObject {
    Q_OBJECT
public:
    explicit SlotHub(std::vector<SlotMapping> slotList, QObject* parent = nullptr);
    ~SlotHub() override;

    int Count() const { return static_cast<int>(m_slots.size()); }
    // By position, 0 .. Count() - 1.
    const SlotMapping& Mapping(int i) const { return m_mappings.at(i); }
    // Where slot i's board sits now (its fixture's hub was found, or moved).
    void SetLocation(int i, const std::string& location) { m_mappings.at(i).location = location; }
    FixtureSlot& Slot(int i) { return *m_slots.at(i); }
    bool Busy(int i) const { return m_slots.at(i)->Busy(); }
    bool AnyBusy() const;

    // Starts slot i's operation; the job's selection, slot number and locks
    // come from the mapping. False when that slot runs one already, or has
    // no place on the bus yet (not taught, its hub not found).
    bool Start(int i, SlotOperation operation, SlotJob job);
    // Starts the test (or programming) of each slot listed, together, as one
    // run group; false (nothing started) when one of them runs already or the
    // list is empty.
    bool StartPanel(const std::vector<int>& slotList, const std::function<SlotJob(int)>& jobFor,
                    SlotOperation operation = SlotOperation::Test);
    bool PanelRunning() const { return !m_panel.empty(); }
    // EEPROM writes of the slots one at a time (a hub that takes one at a time).
    void SetUsbInTurn(bool inTurn) { m_usbInTurn = inTurn; }
    const std::string& PanelGroup() const { return m_panelGroup; }

    struct Tally {
        int tested = 0, passed = 0, failed = 0, notRun = 0, running = 0;
    };
    // Since the station started, over every test of every slot.
    Tally Counts() const { return m_tally; }

    // "8 tested, 7 passed, 1 failed: slot 3, Tx at 115200 Baud", from the
    // outcomes of a panel run by slot number ("8 programmed, ..." for programmings).
    static QString Summary(const std::vector<std::pair<int, SlotOutcome>>& outcomes);

signals:
    void slotStarted(int i, SlotOperation operation);
    void slotLine(int i, const QString& text);
    void slotBanner(int i, const QString& text, const QColor& color);
    void slotFinished(int i, const SlotOutcome& outcome);
    void countsChanged();
    void panelFinished(const QString& summary, const std::vector<std::pair<int, SlotOutcome>>& outcomes);

private:
    void Finished(int i, const SlotOutcome& outcome);

    std::vector<SlotMapping> m_mappings;
    std::vector<FixtureSlot*> m_slots;  // children
    std::shared_ptr<ResourceLocks> m_locks = std::make_shared<ResourceLocks>();
    std::vector<int> m_panel;  // slots of the panel run still going
    std::string m_panelGroup;
    std::vector<std::pair<int, SlotOutcome>> m_panelOutcomes;
    Tally m_tally;
    bool m_usbInTurn = false;
};
