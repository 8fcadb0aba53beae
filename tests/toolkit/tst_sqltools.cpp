// Connection and statement routines through the real FreeTDS driver against the TDS test server.
#include <Connection.h>
#include <DataSet.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uCommon.h>
#include <uSQLTools.h>

#include <QDateTime>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <chrono>
#include <future>

#include <memory>

using tdstest::Column;
using tdstest::Reply;

// Lets a Reply travel as a QTest data column, which isSysAdmin_data needs.
Q_DECLARE_METATYPE(tdstest::Reply)

class TestSQLTools : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void quoteConnectionValue_data();
    void quoteConnectionValue();
    void connectionString_data();
    void connectionString();
    void connectSetsConnectionAndLanguage();
    void connectWithoutConnection();
    void refusedLogon_data();
    void refusedLogon();
    void unreachableServerGivesCode100();
    void unsafePasswordIsRefusedBeforeTheDriver();
    void credentialsReachTheServerUnchanged();
    void failedLanguageLeavesConnectionOpen();
    void openConnectionIsReopened();

    void executeSQL();
    void executeSQLSendsColonsUnchanged();
    void executeSQLTimesOut();
    void executeSQLOnClosedConnection();
    void openQuery();

    void extractInstanceName_data();
    void extractInstanceName();
    void isSysAdmin_data();
    void isSysAdmin();

    void backupStatementAndSuccessLine();
    void backupFailureLines();
    void backupWithoutConnection();
    void backupFileName();

    void silentServerEndsTheLogon();
    void driverThatCannotBeLoaded();
    void backupWhoseLinkDrops();
    void failuresWithoutADriverRecord();

private:
    // Logs on to the test server with SQL authentication as sa/pw. A null code pointer sends the
    // code into a local that is then dropped.
    bool connect(db::Connection& connection, QStringList* errors = nullptr, int* code = nullptr);
    // A fresh server for each test function, made in init and destroyed in cleanup, so rules,
    // credentials and counters do not carry over.
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestSQLTools::init() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
}

void TestSQLTools::cleanup() {
    server_.reset();
}

bool TestSQLTools::connect(db::Connection& connection, QStringList* errors, int* code) {
    int ignored = 0;
    // Both branches of the conditional are int lvalues, so ConnectToServer writes through a
    // reference either to the caller's code or to the local.
    return ConnectToServer(&connection, errors, code ? *code : ignored, true, server_->serverName(),
                           QString(), "sa", "pw");
}

void TestSQLTools::quoteConnectionValue_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << "(LOCAL)"
                           << "\"(LOCAL)\"";
    QTest::newRow("empty") << ""
                           << "\"\"";
    // Each inner quote is doubled and the whole is wrapped. a"b"" has three quotes, so six appear
    // inside, plus the outer two.
    QTest::newRow("inner quotes") << "a\"b\"\""
                                  << "\"a\"\"b\"\"\"\"\"";
    // Semicolons, equals signs and apostrophes are not escaped; only the surrounding double quotes
    // hold them.
    QTest::newRow("others unchanged") << "a;b='c'"
                                      << "\"a;b='c'\"";
}

void TestSQLTools::quoteConnectionValue() {
    QFETCH(QString, value);
    QFETCH(QString, quoted);
    QCOMPARE(QuoteConnectionValue(value), quoted);
}

void TestSQLTools::connectionString_data() {
    QTest::addColumn<bool>("sqlAuthentication");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("expected");
    // Under Windows authentication the login and password are not written, and an empty database
    // adds no Initial Catalog.
    QTest::newRow("windows, no database")
        << false << ""
        << "ignored"
        << "ignored"
        << "Provider=SQLOLEDB.1;Persist Security Info=False;Integrated Security=SSPI;Data Source =\"SRV\"";
    QTest::newRow("sql, database")
        << true << "Korvellan"
        << "sa"
        << "8"
        << "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=\"sa\";Password=\"8\";"
           "Data Source =\"SRV\";Initial Catalog=\"Korvellan\"";
    QTest::newRow("quotes doubled") << true << "Db\"x"
                                    << "o\"b"
                                    << "p\"w"
                                    << "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=\"o\"\"b\";"
                                       "Password=\"p\"\"w\";Data Source =\"SRV\";Initial Catalog=\"Db\"\"x\"";
}

