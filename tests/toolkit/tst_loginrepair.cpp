// Login repair through the real FreeTDS driver against the TDS test server: which statements arrive, in which
// order, and which lines the repair adds.
#include "ServerVersion.h"
#include <Connection.h>
#include <Settings.h>
#include <SettingsWriter.h>

#include <TdsTestServer.h>
#include <uSQLTools.h>

#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <memory>

using tdstest::Column;
using tdstest::Reply;

// Registers Reply as a Qt metatype so that the data functions can hold it in a QTest column
// through addColumn<Reply> and QFETCH.
Q_DECLARE_METATYPE(tdstest::Reply)

namespace {

// Every expected CREATE LOGIN statement ends with this tail, whichever user it is for, so the
// login options the repair sends are checked in one place.
const QString CreateLoginTail = " WITH PASSWORD = '' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF";

// Takes the name already quoted and escaped, so "'o''b]x'" gives "... where U.Name = N'o''b]x' and
// UG.Name='Management'"; it is the last or second-last statement of the product-user path.
QString managementQuery(const QString& literal) {
    return "select * from Korvellan.dbo.Users AS U inner join Korvellan.dbo.UsersGroup AS UG on "
           "U.idUsersGroup = "
           "UG.id where U.Name = N" +
           literal + " and UG.Name='Management'";
}

// Forced repair of the backup operator, in sending order: drop the user, drop the login, ask the
// version, create the login, add the user in the db_backupoperator role, then set the password.
// The caller passes the password already quoted with its quotes doubled.
QStringList backupOperatorStatements(const QString& passwordLiteral) {
    return {"exec Korvellan..sp_dropuser N'kvbackupoperator'",
            "exec master..sp_droplogin N'kvbackupoperator'",
            VersionQuery,
            "CREATE LOGIN [kvbackupoperator]" + CreateLoginTail,
            "exec Korvellan.dbo.sp_adduser N'kvbackupoperator', N'kvbackupoperator', 'db_backupoperator'",
            "exec master..sp_password @new=" + passwordLiteral + ", @loginame='kvbackupoperator'"};
}

// The service account takes the same first five steps with the public role, sets its password
// through master.dbo, switches to Korvellan for the grants and ends with "use master", which
// serviceForcedLeavesMasterCurrent checks against the databases the batches ran in.
QStringList serviceStatements(const QString& passwordLiteral) {
    return {"exec Korvellan..sp_dropuser N'vq_service'",
            "exec master..sp_droplogin N'vq_service'",
            VersionQuery,
            "CREATE LOGIN [vq_service]" + CreateLoginTail,
            "exec Korvellan.dbo.sp_adduser N'vq_service', N'vq_service', 'public'",
            "exec master.dbo.sp_password @new=" + passwordLiteral + ", @loginame='vq_service'",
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
            "use master"};
}

} // namespace

// Each test gets a fresh server from init; connect logs in as sa and then empties the record, so
// batchTexts holds only what the function under test sent.
class TestLoginRepair : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serverMajorVersion_data();
    void serverMajorVersion();
    void productUserByVersion_data();
    void productUserByVersion();
    void managementGetsSysadmin_data();
    void managementGetsSysadmin();
    void relinkedUserEndsTheRepair();
    void backupOperatorForced();
    void serviceForcedLeavesMasterCurrent();
    void serviceNamesInOtherCaseAreProductUsers_data();
    void serviceNamesInOtherCaseAreProductUsers();
    void loginExists_data();
    void loginExists();
    void ensureServiceLogins_data();
    void ensureServiceLogins();

private:
    void connect(db::Connection& connection);
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

// Set once for the whole run; the expected literals double each quote, so w7'qrm3xz is looked for
// as 'w7''qrm3xz'.
void TestLoginRepair::initTestCase() {
    // Quotes in the settings must not end the password literal.
    settings::setValue(settings::keys::BackupOperatorPassword, "w7'qrm3xz");
    settings::setValue(settings::keys::ServicePassword, "tob'vulaxsi");
}

// A new server for each test, so the rules and recorded batches of one test never reach the next.
void TestLoginRepair::init() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
}

void TestLoginRepair::cleanup() {
    server_.reset();
}

// QVERIFY here returns only from this helper, so a failed login is reported but the calling test
// still goes on; clearBatches drops what the login itself sent.
void TestLoginRepair::connect(db::Connection& connection) {
    int code = 0;
    QVERIFY(ConnectToServer(&connection, nullptr, code, true, server_->serverName(), QString(), "sa", "pw"));
    server_->clearBatches();
}

