/*
 * Exercises the settings reader and writer and the code-page conversions that depend on them, each
 * test against its own INI file in one shared temporary folder. Before every test, init points
 * KORVELLAN_SETTINGS at that test's file and reloads, so no value read earlier carries over.
 * writeFile swaps in new content by rename, as an editor saves, then reloads as a freshly started
 * program would. refusal() requires that check() and a later read both throw with the same
 * message. Some tests run the built programs in child processes to see them stop when the named
 * file is missing.
 */
#include <CodePage.h>
#include <Settings.h>
#include <SettingsWriter.h>

#include <TdsTestServer.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <clocale>
#include <csignal>
#include <cstring>
#include <langinfo.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The file of the README's example, as an administrator would type it.
const QByteArray ReadmeExample =
    "[Database]\n"
    "; ODBC driver as registered with unixODBC (odbcinst -q -d)\n"
    "Driver=FreeTDS\n"
    "; further attributes for the driver, appended to every connection string\n"
    "DriverOptions=TDS_Version=7.2;Encryption=require\n"
    "\n"
    "[Passwords]\n"
    "sa=Ab,c;d=e\n"
    "kvbackupoperator=w7 ;qrm3xz\n"
    "vq_service=tob#vul\\axsi\n"
    "operator=оператор\n"
    "manager=vixobuk\n"
    "\n"
    "[General]\n"
    "; 8-bit code page of logs and enciphered scripts; empty: the locale's character set\n"
    "CodePage=windows-1251\n";

// Root reads every file whatever its mode; for as long as this lives, the calling thread reads as others do.
class WithoutDacOverride {
public:
    // Reads the calling thread's capability sets into saved_ and clears, in a copy, only the two
    // effective bits that let root read or search any file; if capget fails, nothing changes and
    // lowered_ stays false.
    WithoutDacOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct lowered[2];
        std::memcpy(lowered, saved_, sizeof lowered);
        // Both capability numbers are below 32, so they live in element 0 of the two-element array
        // that version 3 of the interface uses.
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        // lowered_ records whether capset succeeded, so the destructor undoes only a change that
        // was actually made.
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    // Only effective bits were cleared and the permitted set was left alone, so putting back the
    // saved sets is allowed.
    ~WithoutDacOverride() {
        if (lowered_)
            ::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would restore the same saved sets a second time, so copying is deleted.
    WithoutDacOverride(const WithoutDacOverride&) = delete;
    WithoutDacOverride& operator=(const WithoutDacOverride&) = delete;

private:
    // Version 3 with pid 0 addresses the calling thread and exchanges two data structs, hence
    // saved_ has two elements.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void defaults_data();
    void defaults();
    void readsTheReadmeExampleAsWritten_data();
    void readsTheReadmeExampleAsWritten();
    void readsTheReadmeBlockAsPrinted();
    void namesIgnoreLetterCase();
    void refusesWhatCannotBeReadAsWritten_data();
    void refusesWhatCannotBeReadAsWritten();
    void refusesByMode_data();
    void refusesByMode();
    void refusesFileOfAnotherUser();
    void refusesFileThatCannotBeRead_data();
    void refusesFileThatCannotBeRead();
    void refusedFileStopsEveryRead();
    void missingNamedFileIsRefused();
    void programsRefuseMissingNamedFile_data();
    void programsRefuseMissingNamedFile();
    void refusalNamesFirstSecretInFileOrder_data();
    void refusalNamesFirstSecretInFileOrder();
    void fileIsReadOncePerProcess();
    void unknownCodePageIsFoundByCheck();
    void writtenValuesReadBackIdentically_data();
    void writtenValuesReadBackIdentically();
    void writeKeepsTheAdministratorsLines();
    void writtenFileIsPrivate();
    void refusesValuesThatWouldReadBackDifferently_data();
    void refusesValuesThatWouldReadBackDifferently();
    void refusedFileIsNotOverwritten();
    void failedWriteLeavesTheFileWhole();
    void codePageRoundTrip_data();
    void codePageRoundTrip();
    void unknownCodePageIsAnError();
    void localeCharsetIsTheOneOfTheStart();

private:
    // Defaults to owner read and write, mode 0600, the mode accepted for files that hold secrets.
    void writeFile(const QByteArray& content,
                   QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner);
    // The message of the refusal, after checking that check() and every read refuse alike.
    QString refusal();

    // One folder serves every test of the object; the tests differ only by file name within it.
    QTemporaryDir dir_;
    QString path_;
};

// Runs before each test function and before each of its data rows.
void TestSettings::init() {
    // The data tag's non-word characters become underscores, e.g. the tag "CR LF" of
    // readsTheReadmeExampleAsWritten gives "settings-readsTheReadmeExampleAsWritten-CR_LF.ini".
    path_ = dir_.filePath(QString("settings-%1-%2.ini")
                              .arg(QTest::currentTestFunction(),
                                   QString(QTest::currentDataTag()).replace(QRegularExpression("\\W"), "_")));
    QFile::remove(path_);
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(path_));
    // Reloading after the environment changes keeps values from the previous test's file out of
    // this one.
    settings::reload();
}

