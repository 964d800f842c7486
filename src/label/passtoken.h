// The pass token a label carries: proof, checkable offline by a later station
// that holds the key, that this board passed here at that time.
//
// Payload: S:<serial>|M:<model>|T:<yyyymmddhhmm>|H:<token>
//   serial and model with '%' and '|' written as %25 and %7C; T the PASS's
//   time in UTC; token the first 10 bytes of HMAC-SHA256(key,
//   "<serial>\n<verdict>\n<yyyymmddhhmm>") in base32 (RFC 4648 alphabet, no
//   padding): 16 characters. Only PASSes get labels, so the verdict checked
//   is PASS.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace varnel::label {

inline constexpr int kStationKeyBytes = 32;
inline constexpr const char* kStationKeyFile = "varnel-label.key";

// The station's key in `folder` (the data folder, next to the results store):
// made on first use with random bytes from the OS, mode 0600. A key file that
// is a link, not a regular file, not the user's own, readable or writable by
// others, or of another size is refused with *error saying why; the key
// itself never appears in it.
std::optional<QByteArray> LoadStationKey(const QString& folder, QString* error);

QString TokenTime(const QDateTime& utc);  // yyyymmddhhmm
QString PassToken(const QByteArray& key, const QString& serial, const QString& verdict, const QString& tokenTime);

struct PassPayload {
    QString serial;
    QString model;
    QString time;  // yyyymmddhhmm, UTC
    QString token;
};

QString MakePayload(const QByteArray& key, const QString& serial, const QString& model, const QDateTime& passedUtc);
// Empty when the text is not a payload of this format.
std::optional<PassPayload> ParsePayload(const QString& text);
// True when the payload's token is the one `key` gives for its serial, a PASS and its time.
bool VerifyPayload(const QString& text, const QByteArray& key);

}  // namespace varnel::label
