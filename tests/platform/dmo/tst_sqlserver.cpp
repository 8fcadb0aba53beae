// The server object: status and service control through the systemctl stand-in, logon, statements and the
// security mode through the real FreeTDS driver against the TDS test server.
#include "../../support/BackgroundCall.h"
#include "../../support/ServiceStandIn.h"
#include "BrowserResponder.h"

#include <Connection.h>
#include <SQLServer.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>

#include <QElapsedTimer>
#include <QHostInfo>
#include <QTest>

#include <memory>

// Reply has to be a registered metatype before it can serve as a QTest data column in
// unreadableSecurityMode_data.
Q_DECLARE_METATYPE(tdstest::Reply)

using backgroundtest::BackgroundCall;
using servicetest::ServiceStandIn;
using tdstest::Column;
using tdstest::Reply;

namespace {

// The exact batch that reads the security mode. Rules are keyed on its escaped form so that the
// pattern matches it literally, and securityMode compares the batch texts with it.
const QString LoginModeRead =
    QStringLiteral("exec master..xp_instance_regread N'HKEY_LOCAL_MACHINE', "
                   "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'LoginMode'");

// A result of one row whose Data column holds the mode. A null QVariant gives a NULL Data value.
Reply loginModeReply(const QVariant& mode) {
    return Reply::rows({{"Value", Column::NVarChar}, {"Data", Column::Int}}, {{"LoginMode", mode}});
}

// The message with which starting "(LOCAL)" fails; empty when it started.
QString startFailure() {
    // A fresh server object is used on each call. Only dmo::Error is caught, so any other
    // exception reaches the test.
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    try {
        server.start(false, "(LOCAL)");
    } catch (const dmo::Error& e) {
        return e.message();
    }
    return QString();
}

} // namespace

class TestSQLServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unitStatus_data();
    void unitStatus();
    void listeningPortIsRunning();
    void activeUnitRunsOnceItsPortListens();
    void namedInstancePortFromTheBrowser_data();
    void namedInstancePortFromTheBrowser();
    void localNames_data();
    void localNames();
    void anotherMachine();
    void noServiceManager();
    void startAndStop();
    void startReturnsOnceThePortListens();
    void startFailsWhenTheUnitStops_data();
    void startFailsWhenTheUnitStops();
    void startWaitIsBounded();
    void slowStatusReadingEndsWithTheWait();
    void failedStartOrStop_data();
    void failedStartOrStop();
    void stopLeavesTheWaitToItsCaller();
    void hangingControlIsBounded();

    void sqlLogon();
    void refusedLogonCarriesTheDriverRecords();
    void windowsLogonIgnoresLoginAndPassword();
    void executeImmediate();
    void securityMode();
    void unreadableSecurityMode_data();
    void unreadableSecurityMode();

private:
    std::unique_ptr<ServiceStandIn> service_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestSQLServer::initTestCase() {
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
}

// The service wait is counted in seconds, as the "within 2 seconds" failure in
// slowStatusReadingEndsWithTheWait shows. The short browser wait keeps lookups of named instances,
// which go to the silent port, brief.
void TestSQLServer::init() {
    service_ = std::make_unique<ServiceStandIn>();
    server_ = std::make_unique<tdstest::TdsTestServer>();
    settings::setValue(settings::keys::ServiceWait, 5);
    // Named instances ask a browser service that never answers, unless a test starts one.
    settings::setValue(settings::keys::BrowserPort, BrowserResponder::silentPort());
    settings::setValue(settings::keys::BrowserWait, 200);
}

void TestSQLServer::cleanup() {
    db::testing::clearWindowsLogon();
    server_.reset();
    service_.reset();
}

// Maps each ActiveState to a status. The "none" row stands for a unit that is not loaded, and it
// gives Unknown, as any state outside the listed ones does.
void TestSQLServer::unitStatus_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("status");
    // Its port refuses every connection: the server does not run yet.
    QTest::newRow("active") << "active" << int(dmo::StatusStarting);
    QTest::newRow("inactive") << "inactive" << int(dmo::StatusStopped);
    QTest::newRow("failed") << "failed" << int(dmo::StatusStopped);
    QTest::newRow("activating") << "activating" << int(dmo::StatusStarting);
    QTest::newRow("reloading") << "reloading" << int(dmo::StatusStarting);
    QTest::newRow("deactivating") << "deactivating" << int(dmo::StatusStopping);
    QTest::newRow("unknown unit") << "none" << int(dmo::StatusUnknown);
    QTest::newRow("state systemd does not list") << "exploded" << int(dmo::StatusUnknown);
}

