// A board's label from its template: the symbol laid out beside (or, for
// code128, above) the printed fields, either as ZPL the printer draws itself
// or as an image at the printer's resolution drawn from libzint's vectors,
// every module a whole number of printer dots.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QRect>
#include <QString>

#include "label/labeltemplate.h"

namespace varnel::label {

struct LabelContent {
    QString serial;
    QString model;
    QString description;
    QString verdict;  // PASS: only good boards get labels
    QDateTime passedUtc;
    QString payload;  // what the symbol holds (MakePayload)
};

// Where the symbol and the fields go on the label, in printer dots.
struct LabelLayout {
    QRect symbol;  // the symbol without its quiet zone
    QRect text;    // the fields' column or block
    int textPixels = 0;  // height of one line of text
    int moduleDots = 0;
    QString error;  // the symbol does not fit, or cannot hold the data
};

LabelLayout LayOut(const LabelTemplate& t, const QString& payload);

// The label as the printer prints it, white background, at WidthDots x
// HeightDots, its dots per metre set so the file prints at its size. A null
// image with *error on failure.
QImage RenderLabelImage(const LabelTemplate& t, const LabelContent& c, QString* error);
QByteArray LabelPng(const QImage& image);

// One ZPL job: ^XA ... ^XZ with the printer's own symbol command (^BX, ^BQ or
// ^BC); empty with *error when the symbol does not fit.
QByteArray LabelZpl(const LabelTemplate& t, const LabelContent& c, QString* error);
// Field data as ^FH takes it: bytes outside printable ASCII and ^ ~ _ as _XX.
QByteArray ZplFieldData(const QByteArray& utf8);

// The fields' lines in the template's order.
QStringList FieldLines(const LabelTemplate& t, const LabelContent& c);

}  // namespace varnel::label
