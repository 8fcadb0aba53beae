#include "ConnectionString.h"

#include "Connection.h"

#include <QRegularExpression>

namespace db {
namespace {

Error badString(const QString& text) {
    return Error({{UnspecifiedFailure, text, QStringLiteral("HY000"), 0}});
}

bool isSqlServerProvider(const QString& provider) {
    return provider.startsWith(QLatin1String("SQLOLEDB"), Qt::CaseInsensitive) ||
           provider.startsWith(QLatin1String("SQLNCLI"), Qt::CaseInsensitive) ||
           provider.startsWith(QLatin1String("MSOLEDBSQL"), Qt::CaseInsensitive);
}

bool usesFreeTds(const QString& driver) {
    return driver.contains(QLatin1String("FreeTDS"), Qt::CaseInsensitive) ||
           driver.contains(QLatin1String("tdsodbc"), Qt::CaseInsensitive);
}

// "(LOCAL)", "." and "localhost" name this machine; "host\instance" asks the browser service of the host for
// the instance's port and "host,port" names the port.
void splitServer(const QString& dataSource, QString& server, QString& port) {
    QString name = dataSource.trimmed();
    const qsizetype comma = name.lastIndexOf(QLatin1Char(','));
    if (comma >= 0) {
        port = name.mid(comma + 1).trimmed();
        name = name.left(comma).trimmed();
    }
    QString instance;
    const qsizetype slash = name.indexOf(QLatin1Char('\\'));
    if (slash >= 0) {
        instance = name.mid(slash);
        name = name.left(slash);
    }
    if (name.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0 || name == QLatin1String(".") ||
        name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0 || name.isEmpty())
        name = QStringLiteral("127.0.0.1");
    server = name + instance;
}

} // namespace

QList<QPair<QString, QString>> parseOleDbConnectionString(const QString& text) {
    QList<QPair<QString, QString>> result;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        const qsizetype equals = text.indexOf(QLatin1Char('='), i);
        const qsizetype semicolon = text.indexOf(QLatin1Char(';'), i);
        if (equals < 0 || (semicolon >= 0 && semicolon < equals)) {
            // Blank pieces between separators are allowed; a key without a value is not.
            const QString rest = text.mid(i, semicolon < 0 ? -1 : semicolon - i).trimmed();
            if (!rest.isEmpty())
                throw badString(
                    QStringLiteral("The connection string has a key without a value: \"%1\".").arg(rest));
            if (semicolon < 0)
                break;
            i = semicolon + 1;
            continue;
        }
        const QString key = text.mid(i, equals - i).trimmed();
        i = equals + 1;
        while (i < n && text[i] == QLatin1Char(' '))
            ++i;
        QString value;
        if (i < n && (text[i] == QLatin1Char('"') || text[i] == QLatin1Char('\''))) {
            const QChar quote = text[i++];
            bool closed = false;
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        value += quote;
                        i += 2;
                        continue;
                    }
                    ++i;
                    closed = true;
                    break;
                }
                value += text[i++];
            }
            if (!closed)
                throw badString(
                    QStringLiteral("The connection string has an unterminated quoted value for \"%1\".")
                        .arg(key));
            while (i < n && text[i] == QLatin1Char(' '))
                ++i;
            if (i < n && text[i] != QLatin1Char(';'))
                throw badString(
                    QStringLiteral("The connection string has text after the quoted value for \"%1\".")
                        .arg(key));
        } else {
            const qsizetype end = text.indexOf(QLatin1Char(';'), i);
            value = text.mid(i, end < 0 ? -1 : end - i).trimmed();
            i = end < 0 ? n : end;
        }
        if (i < n && text[i] == QLatin1Char(';'))
            ++i;
        result.append({key, value});
    }
    return result;
}

