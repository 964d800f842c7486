// A fixture slot: one place on the bench where a board sits, with the COM
// port wired to it. It owns what an operation on that board needs (its
// selection, the record of the run, the log row it writes, the results
// record) and runs Read, Program and Test on a thread of its own, reporting
// through signals: progress as it goes, a typed outcome at the end. It
// touches no widget and no module data.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "eeprom/EepromProgrammer.h"
#include "slot/ResourceLocks.h"
#include "slot/SlotProgress.h"
#include "slot/SlotRecord.h"
#include "test/FixtureTest.h"
#include "usb/EepromReader.h"

class QThread;

// Where a slot's board sits and how it is wired.
struct SlotSelection {
    int deviceIndex = 0;    // in the device list, as the window shows it
    std::string location;   // its USB port chain, when the driver tells
    std::string comPort;    // "COM3"
    std::string model;      // "RX-40"

    // A slot that knows its board's location opens it there, whatever its index now.
    BoardAt Board() const { return {deviceIndex, location}; }
};

// What the station hands an operation at its start, taken on the window's thread.
struct SlotJob {
    SlotSelection selection;
    std::string logPath;
    bool logHeader = false;  // the log's header block is still to be written this run
    // Shared by the slots of one station: the first row of the run takes it
    // and writes the header block before its row; none without it.
    std::shared_ptr<std::atomic<bool>> headerToken;
    ResultsContext results;
    ProfileRecord profile;   // the profile as loaded (a test's row names its IDs)
    QualityLimits quality;   // what a test's figures are held to ([Quality] of the profile)
    std::string lastSerial;  // the serial this station programmed last

    int slotNumber = 1;      // as the operator sees it; the record carries it
    bool mappedSlot = false; // a slot of the station's map, whose board is known by its place
    std::string runGroup;    // the panel run it belongs to; empty: started alone
    // Shared with the station's other slots: a shared COM port is held for
    // the test's port steps, the USB bus for an EEPROM write when the
    // fixture's hub takes one at a time.
    std::shared_ptr<ResourceLocks> locks;
    bool sharedPort = false;
    bool usbInTurn = false;
};

enum class SlotOperation { Read, Program, Test };

// What an operation came to.
struct SlotOutcome {
    SlotOperation operation = SlotOperation::Read;
    Outcome outcome = Outcome::Error;
    BoardSeen board;  // the board it used, as it read it
    std::vector<StepResult> steps;
    std::string banner;  // the verdict as the banner shows it

    BoardRead read;         // Read: the EEPROM; Test: the tested board's texts
    std::string chipText;   // Read: the chip type as the label shows it

    ProgramResult program;  // Program
    FixtureTestResult test; // Test

    bool headerTried = false;   // the header block was written or tried
    std::string logRow;         // without its line end; empty: none written
    std::int64_t logOffset = -1;
};
Q_DECLARE_METATYPE(SlotOutcome)

class FixtureSlot : public QObject, private SlotProgress {
    Q_OBJECT
public:
    explicit FixtureSlot(int id, QObject* parent = nullptr);
    // Waits for the operation under way to end, then stops the thread.
    ~FixtureSlot() override;

    int Id() const { return m_id; }
    bool Busy() const { return m_busy; }

    // Runs it on the slot's thread; false (and nothing done) while one runs.
    bool Start(SlotOperation operation, SlotJob job);

signals:
    void line(const QString& text);
    void note(const QString& text);
    void banner(const QString& text, const QColor& color);
    void status(const QString& text);
    void busy(const QString& text);
    void finished(const SlotOutcome& outcome);

private:
    void Line(const std::string& text) override { emit line(QString::fromLocal8Bit(text.c_str())); }
    void Note(const std::string& text) override { emit note(QString::fromLocal8Bit(text.c_str())); }
    void Banner(const std::string& text, const QColor& color) override
    {
        emit banner(QString::fromLocal8Bit(text.c_str()), color);
    }
    void Status(const std::string& text) override { emit status(QString::fromLocal8Bit(text.c_str())); }
    void Busy(const std::string& text) override { emit busy(QString::fromLocal8Bit(text.c_str())); }

    SlotOutcome Read(const SlotJob& job);
    SlotOutcome Program(const SlotJob& job);
    SlotOutcome Test(const SlotJob& job);

    const int m_id;
    std::atomic<bool> m_busy{false};
    QThread* m_thread = nullptr;
    QObject* m_worker = nullptr;  // lives on m_thread
};
