/*
 * Wraps the db layer's connection and data set in routines that return a bool instead of throwing.
 * ConnectToServer resets a connection's settings, builds an OLE DB style connection string from
 * quoted values, opens it and then runs SET LANGUAGE through ExecuteSQL. OpenQuery and IsSysAdmin
 * read through a client-side static data set. BackupDatabase runs a BACKUP statement through
 * ExecuteSQL and turns the connection's error records into message lines. A null connection makes
 * each connection-taking routine return false; BackupDatabase also appends a line. After a caught
 * db::Error, the reasons are read from Connection->errors().
 */
#include "uSQLTools.h"

#include "uCommon.h"

#include <Connection.h>
#include <ConnectionString.h>
#include <DataSet.h>

bool ConnectToServer(db::Connection* Connection, QStringList* Errors, int& ErrorCode, bool SQLAuthentication,
                     const QString& Server, const QString& Database, const QString& LoginName,
                     const QString& Password) {
    // Cleared first, so a null connection, a failure without records and a caller without a list
    // all report 0.
    ErrorCode = 0;
    if (!Connection)
        return false;

    // A caller that hands in an open connection gets it opened afresh with the new settings.
    Connection->close();
    // Applied on every call, overwriting whatever the caller had set on the connection before.
    Connection->setCommandTimeout(15);
    Connection->setConnectionTimeout(5);
    Connection->setConnectOptions(db::ConnectOption::Unspecified);
    Connection->setCursorLocation(db::CursorLocation::Client);
    Connection->setIsolationLevel(db::IsolationLevel::CursorStability);
    Connection->setKeepConnection(true);
    Connection->setLoginPrompt(false);
    Connection->setMode(db::ConnectMode::ReadWrite);
    Connection->setProvider(QStringLiteral("SQLOLEDB.1"));

    // Example: SQL authentication, login sa, password 8, server SRV, database Korvellan gives
    // Provider=SQLOLEDB.1;Persist Security Info=True;User ID="sa";Password="8";Data Source
    // ="SRV";Initial Catalog="Korvellan". Under Windows authentication, login and password are not
    // written at all.
    QString text = QStringLiteral("Provider=SQLOLEDB.1;Persist Security Info=");
    if (SQLAuthentication)
        text += QStringLiteral("True;User ID=") + QuoteConnectionValue(LoginName) +
                QStringLiteral(";Password=") + QuoteConnectionValue(Password) + QStringLiteral(";");
    else
        text += QStringLiteral("False;Integrated Security=SSPI;");
    text += QStringLiteral("Data Source =") + QuoteConnectionValue(Server);
    // An empty database leaves out Initial Catalog, so the logon names no database.
    if (!Database.isEmpty())
        text += QStringLiteral(";Initial Catalog=") + QuoteConnectionValue(Database);
    Connection->setConnectionString(text);

    try {
        Connection->open();
        // The language statement's result becomes this function's result. If it fails, the
        // function returns false, but the connection stays open, ErrorCode stays 0 and Errors gets
        // nothing, because ExecuteSQL swallows the error.
        if (Connection->connected())
            return ExecuteSQL(Connection, QStringLiteral("SET LANGUAGE us_english"), 15);
    } catch (const db::Error&) {
        // The code is chosen inside this block, so without a list ErrorCode stays 0 even on a
        // refused logon.
        if (Errors) {
            const QList<db::ErrorRecord>& records = Connection->errors();
            if (!records.isEmpty()) {
                // Only the first record picks the code, and any number other than these two leaves
                // 0. Every record's description is then appended after what the list already held.
                if (records.first().number == db::UnspecifiedFailure)
                    ErrorCode = ConnectErrorFailed;
                else if (records.first().number == db::AuthenticationFailed)
                    ErrorCode = ConnectErrorAuthentication;
                for (const db::ErrorRecord& record : records)
                    Errors->append(record.description);
            }
        }
    }
    return false;
}

bool ExecuteSQL(db::Connection* Connection, const QString& SQL, int Timeout) {
    // A null or closed connection is refused without reaching the server.
    if (!Connection || !Connection->connected())
        return false;
    try {
        // A db::Error becomes false; its records stay on the connection, where BackupDatabase
        // reads them.
        Connection->execute(SQL, Timeout);
        return true;
    } catch (const db::Error&) {
        return false;
    }
}

