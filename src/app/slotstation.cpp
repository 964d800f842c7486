// The window of a slot station: the [Slots] mapping set up as a hub of
// slots beside the window's own, their panels, "Test all", and the jobs the
// slots run, made here on the window's thread.
#include <QCoreApplication>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>

#include "app/SDIMain.h"
#include "app/SlotPanels.h"
#include "app/results_hooks.h"
#include "platform/inifile.h"

void TSDIAppForm::setUpSlots()
{
    std::vector<SlotMapping> slotList = m_givenSlots;
    bool usbInTurn = false;
    if (slotList.empty()) {
        const varnel::TIniFile ini(SettingsPath);
        m_plan = SlotPlan::Read(ini);
        for (const std::string& problem : m_plan.problems)
            appendMemoLine(problem);
        slotList = m_plan.slotList;
        m_autoStart = m_plan.autoStart;
        usbInTurn = m_plan.usbInTurn;
    } else {
        m_plan = {};
        m_plan.slotList = slotList;
    }
    if (slotList.empty())
        return;
    // Two slots on one port or one location would test one board twice or
    // mix two boards' lines: no slot starts until the mapping is mended.
    if (const std::string conflict = SlotPlan::Conflict(slotList); !conflict.empty()) {
        m_slotsRefusal = conflict;
        appendMemoLine("Slots not started: " + conflict);
        return;
    }
    m_hub = new SlotHub(slotList, this);
    buildSlotsMenu();
    m_hub->SetUsbInTurn(usbInTurn);
    m_slotPanels = new SlotPanelView(slotList, centralWidget());
    m_topRow->addWidget(m_slotPanels, 2);
    resize(slotList.size() > 4 ? 1340 : 1000, height());

    connect(m_hub, &SlotHub::slotStarted, this,
            [this](int i, SlotOperation op) { m_slotPanels->Panel(i)->Started(op); });
    connect(m_hub, &SlotHub::slotLine, this, [this](int i, const QString& t) { m_slotPanels->Panel(i)->Line(t); });
    connect(m_hub, &SlotHub::slotFinished, this, [this](int i, const SlotOutcome& out) {
        m_slotPanels->Panel(i)->Finished(out);
        labelIfPassed(out);
        if (out.headerTried)
            ResultFlags.HeaderPending = 0;
        if (m_closeWhenIdle && !m_slotRunning && !m_hub->AnyBusy()) {
            m_closeWhenIdle = false;
            close();
        }
    });
    connect(m_hub, &SlotHub::countsChanged, this, [this] {
        const SlotHub::Tally t = m_hub->Counts();
        m_slotPanels->ShowCounts(t.tested, t.passed, t.failed, t.running);
    });
    connect(m_hub, &SlotHub::panelFinished, this, [this](const QString& summary, const auto&) {
        m_slotPanels->ShowSummary(summary);
        appendMemoLine(summary.toLocal8Bit().toStdString());
        m_slotPanels->testAllButton()->setEnabled(true);
    });
    for (int i = 0; i < m_slotPanels->Count(); ++i)
        connect(m_slotPanels->Panel(i), &SlotPanel::testClicked, this, [this, i] { startSlotTest(i); });
    connect(m_slotPanels, &SlotPanelView::testAllClicked, this, [this] { testAll(); });
}

SlotJob TSDIAppForm::makeSlotJob(int i)
{
    SlotJob job = makeJob();
    job.selection.deviceIndex = -1;  // opened by its location
    job.selection.location = m_hub->Mapping(i).location;
    return job;
}

bool TSDIAppForm::startSlotTest(int i)
{
    if (!m_hub || i < 0 || i >= m_hub->Count())
        return false;
    // A pass reading the devices may hold this slot's board: the start follows it.
    if (deferWhileDiscovering([this, i] { startSlotTest(i); }))
        return true;
    if (m_hub->Mapping(i).location.empty()) {
        appendMemoLine("Slot " + std::to_string(m_hub->Mapping(i).number) + " has no place on the bus: " +
                       (m_placeProblem.empty() ? std::string("teach it with Slots > Teach...") : m_placeProblem));
        return false;
    }
    if (m_hub->Busy(i)) {
        appendMemoLine("Slot " + std::to_string(m_hub->Mapping(i).number) + " is still testing");
        return false;
    }
    return m_hub->Start(i, SlotOperation::Test, makeSlotJob(i));
}