// A status reads the unit named in the settings exactly once, with "--" keeping the unit name
// apart from the options.
void TestSQLServer::unitStatus() {
    QFETCH(QString, state);
    QFETCH(int, status);
    settings::setValue(settings::keys::ServiceUnit, "mssql-server@test");
    service_->setStates({state});
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QCOMPARE(server.status(), status);
    QCOMPARE(service_->rawTrace(), QStringList{"show --property=LoadState,ActiveState -- mssql-server@test"});
}

// A name that reaches a listening port counts as Running without asking the service manager, so
// the trace stays empty even though the unit is inactive.
void TestSQLServer::listeningPortIsRunning() {
    service_->setStates({"inactive"});
    dmo::SQLServer server;
    server.setName(server_->serverName());
    QCOMPARE(server.status(), int(dmo::StatusRunning));
    QVERIFY(service_->rawTrace().isEmpty());
}

// While the unit is active, the port decides: Starting before listen, Running while it listens,
// Starting again after stopListening. There are three status calls but only two unit reads in the
// trace, because the call that found the port listening did not read the unit.
void TestSQLServer::activeUnitRunsOnceItsPortListens() {
    tdstest::TdsTestServer starting(0, tdstest::TdsTestServer::Listening::Later);
    db::testing::setDefaultPort(starting.port());
    service_->followTestServer();
    service_->setStates({"active"});
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QCOMPARE(server.status(), int(dmo::StatusStarting));
    starting.listen();
    QCOMPARE(server.status(), int(dmo::StatusRunning));
    starting.stopListening();
    QCOMPARE(server.status(), int(dmo::StatusStarting));
    QCOMPARE(service_->trace(), (QStringList{"status", "status"}));
}

// When the browser answers, it gives the test server's port and the instance is Running. When the
// browser is silent, the status falls back to the inactive unit and gives Stopped.
void TestSQLServer::namedInstancePortFromTheBrowser_data() {
    QTest::addColumn<bool>("answers");
    QTest::addColumn<int>("status");
    QTest::newRow("browser gives the instance's port") << true << int(dmo::StatusRunning);
    QTest::newRow("browser silent: the unit decides") << false << int(dmo::StatusStopped);
}

// The browser request is 11 bytes: 0x04, the instance name, then a zero byte. When the browser
// gives a port, the unit is never read.
void TestSQLServer::namedInstancePortFromTheBrowser() {
    QFETCH(bool, answers);
    QFETCH(int, status);
    service_->setStates({"inactive"});
    BrowserResponder responder(
        answers
            ? QList<QByteArray>{BrowserResponder::answer(
                  QString(
                      "ServerName;KVTEST;InstanceName;KORVELLAN;IsClustered;No;Version;9.00.5000.00;tcp;%1;;")
                      .arg(server_->port()))}
            : QList<QByteArray>{});
    settings::setValue(settings::keys::BrowserPort, responder.port());
    settings::setValue(settings::keys::BrowserWait, 500);
    dmo::SQLServer server;
    server.setName("127.0.0.1\\KORVELLAN");
    QCOMPARE(server.status(), status);
    QCOMPARE(responder.requests(), QList<QByteArray>{QByteArray("\x04KORVELLAN\0", 11)});
    QCOMPARE(service_->trace(), answers ? QStringList() : QStringList{"status"});
}

// Every name stands for this machine. Among them are a port that refuses connections and the
// default instance named explicitly.
void TestSQLServer::localNames_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("(LOCAL)") << "(LOCAL)";
    QTest::newRow("(local) with a port that refuses") << "(local),1";
    QTest::newRow("dot") << ".";
    QTest::newRow("localhost") << "LocalHost";
    QTest::newRow("loopback") << "127.0.0.1";
    QTest::newRow("default instance by name") << "(LOCAL)\\MSSQLSERVER";
    QTest::newRow("this host") << QHostInfo::localHostName();
}

// For each name, status reads the inactive unit and gives Stopped. start then starts the unit and
// reads it once, finds "failed", and throws, which gives the trace status, start, status.
void TestSQLServer::localNames() {
    QFETCH(QString, name);
    service_->setStates({"inactive"});
    service_->setAfterStart({"failed"});
    dmo::SQLServer server;
    server.setName(name);
    QCOMPARE(server.status(), int(dmo::StatusStopped));
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.start(false, name));
    QCOMPARE(service_->trace(), (QStringList{"status", "start", "status"}));
}

