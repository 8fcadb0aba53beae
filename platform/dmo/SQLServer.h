#pragma once

#include "ServerBrowser.h"

#include <QDeadlineTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

// The stand-in for SQL Server's management objects (SQL-DMO): a server object that reaches SQL Server through
// the configured ODBC driver and drives the local SQL Server service through systemd, and its application
// object, which lists the servers on the network. Service failures are raised as Error; a server's refusal
// (logon, statement) as db::Error with the driver's records.
namespace dmo {

// Whether unixODBC knows the driver: a name registered in odbcinst.ini (letter case ignored), or the path of
// an existing driver library.
bool odbcDriverInstalled(const QString& driver);

// SQL-DMO's service states, as the server object's status() gives them.
enum ServiceStatus {
    StatusUnknown = 0,
    StatusRunning = 1,
    StatusPaused = 2,
    StatusStopped = 3,
    StatusStarting = 4,
    StatusStopping = 5,
};

class Application {
public:
    // The servers that answer the browser search of the settings, in the order they answered.
    QStringList listAvailableSQLServers() const;
};

class SQLServer;

// The server's authentication mode, read and written on the server itself (LoginMode of its registry).
class IntegratedSecurity {
public:
    // 1: Windows authentication only; 2: mixed (SQL Server and Windows logins). Needs a logon; throws.
    int securityMode() const;
    void setSecurityMode(int mode);

private:
    friend class SQLServer;
    explicit IntegratedSecurity(SQLServer& server) : server_(server) {}
    SQLServer& server_;
};

class SQLServer {
public:
    // Fails when the ODBC driver that the settings name is not installed: without it there is no SQL Server
    // to manage from this machine.
    SQLServer();
    ~SQLServer();
    SQLServer(const SQLServer&) = delete;
    SQLServer& operator=(const SQLServer&) = delete;

    const Application& application() const;

    // The server the object manages, as the user names it: "(LOCAL)", "host", "host\instance", "host,port".
    QString name() const;
    void setName(const QString& name);

    // Running when the server's TCP port takes a connection (a named instance without a port: the port that
    // the browser service of its host gives, asked on the browser port). Otherwise, for this machine, the
    // state of the SQL Server unit (stopped, a change under way, or unknown when systemd has no such unit or
    // cannot be asked); an active unit whose server does not take connections yet is still starting. For
    // another machine unknown. Never throws.
    int status() const;
    // The same reading, ended at the deadline: none when it was cut short.
    std::optional<int> status(const QDeadlineTimer& deadline) const;
    // Start and stop SQL Server's unit on this machine; a server on another machine cannot be driven, which
    // throws Error like a failed systemctl call. start() returns once the server takes connections, and
    // throws when the unit stops or fails instead, or when the service wait of the settings runs out.
    // `logOn` (SQL-DMO's "start and connect") is not supported: the server is started only.
    void start(bool logOn, const QString& server);
    // Asks for the stop and returns once systemd has taken it, not once the unit has stopped: the caller's
    // wait for stopped follows within the same deadline (serviceDeadline()), so that the stop and its wait
    // together take no longer than the setting. Throws when systemd refuses it or does not answer in time.
    void stop(const QDeadlineTimer& deadline);

    int loginTimeout() const;
    void setLoginTimeout(int seconds);
    // True: the logon is the Windows (Kerberos) logon of the current user, and the login and password given
    // to connect() are not used.
    bool loginSecure() const;
    void setLoginSecure(bool secure);

    // A connection that is still open is closed first. Throws db::Error when the server refuses.
    void connect(const QString& server);
    void connect(const QString& server, const QString& login, const QString& password);
    void disConnect();
    // True when the object is logged on but the link to the server has gone: every statement fails from
    // then on.
    bool linkLost() const;

    IntegratedSecurity& integratedSecurity();
    // Runs one statement or batch on the open connection; throws db::Error, or Error when not logged on.
    void executeImmediate(const QString& sql);

private:
    friend class IntegratedSecurity;
    struct Impl;
    std::unique_ptr<Impl> d;
    IntegratedSecurity integratedSecurity_;
};

// One wait of Service/WaitSeconds from now: a start, or a stop and the wait for stopped that follows it.
QDeadlineTimer serviceDeadline();

// Reads a status with `read` four times a second until `finished` takes it, and gives that status; throws
// Error with `timeoutMessage` when `deadline` (serviceDeadline(), or one that covers more than the wait, such
// as a stop and its wait) runs out first. `read` is given the deadline and ends each reading by it (none:
// cut short), so that the wait ends with the setting however slow one reading is. A service that is started
// or stopped tells nobody when it is done: its state is all there is to wait on.
int waitForStatus(const std::function<std::optional<int>(const QDeadlineTimer&)>& read,
                  const std::function<bool(int)>& finished, const QString& timeoutMessage,
                  const QDeadlineTimer& deadline);

// Whether a status ends a wait for running: running, or a state from which the server does not go on to
// run by itself (stopped, unknown, paused).
bool endsWaitForRunning(int status);

namespace testing {
// The port that the status of a server named without one is read from, asked afresh for every reading; none,
// or 0 (the default): the port its connections go to. A test that plays the service with a stand-in has the
// port follow the stand-in's state.
void setStatusPort(std::function<quint16()> port);
} // namespace testing

} // namespace dmo
