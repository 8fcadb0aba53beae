// The empty database: server preparation (through the systemctl stand-in), the connection and the four
// statements through the real FreeTDS driver against the TDS test server, and the memo lines.
#include "../support/BackgroundCall.h"
#include "../support/LogonScript.h"
#include "../support/ServiceStandIn.h"
#include "../support/WindowsLoginLockdown.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Registry.h>
#include <SQLServer.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uEmptyDatabase.h>
#include <ufrmMain.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using backgroundtest::BackgroundCall;
using logontest::LogonScript;
using logontest::sqlLogon;
using logontest::windowsLogon;
using servicetest::ServiceStandIn;
using servicetest::TracedAnswers;
using servicetest::useAsLocalServer;
using tdstest::Reply;

namespace {

// The memo lines are compared verbatim: every run starts with Started, and NotPrepared,
// NotConnected, Failed or Succeeded tells how it ended.
const QString Started = QStringLiteral("Началось создание базы данных ...");
const QString NotPrepared = QStringLiteral("Невозможно запустить или настроить SQL-сервер!");
const QString NotConnected = QStringLiteral("Невозможно подключиться к SQL-серверу!");
const QString Failed = QStringLiteral("При создании базы данных возникла ошибка!");
const QString Succeeded = QStringLiteral("Создание базы данных завершено успешно!");
// Where the server preparation returned, among the memo lines.
const QString Prepared = QStringLiteral("<prepared>");

// Presses the main form's empty-database button; the memo lines that the press added.
QStringList pressCreateEmptyDatabase(bool customMode) {
    // The form passes its own callbacks and writes to memInfo, so the lines returned here never
    // hold the Prepared marker.
    TfrmMain form;
    form.SetCustomMode(customMode);
    // The lines are counted before the press so that only the ones the press added come back.
    const qsizetype before = form.memInfo->toPlainText().split('\n').size();
    form.btnCreateEmptyDB->click();
    // The handler never disables its button.
    if (!form.btnCreateEmptyDB->isEnabled())
        QTest::qFail("the button was left disabled", __FILE__, __LINE__);
    return form.memInfo->toPlainText().split('\n').mid(before);
}

// The one box that an error let through by the handler leaves.
void verifyErrorBox(const QString& text) {
    // Since initTestCase intercepts boxes, they are recorded instead of shown; exactly one must be
    // recorded, and it must carry the error icon.
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    // An empty expected text accepts any box text that is not empty.
    QVERIFY2(text.isEmpty() ? !boxes[0].text.isEmpty() : boxes[0].text == text, qPrintable(boxes[0].text));
}

// Drops a leftover #msver table; its two lines are joined by LF then CR, the same separator the
// script uses.
const QString Guard = QStringLiteral("if exists (select * from dbo.sysobjects where id = "
                                     "object_id(N'[tempdb]..[#msver]') )\n\rdrop table #msver");

// The operator password appears twice. In the sp_addlogin literal its quotes are doubled once;
// inside the N'...' text given to sp_executesql they are doubled again, so it's becomes it''s and
// it''''s.
QStringList scriptLines(const QString& operatorPassword, const QString& operatorPasswordInLogin) {
    return {
        "DECLARE @MSSQLVERSION int",
        "create table #msver ([Index] int PRIMARY KEY, [Name] varchar(200), Internal_Value int, "
        "Character_Value "
        "varchar(200))",
        "insert into #msver exec master..xp_msver ProductVersion",
        "select @MSSQLVERSION=CAST(LEFT(Character_Value,CHARINDEX('.',Character_Value+'.')-1) AS int) from "
        "#msver",
        "drop table #msver",
        "",
        "IF (@MSSQLVERSION = 8) BEGIN",
        "  exec master.dbo.sp_addlogin 'operator', '" + operatorPassword + "'",
        "  exec master.dbo.sp_addlogin 'manager', 'vixobuk'",
        "  exec master.dbo.sp_addlogin 'vq_service', 'tobvulaxsi'",
        "  exec master.dbo.sp_addlogin 'kvbackupoperator', 'w7qrm3xz'",
        "END",
        "",
        "IF (@MSSQLVERSION >= 9) BEGIN",
        "  exec sp_executesql N'CREATE LOGIN operator WITH PASSWORD = ''" + operatorPasswordInLogin +
            "'' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF'",
        "  exec sp_executesql N'CREATE LOGIN manager WITH PASSWORD = ''vixobuk'' ,CHECK_POLICY = OFF, "
        "CHECK_EXPIRATION = OFF'",
        "  exec sp_executesql N'CREATE LOGIN vq_service WITH PASSWORD = ''tobvulaxsi'' ,CHECK_POLICY = OFF, "
        "CHECK_EXPIRATION = OFF'",
        "  exec sp_executesql N'CREATE LOGIN kvbackupoperator WITH PASSWORD = ''w7qrm3xz'' ,CHECK_POLICY = "
        "OFF, CHECK_EXPIRATION = OFF'",
        "END",
        "",
        "exec sp_adduser 'operator', 'operator', 'public'",
        "exec sp_adduser 'manager', 'manager', 'public'",
        "exec sp_addsrvrolemember 'manager','sysadmin'",
        "exec sp_adduser 'vq_service', 'vq_service', 'public'",
        "exec sp_adduser 'kvbackupoperator', 'kvbackupoperator', 'db_backupoperator'",
    };
}

// Turns statements into the entries that service_->trace() records for them, so a trace can be
// compared with plain statement lists, as connectionRefused does for create database.
QStringList sql(const QStringList& statements) {
    QStringList lines;
    for (const QString& statement : statements)
        lines << servicetest::traced(statement);
    return lines;
}

// The service calls and statements of ConfigureServer on a running server in place: none and the lockdown.
const QStringList Configured = sql(lockdowntest::Statements);

// Every login the server saw, in order, written as user:password, with refused added where the
// server rejected it.
QStringList logins(const tdstest::TdsTestServer& server) {
    QStringList lines;
    for (const tdstest::Login& login : server.logins())
        lines << login.user + QLatin1Char(':') + login.password + (login.accepted ? "" : " refused");
    return lines;
}

} // namespace