QString odbcAttribute(const QString& key, const QString& value, const QString& what, bool freeTdsBraces) {
    QString braced = value;
    if (freeTdsBraces) {
        // FreeTDS ends a braced value at the first "}" that a ";" or the end follows and knows no escape.
        if (value.contains(QLatin1String("};")) || value.endsWith(QLatin1Char('}')))
            throw Error(
                {{UnspecifiedFailure,
                  QStringLiteral("The %1 holds \"};\" or ends with \"}\", which the ODBC driver cannot be "
                                 "given safely; the connection was not attempted.")
                      .arg(what),
                  QStringLiteral("HY024"), 0}});
    } else {
        braced.replace(QLatin1String("}"), QLatin1String("}}"));
    }
    return key + QLatin1String("={") + braced + QLatin1String("};");
}

QString toOdbcConnectionString(const QString& provider, const QString& oleDbString, const QString& driver,
                               const QString& driverOptions) {
    const QList<QPair<QString, QString>> attributes = parseOleDbConnectionString(oleDbString);
    QString providerName = provider;
    for (const auto& [key, value] : attributes)
        if (key.compare(QLatin1String("Provider"), Qt::CaseInsensitive) == 0)
            providerName = value;

    QString result;
    const auto matches = [](const QString& key, const char* name) {
        return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };

    if (!isSqlServerProvider(providerName)) {
        for (const auto& [key, value] : attributes) {
            if (matches(key, "Provider") || matches(key, "Persist Security Info"))
                continue;
            // Not every driver takes braces off a value, so only values that need them get them.
            static const QRegularExpression plain(QStringLiteral("^[^;{}=\\s]([^;{}=]*[^;{}=\\s])?$"));
            if (plain.match(value).hasMatch())
                result += key + QLatin1Char('=') + value + QLatin1Char(';');
            else
                result += odbcAttribute(key, value, QStringLiteral("value of %1").arg(key), false);
        }
        return result;
    }

    const bool freeTds = usesFreeTds(driver);
    result += odbcAttribute(QStringLiteral("DRIVER"), driver, QStringLiteral("driver name"), freeTds);
    // FreeTDS converts each value as it reads it, so the character set must come before the credentials.
    if (freeTds)
        result += QStringLiteral("ClientCharset=UTF-8;");
    bool integrated = false;
    QString server = QStringLiteral("127.0.0.1");
    QString port;
    QString database;
    QString user;
    QString password;
    for (const auto& [key, value] : attributes) {
        if (matches(key, "Data Source") || matches(key, "Server"))
            splitServer(value, server, port);
        else if (matches(key, "Initial Catalog") || matches(key, "Database"))
            database = value;
        else if (matches(key, "User ID") || matches(key, "UID"))
            user = value;
        else if (matches(key, "Password") || matches(key, "PWD"))
            password = value;
        else if (matches(key, "Integrated Security"))
            integrated = value.compare(QLatin1String("SSPI"), Qt::CaseInsensitive) == 0 ||
                         value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                         value.compare(QLatin1String("yes"), Qt::CaseInsensitive) == 0;
    }
    result += odbcAttribute(QStringLiteral("SERVER"), server, QStringLiteral("server name"), freeTds);
    if (!port.isEmpty())
        result += odbcAttribute(QStringLiteral("PORT"), port, QStringLiteral("port"), freeTds);
    if (!database.isEmpty())
        result +=
            odbcAttribute(QStringLiteral("DATABASE"), database, QStringLiteral("database name"), freeTds);
    if (integrated) {
        result += QStringLiteral("Trusted_Connection=Yes;");
    } else {
        result += odbcAttribute(QStringLiteral("UID"), user, QStringLiteral("login name"), freeTds);
        result += odbcAttribute(QStringLiteral("PWD"), password, QStringLiteral("password"), freeTds);
    }
    const QString options = driverOptions.trimmed();
    if (!options.isEmpty())
        result += options.endsWith(QLatin1Char(';')) ? options : options + QLatin1Char(';');
    return result;
}

} // namespace db
