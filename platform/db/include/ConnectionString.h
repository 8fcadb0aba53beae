#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace db {

// A server name as SQL Server's clients read it: "host", "host\instance" (the instance's port is asked of the
// browser service of the host), "host,port". With a port the instance is not looked up. "(LOCAL)", "." and
// "localhost" (and an empty host) name this machine.
struct ServerAddress {
    QString host;     // as written, blanks around it taken off
    QString instance; // empty for the default instance
    quint16 port = 0; // 0: none named
};

// Whether a host as a server name gives it names this machine by one of SQL Server's aliases for it.
bool namesThisMachine(const QString& host);

// The host that a connection to the server goes to, and that its state is read from: 127.0.0.1 for the
// names of this machine.
QString connectionHost(const ServerAddress& address);

// Throws Error, naming the server, when a port is named that is not a number from 1 to 65535 in digits.
ServerAddress parseServerName(const QString& serverName);

// The port of a server named without a port or an instance: SQL Server's 1433.
quint16 defaultPort();

// A value as an OLE DB connection string holds it: in double quotes, every double quote inside doubled, so
// that no value can end early or add an attribute.
QString quoteConnectionValue(const QString& value);

// The attributes of an OLE DB connection string, in their order: keys trimmed, values unquoted ("..." or
// '...' with the quote doubled inside). Throws Error for a string that cannot be read.
QList<QPair<QString, QString>> parseOleDbConnectionString(const QString& text);

// Whether the connection string names (or the provider is) a SQL Server provider, whose attributes are
// translated for a SQL Server ODBC driver, rather than the OLE DB provider for ODBC, whose attributes pass
// on.
bool usesSqlServerProvider(const QString& provider, const QString& oleDbString);

// The ODBC connection string for the OLE DB string of a connection. With a SQL Server provider the OLE DB
// attributes are translated for `driver`; with MSDASQL (the OLE DB provider for ODBC) they are ODBC
// attributes already and pass through. `driverOptions` comes from the settings: "key=value" pairs separated
// by
// ";", a value optionally in braces. Throws Error, before anything is loaded or connected, for a value that
// cannot be passed on exactly or a string too long for the driver manager.
QString toOdbcConnectionString(const QString& provider, const QString& oleDbString, const QString& driver,
                               const QString& driverOptions);

namespace testing {
// Where a server named without a port is reached, so that a test server can stand in for the server of this
// machine.
void setDefaultPort(quint16 port);
// There is no Kerberos here: while set, a Windows (trusted) logon is made as this SQL Server login instead.
void setWindowsLogon(const QString& login, const QString& password);
void clearWindowsLogon();
} // namespace testing

} // namespace db