// Only the digits before the first dot count: "10.50.1600.1" gives 10 and "11" gives 11. A leading
// blank, a letter, a value too large for an int, an empty value, zero or two rows, a missing
// Character_Value column and a failed query all give 0.
void TestLoginRepair::serverMajorVersion_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<int>("expected");
    QTest::newRow("SQL Server 2000") << versionReply("8.00.2039") << 8;
    QTest::newRow("SQL Server 2005") << versionReply("9.00.5000.00") << 9;
    QTest::newRow("SQL Server 2008 R2") << versionReply("10.50.1600.1") << 10;
    QTest::newRow("SQL Server 2022") << versionReply("16.0.1000.6") << 16;
    QTest::newRow("no dot") << versionReply("11") << 11;
    QTest::newRow("empty") << versionReply("") << 0;
    QTest::newRow("not a number") << versionReply("v9.00") << 0;
    QTest::newRow("blank before the digits") << versionReply(" 9.00") << 0;
    QTest::newRow("too many digits") << versionReply("99999999999.0") << 0;
    QTest::newRow("no row") << Reply::rows({{"Character_Value", Column::NVarChar}}, {}) << 0;
    QTest::newRow("two rows") << Reply::rows({{"Character_Value", Column::NVarChar}}, {{"9.00"}, {"9.00"}})
                              << 0;
    QTest::newRow("no such column") << Reply::rows({{"Value", Column::NVarChar}}, {{"9.00"}}) << 0;
    QTest::newRow("query fails") << Reply::error(2812, "Could not find stored procedure 'xp_msver'.") << 0;
}

void TestLoginRepair::serverMajorVersion() {
    QFETCH(Reply, reply);
    QFETCH(int, expected);
    // Escaping makes the dots and spaces of the query match literally.
    server_->addRule(QRegularExpression::escape(VersionQuery), reply, Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QCOMPARE(GetServerMajorVersion(&connection), expected);
    // The version is asked exactly once, with no retry, even when the answer is unusable.
    QCOMPARE(server_->batchTexts(), QStringList{VersionQuery});
}

// A product user that cannot be re-linked: its user and login are dropped, a login is created by the form
// that the server's version takes, and the user is listed with the next number.
void TestLoginRepair::productUserByVersion_data() {
    QTest::addColumn<int>("major");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("loginStatement");
    const QString name = "o'b]x";
    // The name holds a quote and a bracket: in N'...' literals the quote is doubled ('o''b]x'),
    // and in a [ ] identifier the closing bracket is doubled ([o'b]]x]).
    QTest::newRow("8: sp_addlogin") << 8 << "8.00.2039"
                                    << "exec master..sp_addlogin N'o''b]x'";
    QTest::newRow("9: CREATE LOGIN") << 9 << "9.00.5000.00"
                                     << "CREATE LOGIN [o'b]]x]" + CreateLoginTail;
    QTest::newRow("10: CREATE LOGIN") << 10 << "10.50.1600.1"
                                      << "CREATE LOGIN [o'b]]x]" + CreateLoginTail;
    QTest::newRow("16: CREATE LOGIN") << 16 << "16.0.1000.6"
                                      << "CREATE LOGIN [o'b]]x]" + CreateLoginTail;
    // The server reports major 9 at login, yet an unreadable xp_msver answer leaves out the login
    // statement, so the form is chosen from the query's answer alone.
    QTest::newRow("unreadable: no login") << 9 << "" << QString();
}

void TestLoginRepair::productUserByVersion() {
    QFETCH(int, major);
    QFETCH(QString, version);
    QFETCH(QString, loginStatement);
    // The version the server reports at login is kept equal to the row's major, so only the
    // unreadable row makes the two differ.
    server_->setServerVersion(major, 0, 1000);
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply(version), Qt::CaseSensitive);
    // Error 15291 makes the Auto_Fix relink fail, which sends the repair down the
    // drop-and-recreate path.
    server_->addRule(
        "exec Korvellan\\.dbo\\.sp_change_users_login .*",
        Reply::error(15291, "Terminating this procedure. The Login name 'o'b]x' is absent or invalid."));
    db::Connection connection;
    connect(connection);

    // The earlier line shows that the repair appends to messages; listed 2 makes the next entry "
    // 3)", with the name shown unescaped.
    QStringList messages{"earlier line"};
    int listed = 2;
    RecreateLogin(&connection, "o'b]x", messages, false, listed);

    // Auto_Fix goes in double quotes and the name in single quotes with no N prefix, unlike the
    // drop statements after it.
    QStringList expected{"exec Korvellan.dbo.sp_change_users_login \"Auto_Fix\", 'o''b]x'",
                         "exec Korvellan..sp_dropuser N'o''b]x'", "exec master..sp_droplogin N'o''b]x'",
                         VersionQuery};
    if (!loginStatement.isEmpty())
        expected << loginStatement;
    expected << "exec Korvellan.dbo.sp_adduser N'o''b]x', N'o''b]x', 'public'" << managementQuery("'o''b]x'");
    QCOMPARE(server_->batchTexts(), expected);
    // Listed also when no login could be created.
    QCOMPARE(messages, (QStringList{"earlier line", "  3) o'b]x"}));
    QCOMPARE(listed, 3);
}

