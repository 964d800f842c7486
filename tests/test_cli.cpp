// The command line: options, and headless runs through the window's own
// handlers in this process (the executable itself: test_program.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimer>
#include <QJsonObject>
#include <QPushButton>
#include <QTemporaryDir>

#include <set>
#include <sstream>

#include "cli/options.h"
#include "cli/station.h"
#include "results/queries.h"
#include "results/store.h"
#include "sim/SimBench.h"
#include "output_support.h"
#include "platform/inifile.h"
#include "support.h"

using varnel::cli::Options;
using varnel::cli::parseCommandLine;
using namespace testsupport;

namespace {

// Step names in the order a single-board test prints them. The plain-text test adds "... OK" to
// each, and the JSON test compares by index, so the order matters: 9 and 11 are the Rx steps, 10
// and 12 the Tx steps.
const char* const kTestSteps[] = {"Initialize test", "Activate DTR",      "Deactivate DTR",   "Activate RTS",
                                  "Deactivate RTS",  "Activate CTS",      "Deactivate CTS",   "Activate DSR",
                                  "Deactivate DSR",  "Rx at 300 Baud",    "Tx at 300 Baud",   "Rx at 115200 Baud",
                                  "Tx at 115200 Baud"};

// Rows of a log file, the header blocks (one per program run) left out.
std::vector<std::string> DatedRows(const std::string& path)
{
    // Works on a copy of each line, so trimming it here leaves nothing to put back. The result
    // keeps the file's order, which lets callers take rows[0] as the first run logged.
    std::vector<std::string> rows;
    for (std::string l : Lines(ReadFile(path)))
        if (l.rfind("20", 0) == 0) {  // a row starts with its date
            // A row may end in a carriage return, because the log is split at line feeds. It is
            // dropped so that a row compares equal to the same text carried in JSON.
            if (!l.empty() && l.back() == '\r')
                l.pop_back();
            rows.push_back(l);
        }
    return rows;
}

// The records of the results store in folder, newest first.
QList<varnel::results::ResultRecord> StoredRecords(const std::string& folder)
{
    // The queries reach the store by its connection name, so the store is declared first and
    // destroyed last. A query that yields no value is returned as an empty list, the same as a
    // store with no records.
    varnel::results::ResultStore store(QString::fromStdString(folder));
    varnel::results::ResultQueries q(store.ConnectionName());
    varnel::results::RecordFilter all;
    all.limit = 100;
    return q.Records(all).value_or(QList<varnel::results::ResultRecord>{});
}

// Searching backwards from position 0 can match at position 0 and nowhere else, so this is a
// prefix test that doesn't scan the text. An empty start matches any text.
bool StartsWith(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// ---- Options ----

struct ParseCase {
    // The arguments without the program name, which the loop puts in front as a real command line
    // would have it.
    std::vector<const char*> args;
    const char* error;  // part of the error text; nullptr: understood
};

// Runs a table of command lines through the parser, then looks at the values stored from one full
// line and at how options meant for Qt are reported.
TEST(CommandLine, WhatIsUnderstoodAndWhatIsRefused)
{
    // Some rows differ in one detail. A port "com3" is accepted while COM17 and COM03 are refused.
    // RX-41 is refused for a test, and RX-40 is refused for a read, where --model has no place.
    // "dtr-open@3" with two slots is answered with "has 2 slots", and "dtr-open@2" without --slots
    // with "has 1 slot".
    const ParseCase cases[] = {
        {{}, nullptr},
        {{"--simulate"}, nullptr},
        {{"--help"}, nullptr},
        {{"-h"}, nullptr},
        {{"--version"}, nullptr},
        {{"--simulate", "--headless", "test", "--index", "1", "--port", "com3", "--model", "RX-52 LT"}, nullptr},
        {{"--headless", "program", "--profile", "p.ini", "--json"}, nullptr},
        {{"--simulate", "--sim-fault", "dtr-stuck", "--sim-fault", "com-held", "--headless", "list"}, nullptr},
        {{"--bogus"}, "bogus"},
        {{"stray"}, "stray"},
        {{"--headless"}, "headless"},
        {{"--headless", "erase"}, "erase"},
        {{"--headless", "list", "--index", "0"}, "--index"},
        {{"--headless", "read", "--index", "-1"}, "--index"},
        {{"--headless", "read", "--index", "x"}, "--index"},
        {{"--headless", "test", "--port", "COM17"}, "--port"},
        {{"--headless", "test", "--port", "COM03"}, "--port"},
        {{"--headless", "test", "--model", "RX-41"}, "--model"},
        {{"--headless", "read", "--model", "RX-40"}, "--model"},
        {{"--headless", "test", "--profile", "p.ini"}, "--profile"},
        {{"--json"}, "--json"},
        {{"--sim-fault", "dtr-stuck"}, "--simulate"},
        {{"--simulate", "--sim-fault", "melted"}, "melted"},
        {{"--simulate", "--slots", "8"}, nullptr},
        {{"--simulate", "--slots", "8", "--sim-fault", "dtr-open@8", "--headless", "test"}, nullptr},
        {{"--headless", "program", "--slots", "1,3"}, nullptr},
        {{"--slots", "4"}, "--slots needs"},
        {{"--simulate", "--slots", "9"}, "--slots"},
        {{"--simulate", "--headless", "list", "--slots", "2"}, "--slots goes with"},
        {{"--teach"}, nullptr},
        {{"--simulate", "--teach", "--json"}, nullptr},
        {{"--simulate", "--teach", "--slots", "2"}, "--slots does not go with --teach"},
        {{"--teach", "--headless", "list"}, "--headless does not go with --teach"},
        {{"--simulate", "--headless", "test", "--slots", "2", "--index", "1"}, "--index does not go with --slots"},
        {{"--simulate", "--headless", "test", "--slots", "2", "--port", "COM2"}, "--port does not go with --slots"},
        {{"--simulate", "--slots", "2", "--sim-fault", "dtr-open@3"}, "has 2 slots"},
        {{"--simulate", "--sim-fault", "dtr-open@2"}, "has 1 slot"},
    };
    for (const ParseCase& c : cases) {
        QStringList args{"varnel-station"};
        for (const char* a : c.args)
            args << a;
        // Adds the whole command line to a failure message, since the rows share the same few
        // expectations.
        SCOPED_TRACE(args.join(' ').toStdString());
        const auto r = parseCommandLine(args);
        // A refusal has to contain the given fragment, usually the offending word or option, so
        // the rest of the wording can change freely. An understood line must leave the error text
        // empty.
        if (c.error)
            EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
        else
            EXPECT_EQ(r.error, "");
        // None of the rows holds an option of Qt's, so the flag stays false for refused lines as
        // well as for understood ones.
        EXPECT_FALSE(r.leftForQt);
    }

    const auto full = parseCommandLine(
        {"x", "--simulate", "--headless", "test", "--index", "1", "--port", "com3", "--model", "RX-52 LT"});
    EXPECT_TRUE(full.options.simulate);
    EXPECT_EQ(full.options.headless, "test");
    EXPECT_EQ(full.options.index, 1);
    // The port was typed as "com3" and is stored in capitals, so later code can compare and print
    // one spelling.
    EXPECT_EQ(full.options.port, "COM3");
    EXPECT_EQ(full.options.model, "RX-52 LT");

    // Qt's own options are left to the application, which takes them out.
    const auto qt = parseCommandLine({"x", "-platform", "offscreen", "--simulate"});
    EXPECT_TRUE(qt.leftForQt);
    // An unknown option next to Qt's own clears the flag: the line is then refused here and not
    // passed on as something Qt might understand.
    EXPECT_FALSE(parseCommandLine({"x", "-platform", "offscreen", "--bogus"}).leftForQt);
}

// ---- Headless runs in this process, on the virtual clock ----

class HeadlessTest : public StationTest {
protected:
    // Runs one command in this process and returns its exit code. The options go straight to
    // runHeadless, so the parser's checks play no part. An empty appDir means the fixture's
    // folder, and a null bench is handed on as it is. The options are taken by value, so a caller
    // can run the same set again.
    int Run(Options o, const std::string& appDir = {}, varnel::sim::Bench* bench = nullptr)
    {
        o.simulate = true;
        // Both streams are emptied first, so after a run they hold that run's text alone. A test
        // that needs the output of two runs has to read the first before it starts the second.
        out.str("");
        err.str("");
        return varnel::cli::runHeadless(o, out, err, appDir.empty() ? dir : appDir, bench);
    }
    // Options for any command, with the model left at its default. It uses nothing of the fixture
    // and is therefore static.
    static Options With(const char* command, std::vector<std::string> faults = {})
    {
        Options o;
        o.headless = command;
        o.simFaults = std::move(faults);
        return o;
    }
    // Options for a single-board test of the RX-40. The tests that need another model start from
    // this and change the model alone.
    static Options Test(std::vector<std::string> faults = {})
    {
        Options o;
        o.headless = "test";
        o.model = "RX-40";
        o.simFaults = std::move(faults);
        return o;
    }
    std::ostringstream out, err;
};

// Compares the whole standard output, so an extra line would fail as surely as a missing one. The
// log must have gained exactly one row, marked PASS.
TEST_F(HeadlessTest, APassingTestPrintsItsThirteenLinesAndLogsItsRow)
{
    EXPECT_EQ(Run(Test()), 0);
    std::vector<std::string> expected;
    for (const char* s : kTestSteps)
        expected.push_back(std::string(s) + "... OK");
    EXPECT_EQ(Lines(out.str()), expected);
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("PASS"), std::string::npos);
    EXPECT_FALSE(FileExists(dir + "default.ini")) << "a headless run leaves the settings alone";
}

struct ExitCase {
    const char* what;
    Options options;
    int code;
    // Dated rows expected in the log of the case's own folder, which starts out empty.
    std::size_t rows;
    const char* lastLine;  // how the last line of standard output starts; nullptr: no line
};

// Goes through the exit codes: 0 when the command succeeded, 1 when the board failed it, 2 when
// the request was refused, and 3 when the station could not carry it out. Cases ending in 2 or 3
// leave no row in the log, and neither does a read, whatever its result.
TEST_F(HeadlessTest, ExitCodesOfEachCommand)
{
    auto with = [](const char* command, std::vector<std::string> faults = {}) {
        Options o;
        o.headless = command;
        o.simFaults = std::move(faults);
        return o;
    };
    Options rx52 = Test();
    rx52.model = "RX-52 HB";
    // Indexes count from 0 and the bench used by default holds one board, so index 1 asks for a
    // board that isn't there.
    Options secondBoard = with("read");
    secondBoard.index = 1;
    // One fault can end differently by command. With eeprom-read-fails a read ends in 1, because
    // reading was the task, while a test ends in 3 after "Initialize test... ERROR", because the
    // board was never checked. With dtr-stuck the last line is that of a figure, which is printed
    // after the steps.
    const ExitCase cases[] = {
        {"DTR stuck", Test({"dtr-stuck"}), 1, 1, "line_dtr_missed 1 exceeds limit 0"},
        {"data cut", Test({"tx-cut"}), 1, 1, "Tx at 115200 Baud... ERROR"},
        {"COM port missing", Test({"com-missing"}), 3, 0, "Initialize test... ERROR"},
        {"COM port held", Test({"com-held"}), 3, 0, "Initialize test... ERROR"},
        {"board held", Test({"board-held"}), 3, 0, "Initialize test... ERROR"},
        {"no board", Test({"no-board"}), 3, 0, nullptr},
        {"a model tested through the bridge", rx52, 2, 0, nullptr},
        {"read", with("read"), 0, 0, "Chip: FT232R"},
        {"read fails", with("read", {"eeprom-read-fails"}), 1, 0, "Reading EEPROM... ERROR"},
        {"read of a held board", with("read", {"board-held"}), 3, 0, "Reading EEPROM... ERROR"},
        {"read of a board not there", secondBoard, 3, 0, nullptr},
        {"program", with("program"), 0, 1, "Serial number: FT"},
        {"test of a board whose EEPROM cannot be read", Test({"eeprom-read-fails"}), 3, 0,
         "Initialize test... ERROR"},
        {"program fails", with("program", {"eeprom-program-fails"}), 1, 1, "Programming EEPROM... ERROR"},
        {"program a held board", with("program", {"board-held"}), 3, 0, "Programming EEPROM... ERROR"},
        {"list", with("list"), 0, 0, nullptr},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A folder for each case, so the row count below is that of one run. The trailing slash is
        // needed because file names are simply appended to the path.
        QTemporaryDir own;
        const std::string at = own.path().toStdString() + "/";
        // The cases share one process, so module data is reset before each one to keep it from
        // starting with what the previous case left.
        resetModuleData();
        EXPECT_EQ(Run(c.options, at), c.code) << err.str();
        const auto lines = Lines(out.str());
        if (c.lastLine) {
            ASSERT_FALSE(lines.empty());
            EXPECT_TRUE(StartsWith(lines.back(), c.lastLine)) << lines.back();
        } else if (c.options.headless != "list") {
            // Without an expected last line, standard output must be empty. A list is the
            // exception: it prints its devices, and their text is checked in a test of its own.
            EXPECT_TRUE(lines.empty()) << out.str();
        }
        // A refusal, or a run the station could not carry out, says why.
        EXPECT_EQ(err.str().empty(), c.code < 2) << err.str();
        EXPECT_EQ(DatedRows(at + "FTDI_TestLog.log").size(), c.rows);
    }
}

// Boards of one model, not yet given serials, and the two channels of an
// FT2232C: each row ends with where the board sits.
TEST_F(HeadlessTest, ListTellsBoardsOfOneModelApartByWhereTheySit)
{
    varnel::sim::Bench bench;
    std::vector<int> ids;
    // Description and serial number are the same on all three boards, which leaves the location as
    // the one text that surely differs between the two of the same chip.
    for (FT_DEVICE chip : {FT_DEVICE_232R, FT_DEVICE_232R, FT_DEVICE_2232C}) {
        varnel::sim::BoardConfig c;
        c.chipType = chip;
        c.eeprom.description = "RX-40 Board";
        c.eeprom.serialNumber = "";
        ids.push_back(bench.Plug(c));
    }
    ASSERT_EQ(Run(With("list"), {}, &bench), 0) << err.str();
    const auto lines = Lines(out.str());
    // One line for the count and one for each board. The two-channel chip appears as a single row,
    // so three boards give four lines.
    ASSERT_EQ(lines.size(), 4u) << out.str();
    EXPECT_EQ(lines[0], "3 USB device(s) found");
    std::set<std::string> places;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& place = bench.Board(ids[i]).location;
        // Rows come in the order the boards were plugged in, and the last two tab-separated fields
        // are the description and the place.
        EXPECT_TRUE(lines[i + 1].ends_with("\tRX-40 Board\t" + place)) << lines[i + 1];
        places.insert(place);
    }
    // A set drops duplicates, so equal sizes prove that no two boards were listed under the same
    // place.
    EXPECT_EQ(places.size(), ids.size());
}

