/*
 * Checks the backup utility's helpers through their results. GetStartMode picks a start mode from
 * the command-line arguments, GetBackupFolder and GetBackupPath derive the server-side folder and
 * backup file from one argument, and WriteBackupLog appends stamped lines to the file at
 * BackupLogPath. Every test starts with no log file and the code page set to UTF-8, so line counts
 * and read-back text depend only on that test's own writes. The log tests read the raw bytes back
 * and check line ends, encoding, one-line messages, failures and file permissions.
 */
#include "../support/Umask.h"

#include <CodePage.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <uBackupUtility.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

class TestBackupUtility : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void startMode_data();
    void startMode();
    void backupFolder_data();
    void backupFolder();
    void backupPath_data();
    void backupPath();
    void logLinesAreAppendedWithStampAndCrLf();
    void logIsWrittenInTheConfiguredCodePage();
    void messageWithLineBreaksStaysOneLine();
    void unwritableLogIsAnError();
    void logPermissionsUnderALooseUmask_data();
    void logPermissionsUnderALooseUmask();
};

// Removing the log first makes each test's line counts its own; the code page is reset because one
// test switches it to windows-1251.
void TestBackupUtility::init() {
    QFile::remove(BackupLogPath());
    settings::setValue(settings::keys::CodePage, "UTF-8");
}

void TestBackupUtility::cleanup() {
    // removeRecursively covers the directory that unwritableLogIsAnError makes at the log path;
    // QFile::remove covers the ordinary file the other tests leave.
    QDir(BackupLogPath()).removeRecursively();
    QFile::remove(BackupLogPath());
}

void TestBackupUtility::startMode_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("mode");
    // The rows fix the rule: no argument is interactive, the single word -custom is custom
    // interactive, one or two other arguments are an unattended backup, and three are interactive
    // again.
    QTest::newRow("none") << QStringList() << int(StartMode::Interactive);
    QTest::newRow("-custom") << QStringList{"-custom"} << int(StartMode::InteractiveCustom);
    // The match is case-sensitive, so -CUSTOM is taken as a folder.
    QTest::newRow("-CUSTOM is a folder") << QStringList{"-CUSTOM"} << int(StartMode::UnattendedBackup);
    QTest::newRow("one folder") << QStringList{"/var/backups/"} << int(StartMode::UnattendedBackup);
    // With a second argument, -custom no longer selects custom mode: the pair counts as a folder
    // and a server.
    QTest::newRow("-custom and a server")
        << QStringList{"-custom", "srv"} << int(StartMode::UnattendedBackup);
    QTest::newRow("folder and empty server") << QStringList{"/b/", ""} << int(StartMode::UnattendedBackup);
    QTest::newRow("three") << QStringList{"a", "b", "c"} << int(StartMode::Interactive);
}

void TestBackupUtility::startMode() {
    QFETCH(QStringList, arguments);
    QFETCH(int, mode);
    QCOMPARE(int(GetStartMode(arguments)), mode);
}

void TestBackupUtility::backupFolder_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("folder");
    // The folder is the text before the last slash or backslash; both kinds of separator count on
    // every system.
    QTest::newRow("windows folder with final backslash") << "D:\\Backups\\"
                                                         << "D:\\Backups";
    QTest::newRow("windows file in folder") << "D:\\Backups\\old.kvb"
                                            << "D:\\Backups";
    QTest::newRow("windows folder without final backslash") << "D:\\Backups"
                                                            << "D:\\";
    QTest::newRow("drive alone") << "D:"
                                 << "D:";
    // With no separator the folder is empty, unless the argument starts with one drive letter and
    // a colon, as D:old.kvb does; in ab:c the colon comes too late to be a drive's.
    QTest::newRow("no separator") << "-custom"
                                  << "";
    // When the last separator directly follows another one, the argument comes back whole, as
    // /srv// does below.
    QTest::newRow("backslash after a backslash stays") << "D:\\Backups\\\\"
                                                       << "D:\\Backups\\\\";
    // A lone separator is kept: there is nothing before it to cut to.
    QTest::newRow("leading backslash") << "\\"
                                       << "\\";
    QTest::newRow("unc root") << "\\\\server\\share\\"
                              << "\\\\server\\share";
    QTest::newRow("unix folder with final slash") << "/var/backups/"
                                                  << "/var/backups";
    QTest::newRow("unix file in folder") << "/var/backups/old.kvb"
                                         << "/var/backups";
    QTest::newRow("unix folder without final slash") << "/var/backups"
                                                     << "/var";
    QTest::newRow("unix root") << "/"
                               << "/";
    QTest::newRow("relative") << "backups/x"
                              << "backups";
    QTest::newRow("mixed separators") << "/srv/a\\b/"
                                      << "/srv/a\\b";
    QTest::newRow("slash after a slash stays") << "/srv//"
                                               << "/srv//";
    QTest::newRow("drive and file") << "D:old.kvb"
                                    << "D:";
    QTest::newRow("colon inside a unix name") << "/srv/db:1"
                                              << "/srv";
    QTest::newRow("unix folder with a colon") << "/srv/db:1/"
                                              << "/srv/db:1";
    QTest::newRow("colon that is no drive's") << "ab:c"
                                              << "";
}

