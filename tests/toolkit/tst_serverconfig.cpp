// Server start and configuration: the service calls (through the systemctl stand-in) and the statements and
// logons (through the real FreeTDS driver against the TDS test server) of ConfigureServer, SetSaPassword and
// ConfigureServerWithLogon, in the order the server and the stand-in received them.
#include "../support/BackgroundCall.h"
#include "../support/LogonScript.h"
#include "../support/ServiceStandIn.h"
#include "../support/WindowsLoginLockdown.h"

#include <Application.h>
#include <MessageBox.h>
#include <Registry.h>
#include <SQLServer.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <UiThread.h>
#include <uSQLTools.h>
#include <uSQLToolsForms.h>
#include <ufrmLogon.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>
#include <memory>

using backgroundtest::BackgroundCall;
using logontest::LogonScript;
using logontest::sqlLogon;
using logontest::windowsLogon;
using servicetest::ServiceStandIn;
using servicetest::TracedAnswers;
using servicetest::useAsLocalServer;
using tdstest::Column;
using tdstest::Reply;

namespace {

// Every test gets a fresh ServiceStandIn, TDS test server, TracedAnswers table and temporary
// registry hive from init. useAsLocalServer points the local server at that pair, so one trace
// holds both the systemctl commands and the statements the server received, the latter in the form
// sql() produces. Message boxes are intercepted from initTestCase on, so tests read each box's
// text, caption, icon, buttons and owner. Tests that act while a configuration waits run it
// through BackgroundCall or a QThread and steer the server with holdServerBack, listen and
// stopListening. Logon-dialog tests script each showing with LogonScript steps.
const QString NotInstalled =
    QStringLiteral("SQL-сервер не установлен!\rСмотрите раздел помощи \"Инсталляция Korvellan\"");
// Every failed start or restart in these tests ends with exactly this text in a single box,
// captioned "Ошибка".
const QString StartFailed = QStringLiteral("Невозможно запустить SQL-сервер!");

// Tests that answer this read escape it with QRegularExpression::escape, since the backslashes and
// dots must match literally.
const QString LoginModeRead =
    QStringLiteral("exec master..xp_instance_regread N'HKEY_LOCAL_MACHINE', "
                   "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'LoginMode'");
// Sent only when the read answered mode 1, and followed in the trace by a stop and start of the
// unit; the rows named "mixed already" answer 2 and never see it.
const QString LoginModeWrite =
    QStringLiteral("exec master..xp_instance_regwrite N'HKEY_LOCAL_MACHINE', "
                   "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'LoginMode', N'REG_DWORD', 2");

// Maps each statement to its traced line, keeping the order, so statement lists compare directly
// with service_->trace().
QStringList sql(const QStringList& statements) {
    QStringList lines;
    for (const QString& statement : statements)
        lines << servicetest::traced(statement);
    return lines;
}

// The tail that every successful configuration in these tests ends with, also when one statement
// of it is answered with an error.
const QStringList Lockdown = sql(lockdowntest::Statements);

// What SetSaPassword sends for the sa password "8" that initTestCase stores. The saPasswordForms
// rows show the third line is sent only after the ALTER LOGIN ... WITH statement succeeds.
const QStringList SaPassword =
    sql({"exec master.dbo.sp_password @new='8', @loginame='sa'",
         "ALTER LOGIN sa WITH PASSWORD = '8' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF",
         "ALTER LOGIN sa ENABLE"});

// A one-row reply shaped like the registry read: Value names LoginMode and Data carries the mode,
// 1 or 2 in these tests.
Reply loginModeReply(int mode) {
    return Reply::rows({{"Value", Column::NVarChar}, {"Data", Column::Int}}, {{"LoginMode", mode}});
}

// "user:password" for an accepted logon, "user:password refused" for a refused one.
QStringList logins(const tdstest::TdsTestServer& server) {
    // Keeps the server's logon order, and an empty password reads as "sa:", so the expected lists
    // spell out the sequence of attempts.
    QStringList lines;
    for (const tdstest::Login& login : server.logins())
        lines << login.user + QLatin1Char(':') + login.password + (login.accepted ? "" : " refused");
    return lines;
}

// Texts of the intercepted boxes in the order they were shown; an empty list means no box came.
QStringList boxTexts() {
    QStringList texts;
    for (const ui::testing::ShownBox& box : ui::testing::shownBoxes())
        texts << box.text;
    return texts;
}

} // namespace

