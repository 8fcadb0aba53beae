// The product's logins and their database users, repaired after a restore: product users are re-linked to
// their logins or get new logins with empty passwords; the two service logins get their passwords from the
// settings.

#include "uSQLTools.h"

#include <DataSet.h>
#include <Settings.h>

namespace {

// Every statement in this file is passed this timeout for ExecuteSQL.
constexpr int StatementTimeout = 15;

const QString BackupOperatorLogin = QStringLiteral("kvbackupoperator");
const QString ServiceLogin = QStringLiteral("vq_service");

// The outcome is discarded, so each repair goes on after a failed step. For example, the login is
// still dropped and re-created when sp_dropuser finds no such user.
void Run(db::Connection* Connection, const QString& SQL) {
    ExecuteSQL(Connection, SQL, StatementTimeout);
}

// N'name' with inner quotes doubled.
QString NationalLiteral(const QString& Value) {
    return QLatin1Char('N') + QuoteSQLString(Value);
}

// The number of rows that a query gives; 0 when it cannot be run.
int RowCount(db::Connection* Connection, const QString& SQL) {
    db::DataSet dataSet;
    const int count = OpenQuery(Connection, &dataSet, SQL) ? dataSet.recordCount() : 0;
    dataSet.close();
    return count;
}

// Version 8 uses sp_addlogin with only the name. Version 9 and later use CREATE LOGIN with an
// empty password and policy and expiration checks off. A version of 0 (unreadable) or anything
// from 1 to 7 creates no login, and the steps that follow still run.
void CreateLoginByVersion(db::Connection* Connection, const QString& Name) {
    const int version = GetServerMajorVersion(Connection);
    if (version == 8)
        Run(Connection, QStringLiteral("exec master..sp_addlogin ") + NationalLiteral(Name));
    else if (version >= 9)
        Run(Connection,
            QStringLiteral("CREATE LOGIN ") + QuoteSQLIdentifier(Name) +
                QStringLiteral(" WITH PASSWORD = '' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF"));
}

// The user is added to the database with the db_backupoperator role before its login gets the
// password from the settings.
void RepairBackupOperator(db::Connection* Connection) {
    Run(Connection, QStringLiteral("exec Korvellan.dbo.sp_adduser N'kvbackupoperator', N'kvbackupoperator', "
                                   "'db_backupoperator'"));
    Run(Connection, QStringLiteral("exec master..sp_password @new=") +
                        QuoteSQLString(settings::string(settings::keys::BackupOperatorPassword)) +
                        QStringLiteral(", @loginame='kvbackupoperator'"));
}

void RepairService(db::Connection* Connection) {
    // The GRANTs name their objects without a database, so they depend on "use Korvellan" running
    // first on the same connection. The last statement switches the connection back to master.
    static const char* const statements[] = {
        "use Korvellan",
        "GRANT INSERT ON _vq_computers TO vq_service",
        "GRANT SELECT ON _vq_computers TO vq_service",
        "GRANT INSERT ON _vq_printers TO vq_service",
        "GRANT SELECT ON _vq_printers TO vq_service",
        "GRANT INSERT ON _vq_users TO vq_service",
        "GRANT SELECT ON _vq_users TO vq_service",
        "GRANT INSERT ON _vq_messages TO vq_service",
        "GRANT INSERT ON _vq_jobs TO vq_service",
        "GRANT EXEC ON ServicesTiltexInsert TO vq_service",
        "use master",
    };
    Run(Connection, QStringLiteral("exec Korvellan.dbo.sp_adduser N'vq_service', N'vq_service', 'public'"));
    Run(Connection, QStringLiteral("exec master.dbo.sp_password @new=") +
                        QuoteSQLString(settings::string(settings::keys::ServicePassword)) +
                        QStringLiteral(", @loginame='vq_service'"));
    for (const char* statement : statements)
        Run(Connection, QString::fromLatin1(statement));
}

void RepairProductUser(db::Connection* Connection, const QString& Name, QStringList& Messages,
                       int& ListedCount) {
    Run(Connection, QStringLiteral("exec Korvellan.dbo.sp_adduser ") + NationalLiteral(Name) +
                        QStringLiteral(", ") + NationalLiteral(Name) + QStringLiteral(", 'public'"));
    // The count is raised before formatting, so the first re-created user of a restore reads "  1)
    // name".
    ++ListedCount;
    Messages.append(QStringLiteral("  %1) %2").arg(ListedCount).arg(Name));
    const QString managementQuery =
        QStringLiteral("select * from Korvellan.dbo.Users AS U inner join Korvellan.dbo.UsersGroup AS UG on "
                       "U.idUsersGroup = UG.id where U.Name = ") +
        NationalLiteral(Name) + QStringLiteral(" and UG.Name='Management'");
    // Only a user whose Users row joins a group named Management is made a server sysadmin.
    if (RowCount(Connection, managementQuery) > 0)
        Run(Connection, QStringLiteral("exec master.dbo.sp_addsrvrolemember ") + NationalLiteral(Name) +
                            QStringLiteral(", 'sysadmin'"));
}

} // namespace

