// kvosql's create run and its server commands: the server preparation of the run's worker through the
// systemctl stand-in and the TDS test server, which stands for "(LOCAL)"; the logon dialogs of the
// preparation answered on the UI thread.
#include "../support/LogonScript.h"
#include "../support/ServiceStandIn.h"
#include "../support/WindowsLoginLockdown.h"
#include "SetupFixture.h"

#include <MessageBox.h>
#include <SQLServer.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <uSetupCommand.h>
#include <ufrmMain.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSemaphore>
#include <QTest>
#include <QTimer>

using logontest::LogonScript;
using logontest::sqlLogon;
using setuptest::scriptEntry;
using setuptest::writeStepScript;
using tdstest::Reply;

namespace {

const QString Done = " Выполнено";
const QString Failed = " Ошибка";
const QString LocalLine = "Запуск и настройка локального SQL-сервера ...";
const QString ServerLine = "Запуск и настройка SQL-сервера ...";
const QString ConnectLine = "Connecting to SQLServer ...";

// Flattens the server's recorded logons, in order, into "user:password" strings, with " refused"
// appended to each refused one, so a test can compare the whole logon sequence at once; an
// accepted sa logon with password 8 becomes "sa:8".
QStringList logins(const tdstest::TdsTestServer& server) {
    QStringList lines;
    for (const tdstest::Login& login : server.logins())
        lines << login.user + ':' + login.password + (login.accepted ? "" : " refused");
    return lines;
}

} // namespace

// Each test gets a fresh temporary folder, service and TDS server from init, and cleanup drops
// them, so rules, credentials and flags set by one test never reach the next.
class TestCreateRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void localServerPreparedAndChainRun_data();
    void localServerPreparedAndChainRun();
    void automaticPreparationFailsOverToDialog();
    void customServerDialogCancelled();
    void connectingAsSaRefused();
    void databaseAlreadyExists();
    void unreadableConfigurationAfterConnecting();
    void linkLostAtExistenceTest();
    void startedServerTakenOnceItListens();
    void linkLostAtLockdown_data();
    void linkLostAtLockdown();
    void linkLostAtLockdownOfCommand_data();
    void linkLostAtLockdownOfCommand();

    void configureCommand();
    void customConfigureOpensDialog();
    void createDatabaseCancelledEndsAfterRun();
    void executeReadsVersionOnlyAsConnectionTest_data();
    void executeReadsVersionOnlyAsConnectionTest();

private:
    // The form's address is kept untyped because the form no longer exists once run returns; tests
    // only compare it with the owner or parent that boxes and logon dialogs recorded, to show they
    // were attached to the run's window.
    struct Outcome {
        int result = -1;
        QStringList lines;
        const void* form = nullptr;
    };
    // Shows a main form modally for one create run, custom choosing the dialog-driven preparation
    // over the automatic one, and returns its result and memo lines.
    Outcome run(bool custom);
    // Writes config_ with the given script entries inside Scripts and any extra elements after it;
    // the Connection element names a server and login that a create run is expected to ignore.
    void writeConfiguration(const QStringList& scripts, const QString& more = QString());

    std::unique_ptr<servicetest::ServiceStandIn> service_;
    std::unique_ptr<setuptest::VersionedServer> db_;
    std::unique_ptr<QTemporaryDir> dir_;
    // Shared with the rule lambdas added in init, so the rules keep their own reference to the
    // flag that tests read and set through this member.
    std::shared_ptr<std::atomic<bool>> created_;
    // Tests may repoint this before run, as customServerDialogCancelled does with a file that does
    // not exist.
    QString config_;
};

// Settings here hold for every test: boxes are intercepted and recorded instead of blocking, and
// the sa password matches the credentials that init gives the server, so the automatic
// preparation's sa logon is accepted unless a test changes them.
void TestCreateRun::initTestCase() {
    ui::testing::interceptBoxes(true);
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::SaPassword, "8");
    settings::setValue(settings::keys::CodePage, "UTF-8");
    settings::setValue(settings::keys::ServiceWait, 5);
    db::testing::setWindowsLogon("winuser", "secret");
}

