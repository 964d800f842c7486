// Labels on their way to a ZPL printer (a listener of the test's own): once
// per good board from the window, none for a failed one, waiting through an
// outage and each arriving exactly once, also across a restart.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSqlQuery>
#include <QTableView>
#include <QTemporaryDir>

#include "label/labelspooler.h"
#include "label/passtoken.h"
#include "label/zpl_listener.h"
#include "results/labelspool.h"
#include "results/store.h"
#include "results_station.h"

using namespace varnel::label;
using labeltest::UnusedPort;
using labeltest::ZplListener;

namespace {

struct Heard {
    QString serial;
    LabelEvent event;
    QString reason;
};

// Every event of a spooler, in order.
struct Events {
    explicit Events(LabelSpooler& s)
    {
        QObject::connect(&s, &LabelSpooler::labelEvent, [this](const QString& serial, LabelEvent e, const QString& why) {
            heard.push_back({serial, e, why});
        });
    }
    int Count(LabelEvent e) const
    {
        return static_cast<int>(std::count_if(heard.begin(), heard.end(), [e](const Heard& h) { return h.event == e; }));
    }
    bool WaitFor(LabelEvent e, int n, int ms = 10000)
    {
        return varnel::results::testing::RunUntil([&] { return Count(e) >= n; }, ms);
    }
    std::vector<Heard> heard;
};

LabelTemplate ZplTemplate(int port)
{
    LabelTemplate t;
    t.widthMm = 60;
    t.heightMm = 30;
    t.dpmm = 8;
    t.moduleDots = 4;
    t.fields = {Field::Serial, Field::Model};
    t.printer.kind = PrinterTarget::Kind::Zpl;
    t.printer.host = "127.0.0.1";
    t.printer.port = port;
    return t;
}

LabelContent Board(const QString& serial)
{
    LabelContent c;
    c.serial = serial;
    c.model = "RX-40";
    c.verdict = "PASS";
    c.passedUtc = QDateTime(QDate(2026, 12, 18), QTime(5, 30), Qt::UTC);
    return c;
}

// How many jobs hold each serial in a text field.
int JobsFor(const std::vector<std::string>& jobs, const std::string& serial)
{
    return static_cast<int>(std::count_if(jobs.begin(), jobs.end(), [&](const std::string& j) {
        return j.find("^FD" + serial + "^FS") != std::string::npos;
    }));
}

class LabelSpoolTest : public ::testing::Test {
protected:
    QString Store() const { return QDir(dir.path()).filePath(QString::fromLatin1(ResultStore::kFileName)); }
    std::unique_ptr<LabelSpooler> Spooler()
    {
        return std::make_unique<LabelSpooler>(Store(), dir.path(), LabelSpooler::Backoff{50, 200});
    }
    // A settled look at the listener: nothing more arrives within a while.
    static std::vector<std::string> SettledJobs(ZplListener& l)
    {
        l.WaitForJobs(1000, 600);
        return l.Jobs();
    }
    QTemporaryDir dir;
};

TEST_F(LabelSpoolTest, LabelsWaitThroughAnOutageAndEachArrivesOnceAlsoAfterARestart)
{
    const int port = UnusedPort();
    auto spooler = Spooler();
    Events events(*spooler);
    for (const char* serial : {"VSA00001", "VSA00002", "VSA00003"})
        spooler->Submit(ZplTemplate(port), Board(serial), false);
    ASSERT_TRUE(events.WaitFor(LabelEvent::Waiting, 3));
    ASSERT_TRUE(varnel::results::testing::RunUntil([&] { return spooler->Waiting() == 3; }, 5000));
    EXPECT_EQ(LabelsWaitingText(spooler->Waiting()), "3 labels waiting");
    EXPECT_TRUE(events.heard.front().reason.startsWith(QStringLiteral("127.0.0.1:%1").arg(port)))
        << events.heard.front().reason.toStdString();

    {
        ZplListener printer(port);  // the printer is back
        ASSERT_TRUE(printer.Ok());
        ASSERT_TRUE(events.WaitFor(LabelEvent::Printed, 3));
        const std::vector<std::string> jobs = SettledJobs(printer);
        ASSERT_EQ(jobs.size(), 3u);
        for (const std::string serial : {"VSA00001", "VSA00002", "VSA00003"})
            EXPECT_EQ(JobsFor(jobs, serial), 1) << serial;
        for (const std::string& job : jobs) {
            EXPECT_EQ(job.rfind("^XA", 0), 0u);
            EXPECT_EQ(job.substr(job.size() - 4), "^XZ\n");
        }
        EXPECT_EQ(spooler->Waiting(), 0);

        // A second PASS of a board with its label queues nothing; a reprint does.
        spooler->Submit(ZplTemplate(port), Board("VSA00002"), false);
        ASSERT_TRUE(events.WaitFor(LabelEvent::AlreadyPrinted, 1));
        spooler->Submit(ZplTemplate(port), Board("VSA00002"), true);
        ASSERT_TRUE(events.WaitFor(LabelEvent::Printed, 4));
        EXPECT_EQ(JobsFor(SettledJobs(printer), "VSA00002"), 2);

        // A restart finds nothing left to send.
        spooler.reset();
        spooler = Spooler();
        EXPECT_EQ(SettledJobs(printer).size(), 4u);
    }
    spooler.reset();

    ResultStore store(dir.path());
    varnel::results::LabelSpool spool(store.Database());
    EXPECT_EQ(spool.PrintCount("VSA00001"), 1);
    EXPECT_EQ(spool.PrintCount("VSA00002"), 2);
    EXPECT_EQ(spool.ReprintCount("VSA00002"), 1);
    EXPECT_EQ(spool.ReprintCount("VSA00001"), 0);
    EXPECT_EQ(spool.CountWaiting(), 0);
}

// A label that was being sent when the station stopped may be on the printer:
// the next start says so and does not send it again.
TEST_F(LabelSpoolTest, ALabelCutOffMidSendIsNeverSentTwice)
{
    ZplListener printer;
    {
        ResultStore store(dir.path());
        ASSERT_TRUE(store.Open());
        varnel::results::LabelSpool spool(store.Database());
        ASSERT_TRUE(spool.EnsureTables(nullptr));
        varnel::results::LabelJob job;
        job.serial = "VSB00001";
        job.printer = ZplTemplate(printer.Port()).printer.Text();
        job.data = "^XA^FDVSB00001^FS^XZ\n";
        ASSERT_EQ(spool.Enqueue(job, "2026-12-18T05:30:00.000Z", nullptr), varnel::results::LabelQueued::Queued);
        ASSERT_TRUE(spool.MarkSending(job.id));  // and then the station died
    }
    auto spooler = Spooler();
    Events events(*spooler);
    ASSERT_TRUE(events.WaitFor(LabelEvent::Unconfirmed, 1));
    EXPECT_EQ(events.heard.front().serial, "VSB00001");
    EXPECT_EQ(LabelEventLine("VSB00001", LabelEvent::Unconfirmed, events.heard.front().reason),
              "Label VSB00001 may not have printed (the station stopped while it was being sent): reprint it from "
              "Results if it is missing");
    EXPECT_TRUE(SettledJobs(printer).empty());
    EXPECT_EQ(spooler->Waiting(), 0);
}

TEST_F(LabelSpoolTest, AStoreThatCannotHoldTheSpoolGivesTheReasonNotALabel)
{
    ASSERT_TRUE(QDir().mkpath(Store()));  // a folder where the store would be
    ZplListener printer;
    auto spooler = Spooler();
    Events events(*spooler);
    spooler->Submit(ZplTemplate(printer.Port()), Board("VSC00001"), false);
    ASSERT_TRUE(events.WaitFor(LabelEvent::Failed, 1));
    EXPECT_TRUE(events.heard.front().reason.startsWith("the results store is not open: "))
        << events.heard.front().reason.toStdString();
    EXPECT_TRUE(SettledJobs(printer).empty());
}

// The window: a PASS prints its board's label, a FAIL none, a board prints once
// however often it passes, and "Reprint label" in the results view prints it again.
class StationLabelTest : public ResultsStationTest {
protected:
    void WriteSettings(int port)
    {
        testsupport::WriteFile(dir + "default.ini",
                               kSettings + "\r\n[Label]\r\nWidth=60\r\nHeight=30\r\nDpmm=8\r\nModule=4\r\n"
                                           "Fields=serial,model,verdict\r\nPrinter=zpl://127.0.0.1:" +
                                   std::to_string(port) + "\r\n");
    }
    // "Reprint label" clicked in the results view for a serial searched for.
    ResultsView* ReprintFromView(const std::string& serial)
    {
        form->Results1Click(nullptr);
        ResultsView* view = form->results()->view;
        if (view) {
            view->search->setText(QString::fromStdString(serial));
            view->list->clearSelection();
            view->reprintLabel->click();
        }
        return view;
    }
    bool MemoHas(const std::string& line) const
    {
        const auto lines = MemoLines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(StationLabelTest, OneLabelPerGoodBoardNoneForAFailedOne)
{
    ZplListener printer;
    WriteSettings(printer.Port());
    Start();
    const std::string serial = DeviceSerial();
    Test();
    ASSERT_EQ(form->Panel1->text(), "Test passed");
    ASSERT_TRUE(printer.WaitForJobs(1, 10000));
    ASSERT_TRUE(WaitFor([&] { return MemoHas("Label " + serial + " printed: zpl://127.0.0.1:" + std::to_string(printer.Port())); }, 5000));
    std::vector<std::string> jobs = printer.Jobs();
    EXPECT_EQ(JobsFor(jobs, serial), 1) << jobs.front();
    // The symbol holds the serial and a token the station's key verifies.
    const std::size_t at = jobs.front().find("^FH^FDS:");
    ASSERT_NE(at, std::string::npos);
    const std::string payload = jobs.front().substr(at + 6, jobs.front().find("^FS", at) - at - 6);
    const std::optional<QByteArray> key = LoadStationKey(QString::fromStdString(dir), nullptr);
    ASSERT_TRUE(key);
    EXPECT_TRUE(VerifyPayload(QString::fromStdString(payload), *key)) << payload;
    EXPECT_TRUE(QString::fromStdString(payload).startsWith(QString::fromStdString("S:" + serial + "|M:RX-40|T:200905210905|H:")))
        << payload;

    bench.Fixture().links[static_cast<int>(Link::DeviceRtsToPortCts)] = LinkFault::Open;
    Test();
    ASSERT_EQ(form->Panel1->text(), "Test failed");
    bench.Fixture().links[static_cast<int>(Link::DeviceRtsToPortCts)] = LinkFault::None;
    Test();  // the same board passes again: it has its label
    ASSERT_EQ(form->Panel1->text(), "Test passed");
    EXPECT_EQ(printer.WaitForJobs(2, 800), false) << "no label for the FAIL, none twice";

    // Programming gives the board a new serial, and a PASS with it a label of its own.
    Program();
    const std::string programmed = DeviceSerial();
    ASSERT_NE(programmed, serial);
    ASSERT_TRUE(printer.WaitForJobs(2, 10000));
    EXPECT_EQ(JobsFor(printer.Jobs(), programmed), 1);

    // "Reprint label" for the serial searched for in the results view.
    ResultsView* view = ReprintFromView(serial);
    ASSERT_TRUE(view);
    ASSERT_TRUE(printer.WaitForJobs(3, 10000));
    EXPECT_EQ(JobsFor(printer.Jobs(), serial), 2);
    EXPECT_EQ(view->message->text().toStdString(), "Label of " + serial + " queued");
    ResultStore store(QString::fromStdString(dir));
    EXPECT_EQ(varnel::results::LabelSpool(store.Database()).ReprintCount(QString::fromStdString(serial)), 1);
}

// A board whose programming failed keeps the serial it was given; a fixture
// test it passes afterwards does not make it a good board, and neither does a
// reprint.
TEST_F(StationLabelTest, ABoardWhoseProgrammingFailedGetsNoLabelFromALaterPass)
{
    ZplListener printer;
    WriteSettings(printer.Port());
    bench.EditFaults(board, [](varnel::sim::BoardFaults& f) { f.parityIgnored = true; });
    Start();
    Program();
    ASSERT_EQ(form->Panel1->text(), "Programming failed");
    const std::string serial = DeviceSerial();
    Test();
    ASSERT_EQ(form->Panel1->text(), "Test passed");
    const std::string refused = "Label " + serial + " not printed: the last programming of " + serial + " ended FAIL";
    ASSERT_TRUE(WaitFor([&] { return MemoHas(refused); }, 5000)) << form->Memo1->toPlainText().toStdString();

    // The look-up runs on the spooler's thread; its answer reaches the view.
    ResultsView* view = ReprintFromView(serial);
    ASSERT_TRUE(view);
    const QString notPrinted = QString::fromStdString("Label of " + serial + " not printed: the last programming of " +
                                                      serial + " ended FAIL");
    EXPECT_TRUE(WaitFor([&] { return view->message->text() == notPrinted; }, 5000))
        << view->message->text().toStdString();
    EXPECT_EQ(printer.WaitForJobs(1, 800), false);
}

TEST_F(StationLabelTest, TheStatusBarCountsLabelsWaitingForAnUnreachablePrinter)
{
    const int port = UnusedPort();
    WriteSettings(port);
    Start();
    Test();
    ASSERT_EQ(form->Panel1->text(), "Test passed");
    QLabel* status = form->results()->StatusLabel();
    ASSERT_TRUE(WaitFor([&] { return status->text().contains("1 label waiting"); }, 10000)) << status->text().toStdString();
    EXPECT_TRUE(status->isVisible() || !form->isVisible());

    // The printer comes back while the station runs: the label goes, once.
    ZplListener printer(port);
    ASSERT_TRUE(printer.WaitForJobs(1, 10000));
    ASSERT_TRUE(WaitFor([&] { return !status->text().contains("waiting"); }, 5000)) << status->text().toStdString();
    EXPECT_EQ(printer.WaitForJobs(2, 600), false);
}

TEST_F(StationLabelTest, ABadLabelSectionIsSaidNotPrinted)
{
    ZplListener printer;
    testsupport::WriteFile(dir + "default.ini", kSettings + "\r\n[Label]\r\nWidth=60\r\nHeight=30\r\nDpmm=8\r\n"
                                                            "Printer=zpl://127.0.0.1:" + std::to_string(printer.Port()) + "\r\n");
    Start();
    const std::string serial = DeviceSerial();
    Test();
    ASSERT_EQ(form->Panel1->text(), "Test passed");
    EXPECT_TRUE(MemoHas("Label " + serial + " not printed: Label: Module: missing (the symbol's module in dots, or in mm as 0.5mm)"))
        << form->Memo1->toPlainText().toStdString();
    EXPECT_EQ(printer.WaitForJobs(1, 600), false);
}

}  // namespace