// Each test runs CreateEmptyDatabase, either directly or through the form's button, against the
// local server set up in init. It then checks the memo lines, the recorded service and SQL trace,
// the logins and the boxes.
class TestEmptyDatabase : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void statementTexts();
    void passwordsQuoted();
    void normalMode();
    void secondPress();
    void lateScriptError();
    void linkDroppedAtAStatement();
    void statementFailsWithoutADriverRecord();
    void serverNotPrepared();
    void connectionRefused();
    void customModeSqlAuthentication();
    void customModeWindowsAuthentication_data();
    void customModeWindowsAuthentication();
    void customModeCancelled();
    void formButton_data();
    void formButton();
    void formErrorLetThrough();
    void startedServerTakenOnceItListens();
    void linkLostAtLockdown_data();
    void linkLostAtLockdown();

private:
    QStringList run(bool customMode);

    std::unique_ptr<ServiceStandIn> service_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
    // answers_ holds references to server_ and service_, so cleanup releases it before either of
    // them.
    std::unique_ptr<TracedAnswers> answers_;
    // The temporary directory passed to useAsLocalServer together with the server.
    std::unique_ptr<QTemporaryDir> hive_;
};

void TestEmptyDatabase::initTestCase() {
    // Boxes are recorded for ui::testing::shownBoxes instead of being shown, so no test blocks on
    // one.
    ui::testing::interceptBoxes(true);
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    // Windows authentication logs on as winuser with this password, the same credentials some
    // tests give the server.
    db::testing::setWindowsLogon("winuser", "secret");
}

void TestEmptyDatabase::init() {
    ui::testing::clear();
    service_ = std::make_unique<ServiceStandIn>();
    // The service starts active, so preparation finds a running server unless a test changes the
    // states.
    service_->setStates({"active"});
    server_ = std::make_unique<tdstest::TdsTestServer>();
    answers_ = std::make_unique<TracedAnswers>(*server_, *service_);
    hive_ = std::make_unique<QTemporaryDir>();
    QVERIFY(hive_->isValid());
    useAsLocalServer(*server_, hive_->path());
}

void TestEmptyDatabase::cleanup() {
    // The password settings go back to the values that the expected logins and script lines
    // assume, whatever a test set them to.
    settings::setValue(settings::keys::SaPassword, "8");
    settings::setValue(settings::keys::OperatorPassword, "qupzethl");
    answers_.reset();
    server_.reset();
    service_.reset();
    hive_.reset();
}

