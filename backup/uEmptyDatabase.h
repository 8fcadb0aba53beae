#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// The empty Korvellan database on a freshly installed server: the server is prepared (the local default
// instance, or in custom mode the server and login chosen in the logon dialog), the database is created and
// the built-in script gives it the product's logins and users.

// The script that creates the product's four logins with their password settings, their users in the current
// database and the manager's server role; 25 lines joined by LF CR.
QString CreateEmptyDatabaseScript();

// The four statements in the order they are sent: the database, its use, the guard against a leftover #msver
// and the script.
QStringList EmptyDatabaseStatements();

// Runs the whole creation; every memo line goes to AddLine as it comes, and ServerPrepared is called once the
// server preparation has returned, whatever its result. An error that the preparation lets through (the link
// lost during the lockdown, a logon history the dialog cannot read) is thrown on to the caller, with no memo
// line after the start line.
void CreateEmptyDatabase(bool CustomMode, const std::function<void(const QString&)>& AddLine,
                         const std::function<void()>& ServerPrepared);
