// The station on the simulated bench with its results store, for the tests
// of its records, its results view and its shared server.
#pragma once

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDateTime>
#include <QPushButton>
#include <QSqlQuery>

#include <map>
#include <string>
#include <vector>

#include "app/ResultsView.h"
#include "app/results_hooks.h"
#include "results/queries.h"
#include "results/stall.h"
#include "results/store.h"
#include "sim/SimBench.h"
#include "support.h"

using namespace varnel::results;
using varnel::sim::Bench;
using varnel::sim::Link;
using varnel::sim::LinkFault;

namespace {

constexpr int kPort = 3;
constexpr std::int64_t kNow = 1242896707;  // 2009-05-21 09:05:07 UTC

const char* const kSteps[12] = {
    "Activate DTR",   "Deactivate DTR",    "Activate RTS",   "Deactivate RTS",
    "Activate CTS",   "Deactivate CTS",    "Activate DSR",   "Deactivate DSR",
    "Rx at 300 Baud", "Tx at 300 Baud",    "Rx at 115200 Baud", "Tx at 115200 Baud",
};

const std::string kProfile = "[FTDI]\r\nManufacturerString=Varnel\r\nManufacturerID=VS\r\n";
const std::string kSettings = "[Station]\r\nName=bench-7\r\nOperator=Ada\r\n\r\n" + kProfile + "\r\n[Other]\r\nX=1\r\n";

// Until the view has every answer it asked for.
inline bool WaitLoaded(ResultsView& view)
{
    return varnel::results::testing::RunUntil([&] { return !view.Loading(); }, 60000);
}

// The records of the store in a folder, newest first, with their steps.
inline QList<ResultRecord> RecordsIn(const std::string& folder)
{
    ResultStore store(QString::fromStdString(folder));
    ResultQueries q(store.ConnectionName());
    RecordFilter all;
    all.limit = 1000;
    return q.Records(all, true).value_or(QList<ResultRecord>{});
}

// The ledger timing of the stations a test starts, for that test only: how
// long a record waits for a lock and how soon one refused is tried again.
struct ScopedLedgerTiming {
    ScopedLedgerTiming(int lockWaitMs, int retryFirstMs, int retryMaxMs)
        : usual(StationResults::ledgerTiming)
    {
        StationResults::ledgerTiming.lockWaitMs = lockWaitMs;
        StationResults::ledgerTiming.retryFirstMs = retryFirstMs;
        StationResults::ledgerTiming.retryMaxMs = retryMaxMs;
    }
    ~ScopedLedgerTiming() { StationResults::ledgerTiming = usual; }
    ScopedLedgerTiming(const ScopedLedgerTiming&) = delete;
    ScopedLedgerTiming& operator=(const ScopedLedgerTiming&) = delete;
    const SerialLedger::Timing usual;
};

struct ResultsStationTest : testsupport::StationTest {
    void SetUp() override
    {
        StationTest::SetUp();
        bench.Install();
        board = bench.Plug();
        bench.PlaceInFixture(board, kPort);
        testsupport::WriteFile(dir + "default.ini", kSettings);
    }

    void TearDown() override
    {
        ResultsView::Now = [] { return QDateTime::currentDateTime(); };
        ResultsView::SaveDialog = nullptr;
        StationTest::TearDown();
    }

    TSDIAppForm& Start()
    {
        MakeForm();
        form->results()->WaitForStore();  // the start's comparison with the log, on the ledger's thread
        form->ComPortName = "COM" + std::to_string(kPort);
        form->DeviceModel = "RX-40";
        form->applyModelGating();
        return *form;
    }

    // A new program run in the same folder: the module data as at a start.
    TSDIAppForm& Restart()
    {
        form.reset();
        resetModuleData();
        return Start();
    }

    void Program()
    {
        form->CheckBox2->setChecked(true);
        form->write->click();
        form->waitForSlot();
    }

    void Test()
    {
        form->ProgramBitBtnClick(form->ProgramBitBtn);
        form->waitForSlot();
    }

    QList<ResultRecord> Records() { return RecordsIn(dir); }

    // Serial -> state in the store's ledger.
    std::map<std::string, std::string> Ledger()
    {
        ResultStore store(QString::fromStdString(dir));
        QSqlQuery q(store.Database());
        std::map<std::string, std::string> out;
        EXPECT_TRUE(q.exec("SELECT serial, state FROM serials"));
        while (q.next())
            out[q.value(0).toString().toStdString()] = q.value(1).toString().toStdString();
        return out;
    }

    // Log rows of every run, the header blocks left out.
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows = LogRows();
        std::erase_if(rows, [](const std::string& r) { return r.rfind("---", 0) == 0 || r.rfind("Date ", 0) == 0; });
        return rows;
    }

    std::string DeviceSerial() const { return bench.Board(board).config.eeprom.serialNumber; }

    Bench bench;
    int board = -1;
};

}  // namespace
