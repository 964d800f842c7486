// Teaching a slot station where its boards sit: one board per slot, seated
// in turn while the discovery passes watch the bus; what was learnt is
// written to the settings file's [Slots] section.
#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "app/SDIMain.h"
#include "app/SlotPanels.h"
#include "platform/inifile.h"

bool TSDIAppForm::startTeach()
{
    if (!m_hub) {
        appendMemoLine("Teaching needs the slots' COM ports and models: write Slot1=?,COM3,RX-40 and so on in the "
                       "[Slots] section of " + SettingsPath + " first");
        return false;
    }
    if (!m_givenSlots.empty()) {
        appendMemoLine("These slots were given on the command line: there is no [Slots] section to teach");
        return false;
    }
    if (m_hub->AnyBusy() || m_hub->PanelRunning()) {
        appendMemoLine("Teaching waits until every slot has ended");
        return false;
    }
    std::vector<int> numbers;
    for (int i = 0; i < m_hub->Count(); ++i)
        numbers.push_back(m_hub->Mapping(i).number);
    m_teacher = std::make_unique<SlotTeacher>(numbers);
    m_teachOutcome = {};
    // The boards seated now belong to nobody being taught.
    std::vector<std::string> present;
    for (const auto& [location, serial] : m_seated)
        present.push_back(location);
    m_teacher->See(present, m_lastHubs);
    appendMemoLine("Teaching " + std::to_string(numbers.size()) + " slots: " + m_teacher->Prompt());
    m_slotPanels->ShowSummary(QString::fromStdString(m_teacher->Prompt()));
    if (Teach1)
        Teach1->setText("Stop teaching");
    return true;
}

void TSDIAppForm::stopTeach()
{
    if (!m_teacher)
        return;
    m_teacher.reset();
    appendMemoLine("Teaching stopped: the slots keep their places");
    m_slotPanels->ShowSummary(QString());
    if (Teach1)
        Teach1->setText("Teach...");
}

bool TSDIAppForm::teachSee(const DeviceScan& scan)
{
    if (!m_teacher)
        return false;
    std::vector<std::string> boards;
    for (const DeviceSeen& seen : scan.devices)
        if (!seen.location.empty())
            boards.push_back(seen.location);
    const std::size_t before = m_teacher->Learnt().size();
    for (const std::string& line : m_teacher->See(boards, scan.hubs))
        appendMemoLine(line);
    const bool taught = m_teacher->Learnt().size() != before;
    if (m_teacher->Done())
        finishTeach();
    else
        m_slotPanels->ShowSummary(QString::fromStdString(m_teacher->Prompt()));
    return taught;
}

void TSDIAppForm::finishTeach()
{
    const std::vector<std::string> notes = m_teacher->Apply(m_plan);
    m_teachOutcome.learnt = m_teacher->Learnt();
    m_teacher.reset();
    if (Teach1)
        Teach1->setText("Teach...");
    for (const std::string& note : notes)
        appendMemoLine(note);
    try {
        varnel::TIniFile ini(SettingsPath);
        ini.BeginUpdate();
        for (const auto& [key, value] : m_plan.Lines())
            ini.WriteString("Slots", key, value);
        ini.UpdateFile();
        m_teachOutcome.saved = true;
        appendMemoLine("Slots taught and saved to " + SettingsPath);
    } catch (const std::exception& e) {
        appendMemoLine(std::string("Slots taught but not saved: ") + e.what());
    }
    // The slots take their new places now, saved or not.
    takePlannedPlaces();
    m_placeProblem.clear();
    m_slotPanels->ShowSummary(QStringLiteral("Slots taught"));
}

void TSDIAppForm::buildSlotsMenu()
{
    // Only a slot station has it: a station of one keeps its menus as they were.
    Slots1 = new QMenu("Slots", this);
    MainMenu1->insertMenu(Results1, Slots1);
    Teach1 = Slots1->addAction("Teach...");
    connect(Teach1, &QAction::triggered, this, [this] { teaching() ? stopTeach() : (void)startTeach(); });
}
