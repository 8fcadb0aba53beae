// The restore: the instance name of a connection, the data root in local machine hives of both SQL Server
// layouts, and the statements and lines of a restore through the real FreeTDS driver against the TDS test
// server.
#include "ServerVersion.h"
#include <Connection.h>
#include <Registry.h>
#include <Settings.h>
#include <SettingsWriter.h>

#include <TdsTestServer.h>
#include <uSQLTools.h>

#include <QFile>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using tdstest::Column;
using tdstest::Reply;

// Registers Reply as a Qt meta-type so that a QTest data column can carry a whole canned server
// reply, as nobodyListed_data does with its reportReply column.
Q_DECLARE_METATYPE(tdstest::Reply)

namespace {

// The line RestoreDatabase writes before the numbered list of users whose logins it recreated with
// empty passwords. The tests expect it only when at least one product user stays unlinked after
// Auto_Fix.
const QString Heading = "Внимание! Для следующих пользователей были установлены пустые пароли:";
// The backup path contains a single quote so that quoting is tested. In RestoreStatement, O'Brien
// is written as O''Brien inside the N'' literal, while SuccessLine shows the name with a single
// quote.
const QString BackupFile = "\\\\backup\\share\\O'Brien.kvb";
const QString SuccessLine = "Восстановление базы данных из \\\\backup\\share\\O'Brien.kvb выполнено успешно!";
const QString RestoreStatement =
    "RESTORE DATABASE [Korvellan] FROM DISK = N'\\\\backup\\share\\O''Brien.kvb' WITH REPLACE, "
    "MOVE 'Korvellan' TO N'E:\\SQL Data\\O''Neil\\Data\\Korvellan.mdf', "
    "MOVE 'Korvellan_log' TO N'E:\\SQL Data\\O''Neil\\Data\\Korvellan_log.ldf'";
const QString ReportQuery = "exec Korvellan.dbo.sp_change_users_login \"Report\"";
// This check and ServiceQuery are the last two batches of every successful restore in these tests.
// answerRepair makes both logins exist, so no further service repair follows.
const QString BackupOperatorQuery = "SELECT name FROM syslogins WHERE name = 'kvbackupoperator'";
const QString ServiceQuery = "SELECT name FROM syslogins WHERE name = 'vq_service'";

// Builds a reply shaped like the Report result of sp_change_users_login: one row per user, with
// the name in UserName and a constant 16-byte binary UserSID. An empty list gives the two columns
// and no rows.
Reply report(const QStringList& users) {
    QList<QVariantList> rows;
    for (const QString& user : users)
        rows.append({user, QByteArray(16, '\x2a')});
    return Reply::rows({{"UserName", Column::NVarChar}, {"UserSID", Column::VarBinary}}, rows);
}

// Quotes a name as a T-SQL string literal by doubling each embedded quote: o'neil gives 'o''neil'.
// The copy is needed because QString::replace changes the string it is called on.
QString literal(const QString& name) {
    return "'" + QString(name).replace("'", "''") + "'";
}

// The Auto_Fix call expected first for each listed user. The Auto_Fix rule in answerRepair
// reverses the quoting to recover the name.
QString autoFix(const QString& name) {
    return "exec Korvellan.dbo.sp_change_users_login \"Auto_Fix\", " + literal(name);
}

// The statements of a product user that is not re-linked, on a server of version 9 or later.
QStringList productUserRepair(const QString& name) {
    // n is the Unicode literal, e.g. N'o''neil'. The CREATE LOGIN line instead puts the name
    // unquoted inside brackets, so o'neil appears there as [o'neil]. The list ends with the check
    // for membership in the Management group; answerRepair answers it with no rows, so nothing
    // follows it.
    const QString n = "N" + literal(name);
    return {autoFix(name),
            "exec Korvellan..sp_dropuser " + n,
            "exec master..sp_droplogin " + n,
            VersionQuery,
            "CREATE LOGIN [" + name + "] WITH PASSWORD = '' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF",
            "exec Korvellan.dbo.sp_adduser " + n + ", " + n + ", 'public'",
            "select * from Korvellan.dbo.Users AS U inner join Korvellan.dbo.UsersGroup AS UG on "
            "U.idUsersGroup = "
            "UG.id where U.Name = " +
                n + " and UG.Name='Management'"};
}

} // namespace