// --teach asks for one board per slot, takes each arrival as that slot's
// place and saves the places; a slot nobody seats a board in ends the run.
TEST_F(HeadlessTest, TeachTakesEachSeatedBoardAsTheNextSlotsPlace)
{
    // A slot entry holds place, COM port and model, and "?" stands for a place not yet taught.
    // Teaching must replace that first field and leave the other two alone.
    testsupport::WriteFile(dir + "default.ini",
                           "[PortSettings]\nComPort=COM1\n[Slots]\nSlot1=?,COM1,RX-40\nSlot2=?,COM2,RX-40\n");
    varnel::sim::Bench bench;
    bench.Plug(varnel::sim::BoardConfig{}, "1-1");  // on the bench before: nobody's
    // The timers fire while the run below is waiting, so the boards arrive in the middle of it.
    // 1-5 comes first and 1-3 second, which shows that slots are filled by order of arrival and
    // not by order of place.
    QTimer::singleShot(300, [&] { bench.Plug(varnel::sim::BoardConfig{}, "1-5"); });
    QTimer::singleShot(600, [&] { bench.Plug(varnel::sim::BoardConfig{}, "1-3"); });
    Options o;
    o.headless = "teach";
    ASSERT_EQ(Run(o, {}, &bench), 0) << err.str();
    const auto lines = Lines(out.str());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Slot 1: 1-5"), lines.end()) << out.str();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Slot 2: 1-3"), lines.end()) << out.str();
    EXPECT_EQ(lines.back(), "Slots taught and saved to " + dir + "default.ini");
    const varnel::TIniFile ini(dir + "default.ini");
    // Read back from disk: "?" has become 1-5 and the port and model are unchanged.
    EXPECT_EQ(ini.ReadString("Slots", "Slot1", ""), "1-5,COM1,RX-40");
    EXPECT_EQ(ini.ReadString("Slots", "Slot2", ""), "1-3,COM2,RX-40");

    // Nobody seats a board: the run ends, saying which slot waited.
    testsupport::WriteFile(dir + "default.ini", "[Slots]\nSlot1=?,COM1,RX-40\n");
    // The three boards from the first part are still plugged in. They were there before this run,
    // so none of them counts as an arrival and the wait of 400 ms runs out.
    o.teachWaitMs = 400;
    EXPECT_EQ(Run(o, {}, &bench), 3);
    EXPECT_NE(err.str().find("no board was seated in slot 1 within 400 ms"), std::string::npos) << err.str();
    // A run that gave up must leave the file as it was, with the slot still untaught.
    EXPECT_EQ(varnel::TIniFile(dir + "default.ini").ReadString("Slots", "Slot1", ""), "?,COM1,RX-40");

    // Without slots there is nothing to teach.
    testsupport::WriteFile(dir + "default.ini", "[PortSettings]\nComPort=COM1\n");
    // Having no slots is a refused request and ends in 2, unlike the wait that ran out, which ends
    // in 3.
    EXPECT_EQ(Run(o, {}, &bench), 2);
    EXPECT_NE(err.str().find("[Slots]"), std::string::npos) << err.str();
}

