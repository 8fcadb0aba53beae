// KVBackupRestore as an administrator's scheduler runs it: the built program, no display, the real ODBC
// driver and a TDS server on this machine.
#include "../support/HelperProcess.h"

#include <TdsTestServer.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Runs a fresh copy of the built KVBackupRestore program as a child process with no display, and
// checks what a scheduler would see: its exit code, its standard error, the logins and batches a
// local TdsTestServer records, and the log written beside the program. Qt Test calls init before
// each test function; init builds a new temporary folder, server, program copy and settings file,
// so no state carries over between tests. A test may first adjust the server or the settings, then
// calls run, which passes the settings path through KORVELLAN_SETTINGS and lets an optional
// callback change the process before it starts. logLines reads the log back: every line must end
// in CR LF and start with a time stamp, and the stamp is stripped before comparison. The exit
// codes these tests expect are 0 for a made backup, 2 for database or driver failures, and 1 for
// problems with the settings, the log or the display.
class TestKVBackupRestore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void backsUpAsBackupOperator();
    void backupFailureIsLoggedWithEveryServerLine();
    void refusedLogonLogsOnlyTheDriverLines();
    void noServerEndsWithTwo();
    void silentServerEndsWithTwoAndTheDriversMessage();
    void freeTdsVariablesLeaveTheNamedServer_data();
    void freeTdsVariablesLeaveTheNamedServer();
    void linkDroppedAtTheBackupIsLogged();
    void driverThatCannotBeLoadedIsLogged();
    void failedLanguageStatementEndsWithTwoAndLogsNothing();
    void laterRunsAppend();
    void unwritableLogEndsWithOneAndAReport();
    void unusableSettingsEndWithOneBeforeAnything_data();
    void unusableSettingsEndWithOneBeforeAnything();
    void windowWithoutDisplayEndsWithOne_data();
    void windowWithoutDisplayEndsWithOne();
    void scheduledJobWithoutLocaleLogsUtf8_data();
    void scheduledJobWithoutLocaleLogsUtf8();
    void logThatIsNoRegularFileEndsWithOne_data();
    void logThatIsNoRegularFileEndsWithOne();
    void logWriteErrorNamesTheLog();
    void codePageThatCannotHoldALineIsSaid();

private:
    // Outcome of one run of the program. exitCode stays -1 when the process crashed, died of a
    // signal or was killed at the time-out, so such a run fails every exit code comparison.
    struct Run {
        int exitCode = -1;
        QByteArray standardError;
    };
    // `prepare` may change the process (its environment, say) before it starts.
    Run run(const QStringList& arguments, const std::function<void(QProcess&)>& prepare = {});
    // Returns the log's lines without their time stamps. A missing log gives an empty list, and a
    // badly formed log gives a single marker entry, so that comparisons fail with a readable
    // message.
    QStringList logLines() const;
    // The log sits beside the executable, which is why init copies the program into the test's own
    // folder.
    QString logPath() const { return dir_->filePath("bin/KVBackupRestore.log"); }
    QString settingsPath() const { return dir_->filePath("settings.ini"); }

    // Replaced in each init; destroying the previous QTemporaryDir removes the previous test's
    // folder with its log.
    std::unique_ptr<QTemporaryDir> dir_;
    // Replaced in each init, so rules, credentials and silence set by one test never reach
    // another.
    std::unique_ptr<tdstest::TdsTestServer> server_;
    QString program_;
};