// The new content takes the place of the old file as an editor saves it: a new file renamed over it.
void TestSettings::writeFile(const QByteArray& content, QFile::Permissions permissions) {
    // Writing beside the target and renaming over it swaps the content in one step, so no reader
    // ever sees a half-written file.
    QFile file(path_ + ".new");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
    file.close();
    // The mode is set before the rename, so the file never appears under path_ with a mode other
    // than the one asked for.
    QVERIFY(file.setPermissions(permissions));
    // The rename puts a new inode at path_, so a later chmod on path_ acts on this content.
    QCOMPARE(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path_).constData()),
             0);
    // As a program started now would find it.
    settings::testing::reload();
}

// Sentinel strings stand in for the wrong outcomes, so a caller's contains() check fails and
// prints which one happened.
QString TestSettings::refusal() {
    QString message;
    try {
        settings::check();
        return "<accepted>";
    } catch (const settings::Error& e) {
        message = QString::fromUtf8(e.what());
    }
    try {
        // Any read would do; it must fail with exactly the text check() gave, so a refused file
        // stays refused.
        settings::string(settings::keys::OdbcDriver);
        return "<read after refusal>";
    } catch (const settings::Error& e) {
        if (QString::fromUtf8(e.what()) != message)
            return "<reads refuse differently>";
    }
    return message;
}

// Each row pairs a key with the value read when the test itself writes no file.
void TestSettings::defaults_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("sa") << settings::keys::SaPassword << "8";
    QTest::newRow("backup operator") << settings::keys::BackupOperatorPassword << "w7qrm3xz";
    QTest::newRow("service") << settings::keys::ServicePassword << "tobvulaxsi";
    QTest::newRow("operator") << settings::keys::OperatorPassword << "qupzethl";
    QTest::newRow("manager") << settings::keys::ManagerPassword << "vixobuk";
    QTest::newRow("driver") << settings::keys::OdbcDriver << "FreeTDS";
}

void TestSettings::defaults() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    // check() must pass on whatever init left in place before any value is read.
    settings::check();
    QCOMPARE(settings::string(key), value);
}

// Each row is a variant of the same file that must yield the same values: CR LF line ends, a UTF-8
// byte order mark, no final line end, and blanks or tabs around names, values and section names.
void TestSettings::readsTheReadmeExampleAsWritten_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("LF") << ReadmeExample;
    QTest::newRow("CR LF") << QByteArray(ReadmeExample).replace("\n", "\r\n");
    QTest::newRow("byte order mark") << "\xEF\xBB\xBF" + ReadmeExample;
    // chopped(1) drops the final '\n'.
    QTest::newRow("no final line end") << ReadmeExample.chopped(1);
    QTest::newRow("blanks around names and values") << QByteArray(ReadmeExample)
                                                           .replace("DriverOptions=", "  DriverOptions =\t")
                                                           .replace("[General]", " [ General ] ");
}