void TestSQLTools::connectionString() {
    QFETCH(bool, sqlAuthentication);
    QFETCH(QString, database);
    QFETCH(QString, login);
    QFETCH(QString, password);
    QFETCH(QString, expected);
    db::Connection connection;
    int code = -1;
    // An unknown driver makes the open fail, so only the built string is checked, with no logon.
    // The driver is set back before the comparison, so a failing QCOMPARE cannot leave it changed.
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    ConnectToServer(&connection, nullptr, code, sqlAuthentication, "SRV", database, login, password);
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    QCOMPARE(connection.connectionString(), expected);
}

void TestSQLTools::connectSetsConnectionAndLanguage() {
    db::Connection connection;
    QStringList errors{"kept"};
    int code = -1;
    // Errors are appended, never cleared, so a successful logon leaves the earlier line alone and
    // the code at 0.
    QVERIFY(connect(connection, &errors, &code));
    QCOMPARE(code, 0);
    QCOMPARE(errors, QStringList{"kept"});
    QVERIFY(connection.connected());
    QCOMPARE(connection.commandTimeout(), 15);
    QCOMPARE(connection.connectionTimeout(), 5);
    QCOMPARE(connection.cursorLocation(), db::CursorLocation::Client);
    QCOMPARE(connection.isolationLevel(), db::IsolationLevel::CursorStability);
    QCOMPARE(connection.mode(), db::ConnectMode::ReadWrite);
    QVERIFY(connection.keepConnection());
    QVERIFY(!connection.loginPrompt());
    QCOMPARE(connection.provider(), QString("SQLOLEDB.1"));
    // The language statement is the only batch after logon, and the login carried no database
    // because none was named.
    QCOMPARE(server_->batchTexts(), QStringList{"SET LANGUAGE us_english"});
    QCOMPARE(server_->logins().first().database, QString());
}

void TestSQLTools::connectWithoutConnection() {
    QStringList errors;
    int code = -1;
    // A null connection is refused before anything else: the code is reset to 0 and nothing is
    // added.
    QVERIFY(!ConnectToServer(nullptr, &errors, code, true, server_->serverName(), "", "sa", "pw"));
    QCOMPARE(code, 0);
    QVERIFY(errors.isEmpty());
}

void TestSQLTools::refusedLogon_data() {
    QTest::addColumn<bool>("withList");
    QTest::newRow("with a message list") << true;
    QTest::newRow("without one") << false;
}

void TestSQLTools::refusedLogon() {
    QFETCH(bool, withList);
    // Only sa/right is accepted, so the password pw is refused.
    server_->setCredentials({{"sa", "right"}});
    db::Connection connection;
    QStringList errors{"earlier"};
    int code = -1;
    QVERIFY(!connect(connection, withList ? &errors : nullptr, &code));
    QVERIFY(!connection.connected());
    // Without a list the code is never chosen, so it stays 0 even on an authentication failure.
    if (!withList) {
        QCOMPARE(code, 0);
        QCOMPARE(errors, QStringList{"earlier"});
        return;
    }
    QCOMPARE(code, ConnectErrorAuthentication);
    QCOMPARE(errors.first(), QString("earlier"));
    QVERIFY2(errors.contains("Login failed for user 'sa'."), qPrintable(errors.join('|')));
    // Each record on the connection becomes one line after the earlier one.
    QCOMPARE(errors.size(), connection.errors().size() + 1);
    // A refused logon sends no batch, so SET LANGUAGE never runs.
    QVERIFY(server_->batchTexts().isEmpty());
}

void TestSQLTools::unreachableServerGivesCode100() {
    db::Connection connection;
    QStringList errors;
    int code = -1;
    // Nothing is expected to answer on port 1, so the failure is the unspecified one and maps to
    // ConnectErrorFailed.
    QVERIFY(!ConnectToServer(&connection, &errors, code, true, "127.0.0.1,1", "", "sa", "pw"));
    QCOMPARE(code, ConnectErrorFailed);
    QVERIFY(!errors.isEmpty());
    // No line may start with '['.
    for (const QString& line : errors)
        QVERIFY2(!line.startsWith('['), qPrintable(line));
}

