/*
 * Makes the id, time and hash texts of result records; times are converted to UTC before
 * formatting, because the trailing Z is a plain letter.
 */
#include "results/record.h"

#include <QCryptographicHash>
#include <QTimeZone>
#include <QUuid>

namespace varnel::results {

QString ResultRecord::NewId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString IsoUtc(const QDateTime& time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

QString Sha256Hex(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

}  // namespace varnel::results