// Values keep their inner ',', ';', '=', blanks, '#', backslashes and non-ASCII letters exactly,
// while lines that begin with ';' are still taken as comments.
void TestSettings::readsTheReadmeExampleAsWritten() {
    QFETCH(QByteArray, content);
    writeFile(content);
    settings::check();
    QCOMPARE(settings::string(settings::keys::OdbcDriver), QString("FreeTDS"));
    QCOMPARE(settings::string(settings::keys::OdbcDriverOptions),
             QString("TDS_Version=7.2;Encryption=require"));
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("Ab,c;d=e"));
    QCOMPARE(settings::string(settings::keys::BackupOperatorPassword), QString("w7 ;qrm3xz"));
    QCOMPARE(settings::string(settings::keys::ServicePassword), QString("tob#vul\\axsi"));
    QCOMPARE(settings::string(settings::keys::OperatorPassword), QString("оператор"));
    QCOMPARE(settings::string(settings::keys::ManagerPassword), QString("vixobuk"));
    QCOMPARE(settings::string(settings::keys::CodePage), QString("windows-1251"));
    // codepage::name() follows the CodePage setting just read.
    QCOMPARE(codepage::name(), QString("windows-1251"));
}

// The block an administrator copies from the README, taken from the README itself.
void TestSettings::readsTheReadmeBlockAsPrinted() {
    QFile readme(README_PATH);
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QByteArray block;
    bool inBlock = false;
    // The block begins at the four-space-indented "[Database]" line and ends at the first
    // non-empty line without that indent; blank lines inside it are kept.
    for (const QByteArray& line : readme.readAll().split('\n')) {
        if (line == "    [Database]")
            inBlock = true;
        else if (inBlock && !line.isEmpty() && !line.startsWith("    "))
            break;
        // mid(4) strips the indent; a blank line gives just '\n'.
        if (inBlock)
            block += line.mid(4) + '\n';
    }
    // Without this, a README that lost the block would make the test pass on an empty file.
    QVERIFY(!block.isEmpty());
    writeFile(block);
    settings::check();
    QCOMPARE(settings::string(settings::keys::OdbcDriver), QString("FreeTDS"));
    QCOMPARE(settings::string(settings::keys::OdbcDriverOptions),
             QString("TDS_Version=7.2;Encryption=require"));
    // The README shows placeholder passwords, and they are read literally.
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("..."));
    QCOMPARE(settings::string(settings::keys::ManagerPassword), QString("..."));
    QCOMPARE(settings::string(settings::keys::CodePage), QString("windows-1251"));
    // These settings appear in the README block but not in ReadmeExample, so the printed block is
    // checked for them as well.
    QCOMPARE(settings::string(settings::keys::ServiceUnit), QString("mssql-server"));
    QCOMPARE(settings::integer(settings::keys::ServiceWait), 120);
    QCOMPARE(settings::string(settings::keys::BrowserAddress), QString("255.255.255.255"));
}

// Section and key names match regardless of case, while the value "Other" keeps its case.
void TestSettings::namesIgnoreLetterCase() {
    writeFile("[passwords]\nSA=x\n[DATABASE]\ndriver=Other\n");
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("x"));
    QCOMPARE(settings::string(settings::keys::OdbcDriver), QString("Other"));
}

// named is what the refusal must contain to point the administrator at the fault: a line number, a
// key, or section/key as written.
void TestSettings::refusesWhatCannotBeReadAsWritten_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("named");
    QTest::newRow("line without =") << QByteArray("[Passwords]\nsa=x\nsecret-typed-alone\n") << "line 3";
    // A key outside any section is named by the key itself, since it has no section.
    QTest::newRow("key before any section") << QByteArray("CodePage=windows-1251\n") << "CodePage";
    // Keys compare without case, so "SA" repeats "sa"; the message names the second occurrence as
    // it was typed.
    QTest::newRow("same key twice") << QByteArray("[Passwords]\nsa=secret-one\nSA=secret-two\n")
                                    << "Passwords/SA";
    // Quotes are refused rather than stripped, so the value read can never differ from the value
    // typed.
    QTest::newRow("value in quotes") << QByteArray("[Passwords]\nsa=\"secret\"\n") << "Passwords/sa";
    QTest::newRow("not UTF-8") << QByteArray("[Passwords]\nsa=\xcf\xe0\xf0\n") << "line 2";
    // sizeof minus one keeps every byte after the embedded NUL and drops only the terminator;
    // QByteArray(const char*) alone would stop at the NUL.
    static const char withNul[] = "[Passwords]\nsa=se\0cret\n";
    QTest::newRow("NUL character") << QByteArray(withNul, sizeof withNul - 1) << "line 2";
    QTest::newRow("unclosed section") << QByteArray("[Passwords\nsa=secret\n") << "line 1";
    QTest::newRow("empty name") << QByteArray("[Passwords]\n=secret\n") << "line 2";
}