void TestKVBackupRestore::init() {
    // Assigning the new folder destroys the old one first, so each test starts with no log and no
    // settings file.
    dir_ = std::make_unique<QTemporaryDir>();
    server_ = std::make_unique<tdstest::TdsTestServer>();
    // The log goes beside the program file, so every test runs its own copy.
    program_ = dir_->filePath("bin/KVBackupRestore");
    QVERIFY(QDir().mkpath(dir_->filePath("bin")));
    // KVBACKUPRESTORE_PATH must name the built executable; it comes from outside this file.
    QVERIFY(QFile::copy(KVBACKUPRESTORE_PATH, program_));
    QFile::setPermissions(program_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile settingsFile(dir_->filePath("settings.ini"));
    QVERIFY(settingsFile.open(QIODevice::WriteOnly));
    // Gives the default login a password that backsUpAsBackupOperator expects, and a UTF-8 code
    // page that logLines decodes.
    QVERIFY(settingsFile.write("[Passwords]\nkvbackupoperator=op-secret\n[General]\nCodePage=UTF-8\n") > 0);
    settingsFile.close();
    // Owner-only access is needed: unusableSettingsEndWithOneBeforeAnything shows that the program
    // refuses a password file that others can read.
    settingsFile.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

TestKVBackupRestore::Run TestKVBackupRestore::run(const QStringList& arguments,
                                                  const std::function<void(QProcess&)>& prepare) {
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With these three variables removed the program sees no display, as under a scheduler;
    // windowWithoutDisplayEndsWithOne relies on this.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("KORVELLAN_SETTINGS", dir_->filePath("settings.ini"));
    process.setProcessEnvironment(env);
    // The callback runs after the base environment is set, so it can read that environment and
    // extend it, as freeTdsVariablesLeaveTheNamedServer does, or replace it entirely, as
    // scheduledJobWithoutLocaleLogsUtf8 does.
    if (prepare)
        prepare(process);
    process.start(program_, arguments);
    // After 60 seconds the process is killed and reaped. Its exit status is then abnormal, so
    // exitCode becomes -1 instead of a real code.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
    }
    // An abnormal exit is mapped to -1, so a death by signal, such as the one a file size limit
    // can raise, never passes for exit code 1 or 2.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            process.readAllStandardError()};
}

QStringList TestKVBackupRestore::logLines() const {
    QFile log(logPath());
    if (!log.open(QIODevice::ReadOnly))
        return {};
    const QByteArray content = log.readAll();
    // The whole file must end in CR LF. A missing last terminator means a cut-off or wrongly
    // terminated line.
    if (!content.endsWith("\r\n"))
        return {"<not ended by CR LF>"};
    // The final CR LF is chopped before splitting, so no empty last entry appears. For example,
    // "a\r\nb\r\n" becomes "a\r\nb" and splits into ["a", "b"].
    QStringList lines = QString::fromUtf8(content.chopped(2)).split("\r\n");
    // The stamp has six two-digit fields and two spaces, 18 characters in all; any line without it
    // fails the whole read.
    static const QRegularExpression stamp("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d ");
    for (QString& line : lines) {
        if (!stamp.match(line).hasMatch())
            return {"<no time stamp>: " + line};
        // For example, "01.02.03 04:05:06 text" becomes "text".
        line = line.mid(18);
    }
    return lines;
}

void TestKVBackupRestore::backsUpAsBackupOperator() {
    const QString folder = dir_->filePath("out");
    // The folder is passed with a trailing slash; the check below shows that the program adds no
    // second separator.
    const Run result = run({folder + "/", server_->serverName()});
    QCOMPARE(result.exitCode, 0);

    const QList<tdstest::Login> logins = server_->logins();
    // Exactly one login proves that the program neither retries nor logs on a second time.
    QCOMPARE(logins.size(), 1);
    QCOMPARE(logins[0].user, QString("kvbackupoperator"));
    QCOMPARE(logins[0].password, QString("op-secret"));

    const QStringList batches = server_->batchTexts();
    // The language statement must come first, then the backup, and nothing else.
    QCOMPARE(batches.size(), 2);
    QCOMPARE(batches[0], QString("SET LANGUAGE us_english"));
    static const QRegularExpression backup("^BACKUP DATABASE \\[Korvellan\\] TO DISK = "
                                           "N'(.*/out/KVBackup-\\d{6}-\\d{6}\\.kvb)' WITH  INIT, NOUNLOAD, "
                                           "NAME=N'Korvellan backup', NOSKIP, STATS=10, NOFORMAT$");
    const QRegularExpressionMatch match = backup.match(batches[1]);
    QVERIFY2(match.hasMatch(), qPrintable(batches[1]));
    // The captured path must be the folder, one slash and the file name alone. For
    // ".../out/KVBackup-123456-123456.kvb" the last section is the file name, so the comparison
    // holds only if no extra directory or separator was inserted.
    QCOMPARE(match.captured(1), folder + "/" + match.captured(1).section('/', -1));

    // A successful run writes exactly one line, and it names the backup file the server was given.
    QCOMPARE(logLines(), QStringList{"Резервное копирование в " + match.captured(1) + " выполнено успешно!"});
}

void TestKVBackupRestore::backupFailureIsLoggedWithEveryServerLine() {
    // The server answers any BACKUP batch with two errors in order, 3201 and then 3013.
    server_->addRule("BACKUP DATABASE .*",
                     tdstest::Reply::error(3201, "Cannot open backup device 'X:\\b\\f.kvb'.")
                         .withError(3013, "BACKUP DATABASE is terminating abnormally."));
    // A folder written with backslashes is passed into the statement unchanged, as the check on
    // the last batch shows.
    const Run result = run({"X:\\b\\", server_->serverName()});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.standardError.contains("not written"), result.standardError.constData());
    QVERIFY(
        server_->batchTexts().last().startsWith("BACKUP DATABASE [Korvellan] TO DISK = N'X:\\b\\KVBackup-"));
    // The log gets a heading line ending in ": ", then one line for each server message in the
    // order received.
    QCOMPARE(logLines(),
             (QStringList{"Ошибка резервного копирования базы: ", "Cannot open backup device 'X:\\b\\f.kvb'.",
                          "BACKUP DATABASE is terminating abnormally."}));
}

