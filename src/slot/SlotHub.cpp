/*
 * Runs one FixtureSlot per mapping and passes the slots' signals on with the slot's index added.
 * Start completes a job from the mapping and hands it to the slot; the slot's finished signal
 * leads to Finished, which updates the tally. For a panel run, Finished also moves the slot from
 * m_panel to m_panelOutcomes, and the summary goes out once m_panel is empty. Indexes count from 0
 * in the mapping list, while outcomes and texts carry the mapping's number.
 */
#include "slot/SlotHub.h"

#include <QUuid>

#include <algorithm>
#include <map>

SlotHub::SlotHub(std::vector<SlotMapping> slotList, QObject* parent) : QObject(parent), m_mappings(std::move(slotList))
{
    for (std::size_t i = 0; i < m_mappings.size(); ++i) {
        auto* slot = new FixtureSlot(m_mappings[i].number, this);
        const int at = static_cast<int>(i);
        m_slots.push_back(slot);
        // Slots emit from their own thread; with the hub as context the calls are queued to the
        // hub's thread, so the tally and the panel lists need no lock.
        connect(slot, &FixtureSlot::line, this, [this, at](const QString& t) { emit slotLine(at, t); });
        connect(slot, &FixtureSlot::note, this, [this, at](const QString& t) { emit slotLine(at, t); });
        connect(slot, &FixtureSlot::banner, this,
                [this, at](const QString& t, const QColor& c) { emit slotBanner(at, t, c); });
        connect(slot, &FixtureSlot::finished, this, [this, at](const SlotOutcome& out) { Finished(at, out); });
    }
}

SlotHub::~SlotHub()
{
    // Each slot waits for its operation to end as it goes.
    for (FixtureSlot* slot : m_slots)
        delete slot;
}

bool SlotHub::AnyBusy() const
{
    return std::any_of(m_slots.begin(), m_slots.end(), [](const FixtureSlot* s) { return s->Busy(); });
}

bool SlotHub::Start(int i, SlotOperation operation, SlotJob job)
{
    // Throws on an index out of range, which also covers the unchecked m_slots[i] below: both
    // lists have one entry per mapping.
    const SlotMapping& m = m_mappings.at(i);
    if (m.location.empty())
        return false;  // with no place it would open whichever board the list holds first
    job.selection.location = m.location;
    job.selection.comPort = m.comPort;
    job.selection.model = m.model;
    job.slotNumber = m.number;
    job.mappedSlot = true;
    job.locks = m_locks;
    job.sharedPort = m.shared;
    job.usbInTurn = m_usbInTurn;
    job.results.slot = m.number;
    job.results.runGroup = QString::fromStdString(job.runGroup);
    if (!m_slots[i]->Start(operation, std::move(job)))
        return false;
    if (operation == SlotOperation::Test)
        ++m_tally.running;
    emit slotStarted(i, operation);
    emit countsChanged();
    return true;
}

bool SlotHub::StartPanel(const std::vector<int>& slotList, const std::function<SlotJob(int)>& jobFor,
                         SlotOperation operation)
{
    // One busy slot refuses the whole panel, before any panel state is touched.
    if (slotList.empty() || PanelRunning() ||
        std::any_of(slotList.begin(), slotList.end(), [this](int i) { return m_slots.at(i)->Busy(); }))
        return false;
    m_panelGroup = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    m_panelOutcomes.clear();
    m_panel = slotList;
    // Walks slotList rather than m_panel, because the loop may erase from m_panel.
    for (int i : slotList) {
        SlotJob job = jobFor(i);
        job.runGroup = m_panelGroup;
        if (!Start(i, operation, std::move(job))) {
            // Cannot happen after the check above; said rather than hidden.
            SlotOutcome none;
            none.operation = operation;
            none.banner = "Not run: the slot was busy";
            m_panelOutcomes.emplace_back(m_mappings[i].number, none);
            m_panel.erase(std::find(m_panel.begin(), m_panel.end(), i));
        }
    }
    return true;
}

void SlotHub::Finished(int i, const SlotOutcome& out)
{
    // Only a test raised the running count in Start, so only a test lowers it here.
    if (out.operation == SlotOperation::Test) {
        --m_tally.running;
        ++m_tally.tested;
        if (out.outcome == Outcome::Pass)
            ++m_tally.passed;
        else if (out.outcome == Outcome::Fail)
            ++m_tally.failed;
        else
            ++m_tally.notRun;
    }
    emit slotFinished(i, out);
    emit countsChanged();
    const auto it = std::find(m_panel.begin(), m_panel.end(), i);
    // A slot started alone is not listed in m_panel and ends here.
    if (it == m_panel.end())
        return;
    m_panel.erase(it);
    m_panelOutcomes.emplace_back(m_mappings[i].number, out);
    if (m_panel.empty()) {
        // Slots finish in any order; sorting by number keeps the summary in bench order.
        std::sort(m_panelOutcomes.begin(), m_panelOutcomes.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        emit panelFinished(Summary(m_panelOutcomes), m_panelOutcomes);
    }
}

// Slots 1 passed, 2 failed at a step named X and 3 in error give "3 tested, 1 passed, 1 failed:
// slot 2, X; 1 not run: slot 3".
QString SlotHub::Summary(const std::vector<std::pair<int, SlotOutcome>>& outcomes)
{
    int passed = 0;
    QStringList failed, notRun;
    // A panel runs one operation, so the first outcome decides the verb for all.
    const bool programs = !outcomes.empty() && outcomes.front().second.operation == SlotOperation::Program;
    for (const auto& [number, out] : outcomes) {
        if (out.outcome == Outcome::Pass) {
            ++passed;
        } else if (out.outcome == Outcome::Fail) {
            QString what = QStringLiteral("slot %1").arg(number);
            // Names the first failed step only; without one, the slot stands alone.
            const auto step = std::find_if(out.steps.begin(), out.steps.end(), [](const StepResult& s) { return !s.ok; });
            if (step != out.steps.end())
                what += QStringLiteral(", ") + QString::fromStdString(step->name);
            failed << what;
        } else {
            notRun << QStringLiteral("slot %1").arg(number);
        }
    }
    QString text = QStringLiteral("%1 %2, %3 passed, %4 failed")
                       .arg(outcomes.size())
                       .arg(programs ? QStringLiteral("programmed") : QStringLiteral("tested"))
                       .arg(passed)
                       .arg(failed.size());
    if (!failed.isEmpty())
        text += QStringLiteral(": ") + failed.join(QStringLiteral("; "));
    if (!notRun.isEmpty())
        text += QStringLiteral("; %1 not run: %2").arg(notRun.size()).arg(notRun.join(QStringLiteral(", ")));
    return text;
}
