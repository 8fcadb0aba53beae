#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace db {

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

} // namespace db