// Each test gets a fresh temporary folder that holds the local-machine hive and a fresh TDS test
// server, both made in init and destroyed in cleanup.
class TestRestore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void connectionInstanceName_data();
    void connectionInstanceName();
    void connectionInstanceNameNeedsAnOpenConnection();

    void dataRoot_data();
    void dataRoot();
    void dataRootWithoutUsableHive_data();
    void dataRootWithoutUsableHive();

    void restoreWithoutConnection();
    void restoreWithoutDataRoot_data();
    void restoreWithoutDataRoot();
    void restoreFailsWithTwoErrors();
    void restoreWhoseLinkDrops();
    void restoreFailsWithoutADriverRecord();
    void linuxDataRootFromTheReadme();
    void nobodyListed_data();
    void nobodyListed();
    void threeProductUsersListed();
    void relinkedUserTakesNoNumber();
    void orphanedServiceUsersAreNotListed();
    void instanceNamedWithPort_data();
    void instanceNamedWithPort();

private:
    // Copies a .reg fixture from data/restore into the place of the local-machine hive. It is
    // called at most once per test, because QFile::copy does not overwrite an existing file.
    void installHive(const QString& fixture);
    // Logs on as sa to the test server by its name, then forgets the batches sent so far, so that
    // each test compares only the batches it causes itself.
    void connect(db::Connection& connection);
    // Product version 16; every login in logins exists; Auto_Fix re-links only the users in relinked.
    void answerRepair(const QStringList& logins, const QStringList& relinked);

    // Holds the hive folder; init points the LocalMachineRegistryFolder setting at it.
    std::unique_ptr<QTemporaryDir> dir_;
    // The TDS server that the real driver talks to. Its rules choose the replies, and its batch
    // log records what was sent and in which database.
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestRestore::init() {
    // The temporary folder must exist and the setting must point at it before any hive path is
    // computed, so that installHive and the direct hive writes all land inside this test's folder.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settings::setValue(settings::keys::LocalMachineRegistryFolder, dir_->path());
    server_ = std::make_unique<tdstest::TdsTestServer>();
}

void TestRestore::cleanup() {
    // Destroyed in the reverse order of creation: the server first, then the folder.
    server_.reset();
    dir_.reset();
}