void TestSQLServer::anotherMachine() {
    // A port that cannot be one: nothing is probed, so nothing leaves this machine.
    dmo::SQLServer server;
    server.setName("SRV-OTHER,0");
    // Port 0 leaves nothing to probe, so status is Unknown, and start and stop throw without any
    // call to the service manager.
    QCOMPARE(server.status(), int(dmo::StatusUnknown));
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.start(false, "SRV-OTHER"));
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.stop(dmo::serviceDeadline()));
    QVERIFY(service_->rawTrace().isEmpty());
}

void TestSQLServer::noServiceManager() {
    // The service control program does not exist, so status cannot read the unit and start cannot
    // run.
    settings::setValue(settings::keys::ServiceControl, service_->path("no-such-program"));
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QCOMPARE(server.status(), int(dmo::StatusUnknown));
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.start(false, "(LOCAL)"));
}

// In the trace, the two reads after start are its wait (activating, then active with the port
// listening). The Running check that follows adds no read. The two reads after the non-blocking
// stop are the Stopping and Stopped checks.
void TestSQLServer::startAndStop() {
    db::testing::setDefaultPort(server_->port());
    service_->setStates({"inactive"});
    service_->setAfterStart({"activating", "active"});
    service_->setAfterStop({"deactivating", "inactive"});
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QCOMPARE(server.status(), int(dmo::StatusStopped));
    // Returns once the server runs.
    server.start(false, "(LOCAL)");
    QCOMPARE(server.status(), int(dmo::StatusRunning));
    server.stop(dmo::serviceDeadline());
    QCOMPARE(server.status(), int(dmo::StatusStopping));
    QCOMPARE(server.status(), int(dmo::StatusStopped));
    QCOMPARE(service_->rawTrace(),
             (QStringList{"show --property=LoadState,ActiveState -- mssql-server", "start -- mssql-server",
                          "show --property=LoadState,ActiveState -- mssql-server",
                          "show --property=LoadState,ActiveState -- mssql-server",
                          "stop --no-block -- mssql-server",
                          "show --property=LoadState,ActiveState -- mssql-server",
                          "show --property=LoadState,ActiveState -- mssql-server"}));
}

// start runs on another thread. Two status reads after the start command show that it is still
// polling while the port is closed; only then does the port open, and start must return with the
// server Running.
void TestSQLServer::startReturnsOnceThePortListens() {
    tdstest::TdsTestServer starting(0, tdstest::TdsTestServer::Listening::Later);
    db::testing::setDefaultPort(starting.port());
    service_->followTestServer();
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    servicetest::waitPatiently();
    BackgroundCall<bool> start([] {
        dmo::SQLServer server;
        server.setName("(LOCAL)");
        server.start(false, "(LOCAL)");
        return server.status() == dmo::StatusRunning;
    });
    QTRY_VERIFY_WITH_TIMEOUT(service_->statusReadsSince("start") >= 2, servicetest::PatientMs);
    QVERIFY(!start.finished());
    starting.listen();
    QVERIFY(start.result());
}

// Each sequence ends in a state that does not lead to running. The start reads each state once and
// then throws.
void TestSQLServer::startFailsWhenTheUnitStops_data() {
    QTest::addColumn<QStringList>("afterStart");
    QTest::newRow("failed") << QStringList{"active", "failed"};
    QTest::newRow("inactive") << QStringList{"activating", "active", "inactive"};
    QTest::newRow("no longer known") << QStringList{"active", "none"};
}

void TestSQLServer::startFailsWhenTheUnitStops() {
    QFETCH(QStringList, afterStart);
    const tdstest::TdsTestServer neverListening(0, tdstest::TdsTestServer::Listening::Later);
    db::testing::setDefaultPort(neverListening.port());
    service_->followTestServer();
    service_->setStates({"inactive"});
    service_->setAfterStart(afterStart);
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.start(false, "(LOCAL)"));
    // For example, the "failed" row gives start, status, status.
    QCOMPARE(service_->trace(), QStringList{"start"} + QStringList(afterStart.size(), "status"));
}