void TestKVBackupRestore::refusedLogonLogsOnlyTheDriverLines() {
    // The server expects a different password for the same user, so the logon is refused.
    server_->setCredentials({{"kvbackupoperator", "another password"}});
    QCOMPARE(run({dir_->filePath("out/"), server_->serverName()}).exitCode, 2);
    const QStringList lines = logLines();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.contains("Login failed for user 'kvbackupoperator'."), qPrintable(lines.join('|')));
    // No line may carry a bracketed prefix or the program's own error heading; only the driver's
    // message text is logged.
    for (const QString& line : lines)
        QVERIFY2(!line.startsWith("[") && !line.contains("Ошибка"), qPrintable(line));
    // After a refused logon no statement is sent.
    QVERIFY(server_->batchTexts().isEmpty());
}

void TestKVBackupRestore::noServerEndsWithTwo() {
    // Port 1 on the loopback address is used as a port where nothing answers, so the connection
    // attempt itself fails.
    QCOMPARE(run({dir_->filePath("out/"), "127.0.0.1,1"}).exitCode, 2);
    const QStringList lines = logLines();
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.last().contains("Unable to connect"), qPrintable(lines.join('|')));
}

// A server that takes the connection and never answers: the logon ends at its time-out (run() gives up
// long after it, should it not).
void TestKVBackupRestore::silentServerEndsWithTwoAndTheDriversMessage() {
    server_->setSilent(true);
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(logLines().contains("Timeout expired"), qPrintable(logLines().join('|')));
    // One connection shows that the program made no second attempt after the time-out.
    QCOMPARE(server_->connectionCount(), 1);
}

