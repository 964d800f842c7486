// Handing one finished label to its printer: raw ZPL over TCP, an image job
// through CUPS, or a PNG file in a folder. Each call is bounded in time and
// says whether the label is out, may be tried again, or never will be.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>

#include "label/labeltemplate.h"

namespace varnel::label {

struct Delivery {
    enum class State {
        Printed,      // the printer (or the folder) took the whole label
        Retry,        // nothing reached the printer: try again later
        Unconfirmed,  // part of it may have reached the printer: not sent again
        Refused,      // it will never go there as it is (a file in the way, no such queue)
    };
    State state = State::Retry;
    QString reason;  // why not, or where it went
};

struct SendLimits {
    int connectMs = 3000;
    int writeMs = 5000;
    const std::atomic<bool>* stop = nullptr;  // set: give up at the next look
};

// Connects, writes the whole job, then closes its sending side and waits
// (within writeMs) for the printer to close or go quiet. A connection that
// never opened is Retry; one that broke after the first byte is Unconfirmed.
Delivery SendZpl(const QString& host, int port, const QByteArray& job, const SendLimits& limits);

// One job of document-format image/png on the queue, printed at its size
// ("print-scaling=none"). A job the server created but did not finish is
// cancelled and tried again, so it prints once.
Delivery SendCups(const QString& queue, const QString& title, const QByteArray& png, const SendLimits& limits);

// <serial>.png, or <serial>-<n>.png for the n-th print, in `folder`. The
// serial's characters other than letters, digits, '-' and '_' become '_', so
// a file never lands outside the folder; an existing file or link of that
// name is never replaced nor followed (Refused).
Delivery WritePngFile(const QString& folder, const QString& serial, int printNo, const QByteArray& png);
QString PngFileName(const QString& serial, int printNo);

// The job's data for its printer: ZPL text or a PNG image.
enum class JobFormat { Zpl, Png };
JobFormat FormatFor(const PrinterTarget& p);

// Sends a spooled job to the printer `printer` (PrinterTarget::Text()).
Delivery Deliver(const QString& printer, const QString& serial, int printNo, const QByteArray& data,
                 const SendLimits& limits);

}  // namespace varnel::label