// Checks the JSON of a failed test against the step names, the board's EEPROM texts and the row in
// the log file.
TEST_F(HeadlessTest, JsonCarriesVerdictStepsBoardAndRow)
{
    Options o = Test({"rx-cut"});
    o.json = true;
    ASSERT_EQ(Run(o), 1);
    QJsonParseError e{};
    // The parser reports an error for text after the end of a document, so NoError also means that
    // nothing else was printed to standard output.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out.str()), &e);
    ASSERT_EQ(e.error, QJsonParseError::NoError) << out.str();
    const QJsonObject j = doc.object();
    EXPECT_EQ(j["command"].toString(), "test");
    EXPECT_EQ(j["verdict"].toString(), "fail");
    EXPECT_EQ(j["exitCode"].toInt(), 1);
    const QJsonArray steps = j["steps"].toArray();
    ASSERT_EQ(steps.size(), 13);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(steps[i]["step"].toString().toStdString(), kTestSteps[i]);
        // With rx-cut the steps at index 10 and 12, both Tx, report ERROR while the Rx steps at 9
        // and 11 stay OK. The failure at 10 doesn't end the test: all thirteen steps are present.
        const bool dataStep = i == 10 || i == 12;  // the exchanges need the cut direction
        EXPECT_EQ(steps[i]["outcome"].toString(), dataStep ? "ERROR" : "OK") << kTestSteps[i];
    }
    const QJsonObject board = j["board"].toObject();
    EXPECT_EQ(board["chip"].toString(), "FT232R");
    EXPECT_EQ(board["manufacturer"].toString(), "FTDI");
    EXPECT_EQ(board["description"].toString(), "USB Serial Converter");
    EXPECT_EQ(board["serialNumber"].toString(), "FT000001");
    EXPECT_EQ(board["vid"].toString(), "0403");
    EXPECT_EQ(board["pid"].toString(), "6001");
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    // The row in the JSON has to be the very text written to the log, so a caller can find one by
    // the other.
    EXPECT_EQ(j["logRow"].toString().toStdString(), rows[0]);
    EXPECT_EQ(j["logFile"].toString().toStdString(), dir + "FTDI_TestLog.log");
}

