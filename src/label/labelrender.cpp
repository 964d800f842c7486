/*
 * Lays a label out in printer dots and puts that layout out as a one-bit image or as ZPL. Place is
 * the core: it has Encode build the symbol, checks that it fits with its quiet zone and gives the
 * text the room that remains. LayOut, RenderLabelImage and LabelZpl each call it afresh, and an
 * error text in the layout ends the work before anything is drawn. The image is painted from the
 * encoded rectangles, while the ZPL carries the payload and leaves the drawing to the printer.
 * Both take their text from FieldLines.
 */
#include "label/labelrender.h"

#include <QBuffer>
#include <QFont>
#include <QFontMetrics>
#include <QPainter>

#include <zint.h>

#include <cmath>
#include <memory>
#include <vector>

namespace varnel::label {

namespace {

// Bars of a linear symbol, and the quiet zones each symbology needs, in modules.
constexpr double kBarHeightMm = 10;
// Place multiplies this by the dots per module: Code 128 at 2 dots a module needs 20 blank dots on
// each side.
int QuietModules(Symbology s)
{
    switch (s) {
    case Symbology::DataMatrix: return 1;
    case Symbology::Qr: return 4;
    case Symbology::Code128: return 10;
    }
    return 4;
}
constexpr double kMarginMm = 1.5;
constexpr double kTextMm = 3.0;  // a line of text at most this high

int ZintSymbology(Symbology s)
{
    switch (s) {
    case Symbology::DataMatrix: return BARCODE_DATAMATRIX;
    case Symbology::Qr: return BARCODE_QRCODE;
    case Symbology::Code128: return BARCODE_CODE128;
    }
    return BARCODE_DATAMATRIX;
}

// A symbol as libzint lays it out: its dark rectangles in module units.
struct Encoded {
    int width = 0;   // modules
    int height = 0;  // modules (linear: the bar height asked for)
    std::vector<QRectF> dark;
    // When this is set, the sizes and rectangles are not to be used.
    QString error;
};

Encoded Encode(Symbology s, const QString& data, int barModules)
{
    Encoded e;
    // The symbol owns its vector, so the rectangles are copied into e before it is freed on
    // return.
    std::unique_ptr<zint_symbol, void (*)(zint_symbol*)> sym(ZBarcode_Create(), ZBarcode_Delete);
    if (!sym) {
        e.error = QStringLiteral("the symbol could not be made: out of memory");
        return e;
    }
    sym->symbology = ZintSymbology(s);
    sym->input_mode = UNICODE_MODE;
    sym->show_hrt = 0;  // the fields are printed as text of their own
    // No blank space inside the vector: its coordinates start at the symbol's edge, and Place
    // keeps the quiet zone itself.
    sym->whitespace_width = 0;
    sym->border_width = 0;
    // Turns libzint's warnings into errors, so the test of rc below stops on them too.
    sym->warn_level = WARN_FAIL_ALL;
    // Limits the automatic choice of size to square symbols, leaving out the rectangular ones.
    if (s == Symbology::DataMatrix)
        sym->option_3 = DM_SQUARE;
    if (s == Symbology::Code128)
        sym->height = static_cast<float>(barModules);
    const QByteArray utf8 = data.toUtf8();
    const int rc = ZBarcode_Encode_and_Buffer_Vector(
        sym.get(), reinterpret_cast<const unsigned char*>(utf8.constData()), static_cast<int>(utf8.size()), 0);
    if (rc >= ZINT_ERROR || !sym->vector || sym->width <= 0) {
        e.error = QStringLiteral("the %1 symbol cannot hold the data: %2")
                      .arg(SymbologyName(s), QString::fromLatin1(sym->errtxt));
        return e;
    }
    // The vector's units per module, whatever scale libzint drew it at.
    const double unit = sym->vector->width / sym->width;
    e.width = sym->width;
    e.height = s == Symbology::Code128 ? barModules : static_cast<int>(std::lround(sym->vector->height / unit));
    for (const zint_vector_rect* r = sym->vector->rectangles; r; r = r->next) {
        if (r->colour == 8)  // white
            continue;
        e.dark.emplace_back(r->x / unit, r->y / unit, r->width / unit, r->height / unit);
    }
    return e;
}

struct Placed {
    LabelLayout layout;
    Encoded symbol;
};

Placed Place(const LabelTemplate& t, const QString& payload)
{
    Placed p;
    LabelLayout& l = p.layout;
    // Must be above zero, as heights are divided by it below.
    const int m = t.moduleDots;
    l.moduleDots = m;
    const int w = t.WidthDots();
    const int h = t.HeightDots();
    const int margin = static_cast<int>(std::lround(kMarginMm * t.dpmm));
    const int quiet = QuietModules(t.symbology) * m;
    // The larger of the two, not their sum, as blank margin serves as quiet zone. At 8 dots a mm
    // the margin is 12 dots; Code 128 at 2 dots a module needs 20, so edge is 20.
    const int edge = std::max(margin, quiet);
    // At 8 dots a mm and 2 dots a module, 10 mm of bar is 40 modules.
    const int barModules = std::max(1, static_cast<int>(std::lround(kBarHeightMm * t.dpmm / m)));
    p.symbol = Encode(t.symbology, payload, barModules);
    if (!p.symbol.error.isEmpty()) {
        l.error = p.symbol.error;
        return p;
    }
    const int sw = p.symbol.width * m;
    int sh = p.symbol.height * m;
    // Takes the needed size in dots and words it in mm: 100 dots at 8 a mm read 12.5. It only sets
    // the error; the caller has to return.
    auto tooBig = [&](int needW, int needH) {
        l.error = QStringLiteral("the %1 symbol needs %2 x %3 mm with Module=%4 dots; the label is %5 x %6 mm")
                      .arg(SymbologyName(t.symbology))
                      .arg(needW / double(t.dpmm), 0, 'f', 1)
                      .arg(needH / double(t.dpmm), 0, 'f', 1)
                      .arg(m)
                      .arg(t.widthMm)
                      .arg(t.heightMm);
    };
    // At least 1 even without fields, since the text height is divided by it below.
    const int lines = std::max<int>(1, static_cast<int>(t.fields.size()));
    if (t.symbology == Symbology::Code128) {
        // Bars across the top, the fields below them.
        if (sw + 2 * edge > w) {
            tooBig(sw + 2 * edge, sh + 2 * margin);
            return p;
        }
        // Bars of 10 mm, shorter (down to 5 mm) when the fields need the room: 2 mm a line at least.
        const int wantText = t.fields.empty() ? 0 : lines * 2 * t.dpmm;
        // The three margins lie above the bars, below them and under the text. With h 140, margin
        // 12, two fields, 8 dots a mm and m 2, 140 - 36 - 32 leaves 72 dots, so the 80 wanted
        // become 72. Dividing and multiplying by m rounds down to whole modules. On a very low
        // label the result can be negative, which the next test catches.
        sh = std::min(sh, (h - 3 * margin - wantText) / m * m);
        if (sh < 5 * t.dpmm) {
            tooBig(sw + 2 * edge, 5 * t.dpmm + 3 * margin + wantText);
            return p;
        }
        // The rectangles are cut to the same height, so the painted bars fill exactly l.symbol.
        // Their widths carry the data and stay as they are.
        p.symbol.height = sh / m;
        sh = p.symbol.height * m;
        for (QRectF& r : p.symbol.dark)
            r = QRectF(r.x(), 0, r.width(), p.symbol.height);
        l.symbol = QRect((w - sw) / 2, margin, sw, sh);
        l.text = QRect(margin, margin + sh + margin, w - 2 * margin, std::max(0, h - sh - 3 * margin));
    } else {
        // The symbol at the left, centred in height; the fields in a column to its right.
        if (sw + 2 * edge > w || sh + 2 * quiet > h || sh + 2 * margin > h) {
            tooBig(sw + 2 * edge, sh + 2 * std::max(quiet, margin));
            return p;
        }
        l.symbol = QRect(edge, (h - sh) / 2, sw, sh);
        // The text starts beyond the quiet zone, as print inside it can keep the symbol from being
        // read.
        const int left = edge + sw + std::max(quiet, margin);
        l.text = QRect(left, margin, std::max(0, w - left - margin), h - 2 * margin);
    }
    // 3 mm or an equal share of the height, whichever is less: 32 dots for two lines at 8 dots a
    // mm give 16 each, not 24.
    l.textPixels = std::min<int>(static_cast<int>(kTextMm * t.dpmm), l.text.height() / lines);
    if (t.symbology != Symbology::Code128) {
        // The fields' block centred beside the symbol.
        const int block = lines * l.textPixels;
        // Three lines of 24 dots on a label 200 high make a block of 72 that starts at 64.
        l.text = QRect(l.text.left(), std::max(margin, (h - block) / 2), l.text.width(), block);
    }
    return p;
}

// Snapped to whole dots: each edge of a module lands on a dot boundary.
QRect InDots(const QRectF& r, const QRect& symbol, int m)
{
    // Both edges are rounded, rather than one edge and the width, so touching rectangles share a
    // boundary without gap or overlap. Modules 3 to 5 at 4 dots give 12 and 20, a width of 8.
    const int x0 = static_cast<int>(std::lround(r.left())) * m;
    const int x1 = static_cast<int>(std::lround(r.right())) * m;
    const int y0 = static_cast<int>(std::lround(r.top())) * m;
    const int y1 = static_cast<int>(std::lround(r.bottom())) * m;
    return QRect(symbol.left() + x0, symbol.top() + y0, x1 - x0, y1 - y0);
}

}  // namespace

QStringList FieldLines(const LabelTemplate& t, const LabelContent& c)
{
    QStringList lines;
    // An empty value still gives its line: dropping it would move later fields up and break the
    // match with the line count Place used.
    for (const Field f : t.fields) {
        switch (f) {
        case Field::Serial: lines << c.serial; break;
        case Field::Model: lines << c.model; break;
        case Field::Description: lines << c.description; break;
        // The UTC time is shown as the local date, which can differ from the UTC date around
        // midnight.
        case Field::Date: lines << c.passedUtc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd")); break;
        case Field::Verdict: lines << c.verdict; break;
        case Field::Text: lines << t.text; break;
        }
    }
    return lines;
}

LabelLayout LayOut(const LabelTemplate& t, const QString& payload) { return Place(t, payload).layout; }

QImage RenderLabelImage(const LabelTemplate& t, const LabelContent& c, QString* error)
{
    const Placed p = Place(t, c.payload);
    if (!p.layout.error.isEmpty()) {
        if (error)
            *error = p.layout.error;
        return {};
    }
    // One bit a dot, as the print head has it; no grey from smoothing.
    QImage image(t.WidthDots(), t.HeightDots(), QImage::Format_RGB32);
    image.fill(Qt::white);
    const int dotsPerMetre = t.dpmm * 1000;
    image.setDotsPerMeterX(dotsPerMetre);
    image.setDotsPerMeterY(dotsPerMetre);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, false);
    for (const QRectF& r : p.symbol.dark)
        painter.fillRect(InDots(r, p.layout.symbol, p.layout.moduleDots), Qt::black);
    const QStringList lines = FieldLines(t, c);
    if (!lines.isEmpty() && p.layout.textPixels > 0 && p.layout.text.width() > 0) {
        QFont font(QStringLiteral("DejaVu Sans"));
        // Four fifths of the line: 24 dots give a font of 19 pixels and leave some space between
        // lines.
        font.setPixelSize(std::max(1, p.layout.textPixels * 4 / 5));
        font.setStyleStrategy(QFont::NoAntialias);
        painter.setFont(font);
        painter.setPen(Qt::black);
        const QFontMetrics metrics(font);
        int y = p.layout.text.top();
        for (const QString& line : lines) {
            // A line too wide for its box ends in an ellipsis instead of being cut through a
            // letter.
            const QRect box(p.layout.text.left(), y, p.layout.text.width(), p.layout.textPixels);
            painter.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                             metrics.elidedText(line, Qt::ElideRight, box.width()));
            y += p.layout.textPixels;
        }
    }
    // Painting ends before the image is converted. The threshold makes each pixel plain black or
    // white, with no dither pattern that could disturb the modules.
    painter.end();
    return image.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
}

