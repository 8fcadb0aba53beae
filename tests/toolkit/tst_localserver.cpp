// The server of this machine as its users name it: a TDS server on SQL Server's own port 1433, reached as
// "(LOCAL)", "." or "localhost" through Debian's stock FreeTDS, with no driver options and no test hook in
// the way. ctest starts this test in a network namespace of its own, where port 1433 is free and nothing
// leaves.
#include "../support/ServiceStandIn.h"
#include "../support/WindowsLoginLockdown.h"

#include <MessageBox.h>
#include <Settings.h>
#include <TdsTestServer.h>
#include <uSQLTools.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestLocalServer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unattendedBackup_data();
    void unattendedBackup();
    void wrongPortsReachNoServer_data();
    void wrongPortsReachNoServer();
    void configureServer();
    void kvosqlConfigure();
    void kvosqlConfigureWaitsForTheStartedServer();

private:
    struct Run {
        int exitCode = -1;
        QByteArray standardError;
    };
    // Runs a copy of the built program (its log goes beside it) with a settings file as an administrator
    // writes it: passwords, code page, the hives, and `extra` lines.
    Run run(const QString& program, const QStringList& arguments, const QByteArray& extra = {});
    // The same in two halves, for a test that acts while the program runs; none when it cannot be started.
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments,
                                    const QByteArray& extra = {});
    static Run finish(QProcess& process);
    QStringList lockdownSent() const;

    std::unique_ptr<tdstest::TdsTestServer> server_;
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestLocalServer::initTestCase() {
    if (!qEnvironmentVariableIsSet("KV_PRIVATE_NETWORK")) {
        const QString reason = qEnvironmentVariable("KV_PRIVATE_NETWORK_UNAVAILABLE",
                                                    "not started in a network namespace of its own (run it "
                                                    "through ctest)");
        QSKIP(qPrintable("port 1433 needs a private network: " + reason));
    }
    ui::testing::interceptBoxes(true);
    QCOMPARE(settings::string(settings::keys::OdbcDriver), QString("FreeTDS"));
    QCOMPARE(settings::string(settings::keys::OdbcDriverOptions), QString());
}

void TestLocalServer::init() {
    ui::testing::clear();
    server_ = std::make_unique<tdstest::TdsTestServer>(quint16(1433));
    server_->setCredentials({{"sa", "8"}, {"kvbackupoperator", "op-secret"}});
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

void TestLocalServer::cleanup() {
    server_.reset();
    dir_.reset();
}

TestLocalServer::Run TestLocalServer::run(const QString& program, const QStringList& arguments,
                                          const QByteArray& extra) {
    const std::unique_ptr<QProcess> process = start(program, arguments, extra);
    return process ? finish(*process) : Run{};
}

std::unique_ptr<QProcess> TestLocalServer::start(const QString& program, const QStringList& arguments,
                                                 const QByteArray& extra) {
    const QString bin = dir_->filePath("bin");
    const QString copy = bin + "/" + QFileInfo(program).fileName();
    if (!QFile::exists(copy) && (!QDir().mkpath(bin) || !QFile::copy(program, copy)))
        return nullptr;
    const QString settingsPath = dir_->filePath("settings.ini");
    QFile settingsFile(settingsPath);
    const QByteArray content = "[Passwords]\nsa=8\nkvbackupoperator=op-secret\n[General]\nCodePage=UTF-8\n"
                               "[Registry]\nCurrentUserFolder=" +
                               dir_->filePath("hive").toUtf8() +
                               "\nLocalMachineFolder=" + dir_->filePath("hive").toUtf8() +
                               "\n[Browser]\nAddress=127.0.0.1\n" + extra;
    if (!settingsFile.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        settingsFile.write(content) != content.size())
        return nullptr;
    settingsFile.close();
    settingsFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);

    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KORVELLAN_SETTINGS", settingsPath);
    process->setProcessEnvironment(env);
    process->start(copy, arguments);
    return process;
}

TestLocalServer::Run TestLocalServer::finish(QProcess& process) {
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError()};
}

QStringList TestLocalServer::lockdownSent() const {
    QStringList sent;
    for (const QString& text : server_->batchTexts())
        if (text.contains("sp_denylogin") || text.contains("sp_revokelogin"))
            sent << text;
    return sent;
}