// The message must name the file and the place, and where a row's value holds "secret", that value
// must not be echoed.
void TestSettings::refusesWhatCannotBeReadAsWritten() {
    QFETCH(QByteArray, content);
    QFETCH(QString, named);
    writeFile(content);
    const QString message = refusal();
    QVERIFY2(message.contains(path_) && message.contains(named), qPrintable(message));
    QVERIFY2(!message.contains("secret"), qPrintable(message));
}

// The rule the rows encode: a file holding a password or cipher key must not be readable by group
// or others ("chmod 600"), and any file must not be writable by them ("chmod go-w"); an empty
// named means the file is accepted.
void TestSettings::refusesByMode_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("named"); // empty: accepted
    const QByteArray password = "[Passwords]\nsa=x\n";
    // A [Cipher] Key counts as a secret for the mode rule, just as a password does.
    const QByteArray key = "[Cipher]\nKey=" + QByteArray(64, '0') + "\n";
    const QByteArray driver = "[Database]\nDriver=FreeTDS\n";
    QTest::newRow("password, owner only") << password << 0600 << "";
    QTest::newRow("password, read-only owner") << password << 0400 << "";
    QTest::newRow("password, group can read") << password << 0640 << "chmod 600";
    QTest::newRow("password, others can read") << password << 0604 << "chmod 600";
    QTest::newRow("cipher key, others can read") << key << 0644 << "chmod 600";
    QTest::newRow("driver only, others can read") << driver << 0644 << "";
    QTest::newRow("driver only, group can write") << driver << 0664 << "chmod go-w";
    QTest::newRow("driver only, others can write") << driver << 0602 << "chmod go-w";
}

void TestSettings::refusesByMode() {
    QFETCH(QByteArray, content);
    QFETCH(int, mode);
    QFETCH(QString, named);
    writeFile(content);
    // chmod takes the row's octal mode directly; writeFile already reloaded under 0600, so the
    // reload below lets the reader see the new mode.
    QCOMPARE(::chmod(QFile::encodeName(path_).constData(), mode_t(mode)), 0);
    settings::testing::reload();
    const QString message = refusal();
    if (named.isEmpty())
        QCOMPARE(message, QString("<accepted>"));
    else
        QVERIFY2(message.contains(path_) && message.contains(named), qPrintable(message));
}

// chown to another uid is permitted only to root; the content holds no secret, so ownership alone
// is what gets refused.
void TestSettings::refusesFileOfAnotherUser() {
    if (::geteuid() != 0)
        QSKIP("only root can give a file to another user");
    writeFile("[Database]\nDriver=FreeTDS\n");
    QCOMPARE(::chown(QFile::encodeName(path_).constData(), 65534, 65534), 0); // nobody
    const QString message = refusal();
    QVERIFY2(message.contains(path_) && message.contains("another user"), qPrintable(message));
}

void TestSettings::refusesFileThatCannotBeRead_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("named");
    // Mode write-only for the owner; root would read it anyway, which is why refusal() runs inside
    // WithoutDacOverride.
    QTest::newRow("no read permission") << "unreadable"
                                        << "cannot be read (Permission denied)";
    QTest::newRow("a folder") << "folder"
                              << "not a regular file";
    QTest::newRow("a FIFO") << "fifo"
                            << "not a regular file";
    QTest::newRow("a link to nothing") << "dangling"
                                       << "cannot be read";
    // A 2 MiB driver value makes the file larger than the reader accepts.
    QTest::newRow("larger than any settings file") << "huge"
                                                   << "larger than";
}