// Looks at the measured figures in three situations: one figure over its limit, a board that
// passes, and a test that never started.
TEST_F(HeadlessTest, JsonCarriesTheFiguresOfATest)
{
    Options skewed = Test({"baud-skew"});
    skewed.json = true;
    ASSERT_EQ(Run(skewed), 1);
    QJsonObject j = OneObject(out.str());
    QJsonObject figures = j["figures"].toObject();
    const QJsonObject deviation = figures["baud_115200_deviation"].toObject();
    // The skewed rate measures about 2.5 %, anywhere from 2.45 to 2.55. That is above the limit of
    // 2, so the figure fails and the run ends in 1.
    EXPECT_NEAR(deviation["value"].toDouble(), 2.5, 0.05);
    EXPECT_EQ(deviation["unit"].toString(), "%");
    EXPECT_EQ(deviation["limit"].toDouble(), 2);
    EXPECT_EQ(deviation["band"].toDouble(), 1);
    EXPECT_EQ(deviation["outcome"].toString(), "fail");
    const QJsonObject latency = figures["latency_timer"].toObject();
    EXPECT_EQ(latency["value"].toDouble(), 16);
    // A figure without a limit is there for information. Its limit and band are null rather than
    // 0, which would read as a real limit.
    EXPECT_TRUE(latency["limit"].isNull());
    EXPECT_TRUE(latency["band"].isNull());
    EXPECT_EQ(latency["outcome"].toString(), "info");
    EXPECT_TRUE(j["lines"].toArray().contains("baud_115200_deviation 2.5 % exceeds limit 2 %"));
    EXPECT_EQ(j["steps"].toArray().size(), 13);  // a figure's line is no step

    resetModuleData();
    Options good = Test();
    good.json = true;
    ASSERT_EQ(Run(good), 0);
    figures = OneObject(out.str())["figures"].toObject();
    // Makes sure there is something to go through, since the loop below would also pass on an
    // empty object.
    EXPECT_GT(figures.size(), 20);
    for (auto it = figures.begin(); it != figures.end(); ++it) {
        const QString outcome = it.value().toObject()["outcome"].toString();
        EXPECT_TRUE(outcome == "ok" || outcome == "info") << it.key().toStdString();
    }

    // A test the station could not run measured nothing.
    resetModuleData();
    Options missing = Test({"com-missing"});
    missing.json = true;
    ASSERT_EQ(Run(missing), 3);
    j = OneObject(out.str());
    // The key must be present and hold an object. The emptiness check alone would also pass if the
    // key were missing.
    EXPECT_TRUE(j["figures"].isObject());
    EXPECT_TRUE(j["figures"].toObject().isEmpty());
}