QStringList TestEmptyDatabase::run(bool customMode) {
    QStringList lines;
    // The second callback marks where server preparation returned, so a test sees which lines came
    // before it and which came after.
    CreateEmptyDatabase(
        customMode, [&](const QString& line) { lines << line; }, [&] { lines << Prepared; });
    return lines;
}

void TestEmptyDatabase::statementTexts() {
    const QString script = CreateEmptyDatabaseScript();
    // scriptLines has 25 lines, so there are 24 LF-CR separators. Equal counts of LF and CR show
    // that no other line break sits inside, and no CR at the end shows that nothing follows the
    // last line.
    QCOMPARE(script.count("\n\r"), 24);
    QCOMPARE(script.count('\n'), 24);
    QCOMPARE(script.count('\r'), 24);
    QVERIFY(!script.endsWith('\r'));
    QCOMPARE(script.split("\n\r"), scriptLines("qupzethl", "qupzethl"));
    // The four statements run in this order, with the script last.
    QCOMPARE(EmptyDatabaseStatements(),
             (QStringList{"create database Korvellan", "use Korvellan", Guard, script}));
}

void TestEmptyDatabase::passwordsQuoted() {
    settings::setValue(settings::keys::OperatorPassword, "it's");
    // A quote in the setting is doubled once for each level of SQL literal it sits in.
    QCOMPARE(CreateEmptyDatabaseScript().split("\n\r"), scriptLines("it''s", "it''''s"));
}

void TestEmptyDatabase::normalMode() {
    const QStringList lines = run(false);
    QCOMPARE(lines, (QStringList{Started, Prepared, Succeeded}));
    // Preparing an already active server gives only the Configured entries; after them the
    // language is set and the four statements run.
    QCOMPARE(service_->trace(),
             Configured + sql({"SET LANGUAGE us_english"}) + sql(EmptyDatabaseStatements()));
    // The server sees exactly two logins, both as sa with the sa password setting.
    QCOMPARE(logins(*server_), (QStringList{"sa:8", "sa:8"}));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

void TestEmptyDatabase::secondPress() {
    // Error 1801 on create database is what a second press of the button meets.
    answers_->add(
        "create database Korvellan",
        Reply::error(1801, "Database 'Korvellan' already exists. Choose a different database name."));
    const QStringList lines = run(false);
    // The server's message follows Failed. The run stops there, so the trace ends at the failing
    // statement.
    QCOMPARE(lines, (QStringList{Started, Prepared, Failed,
                                 "Database 'Korvellan' already exists. Choose a different database name."}));
    QCOMPARE(service_->trace(), Configured + sql({"SET LANGUAGE us_english", "create database Korvellan"}));
}

void TestEmptyDatabase::lateScriptError() {
    // An error raised late in the script's batch still reaches the memo, with every record in order.
    tdstest::Reply reply = Reply::ok();
    reply.withError(15025, "The server principal 'operator' already exists.")
        .withError(15007, "'manager' is not a valid login or you do not have permission.");
    // The pattern picks out the script statement by its opening text; the reply succeeds but
    // carries two error records.
    answers_->add("DECLARE @MSSQLVERSION int.*", reply);
    const QStringList lines = run(false);
    QCOMPARE(lines, (QStringList{Started, Prepared, Failed, "The server principal 'operator' already exists.",
                                 "'manager' is not a valid login or you do not have permission."}));
}

// FreeTDS reports a link that the server closed only as an informational record, which is then the reason.
void TestEmptyDatabase::linkDroppedAtAStatement() {
    // The link drops at the second statement, so the guard and the script are never sent.
    answers_->add("use Korvellan", Reply::dropConnection());
    const QStringList lines = run(false);
    QCOMPARE(lines, (QStringList{Started, Prepared, Failed, "Unexpected EOF from the server"}));
    QCOMPARE(service_->trace(),
             Configured + sql({"SET LANGUAGE us_english", "create database Korvellan", "use Korvellan"}));
}

void TestEmptyDatabase::statementFailsWithoutADriverRecord() {
    answers_->add(
        "create database Korvellan",
        Reply::error(1801, "Database 'Korvellan' already exists. Choose a different database name."));
    db::testing::setDriverRecordsHidden(true);
    // The guard restores driver records even when a check below returns early, so later tests
    // still get them.
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });
    const QStringList lines = run(false);
    // With no driver record there is no reason line, and Failed is the last line.
    QCOMPARE(lines, (QStringList{Started, Prepared, Failed}));
    QCOMPARE(service_->trace(), Configured + sql({"SET LANGUAGE us_english", "create database Korvellan"}));
}