void TestBackupUtility::backupPath_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("before"); // what stands before the file name
    QTest::newRow("windows folder with final backslash") << "C:\\Backups\\"
                                                         << "C:\\Backups\\";
    QTest::newRow("windows file in folder") << "C:\\Backups\\old.kvb"
                                            << "C:\\Backups\\";
    // The folder and the file name are joined with one separator, unchecked: C:\Backups gives the
    // folder C:\, and the join adds a second backslash.
    QTest::newRow("windows folder without final backslash: two in a row") << "C:\\Backups"
                                                                          << "C:\\\\";
    QTest::newRow("drive alone") << "D:"
                                 << "D:\\";
    // An empty folder still gets the separator, so the file name follows a lone backslash.
    QTest::newRow("no separator") << "-CUSTOM"
                                  << "\\";
    QTest::newRow("unc share") << "\\\\server\\share\\"
                               << "\\\\server\\share\\";
    // Only a folder that begins with a slash is joined with a slash; the relative folder backups
    // gets a backslash.
    QTest::newRow("relative folder") << "backups/x"
                                     << "backups\\";
    QTest::newRow("unix folder with final slash") << "/var/backups/"
                                                  << "/var/backups/";
    QTest::newRow("unix folder without final slash") << "/var/backups"
                                                     << "/var/";
    QTest::newRow("unix root") << "/"
                               << "//";
    QTest::newRow("unix folder holding a backslash") << "/srv/a\\b/"
                                                     << "/srv/a\\b/";
}

// The backup file is a path on the server: the folder keeps its form and is joined as the server joins
// paths, unchecked.
void TestBackupUtility::backupPath() {
    QFETCH(QString, argument);
    QFETCH(QString, before);
    const QString path = GetBackupPath(argument);
    QVERIFY2(path.startsWith(before), qPrintable(path));
    // After the prefix only the form of the file name is checked: KVBackup-, six digits, a hyphen,
    // six digits, then .kvb.
    QVERIFY2(QRegularExpression("^KVBackup-\\d{6}-\\d{6}\\.kvb$").match(path.mid(before.size())).hasMatch(),
             qPrintable(path));
}

void TestBackupUtility::backupFolder() {
    QFETCH(QString, argument);
    QFETCH(QString, folder);
    QCOMPARE(GetBackupFolder(argument), folder);
}

