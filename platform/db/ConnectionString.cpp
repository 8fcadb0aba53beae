#include "ConnectionString.h"

#include "Connection.h"

#include <QFileInfo>
#include <QMap>
#include <QMutex>
#include <QRegularExpression>

#include <odbcinst.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <optional>

// What the two parsers on the way make of an ODBC connection string (unixODBC 2.3, FreeTDS 1.3).
//
// unixODBC's driver manager parses the string first, to find the driver. On the wide call it parses a copy
// narrowed to one byte per UTF-16 unit, the low byte ("Ž" U+017D reads as "}", Cyrillic "л" U+043B as ";",
// "н" U+043D as "="), and that copy is a C string: a unit whose low byte is 0 ends it. Blanks and ";" before
// a key are skipped and the key runs to the next "=". A value that starts with "{" runs to the first "}" that
// no second "}" follows ("}}" reads as "}"); whatever comes after that "}" starts the next key, ";" or not.
// Any other value runs to the next ";". The last DRIVER wins and names the library loaded; FILEDSN takes
// attributes from a file, SAVEFILE writes the string, password included, to one, and DSN looks up odbc.ini.
// The DRIVER value is copied into a buffer of 1000 characters.
//
// The FreeTDS driver gets the wide string unchanged and converts it to UTF-8 before it parses, so only ASCII
// characters are syntax there. A value that starts with "{" runs to the first "}" that ";" or the end of the
// string follows; there is no escape, "}}" stays two characters. Any other value runs to the next ";".
//
// The Microsoft driver reads a braced value as the driver manager does, "}}" as "}". Of any other driver it
// is not known how it reads "}".
//
// So every value of ours goes in braces, where ";", "=" and "{" are plain characters for both parsers, and a
// value is refused when either parser could end it early or read it differently: a unit whose low byte is
// that of "}" (except "}" itself for the Microsoft driver, where it is doubled), U+0000, or a broken
// surrogate pair. A unit whose low byte is 0 only hides the rest of the string from the driver manager, which
// then still has the driver it needs: DRIVER comes first and is plain ASCII. The driver options of the
// settings may not name the attributes through which the driver manager loads a library or writes a file.
namespace db {
namespace {

// SQLDriverConnectW takes the length as an SQLSMALLINT.
constexpr qsizetype MaximumStringLength = 32767;
// The driver manager's buffer for the DRIVER value (INI_MAX_PROPERTY_VALUE).
constexpr qsizetype MaximumDriverLength = 1000;

enum class BraceEscape { None, Doubled };

Error badString(const QString& text) {
    return Error({{UnspecifiedFailure, text, QStringLiteral("HY000"), 0}});
}

Error refused(const QString& text) {
    return Error({{UnspecifiedFailure, text + QStringLiteral(" The connection was not attempted."),
                   QStringLiteral("HY024"), 0}});
}

bool isSqlServerProvider(const QString& provider) {
    return provider.startsWith(QLatin1String("SQLOLEDB"), Qt::CaseInsensitive) ||
           provider.startsWith(QLatin1String("SQLNCLI"), Qt::CaseInsensitive) ||
           provider.startsWith(QLatin1String("MSOLEDBSQL"), Qt::CaseInsensitive);
}

bool isPrintableAscii(const QString& text) {
    for (QChar c : text)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E)
            return false;
    return true;
}

// The driver name is read by the driver manager alone, as bytes: only printable ASCII reaches it unchanged.
void checkDriverName(const QString& driver) {
    if (driver.trimmed().isEmpty())
        throw refused(QStringLiteral("No ODBC driver is named."));
    if (driver.size() > MaximumDriverLength)
        throw refused(
            QStringLiteral("The ODBC driver name is longer than %1 characters.").arg(MaximumDriverLength));
    if (!isPrintableAscii(driver) || driver.contains(QLatin1Char('}')))
        throw refused(QStringLiteral("The ODBC driver name may hold only printable ASCII "
                                     "characters other than \"}\"."));
}

// The library that the driver manager loads for a DRIVER value: the "Driver64" or "Driver" entry of the
// driver's section in odbcinst.ini, looked up as the driver manager does, or the value itself.
QString odbcDriverLibrary(const QString& driver) {
    const QByteArray name = driver.toUtf8();
    char library[MaximumDriverLength + 1] = {};
    for (const char* entry : {"Driver64", "Driver"}) {
        SQLGetPrivateProfileString(name.constData(), entry, "", library, int(sizeof library), "ODBCINST.INI");
        if (library[0] != '\0')
            return QString::fromLocal8Bit(library);
    }
    return driver;
}

// The library file the DRIVER value leads to; symbolic links are followed where the path is known.
QString libraryFileName(const QString& driver) {
    const QFileInfo library(odbcDriverLibrary(driver));
    const QString canonical = library.isAbsolute() ? library.canonicalFilePath() : QString();
    return canonical.isEmpty() ? library.fileName() : QFileInfo(canonical).fileName();
}

// Only the Microsoft driver is known to read "}}" as "}"; every other driver gets no "}" at all.
BraceEscape braceEscapeOf(const QString& libraryFile) {
    return libraryFile.startsWith(QLatin1String("libmsodbcsql")) ? BraceEscape::Doubled : BraceEscape::None;
}

// A value both parsers read back whole, in braces.
QString bracedValue(const QString& value, const QString& what, BraceEscape escape) {
    if (value.contains(QChar(0)) || !QStringView(value).isValidUtf16())
        throw refused(QStringLiteral("The %1 holds a null character or a broken surrogate pair, which cannot "
                                     "be passed to the ODBC driver.")
                          .arg(what));
    QString braced;
    braced.reserve(value.size() + 2);
    braced += QLatin1Char('{');
    for (QChar c : value) {
        if ((c.unicode() & 0xFF) == '}') {
            if (c != QLatin1Char('}') || escape == BraceEscape::None)
                throw refused(
                    QStringLiteral("The %1 holds \"}\" or a character that the ODBC driver manager reads as "
                                   "\"}\" (one whose Unicode number ends in hex 7D, such as U+017D), which "
                                   "cannot be passed to the ODBC driver safely.")
                        .arg(what));
            braced += c;
        }
        braced += c;
    }
    braced += QLatin1Char('}');
    return braced;
}

// Printable ASCII without the characters that end or open a value, nor blanks at either end, reads the same
// in both parsers without braces; drivers that do not take braces off every value need it so.
bool isPlainValue(const QString& value) {
    static const QRegularExpression plain(QStringLiteral("^[^;{}=\\s]([^;{}=]*[^;{}=\\s])?$"));
    return isPrintableAscii(value) && plain.match(value).hasMatch();
}

struct Attribute {
    QString text; // "key=value;" as it goes into the string
    QString what; // how an error names the value
};

// How an error names the part of the string that made it too long: the driver options count as one part.
QString partOf(const Attribute& attribute) {
    return attribute.what.startsWith(QLatin1String("value of the driver option"))
               ? QStringLiteral("driver options")
               : attribute.what;
}

// Login names, passwords and database names: SQL Server takes at most 128 characters of each, and FreeTDS
// silently cuts longer ones to that length.
constexpr qsizetype MaximumNameLength = 128;

Attribute attribute(const QString& key, const QString& value, const QString& what, BraceEscape escape) {
    return {key + QLatin1Char('=') + bracedValue(value, what, escape) + QLatin1Char(';'), what};
}

Attribute credential(const QString& key, const QString& value, const QString& what, BraceEscape escape) {
    if (value.size() > MaximumNameLength)
        throw refused(QStringLiteral("The %1 is longer than the %2 characters that SQL Server takes.")
                          .arg(what)
                          .arg(MaximumNameLength));
    return attribute(key, value, what, escape);
}

Attribute plainOrBraced(const QString& key, const QString& value, const QString& what, BraceEscape escape) {
    if (isPlainValue(value))
        return {key + QLatin1Char('=') + value + QLatin1Char(';'), what};
    return attribute(key, value, what, escape);
}

// The driver options as the administrator wrote them: "key=value" pairs separated by ";", blanks around keys
// and values ignored; a value in braces may hold ";" and ends at the "}" that ";" or the end follows.
QList<QPair<QString, QString>> parseDriverOptions(const QString& text) {
    QList<QPair<QString, QString>> options;
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n) {
        if (text[i] == QLatin1Char(';') || text[i].isSpace()) {
            ++i;
            continue;
        }
        const qsizetype equals = text.indexOf(QLatin1Char('='), i);
        const qsizetype semicolon = text.indexOf(QLatin1Char(';'), i);
        if (equals < 0 || (semicolon >= 0 && semicolon < equals))
            throw refused(QStringLiteral("The driver options in the settings hold an entry without \"=\"."));
        const QString key = text.mid(i, equals - i).trimmed();
        i = equals + 1;
        while (i < n && text[i].isSpace() && text[i] != QLatin1Char(';'))
            ++i;
        QString value;
        if (i < n && text[i] == QLatin1Char('{')) {
            qsizetype close = i;
            for (;;) {
                close = text.indexOf(QLatin1Char('}'), close + 1);
                if (close < 0)
                    throw refused(QStringLiteral("The driver option \"%1\" in the settings has no closing "
                                                 "\"}\".")
                                      .arg(key));
                qsizetype after = close + 1;
                while (after < n && text[after].isSpace() && text[after] != QLatin1Char(';'))
                    ++after;
                if (after == n || text[after] == QLatin1Char(';')) {
                    value = text.mid(i + 1, close - i - 1);
                    i = after;
                    break;
                }
            }
        } else {
            const qsizetype end = semicolon < 0 ? n : semicolon;
            value = text.mid(i, end - i).trimmed();
            i = end;
        }
        options.append({key, value});
    }
    return options;
}