// QTest runs these slots in declaration order, with init before and cleanup after each test slot.
// Each _data slot feeds rows to the slot of the same name.
class TestServerConfig : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void runningAndInPlace();
    void runningWithChangedNetwork();
    void stoppedServerStarts();
    void startFails_data();
    void startFails();
    void waitRunsOut_data();
    void waitRunsOut();
    void startedServerTakenOnceItListens();
    void startedServerNeverListens();
    void saWithItsPassword();
    void saWithoutPassword();
    void windowsOnlyAuthentication_data();
    void windowsOnlyAuthentication();
    void windowsOnlyAuthenticationWaitsForTheRestart();
    void allLogonsRefused();
    void lockdownStatementFailsAlone();
    void linkLostAtLockdown();
    void noServerObject();
    void boxOfAWorkerIsShownByTheUiThread();

    void saPasswordForms_data();
    void saPasswordForms();
    void saPasswordQuoted();

    void logonWrongPasswordThenCancel();
    void logonWithSqlAuthentication();
    void logonWithWindowsAuthentication_data();
    void logonWithWindowsAuthentication();
    void logonStoppedServer_data();
    void logonStoppedServer();
    void logonRestartForNetwork();
    void logonTakesStartedServerOnceItListens();
    void logonWithWindowsAuthenticationWaitsForTheRestart();
    void logonWithoutServerObject();
    void logonLinkLostAtLockdown();
    void logonOnAWorker();
    void logonPlacedOverTheMainForm_data();
    void logonPlacedOverTheMainForm();

private:
    void installHive(const QString& name);
    // The test server stops listening and the stand-in reads its port: the server runs only once the test
    // makes it listen again.
    void holdServerBack();
    // A running server that takes Windows logons only: switching it to mixed authentication restarts it, and
    // after the stop it listens only once the test makes it.
    void serveWindowsOnlyAuthentication();

    // Rebuilt by init for every test, so traces, scripted states and logons never carry over from
    // one test to the next.
    std::unique_ptr<ServiceStandIn> service_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
    // Holds references to server_ and service_, which is why cleanup releases it before either of
    // them.
    std::unique_ptr<TracedAnswers> answers_;
    // The directory handed to useAsLocalServer as the place of the local registry hive;
    // installHive writes into it.
    std::unique_ptr<QTemporaryDir> hive_;
};

// The Windows identity winuser/secret is what every Windows logon in these tests presents, so
// servers that accept only it model Windows-only authentication.
void TestServerConfig::initTestCase() {
    ui::testing::interceptBoxes(true);
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::SaPassword, "8");
    db::testing::setWindowsLogon("winuser", "secret");
}

// The UI record is cleared here rather than in cleanup, so the assertions of a test see only the
// boxes it caused itself.
void TestServerConfig::init() {
    ui::testing::clear();
    service_ = std::make_unique<ServiceStandIn>();
    server_ = std::make_unique<tdstest::TdsTestServer>();
    answers_ = std::make_unique<TracedAnswers>(*server_, *service_);
    hive_ = std::make_unique<QTemporaryDir>();
    // Without a usable directory there is no hive, and every later step of the test would fail for
    // an unrelated reason.
    QVERIFY(hive_->isValid());
    useAsLocalServer(*server_, hive_->path());
}

// Puts back the driver and sa password that noServerObject, logonWithoutServerObject and
// saPasswordQuoted change, so the next test starts from initTestCase's values.
void TestServerConfig::cleanup() {
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::SaPassword, "8");
    // Released first, because it was built on references to the server and the ServiceStandIn.
    answers_.reset();
    server_.reset();
    service_.reset();
    hive_.reset();
}