// Programming gives the board a new serial number and needs the ledger for it. If the ledger can't
// be opened the run ends in 3 with verdict "error", and no log file is created.
TEST_F(HeadlessTest, AProgrammingWithoutASerialLedgerIsAStationFault)
{
    QTemporaryDir own;
    const std::string at = own.path().toStdString() + "/";
    // A folder where the store file should be: no ledger can be opened.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(at + "varnel-results.sqlite")));
    resetModuleData();
    Options o = With("program");
    o.json = true;
    EXPECT_EQ(Run(o, at), 3) << err.str();
    const QJsonObject j = OneObject(out.str());
    EXPECT_EQ(j["verdict"].toString(), "error");
    EXPECT_TRUE(StartsWith(j["message"].toString().toStdString(), "Serial ledger not writable: "))
        << j["message"].toString().toStdString();
    EXPECT_TRUE(j["logRow"].isNull());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(at + "FTDI_TestLog.log")));
}

// A panel run of eight simulated slots: one JSON object per slot and line,
// each under its own slot, port and board, one run group, and the exit code
// of the worst slot.
TEST_F(HeadlessTest, SlotsPrintOneObjectPerSlotAndExitWithTheWorst)
{
    // The "@3" ties the fault to slot 3, so the other seven slots have to pass beside it.
    Options o = With("test", {"dtr-open@3"});
    o.slotList = {1, 2, 3, 4, 5, 6, 7, 8};
    o.json = true;
    // Seven slots end in 0 and one in 1, and the worst of them becomes the exit code.
    EXPECT_EQ(Run(o), 1);
    std::istringstream lines(out.str());
    std::vector<QJsonObject> objects;
    // Each line is parsed by itself, because the output as a whole is a series of objects and not
    // one JSON document.
    for (std::string line; std::getline(lines, line);)
        objects.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(line)).object());
    ASSERT_EQ(objects.size(), 8u) << out.str();
    std::set<QString> serials;
    for (int k = 1; k <= 8; ++k) {
        // Objects come in slot order, so slot k is at position k - 1.
        const QJsonObject& j = objects[static_cast<std::size_t>(k - 1)];
        SCOPED_TRACE(k);
        EXPECT_EQ(j["slot"].toInt(), k);
        EXPECT_EQ(j["port"].toString().toStdString(), "COM" + std::to_string(k));
        EXPECT_EQ(j["verdict"].toString().toStdString(), k == 3 ? "fail" : "pass");
        EXPECT_EQ(j["runGroup"], objects[0]["runGroup"]);
        EXPECT_EQ(j["board"].toObject()["serialNumber"], j["serialNumber"]);
        serials.insert(j["serialNumber"].toString());
        // A slot's list has twelve steps, one fewer than the thirteen of a single-board test.
        EXPECT_EQ(j["steps"].toArray().size(), 12);
    }
    // Eight different serial numbers show that no board was tested under two slots.
    EXPECT_EQ(serials.size(), 8u);
    // The comparison in the loop would also hold if the group were missing from all objects, so it
    // is checked here for being filled.
    EXPECT_FALSE(objects[0]["runGroup"].toString().isEmpty());
    EXPECT_EQ(objects[2]["steps"].toArray()[0].toObject()["outcome"].toString().toStdString(), "ERROR");

    // Without --json: a line per slot and the summary; every slot passing gives 0.
    Options plain = With("test");
    plain.slotList = {1, 2};
    EXPECT_EQ(Run(plain), 0) << err.str();
    EXPECT_NE(out.str().find("Slot 2 (COM2, "), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("2 tested, 2 passed, 0 failed\n"), std::string::npos) << out.str();
}