void TestRestore::installHive(const QString& fixture) {
    const QString source = QFINDTESTDATA("data/restore/" + fixture);
    // QFINDTESTDATA yields an empty path when the fixture is not found; the fixture name is put
    // into the failure message.
    QVERIFY2(!source.isEmpty(), qPrintable(fixture));
    const QString hive = registry::hiveFilePath(registry::RootKey::LocalMachine);
    QVERIFY(QFile::copy(source, hive));
    // Gives the copy owner read and write permission, whatever the mode of the fixture file was.
    QFile::setPermissions(hive, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

void TestRestore::connect(db::Connection& connection) {
    int code = 0;
    // The true argument and the empty second string are passed the same way in
    // instanceNamedWithPort, which adds an error list and gives the server as host, instance and
    // port.
    QVERIFY(ConnectToServer(&connection, nullptr, code, true, server_->serverName(), QString(), "sa", "pw"));
    server_->clearBatches();
}

void TestRestore::answerRepair(const QStringList& logins, const QStringList& relinked) {
    // The version query is escaped and matched case-sensitively, so only its exact text gets the
    // version 16 reply that the product-user statements depend on.
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("16.0.1000.6"),
                     Qt::CaseSensitive);
    server_->addRule("exec Korvellan\\.dbo\\.sp_change_users_login \"Auto_Fix\", '.*'",
                     [relinked](const tdstest::Batch& batch) {
                         // Takes everything after `"Auto_Fix", '`, drops the closing quote and
                         // undoes the doubling. For the text ...'o''neil' this gives o'neil. Users
                         // not listed in relinked get error 15291, which makes RestoreDatabase
                         // drop and recreate them.
                         const QString name =
                             batch.text.section("\"Auto_Fix\", '", 1).chopped(1).replace("''", "'");
                         return relinked.contains(name)
                                    ? Reply::ok()
                                    : Reply::error(15291, "Terminating this procedure. The Login name '" +
                                                              name + "' is absent or invalid.");
                     });
    server_->addRule("SELECT name FROM syslogins WHERE name = '.*'", [logins](const tdstest::Batch& batch) {
        // section('\'', 1, 1) takes the text between the first two quotes; for name = 'vq_service'
        // that is vq_service. A name in logins gets one row, and any other name gets an empty
        // result.
        const QString name = batch.text.section('\'', 1, 1);
        return Reply::rows({{"name", Column::NVarChar}},
                           logins.contains(name) ? QList<QVariantList>{{name}} : QList<QVariantList>{});
    });
    // The Management group lookup always returns no rows, so no product user counts as a manager
    // in these tests.
    server_->addRule("select \\* from Korvellan\\.dbo\\.Users .*",
                     Reply::rows({{"Name", Column::NVarChar}, {"id", Column::Int}}, {}));
}

void TestRestore::connectionInstanceName_data() {
    // When result is false, instance stays the sentinel "untouched". This shows that
    // GetConnectionInstanceName writes its output only when it succeeds.
    QTest::addColumn<QString>("connectionString");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QString>("instance");
    QTest::newRow("as connected: host and port")
        << "Provider=SQLOLEDB.1;Persist Security Info=True;User ID=\"sa\";Password=\"pw\";Data Source "
           "=\"127.0.0.1,1433\""
        << false << "untouched";
    QTest::newRow("(LOCAL)") << "Provider=SQLOLEDB.1;Data Source=(LOCAL);Initial Catalog=master" << false
                             << "untouched";
    QTest::newRow("bare host") << "Data Source=KVHOST" << false << "untouched";
    // The instance is the part of the Data Source value after the first backslash. Blanks around
    // the value are trimmed, and doubled quotes inside a quoted value collapse. In A\B, only the
    // first backslash separates the host, and a trailing backslash gives an empty instance with
    // true.
    QTest::newRow("provider's form")
        << "Provider=SQLOLEDB.1;Password=x;Persist Security Info=True;User ID=sa;"
           "Data Source=KVHOST\\KVINST;Initial Catalog=master"
        << true << "KVINST";
    QTest::newRow("blanks around the equals sign")
        << "User ID=sa;Data Source = KVHOST\\KVINST ;Initial Catalog=x" << true << "KVINST";
    QTest::newRow("double quotes") << "Data Source =\"KVHOST\\KV\"\"INST\";Initial Catalog=\"x\"" << true
                                   << "KV\"INST";
    QTest::newRow("single quotes") << "Data Source='KVHOST\\KV''INST'" << true << "KV'INST";
    QTest::newRow("two backslashes") << "Data Source=KVHOST\\A\\B" << true << "A\\B";
    QTest::newRow("ends with the backslash") << "Data Source=KVHOST\\" << true << "";
    // The Data Source inside the quoted password must be ignored. The real value, KVHOST, has no
    // backslash, so the result is false.
    QTest::newRow("password that looks like a data source")
        << "User ID=\"sa\";Password=\"x;Data Source=EVIL\\INST\";Data Source =\"KVHOST\"" << false
        << "untouched";
    QTest::newRow("no data source") << "Provider=SQLOLEDB.1;User ID=sa" << false << "untouched";
}

void TestRestore::connectionInstanceName() {
    QFETCH(QString, connectionString);
    QFETCH(bool, result);
    QFETCH(QString, instance);
    db::Connection connection;
    // The test connects first because the function refuses a closed connection. It then replaces
    // the reported string, so that the row's text is the only input.
    connect(connection);
    // The string that the open connection reports.
    connection.setConnectionString(connectionString);
    QString found = "untouched";
    QCOMPARE(GetConnectionInstanceName(&connection, found), result);
    QCOMPARE(found, instance);
}

void TestRestore::connectionInstanceNameNeedsAnOpenConnection() {
    db::Connection connection;
    connection.setConnectionString("Data Source=KVHOST\\KVINST");
    QString found = "untouched";
    // A connection that never logged on and a null pointer both return false and leave the output
    // alone.
    QVERIFY(!GetConnectionInstanceName(&connection, found));
    QVERIFY(!GetConnectionInstanceName(nullptr, found));
    QCOMPARE(found, QString("untouched"));
}

void TestRestore::dataRoot_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("instance");
    QTest::addColumn<QString>("expected");
    // In the 2000 layout, an empty instance means the default one, and a named instance matches
    // case-insensitively: kvinst finds MSSQL$KVINST. In sql2000-named.reg, the empty instance
    // resolves to OTHER because OTHER is listed first.
    QTest::newRow("2000 default instance") << "sql2000-default.reg"
                                           << ""
                                           << "C:\\Program Files\\Microsoft SQL Server\\MSSQL";
    QTest::newRow("2000 named instance beside a default one") << "sql2000-default.reg"
                                                              << "kvinst"
                                                              << "D:\\SQL\\MSSQL$KVINST";
    QTest::newRow("2000 named instance by subkey") << "sql2000-named.reg"
                                                   << "OTHER"
                                                   << "D:\\SQL\\MSSQL$OTHER";
    QTest::newRow("2000 last listed entry is the subkey's name") << "sql2000-named.reg"
                                                                 << "kvinst"
                                                                 << "D:\\SQL\\MSSQL$KVINST";
    QTest::newRow("2000 default instance takes the instance listed first") << "sql2000-named.reg"
                                                                           << ""
                                                                           << "D:\\SQL\\MSSQL$OTHER";
    QTest::newRow("2000 instance not installed") << "sql2000-named.reg"
                                                 << "NOPE"
                                                 << "";
    // In the 2005 layout, the instance name leads to an MSSQL.n folder, again matched without
    // regard to case. Setup keys that have no data root, or whose values cannot be read as text,
    // are passed over.
    QTest::newRow("2005 instance by default value")
        << "sql2005.reg"
        << "sqlexpress"
        << "c:\\Program Files\\Microsoft SQL Server\\MSSQL.4\\MSSQL";
    QTest::newRow("2005 default instance named") << "sql2005.reg"
                                                 << "MSSQLSERVER"
                                                 << "c:\\Program Files\\Microsoft SQL Server\\MSSQL.5\\MSSQL";
    QTest::newRow("2005 default instance takes the instance listed first")
        << "sql2005.reg"
        << ""
        << "c:\\Program Files\\Microsoft SQL Server\\MSSQL.4\\MSSQL";
    QTest::newRow("2005 default instance past a setup key without data root")
        << "sql2005-default.reg"
        << ""
        << "C:\\Program Files\\Microsoft SQL Server\\MSSQL.1\\MSSQL";
    QTest::newRow("2005 default instance past unreadable values")
        << "sql2005-default-numeric-root.reg"
        << ""
        << "C:\\Program Files\\Microsoft SQL Server\\MSSQL.1\\MSSQL";
    // An instance the hive does not list, and a hive without any SQL Server, both give an empty
    // root.
    QTest::newRow("2005 instance not installed") << "sql2005.reg"
                                                 << "KVINST"
                                                 << "";
    QTest::newRow("no instance installed") << "not-installed.reg"
                                           << ""
                                           << "";
}