// A local machine's registry with SQL Server 2000's default instance, from the network tests' fixtures.
void TestServerConfig::installHive(const QString& name) {
    // QFINDTESTDATA yields an empty string when the fixture is not found, and the verify catches
    // that before the copy.
    const QString source = QFINDTESTDATA(QStringLiteral("data/network/") + name);
    QVERIFY(!source.isEmpty());
    const QString target = registry::hiveFilePath(registry::RootKey::LocalMachine);
    // QFile::copy refuses to overwrite an existing file, so a hive left by an earlier step is
    // removed first.
    QFile::remove(target);
    QVERIFY(QFile::copy(source, target));
    // Makes the copy readable and writable by its owner, whatever the permissions of the source
    // fixture are.
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Stopping the server before the ServiceStandIn follows it makes the unit's reported state depend
// on listening rather than on scripted states.
void TestServerConfig::holdServerBack() {
    server_->stopListening();
    service_->followTestServer();
}

void TestServerConfig::serveWindowsOnlyAuthentication() {
    service_->followTestServer();
    service_->setStates({"active"});
    service_->setAfterStop({"inactive"});
    service_->setAfterStart({"active"});
    server_->setCredentials({{"winuser", "secret"}});
    // Mode 1 makes the configuration write mixed authentication and restart the unit; the followed
    // server decides when the restart is over.
    answers_->add(QRegularExpression::escape(LoginModeRead), loginModeReply(1));
}

// With the configured hive no restart is needed, and the running unit is never even queried.
void TestServerConfig::runningAndInPlace() {
    installHive("sql2000-default-configured.reg");
    service_->setStates({"active"});
    QVERIFY(ConfigureServer("(LOCAL)"));
    // The server takes connections: the unit is not even asked.
    QCOMPARE(service_->trace(), Lockdown);
    QCOMPARE(logins(*server_), QStringList{"sa:8"});
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// The unconfigured hive forces a restart: stop, two status reads until inactive, start, then two
// reads until active, and only then the lockdown.
void TestServerConfig::runningWithChangedNetwork() {
    installHive("sql2000-default.reg");
    service_->setStates({"active"});
    service_->setAfterStop({"deactivating", "inactive"});
    service_->setAfterStart({"activating", "active"});
    QVERIFY(ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(),
             QStringList({"stop", "status", "status", "start", "status", "status"}) + Lockdown);
    QCOMPARE(logins(*server_), QStringList{"sa:8"});
}

// The first status read finds the unit inactive. After the start, one read is made for each
// scripted state until "active".
void TestServerConfig::stoppedServerStarts() {
    service_->setStates({"inactive"});
    service_->setAfterStart({"activating", "reloading", "active"});
    QVERIFY(ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), QStringList({"status", "start", "status", "status", "status"}) + Lockdown);
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// An empty hive installs none, and failing names the systemctl command the ServiceStandIn refuses.
// The trace shows where each failure stops the calls: an inactive read during the start wait ends
// it, and a refused stop ends a restart before any status read.
void TestServerConfig::startFails_data() {
    QTest::addColumn<QString>("hive");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QStringList>("afterStart");
    QTest::addColumn<QString>("failing");
    QTest::addColumn<QStringList>("trace");
    QTest::newRow("stopped during the wait")
        << "" << QStringList{"inactive"} << QStringList{"activating", "inactive", "active"} << ""
        << QStringList{"status", "start", "status", "status"};
    QTest::newRow("failed unit") << "" << QStringList{"inactive"} << QStringList{"failed"} << ""
                                 << QStringList{"status", "start", "status"};
    QTest::newRow("unknown unit") << "" << QStringList{"none"} << QStringList{} << "start"
                                  << QStringList{"status", "start"};
    QTest::newRow("state systemd does not list") << "" << QStringList{"inactive"} << QStringList{"exploded"}
                                                 << "" << QStringList{"status", "start", "status"};
    QTest::newRow("start refused") << "" << QStringList{"inactive"} << QStringList{} << "start"
                                   << QStringList{"status", "start"};
    QTest::newRow("stop refused for a restart")
        << "sql2000-default.reg" << QStringList{"active"} << QStringList{} << "stop" << QStringList{"stop"};
}

// Every row must fail the same way: no logon reaches the server and exactly one error box with an
// Ok button is shown.
void TestServerConfig::startFails() {
    QFETCH(QString, hive);
    QFETCH(QStringList, states);
    QFETCH(QStringList, afterStart);
    QFETCH(QString, failing);
    QFETCH(QStringList, trace);
    if (!hive.isEmpty())
        installHive(hive);
    service_->setStates(states);
    if (!afterStart.isEmpty())
        service_->setAfterStart(afterStart);
    if (!failing.isEmpty())
        service_->setFails(failing);
    QVERIFY(!ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), trace);
    QVERIFY(server_->logins().isEmpty());
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, StartFailed);
    QCOMPARE(boxes[0].caption, QString("Ошибка"));
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    // No request owner is set in this test, so the box has no owner.
    QVERIFY(!boxes[0].owner);
}

// The before column holds the commands sent before the waiting begins. After them the trace may
// hold only status reads.
void TestServerConfig::waitRunsOut_data() {
    QTest::addColumn<QString>("hive");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<bool>("stopJobHangs"); // a stop job that systemctl would wait for without end
    QTest::newRow("start never ends")
        << "" << QStringList{"inactive"} << QStringList{"status", "start"} << false;
    QTest::newRow("stop never ends") << "sql2000-default.reg" << QStringList{"active"} << QStringList{"stop"}
                                     << false;
    // The stop and its wait share one wait of the setting: the stop's call returns once systemd has the job,
    // and the time goes to reading the unit.
    QTest::newRow("stop job never ends")
        << "sql2000-default.reg" << QStringList{"active"} << QStringList{"stop"} << true;
}

void TestServerConfig::waitRunsOut() {
    QFETCH(QString, hive);
    QFETCH(QStringList, states);
    QFETCH(QStringList, before);
    QFETCH(bool, stopJobHangs);
    if (!hive.isEmpty())
        installHive(hive);
    if (stopJobHangs)
        service_->setHangs("stop");
    // A one-second wait, matching the "within the second" bound checked below.
    settings::setValue(settings::keys::ServiceWait, 1);
    service_->setStates(states);
    // Both transitions stop halfway, so neither the start nor the stop wait ever sees its final
    // state.
    service_->setAfterStart({"activating"});
    service_->setAfterStop({"deactivating"});
    QVERIFY(!ConfigureServer("(LOCAL)"));
    QCOMPARE(boxTexts(), QStringList{StartFailed});
    const QStringList trace = service_->trace();
    // Only the head is fixed; how many reads follow depends on timing.
    QCOMPARE(trace.mid(0, before.size()), before);
    // Paused reads: a handful within the second, not a busy loop (a loaded machine may get to only one).
    const QStringList reads = trace.mid(before.size());
    // A busy loop would far exceed eight reads, and at least one read must happen before the wait
    // gives up.
    QVERIFY2(reads.size() >= 1 && reads.size() <= 8, qPrintable(reads.join(',')));
    QCOMPARE(reads, QStringList(reads.size(), "status"));
}

