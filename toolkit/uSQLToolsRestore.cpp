// Restore of the Korvellan database into the data folder of the local SQL Server instance, followed by the
// repair of its users and of the service logins.

#include "uSQLTools.h"

#include "Registry.h"
#include "uCommon.h"
#include "uSQLToolsInstances.h"

#include <Connection.h>
#include <ConnectionString.h>
#include <DataSet.h>

namespace {

using registry::Registry;
using registry::RootKey;

const QString DefaultServerKey = QStringLiteral("\\SOFTWARE\\Microsoft\\MSSQLServer");
const QString DataRootValue = QStringLiteral("SQLDataRoot");

// SQLDataRoot of the key Path + "\Setup"; "" when it cannot be read.
QString ReadDataRoot(const QString& Path) {
    Registry reg(RootKey::LocalMachine);
    if (!reg.openKeyReadOnly(Path + QStringLiteral("\\Setup")))
        return QString();
    try {
        return reg.readString(DataRootValue);
    } catch (const registry::Error&) {
        return QString();
    }
}

} // namespace

bool GetConnectionInstanceName(db::Connection* Connection, QString& Instance) {
    if (!Connection || !Connection->connected())
        return false;
    // Read as attributes, quotes respected, so that no value (a password, say) can pass for the server name.
    try {
        for (const auto& [key, value] : db::parseOleDbConnectionString(Connection->connectionString()))
            if (key.compare(QLatin1String("Data Source"), Qt::CaseInsensitive) == 0)
                return ExtractInstanceName(value, Instance);
    } catch (const db::Error&) {
        // A string that cannot be read names no server, and so no instance.
    }
    return false;
}

void GetSQLDataRoot(const QString& Instance, QString& DataRoot) {
    DataRoot.clear();
    try {
        const QString found = FindInstalledInstance(Instance);
        if (found.isEmpty())
            return;
        // A default instance of SQL Server 2005 may have a SQL Server 2000 setup key without a usable data
        // root; its own instance key is searched then.
        if (Instance.isEmpty())
            DataRoot = ReadDataRoot(DefaultServerKey);
        if (DataRoot.isEmpty())
            VisitInstanceKeys(found, [&DataRoot](const QString& InstanceKey, InstanceKeyLayout) {
                DataRoot = ReadDataRoot(InstanceKey);
                return !DataRoot.isEmpty();
            });
    } catch (const registry::Error&) {
        // A hive that cannot be read counts as no SQL Server installed here.
    }
}

bool RestoreDatabase(db::Connection* Connection, const QString& FileName, QStringList& Messages) {
    if (!Connection || !Connection->connected()) {
        Messages.append(QStringLiteral("Не удалось установить подключение к SQL-серверу!"));
        return false;
    }

    QString instance;
    GetConnectionInstanceName(Connection, instance);
    QString dataRoot;
    GetSQLDataRoot(instance, dataRoot);
    if (dataRoot.isEmpty()) {
        Messages.append(QStringLiteral("Не удалось определить путь к файлам базы данных!"));
        return false;
    }

    const QString separator = ServerPathSeparator(dataRoot);
    const QString folder = dataRoot + separator + QStringLiteral("Data") + separator;
    const QString statement = QStringLiteral("RESTORE DATABASE [Korvellan] FROM DISK = N") +
                              QuoteSQLString(FileName) +
                              QStringLiteral(" WITH REPLACE, MOVE 'Korvellan' TO N") +
                              QuoteSQLString(folder + QStringLiteral("Korvellan.mdf")) +
                              QStringLiteral(", MOVE 'Korvellan_log' TO N") +
                              QuoteSQLString(folder + QStringLiteral("Korvellan_log.ldf"));
    if (!ExecuteSQL(Connection, statement, 300)) {
        const QList<db::ErrorRecord>& records = Connection->errors();
        if (records.isEmpty()) {
            Messages.append(QStringLiteral("Неизвестная ошибка при восстановлении базы"));
        } else {
            Messages.append(QStringLiteral("Ошибка восстановления базы: "));
            for (const db::ErrorRecord& record : records)
                Messages.append(record.description);
        }
        return false;
    }

    db::DataSet report;
    const bool reportOpen =
        OpenQuery(Connection, &report, QStringLiteral("exec Korvellan.dbo.sp_change_users_login \"Report\""));
    const qsizetype heading = Messages.size();
    Messages.append(QStringLiteral("Внимание! Для следующих пользователей были установлены пустые пароли:"));
    int listedCount = 0;
    if (reportOpen) {
        try {
            QStringList orphans;
            for (report.first(); !report.eof(); report.next())
                orphans.append(report.fieldByName(QStringLiteral("UserName")).asString());
            report.close();
            for (const QString& name : orphans)
                RecreateLogin(Connection, name, Messages, false, listedCount);
        } catch (const db::Error&) {
            // A report without the UserName column lists nobody.
        }
    }
    report.close();
    if (listedCount == 0)
        Messages.removeAt(heading);

    EnsureServiceLogins(Connection, Messages);
    Messages.append(QStringLiteral("Восстановление базы данных из ") + FileName +
                    QStringLiteral(" выполнено успешно!"));
    return true;
}