// Both registry folders point at one hive inside the fresh temporary folder, so logon history and
// other registry values start empty in every test.
void TestCreateRun::init() {
    ui::testing::clear();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settings::setValue(settings::keys::LocalMachineRegistryFolder, dir_->filePath("hive"));
    settings::setValue(settings::keys::CurrentUserRegistryFolder, dir_->filePath("hive"));
    service_ = std::make_unique<servicetest::ServiceStandIn>();
    // With the unit reported active, the automatic preparation finds the local server already
    // running unless a test sets other states.
    service_->setStates({"active"});
    db_ = std::make_unique<setuptest::VersionedServer>(QString());
    db_->server.setCredentials({{"sa", "8"}});
    // "(LOCAL)" is the TDS test server.
    db::testing::setDefaultPort(db_->server.port());
    // The database is there once a script has run "exec Step 'create'".
    created_ = std::make_shared<std::atomic<bool>>(false);
    // Copying the pointer lets each lambda capture the flag by value.
    const auto created = created_;
    // Until a script has set the flag, the run's existence test gets error 911 and reads the
    // database as absent; databaseAlreadyExists sets the flag first to take the other branch.
    db_->server.addRule("use Korvellan", [created](const tdstest::Batch&) {
        return *created ? Reply::ok() : Reply::error(911, "Database 'Korvellan' does not exist.");
    });
    // Any batch beginning with exec Step 'a' marks the database as created, so later "use
    // Korvellan" batches succeed.
    db_->server.addRule("exec Step 'a'.*", [created](const tdstest::Batch&) {
        *created = true;
        return Reply::ok();
    });
    config_ = dir_->filePath("config.xml");
}

void TestCreateRun::cleanup() {
    db_.reset();
    service_.reset();
    dir_.reset();
}

// ShowModal returns only when the run has ended; the memo lines are read before the form goes out
// of scope.
TestCreateRun::Outcome TestCreateRun::run(bool custom) {
    Outcome outcome;
    TfrmMain form(nullptr, config_, true, custom);
    outcome.form = &form;
    outcome.result = form.ShowModal();
    outcome.lines = setuptest::memoLines(form);
    return outcome;
}

void TestCreateRun::writeConfiguration(const QStringList& scripts, const QString& more) {
    QVERIFY(setuptest::writeFile(
        config_, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Setup>"
                  "<Connection Server=\"elsewhere\" Login=\"nobody\" Password=\"x\"/>"
                  "<Scripts Path=\"" +
                  dir_->filePath("scripts/") + "\">" + scripts.join("") + "</Scripts>" + more + "</Setup>")
                     .toUtf8()));
}

// Each row gives the order in which the scripts appear in the configuration and the scripts
// expected to run.
void TestCreateRun::localServerPreparedAndChainRun_data() {
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QStringList>("ran");
    QTest::newRow("chain order") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"};
    // In reverse order only "a" runs: c needs version 3 and b needs 2 when they are reached, and
    // a, met last, creates version 2 with nothing after it, so entries are taken in one pass in
    // configuration order.
    QTest::newRow("reverse order") << QStringList{"c", "b", "a"} << QStringList{"a"};
}

void TestCreateRun::localServerPreparedAndChainRun() {
    QFETCH(QStringList, order);
    QFETCH(QStringList, ran);
    // Maps a script name to the version it needs and the version its step script leaves behind: a
    // creates version 2, b moves 2 to 3, c moves 3 to 4.
    const QMap<QString, QPair<QString, QString>> chain = {
        {"a", {"Create", "2"}}, {"b", {"2", "3"}}, {"c", {"3", "4"}}};
    QStringList entries;
    for (const QString& name : order) {
        QVERIFY(writeStepScript(*dir_, name, chain[name].second));
        entries.append(scriptEntry(name, chain[name].first, "Скрипт " + name));
    }
    // A create run reads the report entries but imports nothing.
    writeConfiguration(entries, "<Reports><R FileName=\"r.xml\" Description=\"Отчёты\"/></Reports>");

    const Outcome outcome = run(false);
    QCOMPARE(outcome.result, int(ui::mrOk));
    // The local preparation writes its line and result as two memo lines, while the connection
    // line carries its result on the same line.
    QStringList expected{LocalLine, Done, ConnectLine + Done};
    for (const QString& name : ran)
        expected.append("Скрипт " + name + Done);
    QCOMPARE(outcome.lines, expected);
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
    // The preparation's logon, then the run's own connection as sa; the configuration's login is not used.
    QCOMPARE(logins(db_->server), (QStringList{"sa:8", "sa:8"}));
    // A create run sends no BACKUP batch and no batch naming Reports, even though the
    // configuration lists a report file.
    QVERIFY(db_->server.batchTexts().filter(QRegularExpression("^BACKUP")).isEmpty());
    QVERIFY(db_->server.batchTexts().filter(QRegularExpression("Reports")).isEmpty());
}