void TestSettings::refusesFileThatCannotBeRead() {
    QFETCH(QString, kind);
    QFETCH(QString, named);
    const QByteArray name = QFile::encodeName(path_);
    // Clears the path so mkpath, mkfifo and link can create their kinds there.
    QFile::remove(path_);
    if (kind == "unreadable")
        writeFile("[Database]\nDriver=FreeTDS\n", QFile::WriteOwner);
    else if (kind == "folder")
        QVERIFY(QDir().mkpath(path_));
    else if (kind == "fifo")
        QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    else if (kind == "dangling")
        QVERIFY(QFile::link(dir_.filePath("gone.ini"), path_));
    else
        writeFile("[Database]\nDriver=" + QByteArray(2 * 1024 * 1024, 'x') + "\n");

    QString message;
    {
        // The scope gives the capabilities back before any QVERIFY can end the test early.
        const WithoutDacOverride asOthers;
        message = refusal();
    }
    QVERIFY2(message.contains(path_) && message.contains(named), qPrintable(message));
    // Both removals run whatever the kind, so a folder, a link or a file at path_ is cleared for
    // later tests.
    QDir(path_).removeRecursively();
    QFile::remove(path_);
}

// The file is readable by others and holds secrets, so every accessor must throw, even for keys
// missing from it; defaults must not hide the refusal.
void TestSettings::refusedFileStopsEveryRead() {
    writeFile("[Passwords]\nkvbackupoperator=mine\n[Cipher]\nKey=" + QByteArray(64, '1') + "\n",
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const char* keys[] = {settings::keys::BackupOperatorPassword, settings::keys::ServicePassword,
                          settings::keys::CipherKey, settings::keys::CodePage, settings::keys::BrowserPort};
    for (const char* key : keys) {
        QVERIFY_THROWS_EXCEPTION(settings::Error, settings::value(key));
        QVERIFY_THROWS_EXCEPTION(settings::Error, settings::string(key));
        QVERIFY_THROWS_EXCEPTION(settings::Error, settings::integer(key));
    }
    QVERIFY_THROWS_EXCEPTION(settings::Error, codepage::name());
}

void TestSettings::missingNamedFileIsRefused() {
    QVERIFY(QFile::remove(path_));
    settings::testing::reload();
    const QString message = refusal();
    // The message names the path, says it does not exist and names KORVELLAN_SETTINGS, so the user
    // sees where the name came from.
    QVERIFY2(message.contains(path_) && message.contains("does not exist") &&
                 message.contains("KORVELLAN_SETTINGS"),
             qPrintable(message));
    // Neither is a file whose folder is missing.
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(dir_.filePath("no-such-folder/settings.ini")));
    settings::testing::reload();
    // The second refusal() call only provides the failure text.
    QVERIFY2(refusal().contains("does not exist"), qPrintable(refusal()));
    // The variable points back at path_ before writeFile, which writes there and then reloads.
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(path_));
    // Once the file is there, it is read.
    writeFile("[Passwords]\nsa=here\n");
    settings::check();
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("here"));
}

// %DIR% and %SERVER% are replaced in the test itself; output names what the program must not leave
// behind, and an empty output leaves only the common checks.
void TestSettings::programsRefuseMissingNamedFile_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("output"); // what the program would have made, relative to the test's folder
    QTest::newRow("KVBackupRestore, unattended backup")
        << KVBACKUPRESTORE_PATH << QStringList{"%DIR%/out/", "%SERVER%"} << "out";
    QTest::newRow("kvosql encode") << KVOSQL_PATH << QStringList{"encode", "%DIR%/plain.sql", "%DIR%/out.kvs"}
                                   << "out.kvs";
    QTest::newRow("kvosql execute") << KVOSQL_PATH << QStringList{"execute", "%DIR%/out.kvs"} << "";
}

