// Headless labels: --label after a PASS of test or program, and the label
// command that prints a passed board's label again, into a PNG folder a
// decoder reads back.
#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include <QDir>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>

#include <sstream>

#include "cli/options.h"
#include "cli/station.h"
#include "label/passtoken.h"
#include "label/zpl_listener.h"
#include "support.h"

using varnel::cli::Options;
using varnel::cli::parseCommandLine;

namespace {

// Checks which options may go together before anything runs.
TEST(LabelCommandLine, WhereSerialAndLabelGo)
{
    struct Case {
        std::vector<const char*> args;
        const char* error;  // nullptr: understood
    };
    // The expected text need only be part of the message. A serial of blanks counts as missing,
    // and --label is refused for the label command itself, since it belongs to test and program.
    const Case cases[] = {
        {{"--headless", "label", "--serial", "VSKJZL8J"}, nullptr},
        {{"--headless", "label", "--serial", "VSKJZL8J", "--json"}, nullptr},
        {{"--headless", "test", "--label"}, nullptr},
        {{"--headless", "program", "--label"}, nullptr},
        {{"--headless", "label"}, "label wants --serial S"},
        {{"--headless", "label", "--serial", " "}, "label wants --serial S"},
        {{"--headless", "label", "--serial", "X", "--index", "1"}, "--index does not go with label"},
        {{"--headless", "read", "--serial", "X"}, "--serial goes with label only"},
        {{"--headless", "read", "--label"}, "--label goes with test and program only"},
        {{"--headless", "label", "--serial", "X", "--label"}, "--label goes with test and program only"},
        {{"--simulate", "--headless", "test", "--slots", "2", "--label"}, "--label does not go with --slots"},
        {{"--label"}, "--label needs --headless"},
        {{"--serial", "X"}, "--serial needs --headless"},
    };
    for (const Case& c : cases) {
        QStringList args{"varnel-station"};
        for (const char* a : c.args)
            args << a;
        const auto r = parseCommandLine(args);
        if (c.error)
            EXPECT_NE(r.error.find(c.error), std::string::npos) << args.join(' ').toStdString() << ": " << r.error;
        else
            EXPECT_EQ(r.error, "") << args.join(' ').toStdString();
    }
    // The first argument is the program's name and is not parsed as an option. The values must
    // also arrive in the options, not just pass without an error.
    const auto r = parseCommandLine({"x", "--headless", "label", "--serial", "VSKJZL8J"});
    EXPECT_EQ(r.options.serial, "VSKJZL8J");
    EXPECT_TRUE(parseCommandLine({"x", "--headless", "test", "--label"}).options.label);
}

// Runs the headless commands in this process on the simulated bench. The runs of one test share
// dir, and with it the settings, the results store and the label folder, so a later label command
// finds the PASS that an earlier run stored.
class HeadlessLabelTest : public testsupport::StationTest {
protected:
    // The base class comes first, because the label folder and the settings file are both placed
    // in its dir.
    void SetUp() override
    {
        StationTest::SetUp();
        labels = QString::fromStdString(dir) + "labels";
        ASSERT_TRUE(QDir().mkpath(labels));
        // The settings hold only the label: everything else as by default.
        testsupport::WriteFile(dir + "default.ini",
                               "[Label]\r\nWidth=50\r\nHeight=25\r\nDpmm=12\r\nModule=0.5mm\r\n"
                               "Fields=serial,model,date\r\nPrinter=png:" + labels.toStdString() + "\r\n");
    }
    // Returns the exit code: the tests here expect 0 for success, 1 for a failed test or a serial
    // without a PASS, 2 for unusable label settings and 3 for a label left waiting. The options
    // come by value, so a test can reuse its own. Both streams are emptied first and hold the
    // output of the last run only.
    int Run(Options o)
    {
        o.simulate = true;
        out.str("");
        err.str("");
        return varnel::cli::runHeadless(o, out, err, dir, nullptr);
    }
    // Builds the options directly, past parseCommandLine, so its checks do not apply here. Only
    // the test command gets a model; for the label command the caller sets the serial.
    static Options Command(const char* command, bool label = false, std::vector<std::string> faults = {})
    {
        Options o;
        o.headless = command;
        o.label = label;
        o.simFaults = std::move(faults);
        if (std::string(command) == "test")
            o.model = "RX-40";
        return o;
    }
    QStringList Files() const { return QDir(labels).entryList(QDir::Files, QDir::Name); }
    // The symbol's text of a label file.
    std::string Decoded(const QString& file) const
    {
        const QImage grey = QImage(QDir(labels).filePath(file)).convertToFormat(QImage::Format_Grayscale8);
        // The view only points at the pixels, so grey has to outlive it. The row length is passed
        // on because QImage pads each row to a multiple of four bytes, which a width alone would
        // not tell.
        const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                    static_cast<int>(grey.bytesPerLine()));
        ZXing::DecodeHints hints;
        hints.setFormats(ZXing::BarcodeFormat::DataMatrix);
        return ZXing::ReadBarcode(view, hints).text();
    }
    QString labels;
    std::ostringstream out, err;
};