void TestSQLServer::startWaitIsBounded() {
    // A one-second wait with the unit active and a port that never listens. The start has to give
    // up and name the missing connection.
    settings::setValue(settings::keys::ServiceWait, 1);
    const tdstest::TdsTestServer neverListening(0, tdstest::TdsTestServer::Listening::Later);
    db::testing::setDefaultPort(neverListening.port());
    service_->followTestServer();
    service_->setAfterStart({"active"});
    const QString failure = startFailure();
    QVERIFY2(failure.contains("took no connection"), qPrintable(failure));
}

// A status reading that takes longer than the wait has left (a loaded machine, a slow systemd) is cut short
// at the wait's end: the start gives up on its wait, not after a reading that runs past it. The reading here
// outlasts the whole wait, so that this holds however quickly the machine gets to it.
void TestSQLServer::slowStatusReadingEndsWithTheWait() {
    settings::setValue(settings::keys::ServiceWait, 2);
    service_->setStates({"activating"});
    service_->setStatusTakes("60");
    const QString failure = startFailure();
    // There is a single status read and no "answered" entry, so the slow read was abandoned and
    // not waited out.
    QVERIFY2(failure.contains("took no connection within 2 seconds"), qPrintable(failure));
    const QStringList trace = service_->trace();
    QCOMPARE(trace.first(), QString("start"));
    QCOMPARE(trace.count("status"), 1);
    QCOMPARE(trace.count("answered"), 0);
}

// A start waits for its job, whose failure it reports; a stop only has systemd take its job, which systemd
// may refuse.
void TestSQLServer::failedStartOrStop_data() {
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("reason");
    QTest::newRow("start") << "start"
                           << "Job for mssql-server.service failed.";
    QTest::newRow("stop") << "stop"
                          << "Failed to stop mssql-server.service: Access denied";
}

void TestSQLServer::failedStartOrStop() {
    QFETCH(QString, verb);
    QFETCH(QString, reason);
    service_->setFails(verb);
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    try {
        if (verb == "start")
            server.start(false, "(LOCAL)");
        else
            server.stop(dmo::serviceDeadline());
        QFAIL("no error");
    } catch (const dmo::Error& e) {
        QVERIFY2(e.message().contains(reason), qPrintable(e.message()));
    }
    QCOMPARE(service_->trace(), QStringList{verb});
}

// A stop whose job never ends returns once systemd has taken it, leaving the whole deadline to the wait for
// stopped that follows; that wait then runs out at the stop's deadline, having read the unit meanwhile.
void TestSQLServer::stopLeavesTheWaitToItsCaller() {
    settings::setValue(settings::keys::ServiceWait, 1);
    service_->setStates({"active"});
    service_->setHangs("stop");
    service_->setAfterStop({"deactivating"});
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    const QDeadlineTimer deadline = dmo::serviceDeadline();
    // stop returns as soon as systemd has taken the job, even though the job hangs. waitForStatus
    // then polls with the same deadline until that deadline has expired.
    server.stop(deadline);
    QVERIFY_THROWS_EXCEPTION(
        dmo::Error,
        dmo::waitForStatus([&](const QDeadlineTimer& until) { return server.status(until); },
                           [](int status) { return status == dmo::StatusStopped; }, "not stopped", deadline));
    QVERIFY(deadline.hasExpired());
    QCOMPARE(service_->rawTrace().first(), QString("stop --no-block -- mssql-server"));
    const QStringList reads = service_->trace().mid(1);
    QVERIFY2(!reads.isEmpty(), "the unit was never read");
    QCOMPARE(reads, QStringList(reads.size(), "status"));
}

void TestSQLServer::hangingControlIsBounded() {
    settings::setValue(settings::keys::ServiceWait, 1);
    // The start command never returns. Even so, the start has to fail well inside ten seconds,
    // bounded by the one-second wait.
    service_->setHangs("start");
    dmo::SQLServer server;
    server.setName("(LOCAL)");
    QElapsedTimer clock;
    clock.start();
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.start(false, "(LOCAL)"));
    QVERIFY(clock.elapsed() < 10000);
}

void TestSQLServer::sqlLogon() {
    // The password contains a quote and a semicolon. The server must receive it unchanged, so the
    // connection string has to keep both intact.
    server_->setCredentials({{"sa", "pa\"ss;word"}});
    dmo::SQLServer server;
    server.setLoginTimeout(300);
    server.connect(server_->serverName(), "sa", "pa\"ss;word");
    server.disConnect();
    QCOMPARE(server_->logins().size(), 1);
    QCOMPARE(server_->logins()[0].user, QString("sa"));
    QCOMPARE(server_->logins()[0].password, QString("pa\"ss;word"));
    QVERIFY(server_->logins()[0].accepted);
    // Statements need a logon again.
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.executeImmediate("select 1"));
}

