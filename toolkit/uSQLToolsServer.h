#pragma once

// What ConfigureServer and ConfigureServerWithLogon share; not for other callers.

#include <QString>

#include <memory>

namespace dmo {
class SQLServer;
} // namespace dmo

// The logon time-out of the server object in both configurations, in seconds.
constexpr int LoginTimeoutSeconds = 300;

// The ten statements that take the server logins of the system account and of the local Administrators and
// Users groups (by their English and their Russian Windows names) away, in the order they run.
extern const char* const WindowsLoginLockdown[10];

// Runs the lockdown statements in order; a statement naming an account the server does not know fails alone.
// Throws ESQLServerLinkLost when the link drops: the statements after it never reach the server.
void RunWindowsLoginLockdown(dmo::SQLServer& Server);

// The waits read the status again after a short pause, until it says stopped (3) or running (1), for at
// most the time of the settings. A wait that runs out, and a wait for running that reads 0, 2 or 3, throws.
// StopServer stops the server and waits for stopped, the two together within the time of the settings.
void StopServer(dmo::SQLServer& Server);
void WaitForServerRunning(dmo::SQLServer& Server);

// After a Windows logon: switches the server to mixed authentication unless it is in it already, which takes
// a restart (stop, wait for stopped, start without waiting for running); otherwise only logs off.
void EnableMixedAuthentication(dmo::SQLServer& SQLServer, const QString& Server);

// The server object of one configuration; none, after the "not installed" box, when it cannot be created.
std::unique_ptr<dmo::SQLServer> CreateServerObject();

// The box for a server that does not start.
void ShowServerStartFailed();
