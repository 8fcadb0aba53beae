#pragma once

// The statements that take the server logins of the Windows system account and of the local Administrators
// and Users groups away, by their English and their Russian Windows names, in the order the server receives
// them. Written out here, apart from the program's own table, so that a fault in that table shows.

#include <QStringList>

namespace lockdowntest {

inline const QStringList Statements = {
    QStringLiteral("exec sp_denylogin 'NT AUTHORITY\\SYSTEM'"),
    QStringLiteral("exec sp_denylogin 'BUILTIN\\Administrators'"),
    QStringLiteral("exec sp_denylogin 'BUILTIN\\Администраторы'"),
    QStringLiteral("exec sp_denylogin 'BUILTIN\\Users'"),
    QStringLiteral("exec sp_denylogin 'BUILTIN\\Пользователи'"),
    QStringLiteral("exec sp_revokelogin 'NT AUTHORITY\\SYSTEM'"),
    QStringLiteral("exec sp_revokelogin 'BUILTIN\\Administrators'"),
    QStringLiteral("exec sp_revokelogin 'BUILTIN\\Администраторы'"),
    QStringLiteral("exec sp_revokelogin 'BUILTIN\\Users'"),
    QStringLiteral("exec sp_revokelogin 'BUILTIN\\Пользователи'"),
};

} // namespace lockdowntest