void TestKVBackupRestore::freeTdsVariablesLeaveTheNamedServer_data() {
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("value"); // %OTHER%: another server's port; %DIR%: a folder of the test
    QTest::addColumn<bool>("silent");   // the named server takes the connection and never answers
    QTest::newRow("TDSPORT") << "TDSPORT"
                             << "%OTHER%" << false;
    // Nothing listens on 127.0.0.2: taken, the variable would make the backup fail.
    QTest::newRow("TDSHOST") << "TDSHOST"
                             << "127.0.0.2" << false;
    QTest::newRow("TDSVER 5.0") << "TDSVER"
                                << "5.0" << false;
    QTest::newRow("TDSVER auto, silent server") << "TDSVER"
                                                << "auto" << true;
    QTest::newRow("TDSVER 5.0, silent server") << "TDSVER"
                                               << "5.0" << true;
    // A freetds.conf that maps the named address to the other server. These two rows pass without the
    // programs' clean-up of the environment too, as the connection string's own attributes outweigh the
    // file: they pin the behaviour of FreeTDS on which the README's word on freetds.conf rests.
    QTest::newRow("FREETDSCONF") << "FREETDSCONF"
                                 << "%DIR%/etc/freetds.conf" << false;
    QTest::newRow("FREETDS") << "FREETDS"
                             << "%DIR%" << false;
}

// FreeTDS lays its variables over the connection string; the server named is still the one reached, with
// the protocol version that keeps the logon within its time-out.
void TestKVBackupRestore::freeTdsVariablesLeaveTheNamedServer() {
    QFETCH(QString, variable);
    QFETCH(QString, value);
    QFETCH(bool, silent);
    // A second server; TDSPORT and both FreeTDS configuration rows point at its port, and it must
    // never be reached.
    tdstest::TdsTestServer other;
    QVERIFY(QDir().mkpath(dir_->filePath("etc")));
    QFile conf(dir_->filePath("etc/freetds.conf"));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    // Both the global section and a section named after the loopback address send connections to
    // the other server with version 5.0.
    const QByteArray confText =
        QStringLiteral("[global]\n\ttds version = 5.0\n\tport = %1\n[127.0.0.1]\n\thost = 127.0.0.1\n"
                       "\tport = %1\n\ttds version = 5.0\n")
            .arg(other.port())
            .toUtf8();
    QCOMPARE(conf.write(confText), qint64(confText.size()));
    conf.close();
    // Fills in the row's placeholders; for example, "%DIR%/etc/freetds.conf" becomes the file
    // written just above.
    value.replace("%OTHER%", QString::number(other.port())).replace("%DIR%", dir_->path());
    server_->setSilent(silent);

    // Adds the one variable on top of run()'s environment, so the removed display and the settings
    // path still apply.
    const Run result = run({dir_->filePath("out/"), server_->serverName()}, [&](QProcess& process) {
        QProcessEnvironment env = process.processEnvironment();
        env.insert(variable, value);
        process.setProcessEnvironment(env);
    });
    QCOMPARE(other.connectionCount(), 0);
    QCOMPARE(server_->connectionCount(), 1);
    // A silent server must end the run at the logon time-out with exit code 2, well before run()'s
    // 60-second kill.
    if (silent) {
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(logLines().contains("Timeout expired"), qPrintable(logLines().join('|')));
    } else {
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(server_->logins().size(), 1);
    }
}

void TestKVBackupRestore::linkDroppedAtTheBackupIsLogged() {
    // The connection is cut when the backup statement arrives, so the driver reports end of file.
    server_->addRule("BACKUP DATABASE .*", tdstest::Reply::dropConnection());
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(logLines(),
             (QStringList{"Ошибка резервного копирования базы: ", "Unexpected EOF from the server"}));
}

void TestKVBackupRestore::driverThatCannotBeLoadedIsLogged() {
    QFile settingsFile(settingsPath());
    QVERIFY(settingsFile.open(QIODevice::Append));
    // Appending a Database section names a driver that does not exist.
    QVERIFY(settingsFile.write("[Database]\nDriver=NoSuchDriver\n") > 0);
    settingsFile.close();
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(logLines(), QStringList{"Can't open lib 'NoSuchDriver' : file not found"});
    // Loading the driver fails before any connection is made.
    QCOMPARE(server_->connectionCount(), 0);
}

