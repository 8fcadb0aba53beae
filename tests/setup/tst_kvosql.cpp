// kvosql's command line: the command table in-process, with its boxes and dialogs answered, and the built
// program as the installer and a build machine start it.
#include "../support/HelperProcess.h"
#include "../support/ModalDialog.h"
#include "../support/OtherUser.h"
#include "SetupFixture.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Registry.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <uSetupCommand.h>
#include <ufrmLogon.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using setuptest::scriptEntry;
using tdstest::Reply;

namespace {

// Runs `action` on the next logon dialog shown modally; nothing runs once `context` is gone.
void whenLogonShown(QObject* context, std::function<void(TfrmLogon*)> action) {
    dialogtest::when(
        context, [] { return qobject_cast<TfrmLogon*>(QApplication::activeModalWidget()) != nullptr; },
        [action] { action(qobject_cast<TfrmLogon*>(QApplication::activeModalWidget())); },
        "The logon dialog");
}

} // namespace

class TestKvosql : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void unknownCommandLine_data();
    void unknownCommandLine();
    void executeRunsScriptOnDialogConnection();
    void executeDialogCancelled();
    void executeFailingScript();
    void escapingErrorShowsBoxAndGivesOne();

    void encodeWithoutDisplay();
    void encodeFailureGivesOne();
    void encodeUnderAFileSizeLimit();
    void encodeThroughALink_data();
    void encodeThroughALink();
    void refusedSettingsStopBeforeAnything();
    void windowCommandsNeedDisplay_data();
    void windowCommandsNeedDisplay();
    void updateDatabaseEndToEnd();

private:
    // exitCode stays -1 when the settings file could not be written or the process did not exit
    // normally.
    struct Run {
        int exitCode = -1;
        QByteArray standardOutput;
        QByteArray standardError;
    };
    Run runProgram(const QStringList& arguments, bool display,
                   const std::function<void(QProcess&)>& prepare = nullptr);

    // The context for the logon-dialog waits set up by tests; cleanup drops it first, so an unmet
    // wait cannot act on the next test's dialog.
    std::unique_ptr<QObject> scope_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<setuptest::VersionedServer> db_;
};

void TestKvosql::initTestCase() {
    ui::testing::interceptBoxes(true);
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::CodePage, "UTF-8");
}

void TestKvosql::init() {
    ui::testing::clear();
    scope_ = std::make_unique<QObject>();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    settings::setValue(settings::keys::CurrentUserRegistryFolder, dir_->filePath("hive"));
    // The database starts at version 1, the version that updateDatabaseEndToEnd's script a
    // expects.
    db_ = std::make_unique<setuptest::VersionedServer>("1");
}

void TestKvosql::cleanup() {
    scope_.reset();
    db_.reset();
    dir_.reset();
}

// Every row is a command line the command table rejects: wrong letter case, a missing or extra
// argument, or an unknown word.
void TestKvosql::unknownCommandLine_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no argument") << QStringList{};
    QTest::newRow("capital first letter") << QStringList{"Configure"};
    QTest::newRow("configure with an argument") << QStringList{"configure", "x"};
    QTest::newRow("customconfigure with an argument") << QStringList{"customconfigure", "x"};
    QTest::newRow("encode with the source only") << QStringList{"encode", "a.sql"};
    QTest::newRow("encode with four") << QStringList{"encode", "a", "b", "c"};
    QTest::newRow("updatedatabase alone") << QStringList{"updatedatabase"};
    QTest::newRow("upper case") << QStringList{"UPDATEDATABASE", "c.xml"};
    QTest::newRow("execute with two files") << QStringList{"execute", "a", "b"};
    QTest::newRow("unknown word") << QStringList{"help"};
}

// A rejected line is answered by a single plain box with only an OK button and exit code 1, and no
// connection is made.
void TestKvosql::unknownCommandLine() {
    QFETCH(QStringList, arguments);
    QCOMPARE(RunSetupArguments(arguments), 1);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Hello, World!"));
    QCOMPARE(boxes[0].caption, QString("Message"));
    QCOMPARE(boxes[0].icon, ui::Icon::None);
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    QCOMPARE(db_->server.connectionCount(), 0);
}

