/*
 * Creates the empty Korvellan database by preparing the server, opening a connection and running a
 * fixed list of statements on it in order. Each stage is reported through the caller's AddLine.
 * The last statement is the script that CreateEmptyDatabaseScript builds from the ProductLogins
 * table and the password settings. That script asks the server for its major version and creates
 * the logins with the syntax that version takes, then adds the users.
 */
#include "uEmptyDatabase.h"

#include <Connection.h>
#include <Settings.h>
#include <uSQLTools.h>
#include <uSQLToolsForms.h>

namespace {

// The script's and the guard's own line separator.
const QString LineBreak = QStringLiteral("\n\r");

// A product login: its name and the settings key that holds its password.
struct ProductLogin {
    const char* Name;
    const char* PasswordKey;
};

// Both login loops of the script walk this table, so its order is the order in which the logins
// are created.
const ProductLogin ProductLogins[] = {
    {"operator", settings::keys::OperatorPassword},
    {"manager", settings::keys::ManagerPassword},
    {"vq_service", settings::keys::ServicePassword},
    {"kvbackupoperator", settings::keys::BackupOperatorPassword},
};

} // namespace

QString CreateEmptyDatabaseScript() {
    QStringList Lines;
    Lines << QStringLiteral("DECLARE @MSSQLVERSION int")
          << QStringLiteral(
                 "create table #msver ([Index] int PRIMARY KEY, [Name] varchar(200), Internal_Value "
                 "int, Character_Value varchar(200))")
          << QStringLiteral("insert into #msver exec master..xp_msver ProductVersion")
          // The whole major version: "10.50.1600.1" is 10, not 1.
          << QStringLiteral(
                 "select @MSSQLVERSION=CAST(LEFT(Character_Value,CHARINDEX('.',Character_Value+'.')-1) "
                 "AS int) from #msver")
          << QStringLiteral("drop table #msver") << QString()
          << QStringLiteral("IF (@MSSQLVERSION = 8) BEGIN");
    // One sp_addlogin line per login, with the password as a single-quoted literal whose quotes
    // are doubled: it's becomes 'it''s'.
    for (const ProductLogin& Login : ProductLogins) {
        QString Password = settings::string(Login.PasswordKey);
        Password.replace(QLatin1String("'"), QLatin1String("''"));
        Lines << QStringLiteral("  exec master.dbo.sp_addlogin '") + QLatin1String(Login.Name) +
                     QStringLiteral("', '") + Password + QLatin1Char('\'');
    }
    // SQL Server 2005 and every later version create logins with CREATE LOGIN.
    Lines << QStringLiteral("END") << QString() << QStringLiteral("IF (@MSSQLVERSION >= 9) BEGIN");
    for (const ProductLogin& Login : ProductLogins) {
        // The password literal stands inside the literal that sp_executesql receives.
        QString Password = settings::string(Login.PasswordKey);
        // The quotes are doubled twice: it's becomes it''''s, which the outer N'...' literal reads
        // as it''s, and CREATE LOGIN then reads as it's.
        Password.replace(QLatin1String("'"), QLatin1String("''''"));
        Lines << QStringLiteral("  exec sp_executesql N'CREATE LOGIN ") + QLatin1String(Login.Name) +
                     QStringLiteral(" WITH PASSWORD = ''") + Password +
                     QStringLiteral("'' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF'");
    }
    // The users go into the current database, which is Korvellan once the earlier use statement
    // has run; manager also joins sysadmin.
    Lines << QStringLiteral("END") << QString()
          << QStringLiteral("exec sp_adduser 'operator', 'operator', 'public'")
          << QStringLiteral("exec sp_adduser 'manager', 'manager', 'public'")
          << QStringLiteral("exec sp_addsrvrolemember 'manager','sysadmin'")
          << QStringLiteral("exec sp_adduser 'vq_service', 'vq_service', 'public'")
          << QStringLiteral("exec sp_adduser 'kvbackupoperator', 'kvbackupoperator', 'db_backupoperator'");
    // Empty entries become blank lines, and no separator follows the last line.
    return Lines.join(LineBreak);
}

// Each entry is sent as one execute call. The guard comes before the script because the script's
// create table would fail on a #msver that is already there.
QStringList EmptyDatabaseStatements() {
    return {QStringLiteral("create database Korvellan"), QStringLiteral("use Korvellan"),
            QStringLiteral(
                "if exists (select * from dbo.sysobjects where id = object_id(N'[tempdb]..[#msver]') )") +
                LineBreak + QStringLiteral("drop table #msver"),
            CreateEmptyDatabaseScript()};
}

void CreateEmptyDatabase(bool CustomMode, const std::function<void(const QString&)>& AddLine,
                         const std::function<void()>& ServerPrepared) {
    QString Server;
    QString LoginName = QStringLiteral("sa");
    QString Password = settings::string(settings::keys::SaPassword);
    db::Connection Connection;
    QStringList Messages;
    int ErrorCode = 0;

    AddLine(QStringLiteral("Началось создание базы данных ..."));
    // An error that the preparation lets through (the link lost during the lockdown) ends the creation here:
    // the connection and the message list go with the scope, and the caller shows the error.
    bool Ok = false;
    if (CustomMode) {
        Ok = ConfigureServerWithLogon(Server, LoginName, Password);
    } else {
        Server = QStringLiteral("(LOCAL)");
        Ok = ConfigureServer(Server);
    }
    // This is called before the result is checked, so the caller hears that the preparation ended
    // on success and on failure alike; an exception from the preparation skips it.
    ServerPrepared();
    if (!Ok) {
        AddLine(QStringLiteral("Невозможно запустить или настроить SQL-сервер!"));
        return;
    }

    // ConnectToServer's messages are shown only when the connection fails.
    if (!ConnectToServer(&Connection, &Messages, ErrorCode, true, Server, QString(), LoginName, Password)) {
        AddLine(QStringLiteral("Невозможно подключиться к SQL-серверу!"));
        for (const QString& Message : Messages)
            AddLine(Message);
        return;
    }
    try {
        // Statements run in order with the connection's own timeout; the first one that throws
        // skips the rest and the success line.
        for (const QString& Statement : EmptyDatabaseStatements())
            Connection.execute(Statement, Connection.commandTimeout());
        AddLine(QStringLiteral("Создание базы данных завершено успешно!"));
    } catch (const db::Error&) {
        // What the earlier statements did stays: a second run stops at the database that exists.
        AddLine(QStringLiteral("При создании базы данных возникла ошибка!"));
        // The server's own error descriptions follow the general error line.
        for (const db::ErrorRecord& Record : Connection.errors())
            AddLine(Record.description);
    }
    Connection.close();
}