void TestBackupUtility::logLinesAreAppendedWithStampAndCrLf() {
    {
        QFile old(BackupLogPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        // An existing log is appended to, not replaced, so this line must still come first.
        old.write("earlier line\r\n");
    }
    WriteBackupLog("first");
    WriteBackupLog("Резервное копирование в /b/KVBackup-091231-235959.kvb выполнено успешно!");
    QFile log(BackupLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray content = log.readAll();
    // Split at LF the file gives four parts: the old line, the two new ones each ending in CR, and
    // an empty rest after the final LF.
    const QList<QByteArray> lines = content.split('\n');
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[0], QByteArray("earlier line\r"));
    QVERIFY(lines[3].isEmpty());
    // Each new line is a stamp in the form dd.MM.yy hh:mm:ss, one space, then the message.
    const QRegularExpression stamp("^\\d\\d\\.\\d\\d\\.\\d\\d \\d\\d:\\d\\d:\\d\\d first\\r$");
    QVERIFY2(stamp.match(QString::fromUtf8(lines[1])).hasMatch(), lines[1].constData());
    // The non-ASCII message reads back through UTF-8, the code page that init set.
    QVERIFY(QString::fromUtf8(lines[2]).endsWith(
        " Резервное копирование в /b/KVBackup-091231-235959.kvb выполнено "
        "успешно!\r"));
    // The stamp's date part is today's date in dd.MM.yy form.
    QCOMPARE(lines[1].left(8), QDateTime::currentDateTime().toString("dd.MM.yy").toLatin1());
}

void TestBackupUtility::messageWithLineBreaksStaysOneLine() {
    // CR, LF and CRLF inside a message each become one space, so a message can neither start a
    // line of its own nor bring in a line that looks stamped.
    WriteBackupLog("Cannot open backup device.\r\n01.01.26 00:00:00 forged\rsecond\nthird");
    QFile log(BackupLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray content = log.readAll();
    // The only LF and CR left are the line end that WriteBackupLog adds.
    QCOMPARE(content.count('\n'), 1);
    QCOMPARE(content.count('\r'), 1);
    QVERIFY(content.endsWith(" Cannot open backup device. 01.01.26 00:00:00 forged second third\r\n"));
}

void TestBackupUtility::logIsWrittenInTheConfiguredCodePage() {
    settings::setValue(settings::keys::CodePage, "windows-1251");
    WriteBackupLog("Ошибка");
    QFile log(BackupLogPath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The expected bytes are the message as that code page encodes it, after the stamp's space;
    // the line end stays CR LF.
    QVERIFY(log.readAll().endsWith(" \xce\xf8\xe8\xe1\xea\xe0\r\n"));
}

void TestBackupUtility::unwritableLogIsAnError() {
    // A directory at the log path cannot be opened as a file, so the write fails, and
    // WriteBackupLog raises LogWriteError rather than dropping the line.
    QVERIFY(QDir().mkpath(BackupLogPath()));
    QVERIFY_THROWS_EXCEPTION(LogWriteError, WriteBackupLog("x"));
}

void TestBackupUtility::logPermissionsUnderALooseUmask_data() {
    QTest::addColumn<int>("existingMode"); // 0: no log yet
    QTest::addColumn<int>("mode");
    // Under umask 0 a new log gets 0644: only its owner may write it.
    QTest::newRow("new log") << 0 << 0644;
    // The mode of an existing log is left as it is, whether it is narrower or wider than 0644.
    QTest::newRow("existing log for its owner only") << 0600 << 0600;
    QTest::newRow("existing log that a group writes") << 0664 << 0664;
}

// Others can never write a new log, whatever the umask; an existing log keeps what its owner gave it.
void TestBackupUtility::logPermissionsUnderALooseUmask() {
    QFETCH(int, existingMode);
    QFETCH(int, mode);
    const QByteArray path = QFile::encodeName(BackupLogPath());
    if (existingMode) {
        QFile old(BackupLogPath());
        QVERIFY(old.open(QIODevice::WriteOnly));
        // chmod after creation sets the exact mode, whatever umask the test runs under.
        QCOMPARE(::chmod(path.constData(), mode_t(existingMode)), 0);
    }
    {
        // The umask of 0 holds only for this block, so only the mode that WriteBackupLog itself
        // chooses limits the new file.
        const Umask loose(0);
        WriteBackupLog("x");
    }
    struct stat st {};
    QCOMPARE(::stat(path.constData(), &st), 0);
    // The mask keeps the permission bits and the setuid, setgid and sticky bits, and drops the
    // file type.
    QCOMPARE(int(st.st_mode & 07777), mode);
}

// No GUI application is made: the tested functions need none.
QTEST_GUILESS_MAIN(TestBackupUtility)
#include "tst_backuputility.moc"