void TestEmptyDatabase::serverNotPrepared() {
    service_->setStates({"inactive"});
    // An inactive service that fails to start ends preparation: one box is shown, NotPrepared is
    // written, and no login reaches the server.
    service_->setFails("start");
    const QStringList lines = run(false);
    QCOMPARE(lines, (QStringList{Started, Prepared, NotPrepared}));
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
    QVERIFY(server_->logins().isEmpty());
}

void TestEmptyDatabase::connectionRefused() {
    // The server is prepared as the Windows user; sa keeps a password of its own.
    server_->setCredentials({{"winuser", "secret"}, {"sa", "other"}});
    // Both ways of changing the sa password fail, so sa keeps its other password and the
    // connection with the setting is refused.
    answers_->add("exec master\\.dbo\\.sp_password .*", Reply::error(15151, "Cannot alter the login 'sa'."));
    answers_->add("ALTER LOGIN .*", Reply::error(15151, "Cannot alter the login 'sa'."));
    answers_->add(".*xp_instance_regread.*",
                  Reply::rows({{"Value", tdstest::Column::NVarChar}, {"Data", tdstest::Column::Int}},
                              {{"LoginMode", 2}}));
    const QStringList lines = run(false);
    // The size is checked first, so a short list fails with its lines joined by | instead of a
    // bare mismatch.
    QVERIFY2(lines.size() >= 4, qPrintable(lines.join('|')));
    QCOMPARE(lines.mid(0, 4), (QStringList{Started, Prepared, NotConnected, "Login failed for user 'sa'."}));
    // Nothing after the refused login reaches the server.
    QVERIFY(!service_->trace().contains("sql create database Korvellan"));
}

void TestEmptyDatabase::customModeSqlAuthentication() {
    server_->setCredentials({{"manager", "typed"}});
    QStringList lines;
    // The first showing types a wrong password. The refused logon brings the dialog back, and the
    // second showing marks itself before it logs on.
    LogonScript script({sqlLogon("(LOCAL)", "manager", "wrong"), [&](TfrmLogon* dialog) {
                            // Nothing after the start line while the dialog is open.
                            lines << QStringLiteral("<showing 2>");
                            sqlLogon("(LOCAL)", "manager", "typed")(dialog);
                        }});
    CreateEmptyDatabase(
        true, [&](const QString& line) { lines << line; }, [&] { lines << Prepared; });
    // Prepared comes after the marker, so preparation waits for the dialog to close.
    QCOMPARE(lines, (QStringList{Started, "<showing 2>", Prepared, Succeeded}));
    // The refused attempt comes first, then the typed credentials twice.
    QCOMPARE(logins(*server_), (QStringList{"manager:wrong refused", "manager:typed", "manager:typed"}));
    // Only the part from the language setting onward is compared; what preparation sends before it
    // is not checked here.
    QCOMPARE(service_->trace().mid(service_->trace().indexOf("sql SET LANGUAGE us_english")),
             sql({"SET LANGUAGE us_english"}) + sql(EmptyDatabaseStatements()));
}

void TestEmptyDatabase::customModeWindowsAuthentication_data() {
    QTest::addColumn<QString>("saPassword");
    QTest::addColumn<QStringList>("lines");
    // With the server's sa password equal to the setting the run succeeds. With any other, the sa
    // login is refused and the server's message follows NotConnected.
    QTest::newRow("sa with the configured password") << "8" << QStringList{Started, Prepared, Succeeded};
    QTest::newRow("sa with another password")
        << "other" << QStringList{Started, Prepared, NotConnected, "Login failed for user 'sa'."};
}

void TestEmptyDatabase::customModeWindowsAuthentication() {
    QFETCH(QString, saPassword);
    QFETCH(QStringList, lines);
    server_->setCredentials({{"winuser", "secret"}, {"sa", saPassword}});
    answers_->add(".*xp_instance_regread.*",
                  Reply::rows({{"Value", tdstest::Column::NVarChar}, {"Data", tdstest::Column::Int}},
                              {{"LoginMode", 2}}));
    LogonScript script({windowsLogon("(LOCAL)")});
    const QStringList shown = run(true);
    QCOMPARE(shown.mid(0, lines.size()), lines);
    // The connection is sa's with the sa password setting, whatever the dialog held.
    QCOMPARE(logins(*server_).mid(0, 3),
             (QStringList{"winuser:secret", "winuser:secret",
                          saPassword == "8" ? QString("sa:8") : QString("sa:8 refused")}));
}