// Only manager/pw is accepted, so the automatic sa logon is refused; the run then falls over to
// the logon dialog, which the script answers with the accepted pair.
void TestCreateRun::automaticPreparationFailsOverToDialog() {
    // No logon of the automatic preparation is accepted; the dialog's is.
    db_->server.setCredentials({{"manager", "pw"}});
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    writeConfiguration({scriptEntry("a", "Create", "Создание")});
    LogonScript script({sqlLogon(db_->server.serverName(), "manager", "pw")});
    const Outcome outcome = run(false);
    QCOMPARE(outcome.result, int(ui::mrOk));
    // The failed automatic attempt leaves LocalLine and Failed, then the dialog-driven preparation
    // adds ServerLine and Done before the run connects.
    QCOMPARE(outcome.lines,
             (QStringList{LocalLine, Failed, ServerLine, Done, ConnectLine + Done, "Создание" + Done}));
    QCOMPARE(script.showings(), 1);
    // The dialog's parent is the run's own form and it was shown on the application thread, not on
    // a worker thread.
    QCOMPARE(static_cast<const void*>(script.parents().value(0)), outcome.form);
    QCOMPARE(script.threads().value(0), qApp->thread());
    // The run connects with what the dialog chose.
    QCOMPARE(logins(db_->server).last(), QString("manager:pw"));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestCreateRun::customServerDialogCancelled() {
    // The configuration file is not read when the preparation fails.
    config_ = dir_->filePath("missing.xml");
    // As in customConfigureOpensDialog, a logon script with no answers leaves the one dialog it
    // meets unaccepted, which ends the preparation.
    LogonScript script({});
    const Outcome outcome = run(true);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines, (QStringList{ServerLine, Failed}));
    QCOMPARE(script.showings(), 1);
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
    // Nothing at all reached the server, so the cancelled dialog made no logon attempt of its own.
    QCOMPARE(db_->server.connectionCount(), 0);
}