TEST_F(HeadlessLabelTest, APassWithLabelPrintsOnceAndTheLabelCommandReprints)
{
    ASSERT_EQ(Run(Command("test", true)), 0) << out.str() << err.str();
    EXPECT_NE(out.str().find("Label FT000001 printed: " + labels.toStdString() + "/FT000001.png\n"), std::string::npos)
        << out.str();
    ASSERT_EQ(Files(), QStringList{"FT000001.png"});
    const QImage image(QDir(labels).filePath("FT000001.png"));
    EXPECT_EQ(image.width(), 600);  // 50 mm at 12 dots per mm
    EXPECT_EQ(image.height(), 300);
    const std::string payload = Decoded("FT000001.png");
    // rfind with position 0 tests for a prefix. What follows "H:" depends on the station's key, so
    // it is left to VerifyPayload, with the key loaded from the same dir the run used.
    EXPECT_EQ(payload.rfind("S:FT000001|M:RX-40|T:200905210905|H:", 0), 0u) << payload;
    const std::optional<QByteArray> key = varnel::label::LoadStationKey(QString::fromStdString(dir), nullptr);
    ASSERT_TRUE(key);
    EXPECT_TRUE(varnel::label::VerifyPayload(QString::fromStdString(payload), *key));

    // A test without --label prints nothing, and neither does a failed one with it.
    ASSERT_EQ(Run(Command("test")), 0);
    // The run with the fault ends in 1, and the folder must still hold just the first label.
    ASSERT_EQ(Run(Command("test", true, {"rx-cut"})), 1);
    EXPECT_EQ(Files(), QStringList{"FT000001.png"}) << out.str();
    // Nor does a board that passes again: it has its label.
    Options again = Command("test", true);
    // The board passed, so the exit code stays 0; only the JSON tells why no label was printed.
    again.json = true;
    ASSERT_EQ(Run(again), 0) << out.str();
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).object()["label"].toObject()["reason"],
              "the board has its label already");
    EXPECT_EQ(Files(), QStringList{"FT000001.png"});

    Options label = Command("label");
    label.serial = "FT000001";
    label.json = true;
    ASSERT_EQ(Run(label), 0) << out.str();
    const QJsonObject j = QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).object();
    EXPECT_EQ(j["command"].toString(), "label");
    EXPECT_EQ(j["verdict"].toString(), "pass");
    EXPECT_EQ(j["serial"].toString(), "FT000001");
    // No board takes part in a reprint: the label comes from the stored PASS, found by its serial.
    EXPECT_TRUE(j["board"].isNull());
    const QJsonObject printed = j["label"].toObject();
    EXPECT_TRUE(printed["printed"].toBool());
    EXPECT_TRUE(printed["reason"].isNull());
    EXPECT_EQ(printed["where"].toString(), QDir(labels).filePath("FT000001-2.png"));
    // The reprint gets a name of its own instead of overwriting the first file. It is listed first
    // because "-" sorts before ".".
    EXPECT_EQ(Files(), (QStringList{"FT000001-2.png", "FT000001.png"}));
    // The whole text is the same, the T field included, so a reprint does not carry a new time.
    EXPECT_EQ(Decoded("FT000001-2.png"), payload) << "a reprint carries the same proof";
}