void TestSQLTools::unsafePasswordIsRefusedBeforeTheDriver() {
    db::Connection connection;
    QStringList errors;
    int code = -1;
    // The password holds braces and a DATABASE key. It is refused with one line naming the
    // password, and the server sees no connection at all.
    QVERIFY(!ConnectToServer(&connection, &errors, code, true, server_->serverName(), "", "sa",
                             "x};DATABASE={y"));
    QCOMPARE(code, ConnectErrorFailed);
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().contains("password"));
    QCOMPARE(server_->connectionCount(), 0);
}

void TestSQLTools::credentialsReachTheServerUnchanged() {
    // Semicolons, both quote kinds, braces, a space and a Cyrillic letter, which must all reach
    // the server as typed.
    const QString password = "p;w=\"x\"{y{'z Ж";
    server_->setCredentials({{"o\"brien", password}});
    db::Connection connection;
    int code = -1;
    QStringList errors;
    QVERIFY2(ConnectToServer(&connection, &errors, code, true, server_->serverName(), "Korvellan", "o\"brien",
                             password),
             qPrintable(errors.join('|')));
    QCOMPARE(server_->logins().last().password, password);
    QCOMPARE(server_->logins().last().database, QString("Korvellan"));
    // The database named at logon is also the one the language batch ran in.
    QCOMPARE(server_->batches().last().database, QString("Korvellan"));
}

void TestSQLTools::failedLanguageLeavesConnectionOpen() {
    // Only the language statement fails; the logon itself succeeds.
    server_->addRule("SET LANGUAGE us_english", Reply::error(2738, "Language not found"));
    db::Connection connection;
    QStringList errors;
    int code = -1;
    // Returns false, yet the code and list stay empty and the connection stays open, because
    // ExecuteSQL swallows the language error.
    QVERIFY(!connect(connection, &errors, &code));
    QCOMPARE(code, 0);
    QVERIFY(errors.isEmpty());
    QVERIFY(connection.connected());
}

void TestSQLTools::openConnectionIsReopened() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // The second call closes and reopens the connection, so the server counts two connections, and
    // the reopened one still runs statements.
    QVERIFY(connect(connection));
    QCOMPARE(server_->connectionCount(), 2);
    QVERIFY(ExecuteSQL(&connection, "SELECT 1", 5));
}

void TestSQLTools::executeSQL() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // A reply carrying two errors puts both on the connection, in order.
    server_->addRule("bad .*", Reply::error(208, "Invalid object name 'x'.").withError(50000, "second"));
    // Rows followed by an error still fail the statement.
    server_->addRule("late .*", Reply::rows({{"n", Column::Int}}, {{1}}).withError(547, "late failure"));
    // An informational message alone does not fail the statement.
    server_->addRule("chatty .*", Reply::ok().withInfo(5701, "Changed database context to 'master'."));
    QVERIFY(ExecuteSQL(&connection, "good statement", 5));
    QVERIFY(ExecuteSQL(&connection, "chatty statement", 5));
    QVERIFY(!ExecuteSQL(&connection, "bad statement", 5));
    QCOMPARE(connection.errors().size(), 2);
    QCOMPARE(connection.errors()[0].description, QString("Invalid object name 'x'."));
    QCOMPARE(connection.errors()[1].description, QString("second"));
    QVERIFY(!ExecuteSQL(&connection, "late statement", 5));
    QCOMPARE(connection.errors().last().description, QString("late failure"));
}

void TestSQLTools::executeSQLSendsColonsUnchanged() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // Colons, a question mark and a comment could look like parameters. The batch must arrive
    // exactly as written.
    const QString text = "SELECT ':name', :param, '?', N'Отчёт' -- :x";
    QVERIFY(ExecuteSQL(&connection, text, 5));
    QCOMPARE(server_->batchTexts().last(), text);
}