void TestKvosql::executeRunsScriptOnDialogConnection() {
    // The text after the last GO has no separator of its own, and the expected batches show it is
    // never sent.
    QVERIFY(setuptest::writeScript(*dir_, "run.kvs",
                                   "exec Step 'one'\r\nGO\r\nexec Step 'two'\r\nGO\r\nrest\r\n"));
    QString database;
    whenLogonShown(scope_.get(), [&](TfrmLogon* dialog) {
        // The dialog hides the Windows authentication box and starts with the other-server box
        // unchecked; the test checks it so it can type the test server's name.
        QVERIFY(!dialog->cbxWinAuthentication->isVisible());
        QVERIFY(!dialog->cbxOtherServer->isChecked());
        dialog->cbxOtherServer->setChecked(true);
        dialog->cboServerName->setEditText(db_->server.serverName());
        dialog->cboUserName->setEditText("manager");
        dialog->edtPassword->setText("pw");
        dialog->btnLogon->click();
    });
    QCOMPARE(RunSetupArguments({"execute", dir_->filePath("scripts/run.kvs")}), 0);
    QCOMPARE(db_->scriptBatches(), (QStringList{"exec Step 'one' \r\n", "exec Step 'two' \r\n"}));
    // The dialog opened the Korvellan database; the version was read before the script.
    const QList<tdstest::Batch> batches = db_->server.batches();
    QVERIFY(!batches.isEmpty());
    QCOMPARE(batches.last().database, QString("Korvellan"));
    // The version is read before the script's first batch.
    QVERIFY(db_->server.batchTexts().indexOf("exec RegistrySelectByKey 'BaseVersion'") <
            db_->server.batchTexts().indexOf("exec Step 'one' \r\n"));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestKvosql::executeDialogCancelled() {
    QVERIFY(setuptest::writeScript(*dir_, "run.kvs", "exec Step 'one'\r\nGO\r\n"));
    // Closing the dialog cancels the logon: execute gives 1 with no connection and no box.
    whenLogonShown(scope_.get(), [](TfrmLogon* dialog) { dialog->close(); });
    QCOMPARE(RunSetupArguments({"execute", dir_->filePath("scripts/run.kvs")}), 1);
    QCOMPARE(db_->server.connectionCount(), 0);
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestKvosql::executeFailingScript() {
    // The first batch fails, and the expected batches show the batch after it is never sent.
    QVERIFY(setuptest::writeScript(*dir_, "run.kvs", "exec Step 'bad'\r\nGO\r\nexec Step 'later'\r\nGO\r\n"));
    db_->server.addRule("exec Step 'bad'.*", Reply::error(102, "Incorrect syntax near 'bad'."));
    whenLogonShown(scope_.get(), [&](TfrmLogon* dialog) {
        dialog->cbxOtherServer->setChecked(true);
        dialog->cboServerName->setEditText(db_->server.serverName());
        dialog->btnLogon->click();
    });
    QCOMPARE(RunSetupArguments({"execute", dir_->filePath("scripts/run.kvs")}), 1);
    QCOMPARE(db_->scriptBatches(), QStringList{"exec Step 'bad' \r\n"});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    // The server's error message is shown as the box text.
    QCOMPARE(boxes[0].text, QString("Incorrect syntax near 'bad'."));
}

void TestKvosql::escapingErrorShowsBoxAndGivesOne() {
    // A logon history value that is no string stops the logon dialog from being made.
    {
        // The braces close the registry before the command runs; the value written is an integer
        // where the logon history expects a string.
        registry::Registry registry;
        QVERIFY(registry.openKey("\\Software\\Korvellan3", true));
        registry.writeInteger("Logon_user1", 7);
    }
    // The script file need not exist because the failure comes before it is read.
    QCOMPARE(RunSetupArguments({"execute", dir_->filePath("none.kvs")}), 1);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!boxes[0].text.isEmpty());
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
}

TestKvosql::Run TestKvosql::runProgram(const QStringList& arguments, bool display,
                                       const std::function<void(QProcess&)>& prepare) {
    // Every run reads its own settings file, which holds passwords and so is readable by its owner only.
    const QString settingsPath = dir_->filePath("kvosql.ini");
    // The file is written only when it is missing, so a test that wrote its own kvosql.ini, as
    // refusedSettingsStopBeforeAnything does, keeps it.
    QFile settingsFile(settingsPath);
    if (!settingsFile.exists()) {
        const QByteArray content = "[General]\nCodePage=UTF-8\n[Database]\nDriver=FreeTDS\n[Registry]\n"
                                   "CurrentUserFolder=" +
                                   dir_->filePath("program-hive").toUtf8() +
                                   "\nLocalMachineFolder=" + dir_->filePath("program-hive").toUtf8() +
                                   "\n[Browser]\nAddress=127.0.0.1\n";
        // A failed or short write returns a default Run, whose exit code of -1 fails any test
        // expecting 0 or 1.
        if (!settingsFile.open(QIODevice::WriteOnly) || settingsFile.write(content) != content.size())
            return {};
        settingsFile.close();
        settingsFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // The child's TMPDIR; updateDatabaseEndToEnd checks that the backup file is placed under it.
    QDir().mkpath(dir_->filePath("tmp"));

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The display variables are removed so the child has no display unless display is set, in
    // which case it gets the offscreen platform.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    if (display)
        env.insert("QT_QPA_PLATFORM", "offscreen");
    // Points the program at this settings file instead of its default.
    env.insert("KORVELLAN_SETTINGS", settingsPath);
    env.insert("TMPDIR", dir_->filePath("tmp"));
    process.setProcessEnvironment(env);
    // The hook runs before start, so it can set a child process modifier that takes effect in the
    // started program.
    if (prepare)
        prepare(process);
    process.start(KVOSQL_PATH, arguments);
    // After 60000 ms without an end the child is killed and reaped; its exit status is then not
    // NormalExit, so the run reports -1.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardOutput(), process.readAllStandardError()};
}

void TestKvosql::encodeWithoutDisplay() {
    const QString plain = dir_->filePath("plain with blanks.sql");
    QVERIFY(
        setuptest::writeFile(plain, "  exec Step 'одна'\r\n\r\nGO\r\nexec Step 'two'\r\ngo \r\ntail\r\n"));
    const QString encoded = dir_->filePath("out/encoded.kvs");
    QVERIFY(QDir().mkpath(dir_->filePath("out")));
    const Run result = runProgram({"encode", plain, encoded}, false);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.standardOutput, QByteArray());
    QVERIFY2(result.standardError.isEmpty(), result.standardError.constData());

    // The runner reads back what the program wrote.
    db::Connection connection;
    // The encoded file is read back in-process by ExecuteScriptFile over a connection to the test
    // server, not by the child program.
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + db_->server.serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
    QVERIFY(ExecuteScriptFile(&connection, encoded));
    // The blanks before the first statement, the empty line and the unterminated tail are gone
    // from what reaches the server.
    QCOMPARE(db_->scriptBatches(), (QStringList{"exec Step 'одна' \r\n", "exec Step 'two' \r\n"}));
}

void TestKvosql::encodeFailureGivesOne() {
    const Run result =
        runProgram({"encode", dir_->filePath("missing.sql"), dir_->filePath("out.kvs")}, false);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.standardOutput, QByteArray());
    QVERIFY2(result.standardError.contains("missing.sql\" could not be encoded"), result.standardError);
    // A source that cannot be read leaves no target file behind.
    QVERIFY(!QFile::exists(dir_->filePath("out.kvs")));
}