TEST_F(HeadlessTest, ReadPrintsTheDecodedFieldsAfterItsLine)
{
    ASSERT_EQ(Run(With("read")), 0) << err.str();
    // Compares the complete output, which fixes the order of the fields as well. The chip comes
    // last, and the exit code table relies on that for its last line.
    EXPECT_EQ(Lines(out.str()),
              (std::vector<std::string>{"Reading EEPROM... OK", "Manufacturer: FTDI", "Manufacturer ID: FT",
                                        "Description: USB Serial Converter", "Serial number: FT000001",
                                        "VID: 0403", "PID: 6001", "Chip: FT232R"}));
}

struct JsonCase {
    const char* what;
    Options options;
    // Expected twice: as the value returned by the run and as "exitCode" in the object.
    int code;
    const char* verdict;
    const char* message;  // how the message starts
};

// Holds the JSON to one shape for success, failure, refusal and station fault. It also ties the
// verdict to the exit code: 0 is "pass", 1 is "fail" or "counterfeit-suspect", and 2 and 3 are
// both "error".
TEST_F(HeadlessTest, WithJsonEveryExitPrintsOneObject)
{
    Options rx52 = Test();
    rx52.model = "RX-52 HB";
    Options far = With("read");
    far.index = 4;
    Options noProfile = With("program");
    noProfile.profile = dir + "none.ini";
    // The two clones end in 1 like a failed programming but get a verdict of their own, because
    // their EEPROM differs after the reset. A list with a held board still reports the one device
    // it found, yet ends in 3.
    const JsonCase cases[] = {
        {"test passes", Test(), 0, "pass", "Test passed"},
        {"test fails", Test({"dtr-open"}), 1, "fail", "Test failed"},
        {"test, COM port missing", Test({"com-missing"}), 3, "error", "Test not run: COM1 could not be opened"},
        {"test, COM port held", Test({"com-held"}), 3, "error", "Test not run: COM1 could not be opened"},
        {"test, board held", Test({"board-held"}), 3, "error", "Test not run: the board could not be opened"},
        {"test, EEPROM unreadable", Test({"eeprom-read-fails"}), 3, "error",
         "Test not run: the board's EEPROM could not be read"},
        {"test of a model not tested here", rx52, 2, "error", "the model RX-52 HB is not tested"},
        {"read", With("read"), 0, "pass", "EEPROM read"},
        {"read fails", With("read", {"eeprom-read-fails"}), 1, "fail", "the board's EEPROM could not be read"},
        {"read of a held board", With("read", {"board-held"}), 3, "error", "the board at index 0 could not be opened"},
        {"read of a board not there", far, 3, "error", "no device at index 4 (1 found)"},
        {"program", With("program"), 0, "pass", "programmed serial number FT"},
        {"program fails", With("program", {"eeprom-program-fails"}), 1, "fail", "Programming EEPROM... ERROR"},
        {"program a clone that forgets", With("program", {"clone-forgets"}), 1, "counterfeit-suspect",
         "Programming EEPROM... ERROR: EEPROM differs after reset: "},
        {"program a clone with a cache", With("program", {"clone-cache"}), 1, "counterfeit-suspect",
         "Programming EEPROM... ERROR: EEPROM differs after reset: "},
        {"program a held board", With("program", {"board-held"}), 3, "error",
         "the board at index 0 could not be opened"},
        {"program a profile that is not there", noProfile, 2, "error", "profile "},
        {"list", With("list"), 0, "pass", "1 USB device(s) found"},
        {"list of a held board", With("list", {"board-held"}), 3, "error", "1 USB device(s) found"},
    };
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir own;
        const std::string at = own.path().toStdString() + "/";
        resetModuleData();
        // A copy, since the table is const and the JSON switch is set here for all cases at once.
        Options o = c.options;
        o.json = true;
        EXPECT_EQ(Run(o, at), c.code) << err.str();
        const QJsonObject j = OneObject(out.str());
        EXPECT_EQ(j["command"].toString().toStdString(), o.headless);
        EXPECT_EQ(j["verdict"].toString().toStdString(), c.verdict);
        // The default of -1 keeps a missing exitCode from being taken for 0 in the cases that
        // pass.
        EXPECT_EQ(j["exitCode"].toInt(-1), c.code);
        EXPECT_TRUE(StartsWith(j["message"].toString().toStdString(), c.message)) << j["message"].toString().toStdString();
        EXPECT_TRUE(j["lines"].isArray());
        EXPECT_EQ(err.str().empty(), c.code < 2) << err.str();
        // The hint to the help text belongs to refused requests, where the command line or a file
        // named in it has to change.
        if (c.code == 2) {
            EXPECT_NE(err.str().find("Try 'varnel-station --help'."), std::string::npos) << err.str();
        }
        if (o.headless == "list") {
            EXPECT_EQ(j["devices"].toArray().size(), 1);
        } else if (c.code != 2) {
            const QJsonObject board = j["board"].toObject();
            // The index is the one asked for, even when no board is there: the case of index 4
            // still reports 4. The default of -1 tells a missing index from index 0.
            EXPECT_EQ(board["index"].toInt(-1), o.index);
            EXPECT_TRUE(board.contains("location"));
            // A board is named only by what was read from it.
            const bool named = c.code == 0 || (c.code == 1 && o.headless != "read");
            // For example, a failed test has code 1 and names its board, since the EEPROM was read
            // before the checks. A failed read also has code 1 but got no texts, and a run ending
            // in 3 names none either.
            EXPECT_EQ(board["serialNumber"].isString(), named);
        }
    }
}