void TestLocalServer::unattendedBackup_data() {
    QTest::addColumn<QStringList>("serverArgument"); // none: the folder alone
    QTest::newRow("(LOCAL)") << QStringList{"(LOCAL)"};
    QTest::newRow("dot") << QStringList{"."};
    QTest::newRow("localhost") << QStringList{"localhost"};
    QTest::newRow("no server named") << QStringList{};
}

void TestLocalServer::unattendedBackup() {
    QFETCH(QStringList, serverArgument);
    const QString folder = dir_->filePath("backups/");
    const Run result = run(KVBACKUPRESTORE_PATH, QStringList{folder} + serverArgument);
    QVERIFY2(result.exitCode == 0, result.standardError.constData());
    QCOMPARE(server_->logins().size(), 1);
    QCOMPARE(server_->logins().first().user, QString("kvbackupoperator"));
    QVERIFY2(server_->batchTexts().last().startsWith("BACKUP DATABASE [Korvellan] TO DISK = N'" + folder +
                                                     "KVBackup-"),
             qPrintable(server_->batchTexts().last()));
}

void TestLocalServer::wrongPortsReachNoServer_data() {
    QTest::addColumn<QString>("serverName");
    QTest::addColumn<QByteArray>("settings");
    // FreeTDS alone would take 66969 modulo 65536 and "1433x" as 1433: both reached this server.
    QTest::newRow("port that wraps") << "127.0.0.1,66969" << QByteArray();
    QTest::newRow("letters after the port") << "127.0.0.1,1433x" << QByteArray();
    // Nothing listens on 1434; a port in the driver options used to win over the one named.
    QTest::newRow("driver options naming PORT")
        << "127.0.0.1,1434" << QByteArray("[Database]\nDriverOptions=Port=1433\n");
}

void TestLocalServer::wrongPortsReachNoServer() {
    QFETCH(QString, serverName);
    QFETCH(QByteArray, settings);
    const Run result = run(KVBACKUPRESTORE_PATH, {dir_->filePath("backups/"), serverName}, settings);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(server_->connectionCount(), 0);
}

void TestLocalServer::configureServer() {
    // No SQL Server of Windows in the hive, and the server already answers: nothing is started or restarted.
    QVERIFY(ConfigureServer("(LOCAL)"));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
    QCOMPARE(server_->logins().first().user, QString("sa"));
    QCOMPARE(server_->logins().first().password, QString("8"));
    QCOMPARE(lockdownSent(), lockdowntest::Statements);
}

void TestLocalServer::kvosqlConfigure() {
    const Run result = run(KVOSQL_PATH, {"configure"});
    QVERIFY2(result.exitCode == 0, result.standardError.constData());
    QCOMPARE(server_->logins().first().user, QString("sa"));
    QCOMPARE(lockdownSent(), lockdowntest::Statements);
}

void TestLocalServer::kvosqlConfigureWaitsForTheStartedServer() {
    // SQL Server's unit is stopped; once started it is active while the server still takes no connection.
    server_.reset();
    server_ =
        std::make_unique<tdstest::TdsTestServer>(quint16(1433), tdstest::TdsTestServer::Listening::Later);
    server_->setCredentials({{"sa", "8"}});
    servicetest::ServiceStandIn service;
    service.setAfterStart({"active"});
    const std::unique_ptr<QProcess> process = start(
        KVOSQL_PATH, {"configure"},
        "[Service]\nSystemctl=" + service.path("control").toUtf8() + "\nUnit=mssql-server\nWaitSeconds=60\n");
    QVERIFY(process);
    // A bound for a program under the sanitizers, not a time that the case needs.
    QTRY_VERIFY_WITH_TIMEOUT(service.statusReadsSince("start") >= 2, 60000);
    QCOMPARE(server_->connectionCount(), 0);
    server_->listen();
    const Run result = finish(*process);
    QVERIFY2(result.exitCode == 0, result.standardError.constData());
    QCOMPARE(service.trace().mid(0, 2), (QStringList{"status", "start"}));
    QCOMPARE(server_->logins().first().user, QString("sa"));
    QCOMPARE(lockdownSent(), lockdowntest::Statements);
}

QTEST_MAIN(TestLocalServer)
#include "tst_localserver.moc"