// Under "ulimit -f" the encoder reports the write error and ends with 1, where the limit's signal would end
// it without a word; the old target stays and nothing is left beside it.
void TestKvosql::encodeUnderAFileSizeLimit() {
    const QString plain = dir_->filePath("plain.sql");
    QByteArray text;
    // Each line is at least 26 bytes, "INSERT INTO T VALUES (0)\r\n" being the shortest, so the
    // 200 lines of plain text alone exceed 5000 bytes, well over the 1000-byte limit set below.
    for (int i = 0; i < 200; ++i)
        text += "INSERT INTO T VALUES (" + QByteArray::number(i) + ")\r\n";
    QVERIFY(setuptest::writeFile(plain, text + "GO\r\n"));
    QVERIFY(QDir().mkpath(dir_->filePath("out")));
    const QString encoded = dir_->filePath("out/encoded.kvs");
    // The target already exists, to check that a failed encode leaves it as it was.
    QVERIFY(setuptest::writeFile(encoded, "old"));
    const Run result = runProgram({"encode", plain, encoded}, false, [](QProcess& process) {
        // The modifier runs in the child before the program starts, so only the encoder runs under
        // the limit.
        process.setChildProcessModifier([] { helpertest::limitFileSizeAsAShellDoes(1000); });
    });
    QCOMPARE(result.exitCode, 1);
    // The message carries the system's text for EFBIG.
    QVERIFY2(result.standardError.contains(std::strerror(EFBIG)), result.standardError.constData());
    QFile kept(encoded);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("old"));
    // Only the old target is listed; QDir::System also lists special entries, so any leftover
    // beside it would show.
    QCOMPARE(QDir(dir_->filePath("out")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"encoded.kvs"});
}