void TestRestore::dataRoot() {
    QFETCH(QString, fixture);
    QFETCH(QString, instance);
    QFETCH(QString, expected);
    installHive(fixture);
    // The "stale" sentinel shows that GetSQLDataRoot clears its output even when it finds nothing,
    // as in the rows whose expected value is empty.
    QString dataRoot = "stale";
    GetSQLDataRoot(instance, dataRoot);
    QCOMPARE(dataRoot, expected);
}

void TestRestore::dataRootWithoutUsableHive_data() {
    QTest::addColumn<QByteArray>("content");
    // An empty content means that no hive file is written at all. The second row is syntactically
    // broken .reg text.
    QTest::newRow("no hive file") << QByteArray();
    QTest::newRow("not a .reg file") << QByteArray("[HKEY_LOCAL_MACHINE\\SOFTWARE\n\"x\"=hex(7):zz\n");
}

void TestRestore::dataRootWithoutUsableHive() {
    QFETCH(QByteArray, content);
    if (!content.isEmpty()) {
        QFile file(registry::hiveFilePath(registry::RootKey::LocalMachine));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    QString dataRoot = "stale";
    GetSQLDataRoot("", dataRoot);
    // Both rows give an empty string rather than leaving "stale".
    QCOMPARE(dataRoot, QString());
}

void TestRestore::restoreWithoutConnection() {
    installHive("restore.reg");
    // RestoreDatabase appends to messages and never clears it. The null pointer and the closed
    // connection each add one connection-failure line after "before".
    QStringList messages{"before"};
    QVERIFY(!RestoreDatabase(nullptr, BackupFile, messages));
    db::Connection closed;
    QVERIFY(!RestoreDatabase(&closed, BackupFile, messages));
    QCOMPARE(messages, (QStringList{"before", "Не удалось установить подключение к SQL-серверу!",
                                    "Не удалось установить подключение к SQL-серверу!"}));
}

void TestRestore::restoreWithoutDataRoot_data() {
    QTest::addColumn<QString>("fixture");
    // A null fixture installs no hive. The second row has a hive in which no SQL Server is
    // installed.
    QTest::newRow("no hive") << QString();
    QTest::newRow("no instance installed") << "not-installed.reg";
}

void TestRestore::restoreWithoutDataRoot() {
    QFETCH(QString, fixture);
    if (!fixture.isEmpty())
        installHive(fixture);
    db::Connection connection;
    connect(connection);
    QStringList messages{"before"};
    QVERIFY(!RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages, (QStringList{"before", "Не удалось определить путь к файлам базы данных!"}));
    // Without a data root, the restore stops before sending any batch to the server.
    QVERIFY(server_->batchTexts().isEmpty());
}

void TestRestore::restoreFailsWithTwoErrors() {
    installHive("restore.reg");
    // Two errors and one informational record. Messages get the failure prefix and then each error
    // text in order; the 5701 information is not listed.
    server_->addRule("RESTORE .*", Reply::error(3201, "Cannot open backup device 'O'Brien.kvb'.")
                                       .withError(3013, "RESTORE DATABASE is terminating abnormally.")
                                       .withInfo(5701, "Changed database context to 'master'."));
    db::Connection connection;
    connect(connection);
    QStringList messages{"before"};
    QVERIFY(!RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(
        messages,
        (QStringList{"before", "Ошибка восстановления базы: ", "Cannot open backup device 'O'Brien.kvb'.",
                     "RESTORE DATABASE is terminating abnormally."}));
    // After a failed restore, only the restore statement is sent: no report and no user repair.
    QCOMPARE(server_->batchTexts(), QStringList{RestoreStatement});
}

// FreeTDS reports a link that the server closed only as an informational record, which is then the reason.
void TestRestore::restoreWhoseLinkDrops() {
    installHive("restore.reg");
    // The server closes the link instead of answering, so the message is the driver's own text.
    server_->addRule("RESTORE .*", Reply::dropConnection());
    db::Connection connection;
    connect(connection);
    QStringList messages{"before"};
    QVERIFY(!RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages,
             (QStringList{"before", "Ошибка восстановления базы: ", "Unexpected EOF from the server"}));
    QCOMPARE(server_->batchTexts(), QStringList{RestoreStatement});
}

void TestRestore::restoreFailsWithoutADriverRecord() {
    installHive("restore.reg");
    server_->addRule("RESTORE .*", Reply::error(3201, "Cannot open backup device 'O'Brien.kvb'."));
    db::Connection connection;
    connect(connection);
    // With driver records hidden, the failure has no reason to report, and RestoreDatabase falls
    // back to its generic line. The scope guard shows the records again even when a QVERIFY or
    // QCOMPARE returns early, so later tests are not affected.
    db::testing::setDriverRecordsHidden(true);
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });
    QStringList messages{"before"};
    QVERIFY(!RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages, (QStringList{"before", "Неизвестная ошибка при восстановлении базы"}));
    QCOMPARE(server_->batchTexts(), QStringList{RestoreStatement});
}