// A user who names a settings file that is not there is told so; the program does nothing on the built-in
// defaults, and connects to no server.
void TestSettings::programsRefuseMissingNamedFile() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QTemporaryDir work;
    QVERIFY(work.isValid());
    // The "out" folder matters only to the backup row, so a failed mkpath fails no other row.
    QVERIFY(QDir().mkpath(work.filePath("out")) || output != "out");
    QFile plain(work.filePath("plain.sql"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    // "select 1\r\n" is 10 bytes and "GO\r\n" is 4, so 14 bytes were written.
    QVERIFY(plain.write("select 1\r\nGO\r\n") == 14);
    plain.close();
    // The server counts connections, and the program must make none.
    tdstest::TdsTestServer server;
    arguments.replaceInStrings("%DIR%", work.path()).replaceInStrings("%SERVER%", server.serverName());
    // This name is never created, so the settings file is missing for every row.
    const QString missing = work.filePath("settings.ini");

    // The program runs from the test's folder, so that a backup it should not make would write its log
    // there, not beside the build's program.
    const QString copy = work.filePath(QFileInfo(program).fileName());
    // The copy runs from the test's folder, where a stray log could be seen and then checked for.
    QVERIFY(QFile::copy(program, copy));
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Removing the display variables keeps the child from reaching a display through the test's
    // environment.
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    env.insert("KORVELLAN_SETTINGS", missing);
    process.setProcessEnvironment(env);
    process.start(copy, arguments);
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    // A normal exit with code 1 tells a refusal apart from a crash or from a success.
    QCOMPARE(process.exitCode(), 1);
    const QString message = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(message.contains(missing) && message.contains("does not exist"), qPrintable(message));
    QCOMPARE(server.connectionCount(), 0);
    if (output == "out")
        QCOMPARE(QDir(work.filePath("out")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
                 QStringList());
    else if (!output.isEmpty())
        QVERIFY(!QFile::exists(work.filePath(output)));
    // The program must not create the settings file it was told to read.
    QVERIFY(!QFile::exists(missing));
    QVERIFY(!QFile::exists(work.filePath("KVBackupRestore.log")));
}

// In each row the file is refused for its mode, and first is the earliest secret in file order,
// spelt as written in the file.
void TestSettings::refusalNamesFirstSecretInFileOrder_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("first");
    const QByteArray key = "Key=" + QByteArray(64, '0') + "\n";
    QTest::newRow("sa first") << QByteArray("[Passwords]\nsa=a\nmanager=b\noperator=c\nvq_service=d\n"
                                            "kvbackupoperator=e\n[Cipher]\n" +
                                            key)
                              << "Passwords/sa";
    QTest::newRow("script key first") << QByteArray("[Cipher]\n" + key +
                                                    "[Passwords]\nkvbackupoperator=e\nvq_service=d\n"
                                                    "operator=c\nmanager=b\nsa=a\n")
                                      << "Cipher/Key";
    // Driver is no secret, so it is passed over and the first password line is named.
    QTest::newRow("after a setting that is no secret")
        << QByteArray("[Database]\nDriver=FreeTDS\n[Passwords]\nvq_service=d\noperator=c\nsa=a\nmanager=b\n")
        << "Passwords/vq_service";
    QTest::newRow("as the administrator wrote it")
        << QByteArray("[PASSWORDS]\nOperator=c\nSA=a\nManager=b\n") << "PASSWORDS/Operator";
}

// Whichever way the program stores what it read, the message names the same setting on every run.
void TestSettings::refusalNamesFirstSecretInFileOrder() {
    QFETCH(QByteArray, content);
    QFETCH(QString, first);
    // Mode 0640 lets the group read the file, so every row is refused.
    writeFile(content, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    const QString message = refusal();
    // The parentheses pin the whole name, so a longer name holding it cannot match.
    QVERIFY2(message.contains(path_) && message.contains("(" + first + ")"), qPrintable(message));
}

// A running program goes on with the settings it accepted at its start: a file changed, made readable by
// others, given an unknown code page or removed meanwhile neither changes a value nor fails a later step.
void TestSettings::fileIsReadOncePerProcess() {
    writeFile("[Passwords]\nsa=one\n");
    settings::check();
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("one"));
    const QString codePage = codepage::name();
    // Does what writeFile does but without reloading, standing in for a change made by someone
    // else while the program runs.
    const auto replace = [this](const QByteArray& content, mode_t mode) {
        const QString next = path_ + ".next";
        QFile file(next);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(content), content.size());
        file.close();
        QCOMPARE(::chmod(QFile::encodeName(next).constData(), mode), 0);
        QCOMPARE(::rename(QFile::encodeName(next).constData(), QFile::encodeName(path_).constData()), 0);
    };
    replace("[Passwords]\nsa=two\n", 0600);
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("one"));
    // A file readable by others would be refused on a fresh read, yet the value held in memory
    // stays.
    replace("[Passwords]\nsa=three\n", 0644);
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("one"));
    // An unknown code page would fail a fresh check, yet the held settings still pass and the code
    // page stays the same.
    replace("[General]\nCodePage=no-such-code-page\n", 0600);
    settings::check();
    QCOMPARE(codepage::name(), codePage);
    QVERIFY(QFile::remove(path_));
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("one"));
    settings::check();
}

