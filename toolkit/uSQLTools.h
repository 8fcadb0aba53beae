#pragma once

#include <QString>
#include <QStringList>

namespace db {
class Connection;
class DataSet;
} // namespace db

// ConnectToServer's error codes.
inline constexpr int ConnectErrorFailed = 100;
inline constexpr int ConnectErrorAuthentication = 101;

// Connection and statements. The connection and the message list always belong to the caller.
bool ConnectToServer(db::Connection* Connection, QStringList* Errors, int& ErrorCode, bool SQLAuthentication,
                     const QString& Server, const QString& Database, const QString& LoginName,
                     const QString& Password);
bool ExecuteSQL(db::Connection* Connection, const QString& SQL, int Timeout);
bool OpenQuery(db::Connection* Connection, db::DataSet* DataSet, const QString& SQL);
QString QuoteConnectionValue(const QString& Value);
bool ExtractInstanceName(const QString& ServerName, QString& InstanceName);
bool IsSysAdmin(db::Connection* Connection);

// Quoting of names placed into statement texts.
QString QuoteSQLString(const QString& Value);     // 'value' with inner ' doubled
QString QuoteSQLIdentifier(const QString& Value); // [value] with inner ] doubled

// Backup.
QString GetBackupFileName();
bool BackupDatabase(db::Connection* Connection, const QString& FileName, QStringList& Messages);

// Server network configuration in the local machine's registry: TCP/IP on port 1433 for a local SQL Server
// 2000 or 2005 instance, and TCP/IP first for the client libraries (Version 8 or 9). RestartNeeded tells
// whether the server must be restarted for a change to take effect.
bool EnableServerTcp(bool& RestartNeeded, const QString& Server);
bool SetClientTcpDefaults(quint8 Version);
