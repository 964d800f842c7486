// Records and waits shared by the results tests.
#pragma once

#include <QDateTime>
#include <QEventLoop>
#include <QObject>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "results/record.h"

namespace varnel::results::testing {

// The fixture test's twelve checks as the message area names them.
inline const QStringList& StepNames()
{
    // Order matters: TestRecord numbers the names from 1, so a failing step of 9 means "Rx at 300
    // Baud" and 11 "Rx at 115200 Baud".
    static const QStringList names = {"Activate DTR",      "Deactivate DTR",   "Activate RTS",   "Deactivate RTS",
                                      "Activate CTS",      "Deactivate CTS",   "Activate DSR",   "Deactivate DSR",
                                      "Rx at 300 Baud",    "Tx at 300 Baud",   "Rx at 115200 Baud", "Tx at 115200 Baud"};
    return names;
}

// Fills what both kinds of record share and leaves verdict, steps and log row to TestRecord and
// ProgramRecord. The start is set two seconds before `finished`, so one time fixes both.
inline ResultRecord BaseRecord(const QString& kind, const QString& serial, const QDateTime& finished)
{
    ResultRecord r;
    r.kind = kind;
    r.startedUtc = IsoUtc(finished.addSecs(-2));
    r.finishedUtc = IsoUtc(finished);
    r.station = QStringLiteral("bench-1");
    r.operatorName = QStringLiteral("Ada");
    r.model = QStringLiteral("RX-40");
    r.comPort = QStringLiteral("COM1");
    r.serial = serial;
    r.description = QStringLiteral("USB Serial");
    r.manufacturer = QStringLiteral("Varnel");
    r.vid = 0x0403;
    r.pid = 0x6001;
    r.chip = QStringLiteral("FT232R");
    r.profilePath = QStringLiteral("/opt/station/default.ini");
    r.profileSha256 = Sha256Hex("[FTDI]\nVID=0x0403\n");
    r.softwareVersion = QStringLiteral("1.0");
    return r;
}

// A fixture test whose step `failingStep` (1-12) failed; 0: all passed.
inline ResultRecord TestRecord(const QString& serial, const QDateTime& finished, int failingStep = 0)
{
    ResultRecord r = BaseRecord(QString::fromLatin1(kKindTest), serial, finished);
    r.verdict = QString::fromLatin1(failingStep ? kVerdictFail : kVerdictPass);
    // Steps count from 1 and last 50 to 61 ms, so each differs from its neighbours and a mix-up
    // shows in a comparison.
    for (int i = 0; i < StepNames().size(); ++i)
        r.steps.append({i + 1, StepNames()[i], i + 1 != failingStep, 50 + i});
    r.logRow = QStringLiteral("%1  %2  TEST  %3").arg(r.finishedUtc, serial, r.verdict);
    return r;
}

inline ResultRecord ProgramRecord(const QString& serial, const QDateTime& finished, bool pass = true)
{
    ResultRecord r = BaseRecord(QString::fromLatin1(kKindProgram), serial, finished);
    r.verdict = QString::fromLatin1(pass ? kVerdictPass : kVerdictFail);
    r.logRow = QStringLiteral("%1  %2  EEPROM  %3").arg(r.finishedUtc, serial, r.verdict);
    return r;
}

// Runs the event loop until done() holds, checking after each signal, or
// until the time-out; returns done().
template <typename Sender, typename Signal>
bool WaitFor(const Sender* sender, Signal signal, const std::function<bool()>& done, int timeoutMs = 20000)
{
    // Without this first look, a condition that already holds would wait for a signal that may not
    // come again.
    if (done())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    // With the loop as context, the connection ends when the loop is destroyed, so the lambda
    // cannot outlive the locals it refers to.
    QObject::connect(sender, signal, &loop, [&] {
        if (done())
            loop.quit();
    });
    timer.start(timeoutMs);
    loop.exec();
    // Asked once more, so a condition that became true without a signal still counts after the
    // time-out.
    return done();
}

// Six base-36 digits of the second after the manufacturer ID, as the station makes serials.
inline QString SerialFor(const QString& manufacturerId, qint64 second)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Six base-36 digits hold 36^6 = 2176782336 values; a later second loses its leading digit and
    // repeats an earlier serial.
    quint32 t = quint32(second);
    QString out(6, u'0');
    // Filled from the right, lowest digit first: second 37 gives "000011", and "VS000011" with the
    // ID VS.
    for (int place = 5; place >= 0; --place) {
        out[place] = QLatin1Char(digits[t % 36]);
        t /= 36;
    }
    return manufacturerId + out;
}

}  // namespace varnel::results::testing