// The connection fails without a driver error, so the log gets no line at all: only the exit code and
// standard error tell the scheduler.
void TestKVBackupRestore::failedLanguageStatementEndsWithTwoAndLogsNothing() {
    // The language statement fails with a server error.
    server_->addRule("SET LANGUAGE .*", tdstest::Reply::error(2732, "Error number 2732 is invalid."));
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 2);
    QVERIFY2(result.standardError.contains("not written"), result.standardError.constData());
    // No log file is created at all, not even an empty one.
    QVERIFY(!QFile::exists(logPath()));
    // The backup statement is never sent once the language statement has failed.
    QCOMPARE(server_->batchTexts(), QStringList{"SET LANGUAGE us_english"});
}

void TestKVBackupRestore::laterRunsAppend() {
    QCOMPARE(run({dir_->filePath("out/"), server_->serverName()}).exitCode, 0);
    QCOMPARE(run({dir_->filePath("out/"), server_->serverName()}).exitCode, 0);
    const QStringList lines = logLines();
    // The second run appends to the log instead of truncating it; logLines also checks that both
    // lines carry the CR LF ending and a stamp.
    QCOMPARE(lines.size(), 2);
    QVERIFY(lines[0].startsWith("Резервное копирование в "));
    QVERIFY(lines[1].startsWith("Резервное копирование в "));
}

void TestKVBackupRestore::unwritableLogEndsWithOneAndAReport() {
    // A directory in the log's place makes opening the log fail.
    QVERIFY(QDir().mkpath(dir_->filePath("bin/KVBackupRestore.log")));
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.standardError.contains("KVBackupRestore.log"), result.standardError.constData());
}

void TestKVBackupRestore::unusableSettingsEndWithOneBeforeAnything_data() {
    QTest::addColumn<QByteArray>("content");
    // The octal file mode set with chmod; 0602, for example, lets others write.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("otherOwner");
    // Text that the standard error must contain besides the settings path.
    QTest::addColumn<QString>("named");
    const QByteArray password = "[Passwords]\nkvbackupoperator=op-secret\n";
    QTest::newRow("password others can read") << password << 0644 << false << "chmod 600";
    QTest::newRow("others can write")
        << QByteArray("[Database]\nDriver=FreeTDS\n") << 0602 << false << "chmod go-w";
    QTest::newRow("another user's") << QByteArray("[Database]\nDriver=FreeTDS\n") << 0600 << true
                                    << "another user";
    QTest::newRow("cannot be read as written") << password + "op-secret\n" << 0600 << false << "line 3";
    QTest::newRow("unknown code page") << password + "[General]\nCodePage=no-such-code-page\n"
                                       << 0600 << false << "no-such-code-page";
}

void TestKVBackupRestore::unusableSettingsEndWithOneBeforeAnything() {
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(bool, otherOwner);
    QFETCH(QString, named);
    // Changing a file's owner needs root, so this row is skipped for other users.
    if (otherOwner && ::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    QFile file(settingsPath());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), qint64(content.size()));
    file.close();
    QCOMPARE(::chmod(QFile::encodeName(settingsPath()).constData(), mode_t(mode)), 0);
    if (otherOwner)
        QCOMPARE(::chown(QFile::encodeName(settingsPath()).constData(), 65534, 65534), 0);

    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    QCOMPARE(result.exitCode, 1);
    const QString message = QString::fromUtf8(result.standardError);
    QVERIFY2(message.contains(settingsPath()) && message.contains(named), qPrintable(message));
    // The report must never repeat the password it read.
    QVERIFY2(!message.contains("op-secret"), qPrintable(message));
    QVERIFY(!QFile::exists(logPath()));
    // Settings are checked before logging and before any connection is made.
    QVERIFY(server_->logins().isEmpty());
}

