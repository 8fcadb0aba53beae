#pragma once

#include <QString>

// Server configuration with the server and the credentials chosen in the logon dialog: shows the dialog until
// a server has been started and logged on to, or the user cancels; then the same lockdown as ConfigureServer.
// On True, Server holds the chosen server and, with SQL Server authentication, LoginName and Password the
// typed login and password (with Windows authentication they keep what the caller passed); on False all three
// keep what the caller passed. Throws ESQLServerLinkLost when the link drops during the lockdown. On a worker
// thread the dialog and the boxes are created, shown and released by the UI thread.
bool ConfigureServerWithLogon(QString& Server, QString& LoginName, QString& Password);
