/*
 * Turns the [Label] settings into a checked LabelTemplate, and a printer setting into a
 * PrinterTarget and back. ReadLabelTemplate wraps the settings file in a lookup function and hands
 * it to ParseLabelTemplate, which takes the keys in a fixed order and stops at the first one it
 * cannot accept. The order matters for Module, whose millimetre form is converted with the Dpmm
 * read before it. The result holds a template or an error when the section is there, and neither
 * when it is not.
 */
#include "label/labeltemplate.h"

#include <QStringList>
#include <algorithm>

#include <cmath>

#include "platform/inifile.h"

namespace varnel::label {

namespace {

// Label stock from a small tag to a shipping label, printers from 6 to 24 dots per mm.
constexpr double kLeastMm = 10;
constexpr double kMostMm = 300;
constexpr int kDpmm[] = {6, 8, 12, 24};
// The limit is in dots, so its size depends on the resolution: 40 dots are 5 mm at 8 dots per mm.
constexpr int kMostModuleDots = 40;

std::optional<double> Number(const QString& text)
{
    bool ok = false;
    const double v = text.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

}  // namespace

// These are the words ParseLabelTemplate accepts for Symbology; the two lists have to stay in
// step.
QString SymbologyName(Symbology s)
{
    switch (s) {
    case Symbology::DataMatrix: return QStringLiteral("datamatrix");
    case Symbology::Qr: return QStringLiteral("qr");
    case Symbology::Code128: return QStringLiteral("code128");
    }
    return {};
}

// The prefix, matched with its case, picks the kind. The fields of the other kinds keep their
// defaults, and error may be null.
std::optional<PrinterTarget> PrinterTarget::Parse(const QString& text, QString* error)
{
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return std::nullopt;
    };
    const QString t = text.trimmed();
    PrinterTarget p;
    if (t.startsWith(QStringLiteral("zpl://"))) {
        p.kind = Kind::Zpl;
        const QString rest = t.mid(6);
        // [v6 address]:port, host:port, or a host alone (port 9100).
        QString host = rest;
        QString port;
        // After the closing bracket comes either nothing or a colon and the port. Empty brackets
        // get through here and are caught by the check for an empty host below.
        if (rest.startsWith(u'[')) {
            const int close = rest.indexOf(u']');
            if (close < 0 || (close + 1 < rest.size() && rest.at(close + 1) != u':'))
                return fail(QStringLiteral("%1 names no host").arg(t));
            host = rest.mid(1, close - 1);
            if (close + 1 < rest.size())
                port = rest.mid(close + 2);
            else
                port = QStringLiteral("9100");
        } else if (rest.count(u':') == 1) {
            // With exactly one colon, "press:6101" gives host "press" and port 6101, while
            // "press:" leaves the port empty and is refused below.
            host = rest.section(u':', 0, 0);
            port = rest.section(u':', 1);
        } else {
            // No colon, or several: an IPv6 address written without brackets is taken whole as the
            // host.
            port = QStringLiteral("9100");
        }
        bool ok = false;
        p.port = port.toInt(&ok);
        if (!ok || p.port < 1 || p.port > 65535)
            return fail(QStringLiteral("the port of %1 is not a number from 1 to 65535").arg(t));
        if (host.isEmpty() || host.contains(u'/') || host.contains(u' '))
            return fail(QStringLiteral("%1 names no host").arg(t));
        p.host = host;
        return p;
    }
    if (t.startsWith(QStringLiteral("cups:"))) {
        p.kind = Kind::Cups;
        p.queue = t.mid(5);
        // A CUPS queue name: printable, no space, slash or '#'.
        if (p.queue.isEmpty() || p.queue.size() > 127)
            return fail(QStringLiteral("%1 names no queue").arg(t));
        for (const QChar c : p.queue)
            if (c.unicode() <= 0x20 || c.unicode() >= 0x7f || c == u'/' || c == u'#')
                return fail(QStringLiteral("the queue name in %1 holds a character CUPS does not take").arg(t));
        return p;
    }
    if (t.startsWith(QStringLiteral("png:"))) {
        p.kind = Kind::Png;
        p.folder = t.mid(4);
        if (p.folder.isEmpty())
            return fail(QStringLiteral("%1 names no folder").arg(t));
        return p;
    }
    return fail(QStringLiteral("\"%1\" is none of zpl://host:port, cups:QUEUE, png:FOLDER").arg(t));
}

QString PrinterTarget::Text() const
{
    switch (kind) {
    case Kind::Zpl:
        return QStringLiteral("zpl://%1:%2").arg(host.contains(u':') ? u'[' + host + u']' : host).arg(port);
    case Kind::Cups: return QStringLiteral("cups:") + queue;
    case Kind::Png: return QStringLiteral("png:") + folder;
    }
    return {};
}

// Rounded to the nearest dot: 50.8 mm is 609.6 dots at 12 dots per mm, so 610, and 406.4 at 8, so
// 406.
int LabelTemplate::WidthDots() const { return static_cast<int>(std::lround(widthMm * dpmm)); }
int LabelTemplate::HeightDots() const { return static_cast<int>(std::lround(heightMm * dpmm)); }

TemplateRead ParseLabelTemplate(const std::function<std::optional<QString>(const QString&)>& value)
{
    TemplateRead read;
    read.present = true;
    // Returns a copy of read with the error set. Its label is still empty, because that is
    // assigned last, after every key has passed.
    auto fail = [&](const QString& key, const QString& why) {
        read.error = QStringLiteral("Label: %1: %2").arg(key, why);
        return read;
    };
    LabelTemplate l;
    for (const auto& [key, target] : {std::pair{QStringLiteral("Width"), &l.widthMm},
                                      std::pair{QStringLiteral("Height"), &l.heightMm}}) {
        const std::optional<QString> v = value(key);
        if (!v)
            return fail(key, QStringLiteral("missing (the label's size in mm)"));
        const std::optional<double> mm = Number(*v);
        if (!mm || *mm < kLeastMm || *mm > kMostMm)
            return fail(key, QStringLiteral("\"%1\" is not a size from %2 to %3 mm").arg(*v).arg(kLeastMm).arg(kMostMm));
        *target = *mm;
    }
    const std::optional<QString> dpmm = value(QStringLiteral("Dpmm"));
    if (!dpmm)
        return fail(QStringLiteral("Dpmm"), QStringLiteral("missing (the printer's dots per mm: 8 or 12 typically)"));
    bool ok = false;
    l.dpmm = dpmm->trimmed().toInt(&ok);
    if (!ok || std::find(std::begin(kDpmm), std::end(kDpmm), l.dpmm) == std::end(kDpmm))
        return fail(QStringLiteral("Dpmm"), QStringLiteral("\"%1\" is not 6, 8, 12 or 24").arg(*dpmm));

    const QString symbology = value(QStringLiteral("Symbology")).value_or(QStringLiteral("datamatrix")).trimmed();
    if (symbology.compare(QLatin1String("datamatrix"), Qt::CaseInsensitive) == 0)
        l.symbology = Symbology::DataMatrix;
    else if (symbology.compare(QLatin1String("qr"), Qt::CaseInsensitive) == 0)
        l.symbology = Symbology::Qr;
    else if (symbology.compare(QLatin1String("code128"), Qt::CaseInsensitive) == 0)
        l.symbology = Symbology::Code128;
    else
        return fail(QStringLiteral("Symbology"), QStringLiteral("\"%1\" is not datamatrix, qr or code128").arg(symbology));

    // Module=N: N printer dots; Module=0.5mm: the nearest whole number of dots.
    const std::optional<QString> module = value(QStringLiteral("Module"));
    if (!module)
        return fail(QStringLiteral("Module"), QStringLiteral("missing (the symbol's module in dots, or in mm as 0.5mm)"));
    QString m = module->trimmed();
    if (m.endsWith(QLatin1String("mm"), Qt::CaseInsensitive)) {
        const std::optional<double> mm = Number(m.chopped(2));
        // 0.5mm gives 4 dots at 8 dots per mm and 6 at 12. 0.05mm at 8 is 0.4 of a dot, which
        // rounds to 0 and is refused by the range check below, as is text that is no number.
        l.moduleDots = mm && *mm > 0 ? static_cast<int>(std::lround(*mm * l.dpmm)) : 0;
    } else {
        l.moduleDots = m.toInt(&ok);
        if (!ok)
            l.moduleDots = 0;
    }
    if (l.moduleDots < 1 || l.moduleDots > kMostModuleDots)
        return fail(QStringLiteral("Module"),
                    QStringLiteral("\"%1\" is not 1 to %2 dots at %3 dots per mm").arg(*module).arg(kMostModuleDots).arg(l.dpmm));

    const QString fields = value(QStringLiteral("Fields")).value_or(QStringLiteral("serial,model"));
    // Order and repeats are kept. "serial,,model" gives two fields, but a part made of spaces is
    // not empty until trimmed and is refused. The default above applies to an absent key; a Fields
    // key with an empty value gives no fields.
    for (const QString& raw : fields.split(u',', Qt::SkipEmptyParts)) {
        const QString f = raw.trimmed().toLower();
        static const std::pair<const char*, Field> kNames[] = {
            {"serial", Field::Serial}, {"model", Field::Model},     {"description", Field::Description},
            {"date", Field::Date},     {"verdict", Field::Verdict}, {"text", Field::Text}};
        auto it = std::find_if(std::begin(kNames), std::end(kNames), [&](const auto& n) { return f == QLatin1String(n.first); });
        if (it == std::end(kNames))
            return fail(QStringLiteral("Fields"),
                        QStringLiteral("\"%1\" is none of serial, model, description, date, verdict, text").arg(raw.trimmed()));
        l.fields.push_back(it->second);
    }
    l.text = value(QStringLiteral("Text")).value_or(QString());
    if (std::find(l.fields.begin(), l.fields.end(), Field::Text) != l.fields.end() && l.text.isEmpty())
        return fail(QStringLiteral("Text"), QStringLiteral("missing, and Fields names text"));

    const std::optional<QString> printer = value(QStringLiteral("Printer"));
    if (!printer)
        return fail(QStringLiteral("Printer"), QStringLiteral("missing (zpl://host:port, cups:QUEUE or png:FOLDER)"));
    QString why;
    const std::optional<PrinterTarget> target = PrinterTarget::Parse(*printer, &why);
    if (!target)
        return fail(QStringLiteral("Printer"), why);
    l.printer = *target;
    read.label = l;
    return read;
}

TemplateRead ReadLabelTemplate(const std::string& settingsPath)
{
    const TIniFile ini(settingsPath);
    // Returns with present false and no error, so settings without label keys are not reported as
    // wrong.
    if (ini.ReadSectionKeys("Label").empty())
        return {};
    return ParseLabelTemplate([&ini](const QString& key) -> std::optional<QString> {
        const std::string k = key.toStdString();
        // Tells an absent key, which gets a default or a "missing" error, from one that is there
        // but empty.
        if (!ini.ValueExists("Label", k))
            return std::nullopt;
        return QString::fromUtf8(ini.ReadString("Label", k, "").c_str());
    });
}

}  // namespace varnel::label