void TestKVBackupRestore::windowWithoutDisplayEndsWithOne_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("refusedSettings");
    // None of these argument lists asks for a backup, so the program tries to open its window.
    QTest::newRow("no argument") << QStringList() << false;
    QTest::newRow("custom mode") << QStringList{"-custom"} << false;
    QTest::newRow("three arguments") << QStringList{"a", "b", "c"} << false;
    QTest::newRow("refused settings") << QStringList() << true;
}

void TestKVBackupRestore::windowWithoutDisplayEndsWithOne() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, refusedSettings);
    // Making the settings readable by others gets them refused as well; the report must then carry
    // both messages.
    if (refusedSettings)
        QVERIFY(
            QFile::setPermissions(settingsPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.standardError.contains("needs a display"), result.standardError.constData());
    if (refusedSettings)
        QVERIFY2(result.standardError.contains("chmod 600"), result.standardError.constData());
    QVERIFY(!QFile::exists(logPath()));
}

void TestKVBackupRestore::scheduledJobWithoutLocaleLogsUtf8_data() {
    QTest::addColumn<QStringList>("locale");
    QTest::newRow("no locale at all") << QStringList();
    QTest::newRow("LANG=C") << QStringList{"LANG=C"};
    // LC_ALL outranks LANG, so the UTF-8 LANG here has no effect.
    QTest::newRow("LC_ALL=POSIX") << QStringList{"LC_ALL=POSIX", "LANG=ru_RU.UTF-8"};
}

// A bare cron or systemd job has no locale, so its character set is ASCII, which holds none of the log's
// Russian: without a code page of its own the log is written in UTF-8, not as question marks.
void TestKVBackupRestore::scheduledJobWithoutLocaleLogsUtf8() {
    QFETCH(QStringList, locale);
    QFile settingsFile(settingsPath());
    QVERIFY(settingsFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Without a CodePage line the program falls back to its own default for the log.
    QVERIFY(settingsFile.write("[Passwords]\nkvbackupoperator=op-secret\n") > 0);
    settingsFile.close();
    const QString folder = dir_->filePath("out");
    const Run result = run({folder + "/", server_->serverName()}, [&](QProcess& process) {
        // As env -i leaves it, but for the settings, a home and what the sanitizers of this build read.
        const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
        QProcessEnvironment bare;
        bare.insert("KORVELLAN_SETTINGS", settingsPath());
        bare.insert("HOME", dir_->path());
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (system.contains(name))
                bare.insert(name, system.value(name));
        for (const QString& setting : locale)
            bare.insert(setting.section('=', 0, 0), setting.section('=', 1));
        process.setProcessEnvironment(bare);
    });
    QCOMPARE(result.exitCode, 0);
    // Empty standard error shows that nothing was replaced by "?", unlike in
    // codePageThatCannotHoldALineIsSaid.
    QVERIFY2(result.standardError.isEmpty(), result.standardError.constData());
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith("Резервное копирование в " + folder + "/KVBackup-") &&
                 lines[0].endsWith(".kvb выполнено успешно!"),
             qPrintable(lines[0]));
}

void TestKVBackupRestore::logThatIsNoRegularFileEndsWithOne_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("reader"); // a reader holds the FIFO open
    QTest::newRow("FIFO") << "fifo" << false;
    QTest::newRow("FIFO with a reader") << "fifo" << true;
    QTest::newRow("link to /dev/null") << "/dev/null" << false;
}