// Keys the administrator may write: those of the ODBC grammar, which excludes the characters that end a key
// or a value. Keys that load a library, read or write a file of attributes or look up a data source are the
// program's own, and so are those it sets from the server name and the logon: the last of two wins in the
// driver, so an option could send the logon to another server or with other credentials (and a password
// there would escape the rule that a settings file holding one is readable by its owner alone).
void checkOptionKey(const QString& key) {
    static const QRegularExpression keyPattern(
        QStringLiteral("^[\\x21-\\x7E]([\\x20-\\x7E]*[\\x21-\\x7E])?$"));
    static const QRegularExpression reserved(QStringLiteral("[\\[\\]{}(),;?*=!@]"));
    if (!keyPattern.match(key).hasMatch() || reserved.match(key).hasMatch())
        throw refused(QStringLiteral("The driver options in the settings hold a key that is not an ODBC "
                                     "attribute name."));
    for (const char* name : {"DRIVER", "DSN", "FILEDSN", "SAVEFILE", "SERVER", "SERVERNAME", "ADDRESS",
                             "PORT", "UID", "PWD", "DATABASE", "Trusted_Connection"})
        if (key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0)
            throw refused(QStringLiteral("The driver options in the settings name the attribute %1, which "
                                         "only the program sets.")
                              .arg(QLatin1String(name)));
}