void TestSQLServer::refusedLogonCarriesTheDriverRecords() {
    // The login is refused because the password given is empty while the server expects "8". The
    // db::Error carries the driver's records, the first naming the failed login with
    // AuthenticationFailed, and the object stays without a logon.
    server_->setCredentials({{"sa", "8"}});
    dmo::SQLServer server;
    try {
        server.connect(server_->serverName(), "sa", "");
        QFAIL("logon accepted");
    } catch (const db::Error& e) {
        QVERIFY(!e.records().isEmpty());
        QCOMPARE(e.records().first().description, QString("Login failed for user 'sa'."));
        QCOMPARE(e.records().first().number, db::AuthenticationFailed);
    }
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.executeImmediate("select 1"));
}

void TestSQLServer::windowsLogonIgnoresLoginAndPassword() {
    // With a secure login, both connects log on as the Windows user. The "sa" and "8" given to the
    // second connect are ignored, and each of the two logins is accepted.
    db::testing::setWindowsLogon("winuser", "secret");
    server_->setCredentials({{"winuser", "secret"}});
    dmo::SQLServer server;
    server.setLoginSecure(true);
    server.connect(server_->serverName());
    server.connect(server_->serverName(), "sa", "8");
    QCOMPARE(server_->logins().size(), 2);
    for (const tdstest::Login& login : server_->logins()) {
        QCOMPARE(login.user, QString("winuser"));
        QVERIFY(login.accepted);
    }
}

void TestSQLServer::executeImmediate() {
    // Only sp_denylogin is answered with error 15401. The Cyrillic batch goes through unchanged,
    // and both texts are recorded in the order they were sent.
    server_->addRule("exec sp_denylogin .*", Reply::error(15401, "Windows NT user or group not found."));
    dmo::SQLServer server;
    server.connect(server_->serverName(), "sa", "8");
    server.executeImmediate("exec sp_revokelogin 'BUILTIN\\Пользователи'");
    try {
        server.executeImmediate("exec sp_denylogin 'BUILTIN\\Users'");
        QFAIL("no error");
    } catch (const db::Error& e) {
        QCOMPARE(e.records().first().description, QString("Windows NT user or group not found."));
    }
    QCOMPARE(server_->batchTexts(), (QStringList{"exec sp_revokelogin 'BUILTIN\\Пользователи'",
                                                 "exec sp_denylogin 'BUILTIN\\Users'"}));
}

void TestSQLServer::securityMode() {
    // The read gives mode 1. setSecurityMode(2) then sends one write as REG_DWORD, and exactly two
    // batches are recorded.
    server_->addRule(QRegularExpression::escape(LoginModeRead), loginModeReply(1));
    dmo::SQLServer server;
    server.connect(server_->serverName(), "sa", "8");
    QCOMPARE(server.integratedSecurity().securityMode(), 1);
    server.integratedSecurity().setSecurityMode(2);
    QCOMPARE(server_->batchTexts(),
             (QStringList{LoginModeRead, "exec master..xp_instance_regwrite N'HKEY_LOCAL_MACHINE', "
                                         "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'LoginMode', "
                                         "N'REG_DWORD', 2"}));
}

void TestSQLServer::unreadableSecurityMode_data() {
    // Three ways the mode can be unreadable: no row, a NULL value, and a server error.
    QTest::addColumn<Reply>("reply");
    QTest::newRow("no row") << Reply::rows({{"Value", Column::NVarChar}, {"Data", Column::Int}}, {});
    QTest::newRow("null") << loginModeReply(QVariant());
    QTest::newRow("refused") << Reply::error(22001, "RegOpenKeyEx() returned error 5, 'Access is denied.'");
}

// Before connecting, securityMode throws dmo::Error. After connecting, each of the three replies
// has to surface as a std::runtime_error.
void TestSQLServer::unreadableSecurityMode() {
    QFETCH(Reply, reply);
    server_->addRule(QRegularExpression::escape(LoginModeRead), reply);
    dmo::SQLServer server;
    QVERIFY_THROWS_EXCEPTION(dmo::Error, server.integratedSecurity().securityMode());
    server.connect(server_->serverName(), "sa", "8");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, server.integratedSecurity().securityMode());
}

QTEST_GUILESS_MAIN(TestSQLServer)
#include "tst_sqlserver.moc"
