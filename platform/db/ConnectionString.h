#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace db {

// The attributes of an OLE DB connection string, in their order: keys trimmed, values unquoted ("..." or
// '...' with the quote doubled inside). Throws Error for a string that cannot be read.
QList<QPair<QString, QString>> parseOleDbConnectionString(const QString& text);

// One ODBC attribute "key={value}". A value the driver could not take back unchanged throws Error; `what`
// names the value in that message (never the value itself, which may be a password).
QString odbcAttribute(const QString& key, const QString& value, const QString& what, bool freeTdsBraces);

// The ODBC connection string for the OLE DB string of a connection. With a SQL Server provider the OLE DB
// attributes are translated for `driver`; with MSDASQL (the OLE DB provider for ODBC) they are ODBC
// attributes already and pass through. `driverOptions` comes from the settings and is appended as it stands.
QString toOdbcConnectionString(const QString& provider, const QString& oleDbString, const QString& driver,
                               const QString& driverOptions);

} // namespace db
