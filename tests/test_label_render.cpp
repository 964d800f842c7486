// Labels as drawn: the [Label] template's keys, every symbology at two
// resolutions and two label sizes read back by a barcode decoder, modules on
// whole printer dots, and the ZPL a printer gets.
#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>

#include <gtest/gtest.h>

#include <QImage>

#include <map>
#include <optional>

#include "label/labelrender.h"
#include "label/labeltemplate.h"
#include "label/passtoken.h"

using namespace varnel::label;

namespace {

// Content signs with this key and the decode test recomputes the token with it, so both sides have
// to use the same 32 bytes.
const QByteArray kKey(32, '\x5a');

// These keys parse as they stand, so a case that removes or changes one of them fails because of
// that key. Symbology, Fields and Text are left out on purpose: GoodKeysReadAsWritten reads the
// default fields from this set, and the case "serial,text" needs Text to be absent.
std::map<QString, QString> BaseKeys()
{
    return {{"Width", "100"}, {"Height", "50"}, {"Dpmm", "8"}, {"Module", "4"}, {"Printer", "png:/tmp/labels"}};
}

TemplateRead Parse(const std::map<QString, QString>& keys)
{
    // An absent key comes back as nullopt, not as an empty string. The parser can then say
    // "missing" for it, which is a different message from the one for a bad value.
    return ParseLabelTemplate([&](const QString& k) -> std::optional<QString> {
        const auto it = keys.find(k);
        return it == keys.end() ? std::nullopt : std::optional<QString>(it->second);
    });
}

// Goes through the parser instead of filling the struct, so module may be given in dots ("4") or
// in millimetres ("0.5mm") just as in the settings file.
LabelTemplate Template(Symbology s, int dpmm, double w, double h, const QString& module)
{
    auto keys = BaseKeys();
    keys["Width"] = QString::number(w);
    keys["Height"] = QString::number(h);
    keys["Dpmm"] = QString::number(dpmm);
    keys["Module"] = module;
    keys["Symbology"] = SymbologyName(s);
    // Naming text here makes the Text key below compulsory; without it the parser refuses the
    // template.
    keys["Fields"] = "serial,model,date,verdict,text";
    keys["Text"] = "Made by Varnel";
    const TemplateRead r = Parse(keys);
    EXPECT_TRUE(r.label) << r.error.toStdString();
    return *r.label;
}

LabelContent Content(const QString& serial)
{
    LabelContent c;
    c.serial = serial;
    c.model = "RX-40";
    c.description = "RX-40 Board";
    c.verdict = "PASS";
    c.passedUtc = QDateTime(QDate(2026, 12, 18), QTime(5, 16), Qt::UTC);
    // Has to come after the serial, model and time are set, since the payload is built from them.
    // Here the time 05:16 UTC becomes T:202612180516.
    c.payload = MakePayload(kKey, c.serial, c.model, c.passedUtc);
    return c;
}

ZXing::BarcodeFormat FormatOf(Symbology s)
{
    // There is no default case, so a compiler that checks switches over enums can point out a
    // Symbology added without a format here.
    switch (s) {
    case Symbology::DataMatrix: return ZXing::BarcodeFormat::DataMatrix;
    case Symbology::Qr: return ZXing::BarcodeFormat::QRCode;
    case Symbology::Code128: return ZXing::BarcodeFormat::Code128;
    }
    return ZXing::BarcodeFormat::None;
}

// The text a decoder reads from a label image, or nothing.
std::optional<QString> Decode(const QImage& label, Symbology s)
{
    // One byte per pixel is what ImageFormat::Lum expects. The view below only points into this
    // image's pixels, so grey has to live until ReadBarcode is done.
    const QImage grey = label.convertToFormat(QImage::Format_Grayscale8);
    // The row stride is passed because QImage pads each row to a multiple of four bytes: a label
    // 801 pixels wide has rows of 804 bytes, and without the stride every row would be read
    // shifted.
    const ZXing::ImageView view(grey.constBits(), grey.width(), grey.height(), ZXing::ImageFormat::Lum,
                                static_cast<int>(grey.bytesPerLine()));
    ZXing::DecodeHints hints;
    // Looking for one format only means that a symbol of the wrong kind counts as not decoded.
    hints.setFormats(FormatOf(s));
    const ZXing::Result r = ZXing::ReadBarcode(view, hints);
    if (!r.isValid())
        return std::nullopt;
    // text() gives a UTF-8 std::string because ZX_USE_UTF8 is defined ahead of the ZXing include;
    // the define has to stay above it.
    return QString::fromStdString(r.text());
}

TEST(LabelTemplate, KeysMissingOrOutOfRangeAreNamedNotDefaulted)
{
    struct Case {
        const char* key;
        const char* value;  // nullptr: the key is left out
        const char* said;
    };
    // Each row spoils one key of BaseKeys. A module in mm is judged after conversion: 0.01mm at 8
    // dots per mm is 0.08 dots, less than one whole dot, so it is refused like 0. Width=5 is a
    // proper number but out of range, and gets the same message as text that is no number.
    const Case cases[] = {
        {"Width", nullptr, "Label: Width: missing"},
        {"Height", "abc", "Label: Height: \"abc\" is not a size"},
        {"Width", "5", "Label: Width: \"5\" is not a size"},
        {"Dpmm", nullptr, "Label: Dpmm: missing"},
        {"Dpmm", "10", "Label: Dpmm: \"10\" is not 6, 8, 12 or 24"},
        {"Module", nullptr, "Label: Module: missing"},
        {"Module", "0", "Label: Module: \"0\" is not 1 to 40 dots"},
        {"Module", "0.01mm", "Label: Module: \"0.01mm\" is not 1 to 40 dots"},
        {"Symbology", "pdf417", "Label: Symbology: \"pdf417\" is not datamatrix, qr or code128"},
        {"Fields", "serial,colour", "Label: Fields: \"colour\" is none of"},
        {"Fields", "serial,text", "Label: Text: missing, and Fields names text"},
        {"Printer", nullptr, "Label: Printer: missing"},
        {"Printer", "lpt1", "Label: Printer: \"lpt1\" is none of zpl://host:port, cups:QUEUE, png:FOLDER"},
        {"Printer", "zpl://host:99999", "Label: Printer: the port of zpl://host:99999 is not a number"},
        {"Printer", "zpl://:9100", "Label: Printer: zpl://:9100 names no host"},
        {"Printer", "cups:my queue", "Label: Printer: the queue name in cups:my queue holds a character"},
        {"Printer", "png:", "Label: Printer: png: names no folder"},
    };
    for (const Case& c : cases) {
        auto keys = BaseKeys();
        if (c.value)
            keys[c.key] = c.value;
        else
            keys.erase(c.key);
        const TemplateRead r = Parse(keys);
        EXPECT_FALSE(r.label) << c.key << "=" << (c.value ? c.value : "(none)");
        // Only the start of the message is compared, so a row may stop before the explanation that
        // follows, such as the list of known field names.
        EXPECT_TRUE(r.error.startsWith(QString::fromUtf8(c.said))) << r.error.toStdString();
    }
}

TEST(LabelTemplate, GoodKeysReadAsWritten)
{
    auto keys = BaseKeys();
    keys["Module"] = "0.5mm";
    keys["Dpmm"] = "12";
    // Upper case on purpose: the name is matched without regard to case.
    keys["Symbology"] = "QR";
    // The brackets keep the colons of an IPv6 address apart from the one before the port. The host
    // is stored without them, and Text() has to put them back.
    keys["Printer"] = "zpl://[fe80::1]:6101";
    const TemplateRead r = Parse(keys);
    ASSERT_TRUE(r.label) << r.error.toStdString();
    EXPECT_EQ(r.label->moduleDots, 6);  // 0.5 mm at 12 dots per mm
    EXPECT_EQ(r.label->symbology, Symbology::Qr);
    EXPECT_EQ(r.label->WidthDots(), 1200);
    EXPECT_EQ(r.label->HeightDots(), 600);
    // Fields was not given, so this is the default: serial and model, in that order.
    EXPECT_EQ(r.label->fields, (std::vector<Field>{Field::Serial, Field::Model}));
    EXPECT_EQ(r.label->printer.kind, PrinterTarget::Kind::Zpl);
    EXPECT_EQ(r.label->printer.host, "fe80::1");
    EXPECT_EQ(r.label->printer.port, 6101);
    EXPECT_EQ(r.label->printer.Text(), "zpl://[fe80::1]:6101");
    keys["Printer"] = "zpl://printer-3";
    // A zpl address without a port gets 9100.
    EXPECT_EQ(Parse(keys).label->printer.port, 9100);
}

// Each symbology, at 8 and 12 dots per mm, on a large and a small label:
// the image is the label's size in dots and decodes to the serial and the token.
TEST(LabelRender, EverySymbologyDecodesBackAtBothResolutionsAndSizes)
{
    struct Size {
        double w, h;
    };
    const Size sizes[] = {{100, 50}, {80, 30}};
    // Three symbologies, two resolutions and two sizes make twelve labels. A module of 0.5mm is 4
    // dots at 8 dots per mm and 6 at 12, so the symbol keeps its printed size while its dots
    // change.
    for (const Symbology s : {Symbology::DataMatrix, Symbology::Qr, Symbology::Code128}) {
        for (const int dpmm : {8, 12}) {
            for (const Size& size : sizes) {
                // Code 128 is long: its narrowest bar is one dot at 8 and 12 dots per mm.
                const QString module = s == Symbology::Code128 ? "1" : "0.5mm";
                const LabelTemplate t = Template(s, dpmm, size.w, size.h, module);
                const LabelContent c = Content("VSKJZL8J");
                QString error;
                const QImage image = RenderLabelImage(t, c, &error);
                const std::string what = SymbologyName(s).toStdString() + " at " + std::to_string(dpmm) + " dpmm, " +
                                         std::to_string(size.w) + " x " + std::to_string(size.h) + " mm";
                // Stops here on a null image, since the size and decode checks below would only
                // repeat the same failure.
                ASSERT_FALSE(image.isNull()) << what << ": " << error.toStdString();
                EXPECT_EQ(image.width(), t.WidthDots()) << what;
                EXPECT_EQ(image.height(), t.HeightDots()) << what;
                // The resolution is stored in the image, 8 dots per mm as 8000 per metre, so that
                // whatever prints it can keep the size in millimetres.
                EXPECT_EQ(image.dotsPerMeterX(), dpmm * 1000) << what;
                // Through the PNG a printer or folder gets.
                const QImage read = QImage::fromData(LabelPng(image), "PNG");
                const std::optional<QString> text = Decode(read, s);
                ASSERT_TRUE(text) << what << ": not decoded";
                const std::optional<PassPayload> p = ParsePayload(*text);
                ASSERT_TRUE(p) << what << ": " << text->toStdString();
                EXPECT_EQ(p->serial, "VSKJZL8J") << what;
                EXPECT_EQ(p->model, "RX-40") << what;
                // The token is worked out again from its parts. The verdict goes into it although
                // the payload does not spell it out, and the time counts to the minute.
                EXPECT_EQ(p->token, PassToken(kKey, "VSKJZL8J", "PASS", "202612180516")) << what;
                EXPECT_TRUE(VerifyPayload(*text, kKey)) << what;
            }
        }
    }
}

// The Data Matrix's top edge alternates dark and light modules: every run of
// it is exactly one module of whole dots, at any module size.
TEST(LabelRender, ModulesLandOnWholePrinterDots)
{
    for (const int module : {2, 3, 5}) {
        const LabelTemplate t = Template(Symbology::DataMatrix, 12, 100, 50, QString::number(module));
        const LabelContent c = Content("FT0A1B2C");
        // The layout tells where the symbol lies in the image; the scan below relies on
        // RenderLabelImage drawing it at exactly that place.
        const LabelLayout l = LayOut(t, c.payload);
        ASSERT_TRUE(l.error.isEmpty()) << l.error.toStdString();
        const QImage image = RenderLabelImage(t, c, nullptr).convertToFormat(QImage::Format_Grayscale8);
        const int y = l.symbol.top();
        std::vector<int> runs;
        int run = 0;
        // The edge has to begin with a dark module. Were the first pixel light, a run of 0 would
        // be recorded and fail the comparison below.
        bool dark = true;
        // QRect::right() is the last column inside the rectangle, left + width - 1, so the + 1
        // takes that column in.
        for (int x = l.symbol.left(); x < l.symbol.right() + 1; ++x) {
            const bool d = qGray(image.pixel(x, y)) < 128;
            if (d == dark) {
                ++run;
                continue;
            }
            // The pixel that ends one run is the first of the next, hence the restart at 1. With
            // module 3, three dark, three light and three dark pixels give 3, 3, 3.
            runs.push_back(run);
            run = 1;
            dark = d;
        }
        // No change of colour follows the last module, so its run is added after the loop.
        runs.push_back(run);
        // Without a minimum, a blank or solid row would leave a single run and prove little about
        // the pattern.
        ASSERT_GE(runs.size(), 10u) << "module " << module;
        for (std::size_t i = 0; i < runs.size(); ++i)
            EXPECT_EQ(runs[i], module) << "module " << module << ", run " << i;
        EXPECT_EQ(l.symbol.width() % module, 0);
    }
}

TEST(LabelRender, ASymbolThatDoesNotFitIsRefusedWithItsSize)
{
    // 30 x 15 mm at 8 dots per mm is 240 x 120 dots. The smallest QR code is 21 modules wide, and
    // 21 modules of 8 dots need 168, more than the height allows.
    const LabelTemplate t = Template(Symbology::Qr, 8, 30, 15, "8");
    QString error;
    EXPECT_TRUE(RenderLabelImage(t, Content("VSKJZL8J"), &error).isNull());
    EXPECT_TRUE(error.startsWith("the qr symbol needs ")) << error.toStdString();
    EXPECT_TRUE(error.endsWith("with Module=8 dots; the label is 30 x 15 mm")) << error.toStdString();
    // Cleared so that the text checked below can only come from LabelZpl, which has to refuse the
    // same label although it draws no image.
    error.clear();
    EXPECT_TRUE(LabelZpl(t, Content("VSKJZL8J"), &error).isEmpty());
    EXPECT_FALSE(error.isEmpty());
}

TEST(LabelZpl, OneFormatWithThePrintersOwnSymbolCommandAndTheData)
{
    struct Case {
        Symbology s;
        const char* module;
        const char* command;
    };
    // The module size stands in a different place for each symbology: inside the ^BX and ^BQ
    // commands, but in a ^BY ahead of ^BC.
    const Case cases[] = {{Symbology::DataMatrix, "4", "^BXN,4,200"},
                          {Symbology::Qr, "4", "^BQN,2,4"},
                          {Symbology::Code128, "1", "^BY1\n^BCN,"}};
    for (const Case& c : cases) {
        const LabelTemplate t = Template(c.s, 8, 100, 50, c.module);
        const LabelContent content = Content("VSKJZL8J");
        QString error;
        const QByteArray z = LabelZpl(t, content, &error);
        ASSERT_FALSE(z.isEmpty()) << error.toStdString();
        EXPECT_TRUE(z.startsWith("^XA\n")) << z.toStdString();
        EXPECT_TRUE(z.endsWith("^XZ\n")) << z.toStdString();
        EXPECT_EQ(z.count("^XA"), 1);
        // 100 x 50 mm at 8 dots per mm is 800 x 400 dots.
        EXPECT_TRUE(z.contains("^PW800\n^LL400")) << z.toStdString();
        EXPECT_TRUE(z.contains(c.command)) << z.toStdString();
        // QR field data starts with the error correction level and the input mode, here Q and
        // automatic, before the payload itself.
        const QByteArray prefix = c.s == Symbology::Qr ? "^FH^FDQA," : "^FH^FD";
        // Compares with the payload unescaped, which works only while the content has no ^, ~ or _
        // for ZplFieldData to turn into hex.
        EXPECT_TRUE(z.contains(prefix + content.payload.toUtf8() + "^FS")) << z.toStdString();
        // The symbol's data starts with "S:", so only a separate text field can match this.
        EXPECT_TRUE(z.contains("^FDVSKJZL8J^FS")) << "the serial as a text field";
    }
    // No image: the printer draws the symbol.
    EXPECT_FALSE(LabelZpl(Template(Symbology::DataMatrix, 8, 100, 50, "4"), Content("X1"), nullptr).contains("^GF"));
}

TEST(LabelZpl, FieldDataThatWouldBeACommandIsHexEscaped)
{
    EXPECT_EQ(ZplFieldData("plain S:AB|M:RX-40"), "plain S:AB|M:RX-40");
    // The underscore introduces a hex code after ^FH, so it has to be escaped itself: ^ becomes
    // _5E, ~ becomes _7E and _ becomes _5F.
    EXPECT_EQ(ZplFieldData("^XZ~JA_x"), "_5EXZ_7EJA_5Fx");
    // Escaping works on bytes: é is two in UTF-8, C3 and A9, and each gets its own code. Control
    // characters such as the newline are escaped as well.
    EXPECT_EQ(ZplFieldData(QString::fromUtf8("é\n").toUtf8()), "_C3_A9_0A");
    // A serial that tries to end the format early stays inside its field.
    const LabelContent c = Content("AB^XZ^XA");
    const QByteArray z = LabelZpl(Template(Symbology::DataMatrix, 8, 100, 50, "4"), c, nullptr);
    // The serial goes into the symbol's data and into a text field; one raw copy in either would
    // raise these counts above 1.
    EXPECT_EQ(z.count("^XZ"), 1) << z.toStdString();
    EXPECT_EQ(z.count("^XA"), 1) << z.toStdString();
    EXPECT_TRUE(z.contains("^FDAB_5EXZ_5EXA^FS")) << z.toStdString();
}

}  // namespace