// The whole string must fit the driver manager's length; when it does not, the error names the largest part,
// the one that made it too long.
QString joined(const QList<Attribute>& attributes) {
    QString result;
    QMap<QString, qsizetype> parts;
    for (const Attribute& a : attributes) {
        result += a.text;
        if (!a.what.isEmpty())
            parts[partOf(a)] += a.text.size();
    }
    if (result.size() > MaximumStringLength) {
        QString largest;
        for (auto part = parts.cbegin(); part != parts.cend(); ++part)
            if (largest.isEmpty() || part.value() > parts.value(largest))
                largest = part.key();
        throw refused(QStringLiteral("The %1 is too long: the connection string for the ODBC driver may hold "
                                     "at most %2 characters.")
                          .arg(largest)
                          .arg(MaximumStringLength));
    }
    return result;
}

// An address as the C library reads it, in every form it takes ("0", "127.1", "0x7f.1"), as FreeTDS and
// the status probe do, that names no server: this network (0.x.x.x, which Linux takes for this machine), the
// unspecified IPv6 address, broadcast or multicast.
bool isNoDestination(const QString& host) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* found = nullptr;
    if (host.isEmpty() || getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found) != 0)
        return false;
    const auto noIPv4Destination = [](quint32 ip) {
        return (ip >> 24) == 0 || ip == INADDR_BROADCAST || IN_MULTICAST(ip);
    };
    bool none = false;
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            none = none || noIPv4Destination(
                               ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
        } else if (entry->ai_family == AF_INET6) {
            const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
            // An IPv4 address written as IPv6 ("::ffff:0.0.0.0") reaches what the IPv4 address reaches.
            quint32 mapped = 0;
            std::memcpy(&mapped, ip.s6_addr + 12, sizeof mapped);
            none = none || IN6_IS_ADDR_UNSPECIFIED(&ip) || IN6_IS_ADDR_MULTICAST(&ip) ||
                   (IN6_IS_ADDR_V4MAPPED(&ip) && noIPv4Destination(ntohl(mapped)));
        }
    }
    freeaddrinfo(found);
    return none;
}