void RecreateLogin(db::Connection* Connection, const QString& Name, QStringList& Messages, bool Force,
                   int& ListedCount) {
    // Without Force, Auto_Fix is tried first. When it succeeds, the function returns without
    // touching Messages or ListedCount.
    if (!Force && ExecuteSQL(Connection,
                             QStringLiteral("exec Korvellan.dbo.sp_change_users_login \"Auto_Fix\", ") +
                                 QuoteSQLString(Name),
                             StatementTimeout))
        return;

    // The user is dropped before its login, then the login is created anew.
    Run(Connection, QStringLiteral("exec Korvellan..sp_dropuser ") + NationalLiteral(Name));
    Run(Connection, QStringLiteral("exec master..sp_droplogin ") + NationalLiteral(Name));
    CreateLoginByVersion(Connection, Name);

    // The comparison counts letter case, so for example "KVBackupOperator" is repaired as a
    // product user and listed.
    if (Name == BackupOperatorLogin)
        RepairBackupOperator(Connection);
    else if (Name == ServiceLogin)
        RepairService(Connection);
    else
        RepairProductUser(Connection, Name, Messages, ListedCount);
}

void EnsureServiceLogins(db::Connection* Connection, QStringList& Messages) {
    // Service logins are never listed, so their count is thrown away.
    int unlisted = 0;
    // LoginExists also reads False when its query fails, so a failed check re-creates the login.
    if (!LoginExists(Connection, BackupOperatorLogin))
        RecreateLogin(Connection, BackupOperatorLogin, Messages, true, unlisted);
    if (!LoginExists(Connection, ServiceLogin))
        RecreateLogin(Connection, ServiceLogin, Messages, true, unlisted);
}

bool LoginExists(db::Connection* Connection, const QString& Name) {
    // Only exactly one matching row counts. Zero rows, several rows, or a query that cannot be run
    // all give False.
    return RowCount(Connection,
                    QStringLiteral("SELECT name FROM syslogins WHERE name = ") + QuoteSQLString(Name)) == 1;
}

int GetServerMajorVersion(db::Connection* Connection) {
    db::DataSet dataSet;
    QString version;
    if (OpenQuery(Connection, &dataSet, QStringLiteral("exec master..xp_msver ProductVersion"))) {
        try {
            // Any row count other than one leaves the version empty, which gives 0 below.
            if (dataSet.recordCount() == 1)
                version = dataSet.fieldByName(QStringLiteral("Character_Value")).asString();
        } catch (const db::Error&) {
            version.clear();
        }
    }
    dataSet.close();

    // The whole major version: "10.50.1600.1" is version 10, not 1.
    const QString major = version.section(QLatin1Char('.'), 0, 0);
    if (major.isEmpty())
        return 0;
    // Only plain digits pass, so "", "+10", " 9" and "1a" all give 0. toInt still guards against
    // overflow: "99999999999" gives ok false and so 0.
    for (const QChar c : major)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    bool ok = false;
    const int result = major.toInt(&ok);
    return ok ? result : 0;
}
