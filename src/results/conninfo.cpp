/*
 * Splits a PostgreSQL connection string, either a URI or key=value pairs, into decoded settings
 * and a cleaned text without passwords. ParseConnInfo picks the parser by the prefix, and both
 * parsers pass a dbname through CleanDbname, which calls ParseConnInfo again when the name is
 * itself a connection string. Password keys never reach the settings; hadPassword records that one
 * was there. LibpqConnectString builds on those settings, writing them back as quoted pairs with
 * its own time limits added, so its result carries no password either.
 */
#include "results/conninfo.h"

#include <QByteArray>
#include <QUrl>
#include <QStringList>

#include <algorithm>

namespace varnel::results {

namespace {

bool IsUri(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

// Keys libpq takes a secret from; compared in any case, so that a spelling
// libpq would refuse is not shown either.
bool IsPasswordKey(const QString& key)
{
    return key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0 ||
           key.compare(QLatin1String("sslpassword"), Qt::CaseInsensitive) == 0;
}

// Percent escapes become bytes first and are then read as UTF-8, so a character spread over
// several escapes comes out whole. A '+' stays a '+'.
QString Decoded(QStringView text)
{
    return QString::fromUtf8(QByteArray::fromPercentEncoding(text.toUtf8()));
}

QString Quoted(const QString& value)
{
    QString v = value;
    // Backslashes are doubled before quotes are escaped; the other way round, the backslash put
    // before each quote would be doubled too. The value it's becomes 'it\'s', and an empty value
    // becomes ''.
    v.replace(u'\\', QLatin1String("\\\\")).replace(u'\'', QLatin1String("\\'"));
    return u'\'' + v + u'\'';
}

// A dbname holding '=' or a URI is itself a connection string to libpq's
// expanding calls: its password goes as well.
void CleanDbname(QString* value, bool* found)
{
    if (!value->contains(u'=') && !IsUri(*value))
        return;
    // The recursion ends because the nested text is always shorter than the string it was taken
    // from. `value` is rewritten only when a password was found, so other names keep their exact
    // spelling.
    const ConnInfo inner = ParseConnInfo(*value);
    if (inner.hadPassword) {
        *value = inner.cleaned;
        *found = true;
    }
}

// "key = value" pairs separated by blanks; a value bare or in single quotes,
// a backslash escaping the next character in both.
ConnInfo ParseKeywords(const QString& text)
{
    ConnInfo info;
    QStringList kept;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        while (i < n && text[i].isSpace())
            ++i;
        if (i >= n)
            break;
        const qsizetype start = i;
        while (i < n && !text[i].isSpace() && text[i] != u'=')
            ++i;
        const QString key = text.mid(start, i - start);
        while (i < n && text[i].isSpace())
            ++i;
        QString value;
        // A word without '=' stays in the cleaned text but adds no setting.
        const bool hasValue = i < n && text[i] == u'=';
        if (hasValue) {
            ++i;
            while (i < n && text[i].isSpace())
                ++i;
            const bool quoted = i < n && text[i] == u'\'';
            if (quoted)
                ++i;
            while (i < n && (quoted ? text[i] != u'\'' : !text[i].isSpace())) {
                // The backslash is skipped and the next character taken literally, so 'a\'b' reads
                // as a'b and the escaped quote does not end the value. A lone backslash at the
                // very end is kept as itself.
                if (text[i] == u'\\' && i + 1 < n)
                    ++i;
                value += text[i++];
            }
            if (quoted && i < n)
                ++i;  // the closing quote
        }
        // Tested only after the value has been read, so `i` is already past the secret and the
        // next round starts at the following key.
        if (IsPasswordKey(key)) {
            info.hadPassword = true;
            continue;
        }
        // The pair is copied as it was typed, quotes and escapes included; only a dbname that lost
        // a password is rebuilt from its parsed value.
        QString pair = text.mid(start, i - start);
        if (hasValue && key == QLatin1String("dbname")) {
            bool inner = false;
            CleanDbname(&value, &inner);
            if (inner) {
                info.hadPassword = true;
                pair = key + u'=' + Quoted(value);
            }
        }
        kept << pair;
        if (hasValue)
            info.settings.append({key, value});
    }
    info.cleaned = kept.join(u' ');
    return info;
}

// scheme://[user[:password]@][host[:port][,...]][/dbname][?key=value[&...]],
// split where libpq splits it: the user part reaches to the first '@' that
// comes before any '/'.
ConnInfo ParseUri(const QString& text)
{
    ConnInfo info;
    // IsUri has already matched the scheme, so "://" is certain to be found.
    const qsizetype start = text.indexOf(QLatin1String("://")) + 3;
    QString out = text.left(start);
    qsizetype p = start;
    while (p < text.size() && text[p] != u'@' && text[p] != u'/')
        ++p;
    if (p < text.size() && text[p] == u'@') {
        const QStringView userinfo = QStringView(text).mid(start, p - start);
        const qsizetype colon = userinfo.indexOf(u':');
        const QStringView user = colon >= 0 ? userinfo.left(colon) : userinfo;
        // The colon alone counts, so an empty password after it is reported as well.
        info.hadPassword = colon >= 0;
        if (!user.isEmpty())
            info.settings.append({QStringLiteral("user"), Decoded(user)});
        out += user.toString() + u'@';
        ++p;
    } else {
        p = start;
    }

    // Hosts, each [v6] or name, with an optional port.
    const qsizetype hostsStart = p;
    QStringList hosts, ports;
    bool anyPort = false;
    // Every host adds an entry to both lists, empty or not, so that positions match: "a:1,b" gives
    // host "a,b" and port "1,".
    for (;;) {
        QString host;
        if (p < text.size() && text[p] == u'[') {
            // Colons inside brackets are part of the address and not the start of a port. Without
            // a closing bracket the rest of the text is taken as the host.
            const qsizetype close = text.indexOf(u']', p);
            const qsizetype end = close < 0 ? text.size() : close;
            host = text.mid(p + 1, end - p - 1);
            p = close < 0 ? end : end + 1;
        }
        while (p < text.size() && text[p] != u':' && text[p] != u'/' && text[p] != u'?' && text[p] != u',')
            host += text[p++];
        QString port;
        if (p < text.size() && text[p] == u':') {
            anyPort = true;
            ++p;
            while (p < text.size() && text[p] != u'/' && text[p] != u'?' && text[p] != u',')
                port += text[p++];
        }
        hosts << Decoded(host);
        ports << Decoded(port);
        if (p >= text.size() || text[p] != u',')
            break;
        ++p;
    }
    // The cleaned text repeats the hosts as written, brackets and escapes included, while the
    // settings hold them decoded and without brackets.
    out += QStringView(text).mid(hostsStart, p - hostsStart);
    if (hosts.size() > 1 || !hosts.front().isEmpty())
        info.settings.append({QStringLiteral("host"), hosts.join(u',')});
    if (anyPort)
        info.settings.append({QStringLiteral("port"), ports.join(u',')});

    if (p < text.size() && text[p] == u'/') {
        const qsizetype dbStart = p;
        while (p < text.size() && text[p] != u'?')
            ++p;
        QString dbname = Decoded(QStringView(text).mid(dbStart + 1, p - dbStart - 1));
        bool inner = false;
        CleanDbname(&dbname, &inner);
        if (inner) {
            info.hadPassword = true;
            // The cleaned name is decoded text that may hold '?', '/' or '%', so it is encoded
            // again to remain one path part of the URI.
            out += u'/' + QString::fromLatin1(QUrl::toPercentEncoding(dbname));
        } else {
            out += QStringView(text).mid(dbStart, p - dbStart);
        }
        if (!dbname.isEmpty())
            info.settings.append({QStringLiteral("dbname"), dbname});
    }

    if (p < text.size() && text[p] == u'?') {
        QStringList kept;
        for (const QString& param : text.mid(p + 1).split(u'&', Qt::SkipEmptyParts)) {
            const qsizetype eq = param.indexOf(u'=');
            // The key is decoded before it is compared, so a password key spelled with percent
            // escapes is recognised too.
            const QString key = Decoded(QStringView(param).left(eq < 0 ? param.size() : eq));
            if (IsPasswordKey(key)) {
                info.hadPassword = true;
                continue;
            }
            QString value = eq < 0 ? QString() : Decoded(QStringView(param).mid(eq + 1));
            QString shown = param;
            if (key == QLatin1String("dbname")) {
                bool inner = false;
                CleanDbname(&value, &inner);
                if (inner) {
                    info.hadPassword = true;
                    // A nested password needs a non-empty value, so `eq` is a real position here
                    // and the part kept includes the '='.
                    shown = param.left(eq + 1) + QString::fromLatin1(QUrl::toPercentEncoding(value));
                }
            }
            // libpq's own shorthand.
            if (key == QLatin1String("ssl") && value == QLatin1String("true"))
                info.settings.append({QStringLiteral("sslmode"), QStringLiteral("require")});
            else
                info.settings.append({key, value});
            kept << shown;
        }
        // When every parameter was dropped, the '?' goes as well.
        if (!kept.isEmpty())
            out += u'?' + kept.join(u'&');
    }
    info.cleaned = out;
    return info;
}

}  // namespace

ConnInfo ParseConnInfo(const QString& text)
{
    const QString trimmed = text.trimmed();
    return IsUri(trimmed) ? ParseUri(trimmed) : ParseKeywords(trimmed);
}

QString LibpqConnectString(const QString& connection, int connectSeconds)
{
    const ConnInfo info = ParseConnInfo(connection);
    qsizetype hosts = 1;
    int ownTimeout = 0;
    QString options;
    bool hasFallbackName = false;
    QStringList pairs;
    for (const auto& [key, value] : info.settings) {
        // split returns at least one part even for an empty value, so `hosts` never falls below 1
        // and the division below is defined.
        if (key == QLatin1String("host") || key == QLatin1String("hostaddr"))
            hosts = std::max(hosts, value.split(u',').size());
        if (key == QLatin1String("connect_timeout")) {
            // Text that is no number gives 0, and 0 or less is ignored below, so a setting that
            // would mean no limit cannot lift the one computed here.
            ownTimeout = value.trimmed().toInt();
            continue;
        }
        if (key == QLatin1String("options")) {
            options = value;  // libpq keeps the last one
            continue;
        }
        hasFallbackName = hasFallbackName || key == QLatin1String("fallback_application_name");
        pairs << key + u'=' + Quoted(value);
    }
    // libpq applies connect_timeout to each host in turn, so the total is shared out: 10 seconds
    // over 3 hosts gives 3 each, and 5 over 4 gives 1, raised to 2. The string's own timeout can
    // only shorten this, even below 2.
    int timeout = std::max(2, connectSeconds / static_cast<int>(hosts));
    if (ownTimeout > 0)
        timeout = std::min(timeout, ownTimeout);
    pairs << QStringLiteral("connect_timeout=%1").arg(timeout);
    // A statement, or a wait for a lock held by another session, ends with an
    // error after a few seconds instead of holding the caller.
    const QString limits =
        QStringLiteral("-c statement_timeout=%1 -c lock_timeout=%2").arg(kStatementTimeoutMs).arg(kLockTimeoutMs);
    // The limits come after the caller's options because the server applies repeated -c settings
    // in order and the last one wins.
    pairs << QStringLiteral("options=") + Quoted(options.isEmpty() ? limits : options + u' ' + limits);
    if (!hasFallbackName)
        pairs << QStringLiteral("fallback_application_name=varnel-station");
    return pairs.join(u' ');
}

}  // namespace varnel::results