struct TestHooks {
    QMutex mutex;
    quint16 defaultPort = 1433;
    std::optional<QPair<QString, QString>> windowsLogon;
};

TestHooks& hooks() {
    static TestHooks instance;
    return instance;
}

} // namespace

QString connectionHost(const ServerAddress& address) {
    return namesThisMachine(address.host) ? QStringLiteral("127.0.0.1") : address.host;
}

bool namesThisMachine(const QString& host) {
    return host.isEmpty() || host == QLatin1String(".") ||
           host.compare(QLatin1String("(local)"), Qt::CaseInsensitive) == 0 ||
           host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
}

ServerAddress parseServerName(const QString& serverName) {
    ServerAddress address;
    QString name = serverName.trimmed();
    const qsizetype comma = name.indexOf(QLatin1Char(','));
    if (comma >= 0) {
        // FreeTDS takes the port after the first comma and would leave the rest to a host that no
        // connection is made to: a second port part is no name both read alike.
        if (name.indexOf(QLatin1Char(','), comma + 1) >= 0)
            throw refused(QStringLiteral("The server name \"%1\" is given with more than one port.")
                              .arg(name.left(comma).trimmed()));
        // Digits only: FreeTDS would read "1433x" as 1433 and take 66969 modulo 65536, so a mistyped port
        // could reach another server.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
        const QString port = name.mid(comma + 1).trimmed();
        const uint number = port.toUInt();
        if (!digits.match(port).hasMatch() || number < 1 || number > 65535)
            throw refused(QStringLiteral("The port given with the server name \"%1\" is not a number from 1 "
                                         "to 65535.")
                              .arg(name.left(comma).trimmed()));
        address.port = quint16(number);
        name = name.left(comma).trimmed();
    }
    const qsizetype slash = name.indexOf(QLatin1Char('\\'));
    if (slash >= 0) {
        address.instance = name.mid(slash + 1);
        name = name.left(slash);
    }
    // Blanks before the backslash are no part of a host name; left in, the address check below and the
    // status probe would read the host otherwise than the driver's resolver.
    address.host = name.trimmed();
    if (isNoDestination(address.host))
        throw refused(QStringLiteral("The server name \"%1\" names no address that a connection can be made "
                                     "to.")
                          .arg(address.host));
    return address;
}

quint16 defaultPort() {
    QMutexLocker lock(&hooks().mutex);
    return hooks().defaultPort;
}

