// One programming or fixture test as the results store keeps it.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include "results/figures.h"

namespace varnel::results {

// One check of a fixture test, in the order it ran (step 1 to 12).
struct ResultStep {
    int step = 0;
    QString name;  // the message-area text, e.g. "Activate DTR"
    bool ok = false;
    qint64 durationMs = 0;

    bool operator==(const ResultStep&) const = default;
};

// Every column of `results`, plus the steps of a test. Times are ISO 8601 UTC
// texts as IsoUtc() makes them, so that text order is time order in SQLite
// and PostgreSQL alike.
struct ResultRecord {
    QString id = NewId();  // a UUID text
    QString kind;          // "program" or "test"
    QString verdict;       // "PASS", "FAIL", or "ERROR" when the station could not run it
    QString startedUtc;
    QString finishedUtc;
    QString station;
    QString operatorName;  // column `operator`
    QString model;
    QString comPort;
    QString serial;
    QString description;
    QString manufacturer;
    int vid = 0;
    int pid = 0;
    QString chip;
    QString profilePath;
    QString profileSha256;
    QString softwareVersion;
    QString logRow;  // the exact fixed-width row of the production log
    // The fixture slot the board sat in, 1 to 8 as the operator counts them;
    // 0 when not known (a record rebuilt from its log row). Stored as NULL then.
    int slot = 1;
    // The panel run the record belongs to: one id shared by every record of
    // one "Test all". Empty (stored as NULL) for a board run on its own.
    QString runGroup;
    QList<ResultStep> steps;
    // The same texts as the bytes the board and the log hold, for texts that
    // are not UTF-8: the shown texts above cannot give them back. Local store
    // only; empty when not known.
    QByteArray serialBytes;
    QByteArray descriptionBytes;
    QByteArray manufacturerBytes;
    QByteArray logRowBytes;
    // Rebuilt from its log row after the station stopped before storing it.
    bool recovered = false;
    // Where its row went in the production log (absolute path, offset of the
    // row's first byte); -1 when no row was written. Ties the record to that
    // very row, also among rows of identical bytes.
    QString logFile;
    qint64 logOffset = -1;
    // What was measured of the board beside the checks, in the order measured.
    QList<ResultFigure> figures;

    bool operator==(const ResultRecord&) const = default;

    static QString NewId();
};

inline constexpr int kSlotUnknown = 0;
inline constexpr int kSlotCount = 8;

inline constexpr const char* kKindProgram = "program";
inline constexpr const char* kKindTest = "test";
inline constexpr const char* kVerdictPass = "PASS";
inline constexpr const char* kVerdictFail = "FAIL";
// The station could not run the operation (a COM port or device not opened,
// the board's identity unreadable): nothing is known about the board.
inline constexpr const char* kVerdictError = "ERROR";
// A programming whose EEPROM did not keep what was written across a reset
// while the chip said it did: a clone, not a plain bad board.
inline constexpr const char* kVerdictCounterfeit = "COUNTERFEIT-SUSPECT";

// "2024-03-05T14:07:09.120Z": fixed width, so that comparing texts compares times.
QString IsoUtc(const QDateTime& time);
// Lower-case hex SHA-256 of the bytes, e.g. of the profile section as loaded.
QString Sha256Hex(const QByteArray& bytes);

}  // namespace varnel::results