void TestCreateRun::connectingAsSaRefused() {
    // The lockdown's last statement changes the sa password behind the run's back.
    db_->server.addRule("exec sp_revokelogin 'BUILTIN\\\\Пользователи'", [this](const tdstest::Batch&) {
        db_->server.setCredentials({{"sa", "changed"}});
        return Reply::ok();
    });
    writeConfiguration({});
    const Outcome outcome = run(false);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // The preparation succeeded before the password changed; only the run's own connection line
    // fails, and the run cancels.
    QCOMPARE(outcome.lines, (QStringList{LocalLine, Done, ConnectLine + Failed}));
    // The driver's lines stay in the run's message list.
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestCreateRun::databaseAlreadyExists() {
    *created_ = true;
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    writeConfiguration({scriptEntry("a", "Create", "Создание")});
    const Outcome outcome = run(false);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines, (QStringList{LocalLine, Done, ConnectLine + Done}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(
        boxes[0].text,
        QString(
            "База данных Korvellan уже существует!\r\nНеобходимо сначала удалить базу данных Korvellan!"));
    QCOMPARE(boxes[0].caption, QString("Ошибка установки базы данных!"));
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
    // The run stopped after the existence test, before any script batch was sent.
    QVERIFY(db_->scriptBatches().isEmpty());
}

void TestCreateRun::unreadableConfigurationAfterConnecting() {
    // An unclosed Setup element: the file exists but cannot be parsed.
    QVERIFY(setuptest::writeFile(config_, "<Setup><Scripts>"));
    const Outcome outcome = run(false);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // The connection line shows Done, so the configuration is read only after the run has
    // connected.
    QCOMPARE(outcome.lines, (QStringList{LocalLine, Done, ConnectLine + Done}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    // The box carries the parser's message, with no caption and no icon.
    QVERIFY2(boxes[0].text.contains("not well-formed"), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(boxes[0].icon, ui::Icon::None);
}

void TestCreateRun::linkLostAtExistenceTest() {
    // A database that cannot be looked for is not a database that does not exist yet.
    db_->server.clearRules();
    db_->server.addRule("use Korvellan", Reply::dropConnection());
    // No creation script: nothing after the existence test would notice the lost link.
    QVERIFY(writeStepScript(*dir_, "a", "3"));
    writeConfiguration({scriptEntry("a", "2", "Обновление")});
    LogonScript script({sqlLogon(db_->server.serverName(), "sa", "8")});
    // The custom run goes through the dialog, which the script answers with sa/8.
    const Outcome outcome = run(true);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines, (QStringList{ServerLine, Done, ConnectLine + Done}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Соединение с SQL-сервером потеряно!"));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(boxes[0].icon, ui::Icon::None);
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
}

// The server starts out not listening and the unit reads inactive until a start, after which it
// reads active.
void TestCreateRun::startedServerTakenOnceItListens() {
    db_->server.stopListening();
    service_->followTestServer();
    service_->setStates({"inactive"});
    service_->setAfterStart({"active"});
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    writeConfiguration({scriptEntry("a", "Create", "Создание")});
    // The server listens once its unit has been read as active twice over; until then nothing reaches it.
    int connectionsBefore = -1;
    // The timer fires from the event loop that ShowModal runs, so it can act while the run's
    // preparation is waiting on the service.
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        // The -1 check makes the server listen once; connectionsBefore then records how many
        // connections had reached it before it listened, which the test expects to be zero.
        if (connectionsBefore < 0 && service_->statusReadsSince("start") >= 2) {
            connectionsBefore = db_->server.connectionCount();
            db_->server.listen();
        }
    });
    poll.start();
    const Outcome outcome = run(false);
    QCOMPARE(connectionsBefore, 0);
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(outcome.lines, (QStringList{LocalLine, Done, ConnectLine + Done, "Создание" + Done}));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestCreateRun::linkLostAtLockdown_data() {
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QStringList>("lines");
    // The line ends with CR LF; the result that would follow it never comes.
    QTest::newRow("createdatabase") << false << QStringList{LocalLine, ""};
    QTest::newRow("customcreatedatabase") << true << QStringList{ServerLine, ""};
}

// The server is not prepared: the run neither goes on to another server nor creates the database.
void TestCreateRun::linkLostAtLockdown() {
    QFETCH(bool, custom);
    QFETCH(QStringList, lines);
    // Escaping makes the first lockdown statement match literally; the server drops the link as
    // soon as that statement arrives.
    db_->server.addRule(QRegularExpression::escape(lockdowntest::Statements.first()),
                        Reply::dropConnection());
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    writeConfiguration({scriptEntry("a", "Create", "Создание")});
    LogonScript script({sqlLogon(db_->server.serverName(), "sa", "8")});
    const Outcome outcome = run(custom);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines, lines);
    // Only the custom run shows the logon dialog; the automatic one logs on by itself.
    QCOMPARE(script.showings(), custom ? 1 : 0);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Соединение с SQL-сервером потеряно!"));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(boxes[0].icon, ui::Icon::None);
    // Nothing was created, no script ran, and sp_revokelogin, which connectingAsSaRefused shows
    // comes last in the lockdown, was never sent, so the lockdown stopped at its first statement.
    QVERIFY(!*created_);
    QVERIFY(db_->scriptBatches().isEmpty());
    QCOMPARE(db_->server.batchTexts().filter("sp_revokelogin"), QStringList());
}

void TestCreateRun::linkLostAtLockdownOfCommand_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("configure") << "configure";
    QTest::newRow("customconfigure") << "customconfigure";
}

// The same lost link on the first lockdown statement, met through the configure commands instead
// of a create run; both give exit code 1.
void TestCreateRun::linkLostAtLockdownOfCommand() {
    QFETCH(QString, command);
    db_->server.addRule(QRegularExpression::escape(lockdowntest::Statements.first()),
                        Reply::dropConnection());
    LogonScript script({sqlLogon(db_->server.serverName(), "sa", "8")});
    QCOMPARE(RunSetupArguments({command}), 1);
    // Only customconfigure shows the logon dialog.
    QCOMPARE(script.showings(), command == "customconfigure" ? 1 : 0);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Соединение с SQL-сервером потеряно!"));
    // The application's own box for an error that ends the command, under the application's name.
    QCOMPARE(boxes[0].caption, QCoreApplication::applicationName());
    QCOMPARE(db_->server.batchTexts().filter("sp_revokelogin"), QStringList());
}

// configure logs on once as sa with the configured password and gives 0; once the server refuses
// every logon, the same command gives 1.
void TestCreateRun::configureCommand() {
    QCOMPARE(RunSetupArguments({"configure"}), 0);
    QCOMPARE(logins(db_->server), QStringList{"sa:8"});
    db_->server.setRefuseAll(true);
    QCOMPARE(RunSetupArguments({"configure"}), 1);
}

void TestCreateRun::customConfigureOpensDialog() {
    {
        LogonScript cancelled({});
        QCOMPARE(RunSetupArguments({"customconfigure"}), 1);
        QCOMPARE(cancelled.showings(), 1);
    }
    db_->server.setCredentials({{"manager", "pw"}});
    LogonScript accepted({sqlLogon(db_->server.serverName(), "manager", "pw")});
    QCOMPARE(RunSetupArguments({"customconfigure"}), 0);
    QCOMPARE(accepted.showings(), 1);
    // The list holds only manager:pw, so the cancelled first command made no logon attempt.
    QCOMPARE(logins(db_->server), QStringList{"manager:pw"});
}

void TestCreateRun::createDatabaseCancelledEndsAfterRun() {
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    QVERIFY(writeStepScript(*dir_, "b", "3"));
    // The second script's first batch lasts until the click is about to be made (a minute at most).
    auto clicking = std::make_shared<QSemaphore>();
    db_->server.addRule("exec Step 'b'.*", [clicking](const tdstest::Batch&) {
        clicking->tryAcquire(1, 60000);
        return Reply::ok();
    });
    writeConfiguration({scriptEntry("a", "Create", "A"), scriptEntry("b", "2", "B")});
    QObject scope;
    // The poll captures itself by reference so it can reschedule itself every 10 ms; scope is the
    // timers' context, so any pending call is dropped when the test function returns.
    std::function<void()> poll = [&] {
        auto* form = qobject_cast<TfrmMain*>(QApplication::activeModalWidget());
        // The batch text is compared as the server records it, with a trailing blank and CR LF;
        // once it appears, the run is inside script b.
        if (form && db_->scriptBatches().contains("exec Step 'b' \r\n")) {
            clicking->release();
            form->butClose->click();
        } else {
            QTimer::singleShot(10, &scope, poll);
        }
    };
    QTimer::singleShot(10, &scope, poll);
    // Closing the form during the run makes the command give 1.
    QCOMPARE(RunSetupArguments({"createdatabase", config_}), 1);
    // The command returned only once the run had ended.
    QCOMPARE(db_->version(), QString("3"));
}

// Each row gives the reply that both version procedures get and the exit code expected from
// execute.
void TestCreateRun::executeReadsVersionOnlyAsConnectionTest_data() {
    QTest::addColumn<Reply>("versionRead"); // the answer of both version procedures
    QTest::addColumn<int>("exitCode");
    // Missing version procedures still leave a working connection, so the script runs and execute
    // gives 0.
    QTest::newRow("procedures missing")
        << Reply::error(2812, "Could not find stored procedure 'RegistrySelectByKey'.") << 0;
    // A dropped link while the version is read gives 1, and no script batch is sent.
    QTest::newRow("link lost") << Reply::dropConnection() << 1;
}

void TestCreateRun::executeReadsVersionOnlyAsConnectionTest() {
    QFETCH(Reply, versionRead);
    QFETCH(int, exitCode);
    // Only the version rule is left, so the script's own batch is answered by the server's
    // default.
    db_->server.clearRules();
    db_->server.addRule("exec RegistrySelect.*", versionRead);
    QVERIFY(setuptest::writeScript(*dir_, "run.kvs", "exec Step 'x'\r\nGO\r\n"));
    LogonScript script({sqlLogon(db_->server.serverName(), "sa", "8")});
    QCOMPARE(RunSetupArguments({"execute", dir_->filePath("scripts/run.kvs")}), exitCode);
    QCOMPARE(db_->scriptBatches(), exitCode == 0 ? QStringList{"exec Step 'x' \r\n"} : QStringList{});
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

QTEST_MAIN(TestCreateRun)
#include "tst_createrun.moc"