TEST_F(HeadlessLabelTest, TheLabelCommandNeedsAPassAndALabelSection)
{
    Options label = Command("label");
    label.serial = "VSNOPASS";
    // A serial without a PASS is a result, not a misuse, so the code is 1 and the error stream
    // stays empty.
    EXPECT_EQ(Run(label), 1);
    EXPECT_EQ(err.str(), "");
    // Now the store knows the serial, but only with a failure, which must not be enough for a
    // label.
    ASSERT_EQ(Run(Command("test", false, {"rx-cut"})), 1);  // FT000001 failed
    label.serial = "FT000001";
    EXPECT_EQ(Run(label), 1);
    label.json = true;
    EXPECT_EQ(Run(label), 1);
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).object()["message"].toString(),
              "label not printed: no PASS of FT000001 in the results store");
    EXPECT_TRUE(Files().isEmpty());

    // These settings lack Module. The plain test still passes, as it prints nothing, and it stores
    // the PASS the label command wants, so only the settings can stop that command now.
    testsupport::WriteFile(dir + "default.ini", "[Label]\r\nWidth=50\r\nHeight=25\r\nDpmm=12\r\n");
    ASSERT_EQ(Run(Command("test")), 0);
    label.json = false;
    EXPECT_EQ(Run(label), 2);
    EXPECT_EQ(err.str(),
              "varnel-station: label not printed: Label: Module: missing (the symbol's module in dots, or in mm as "
              "0.5mm)\nTry 'varnel-station --help'.\n");
    EXPECT_TRUE(Files().isEmpty());
}

TEST_F(HeadlessLabelTest, APrinterThatDoesNotAnswerLeavesTheLabelWaitingAndTheRunSaysSo)
{
    // Nothing listens on this port during the first run; the listener further down then takes the
    // same one.
    const int port = labeltest::UnusedPort();
    // A plain Module counts dots: 4 dots at 8 per mm are 0.5 mm, the size the fixture gives in mm.
    testsupport::WriteFile(dir + "default.ini", "[Label]\r\nWidth=50\r\nHeight=25\r\nDpmm=8\r\nModule=4\r\n"
                                                "Printer=zpl://127.0.0.1:" + std::to_string(port) + "\r\n");
    Options o = Command("test", true);
    o.json = true;
    // 3 and not 1: the board passed, and only its label is outstanding.
    EXPECT_EQ(Run(o), 3);
    const QJsonObject j = QJsonDocument::fromJson(QByteArray::fromStdString(out.str())).object();
    EXPECT_TRUE(j["message"].toString().startsWith(QStringLiteral("label waiting: 127.0.0.1:%1").arg(port)))
        << out.str();
    EXPECT_FALSE(j["label"].toObject()["printed"].toBool());

    // The next run that prints labels sends it, once, before its own.
    labeltest::ZplListener printer(port);
    Options label = Command("label");
    label.serial = "FT000001";
    EXPECT_EQ(Run(label), 0) << out.str();
    // Two jobs: the label left waiting and the reprint asked for now. The wait for a third has to
    // run out, which shows that the waiting label was not sent twice.
    ASSERT_TRUE(printer.WaitForJobs(2, 5000));
    EXPECT_FALSE(printer.WaitForJobs(3, 500));
}

}  // namespace