void TestLoginRepair::managementGetsSysadmin_data() {
    QTest::addColumn<Reply>("groupReply");
    QTest::addColumn<bool>("sysadmin");
    const QList<Column> columns{{"Name", Column::NVarChar}, {"id", Column::Int}};
    QTest::newRow("in Management") << Reply::rows(columns, {{"Петров", 1}}) << true;
    // Any row at all grants sysadmin, two as well as one; an empty result or a failed query grants
    // nothing.
    QTest::newRow("two rows") << Reply::rows(columns, {{"Петров", 1}, {"Петров", 2}}) << true;
    QTest::newRow("other group") << Reply::rows(columns, {}) << false;
    QTest::newRow("query fails") << Reply::error(208, "Invalid object name 'Korvellan.dbo.Users'.") << false;
}

void TestLoginRepair::managementGetsSysadmin() {
    QFETCH(Reply, groupReply);
    QFETCH(bool, sysadmin);
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("9.00.5000.00"),
                     Qt::CaseSensitive);
    server_->addRule("exec Korvellan\\.dbo\\.sp_change_users_login .*", Reply::error(15291, "absent"));
    server_->addRule("select \\* from Korvellan\\.dbo\\.Users .*", groupReply, Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);

    QStringList messages;
    int listed = 0;
    RecreateLogin(&connection, "Петров", messages, false, listed);

    const QStringList batches = server_->batchTexts();
    // With sysadmin granted, the management query is second last and the role grant comes last;
    // otherwise the query is last. value gives an empty string for an index out of range.
    QCOMPARE(batches.value(batches.size() - (sysadmin ? 2 : 1)), managementQuery("'Петров'"));
    QCOMPARE(batches.last() == "exec master.dbo.sp_addsrvrolemember N'Петров', 'sysadmin'", sysadmin);
    // listed starts at 0, so the name is numbered 1 whether or not the grant was sent.
    QCOMPARE(messages, QStringList{"  1) Петров"});
}

// No rule is added, so the Auto_Fix call gets the server's plain answer; the repair treats it as
// done and stops: one statement, no message, and listed stays at 4.
void TestLoginRepair::relinkedUserEndsTheRepair() {
    db::Connection connection;
    connect(connection);
    QStringList messages;
    int listed = 4;
    RecreateLogin(&connection, "manager", messages, false, listed);
    QCOMPARE(server_->batchTexts(),
             QStringList{"exec Korvellan.dbo.sp_change_users_login \"Auto_Fix\", 'manager'"});
    QVERIFY(messages.isEmpty());
    QCOMPARE(listed, 4);
}

// Forced with this name, the repair skips Auto_Fix and the management query. The version rule is
// added before the catch-all, and the expected CREATE LOGIN form shows the version query still
// gets the 16.0 answer, although "(exec|CREATE) .*" matches it too.
void TestLoginRepair::backupOperatorForced() {
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("16.0.1000.6"),
                     Qt::CaseSensitive);
    // Every statement fails: the repair goes on regardless and reports nothing.
    server_->addRule("(exec|CREATE) .*", Reply::error(15007, "'kvbackupoperator' is not a valid login."));
    db::Connection connection;
    connect(connection);
    QStringList messages;
    int listed = 0;
    RecreateLogin(&connection, "kvbackupoperator", messages, true, listed);
    QCOMPARE(server_->batchTexts(), backupOperatorStatements("'w7''qrm3xz'"));
    QVERIFY(messages.isEmpty());
    QCOMPARE(listed, 0);
}

void TestLoginRepair::serviceForcedLeavesMasterCurrent() {
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("9.00.5000.00"),
                     Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    // Starting in tempdb shows that the repair runs with whatever database is current: the first
    // batch runs there, and the repair does not switch back to it afterwards.
    QVERIFY(ExecuteSQL(&connection, "use tempdb", 15));
    server_->clearBatches();

    QStringList messages;
    int listed = 0;
    RecreateLogin(&connection, "vq_service", messages, true, listed);
    // A statement after the repair shows which database the repair left current: master, from its
    // final "use".
    QVERIFY(ExecuteSQL(&connection, "select 1", 15));

    const QList<tdstest::Batch> batches = server_->batches();
    QStringList texts;
    for (const tdstest::Batch& batch : batches)
        texts << batch.text;
    QCOMPARE(texts, serviceStatements("'tob''vulaxsi'") << "select 1");
    for (const tdstest::Batch& batch : batches) {
        if (batch.text.startsWith("GRANT"))
            QCOMPARE(batch.database, QString("Korvellan"));
    }
    QCOMPARE(batches.first().database, QString("tempdb"));
    QCOMPARE(batches.last().database, QString("master"));
    QVERIFY(messages.isEmpty());
    QCOMPARE(listed, 0);
}

