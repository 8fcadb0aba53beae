// Server start and configuration through the server object: start, logon as sa with its fallbacks, and the
// lockdown of the built-in Windows logins.

#include "uSQLToolsServer.h"
#include "uSQLTools.h"

#include <MessageBox.h>
#include <SQLServer.h>
#include <Settings.h>

#include <memory>

namespace {

constexpr int MixedAuthentication = 2;

// Reads the status until `finished` says the wait is over; throws when the deadline passes.
template <typename Finished>
void WaitForStatus(dmo::SQLServer& Server, Finished finished, const QDeadlineTimer& Deadline) {
    dmo::waitForStatus(
        [&](const QDeadlineTimer& deadline) { return Server.status(deadline); }, finished,
        QStringLiteral("The SQL Server \"%1\" did not reach the awaited state in time.").arg(Server.name()),
        Deadline);
}

} // namespace

ESQLServerLinkLost::ESQLServerLinkLost()
    : std::runtime_error(QStringLiteral("Соединение с SQL-сервером потеряно!").toStdString()) {}

const char* const WindowsLoginLockdown[10] = {
    "exec sp_denylogin 'NT AUTHORITY\\SYSTEM'",      "exec sp_denylogin 'BUILTIN\\Administrators'",
    "exec sp_denylogin 'BUILTIN\\Администраторы'",   "exec sp_denylogin 'BUILTIN\\Users'",
    "exec sp_denylogin 'BUILTIN\\Пользователи'",     "exec sp_revokelogin 'NT AUTHORITY\\SYSTEM'",
    "exec sp_revokelogin 'BUILTIN\\Administrators'", "exec sp_revokelogin 'BUILTIN\\Администраторы'",
    "exec sp_revokelogin 'BUILTIN\\Users'",          "exec sp_revokelogin 'BUILTIN\\Пользователи'",
};

void RunWindowsLoginLockdown(dmo::SQLServer& Server) {
    for (const char* statement : WindowsLoginLockdown) {
        try {
            Server.executeImmediate(QString::fromUtf8(statement));
        } catch (const std::exception&) {
            // A server without that account (another language of Windows) refuses the statement; the others
            // still apply.
            if (Server.linkLost())
                throw ESQLServerLinkLost();
        }
    }
}

void StopServer(dmo::SQLServer& Server) {
    const QDeadlineTimer deadline = dmo::serviceDeadline();
    Server.stop(deadline);
    WaitForStatus(
        Server, [](int status) { return status == dmo::StatusStopped; }, deadline);
}

void WaitForServerRunning(dmo::SQLServer& Server) {
    WaitForStatus(
        Server,
        [&Server](int status) {
            if (!dmo::endsWaitForRunning(status))
                return false;
            if (status != dmo::StatusRunning)
                throw dmo::Error(QStringLiteral("The SQL Server \"%1\" did not start.").arg(Server.name()));
            return true;
        },
        dmo::serviceDeadline());
}

void EnableMixedAuthentication(dmo::SQLServer& SQLServer, const QString& Server) {
    if (SQLServer.integratedSecurity().securityMode() == MixedAuthentication) {
        SQLServer.disConnect();
        return;
    }
    SQLServer.integratedSecurity().setSecurityMode(MixedAuthentication);
    SQLServer.disConnect();
    StopServer(SQLServer);
    SQLServer.start(false, Server);
}

namespace {

void ShowServerNotInstalled() {
    ui::messageBox(
        QStringLiteral("SQL-сервер не установлен!\rСмотрите раздел помощи \"Инсталляция Korvellan\""),
        QStringLiteral("Ошибка"), ui::Icon::Error);
}

} // namespace

std::unique_ptr<dmo::SQLServer> CreateServerObject() {
    try {
        return std::make_unique<dmo::SQLServer>();
    } catch (const std::exception&) {
        ShowServerNotInstalled();
        return nullptr;
    }
}

void ShowServerStartFailed() {
    ui::messageBox(QStringLiteral("Невозможно запустить SQL-сервер!"), QStringLiteral("Ошибка"),
                   ui::Icon::Error);
}

bool SetSaPassword(dmo::SQLServer& Server) {
    bool Result = false;
    const QString Password = QuoteSQLString(settings::string(settings::keys::SaPassword));
    try {
        Server.executeImmediate(QStringLiteral("exec master.dbo.sp_password @new=") + Password +
                                QStringLiteral(", @loginame='sa'"));
        Result = true;
    } catch (const std::exception&) {
        // SQL Server 2005 and later may refuse the old procedure; the ALTER LOGIN form follows anyway.
    }
    try {
        Server.executeImmediate(QStringLiteral("ALTER LOGIN sa WITH PASSWORD = ") + Password +
                                QStringLiteral(" ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF"));
        Server.executeImmediate(QStringLiteral("ALTER LOGIN sa ENABLE"));
        Result = true;
    } catch (const std::exception&) {
        // SQL Server 2000 knows no ALTER LOGIN.
    }
    return Result;
}

bool ConfigureServer(const QString& Server) {
    const std::unique_ptr<dmo::SQLServer> SQLServer = CreateServerObject();
    if (!SQLServer)
        return false;
    SQLServer->setName(Server);

    try {
        bool RestartNeeded = false;
        // Without administrator rights the network settings stay as they are and the server starts anyway.
        EnableServerTcp(RestartNeeded, Server);
        if (SQLServer->status() != dmo::StatusRunning) {
            SQLServer->start(false, Server);
        } else if (RestartNeeded) {
            StopServer(*SQLServer);
            SQLServer->start(false, Server);
        }
        WaitForServerRunning(*SQLServer);
    } catch (const std::exception&) {
        ShowServerStartFailed();
        return false;
    }

    SQLServer->setLoginTimeout(LoginTimeoutSeconds);
    SQLServer->setLoginSecure(false);
    const QString SaPassword = settings::string(settings::keys::SaPassword);
    const QString Sa = QStringLiteral("sa");

    // Each attempt stops at its first error and leaves what it did so far in place.
    bool LoggedOn = false;
    try {
        SQLServer->connect(Server, Sa, SaPassword);
        LoggedOn = true;
    } catch (const std::exception&) {
    }
    if (!LoggedOn) {
        // A fresh installation: sa without a password.
        try {
            SQLServer->connect(Server, Sa, QString());
            SetSaPassword(*SQLServer);
            SQLServer->disConnect();
            SQLServer->connect(Server, Sa, SaPassword);
            LoggedOn = true;
        } catch (const std::exception&) {
        }
    }
    if (!LoggedOn) {
        // Windows authentication only: the Windows user sets the password and switches to mixed mode, which
        // takes a restart.
        try {
            SQLServer->setLoginSecure(true);
            SQLServer->connect(Server);
            SetSaPassword(*SQLServer);
            EnableMixedAuthentication(*SQLServer, Server);
            SQLServer->connect(Server, Sa, SaPassword);
            LoggedOn = true;
        } catch (const std::exception&) {
        }
    }
    if (!LoggedOn)
        return false;

    RunWindowsLoginLockdown(*SQLServer);
    SQLServer->disConnect();
    return true;
}
