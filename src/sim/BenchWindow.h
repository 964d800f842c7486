// The "Simulated bench" window shown beside the station with --simulate: the
// operator plugs and unplugs boards, chooses the fixture board and COM port,
// drives the equipment on a COM port and switches the faults. A bench of
// several fixtures lists them and picks the one the fixture controls act on.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace varnel::sim {

class Bench;
struct FixtureFaults;

class BenchWindow : public QWidget {
public:
    explicit BenchWindow(Bench& bench, QWidget* parent = nullptr);
    ~BenchWindow() override;

    // Largest size of the window, frame excluded: it fits a 1366 x 768 screen
    // with room for a title bar; a smaller screen's free area bounds it further.
    static constexpr int kFrameAllowance = 60;
    static const QSize kMostSize;

    // Shows the bench's present state in every control.
    void Refresh();

    // Plugs a board as the "Plug board" fields describe it; returns its id.
    int PlugFromFields();

    // Controls, for the tests.
    QTableWidget* boardTable = nullptr;
    QComboBox* chipCombo = nullptr;
    QComboBox* modelCombo = nullptr;
    QLineEdit* manufacturerEdit = nullptr;
    QLineEdit* manufacturerIdEdit = nullptr;
    QLineEdit* descriptionEdit = nullptr;
    QLineEdit* serialEdit = nullptr;
    QLineEdit* vidEdit = nullptr;
    QLineEdit* pidEdit = nullptr;
    QCheckBox* echoCheck = nullptr;
    // Shown only on a bench of several fixtures: every fixture with its board
    // and COM port, and the one the fixture controls below act on.
    QWidget* fixturesBox = nullptr;
    QTableWidget* fixtureTable = nullptr;
    QComboBox* fixtureCombo = nullptr;
    QComboBox* fixtureBoardCombo = nullptr;
    QComboBox* fixturePortCombo = nullptr;
    QComboBox* linkCombos[4] = {};
    QCheckBox* portToDeviceMissingCheck = nullptr;
    QCheckBox* deviceToPortMissingCheck = nullptr;
    QSpinBox* changeByteSpin = nullptr;
    QSpinBox* dropAfterSpin = nullptr;
    QCheckBox* heldElsewhereCheck = nullptr;
    QCheckBox* eeReadFailsCheck = nullptr;
    QCheckBox* eeProgramFailsCheck = nullptr;
    QCheckBox* deviceInfoFailsCheck = nullptr;
    QSpinBox* unplugAfterOpsSpin = nullptr;
    QSpinBox* unplugInSecondsSpin = nullptr;
    QCheckBox* listFailsCheck = nullptr;
    QComboBox* portCombo = nullptr;
    QCheckBox* portMissingCheck = nullptr;
    QCheckBox* portHeldCheck = nullptr;
    QComboBox* peerPortCombo = nullptr;
    QComboBox* peerBaudCombo = nullptr;
    QLineEdit* peerSendEdit = nullptr;
    QLabel* peerReceivedLabel = nullptr;

private:
    int SelectedBoard() const;    // id of the board selected in the table; 0: none
    int SelectedFixture() const;  // index of the fixture the controls act on
    void BuildBoardsGroup(QVBoxLayout* layout);
    void BuildFixtureGroup(QVBoxLayout* layout);
    void BuildBoardFaultsGroup(QVBoxLayout* layout);
    void BuildPortsGroup(QVBoxLayout* layout);
    void EditFixture(const std::function<void(FixtureFaults&)>& edit);  // of the selected fixture
    void RefreshFixtures();  // the fixtures' list and selector
    void ShowPeerReceived();
    void ShowPeerReceivedText();  // the text elided to the label's width
    bool eventFilter(QObject* watched, QEvent* e) override;

    Bench& m_bench;
    QTimer* m_peerTimer = nullptr;  // runs only while equipment is attached
    bool m_refreshing = false;
    QString m_peerReceivedText;  // whole, before eliding
};

}  // namespace varnel::sim