void TestLoginRepair::serviceNamesInOtherCaseAreProductUsers_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("VQ_Service") << "VQ_Service";
    QTest::newRow("KVBackupOperator") << "KVBackupOperator";
}

// Comparison with the service names is case-sensitive, so these are repaired as product users: the
// public role, no password statement and the management query. Forcing still skips Auto_Fix.
void TestLoginRepair::serviceNamesInOtherCaseAreProductUsers() {
    QFETCH(QString, name);
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("9.00.5000.00"),
                     Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QStringList messages;
    int listed = 0;
    RecreateLogin(&connection, name, messages, true, listed);
    const QString literal = "'" + name + "'";
    QCOMPARE(server_->batchTexts(),
             (QStringList{"exec Korvellan..sp_dropuser N" + literal, "exec master..sp_droplogin N" + literal,
                          VersionQuery, "CREATE LOGIN [" + name + "]" + CreateLoginTail,
                          "exec Korvellan.dbo.sp_adduser N" + literal + ", N" + literal + ", 'public'",
                          managementQuery(literal)}));
    QCOMPARE(messages, QStringList{"  1) " + name});
}

void TestLoginRepair::loginExists_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("expected");
    const QList<Column> columns{{"name", Column::NVarChar}};
    QTest::newRow("one row") << Reply::rows(columns, {{"o'b"}}) << true;
    QTest::newRow("no row") << Reply::rows(columns, {}) << false;
    // Only exactly one row counts as present: two rows differing only in case, no row or a failed
    // query each give false.
    QTest::newRow("two rows") << Reply::rows(columns, {{"o'b"}, {"O'B"}}) << false;
    QTest::newRow("query fails") << Reply::error(208, "Invalid object name 'syslogins'.") << false;
}

void TestLoginRepair::loginExists() {
    QFETCH(Reply, reply);
    QFETCH(bool, expected);
    server_->addRule("SELECT name FROM syslogins .*", reply, Qt::CaseSensitive);
    db::Connection connection;
    connect(connection);
    QCOMPARE(LoginExists(&connection, "o'b"), expected);
    // The quote in the name is doubled, and the literal takes no N prefix.
    QCOMPARE(server_->batchTexts(), QStringList{"SELECT name FROM syslogins WHERE name = 'o''b'"});
}

void TestLoginRepair::ensureServiceLogins_data() {
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("expected");
    const QString backupQuery = "SELECT name FROM syslogins WHERE name = 'kvbackupoperator'";
    const QString serviceQuery = "SELECT name FROM syslogins WHERE name = 'vq_service'";
    // The backup operator is always checked first, and when it is missing it is rebuilt before the
    // service account is checked.
    QTest::newRow("both present") << QStringList{"kvbackupoperator", "vq_service"}
                                  << QStringList{backupQuery, serviceQuery};
    QTest::newRow("kvbackupoperator missing")
        << QStringList{"vq_service"}
        << (QStringList{backupQuery} << backupOperatorStatements("'w7''qrm3xz'") << serviceQuery);
    QTest::newRow("vq_service missing")
        << QStringList{"kvbackupoperator"}
        << (QStringList{backupQuery, serviceQuery} << serviceStatements("'tob''vulaxsi'"));
    QTest::newRow("both missing") << QStringList{}
                                  << (QStringList{backupQuery} << backupOperatorStatements("'w7''qrm3xz'")
                                                               << serviceQuery
                                                               << serviceStatements("'tob''vulaxsi'"));
}

void TestLoginRepair::ensureServiceLogins() {
    QFETCH(QStringList, existing);
    QFETCH(QStringList, expected);
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("16.0.1000.6"),
                     Qt::CaseSensitive);
    const QSet<QString> logins(existing.begin(), existing.end());
    // The answer is built from the batch: section takes the text between the first two quotes,
    // which holds the whole name only because these names contain no quote, and answers one row if
    // that name is in existing.
    server_->addRule("SELECT name FROM syslogins WHERE name = '.*'", [logins](const tdstest::Batch& batch) {
        const QString name = batch.text.section('\'', 1, 1);
        return Reply::rows({{"name", Column::NVarChar}},
                           logins.contains(name) ? QList<QVariantList>{{name}} : QList<QVariantList>{});
    });
    db::Connection connection;
    connect(connection);
    QStringList messages{"kept"};
    // messages must come back unchanged: recreating the service logins adds no line.
    EnsureServiceLogins(&connection, messages);
    QCOMPARE(server_->batchTexts(), expected);
    QCOMPARE(messages, QStringList{"kept"});
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestLoginRepair)
#include "tst_loginrepair.moc"
