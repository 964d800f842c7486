// libpq connection strings, read as libpq reads them: the keyword/value form
// ("host=db.example dbname=varnel") and the URI form
// ("postgresql://station@db.example/varnel?sslmode=require").
#pragma once

#include <QList>
#include <QString>

#include <utility>

namespace varnel::results {

struct ConnInfo {
    // The string without any password, in the form it was written in.
    QString cleaned;
    // A password was in it: `password`, `sslpassword` (any case, a URI's
    // keys percent-decoded), a URI's user:password@, or one inside a `dbname`
    // that is itself a connection string.
    bool hadPassword = false;
    // Keyword and decoded value of each setting kept, in order; a URI's parts
    // as the keywords libpq gives them (host, port, user, dbname).
    QList<std::pair<QString, QString>> settings;
};

ConnInfo ParseConnInfo(const QString& text);

// The time-outs every server connection gets. libpq counts its connect
// time-out per host address, so it is divided among the hosts named; libpq
// waits at least 2 s on each.
inline constexpr int kConnectTotalSeconds = 5;
inline constexpr int kStatementTimeoutMs = 5000;
inline constexpr int kLockTimeoutMs = 3000;

// What libpq is handed for `connection` (cleaned of passwords again): the
// keyword/value form with the time-outs above, a smaller connect time-out
// of the string's own kept.
// connectSeconds: the connect time-out in all, kConnectTotalSeconds unless
// the caller must be done sooner.
QString LibpqConnectString(const QString& connection, int connectSeconds = kConnectTotalSeconds);

}  // namespace varnel::results