// The unit reports active while the server does not yet listen. The logon must wait for listening,
// not for the unit state.
void TestServerConfig::startedServerTakenOnceItListens() {
    holdServerBack();
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    servicetest::waitPatiently();
    // Runs on a background thread so the test thread can watch the trace and release the server
    // while the call is still waiting.
    BackgroundCall<bool> configure([] { return ConfigureServer("(LOCAL)"); });
    // The unit is active twice over while the server takes no connection: no logon is tried meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    QCOMPARE(server_->connectionCount(), 0);
    // Releasing the server lets the pending configuration log on as sa and finish.
    server_->listen();
    QVERIFY(configure.result());
    QCOMPARE(logins(*server_), QStringList{"sa:8"});
    const QStringList trace = service_->trace();
    // Only the head and tail are compared, since the number of status reads during the wait
    // depends on timing.
    QCOMPARE(trace.mid(0, 2), (QStringList{"status", "start"}));
    QCOMPARE(trace.mid(trace.size() - Lockdown.size()), Lockdown);
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// An active unit is not enough. When the server never listens within the one-second wait, the
// configuration fails with the start box and no connection.
void TestServerConfig::startedServerNeverListens() {
    holdServerBack();
    settings::setValue(settings::keys::ServiceWait, 1);
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    QVERIFY(!ConfigureServer("(LOCAL)"));
    QCOMPARE(boxTexts(), QStringList{StartFailed});
    QCOMPARE(server_->connectionCount(), 0);
}

// The first sa logon with "8" succeeds, so no password statement is sent.
void TestServerConfig::saWithItsPassword() {
    service_->setStates({"active"});
    QVERIFY(ConfigureServer("(LOCAL)"));
    const QStringList trace = service_->trace();
    QVERIFY(!trace.contains(SaPassword.first()));
    QCOMPARE(logins(*server_), QStringList{"sa:8"});
}

// The server first accepts sa only with an empty password. Answering sp_password switches it to
// "8", so the logons read: "8" refused, empty accepted, then "8" again after the password change.
void TestServerConfig::saWithoutPassword() {
    service_->setStates({"active"});
    server_->setCredentials({{"sa", ""}});
    // The pattern escapes the dots so that only this sp_password call triggers the switch.
    answers_->add("exec master\\.dbo\\.sp_password .*", [this](const tdstest::Batch&) {
        server_->setCredentials({{"sa", "8"}});
        return Reply::ok();
    });
    QVERIFY(ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), SaPassword + Lockdown);
    QCOMPARE(logins(*server_), (QStringList{"sa:8 refused", "sa:", "sa:8"}));
}

// Both rows start with the sa password statements sent over the Windows logon. Mode 1 adds the
// write and a full restart, while mode 2 stops after the read.
void TestServerConfig::windowsOnlyAuthentication_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("trace");
    QTest::newRow("Windows authentication only")
        << 1
        << SaPassword + sql({LoginModeRead, LoginModeWrite}) +
               QStringList({"stop", "status", "status", "start", "status", "status"}) + Lockdown;
    QTest::newRow("mixed already") << 2 << SaPassword + sql({LoginModeRead}) + Lockdown;
}

void TestServerConfig::windowsOnlyAuthentication() {
    QFETCH(int, mode);
    QFETCH(QStringList, trace);
    service_->setStates({"active"});
    service_->setAfterStop({"deactivating", "inactive"});
    service_->setAfterStart({"activating", "active"});
    // Only the Windows identity is accepted, so both sa attempts are refused before the Windows
    // logon succeeds.
    server_->setCredentials({{"winuser", "secret"}});
    answers_->add(QRegularExpression::escape(LoginModeRead), loginModeReply(mode));
    QVERIFY(ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), trace);
    // The last logon is still a Windows logon: the server object keeps LoginSecure.
    QCOMPARE(logins(*server_),
             (QStringList{"sa:8 refused", "sa: refused", "winuser:secret", "winuser:secret"}));
}

// Logon attempt 3 switches the server to mixed authentication and restarts it: the sa logon after the start
// waits until the server takes connections again.
void TestServerConfig::windowsOnlyAuthenticationWaitsForTheRestart() {
    serveWindowsOnlyAuthentication();
    servicetest::waitPatiently();
    BackgroundCall<bool> configure([] { return ConfigureServer("(LOCAL)"); });
    QTRY_VERIFY_WITH_TIMEOUT(service_->trace().contains("stop"), servicetest::PatientMs);
    // Stopping the listening as soon as the stop appears makes the restarted unit report active
    // while connections are still refused.
    server_->stopListening();
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    // Still three logons: no attempt is made while the restarted server is not listening.
    QCOMPARE(logins(*server_), (QStringList{"sa:8 refused", "sa: refused", "winuser:secret"}));
    server_->listen();
    QVERIFY(configure.result());
    QCOMPARE(logins(*server_),
             (QStringList{"sa:8 refused", "sa: refused", "winuser:secret", "winuser:secret"}));
    const QStringList trace = service_->trace();
    QCOMPARE(trace.mid(trace.size() - Lockdown.size()), Lockdown);
}