QByteArray LabelPng(const QImage& image)
{
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    // A caller can tell a failed encoding by the empty array.
    if (!image.save(&buffer, "PNG"))
        return {};
    return png;
}

QByteArray ZplFieldData(const QByteArray& utf8)
{
    QByteArray out;
    for (const char ch : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and give wrong hex
        // digits.
        const auto b = static_cast<unsigned char>(ch);
        // "A_^é" becomes A_5F_5E_C3_A9. The underscore is escaped because ^FH reads it as the
        // start of a code, ^ and ~ because they start ZPL commands.
        if (b >= 0x20 && b < 0x7f && b != '^' && b != '~' && b != '_')
            out += ch;
        else
            out += '_' + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
    }
    return out;
}

QByteArray LabelZpl(const LabelTemplate& t, const LabelContent& c, QString* error)
{
    const Placed p = Place(t, c.payload);
    if (!p.layout.error.isEmpty()) {
        if (error)
            *error = p.layout.error;
        return {};
    }
    const LabelLayout& l = p.layout;
    // The printer draws the symbol from the data; libzint only measured it for the layout.
    if (t.symbology == Symbology::Qr && l.moduleDots > 10) {
        if (error)
            *error = QStringLiteral("a ZPL printer draws QR modules of 1 to 10 dots, not %1").arg(l.moduleDots);
        return {};
    }
    QByteArray z;
    // ^CI28 selects UTF-8, so the two codes _C3_A9 print as one letter.
    z += "^XA\n^CI28\n";
    // ^LH0,0 sets the origin to the corner, so a home position left in the printer does not shift
    // the coordinates from Place.
    z += "^PW" + QByteArray::number(t.WidthDots()) + "\n^LL" + QByteArray::number(t.HeightDots()) + "\n^LH0,0\n";
    z += "^FO" + QByteArray::number(l.symbol.left()) + ',' + QByteArray::number(l.symbol.top());
    const QByteArray data = ZplFieldData(c.payload.toUtf8());
    switch (t.symbology) {
    case Symbology::DataMatrix:
        // ^FH holds for a single field, so it is repeated before each ^FD.
        z += "^BXN," + QByteArray::number(l.moduleDots) + ",200\n^FH^FD" + data + "^FS\n";
        break;
    case Symbology::Qr:
        // ^FO of a QR code is above its quiet zone's top row: the printer adds none.
        z += "^BQN,2," + QByteArray::number(l.moduleDots) + "\n^FH^FDQA," + data + "^FS\n";
        break;
    case Symbology::Code128:
        // The height is the layout's, after any cut made for the fields. The N after it keeps the
        // printer from adding its own text to the bars.
        z += "^BY" + QByteArray::number(l.moduleDots) + "\n^BCN," + QByteArray::number(l.symbol.height()) +
             ",N,N,N,A\n^FH^FD" + data + "^FS\n";
        break;
    }
    int y = l.text.top();
    // The same four fifths and the same step per line as in the image, so the rows start at the
    // same dots in both.
    const QByteArray font = QByteArray::number(std::max(1, l.textPixels * 4 / 5));
    for (const QString& line : FieldLines(t, c)) {
        z += "^FO" + QByteArray::number(l.text.left()) + ',' + QByteArray::number(y) + "^A0N," + font + ',' + font +
             "^FB" + QByteArray::number(l.text.width()) + ",1,0,L,0^FH^FD" + ZplFieldData(line.toUtf8()) + "^FS\n";
        y += l.textPixels;
    }
    z += "^PQ1\n^XZ\n";
    return z;
}

}  // namespace varnel::label