// Follows a station fault into all the places it can show up: standard error, the JSON, the log
// and the results store. The log stays without a row, while the store keeps a record with verdict
// ERROR.
TEST_F(HeadlessTest, AStationFaultIsAnErrorStoredAsSuchNotAFailedBoard)
{
    struct Case {
        const char* fault;
        const char* reason;  // on standard error
    };
    const Case cases[] = {
        {"com-missing", "COM1 (\\\\.\\COM1 on the simulated bench) could not be opened: it does not exist"},
        {"com-held", "COM1 (\\\\.\\COM1 on the simulated bench) could not be opened: another program holds it"},
        {"eeprom-read-fails", "Test not run: the board's EEPROM could not be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        QTemporaryDir own;
        const std::string at = own.path().toStdString() + "/";
        resetModuleData();
        Options o = Test({c.fault});
        o.json = true;
        EXPECT_EQ(Run(o, at), 3);
        // The whole of standard error is one line with the program's name in front. For a port the
        // reason tells a missing one from one that is held.
        EXPECT_EQ(err.str(), std::string("varnel-station: ") + c.reason + "\n");
        const QJsonObject j = OneObject(out.str());
        EXPECT_EQ(j["verdict"].toString(), "error");
        EXPECT_TRUE(j["logRow"].isNull());
        EXPECT_EQ(j["steps"].toArray().size(), 1) << "no check ran";
        EXPECT_TRUE(DatedRows(at + "FTDI_TestLog.log").empty());

        const auto records = StoredRecords(at);
        // Stops the test here if the record is missing, because the lines below index into the
        // list.
        ASSERT_EQ(records.size(), 1);
        EXPECT_EQ(records[0].kind, "test");
        EXPECT_EQ(records[0].verdict, "ERROR");
        EXPECT_EQ(records[0].comPort, "COM1");
        EXPECT_EQ(records[0].serial, "") << "no board named by another's texts";
        EXPECT_EQ(records[0].logRow, "");
    }
}

// Runs a test on index 1 and a programming on index 2, and expects the JSON to describe those
// boards and not the first one listed.
TEST_F(HeadlessTest, JsonNamesTheBoardTheOperationUsedAmongSeveral)
{
    // Four boards; the one in the fixture is neither the first nor the last listed.
    varnel::sim::Bench bench;
    const struct {
        FT_DEVICE chip;
        const char* serial;
        WORD vid, pid;
    } boards[] = {{FT_DEVICE_232R, "FTAAAAA1", 0x0403, 0x6001},
                  {FT_DEVICE_2232C, "FTBBBBB2", 0x1234, 0x5678},
                  {FT_DEVICE_BM, "FTCCCCC3", 0x0403, 0x6001},
                  {FT_DEVICE_232R, "FTDDDDD4", 0x0403, 0x6001}};
    int ids[4];
    for (int i = 0; i < 4; ++i) {
        varnel::sim::BoardConfig config;
        config.chipType = boards[i].chip;
        config.eeprom.serialNumber = boards[i].serial;
        config.eeprom.data.VendorId = boards[i].vid;
        config.eeprom.data.ProductId = boards[i].pid;
        ids[i] = bench.Plug(config);
    }
    // The fixture gets the second board alone, which also carries a vendor and product ID of its
    // own, so its details can't be confused with those of another board.
    bench.PlaceInFixture(ids[1], 1);

    Options o = Test();
    o.index = 1;
    o.json = true;
    ASSERT_EQ(Run(o, dir, &bench), 0) << err.str() << out.str();
    QJsonObject board = OneObject(out.str())["board"].toObject();
    EXPECT_EQ(board["index"].toInt(), 1);
    EXPECT_EQ(board["serialNumber"].toString(), "FTBBBBB2");
    EXPECT_EQ(board["chip"].toString(), "FT2232C");
    // IDs are given as four hexadecimal digits, so 0x1234 appears as "1234".
    EXPECT_EQ(board["vid"].toString(), "1234");
    EXPECT_EQ(board["pid"].toString(), "5678");
    EXPECT_EQ(board["location"].toString().toStdString(), bench.Board(ids[1]).location) << "where it sits on the bus";

    o = With("program");
    o.index = 2;
    o.json = true;
    resetModuleData();
    ASSERT_EQ(Run(o, dir, &bench), 0) << err.str();
    board = OneObject(out.str())["board"].toObject();
    EXPECT_EQ(board["index"].toInt(), 2);
    EXPECT_EQ(board["chip"].toString(), "FT232BM");
    // Programming replaces the serial number the board was plugged in with, so the expected value
    // is read from the simulated EEPROM after the run.
    EXPECT_EQ(board["serialNumber"].toString().toStdString(), bench.Board(ids[2]).config.eeprom.serialNumber);
}

// Does the same test and programming once through the window and once headless, then compares the
// log rows past the parts that depend on the time.
TEST_F(HeadlessTest, TheRowsAreTheWindowsRows)
{
    // The window: the same bench, the operator choosing RX-40 and clicking.
    std::vector<std::string> windowRows;
    {
        varnel::sim::Bench bench;
        const int board = bench.Plug();
        bench.PlaceInFixture(board, 1);
        // The same fault that the headless run below asks for by the name "byte-changed", so both
        // tests fail in the same way.
        bench.Fixture().changeByteAt = 5;
        bench.Install();
        TSDIAppForm& f = MakeForm();
        f.RX401Click(f.RX401);
        f.ProgramBitBtnClick(f.ProgramBitBtn);
        // The click only starts the operation. Waiting here lets it finish before the next one is
        // started and before the log is read.
        f.waitForSlot();
        f.CheckBox2->setChecked(true);
        f.writeClick(f.write);
        f.waitForSlot();
        windowRows = DatedRows(dir + "FTDI_TestLog.log");
        // The form belongs to the fixture and would outlive this block, while the bench is local
        // to it. Destroying the form first keeps it from outliving the bench it works on.
        form.reset();
    }
    ASSERT_EQ(windowRows.size(), 2u);

    QTemporaryDir other;
    const std::string at = other.path().toStdString() + "/";
    resetModuleData();
    EXPECT_EQ(Run(Test({"byte-changed"}), at), 1);
    Options program;
    program.headless = "program";
    resetModuleData();
    EXPECT_EQ(Run(program, at), 0);
    const auto rows = DatedRows(at + "FTDI_TestLog.log");
    ASSERT_EQ(rows.size(), 2u);
    // The first 20 characters of a row hold its date and time. The length of the rows is taken for
    // granted, as substr throws if a row is shorter than that.
    EXPECT_EQ(rows[0].substr(20), windowRows[0].substr(20)) << "the date apart";
    // A programming's serial number is made of the time of day as well.
    EXPECT_EQ(rows[1].substr(30), windowRows[1].substr(30));
    EXPECT_EQ(rows[1].substr(20, 2), "FT");
}

// The texts must come from the named profile and not from the defaults: the maker is Acme, and the
// serial number starts with the profile's "AC" instead of "FT".
TEST_F(HeadlessTest, ProgramsTheProfileGiven)
{
    WriteFile(dir + "other.ini", "[FTDI]\nManufacturerString=Acme\nManufacturerID=AC\nProductDescription=Probe\n");
    Options o;
    o.headless = "program";
    o.profile = dir + "other.ini";
    o.json = true;
    ASSERT_EQ(Run(o), 0) << err.str();
    const QJsonObject j = QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).object();
    EXPECT_EQ(j["board"]["manufacturer"].toString(), "Acme");
    EXPECT_TRUE(j["board"]["serialNumber"].toString().startsWith("AC"));
    const auto rows = LogRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find("Acme"), std::string::npos);

    // A profile that can't be found is a refused request, hence 2 and not 3.
    o.profile = dir + "missing.ini";
    EXPECT_EQ(Run(o), 2);
}