// All three identities are refused in turn. The configuration returns false without a box and
// without a single service command.
void TestServerConfig::allLogonsRefused() {
    service_->setStates({"active"});
    server_->setRefuseAll(true);
    QVERIFY(!ConfigureServer("(LOCAL)"));
    QVERIFY(service_->trace().isEmpty());
    QCOMPARE(logins(*server_), (QStringList{"sa:8 refused", "sa: refused", "winuser:secret refused"}));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// One lockdown statement answered with an error must not stop the rest: the result stays true, and
// the trace still holds every lockdown statement.
void TestServerConfig::lockdownStatementFailsAlone() {
    service_->setStates({"active"});
    // In the C++ literal, four backslashes become a regex escape that matches the single backslash
    // of the group name.
    answers_->add("exec sp_denylogin 'BUILTIN\\\\Администраторы'",
                  Reply::error(15401, "Windows NT user or group 'BUILTIN\\Администраторы' not found."));
    QVERIFY(ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), Lockdown);
}

// The statements after a dropped link never reach the server: the lockdown did not take place.
void TestServerConfig::linkLostAtLockdown() {
    service_->setStates({"active"});
    // The first lockdown statement drops the connection, and ESQLServerLinkLost leaves
    // ConfigureServer uncaught and without a box.
    answers_->add(QRegularExpression::escape(lockdowntest::Statements.first()), Reply::dropConnection());
    QVERIFY_THROWS_EXCEPTION(ESQLServerLinkLost, ConfigureServer("(LOCAL)"));
    QCOMPARE(service_->trace(), Lockdown.mid(0, 1));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// An unknown ODBC driver means no server object: the not-installed box appears, and neither the
// unit nor the server is touched.
void TestServerConfig::noServerObject() {
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    QVERIFY(!ConfigureServer("(LOCAL)"));
    QCOMPARE(boxTexts(), QStringList{NotInstalled});
    QCOMPARE(ui::testing::shownBoxes().first().caption, QString("Ошибка"));
    QCOMPARE(ui::testing::shownBoxes().first().icon, ui::Icon::Error);
    QVERIFY(service_->trace().isEmpty());
    QVERIFY(server_->logins().isEmpty());
}

// A box raised on a worker carries the request owner. A real box is shown on the UI thread, not
// the worker.
void TestServerConfig::boxOfAWorkerIsShownByTheUiThread() {
    service_->setStates({"inactive"});
    service_->setFails("start");
    QWidget form;
    // The intercepted start-failure box of the worker must report this form as its owner.
    ui::setRequestOwner(&form);
    bool result = true;
    std::unique_ptr<QThread> worker(QThread::create([&] { result = ConfigureServer("(LOCAL)"); }));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), servicetest::PatientMs);
    QVERIFY(!result);
    QCOMPARE(boxTexts(), QStringList{StartFailed});
    QCOMPARE(ui::testing::shownBoxes().first().owner, &form);

    // A real box: the UI thread shows it, and the CR of the missing-object text breaks its line.
    ui::testing::interceptBoxes(false);
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    QString shownText;
    QThread* shownOn = nullptr;
    // Runs on the test thread while QTRY_VERIFY_WITH_TIMEOUT spins the event loop, records the
    // thread that shows the modal box, and clicks Ok so the worker can finish.
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownOn = QThread::currentThread();
            shownText = box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    poll.start();
    worker.reset(QThread::create([&] { result = ConfigureServer("(LOCAL)"); }));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), servicetest::PatientMs);
    // Interception and the request owner are restored before the assertions, because a failing
    // QVERIFY returns at once and would leave them changed for later tests.
    poll.stop();
    ui::setRequestOwner(nullptr);
    ui::testing::interceptBoxes(true);
    QVERIFY(!result);
    QCOMPARE(shownOn, QThread::currentThread());
    QCOMPARE(shownText,
             QString("SQL-сервер не установлен!\nСмотрите раздел помощи \"Инсталляция Korvellan\""));
}

// Failing is a pattern for statements answered with error 15151, and sent is the expected trace.
// The result is true when sp_password or ALTER LOGIN ... WITH goes through, and ENABLE is sent
// only after the latter.
void TestServerConfig::saPasswordForms_data() {
    QTest::addColumn<QString>("failing");
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("sent");
    QTest::newRow("both go through") << "" << true << SaPassword;
    // ALTER LOGIN ... WITH fails, so ENABLE is never sent, yet sp_password alone makes the call
    // succeed.
    QTest::newRow("SQL Server 2000") << "ALTER LOGIN sa WITH .*" << true << SaPassword.mid(0, 2);
    QTest::newRow("sp_password refused") << "exec master\\.dbo\\.sp_password .*" << true << SaPassword;
    QTest::newRow("ENABLE refused") << "ALTER LOGIN sa ENABLE" << true << SaPassword;
    // Both password forms fail, so the result is false and ENABLE is skipped.
    QTest::newRow("all refused") << ".*" << false << SaPassword.mid(0, 2);
}