void TestSQLTools::executeSQLTimesOut() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // The server holds its reply for 20 s while the statement allows 1 s.
    server_->addRule("WAITFOR .*", Reply::delayed(20000));
    QVERIFY(!ExecuteSQL(&connection, "WAITFOR DELAY '00:00:20'", 1));
    QVERIFY(!connection.errors().isEmpty());
    // After the time-out, the same connection still runs statements.
    QVERIFY(ExecuteSQL(&connection, "SELECT 1", 5));
}

void TestSQLTools::executeSQLOnClosedConnection() {
    db::Connection connection;
    QVERIFY(!ExecuteSQL(nullptr, "SELECT 1", 5));
    QVERIFY(!ExecuteSQL(&connection, "SELECT 1", 5));
    // Neither call reaches the server.
    QCOMPARE(server_->connectionCount(), 0);
}

void TestSQLTools::openQuery() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // The second row's name is NULL, to show that a null arrives as null and not as an empty
    // string.
    server_->addRule("SELECT name.*", Reply::rows({{"id", Column::Int}, {"name", Column::NVarChar}},
                                                  {{1, "Отчёт"}, {2, QVariant()}}));
    server_->addRule("SELECT broken.*", Reply::error(207, "Invalid column name 'broken'."));
    db::DataSet ds;
    QVERIFY(OpenQuery(&connection, &ds, "SELECT name FROM Reports"));
    QCOMPARE(ds.recordCount(), 2);
    QCOMPARE(ds.fieldByName("name").asString(), QString("Отчёт"));
    ds.next();
    QVERIFY(ds.fieldByName("name").isNull());
    // The lock and cursor settings are OpenQuery's fixed ones; OpenQuery does not set
    // commandTimeout.
    QCOMPARE(ds.lockType(), db::LockType::Optimistic);
    QCOMPARE(ds.cursorType(), db::CursorType::Static);
    QCOMPARE(ds.commandTimeout(), 30);
    QVERIFY(!ds.paramCheck());

    db::DataSet failing;
    // A failed open leaves the data set inactive. A closed connection is refused before the data
    // set is touched.
    QVERIFY(!OpenQuery(&connection, &failing, "SELECT broken FROM x"));
    QVERIFY(!failing.active());
    db::Connection closed;
    QVERIFY(!OpenQuery(&closed, &failing, "SELECT name FROM Reports"));
}

void TestSQLTools::extractInstanceName_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("instance");
    // Without a backslash the result is false and the out value keeps "unchanged".
    QTest::newRow("local") << "(LOCAL)" << false << "unchanged";
    QTest::newRow("named") << "HOST\\SQLEXPRESS" << true << "SQLEXPRESS";
    // The backslash alone decides the result, so a trailing one gives true with an empty instance.
    QTest::newRow("ends with backslash") << "HOST\\" << true << "";
    // Only the first backslash splits; everything after it is the instance.
    QTest::newRow("two backslashes") << "HOST\\A\\B" << true << "A\\B";
}

void TestSQLTools::extractInstanceName() {
    QFETCH(QString, server);
    QFETCH(bool, result);
    QFETCH(QString, instance);
    QString found = "unchanged";
    QCOMPARE(ExtractInstanceName(server, found), result);
    QCOMPARE(found, instance);
}

void TestSQLTools::isSysAdmin_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("expected");
    QTest::newRow("member") << Reply::rows({{"Result", Column::Int}}, {{1}}) << true;
    QTest::newRow("not a member") << Reply::rows({{"Result", Column::Int}}, {{0}}) << false;
    // Only exactly one row whose Result is 1 counts as membership.
    QTest::newRow("no row") << Reply::rows({{"Result", Column::Int}}, {}) << false;
    QTest::newRow("two rows") << Reply::rows({{"Result", Column::Int}}, {{1}, {1}}) << false;
    QTest::newRow("other column") << Reply::rows({{"Other", Column::Int}}, {{1}}) << false;
    QTest::newRow("error") << Reply::error(229, "permission denied") << false;
}