// A log that is a FIFO would hold the scheduled job for ever once the backup is made, waiting for a reader or
// for room in the pipe; a device swallows the lines. Either is refused at once, as a log that cannot be
// written.
void TestKVBackupRestore::logThatIsNoRegularFileEndsWithOne() {
    QFETCH(QString, kind);
    QFETCH(bool, reader);
    const QByteArray log = QFile::encodeName(logPath());
    if (kind == "fifo")
        QCOMPARE(::mkfifo(log.constData(), 0600), 0);
    else
        QVERIFY(QFile::link(kind, logPath()));
    // A non-blocking open of the FIFO's read end succeeds even with no writer, so it stays open
    // while the program runs.
    const int fd = reader ? ::open(log.constData(), O_RDONLY | O_NONBLOCK) : -1;
    if (reader)
        QVERIFY(fd >= 0);
    const Run result = run({dir_->filePath("out/"), server_->serverName()});
    char arrived[8];
    // After the run, a read returning 0 or less means no line reached the FIFO.
    const ssize_t got = reader ? ::read(fd, arrived, sizeof arrived) : -1;
    if (fd >= 0)
        ::close(fd);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.standardError.contains(log + ": it is not a regular file"),
             result.standardError.constData());
    // The backup statement is still sent; the log is judged only when its line is to be written.
    QVERIFY(server_->batchTexts().last().startsWith("BACKUP DATABASE [Korvellan]"));
    QVERIFY2(got <= 0, "a line went into the FIFO");
}

// A log that takes no more (here a file size limit as "ulimit -f" sets it) ends the job with 1 and a report
// that names the log and the system's reason, never with the limit's signal; the log stays as it was, without
// a line cut short.
void TestKVBackupRestore::logWriteErrorNamesTheLog() {
    // 998 bytes plus CR LF make 1000, so a limit of 1010 leaves no room for a stamped line.
    const QByteArray earlier = QByteArray(998, 'x') + "\r\n";
    QFile log(logPath());
    QVERIFY(log.open(QIODevice::WriteOnly) && log.write(earlier) == earlier.size());
    log.close();
    const Run result = run({dir_->filePath("out/"), server_->serverName()}, [&](QProcess& process) {
        // The limit is set in the child before it executes the program, so it applies only to the
        // program.
        process.setChildProcessModifier([] { helpertest::limitFileSizeAsAShellDoes(1010); });
    });
    // 1, not the -1 that a death by signal would give.
    QCOMPARE(result.exitCode, 1);
    // The expected reason is the system's text for EFBIG, the error that a write past the size
    // limit returns.
    const QByteArray reason = "cannot write " + QFile::encodeName(logPath()) + ": " + std::strerror(EFBIG);
    QVERIFY2(result.standardError.contains(reason), result.standardError.constData());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The earlier contents are unchanged, byte for byte, with no partial line appended.
    QCOMPARE(log.readAll(), earlier);
}

// A code page that the administrator chose keeps the log readable for its readers; characters it cannot hold
// become "?", and the job says so.
void TestKVBackupRestore::codePageThatCannotHoldALineIsSaid() {
    QFile settingsFile(settingsPath());
    QVERIFY(settingsFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // ISO-8859-1 has no Cyrillic letters.
    QVERIFY(settingsFile.write("[Passwords]\nkvbackupoperator=op-secret\n[General]\nCodePage=ISO-8859-1\n") >
            0);
    settingsFile.close();
    const QString folder = dir_->filePath("out");
    const Run result = run({folder + "/", server_->serverName()});
    QCOMPARE(result.exitCode, 0);
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), 1);
    // Every Cyrillic letter becomes one "?", so the three words keep their lengths of 9, 11 and 1
    // characters, while the ASCII path stays as it is.
    QVERIFY2(lines[0].startsWith("????????? ??????????? ? " + folder + "/KVBackup-"), qPrintable(lines[0]));
    // The run still succeeds, but its standard error must name the log, the code page, and the
    // fact that some characters were written as "?".
    QVERIFY2(result.standardError.contains(QFile::encodeName(logPath())) &&
                 result.standardError.contains("ISO-8859-1") &&
                 result.standardError.contains("written as \"?\""),
             result.standardError.constData());
}

// Creates a main function without a GUI application object for the test runner itself.
QTEST_GUILESS_MAIN(TestKVBackupRestore)
#include "tst_kvbackuprestore.moc"