void TestServerConfig::saPasswordForms() {
    QFETCH(QString, failing);
    QFETCH(bool, result);
    QFETCH(QStringList, sent);
    if (!failing.isEmpty())
        answers_->add(failing, Reply::error(15151, "Cannot alter the login 'sa'."));
    // A direct connection without ConfigureServer, so the trace holds only what SetSaPassword
    // sends.
    dmo::SQLServer server;
    server.connect(server_->serverName(), "sa", "8");
    QCOMPARE(SetSaPassword(server), result);
    QCOMPARE(service_->trace(), sent);
}

// A quote in the stored password is doubled in both statements: it's becomes 'it''s'.
void TestServerConfig::saPasswordQuoted() {
    settings::setValue(settings::keys::SaPassword, "it's");
    dmo::SQLServer server;
    server.connect(server_->serverName(), "sa", "8");
    QVERIFY(SetSaPassword(server));
    QCOMPARE(service_->trace(),
             sql({"exec master.dbo.sp_password @new='it''s', @loginame='sa'",
                  "ALTER LOGIN sa WITH PASSWORD = 'it''s' ,CHECK_POLICY = OFF, CHECK_EXPIRATION = OFF",
                  "ALTER LOGIN sa ENABLE"}));
}

// The first showing logs on with a wrong password, and the second cancels. Cancelling leaves all
// three in/out strings as they came in and shows no box.
void TestServerConfig::logonWrongPasswordThenCancel() {
    service_->setStates({"active"});
    QString server = "in-server", login = "in-login", password = "in-password";
    QString secondShowingPassword;
    LogonScript script({sqlLogon("(LOCAL)", "sa", "wrong"), [&](TfrmLogon* dialog) {
                            secondShowingPassword = dialog->edtPassword->text();
                            dialog->btnCancel->click();
                        }});
    QVERIFY(!ConfigureServerWithLogon(server, login, password));
    QCOMPARE(script.showings(), 2);
    // The same dialog object comes back, still holding the password typed before.
    QCOMPARE(script.dialogs()[0], script.dialogs()[1]);
    QCOMPARE(secondShowingPassword, QString("wrong"));
    QCOMPARE(server, QString("in-server"));
    QCOMPARE(login, QString("in-login"));
    QCOMPARE(password, QString("in-password"));
    QVERIFY(service_->trace().isEmpty());
    QCOMPARE(logins(*server_), QStringList{"sa:wrong refused"});
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// The dialog offers Windows authentication with "other server" unticked. A successful SQL logon
// writes the typed server, login and password back to the out parameters.
void TestServerConfig::logonWithSqlAuthentication() {
    service_->setStates({"active"});
    server_->setCredentials({{"operator", "pw"}});
    QString server = "in-server", login = "in-login", password = "in-password";
    bool offersWindowsAuthentication = false;
    bool otherServerTicked = true;
    LogonScript script({[&](TfrmLogon* dialog) {
        offersWindowsAuthentication = dialog->cbxWinAuthentication->isVisible();
        otherServerTicked = dialog->cbxOtherServer->isChecked();
        sqlLogon("(LOCAL)", "operator", "pw")(dialog);
    }});
    QVERIFY(ConfigureServerWithLogon(server, login, password));
    QCOMPARE(script.showings(), 1);
    QVERIFY(offersWindowsAuthentication);
    QVERIFY(!otherServerTicked);
    // On the UI thread the dialog has no owner.
    QCOMPARE(script.parents(), QList<QWidget*>{nullptr});
    QCOMPARE(server, QString("(LOCAL)"));
    QCOMPARE(login, QString("operator"));
    QCOMPARE(password, QString("pw"));
    QCOMPARE(service_->trace(), Lockdown);
    QCOMPARE(logins(*server_), QStringList{"operator:pw"});
}

// With afterStart {"active"}, the restart needs only one status read after the start, one fewer
// than ConfigureServer's restart test.
void TestServerConfig::logonWithWindowsAuthentication_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("trace");
    QTest::newRow("mixed already") << 2 << sql({LoginModeRead}) + Lockdown;
    QTest::newRow("Windows authentication only")
        << 1
        << sql({LoginModeRead, LoginModeWrite}) +
               QStringList({"stop", "status", "status", "start", "status"}) + Lockdown;
}