QString quoteConnectionValue(const QString& value) {
    QString quoted = value;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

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

namespace {

QString effectiveProvider(const QString& provider, const QList<QPair<QString, QString>>& oleDb) {
    QString providerName = provider;
    for (const auto& [key, value] : oleDb)
        if (key.compare(QLatin1String("Provider"), Qt::CaseInsensitive) == 0)
            providerName = value;
    return providerName;
}

} // namespace

bool usesSqlServerProvider(const QString& provider, const QString& oleDbString) {
    return isSqlServerProvider(effectiveProvider(provider, parseOleDbConnectionString(oleDbString)));
}

QString toOdbcConnectionString(const QString& provider, const QString& oleDbString, const QString& driver,
                               const QString& driverOptions) {
    const QList<QPair<QString, QString>> oleDb = parseOleDbConnectionString(oleDbString);
    const QString providerName = effectiveProvider(provider, oleDb);

    const auto matches = [](const QString& key, const char* name) {
        return key.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
    };
    QList<Attribute> attributes;

    if (!isSqlServerProvider(providerName)) {
        BraceEscape escape = BraceEscape::None;
        for (const auto& [key, value] : oleDb)
            if (matches(key, "DRIVER")) {
                checkDriverName(value);
                escape = braceEscapeOf(libraryFileName(value));
            }
        for (const auto& [key, value] : oleDb) {
            if (matches(key, "Provider") || matches(key, "Persist Security Info"))
                continue;
            attributes.append(plainOrBraced(key, value, QStringLiteral("value of %1").arg(key), escape));
        }
        return joined(attributes);
    }

    checkDriverName(driver);
    const QString library = libraryFileName(driver);
    const BraceEscape escape = braceEscapeOf(library);
    attributes.append(
        attribute(QStringLiteral("DRIVER"), driver, QStringLiteral("ODBC driver name"), escape));
    const QList<QPair<QString, QString>> options = parseDriverOptions(driverOptions);
    const bool freeTds = library.startsWith(QLatin1String("libtdsodbc"));
    // FreeTDS converts each value as it reads it, so the character set must come before the credentials.
    if (freeTds)
        attributes.append({QStringLiteral("ClientCharset=UTF-8;"), {}});
    // Left to find the protocol version itself ("auto"), FreeTDS tries one version after another, and after
    // the login time-out its next try waits without limit on a server that takes the connection and never
    // answers. A server answers a newer client in the version it speaks itself (SQL Server 2000: 7.1), so
    // naming the newest version loses no server and keeps every logon within its time-out. A version that
    // the administrator names in the driver options (FreeTDS reads the name in any letter case) is theirs.
    if (freeTds && std::none_of(options.begin(), options.end(), [](const auto& option) {
            return option.first.compare(QLatin1String("TDS_Version"), Qt::CaseInsensitive) == 0;
        }))
        attributes.append({QStringLiteral("TDS_Version=7.4;"), {}});
    bool integrated = false;
    QString dataSource;
    QString database;
    QString user;
    QString password;
    for (const auto& [key, value] : oleDb) {
        if (matches(key, "Data Source") || matches(key, "Server"))
            dataSource = value;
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
    // Stock FreeTDS has no port of its own ("tds version = auto"), so a server is never left without one but
    // for a named instance, whose port the driver asks of the browser service; FreeTDS refuses an instance
    // and a port together, and with a port SQL Server's clients do not look the instance up.
    const ServerAddress address = parseServerName(dataSource);
    const QString serverName = QStringLiteral("server name");
    const QString host = connectionHost(address);
    const bool lookUpInstance = !address.instance.isEmpty() && address.port == 0;
    attributes.append(attribute(QStringLiteral("SERVER"),
                                lookUpInstance ? host + QLatin1Char('\\') + address.instance : host,
                                serverName, escape));
    if (!lookUpInstance)
        attributes.append(
            {QStringLiteral("PORT=%1;").arg(address.port != 0 ? address.port : defaultPort()), serverName});
    if (!database.isEmpty())
        attributes.append(
            credential(QStringLiteral("DATABASE"), database, QStringLiteral("database name"), escape));
    if (integrated) {
        QMutexLocker lock(&hooks().mutex);
        if (hooks().windowsLogon) {
            user = hooks().windowsLogon->first;
            password = hooks().windowsLogon->second;
            integrated = false;
        }
    }
    if (integrated) {
        attributes.append({QStringLiteral("Trusted_Connection=Yes;"), {}});
    } else {
        attributes.append(credential(QStringLiteral("UID"), user, QStringLiteral("login name"), escape));
        attributes.append(credential(QStringLiteral("PWD"), password, QStringLiteral("password"), escape));
    }
    for (const auto& [key, value] : options) {
        checkOptionKey(key);
        attributes.append(
            plainOrBraced(key, value, QStringLiteral("value of the driver option %1").arg(key), escape));
    }
    return joined(attributes);
}

namespace testing {

void setDefaultPort(quint16 port) {
    QMutexLocker lock(&hooks().mutex);
    hooks().defaultPort = port;
}

void setWindowsLogon(const QString& login, const QString& password) {
    QMutexLocker lock(&hooks().mutex);
    hooks().windowsLogon = {login, password};
}

void clearWindowsLogon() {
    QMutexLocker lock(&hooks().mutex);
    hooks().windowsLogon.reset();
}

} // namespace testing

} // namespace db