bool OpenQuery(db::Connection* Connection, db::DataSet* DataSet, const QString& SQL) {
    if (!Connection || !Connection->connected() || !DataSet)
        return false;
    try {
        // The data set is attached and set up afresh on each call. Its command timeout is not
        // touched here.
        DataSet->setConnection(Connection);
        DataSet->setLockType(db::LockType::Optimistic);
        DataSet->setCursorLocation(db::CursorLocation::Client);
        DataSet->setCursorType(db::CursorType::Static);
        DataSet->setCommandText(SQL);
        DataSet->setParamCheck(false);
        DataSet->open();
        return true;
    } catch (const db::Error&) {
        return false;
    }
}

QString QuoteConnectionValue(const QString& Value) {
    return db::quoteConnectionValue(Value);
}

// Doubles each apostrophe and wraps the whole: O'Brien's becomes 'O''Brien''s'.
QString QuoteSQLString(const QString& Value) {
    QString quoted = Value;
    quoted.replace(QLatin1String("'"), QLatin1String("''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// Doubles each closing bracket: a]b becomes [a]]b].
QString QuoteSQLIdentifier(const QString& Value) {
    QString quoted = Value;
    quoted.replace(QLatin1String("]"), QLatin1String("]]"));
    return QLatin1Char('[') + quoted + QLatin1Char(']');
}

bool ExtractInstanceName(const QString& ServerName, QString& InstanceName) {
    // The instance that a connection to this name reaches: "host\INST,1433" is INST on port 1433.
    const db::ServerAddress address = db::parseServerName(ServerName);
    // The result depends on a backslash in the raw name, not on what the parser found. "HOST\"
    // returns true with an empty instance, and a name without a backslash leaves InstanceName as
    // it was.
    if (!ServerName.contains(QLatin1Char('\\')))
        return false;
    InstanceName = address.instance;
    return true;
}

bool IsSysAdmin(db::Connection* Connection) {
    db::DataSet dataSet;
    bool result = false;
    if (OpenQuery(Connection, &dataSet,
                  QStringLiteral("SELECT ISNULL(IS_SRVROLEMEMBER ('sysadmin') , 0) Result"))) {
        try {
            // Only exactly one row whose Result is 1 counts. No row, two rows, 0, or a field read
            // that throws db::Error all give false.
            result =
                dataSet.recordCount() == 1 && dataSet.fieldByName(QStringLiteral("Result")).asInteger() == 1;
        } catch (const db::Error&) {
            result = false;
        }
    }
    // Closed on every path, also when OpenQuery failed.
    dataSet.close();
    return result;
}

QString GetBackupFileName() {
    // "KVBackup-" (9) + stamp (13) + ".kvb" (4) = 26 characters.
    return QStringLiteral("KVBackup-") + GetDateTimeStamp() + QStringLiteral(".kvb");
}

bool BackupDatabase(db::Connection* Connection, const QString& FileName, QStringList& Messages) {
    // A missing or closed connection still leaves one line, so each refused call adds exactly one.
    if (!Connection || !Connection->connected()) {
        Messages.append(QStringLiteral("Не удалось установить подключение к SQL-серверу!"));
        return false;
    }
    // The path goes through QuoteSQLString behind N, so apostrophes in it are doubled. Backslashes
    // are left as they are.
    const QString statement =
        QStringLiteral("BACKUP DATABASE [Korvellan] TO DISK = N") + QuoteSQLString(FileName) +
        QStringLiteral(" WITH  INIT, NOUNLOAD, NAME=N'Korvellan backup', NOSKIP, STATS=10, "
                       "NOFORMAT");
    // 300 seconds for the backup, against the 15 set on the connection at logon.
    const bool result = ExecuteSQL(Connection, statement, 300);
    if (result) {
        Messages.append(QStringLiteral("Резервное копирование в ") + FileName +
                        QStringLiteral(" выполнено успешно!"));
        return true;
    }
    const QList<db::ErrorRecord>& records = Connection->errors();
    // With no driver record, one generic line is added. Otherwise a heading line comes first, then
    // each record's description in the connection's order.
    if (records.isEmpty()) {
        Messages.append(QStringLiteral("Неизвестная ошибка при резервном копировании базы"));
    } else {
        Messages.append(QStringLiteral("Ошибка резервного копирования базы: "));
        for (const db::ErrorRecord& record : records)
            Messages.append(record.description);
    }
    return false;
}