void TestKvosql::encodeThroughALink_data() {
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

// Root's encode into a shared sticky folder (/tmp) where another user put a link in the target's place
// writes nothing where the link points, and says which link it refused.
void TestKvosql::encodeThroughALink() {
    QFETCH(bool, targetExists);
    // Only root can make a link owned by another user.
    if (!otheruser::isRoot())
        QSKIP("only root can give a link to another user");
    const QString plain = dir_->filePath("plain.sql");
    QVERIFY(setuptest::writeFile(plain, "select 1\r\nGO\r\n"));
    const QString victim = dir_->filePath("victim");
    if (targetExists)
        QVERIFY(setuptest::writeFile(victim, "victim"));
    const QString shared = dir_->filePath("shared");
    QVERIFY(QDir().mkpath(shared));
    // Mode 01777: anyone may create entries, and the sticky bit limits removing or renaming to an
    // entry's owner, as in /tmp.
    QCOMPARE(::chmod(QFile::encodeName(shared).constData(), 01777), 0);
    const QString link = shared + "/out.kvs";
    QVERIFY(QFile::link(victim, link));
    // lchown changes the owner of the link itself, not of what it points to; uid and gid 1001 make
    // it another user's link.
    QCOMPARE(::lchown(QFile::encodeName(link).constData(), 1001, 1001), 0);
    const Run result = runProgram({"encode", plain, link}, false);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.standardError.contains(QFile::encodeName(link) + " is a link that another user made"),
             result.standardError.constData());
    // The victim's existence is unchanged: a dangling link did not get a file created through it,
    // and an existing file keeps its content.
    QCOMPARE(QFile::exists(victim), targetExists);
    if (targetExists) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("victim"));
    }
    // The refused link stays, and nothing else appears in the shared folder.
    QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             QStringList{"out.kvs"});
}

