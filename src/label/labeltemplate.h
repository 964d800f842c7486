// The label of a good board as the profile's [Label] section describes it:
// its size, the printer's resolution, the fields printed beside the symbol,
// the symbology and its module, and where it goes.
#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varnel::label {

enum class Symbology { DataMatrix, Qr, Code128 };
enum class Field { Serial, Model, Description, Date, Verdict, Text };

// [Label] Printer=: zpl://host:port (raw ZPL over TCP), cups:QUEUE, png:FOLDER.
struct PrinterTarget {
    enum class Kind { Zpl, Cups, Png };
    Kind kind = Kind::Png;
    QString host;
    int port = 9100;
    QString queue;
    QString folder;

    // False with *error saying why for anything else.
    static std::optional<PrinterTarget> Parse(const QString& text, QString* error);
    QString Text() const;
};

struct LabelTemplate {
    double widthMm = 0;
    double heightMm = 0;
    int dpmm = 8;
    std::vector<Field> fields;
    QString text;  // the free text field
    Symbology symbology = Symbology::DataMatrix;
    int moduleDots = 0;  // a module of the symbol in whole printer dots
    PrinterTarget printer;

    int WidthDots() const;
    int HeightDots() const;
};

struct TemplateRead {
    bool present = false;  // the settings have a [Label] section
    std::optional<LabelTemplate> label;
    QString error;  // when present and not understood: "Label: <key>: <why>"
};

// Reads [Label] of a settings file. No silent defaults for what decides the
// print: Width, Height, Dpmm, Module and Printer must be there and sensible;
// Symbology defaults to datamatrix and Fields to serial,model.
TemplateRead ReadLabelTemplate(const std::string& settingsPath);
// The same over a key lookup (empty optional: the key is absent).
TemplateRead ParseLabelTemplate(const std::function<std::optional<QString>(const QString&)>& value);

QString SymbologyName(Symbology s);

}  // namespace varnel::label
