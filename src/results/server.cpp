#include "results/server.h"

#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QUrlQuery>

#include "results/sqlcolumns.h"
#include "results/store.h"

namespace varnel::results {

namespace {

constexpr const char* kPasswordWarning =
    "[Results] Server holds a password; it was ignored. Put it in ~/.pgpass or PGPASSWORD.";

// Keyword/value form: "key = value" pairs separated by spaces, a value either
// bare or in single quotes with backslash escapes. Returns the string without
// its password pairs; *found tells whether there was one. Keys seen are
// collected so that defaults are added only where the string sets none.
QString StripKeywordPassword(const QString& text, bool* found, QStringList* keys)
{
    QString out;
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
        if (i < n && text[i] == u'=') {
            ++i;
            while (i < n && text[i].isSpace())
                ++i;
            if (i < n && text[i] == u'\'') {
                ++i;
                while (i < n && text[i] != u'\'') {
                    if (text[i] == u'\\')
                        ++i;
                    ++i;
                }
                ++i;  // closing quote
            } else {
                while (i < n && !text[i].isSpace()) {
                    if (text[i] == u'\\')
                        ++i;
                    ++i;
                }
            }
        }
        const QString pair = text.mid(start, std::min(i, n) - start);
        if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0) {
            *found = true;
            continue;
        }
        keys->append(key.toLower());
        if (!out.isEmpty())
            out += u' ';
        out += pair;
    }
    return out;
}

// URI form: postgresql://user:secret@host/db?password=secret
QString StripUriPassword(const QString& text, bool* found, QStringList* keys)
{
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    const qsizetype authorityStart = schemeEnd + 3;
    qsizetype authorityEnd = authorityStart;
    while (authorityEnd < text.size() && text[authorityEnd] != u'/' && text[authorityEnd] != u'?')
        ++authorityEnd;
    QString authority = text.mid(authorityStart, authorityEnd - authorityStart);
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0) {
        const qsizetype colon = authority.left(at).indexOf(u':');
        if (colon >= 0) {
            authority.remove(colon, at - colon);
            *found = true;
        }
    }
    QString rest = text.mid(authorityEnd);
    const qsizetype question = rest.indexOf(u'?');
    if (question >= 0) {
        QStringList kept;
        for (const QString& param : rest.mid(question + 1).split(u'&', Qt::SkipEmptyParts)) {
            const QString key = param.section(u'=', 0, 0);
            if (key.compare(QLatin1String("password"), Qt::CaseInsensitive) == 0) {
                *found = true;
                continue;
            }
            keys->append(key.toLower());
            kept << param;
        }
        rest = rest.left(question) + (kept.isEmpty() ? QString() : u'?' + kept.join(u'&'));
    }
    return text.left(authorityStart) + authority + rest;
}

bool IsUri(const QString& text)
{
    return text.startsWith(QLatin1String("postgresql://")) || text.startsWith(QLatin1String("postgres://"));
}

QStringList Keys(const QString& connection)
{
    bool found = false;
    QStringList keys;
    if (IsUri(connection))
        StripUriPassword(connection, &found, &keys);
    else
        StripKeywordPassword(connection, &found, &keys);
    return keys;
}

QString Quoted(const QString& value)
{
    QString v = value;
    v.replace(u'\\', QLatin1String("\\\\")).replace(u'\'', QLatin1String("\\'"));
    return u'\'' + v + u'\'';
}