// Each kind of unusable profile must be refused with its own reason before the board is touched,
// leaving neither a log file nor a stored record.
TEST_F(HeadlessTest, AProfileThatIsNoProfileProgramsNothing)
{
    const std::string big = dir + "big.ini", locked = dir + "locked.ini";
    // The comment line alone has 1,048,576 filler characters, so with the lines before it the file
    // is just over 1 MiB. Its content is otherwise a valid profile, which leaves the size as the
    // reason for the refusal.
    WriteFile(big, "[FTDI]\nManufacturerString=Acme\n;" + std::string(1 << 20, 'x') + "\n");
    WriteFile(locked, "[FTDI]\nManufacturerString=Acme\n");
    ::chmod(locked.c_str(), 0);
    // Removing all permissions doesn't stop a superuser from reading. Asking for access shows
    // whether the case can be tried under the current user.
    const bool rootReads = ::access(locked.c_str(), R_OK) == 0;
    WriteFile(dir + "empty.ini", "");
    WriteFile(dir + "misspelt.ini", "[FTID]\nManufacturerString=Acme\n");
    // The misspelt file has the right key under the wrong section name and is still refused, and
    // the last entry names the folder itself.
    const std::pair<std::string, const char*> cases[] = {
        {dir + "missing.ini", "no such file"},
        {locked, "cannot be read"},
        {big, "larger than 1 MiB"},
        {dir + "empty.ini", "empty"},
        {dir + "misspelt.ini", "no [FTDI] section"},
        {dir, "not a regular file"},
    };
    for (const auto& [file, why] : cases) {
        SCOPED_TRACE(file);
        if (file == locked && rootReads)
            continue;  // this user reads any file
        resetModuleData();
        Options o = With("program");
        o.profile = file;
        EXPECT_EQ(Run(o), 2);
        EXPECT_EQ(out.str(), "") << "nothing programmed";
        // Compares the full text, so the path, the reason and the hint to the help are all fixed.
        EXPECT_EQ(err.str(), "varnel-station: profile " + file + " not loaded: " + why +
                                 "\nTry 'varnel-station --help'.\n");
        EXPECT_FALSE(FileExists(dir + "FTDI_TestLog.log"));
        EXPECT_TRUE(StoredRecords(dir).isEmpty());
    }
}

}  // namespace