// check() validates the code page name, not only the file's syntax, and names the value, the key
// and the path.
void TestSettings::unknownCodePageIsFoundByCheck() {
    writeFile("[General]\nCodePage=no-such-code-page\n");
    try {
        settings::check();
        QFAIL("an unknown code page passed the check");
    } catch (const settings::Error& e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.contains("no-such-code-page") && message.contains(settings::keys::CodePage) &&
                     message.contains(path_),
                 qPrintable(message));
    }
    // The name "CP1251" must pass the check.
    writeFile("[General]\nCodePage=CP1251\n");
    settings::check();
}

// Each value holds characters that an INI reader could take as a separator, comment, escape, quote
// or section, and setValue must write them so they read back unchanged.
void TestSettings::writtenValuesReadBackIdentically_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("comma and semicolon") << "a,b;c";
    QTest::newRow("driver options") << "TDS_Version=7.2;Encryption=require";
    QTest::newRow("comment characters") << "#x ;y";
    QTest::newRow("backslashes") << "C:\\a\\\\b";
    QTest::newRow("Cyrillic") << "пароль";
    QTest::newRow("inner quotes") << "a\"b\"";
    QTest::newRow("brackets") << "[General]";
    QTest::newRow("empty") << "";
}

void TestSettings::writtenValuesReadBackIdentically() {
    QFETCH(QString, value);
    // The test writes no file itself; setValue writes to path_, and the same value goes to one
    // password key and one database key.
    settings::setValue(settings::keys::SaPassword, value);
    settings::setValue(settings::keys::OdbcDriverOptions, value);
    settings::check();
    QCOMPARE(settings::string(settings::keys::SaPassword), value);
    QCOMPARE(settings::string(settings::keys::OdbcDriverOptions), value);
}

// Expected: the value is replaced in place, a new key joins its section right after that section's
// last key and before the trailing comment and blank line, a new section is appended after a blank
// line, and the file's CR LF line ends are kept throughout.
void TestSettings::writeKeepsTheAdministratorsLines() {
    writeFile("; kept\r\n[Passwords]\r\nsa=old\r\n; also kept\r\n\r\n[General]\r\nCodePage=UTF-8\r\n");
    settings::setValue(settings::keys::SaPassword, "new");
    settings::setValue(settings::keys::ManagerPassword, "m");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    QFile file(path_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(),
             QByteArray("; kept\r\n[Passwords]\r\nsa=new\r\nmanager=m\r\n; also kept\r\n\r\n"
                        "[General]\r\nCodePage=UTF-8\r\n\r\n[Database]\r\nDriver=FreeTDS\r\n"));
    // No helper file named like "*.ini.*" may be left beside the settings file.
    QCOMPARE(QDir(dir_.path()).entryList({"*.ini.*"}, QDir::Files), QStringList());
}