void TestSQLTools::isSysAdmin() {
    QFETCH(Reply, reply);
    QFETCH(bool, expected);
    // Escaped parentheses and case sensitivity make the rule match only the exact statement text.
    server_->addRule("SELECT ISNULL\\(IS_SRVROLEMEMBER \\('sysadmin'\\) , 0\\) Result", reply,
                     Qt::CaseSensitive);
    db::Connection connection;
    QVERIFY(connect(connection));
    QCOMPARE(IsSysAdmin(&connection), expected);
    QCOMPARE(server_->batchTexts().last(),
             QString("SELECT ISNULL(IS_SRVROLEMEMBER ('sysadmin') , 0) Result"));
}

void TestSQLTools::backupStatementAndSuccessLine() {
    db::Connection connection;
    QVERIFY(connect(connection));
    QStringList messages{"before"};
    // Backslashes pass into the statement untouched, while each apostrophe is doubled inside
    // N'...'.
    const QString file = "D:\\Backups\\\\O'Brien's.kvb";
    QVERIFY(BackupDatabase(&connection, file, messages));
    QCOMPARE(
        server_->batchTexts().last(),
        QString(
            "BACKUP DATABASE [Korvellan] TO DISK = N'D:\\Backups\\\\O''Brien''s.kvb' WITH  INIT, NOUNLOAD, "
            "NAME=N'Korvellan backup', NOSKIP, STATS=10, NOFORMAT"));
    // The success line shows the file name as given, not as quoted.
    QCOMPARE(
        messages,
        (QStringList{"before", "Резервное копирование в D:\\Backups\\\\O'Brien's.kvb выполнено успешно!"}));
    QVERIFY(connection.connected());
}

void TestSQLTools::backupFailureLines() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // A Russian server's messages reach the list whole.
    const QString device =
        "Не удаётся открыть устройство резервного копирования 'D:\\b'. Ошибка операционной "
        "системы 3(Системе не удается найти указанный путь.).";
    // Two errors and one progress message. The list gets the heading and both error texts, but not
    // the progress line.
    server_->addRule("BACKUP .*", Reply::error(3201, device)
                                      .withError(3013, "BACKUP DATABASE is terminating abnormally.")
                                      .withInfo(3211, "10 percent processed."));
    QStringList messages;
    QVERIFY(!BackupDatabase(&connection, "x", messages));
    QCOMPARE(messages, (QStringList{"Ошибка резервного копирования базы: ", device,
                                    "BACKUP DATABASE is terminating abnormally."}));
    QVERIFY(connection.connected());
}

void TestSQLTools::backupWithoutConnection() {
    QStringList messages;
    db::Connection closed;
    QVERIFY(!BackupDatabase(nullptr, "x", messages));
    QVERIFY(!BackupDatabase(&closed, "x", messages));
    // Each refused call adds the same line, one per call.
    QCOMPARE(messages, (QStringList{"Не удалось установить подключение к SQL-серверу!",
                                    "Не удалось установить подключение к SQL-серверу!"}));
}

void TestSQLTools::backupFileName() {
    const QDateTime before = QDateTime::currentDateTime();
    const QString name = GetBackupFileName();
    const QDateTime after = QDateTime::currentDateTime();
    // "KVBackup-" (9) + stamp (13) + ".kvb" (4) = 26.
    QCOMPARE(name.size(), 26);
    static const QRegularExpression pattern("^KVBackup-(\\d{6}-\\d{6})\\.kvb$");
    const QRegularExpressionMatch match = pattern.match(name);
    QVERIFY(match.hasMatch());
    const QString stamp = match.captured(1);
    // The call may straddle a second boundary, so either reading of the clock is accepted.
    QVERIFY(stamp == before.toString("yyMMdd-HHmmss") || stamp == after.toString("yyMMdd-HHmmss"));
    QCOMPARE(GetDateTimeStamp().size(), 13);
}