void TestEmptyDatabase::customModeCancelled() {
    // A script with no entries cancels the dialog's only showing.
    LogonScript script({});
    const QStringList lines = run(true);
    QCOMPARE(script.showings(), 1);
    QCOMPARE(lines, (QStringList{Started, Prepared, NotPrepared}));
    QVERIFY(server_->logins().isEmpty());
    // A cancelled logon ends the run before the service or the server is touched.
    QVERIFY(service_->trace().isEmpty());
}

void TestEmptyDatabase::formButton_data() {
    QTest::addColumn<bool>("customMode");
    QTest::addColumn<QStringList>("lines");
    // The form writes the same outcome lines but has no Prepared marker.
    QTest::newRow("normal mode") << false << QStringList{Started, Succeeded};
    QTest::newRow("custom mode, cancelled") << true << QStringList{Started, NotPrepared};
}

void TestEmptyDatabase::formButton() {
    QFETCH(bool, customMode);
    QFETCH(QStringList, lines);
    LogonScript script({});
    QCOMPARE(pressCreateEmptyDatabase(customMode), lines);
    // In normal mode the logon dialog is never shown.
    QCOMPARE(script.showings(), customMode ? 1 : 0);
}

void TestEmptyDatabase::formErrorLetThrough() {
    // The logon dialog cannot read its history: the error ends the handler and goes to the error box.
    {
        registry::Registry registry;
        QVERIFY(registry.openKey("\\Software\\Korvellan3", true));
        // The dialog cannot read an integer under this history value.
        registry.writeInteger("Logon_user1", 7);
    }
    QCOMPARE(pressCreateEmptyDatabase(true), QStringList{Started});
    verifyErrorBox(QString());
    // The error comes before preparation, so the service recorded nothing.
    QVERIFY(service_->trace().isEmpty());
}

void TestEmptyDatabase::startedServerTakenOnceItListens() {
    // The server does not listen yet, and the service reports inactive until it is started and
    // active after that.
    server_->stopListening();
    service_->followTestServer();
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    servicetest::waitPatiently();
    // The run goes on in another thread while the test watches the service and then opens the
    // server.
    BackgroundCall<QStringList> creation([this] { return run(false); });
    // Two status reads after start, with no connection made yet, show that the run is still
    // waiting for the server rather than failing.
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    QCOMPARE(server_->connectionCount(), 0);
    server_->listen();
    // result waits for the run to finish; once the server listens, the run succeeds with the usual
    // two sa logins.
    QCOMPARE(creation.result(), (QStringList{Started, Prepared, Succeeded}));
    QCOMPARE(logins(*server_), (QStringList{"sa:8", "sa:8"}));
}

void TestEmptyDatabase::linkLostAtLockdown_data() {
    QTest::addColumn<bool>("customMode");
    QTest::newRow("normal mode") << false;
    QTest::newRow("custom mode") << true;
}

void TestEmptyDatabase::linkLostAtLockdown() {
    QFETCH(bool, customMode);
    // The statement is escaped because answer patterns are regular expressions; the link drops at
    // the first lockdown statement.
    answers_->add(QRegularExpression::escape(lockdowntest::Statements.first()), Reply::dropConnection());
    LogonScript script({sqlLogon("(LOCAL)", "sa", "8")});
    // Through the main form: the error ends the handler, goes to the application's error box, and the memo
    // keeps only the start line; no connection is made for the database.
    QCOMPARE(pressCreateEmptyDatabase(customMode), QStringList{Started});
    // The lost link is raised out of the handler into this box rather than written to the memo.
    verifyErrorBox("Соединение с SQL-сервером потеряно!");
    // Only the failing lockdown statement was sent; no statement for the database followed it.
    QCOMPARE(service_->trace(), sql(lockdowntest::Statements.mid(0, 1)));
    // The sa logon entry is used only in custom mode, where the dialog is shown once.
    QCOMPARE(script.showings(), customMode ? 1 : 0);
}

// A full application is needed, since the form and the logon dialog are widgets.
QTEST_MAIN(TestEmptyDatabase)
#include "tst_emptydatabase.moc"