// A Windows logon leaves login and password untouched. Both logons use the Windows identity, one
// before and one after any restart.
void TestServerConfig::logonWithWindowsAuthentication() {
    QFETCH(int, mode);
    QFETCH(QStringList, trace);
    service_->setStates({"active"});
    service_->setAfterStop({"deactivating", "inactive"});
    service_->setAfterStart({"active"});
    server_->setCredentials({{"winuser", "secret"}});
    answers_->add(QRegularExpression::escape(LoginModeRead), loginModeReply(mode));
    QString server = "in-server", login = "in-login", password = "in-password";
    LogonScript script({windowsLogon("(LOCAL)")});
    QVERIFY(ConfigureServerWithLogon(server, login, password));
    QCOMPARE(server, QString("(LOCAL)"));
    QCOMPARE(login, QString("in-login"));
    QCOMPARE(password, QString("in-password"));
    QCOMPARE(service_->trace(), trace);
    QCOMPARE(logins(*server_), (QStringList{"winuser:secret", "winuser:secret"}));
    // No sa password is set here.
    QVERIFY(!service_->trace().contains(SaPassword.first()));
}

// A state of "failed" after "activating" ends the start wait with false, and no lockdown is sent.
void TestServerConfig::logonStoppedServer_data() {
    QTest::addColumn<QStringList>("afterStart");
    QTest::addColumn<QStringList>("trace");
    QTest::addColumn<bool>("result");
    // The start returns only once the server runs, which it does once the unit is active and a while after.
    QTest::newRow("active right after the start")
        << QStringList{"active"} << QStringList({"status", "start", "status"}) + Lockdown << true;
    QTest::newRow("still starting") << QStringList{"activating", "active"}
                                    << QStringList({"status", "start", "status", "status"}) + Lockdown
                                    << true;
    // The failing row expects the start box, the server parameter left as it was, and no logon at
    // all.
    QTest::newRow("failing while starting")
        << QStringList{"activating", "failed"} << QStringList{"status", "start", "status", "status"} << false;
}

void TestServerConfig::logonStoppedServer() {
    QFETCH(QStringList, afterStart);
    QFETCH(QStringList, trace);
    QFETCH(bool, result);
    service_->setStates({"inactive"});
    service_->setAfterStart(afterStart);
    QString server = "in-server", login = "in-login", password = "in-password";
    LogonScript script({sqlLogon("(LOCAL)", "sa", "8")});
    QCOMPARE(ConfigureServerWithLogon(server, login, password), result);
    QCOMPARE(script.showings(), 1);
    QCOMPARE(service_->trace(), trace);
    if (result) {
        QVERIFY(ui::testing::shownBoxes().isEmpty());
    } else {
        QCOMPARE(boxTexts(), QStringList{StartFailed});
        QCOMPARE(server, QString("in-server"));
        QVERIFY(server_->logins().isEmpty());
    }
}

// Empty in/out strings. The unconfigured hive forces the restart, and the unit is stopped without
// a prior status read because no status was needed to decide the restart.
void TestServerConfig::logonRestartForNetwork() {
    installHive("sql2000-default.reg");
    service_->setStates({"active"});
    service_->setAfterStop({"inactive"});
    service_->setAfterStart({"activating", "active"});
    QString server, login, password;
    LogonScript script({sqlLogon("(LOCAL)", "sa", "8")});
    QVERIFY(ConfigureServerWithLogon(server, login, password));
    QCOMPARE(service_->trace(), QStringList({"stop", "status", "start", "status", "status"}) + Lockdown);
}