// The hive an administrator writes for a SQL Server on Linux, taken from the README itself.
void TestRestore::linuxDataRootFromTheReadme() {
    // README_PATH gives the README file to read. The hive is the text of its heredoc between the
    // opening line and the indented EOF.
    QFile readme(README_PATH);
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(readme.readAll());
    const QString opening = "/HKEY_LOCAL_MACHINE.reg >/dev/null <<'EOF'\n";
    const qsizetype start = text.indexOf(opening);
    QVERIFY2(start >= 0, "the README has no hive example");
    const qsizetype end = text.indexOf("    EOF\n", start);
    QVERIFY(end > start);
    QString hive;
    for (const QString& line : text.mid(start + opening.size(), end - start - opening.size()).split('\n'))
        hive += line.mid(4) + '\n'; // the README indents its code by four blanks
    QFile file(registry::hiveFilePath(registry::RootKey::LocalMachine));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.write(hive.toUtf8()) == hive.toUtf8().size());
    file.close();

    // Failing the restore stops it right after the statement, so only the statement needs
    // checking; messages are not compared here.
    server_->addRule("RESTORE .*", Reply::error(3201, "stop here"));
    db::Connection connection;
    connect(connection);
    QStringList messages;
    QVERIFY(!RestoreDatabase(&connection, "/var/backups/korvellan/KVBackup-261214-101500.kvb", messages));
    // The data root from the README hive gets /Data/ appended with forward slashes, and the backup
    // path is used as given.
    QCOMPARE(server_->batchTexts(),
             QStringList{"RESTORE DATABASE [Korvellan] FROM DISK = "
                         "N'/var/backups/korvellan/KVBackup-261214-101500.kvb' WITH REPLACE, "
                         "MOVE 'Korvellan' TO N'/var/opt/mssql/Data/Korvellan.mdf', "
                         "MOVE 'Korvellan_log' TO N'/var/opt/mssql/Data/Korvellan_log.ldf'"});
}