void TestKvosql::refusedSettingsStopBeforeAnything() {
    // A settings file with the script key that others can read is not trusted.
    const QString settingsPath = dir_->filePath("kvosql.ini");
    // runProgram keeps this file because it already exists; owner-only permissions plus read for
    // others are set next.
    QVERIFY(setuptest::writeFile(settingsPath, "[Cipher]\nKey=" + QByteArray(64, '1') + "\n"));
    QVERIFY(QFile::setPermissions(settingsPath, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const QString plain = dir_->filePath("plain.sql");
    QVERIFY(setuptest::writeFile(plain, "select 1\r\nGO\r\n"));
    const Run result = runProgram({"encode", plain, dir_->filePath("out.kvs")}, false);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.standardOutput, QByteArray());
    // The program names the refused settings file, writes nothing to standard output and creates
    // no target.
    QVERIFY2(result.standardError.contains(settingsPath.toLocal8Bit()), result.standardError.constData());
    QVERIFY(!QFile::exists(dir_->filePath("out.kvs")));
}

// Commands that show windows or boxes need a display; an encode with too few arguments is a
// rejected line, which unknownCommandLine shows is answered with a box.
void TestKvosql::windowCommandsNeedDisplay_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("updatedatabase") << QStringList{"updatedatabase", "c.xml"};
    QTest::newRow("execute") << QStringList{"execute", "s.kvs"};
    QTest::newRow("no command") << QStringList{};
    QTest::newRow("encode with too few arguments") << QStringList{"encode", "a"};
}

void TestKvosql::windowCommandsNeedDisplay() {
    QFETCH(QStringList, arguments);
    const Run result = runProgram(arguments, false);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.standardOutput, QByteArray());
    QVERIFY2(result.standardError.contains("display"), result.standardError.constData());
    // The program stops before any connection.
    QCOMPARE(db_->server.connectionCount(), 0);
}

void TestKvosql::updateDatabaseEndToEnd() {
    // The scripts are written by the program's own "encode", as the product's build does.
    const QString plainFolder = dir_->filePath("plain");
    QVERIFY(
        setuptest::writeFile(plainFolder + "/a.sql", "exec Step 'a'\r\nGO\r\nexec SetVersion '2'\r\nGO\r\n"));
    QVERIFY(
        setuptest::writeFile(plainFolder + "/b.sql", "exec Step 'b'\r\nGO\r\nexec SetVersion '3'\r\nGO\r\n"));
    const QString scriptFolder = dir_->filePath("setup files");
    QVERIFY(QDir().mkpath(scriptFolder));
    QCOMPARE(runProgram({"encode", plainFolder + "/a.sql", scriptFolder + "/a.kvs"}, false).exitCode, 0);
    QCOMPARE(runProgram({"encode", plainFolder + "/b.sql", scriptFolder + "/b.kvs"}, false).exitCode, 0);

    const QString config = scriptFolder + "/Korvellan DB.xml";
    QVERIFY(setuptest::writeFile(
        config, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DBConfig><Connection Server=\"" +
                 db_->server.serverName() + "\" Login=\"kvsetup\" Password=\"secret\"/><Scripts Path=\"" +
                 scriptFolder + "\\\">" + scriptEntry("b.kvs", "2", "Версия 3") +
                 scriptEntry("a.kvs", "1", "Версия 2") + scriptEntry("b.kvs", "2", "Версия 3") +
                 "</Scripts></DBConfig>")
                    .toUtf8()));

    const Run result = runProgram({"updatedatabase", config}, true);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.standardOutput, QByteArray());
    QCOMPARE(db_->scriptBatches(), (QStringList{"exec Step 'a' \r\n", "exec SetVersion '2' \r\n",
                                                "exec Step 'b' \r\n", "exec SetVersion '3' \r\n"}));
    // One logon, made with the configuration's own login, served both the backup and the scripts.
    QCOMPARE(db_->server.logins().size(), 1);
    QCOMPARE(db_->server.logins()[0].user, QString("kvsetup"));
    const QStringList backups = db_->server.batchTexts().filter(QRegularExpression("^BACKUP DATABASE"));
    QCOMPARE(backups.size(), 1);
    // A single BACKUP DATABASE was sent, writing into the child's TMPDIR under a name beginning
    // with KVBackup-.
    QVERIFY2(backups[0].contains("N'" + dir_->filePath("tmp") + "/KVBackup-"), qPrintable(backups[0]));
}

QTEST_MAIN(TestKvosql)
#include "tst_kvosql.moc"
