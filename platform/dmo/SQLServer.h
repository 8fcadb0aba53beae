#pragma once

#include "ServerBrowser.h"

#include <QString>
#include <QStringList>

// The stand-in for SQL Server's management objects (SQL-DMO): a server object that reaches SQL Server through
// the configured ODBC driver, and its application object, which lists the servers on the network. Errors are
// raised as Error.
namespace dmo {

// Whether unixODBC knows the driver: a name registered in odbcinst.ini (letter case ignored), or the path of
// an existing driver library.
bool odbcDriverInstalled(const QString& driver);

class Application {
public:
    // The servers that answer the browser search of the settings, in the order they answered.
    QStringList listAvailableSQLServers() const;
};

class SQLServer {
public:
    // Fails when the ODBC driver that the settings name is not installed: without it there is no SQL Server
    // to manage from this machine.
    SQLServer();
    SQLServer(const SQLServer&) = delete;
    SQLServer& operator=(const SQLServer&) = delete;

    const Application& application() const { return application_; }

private:
    Application application_;
};

} // namespace dmo