// The same wait for listening as startedServerTakenOnceItListens, but reached through the logon
// dialog with a request owner set.
void TestServerConfig::logonTakesStartedServerOnceItListens() {
    holdServerBack();
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    QWidget form;
    ui::setRequestOwner(&form);
    QString server, login, password;
    LogonScript script({sqlLogon("(LOCAL)", "sa", "8")});
    servicetest::waitPatiently();
    BackgroundCall<bool> configure([&] { return ConfigureServerWithLogon(server, login, password); });
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    QCOMPARE(server_->connectionCount(), 0);
    server_->listen();
    const bool result = configure.result();
    ui::setRequestOwner(nullptr);
    QVERIFY(result);
    QCOMPARE(script.showings(), 1);
    QCOMPARE(logins(*server_), QStringList{"sa:8"});
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// The dropped link at the first lockdown statement passes through ConfigureServerWithLogon as an
// exception after one showing.
void TestServerConfig::logonLinkLostAtLockdown() {
    service_->setStates({"active"});
    answers_->add(QRegularExpression::escape(lockdowntest::Statements.first()), Reply::dropConnection());
    QString server = "in-server", login = "in-login", password = "in-password";
    LogonScript script({sqlLogon("(LOCAL)", "sa", "8")});
    QVERIFY_THROWS_EXCEPTION(ESQLServerLinkLost, ConfigureServerWithLogon(server, login, password));
    QCOMPARE(script.showings(), 1);
    QCOMPARE(service_->trace(), Lockdown.mid(0, 1));
}

// The Windows logon switches the server to mixed authentication and restarts it: the logon after the start
// waits until the server takes connections again.
void TestServerConfig::logonWithWindowsAuthenticationWaitsForTheRestart() {
    serveWindowsOnlyAuthentication();
    QWidget form;
    ui::setRequestOwner(&form);
    QString server, login, password;
    LogonScript script({windowsLogon("(LOCAL)")});
    servicetest::waitPatiently();
    BackgroundCall<bool> configure([&] { return ConfigureServerWithLogon(server, login, password); });
    QTRY_VERIFY_WITH_TIMEOUT(service_->trace().contains("stop"), servicetest::PatientMs);
    server_->stopListening();
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    QCOMPARE(logins(*server_), QStringList{"winuser:secret"});
    server_->listen();
    const bool result = configure.result();
    ui::setRequestOwner(nullptr);
    QVERIFY(result);
    QCOMPARE(logins(*server_), (QStringList{"winuser:secret", "winuser:secret"}));
    const QStringList trace = service_->trace();
    QCOMPARE(trace.mid(trace.size() - Lockdown.size()), Lockdown);
}

// An empty script: the dialog must never be shown when there is no server object, only the
// not-installed box.
void TestServerConfig::logonWithoutServerObject() {
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    QString server = "in-server", login = "in-login", password = "in-password";
    LogonScript script({});
    QVERIFY(!ConfigureServerWithLogon(server, login, password));
    QCOMPARE(script.showings(), 0);
    QCOMPARE(boxTexts(), QStringList{NotInstalled});
    QCOMPARE(server, QString("in-server"));
}

// Called on a worker, both showings happen on the test thread, parented to the request owner and
// reusing one dialog.
void TestServerConfig::logonOnAWorker() {
    service_->setStates({"active"});
    QWidget form;
    ui::setRequestOwner(&form);
    QString server = "in-server", login = "in-login", password = "in-password";
    LogonScript script({sqlLogon("(LOCAL)", "sa", "wrong"), sqlLogon("(LOCAL)", "sa", "8")});
    bool result = false;
    std::unique_ptr<QThread> worker(
        QThread::create([&] { result = ConfigureServerWithLogon(server, login, password); }));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(worker->isFinished(), servicetest::PatientMs);
    ui::setRequestOwner(nullptr);
    QVERIFY(result);
    QCOMPARE(script.showings(), 2);
    QCOMPARE(script.dialogs()[0], script.dialogs()[1]);
    // The test thread is the UI thread here, so both entries must equal it.
    QCOMPARE(script.threads(), (QList<QThread*>{QThread::currentThread(), QThread::currentThread()}));
    QCOMPARE(script.parents(), (QList<QWidget*>{&form, &form}));
    QCOMPARE(login, QString("sa"));
    QCOMPARE(password, QString("8"));
    // Released by the UI thread once the configuration ended.
    QVERIFY(form.findChildren<TfrmLogon*>().isEmpty());
}

// Named makes the form the main form, and shown also shows it. The rows cover a shown, a hidden
// and an absent main form.
void TestServerConfig::logonPlacedOverTheMainForm_data() {
    QTest::addColumn<bool>("named");
    QTest::addColumn<bool>("shown");
    QTest::newRow("main form shown") << true << true;
    QTest::newRow("main form hidden") << true << false;
    QTest::newRow("no main form") << false << false;
}

// The dialog is centred over the main form's frame only when that form is shown; otherwise it is
// centred on the available area of the screen. The other window being active must not change this.
void TestServerConfig::logonPlacedOverTheMainForm() {
    QFETCH(bool, named);
    QFETCH(bool, shown);
    service_->setStates({"active"});
    QWidget form;
    form.setGeometry(20, 30, 500, 360);
    if (named)
        ui::setMainForm(&form);
    if (shown) {
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
    }
    // Another window is the active one when the dialog comes, and again when it comes back.
    QWidget other;
    other.setGeometry(420, 330, 300, 200);
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));

    QList<QPoint> centres;
    // Wraps a step so the dialog's centre is recorded before the step acts and the other window is
    // reactivated afterwards, so the second showing also meets another active window.
    const auto placed = [&](LogonScript::Step step) {
        return [&centres, &other, step](TfrmLogon* dialog) {
            centres << dialog->geometry().center();
            step(dialog);
            other.activateWindow();
        };
    };
    QString server, login, password;
    LogonScript script({placed(sqlLogon("(LOCAL)", "sa", "wrong")), placed(sqlLogon("(LOCAL)", "sa", "8"))});
    QVERIFY(ConfigureServerWithLogon(server, login, password));
    QCOMPARE(script.showings(), 2);

    // A hidden or unnamed main form gives the screen centre, taken from the screen the other
    // window is on.
    const QPoint expected =
        shown ? form.frameGeometry().center() : other.screen()->availableGeometry().center();
    for (const QPoint& centre : centres)
        QVERIFY2((centre - expected).manhattanLength() <= 2, qPrintable(QString("%1,%2 instead of %3,%4")
                                                                            .arg(centre.x())
                                                                            .arg(centre.y())
                                                                            .arg(expected.x())
                                                                            .arg(expected.y())));
}

// QTEST_MAIN builds the QApplication that the dialogs and message boxes need, then runs the slots.
QTEST_MAIN(TestServerConfig)
#include "tst_serverconfig.moc"