void TestRestore::nobodyListed_data() {
    // Three replies to the report that each yield no users: an empty set, an error, and a set
    // without a UserName column. In every case the restore still succeeds.
    QTest::addColumn<Reply>("reportReply");
    QTest::newRow("empty report") << report({});
    QTest::newRow("report fails") << Reply::error(15010, "The database 'Korvellan' does not exist.");
    QTest::newRow("report without UserName") << Reply::rows({{"Name", Column::NVarChar}}, {{"x"}});
}

void TestRestore::nobodyListed() {
    QFETCH(Reply, reportReply);
    installHive("restore.reg");
    answerRepair({"kvbackupoperator", "vq_service"}, {});
    server_->addRule(QRegularExpression::escape(ReportQuery), reportReply, Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QStringList messages{"before"};
    QVERIFY(RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages, (QStringList{"before", SuccessLine}));
    // With nobody to repair, the report is followed directly by the two syslogins checks.
    QCOMPARE(server_->batchTexts(),
             (QStringList{RestoreStatement, ReportQuery, BackupOperatorQuery, ServiceQuery}));
}

void TestRestore::threeProductUsersListed() {
    installHive("restore.reg");
    answerRepair({"kvbackupoperator", "vq_service"}, {});
    // The third name carries a quote to exercise the literal and bracket forms in
    // productUserRepair.
    server_->addRule(QRegularExpression::escape(ReportQuery), report({"alice", "Борис", "o'neil"}),
                     Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QStringList messages;
    QVERIFY(RestoreDatabase(&connection, BackupFile, messages));
    // Listed users are numbered in report order as two blanks, the number and ")". The heading
    // comes first and the success line comes last.
    QCOMPARE(messages, (QStringList{Heading, "  1) alice", "  2) Борис", "  3) o'neil", SuccessLine}));
    QCOMPARE(server_->batchTexts(), (QStringList{RestoreStatement, ReportQuery}
                                     << productUserRepair("alice") << productUserRepair("Борис")
                                     << productUserRepair("o'neil") << BackupOperatorQuery << ServiceQuery));
}

void TestRestore::relinkedUserTakesNoNumber() {
    installHive("restore.reg");
    // Only bob is re-linked by Auto_Fix.
    answerRepair({"kvbackupoperator", "vq_service"}, {"bob"});
    server_->addRule(QRegularExpression::escape(ReportQuery), report({"alice", "bob", "carol"}),
                     Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QStringList messages;
    QVERIFY(RestoreDatabase(&connection, BackupFile, messages));
    // bob needs no recreated login, so he is not listed, and carol takes number 2.
    QCOMPARE(messages, (QStringList{Heading, "  1) alice", "  2) carol", SuccessLine}));
    // bob gets just the Auto_Fix call, and the other two get the full repair.
    QCOMPARE(server_->batchTexts(), (QStringList{RestoreStatement, ReportQuery}
                                     << productUserRepair("alice") << autoFix("bob")
                                     << productUserRepair("carol") << BackupOperatorQuery << ServiceQuery));
}

// Orphaned service users are repaired but not listed, so the heading goes again; the service repair leaves
// master as the current database.
void TestRestore::orphanedServiceUsersAreNotListed() {
    installHive("restore.reg");
    answerRepair({"kvbackupoperator", "vq_service"}, {});
    server_->addRule(QRegularExpression::escape(ReportQuery), report({"vq_service", "kvbackupoperator"}),
                     Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    // tempdb is made current before the restore, and its use batch is cleared, so the final check
    // shows that the restore itself leaves master current.
    QVERIFY(ExecuteSQL(&connection, "use tempdb", 15));
    server_->clearBatches();
    QStringList messages;
    QVERIFY(RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages, QStringList{SuccessLine});

    const QStringList batches = server_->batchTexts();
    // The first seven batches cover vq_service's repair up to its CREATE LOGIN. What follows until
    // "use master" is not compared.
    QCOMPARE(batches.mid(0, 7),
             (QStringList{RestoreStatement, ReportQuery, autoFix("vq_service"),
                          "exec Korvellan..sp_dropuser N'vq_service'",
                          "exec master..sp_droplogin N'vq_service'", VersionQuery,
                          "CREATE LOGIN [vq_service] WITH PASSWORD = '' ,CHECK_POLICY = OFF, "
                          "CHECK_EXPIRATION = OFF"}));
    // useMaster must come after the restore statement, which is batch 0.
    const qsizetype useMaster = batches.indexOf("use master");
    QVERIFY(useMaster > 0);
    // After use master, kvbackupoperator is recreated, added to the db_backupoperator role and
    // given a password, and the two syslogins checks end the run.
    QCOMPARE(batches.mid(useMaster + 1),
             (QStringList{autoFix("kvbackupoperator"), "exec Korvellan..sp_dropuser N'kvbackupoperator'",
                          "exec master..sp_droplogin N'kvbackupoperator'", VersionQuery,
                          "CREATE LOGIN [kvbackupoperator] WITH PASSWORD = '' ,CHECK_POLICY = OFF, "
                          "CHECK_EXPIRATION = OFF",
                          "exec Korvellan.dbo.sp_adduser N'kvbackupoperator', N'kvbackupoperator', "
                          "'db_backupoperator'",
                          "exec master..sp_password @new='w7qrm3xz', @loginame='kvbackupoperator'",
                          BackupOperatorQuery, ServiceQuery}));
    // database is the name the test server recorded as current when that batch arrived.
    QCOMPARE(server_->batches().last().database, QString("master"));
}

void TestRestore::instanceNamedWithPort_data() {
    QTest::addColumn<QString>("fixture");
    // %1 is replaced with the test server's port. The instance part picks the hive entry, while
    // the connection goes to the port.
    QTest::addColumn<QString>("server"); // %1: the test server's port
    QTest::addColumn<QString>("folder");
    QTest::newRow("2000 named instance") << "sql2000-named.reg"
                                         << "127.0.0.1\\kvinst,%1"
                                         << "D:\\SQL\\MSSQL$KVINST\\Data\\";
    QTest::newRow("2005 instance, blanks around the comma")
        << "sql2005.reg"
        << "127.0.0.1\\SQLEXPRESS , %1"
        << "c:\\Program Files\\Microsoft SQL Server\\MSSQL.4\\MSSQL\\Data\\";
}

// A server typed in the logon dialog with its instance and its port: the connection goes to the port, and the
// data root is the instance's.
void TestRestore::instanceNamedWithPort() {
    QFETCH(QString, fixture);
    QFETCH(QString, server);
    QFETCH(QString, folder);
    installHive(fixture);
    answerRepair({"kvbackupoperator", "vq_service"}, {});
    server_->addRule(QRegularExpression::escape(ReportQuery), report({}), Qt::CaseSensitive);
    db::Connection connection;
    QStringList errors;
    int code = 0;
    // The server string is passed as typed, instead of the serverName() that connect() uses.
    QVERIFY(ConnectToServer(&connection, &errors, code, true, server.arg(server_->port()), QString(), "sa",
                            "pw"));
    server_->clearBatches();

    QStringList messages;
    QVERIFY(RestoreDatabase(&connection, BackupFile, messages));
    QCOMPARE(messages, QStringList{SuccessLine});
    const QString statement =
        "RESTORE DATABASE [Korvellan] FROM DISK = N'\\\\backup\\share\\O''Brien.kvb' WITH "
        "REPLACE, MOVE 'Korvellan' TO N'" +
        folder + "Korvellan.mdf', MOVE 'Korvellan_log' TO N'" + folder + "Korvellan_log.ldf'";
    // An empty report means the statement and the report are followed only by the two syslogins
    // checks.
    QCOMPARE(server_->batchTexts(), (QStringList{statement, ReportQuery, BackupOperatorQuery, ServiceQuery}));
}

// Runs the tests without a GUI application. The moc include supplies the meta-object code for a
// Q_OBJECT class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestRestore)
#include "tst_restore.moc"