bool TSDIAppForm::testAll(std::vector<int> slotList, SlotOperation operation)
{
    if (!m_hub)
        return false;
    // A pass reading the devices may hold the slots' boards: the panel follows it.
    if (deferWhileDiscovering([this, slotList, operation] { testAll(slotList, operation); }))
        return true;
    if (slotList.empty())
        for (int i = 0; i < m_hub->Count(); ++i)
            if (m_seated.count(m_hub->Mapping(i).location) > 0)
                slotList.push_back(i);
    if (slotList.empty()) {
        m_slotPanels->ShowSummary(QStringLiteral("No board seated in any slot"));
        return false;
    }
    if (m_hub->PanelRunning() || m_hub->AnyBusy()) {
        m_slotPanels->ShowSummary(QStringLiteral("Test all waits until every slot has ended"));
        return false;
    }
    m_slotPanels->ShowSummary(QString());
    m_slotPanels->testAllButton()->setEnabled(false);
    return m_hub->StartPanel(slotList, [this](int i) { return makeSlotJob(i); }, operation);
}

void TSDIAppForm::waitForSlots()
{
    while (m_hub && (m_hub->AnyBusy() || m_hub->PanelRunning() || m_hub->Counts().running > 0 ||
                     !m_afterDiscovery.empty()))
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void TSDIAppForm::takePlannedPlaces()
{
    for (int i = 0; i < m_hub->Count(); ++i) {
        const SlotMapping* planned = m_plan.Slot(m_hub->Mapping(i).number);
        // A slot at work keeps its board's place until its outcome is in.
        if (!planned || m_hub->Busy(i) || planned->location == m_hub->Mapping(i).location)
            continue;
        m_hub->SetLocation(i, planned->location);
        m_slotPanels->Panel(i)->ShowMapping(m_hub->Mapping(i));
    }
}

void TSDIAppForm::placeSlots(const std::vector<varnel::UsbHubSeen>& hubs)
{
    const std::string problem = m_plan.Place(hubs);
    takePlannedPlaces();
    if (problem != m_placeProblem && !problem.empty())
        appendMemoLine(problem);
    m_placeProblem = problem;
}

void TSDIAppForm::noteSeated(const DeviceScan& scan)
{
    if (!m_hub || !scan.refill)
        return;
    m_lastHubs = scan.hubs;
    if (m_plan.hub.Given() && !m_teacher)
        placeSlots(scan.hubs);
    // A board seated while teaching is the taught slot's, not a test's start.
    const bool teachingPass = teachSee(scan) || m_teacher;
    std::map<std::string, std::string> seated;
    for (const DeviceSeen& seen : scan.devices)
        if (!seen.location.empty())
            seated[seen.location] = seen.inUse ? m_seated[seen.location] : seen.read.read ? seen.read.serial : std::string();
    const bool first = !m_seatedKnown;
    m_seatedKnown = true;
    for (int i = 0; i < m_hub->Count(); ++i) {
        const std::string& location = m_hub->Mapping(i).location;
        const auto it = seated.find(location);
        const bool arrived = it != seated.end() && m_seated.count(location) == 0;
        if (m_hub->Busy(i))
            continue;  // its outcome names its board
        m_slotPanels->Panel(i)->Seated(it == seated.end() ? QString() : QString::fromLocal8Bit(it->second.c_str()));
        // A board seated in a mapped slot starts its test; those there at start-up wait for a click.
        if (m_autoStart && arrived && !first && !teachingPass)
            startSlotTest(i);
    }
    m_seated = std::move(seated);
}