void TestSettings::writtenFileIsPrivate() {
    settings::setValue(settings::keys::ManagerPassword, "m");
    // QFile reports the user bits alongside the owner bits for the file's owner, so these are
    // masked out; what remains must be exactly 0600.
    QCOMPARE(QFile::permissions(path_) & ~(QFile::ReadUser | QFile::WriteUser),
             QFile::ReadOwner | QFile::WriteOwner);
    // A replacement keeps the file's permissions: a password written into a file that others can read
    // makes the file refused, never silently private.
    writeFile("[Database]\nDriver=FreeTDS\n", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    // The replacement is readable by others, so adding a password throws and the mode stays as it
    // was.
    QVERIFY_THROWS_EXCEPTION(settings::Error, settings::setValue(settings::keys::SaPassword, "s"));
    QVERIFY(QFile::permissions(path_) & QFile::ReadOther);
    QVERIFY_THROWS_EXCEPTION(settings::Error, settings::check());
}

// Each value would read back differently: a line break would start a new line (here a Driver
// line), a CR is a line end, outer blanks are trimmed on reading, outer quotes are refused on
// reading, and a lone surrogate has no UTF-8 form.
void TestSettings::refusesValuesThatWouldReadBackDifferently_data() {
    QTest::addColumn<QString>("value");
    QTest::newRow("line break") << "a\nDriver=/tmp/evil.so";
    QTest::newRow("carriage return") << "a\rb";
    QTest::newRow("leading blank") << " a";
    QTest::newRow("trailing tab") << "a\t";
    QTest::newRow("enclosing quotes") << "\"a\"";
    QTest::newRow("lone surrogate") << QString(QChar(0xD800));
}

void TestSettings::refusesValuesThatWouldReadBackDifferently() {
    QFETCH(QString, value);
    writeFile("[Passwords]\nsa=old\n");
    // The file must stay byte for byte as it was.
    QVERIFY_THROWS_EXCEPTION(settings::Error, settings::setValue(settings::keys::SaPassword, value));
    QFile file(path_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("[Passwords]\nsa=old\n"));
}

void TestSettings::refusedFileIsNotOverwritten() {
    const QByteArray content = "[Database]\nDriver=FreeTDS\n";
    // A group-writable file breaks the go-w rule, so the writer refuses it rather than overwriting
    // it.
    writeFile(content, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteGroup);
    QVERIFY_THROWS_EXCEPTION(settings::Error, settings::setValue(settings::keys::SaPassword, "x"));
    QFile file(path_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
}

void TestSettings::failedWriteLeavesTheFileWhole() {
    const QByteArray content = "[Passwords]\nsa=old\n";
    writeFile(content);
    // A file size limit makes the write come up short, as a full disk does.
    struct rlimit saved {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // A value of 100000 characters cannot fit under 4096 bytes, so the write fails partway.
    small.rlim_cur = 4096;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    bool threw = false;
    try {
        settings::setValue(settings::keys::OdbcDriverOptions, QString(100000, 'o'));
    } catch (const settings::Error&) {
        threw = true;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    QVERIFY(threw);
    QFile file(path_);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QCOMPARE(QDir(dir_.path()).entryList({"*.ini.*"}, QDir::Files), QStringList());
    // The setting held in memory still has the old content.
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("old"));
}

// Each row gives a code page, a text and the bytes the text must encode to.
void TestSettings::codePageRoundTrip_data() {
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("windows-1251") << "windows-1251" << QString("Ошибка")
                                  << QByteArray("\xce\xf8\xe8\xe1\xea\xe0");
    QTest::newRow("utf-8") << "UTF-8" << QString("Ошибка") << QString("Ошибка").toUtf8();
    QTest::newRow("unmappable becomes ?") << "windows-1251" << QString("a€ü") << QByteArray("a\x88?");
}

// setValue changes the code page in use at once, with no reload.
void TestSettings::codePageRoundTrip() {
    QFETCH(QString, codePage);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    settings::setValue(settings::keys::CodePage, codePage);
    QCOMPARE(codepage::fromUnicode(text), bytes);
    // Text holding U+00FC is skipped here, since it was encoded as '?' and cannot be decoded back
    // to itself.
    if (!text.contains(QChar(0xFC)))
        QCOMPARE(codepage::toUnicode(bytes), text);
}

// With an explicit code page name, an unknown name throws std::runtime_error.
void TestSettings::unknownCodePageIsAnError() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, codepage::fromUnicode("x", "no-such-code-page"));
}

// The environment's locale is taken once as the program starts; a later change of the environment (or of the
// process's locale by another thread) does not change the code page of a conversion.
void TestSettings::localeCharsetIsTheOneOfTheStart() {
    // newlocale with "" reads the LC_* variables as they are now, which gives the character set
    // the program saw at its start.
    const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
    QVERIFY(locale != locale_t(nullptr));
    const QString atStart = QString::fromLatin1(nl_langinfo_l(CODESET, locale));
    freelocale(locale);
    const QByteArray saved = qgetenv("LC_ALL");
    // Picks a locale whose character set differs from the one at start: "C" when it was UTF-8,
    // otherwise "C.UTF-8".
    qputenv("LC_ALL", atStart == "UTF-8" ? "C" : "C.UTF-8");
    const QString name = codepage::name();
    // LC_ALL is put back before comparing, so a failure does not leave the change for later tests.
    qputenv("LC_ALL", saved);
    // ASCII, the character set of a C or POSIX locale, holds none of the programs' Russian: UTF-8 stands in.
    QCOMPARE(name, atStart == "ANSI_X3.4-1968" ? QString("UTF-8") : atStart);
}

// Runs the tests with a core application only, with no GUI.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