// A server that takes the connection and never answers, as a frozen one does: the logon ends at its time-out
// with the driver's message. Should it not, the server is stopped, which ends the wait, and the test fails.
void TestSQLTools::silentServerEndsTheLogon() {
    // The server accepts the connection but never sends anything back.
    server_->setSilent(true);
    db::Connection connection;
    QStringList errors;
    int code = -1;
    // The logon runs on another thread, so this one can give up after 60 s instead of hanging the
    // run.
    auto logon = std::async(std::launch::async, [&] {
        return ConnectToServer(&connection, &errors, code, true, server_->serverName(), QString(), "sa",
                               "pw");
    });
    if (logon.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Destroying the server ends the blocked logon. The thread must finish before the locals
        // it captured by reference go out of scope.
        server_.reset();
        logon.wait();
        QFAIL("the logon did not end at its time-out");
    }
    QVERIFY(!logon.get());
    QCOMPARE(code, ConnectErrorFailed);
    QVERIFY2(errors.contains("Timeout expired"), qPrintable(errors.join('|')));
    // The driver did reach the server once before its time-out.
    QCOMPARE(server_->connectionCount(), 1);
}

// unixODBC says why only in an informational record, which is then the reason.
void TestSQLTools::driverThatCannotBeLoaded() {
    settings::setValue(settings::keys::OdbcDriver, "NoSuchDriver");
    // The guard restores FreeTDS on every exit, including the early return of a failing QCOMPARE.
    auto restore = qScopeGuard([] { settings::setValue(settings::keys::OdbcDriver, "FreeTDS"); });
    db::Connection connection;
    QStringList errors{"earlier"};
    int code = -1;
    QVERIFY(!connect(connection, &errors, &code));
    QCOMPARE(code, ConnectErrorFailed);
    // The code comes from the first record, and its text is appended after the earlier line.
    QCOMPARE(errors, (QStringList{"earlier", "Can't open lib 'NoSuchDriver' : file not found"}));
    // The driver never loads, so the server sees no connection.
    QCOMPARE(server_->connectionCount(), 0);
}

// FreeTDS reports a link that the server closed only as an informational record.
void TestSQLTools::backupWhoseLinkDrops() {
    db::Connection connection;
    QVERIFY(connect(connection));
    // The server closes the link as soon as the backup arrives.
    server_->addRule("BACKUP .*", Reply::dropConnection());
    QStringList messages;
    QVERIFY(!BackupDatabase(&connection, "/var/backups/KVBackup.kvb", messages));
    QCOMPARE(messages,
             (QStringList{"Ошибка резервного копирования базы: ", "Unexpected EOF from the server"}));

    // Dropped half-way, after the server's progress messages: the driver gives them with the dropped link as
    // the failed call's records, but only the dropped link says why the backup failed.
    db::Connection again;
    QVERIFY(connect(again));
    // Rules are cleared so that the new BACKUP rule is the one applied.
    server_->clearRules();
    server_->addRule("BACKUP .*", Reply::dropConnection()
                                      .withInfo(3211, "10 percent processed.")
                                      .withInfo(3211, "20 percent processed."));
    messages.clear();
    QVERIFY(!BackupDatabase(&again, "/var/backups/KVBackup.kvb", messages));
    QCOMPARE(messages,
             (QStringList{"Ошибка резервного копирования базы: ", "Unexpected EOF from the server"}));
}

// Where the driver records no reason, the routines' own lines show and nothing is made up.
void TestSQLTools::failuresWithoutADriverRecord() {
    db::Connection backupConnection;
    QVERIFY(connect(backupConnection));
    server_->addRule("BACKUP .*", Reply::error(3201, "Cannot open backup device."));
    server_->setCredentials({{"sa", "right"}});
    // With the records hidden, BackupDatabase sees an empty error list and writes its generic
    // line.
    db::testing::setDriverRecordsHidden(true);
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });

    QStringList messages{"before"};
    QVERIFY(!BackupDatabase(&backupConnection, "x", messages));
    QCOMPARE(messages, (QStringList{"before", "Неизвестная ошибка при резервном копировании базы"}));

    db::Connection connection;
    QStringList errors{"earlier"};
    int code = -1;
    // The refused logon now gives code 0 and adds nothing, because the code and lines come only
    // from records.
    QVERIFY(!connect(connection, &errors, &code));
    QCOMPARE(code, 0);
    QCOMPARE(errors, QStringList{"earlier"});
    // The refused logon still reached the server: one login for the backup connection, one for
    // this.
    QCOMPARE(server_->logins().size(), 2);
}

QTEST_GUILESS_MAIN(TestSQLTools)
#include "tst_sqltools.moc"