// Qt passes keyword/value pairs only, so a URI is turned into them.
QString KeywordForm(const QString& connection)
{
    if (!IsUri(connection))
        return connection;
    const QUrl url(connection);
    QStringList pairs;
    if (!url.host().isEmpty())
        pairs << QStringLiteral("host=") + Quoted(url.host());
    if (url.port() != -1)
        pairs << QStringLiteral("port=%1").arg(url.port());
    if (!url.userName().isEmpty())
        pairs << QStringLiteral("user=") + Quoted(url.userName());
    const QString db = url.path().mid(1);
    if (!db.isEmpty())
        pairs << QStringLiteral("dbname=") + Quoted(db);
    for (const auto& [key, value] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        pairs << key + u'=' + Quoted(value);
    return pairs.join(u' ');
}

const QStringList& ServerSchema()
{
    // Text times and serials compare byte by byte ("C"), as in SQLite, so
    // ranges and prefixes mean the same in both and use the indexes.
    static const QStringList statements = {
        "CREATE TABLE IF NOT EXISTS results ("
        " id TEXT PRIMARY KEY NOT NULL,"
        " kind TEXT NOT NULL CHECK (kind IN ('program', 'test')),"
        " verdict TEXT NOT NULL CHECK (verdict IN ('PASS', 'FAIL', 'ERROR')),"
        " started_utc TEXT COLLATE \"C\" NOT NULL, finished_utc TEXT COLLATE \"C\" NOT NULL,"
        " station TEXT NOT NULL, operator TEXT NOT NULL, model TEXT NOT NULL, com_port TEXT NOT NULL,"
        " serial TEXT COLLATE \"C\" NOT NULL, description TEXT NOT NULL, manufacturer TEXT NOT NULL,"
        " vid INTEGER NOT NULL, pid INTEGER NOT NULL, chip TEXT NOT NULL,"
        " profile_path TEXT NOT NULL, profile_sha256 TEXT NOT NULL, software_version TEXT NOT NULL,"
        " log_row TEXT NOT NULL,"
        " received_utc TIMESTAMPTZ NOT NULL DEFAULT now())",
        "CREATE INDEX IF NOT EXISTS results_finished ON results (finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_kind_finished ON results (kind, finished_utc)",
        "CREATE INDEX IF NOT EXISTS results_serial ON results (serial, finished_utc)",
        "CREATE TABLE IF NOT EXISTS result_steps ("
        " result_id TEXT NOT NULL REFERENCES results (id),"
        " step INTEGER NOT NULL, name TEXT NOT NULL, ok INTEGER NOT NULL, duration_ms BIGINT NOT NULL,"
        " PRIMARY KEY (result_id, step))",
        "CREATE TABLE IF NOT EXISTS serials ("
        " serial TEXT COLLATE \"C\" PRIMARY KEY NOT NULL, station TEXT NOT NULL,"
        " reserved_utc TEXT COLLATE \"C\" NOT NULL, result_id TEXT,"
        " state TEXT NOT NULL DEFAULT 'reserved')",
    };
    return statements;
}

}  // namespace

ServerSettings ServerSettings::FromIni(const QString& value)
{
    ServerSettings settings;
    const QString text = value.trimmed();
    bool found = false;
    QStringList keys;
    settings.connection = IsUri(text) ? StripUriPassword(text, &found, &keys)
                                      : StripKeywordPassword(text, &found, &keys);
    if (found)
        settings.warning = QString::fromLatin1(kPasswordWarning);
    return settings;
}

bool CreateServerSchema(QSqlDatabase db, QString* error)
{
    if (!db.transaction()) {
        *error = sql::ErrorText(db);
        return false;
    }
    QSqlQuery q(db);
    // Two stations meeting an empty server at once would both create the same
    // tables; the lock lets one finish first.
    bool ok = q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(7302417)")) &&
              q.exec(QStringLiteral("SET LOCAL client_min_messages = warning"));  // no "already exists" notices
    for (const QString& statement : ServerSchema()) {
        if (!ok)
            break;
        ok = q.exec(statement);
    }
    if (!ok) {
        *error = sql::ErrorText(q);
        q.finish();
        db.rollback();
        return false;
    }
    q.finish();
    if (!db.commit()) {
        *error = sql::ErrorText(db);
        db.rollback();
        return false;
    }
    return true;
}

ServerConnection::ServerConnection(ServerSettings settings)
    : m_settings(std::move(settings)), m_connection(UniqueConnectionName(QStringLiteral("varnel-results-server")))
{
}

ServerConnection::~ServerConnection()
{
    Close();
    QSqlDatabase::removeDatabase(m_connection);
}

QSqlDatabase ServerConnection::Database() const
{
    return QSqlDatabase::database(m_connection, false);
}

bool ServerConnection::Open()
{
    if (m_open)
        return true;
    if (!m_settings.IsSet()) {
        m_error = QStringLiteral("no server set");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(m_connection) ? Database()
                                                           : QSqlDatabase::addDatabase("QPSQL", m_connection);
    if (!db.isValid()) {
        m_error = QStringLiteral("the PostgreSQL driver of Qt is not installed");
        return false;
    }
    // Qt hands its connect options to libpq as they are (a ';' becomes a space).
    QStringList options{KeywordForm(m_settings.connection)};
    const QStringList keys = Keys(m_settings.connection);
    if (!keys.contains(QLatin1String("connect_timeout")))
        options << QStringLiteral("connect_timeout=5");
    options << QStringLiteral("fallback_application_name=varnel-station");
    db.setConnectOptions(options.join(u';'));
    if (!db.open()) {
        m_error = sql::ErrorText(db);
        return false;
    }
    if (!CreateServerSchema(db, &m_error)) {
        db.close();
        return false;
    }
    m_open = true;
    m_error.clear();
    return true;
}

void ServerConnection::Close()
{
    m_open = false;
    QSqlDatabase db = Database();
    if (db.isValid())
        db.close();
}

}  // namespace varnel::results
