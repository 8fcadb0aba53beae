#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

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
// The instance part of a server name, read as a connection reads it ("host\INST,1433" names INST); True when
// the name holds a backslash. Throws db::Error, as a connection would, when the name gives a port that is not
// a number from 1 to 65535.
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

// Login repair after a restore. RecreateLogin re-links the database user Name to its login or, with Force or
// when that fails, re-creates both; a re-created product user gets an empty password and a numbered line in
// Messages (ListedCount counts the lines of one restore). EnsureServiceLogins re-creates kvbackupoperator and
// vq_service when their logins are missing.
void RecreateLogin(db::Connection* Connection, const QString& Name, QStringList& Messages, bool Force,
                   int& ListedCount);
void EnsureServiceLogins(db::Connection* Connection, QStringList& Messages);
bool LoginExists(db::Connection* Connection, const QString& Name);
// The major version of the server's product version ("10.50.1600.1" gives 10); 0 when it cannot be read.
int GetServerMajorVersion(db::Connection* Connection);

// Restore of the Korvellan database from FileName (as the server's machine sees it) into the data folder of
// the local instance that the connection names, then the login repair.
bool RestoreDatabase(db::Connection* Connection, const QString& FileName, QStringList& Messages);
bool GetConnectionInstanceName(db::Connection* Connection, QString& Instance);
// The instance's data root from the local machine's registry ('' = the default instance); '' when not found.
void GetSQLDataRoot(const QString& Instance, QString& DataRoot);

namespace dmo {
class SQLServer;
} // namespace dmo

// The link to the server went down in the middle of steps that each fail silently: whatever came after it
// never reached the server, so the operation cannot count as done.
class ESQLServerLinkLost : public std::runtime_error {
public:
    ESQLServerLinkLost();
};

// Server start and configuration: makes the server reachable over TCP/IP on port 1433, starts it (or restarts
// it for changed network settings), logs on as sa (setting the sa password and mixed authentication where the
// first logons fail) and takes the server logins of the system account and of the local Administrators and
// Users groups away. Shows its own error boxes; True when a logon succeeded. Throws ESQLServerLinkLost when
// the link drops during the lockdown.
bool ConfigureServer(const QString& Server);
// Gives the sa login the password of the settings on the connected server; True when either statement form
// went through.
bool SetSaPassword(dmo::SQLServer& Server);
