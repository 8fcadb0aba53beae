/*
 * Tests a registry layer that keeps each root key's hive as a registry-editor text file on disk,
 * together with the parser and formatter for that file format. Before each test, init() makes a
 * fresh temporary directory and points the settings for both hive folders into it, so hiveFilePath
 * and every Registry object resolve there. Tests write through Registry objects, then inspect the
 * hive bytes directly or reparse them with parseRegFile and compare the result with sameTree or
 * formatRegFile. main also serves as a helper program: given "open-hive", "write-values",
 * "write-limited" or "write-killed" arguments, it runs one helper routine and exits. This lets
 * tests start competing or resource-limited writers from the same binary.
 */
#include "../../support/HelperProcess.h"
#include "../../support/OtherUser.h"
#include "../../support/Umask.h"
#include "RegFile.h"
#include "Registry.h"
#include "Settings.h"
#include "SettingsWriter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace registry;

namespace {

// An unopenable file gives an empty array rather than an error, so a caller learns of it only
// through its own comparison of the contents.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QVERIFY returns only from this helper, not from the calling test: on failure the test goes on
// with the failure recorded.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Copies the string's UTF-16 code units as raw bytes, two per unit and with no terminating NUL; on
// a little-endian host "ab" gives 61 00 62 00.
QByteArray utf16le(const QString& text) {
    return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
}

// Keys, values, types and data equal, in stored order; names compared with their stored letter case.
bool sameTree(const Key& a, const Key& b, QString& difference) {
    // QString comparison is case-sensitive, so names that differ only in letter case count as a
    // difference here.
    if (a.name != b.name || a.values.size() != b.values.size() || a.subkeys.size() != b.subkeys.size()) {
        difference = QStringLiteral("key %1 / %2").arg(a.name, b.name);
        return false;
    }
    // Values are paired by position, so the same values in another order also count as a
    // difference.
    for (qsizetype i = 0; i < a.values.size(); ++i) {
        const Value& x = a.values[i];
        const Value& y = b.values[i];
        if (x.name != y.name || x.type != y.type || x.data != y.data) {
            difference = QStringLiteral("value %1 of %2").arg(x.name, a.name);
            return false;
        }
    }
    // Depth-first; the first mismatch found stops the walk and is left in difference.
    for (size_t i = 0; i < a.subkeys.size(); ++i)
        if (!sameTree(a.subkeys[i], b.subkeys[i], difference))
            return false;
    return true;
}

// The test program started again as one of several writer processes: "write-values <writer> <count>" sets
// the values "w<writer>_<n>" of HKEY_LOCAL_MACHINE\SOFTWARE\Race to "1", one change at a time.
int writeValues(int writer, int count) {
    // Any Error from the registry calls becomes exit code 1 with its message on standard error,
    // which runWriters sees as a failed writer.
    try {
        Registry reg(RootKey::LocalMachine);
        // false means the key is not created; the calling test installs a hive that already holds
        // SOFTWARE\Race.
        if (!reg.openKey(QStringLiteral("\\SOFTWARE\\Race"), false)) {
            std::fprintf(stderr, "%s\n", qPrintable(reg.errorString()));
            return 1;
        }
        for (int n = 0; n < count; ++n) {
            reg.writeString(QStringLiteral("w%1_%2").arg(writer).arg(n), QStringLiteral("1"));
            // A flush after every write makes each value its own change, so the writer processes
            // interleave as often as possible.
            reg.flush();
        }
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

// "write-limited <bytes>" and "write-killed <bytes>": one write to HKEY_LOCAL_MACHINE\SOFTWARE with no file
// allowed to grow beyond the given size, as on a nearly full disk. The limited writer is told of the short
// write: it prints the error and ends with 0 when the write is refused, 1 when it reports success. The killed
// writer is ended by the system at that point, between writing its new file and renaming it over the hive.
int writeLimited(rlim_t bytes, bool killed) {
    // The killed variant is expected to die from SIGXFSZ once the file limit is reached, so core
    // dumps are turned off; the limited variant ignores SIGXFSZ, and the write that crosses the
    // limit then fails with EFBIG instead of ending the process.
    if (killed)
        ::prctl(PR_SET_DUMPABLE, 0); // no core file
    else
        std::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both set. A failure here exits with 2, which the caller tells apart
    // from the 0 and 1 of the real outcome.
    const rlimit limit{bytes, bytes};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
    }
    try {
        Registry reg(RootKey::LocalMachine);
        if (!reg.openKey(QStringLiteral("\\SOFTWARE"), false)) {
            std::fprintf(stderr, "%s\n", qPrintable(reg.errorString()));
            return 2;
        }
        // 2000 characters take 4000 bytes in the UTF-16 file, so with a limit of the hive's size
        // plus 1000 bytes the rewritten hive cannot fit.
        reg.writeString(QStringLiteral("Added"), QString(2000, QLatin1Char('x')));
        // closeKey is where the pending value is written to the hive, so the limit is hit here.
        reg.closeKey();
    } catch (const Error& e) {
        // The message goes to standard output, where the parent looks for the system's text for
        // EFBIG; exit code 0 reports the expected refusal.
        std::printf("%s\n", e.message().toUtf8().constData());
        return 0;
    }
    // Reaching this point means the write was reported as successful despite the limit; the parent
    // treats exit code 1 as a failure.
    return 1;
}

// "open-hive <root>": opens HKEY_CURRENT_USER ("user") or HKEY_LOCAL_MACHINE ("machine") for reading and
// prints why it could not; 0 when the hive was refused, 1 when it was read.
int openHive(const char* root) {
    // Runs before anything touches the hive, so the bound covers the whole read.
    helpertest::boundMemory();
    // Any argument other than "user" selects the local machine.
    Registry reg(std::strcmp(root, "user") == 0 ? RootKey::CurrentUser : RootKey::LocalMachine);
    // Opening the root path "\" needs the whole hive read, so any refusal of the file shows up
    // here.
    if (reg.openKeyReadOnly(QStringLiteral("\\")))
        return 1;
    // The parent tests match this "refused: " line word for word.
    std::printf("refused: %s\n", reg.errorString().toUtf8().constData());
    return 0;
}

// One change as the programs make it: HKEY_LOCAL_MACHINE\SOFTWARE's value `name` set to 1. "done", or why
// not.
QByteArray writeOne(const QString& name) {
    // Used both in the test process and in children run under other users; open failures come back
    // through errorString, while write and close failures come back as thrown Errors. Callers
    // compare the result with "done" exactly.
    Registry reg(RootKey::LocalMachine);
    if (!reg.openKey(QStringLiteral("\\SOFTWARE"), false))
        return reg.errorString().toUtf8();
    try {
        reg.writeInteger(name, 1);
        reg.closeKey();
    } catch (const Error& e) {
        return e.message().toUtf8();
    }
    return "done";
}

// lchown changes a link itself rather than its target. chmod runs second, so the mode given is the
// final one even where changing the owner clears mode bits. If lchown fails, chmod is not
// attempted.
bool giveTo(const QString& path, uid_t uid, gid_t gid, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    return ::lchown(name.constData(), uid, gid) == 0 && ::chmod(name.constData(), mode) == 0;
}

// The permissions in octal, as chmod takes them.
QString modeOf(const QString& path) {
    // lstat does not follow links, so a link reports its own mode. The 07777 mask keeps the
    // permission, setuid, setgid and sticky bits and drops the file type: a regular file with mode
    // 0100644 gives "644". Any failure of lstat reads as "missing".
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QString::number(st.st_mode & 07777, 8);
}

} // namespace

// Qt Test fixture: each private slot is a test function, a slot ending in _data supplies the rows
// for the slot of the same name, and init() runs before each test function.
class TestRegistry : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;

    // Only a path; the folder exists once installHive or the registry creates it.
    QString folder(RootKey root) const {
        return dir_->filePath(root == RootKey::CurrentUser ? QStringLiteral("user")
                                                           : QStringLiteral("machine"));
    }
    // Changes the setting that hiveFilePath and Registry objects use, so Registry objects made
    // afterwards go to the new folder; valueTypesRoundTrip relies on this to read a copy.
    void useFolder(RootKey root, const QString& path) {
        settings::setValue(root == RootKey::CurrentUser ? settings::keys::CurrentUserRegistryFolder
                                                        : settings::keys::LocalMachineRegistryFolder,
                           path);
    }
    // Runs writer processes ("write-values"), one for each environment, at the same time, and checks that
    // each ends with 0.
    void runWriters(const QList<QProcessEnvironment>& environments, int count) {
        // QProcess is a QObject and cannot be copied, so the processes are held through pointers.
        std::vector<std::unique_ptr<QProcess>> writers;
        // Every writer is started before any is waited for, so they run at the same time. Each
        // writer's index is its "writer" argument, so no two write the same value names.
        for (int w = 0; w < environments.size(); ++w) {
            writers.push_back(std::make_unique<QProcess>());
            writers.back()->setProcessEnvironment(environments[w]);
            // The child's standard error, where writeValues prints its failures, reaches this
            // process's error output; standard output stays captured.
            writers.back()->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // Starts this same binary again; main sends "write-values" to writeValues instead of
            // running the tests.
            writers.back()->start(QCoreApplication::applicationFilePath(),
                                  {"write-values", QString::number(w), QString::number(count)});
        }
        for (auto& writer : writers) {
            // Each writer gets 120 seconds. A failed check returns only from runWriters, which is
            // why its callers test currentTestFailed afterwards.
            QVERIFY(writer->waitForFinished(120000));
            QCOMPARE(writer->exitStatus(), QProcess::NormalExit);
            QCOMPARE(writer->exitCode(), 0);
        }
    }
    // Puts a fixture in place as the hive of a root key.
    void installHive(RootKey root, const QByteArray& bytes) {
        // The folder may not exist yet in a fresh temporary directory, and writeAll cannot create
        // it.
        QDir().mkpath(folder(root));
        writeAll(hiveFilePath(root), bytes);
    }

private slots:
    // Replacing dir_ deletes the previous test's temporary directory and everything in it, so no
    // hive carries over between test functions or data rows.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        useFolder(RootKey::CurrentUser, folder(RootKey::CurrentUser));
        useFolder(RootKey::LocalMachine, folder(RootKey::LocalMachine));
    }

    // The hive of each root is named after the root key, with ".reg", inside the folder named by
    // the settings.
    void hiveFilesFollowTheSettings() {
        QCOMPARE(hiveFilePath(RootKey::CurrentUser), folder(RootKey::CurrentUser) + "/HKEY_CURRENT_USER.reg");
        QCOMPARE(hiveFilePath(RootKey::LocalMachine),
                 folder(RootKey::LocalMachine) + "/HKEY_LOCAL_MACHINE.reg");
    }

    // The same registry export in two encodings; both rows run the same checks.
    void regeditExportReads_data() {
        QTest::addColumn<QString>("fixture");
        QTest::newRow("UTF-16LE with byte-order mark") << QFINDTESTDATA("data/regedit-export.reg");
        QTest::newRow("UTF-8") << QFINDTESTDATA("data/regedit-export-utf8.reg");
    }
    void regeditExportReads() {
        QFETCH(QString, fixture);
        // The default-constructed Registry below reads this current-user hive, so that is the
        // default root.
        installHive(RootKey::CurrentUser, readAll(fixture));
        Registry reg;
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\Software\\Korvellan3")));
        QCOMPARE(reg.readString("Logon_server1"), QStringLiteral("(LOCAL)"));
        QCOMPARE(reg.readString("Logon_server2"), QStringLiteral("HOST\\KVINST"));
        QCOMPARE(reg.readString("Quoted"), QStringLiteral("say \"hi\""));
        QCOMPARE(reg.readString("Сервер"), QStringLiteral("Сервер №1"));
        // A string's size counts its UTF-8 bytes plus a terminator: six Cyrillic letters take 12
        // bytes, the space 1, "№" 3 and "1" 1, so 17 + 1 = 18.
        QCOMPARE(reg.dataSize("Сервер"), int(QStringLiteral("Сервер №1").toUtf8().size()) + 1);
        // An empty name stands for the key's default value, "@" in the file.
        QCOMPARE(reg.readString(QString()), QStringLiteral("default text"));
        QCOMPARE(reg.readInteger("Port"), 1433);
        // A dword of ffffffff reads back as the signed -1.
        QCOMPARE(reg.readInteger("Negative"), -1);
        QCOMPARE(reg.dataType("Path"), std::optional<ValueType>(RegExpandSz));
        QCOMPARE(reg.readString("Path"), QStringLiteral("%TEMP%\\kv"));
        QCOMPARE(reg.dataType("Protocols"), std::optional<ValueType>(RegMultiSz));
        // Multi-string data is handed out as UTF-8, each string ending in a NUL and the list
        // ending in an extra NUL, not as the UTF-16 stored in the file.
        QCOMPARE(reg.readBinaryData("Protocols"),
                 QByteArray("tcp\0np\0", 7) + QStringLiteral("Сеть").toUtf8() + QByteArray("\0\0", 2));
        QByteArray blob;
        // The bytes 0 to 39 in order.
        for (char c = 0; c < 40; ++c)
            blob.append(c);
        QCOMPARE(reg.readBinaryData("Blob"), blob);
        QCOMPARE(reg.dataSize("Empty"), 0);
        QCOMPARE(reg.dataType("None"), std::optional<ValueType>(RegNone));
        QCOMPARE(reg.readBinaryData("None"), QByteArray("ab"));
        QCOMPARE(reg.dataType("Quad"), std::optional<ValueType>(RegQword));
        QCOMPARE(reg.readBinaryData("Quad"), QByteArray("\1\2\3\4\5\6\7\x08"));
        // readString stops at the first NUL, while dataSize counts the whole stored string.
        QCOMPARE(reg.readString("Embedded"), QStringLiteral("ab"));
        QCOMPARE(reg.dataSize("Embedded"), 6);
        // Subkeys come back in file order, not sorted.
        QCOMPARE(reg.keyNames(), QStringList({"Zeta", "alpha", "Mid"}));
    }

    // A hive read from an exported file and written again holds the same keys and values.
    void rewrittenExportKeepsEverything() {
        // The UTF-16 export is taken as the starting hive for current user.
        const QByteArray exported = readAll(QFINDTESTDATA("data/regedit-export.reg"));
        installHive(RootKey::CurrentUser, exported);
        {
            // Opening a key that does not exist with create set changes the hive, so this object's
            // end writes the file again.
            Registry reg;
            QVERIFY(reg.openKey(QStringLiteral("\\Software\\Korvellan3\\New"), true));
        }
        // The expected tree is the parsed original with the one new key added after the existing
        // subkeys of its parent, where new keys are placed.
        Key before = parseRegFile(exported, "HKEY_CURRENT_USER");
        before.subkey("Software")->subkey("Korvellan3")->subkeys.push_back(Key{"New", {}, {}});
        const QByteArray written = readAll(hiveFilePath(RootKey::CurrentUser));
        QString difference;
        QVERIFY2(sameTree(before, parseRegFile(written, "HKEY_CURRENT_USER"), difference),
                 qPrintable(difference));
        // Parsing the written file and formatting it again must give the same bytes: the written
        // form is a fixed point of the two.
        QCOMPARE(formatRegFile(parseRegFile(written, "HKEY_CURRENT_USER")), written);
    }

    void writtenFileIsARegeditFile() {
        {
            Registry reg;
            QVERIFY(reg.openKey(QStringLiteral("\\Software\\Korvellan3"), true));
            // These four values are written together when reg goes out of scope.
            reg.writeString("Logon_server1", "(LOCAL)");
            reg.writeInteger("Port", 1433);
            reg.writeData("List", RegMultiSz, QByteArray("tcp\0np\0\0", 8));
            reg.writeString(QString(), "C:\\\"x\"");
        }
        // Every ancestor key gets its own section, lines end in CR LF, 1433 is 0x599, the
        // multi-string is UTF-16LE in hex(7), and the default value's C:\"x" is written with its
        // backslash and quotes escaped.
        const QString expected =
            QStringLiteral("Windows Registry Editor Version 5.00\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER]\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER\\Software]\r\n"
                           "\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Korvellan3]\r\n"
                           "\"Logon_server1\"=\"(LOCAL)\"\r\n"
                           "\"Port\"=dword:00000599\r\n"
                           "\"List\"=hex(7):74,00,63,00,70,00,00,00,6e,00,70,00,00,00,00,00\r\n"
                           "@=\"C:\\\\\\\"x\\\"\"\r\n"
                           "\r\n");
        // FF FE is the UTF-16LE byte-order mark that the file starts with.
        QCOMPARE(readAll(hiveFilePath(RootKey::CurrentUser)), QByteArray("\xFF\xFE") + utf16le(expected));
    }

    void longHexDataIsWrapped() {
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), true));
            // 100 bytes of 0x5a, written as hex that needs more than one line.
            reg.writeBinaryData("Blob", QByteArray(100, '\x5a'));
        }
        // Skips the two bytes of the byte-order mark.
        const QString text = QString::fromUtf16(
            reinterpret_cast<const char16_t*>(readAll(hiveFilePath(RootKey::LocalMachine)).constData() + 2));
        const QStringList lines = text.split(QStringLiteral("\r\n"));
        const qsizetype first = lines.indexOf(QRegularExpression(QStringLiteral("^\"Blob\"=hex:.*")));
        QVERIFY(first > 0);
        // Hex lines are 78 characters long: 11 for "Blob"=hex:, 22 bytes of three characters each,
        // and the continuation backslash.
        QCOMPARE(lines[first].size(), 78);
        QVERIFY(lines[first].endsWith(QStringLiteral("5a,\\")));
        QVERIFY(lines[first + 1].startsWith(QStringLiteral("  5a,")));
        // A continuation line has two spaces of indent, then 25 bytes and a backslash: 2 + 75 + 1
        // = 78.
        QCOMPARE(lines[first + 1].size(), 78);
    }

    // Every value type written through the registry object reads back the same from a copy of the file.
    void valueTypesRoundTrip_data() {
        // kind selects the write method; text is used for strings, data for everything else; type
        // and size are what dataType and dataSize must report afterwards.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<uint>("type");
        QTest::addColumn<int>("size");

        const QByteArray none;
        // 28 characters plus the terminator give 29: a string's size is its UTF-8 length plus one.
        QTest::newRow("string") << "Name"
                                << "string"
                                << "C:\\Program Files\\\"Korvellan\"" << none << uint(RegSz) << 29;
        // Six Cyrillic letters take 12 UTF-8 bytes, plus the terminator 13.
        QTest::newRow("Cyrillic string") << "Сервер"
                                         << "string"
                                         << "Сервер" << none << uint(RegSz) << 13;
        QTest::newRow("empty string") << "Empty"
                                      << "string"
                                      << "" << none << uint(RegSz) << 1;
        // Five characters plus the terminator give 6; only "ab" reads back, since reading stops at
        // the NUL.
        QTest::newRow("string with a NUL")
            << "Nul"
            << "string" << QStringLiteral("ab") + QChar(0) + "cd" << none << uint(RegSz) << 6;
        QTest::newRow("string with a line break") << "Lines"
                                                  << "string"
                                                  << "one\r\ntwo" << none << uint(RegSz) << 9;
        QTest::newRow("expand string") << "Path"
                                       << "expand"
                                       << "%TEMP%\\kv" << none << uint(RegExpandSz) << 10;
        QTest::newRow("default value") << ""
                                       << "string"
                                       << "default" << none << uint(RegSz) << 8;
        QTest::newRow("name with quote and backslash") << "a\"b\\c"
                                                       << "string"
                                                       << "x" << none << uint(RegSz) << 2;
        // For dword rows the data column holds decimal text, turned into the number with toInt.
        QTest::newRow("dword") << "Port"
                               << "dword"
                               << "" << QByteArray("1433") << uint(RegDword) << 4;
        QTest::newRow("negative dword") << "Minus"
                                        << "dword"
                                        << "" << QByteArray("-2") << uint(RegDword) << 4;
        // Multi-string data is given in UTF-8, and its size is that byte count.
        QTest::newRow("multi-string") << "List"
                                      << "data"
                                      << "" << QByteArray("tcp\0np\0\0", 8) << uint(RegMultiSz) << 8;
        // "Сеть" is 8 UTF-8 bytes, plus two NULs gives 10.
        QTest::newRow("Cyrillic multi-string")
            << "List"
            << "data"
            << "" << QStringLiteral("Сеть").toUtf8() + QByteArray("\0\0", 2) << uint(RegMultiSz) << 10;
        QTest::newRow("empty multi-string") << "List"
                                            << "data"
                                            << "" << QByteArray(1, '\0') << uint(RegMultiSz) << 1;
        QByteArray bytes;
        // char(i * 7) wraps around, giving 300 varied bytes that span several hex lines.
        for (int i = 0; i < 300; ++i)
            bytes.append(char(i * 7));
        QTest::newRow("binary") << "Blob"
                                << "binary"
                                << "" << bytes << uint(RegBinary) << 300;
        QTest::newRow("empty binary") << "Blob"
                                      << "binary"
                                      << "" << QByteArray() << uint(RegBinary) << 0;
        // REG_NONE data starting with a NUL byte must still keep both bytes.
        QTest::newRow("REG_NONE") << "None"
                                  << "data"
                                  << "" << QByteArray("\0x", 2) << uint(RegNone) << 2;
        QTest::newRow("REG_QWORD") << "Quad"
                                   << "data"
                                   << "" << QByteArray("\1\2\3\4\5\6\7\x08") << uint(RegQword) << 8;
    }
    void valueTypesRoundTrip() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QByteArray, data);
        QFETCH(uint, type);
        QFETCH(int, size);
        {
            // The scope's end destroys reg, which writes the value to the hive.
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE\\Test"), true));
            // kind chooses which of the registry's write methods the row goes through.
            if (kind == "string")
                reg.writeString(name, text);
            else if (kind == "expand")
                reg.writeExpandString(name, text);
            else if (kind == "dword")
                reg.writeInteger(name, data.toInt());
            else if (kind == "binary")
                reg.writeBinaryData(name, data);
            else
                reg.writeData(name, type, data);
        }
        // A fresh copy of the file in another folder is read without anything kept in memory.
        const QByteArray written = readAll(hiveFilePath(RootKey::LocalMachine));
        // Another object reading the switched folder has to parse the copy, so a value kept only
        // in memory cannot pass the checks.
        const QString copy = dir_->filePath("copy");
        QDir().mkpath(copy);
        writeAll(copy + "/HKEY_LOCAL_MACHINE.reg", written);
        useFolder(RootKey::LocalMachine, copy);

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE\\Test")));
        QVERIFY(reg.valueExists(name));
        QCOMPARE(reg.dataType(name), std::optional<ValueType>(type));
        QCOMPARE(reg.dataSize(name), size);
        if (kind == "string" || kind == "expand") {
            // The expected text is cut at the first NUL, as reading strings does.
            const qsizetype nul = text.indexOf(QChar(0));
            QCOMPARE(reg.readString(name), nul < 0 ? text : text.left(nul));
        } else if (kind == "dword") {
            QCOMPARE(reg.readInteger(name), data.toInt());
        } else {
            QCOMPARE(reg.readBinaryData(name), data);
        }
        // Formatting the parsed file again must reproduce it byte for byte.
        QCOMPARE(formatRegFile(parseRegFile(written, "HKEY_LOCAL_MACHINE")), written);
    }

    void readsRefuseOtherTypes() {
        // LF line ends and no byte-order mark: the file is read as UTF-8.
        installHive(RootKey::LocalMachine, "Windows Registry Editor Version 5.00\n\n"
                                           "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n"
                                           "\"Text\"=\"1433\"\n"
                                           "\"Number\"=dword:00000001\n"
                                           "\"Expand\"=hex(2):41,00,00,00\n"
                                           "\"Multi\"=hex(7):41,00,00,00,00,00\n"
                                           "\"Short\"=hex(4):01,00\n");
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        // Each read method throws for types it does not handle: strings for dwords and
        // multi-strings, integers for text, for a missing value and for a dword only two bytes
        // long, binary data for all three text-like and dword types.
        QVERIFY_THROWS_EXCEPTION(Error, reg.readString("Number"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readString("Multi"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readInteger("Text"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readInteger("Missing"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readInteger("Short"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readBinaryData("Text"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readBinaryData("Expand"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.readBinaryData("Number"));
        // A missing value reads as an empty string or empty data rather than throwing, with size
        // -1 and no type.
        QCOMPARE(reg.readString("Missing"), QString());
        QCOMPARE(reg.readString("Expand"), QStringLiteral("A"));
        QCOMPARE(reg.readBinaryData("Missing"), QByteArray());
        QCOMPARE(reg.dataSize("Missing"), -1);
        QVERIFY(!reg.dataType("Missing"));
        QVERIFY(!reg.valueExists("Missing"));
    }

    void keysAndNames() {
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server]\n"
                    "\"InstalledInstances\"=hex(7):00,00\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\MSSQL.2]\n"
                    "@=\"SQLEXPRESS\"\n\n"
                    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\80]\n");
        Registry reg(RootKey::LocalMachine);
        // A failed open explains itself in errorString.
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE\\Missing"), false));
        QVERIFY(!reg.errorString().isEmpty());
        // Key names are matched with letter case ignored, and so are value names below.
        QVERIFY(reg.openKey(QStringLiteral("\\software\\MICROSOFT\\microsoft sql server"), false));
        QVERIFY(reg.valueExists("installedinstances"));
        QCOMPARE(reg.keyNames(), QStringList({"MSSQL.2", "80"}));
        // A path without the leading backslash is relative to the open key.
        QVERIFY(reg.openKey(QStringLiteral("mssql.2"), false));
        QCOMPARE(reg.readString(QString()), QStringLiteral("SQLEXPRESS"));
        // The lower-case-insensitive match is only within MSSQL.2, which has no such value yet, so
        // the value is added with this spelling.
        reg.writeString("installedINSTANCES", "x"); // a new value of this key
        reg.writeString("Edition", "Express");
        // Matches "Edition" and replaces its data; the stored name keeps the first spelling.
        reg.writeString("EDITION", "Standard");
        // A failed open leaves the open key as it was.
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE\\Missing"), false));
        QCOMPARE(reg.readString("edition"), QStringLiteral("Standard"));

        // Opening another key also writes MSSQL.2's pending values, which is why the file parsed
        // below holds them. The new keys are added after the existing subkeys.
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE\\Microsoft\\Microsoft SQL Server\\New\\Deep"), true));
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE\\Microsoft\\Microsoft SQL Server"), false));
        QCOMPARE(reg.keyNames(), QStringList({"MSSQL.2", "80", "New"}));

        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        const Key* instance =
            tree.subkey("SOFTWARE")->subkey("Microsoft")->subkey("Microsoft SQL Server")->subkey("MSSQL.2");
        // The default value, installedINSTANCES and Edition: three values, with Edition last.
        QCOMPARE(instance->values.size(), 3);
        QCOMPARE(instance->values[2].name, QStringLiteral("Edition")); // the stored letter case stays
        // With no key open, reads and writes throw.
        reg.closeKey();
        QVERIFY_THROWS_EXCEPTION(Error, reg.readString("x"));
        QVERIFY_THROWS_EXCEPTION(Error, reg.writeString("x", "y"));
    }

    void readOnlyKeyRefusesWrites() {
        installHive(RootKey::CurrentUser,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software]\n");
        Registry reg;
        // A read-only open never creates keys, so a missing key fails.
        QVERIFY(!reg.openKeyReadOnly(QStringLiteral("\\Software\\Korvellan3")));
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\Software")));
        // Writing through a read-only key throws and leaves nothing behind, even in memory.
        QVERIFY_THROWS_EXCEPTION(Error, reg.writeString("x", "y"));
        QVERIFY(!reg.valueExists("x"));
    }

    void deletionEntries() {
        // The deletion section for A\B removes it with its subkey C; "gone"=- removes Gone despite
        // the other letter case; A\D is untouched.
        installHive(RootKey::LocalMachine, "Windows Registry Editor Version 5.00\n\n"
                                           "[HKEY_LOCAL_MACHINE\\A]\n\"Keep\"=\"1\"\n\"Gone\"=\"2\"\n\n"
                                           "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\n"
                                           "[HKEY_LOCAL_MACHINE\\A\\D]\n\n"
                                           "[-HKEY_LOCAL_MACHINE\\A\\B]\n\n"
                                           "[HKEY_LOCAL_MACHINE\\A]\n\"gone\"=-\n");
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\A")));
        QCOMPARE(reg.keyNames(), QStringList({"D"}));
        QVERIFY(reg.valueExists("Keep"));
        QVERIFY(!reg.valueExists("Gone"));
    }

    // A hive of many values in one key, or many subkeys of one key, reads back whole: every entry in stored
    // order and letter case. Names that differ in letter case only are one entry, which keeps the first one's
    // place and letter case and takes the last one's data. A write keeps all of it.
    void manyEntriesReadBackExactly_data() {
        QTest::addColumn<bool>("subkeys");
        QTest::newRow("values in one key") << false;
        QTest::newRow("subkeys of one key") << true;
    }

    void manyEntriesReadBackExactly() {
        QFETCH(bool, subkeys);
        // Ten thousand entries.
        constexpr int Count = 10000;
        const QString key = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Many");
        QString text = "Windows Registry Editor Version 5.00\r\n\r\n[" + key + "]\r\n\r\n";
        QStringList names;
        // Adds either one value line under a repeated header of the key, or a new subkey section
        // holding a "Data" value.
        const auto entry = [&](const QString& name, const QString& data) {
            text += subkeys ? "[" + key + "\\" + name + "]\r\n\"Data\"=\"" + data + "\"\r\n\r\n"
                            : "[" + key + "]\r\n\"" + name + "\"=\"" + data + "\"\r\n";
        };
        for (int n = 0; n < Count; ++n) {
            // Mixed letter case, in an order that no sorting gives back.
            names.append(QStringLiteral("%1ntry%2").arg(n % 3 ? "e" : "E").arg((n * 7919) % Count));
            entry(names.last(), QString::number(n));
        }
        // Every hundredth name comes again in capitals with the data "again", which must merge
        // into the first entry.
        for (int n = 0; n < Count; n += 100)
            entry(names[n].toUpper(), QStringLiteral("again"));
        installHive(RootKey::LocalMachine, "\xFF\xFE" + utf16le(text));

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly("\\SOFTWARE\\Many"));
        // In value mode the value is read through reg; in subkey mode the subkey is opened through
        // a separate object, each time with a lower-case name.
        const auto data = [&](int n) {
            Registry at(RootKey::LocalMachine);
            if (!subkeys)
                return reg.readString(names[n].toLower());
            return at.openKeyReadOnly("\\SOFTWARE\\Many\\" + names[n].toLower()) ? at.readString("Data")
                                                                                 : QStringLiteral("missing");
        };
        // Every 37th entry is checked; those with n divisible by 100 were given "again".
        for (int n = 0; n < Count; n += 37)
            QCOMPARE(data(n), n % 100 ? QString::number(n) : QStringLiteral("again"));
        // Subkeys keep the first spelling and position, so the list equals names exactly.
        if (subkeys)
            QCOMPARE(reg.keyNames(), names);

        // Reopened for writing so that the added value rewrites the whole hive.
        QVERIFY(reg.openKey("\\SOFTWARE\\Many", false));
        reg.writeString("Added", "last");
        reg.flush();
        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        const Key* many = tree.subkey("SOFTWARE")->subkey("Many");
        QStringList stored;
        if (subkeys) {
            for (const Key& sub : many->subkeys)
                stored.append(sub.name);
            // In subkey mode Many itself holds only the value written just above.
            QCOMPARE(many->values.size(), 1);
        } else {
            for (const Value& value : many->values)
                stored.append(value.name);
            // In value mode the written value is last, after all the original ones.
            QCOMPARE(stored.takeLast(), QStringLiteral("Added"));
            QCOMPARE(many->subkeys.size(), size_t(0));
        }
        // After a rewrite every entry still has its first spelling and its original position.
        QCOMPARE(stored, names);
    }

    // Deletion entries among many values and keys remove exactly what they name, in any letter case and any
    // order; what is added again after its deletion stands at the end, in its new letter case.
    void deletionsAmongManyEntries() {
        // Five thousand values and five thousand keys.
        constexpr int Count = 5000;
        QString text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n";
        // Values v0 to v4999 as dwords of their own number: v255 is dword:000000ff.
        for (int n = 0; n < Count; ++n)
            text += QStringLiteral("\"v%1\"=dword:%2\r\n").arg(n).arg(n, 8, 16, QLatin1Char('0'));
        // Keys k0 to k4999, each with a subkey Inner.
        for (int n = 0; n < Count; ++n)
            text += QStringLiteral("[HKEY_LOCAL_MACHINE\\A\\k%1\\Inner]\r\n").arg(n);
        text += "[HKEY_LOCAL_MACHINE\\A]\r\n";
        // Deletes the even values in reverse order and in capitals: V4998, V4996 and so on down to
        // V0.
        for (int n = Count - 2; n >= 0; n -= 2)
            text += QStringLiteral("\"V%1\"=-\r\n").arg(n);
        // V10 comes back after its deletion, as a string and with a capital V.
        text += "\"V10\"=\"back\"\r\n";
        // Deletes the even keys with their Inner subkeys, again in reverse order and capitals; K10
        // then comes back empty.
        for (int n = Count - 2; n >= 0; n -= 2)
            text += QStringLiteral("[-HKEY_LOCAL_MACHINE\\A\\K%1]\r\n").arg(n);
        text += "[HKEY_LOCAL_MACHINE\\A\\K10]\r\n";
        installHive(RootKey::LocalMachine, "\xFF\xFE" + utf16le(text));

        // Expected: the odd-numbered entries in their first order, then the re-added V10 and K10
        // at the end.
        QStringList values;
        QStringList keys;
        for (int n = 1; n < Count; n += 2) {
            values.append(QStringLiteral("v%1").arg(n));
            keys.append(QStringLiteral("k%1").arg(n));
        }
        values.append("V10");
        keys.append("K10");
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly("\\A"));
        QCOMPARE(reg.keyNames(), keys);
        QCOMPARE(reg.readString("v10"), QStringLiteral("back"));
        // V4001 is odd, so it survives, and its dword 0xfa1 reads back as 4001.
        QCOMPARE(reg.readInteger("V4001"), 4001);
        QVERIFY(!reg.valueExists("v4000"));
        // k10's Inner was deleted with it; the re-added K10 has none.
        QVERIFY(!reg.openKeyReadOnly("\\A\\k10\\Inner"));
        QVERIFY(reg.openKeyReadOnly("\\A\\k11\\Inner"));

        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        QStringList stored;
        for (const Value& value : tree.subkey("A")->values)
            stored.append(value.name);
        QCOMPARE(stored, values);
    }

    // Names are one when they are equal with letter case ignored, in any script, whatever is stored first.
    void namesDifferingInLetterCaseOnly_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("asked");
        QTest::addColumn<bool>("same");
        QTest::addColumn<int>("others");
        // Each name pair is tried with no other entries and with 100 others, so both the short and
        // the long lookup are used.
        for (int others : {0, 100}) {
            QTest::addRow("%s, %d others", "Latin", others)
                << QString("Logon_server1") << QString("LOGON_SERVER1") << true << others;
            QTest::addRow("%s, %d others", "Cyrillic", others)
                << QString("Сервер") << QString("сЕРВЕР") << true << others;
            QTest::addRow("%s, %d others", "final sigma", others)
                << QString("ΟΔΟΣ") << QString("οδος") << true << others;
            QTest::addRow("%s, %d others", "Kelvin sign", others)
                << QString("\u212A1") << QString("k1") << true << others;
            QTest::addRow("%s, %d others", "sharp s", others)
                << QString("stra\u00DFe") << QString("STRA\u1E9EE") << true << others;
            QTest::addRow("%s, %d others", "outside the BMP", others)
                << QString("\U00010400\U00010401") << QString("\U00010428\U00010429") << true << others;
            QTest::addRow("%s, %d others", "dotted capital I", others)
                << QString("\u0130d") << QString("id") << false << others;
            QTest::addRow("%s, %d others", "dotless i", others)
                << QString("\u0131d") << QString("id") << false << others;
        }
    }

    void namesDifferingInLetterCaseOnly() {
        QFETCH(QString, stored);
        QFETCH(QString, asked);
        QFETCH(bool, same);
        // A short list is searched and a long one indexed: the name is looked up in both.
        QFETCH(int, others);
        // The other keys come first, so the tested key is the root's last subkey, at index others.
        QString text = "Windows Registry Editor Version 5.00\r\n\r\n";
        for (int n = 0; n < others; ++n)
            text += QStringLiteral("[HKEY_LOCAL_MACHINE\\Other%1]\r\n").arg(n);
        text += "[HKEY_LOCAL_MACHINE\\" + stored + "]\r\n";
        // Likewise its other values come first, so the tested value sits at index others.
        for (int n = 0; n < others; ++n)
            text += QStringLiteral("\"Other%1\"=\"0\"\r\n").arg(n);
        text += "\"" + stored + "\"=\"1\"\r\n";
        installHive(RootKey::LocalMachine, "\xFF\xFE" + utf16le(text));
        Registry reg(RootKey::LocalMachine);
        // Opening by the other spelling works exactly when the two names count as one.
        QCOMPARE(reg.openKey("\\" + asked, false), same);
        QVERIFY(reg.openKey("\\" + stored, false));
        QCOMPARE(reg.valueExists(asked), same);
        // When the names count as one, this replaces the stored value's data; otherwise it adds a
        // second value.
        reg.writeString(asked, "2");
        // Checked before and after the flush, so the pending state and the written state agree.
        QCOMPARE(reg.readString(stored), same ? QStringLiteral("2") : QStringLiteral("1"));
        reg.flush();
        QCOMPARE(reg.readString(stored), same ? QStringLiteral("2") : QStringLiteral("1"));

        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        QCOMPARE(tree.subkeys.size(), size_t(others + 1));
        // The key keeps its stored spelling.
        QCOMPARE(tree.subkeys[size_t(others)].name, stored);
        const ValueList& values = tree.subkeys[size_t(others)].values;
        QCOMPARE(values.size(), others + (same ? 1 : 2));
        // The value keeps its stored spelling even after being written under the other one.
        QCOMPARE(values[others].name, stored);
    }

    void damagedHiveIsRefusedAndKept_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        const QByteArray header = "Windows Registry Editor Version 5.00\n\n";
        QTest::newRow("no header") << QByteArray("[HKEY_LOCAL_MACHINE\\SOFTWARE]\n") << "line 1:";
        // Only the version 5.00 header is accepted.
        QTest::newRow("REGEDIT4") << QByteArray("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n") << "line 1:";
        QTest::newRow("open quote") << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"b\n"
                                    << "line 4:";
        QTest::newRow("bad hex byte") << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:01,xyz\n"
                                      << "line 4:";
        QTest::newRow("truncated continuation")
            << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=hex:01,02,\\\n"
            << "line 4:";
        // Nine hex digits do not fit in a dword.
        QTest::newRow("bad dword") << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=dword:123456789\n"
                                   << "line 4:";
        QTest::newRow("key of another root") << header + "[HKEY_CURRENT_USER\\Software]\n"
                                             << "line 3:";
        QTest::newRow("value outside a key") << header + "\"a\"=\"b\"\n"
                                             << "line 3:";
        QTest::newRow("unclosed key") << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE\n"
                                      << "line 3:";
        // C3 28 is not valid UTF-8.
        QTest::newRow("not text") << header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"a\"=\"\xC3\x28\"\n"
                                  << "UTF-8";
    }
    void damagedHiveIsRefusedAndKept() {
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        installHive(RootKey::LocalMachine, content);
        Registry reg(RootKey::LocalMachine);
        // Qt Test fails a test whose expected message never arrives, so this also checks that a
        // warning mentioning "damaged" is logged.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("damaged")));
        // Even an open that would create a key must fail, so the damaged file is never written
        // over.
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE\\New"), true));
        QVERIFY2(reg.errorString().contains(hiveFilePath(RootKey::LocalMachine)),
                 qPrintable(reg.errorString()));
        QVERIFY2(reg.errorString().contains(reason), qPrintable(reg.errorString()));
        // The damaged file is left byte for byte as it was.
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), content);
    }

    // Without the right to write the hive, a key opens for reading only, as on Windows.
    void unwritableHiveRefusesFullAccess() {
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QByteArray before = readAll(hiveFilePath(RootKey::LocalMachine));
        // Opened before the lock is broken, so its open succeeds and only its later flush meets
        // the obstacle.
        Registry writer(RootKey::LocalMachine);
        QVERIFY(writer.openKey(QStringLiteral("\\SOFTWARE"), false));

        // A directory where the hive's lock file belongs stops every write, also for the superuser.
        QVERIFY(QFile::remove(hiveFilePath(RootKey::LocalMachine) + ".lock"));
        QVERIFY(QDir().mkpath(hiveFilePath(RootKey::LocalMachine) + ".lock"));
        Registry reg(RootKey::LocalMachine);
        // New opens for writing, with or without creating, fail with "cannot be written", while a
        // read-only open still works.
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        QVERIFY(reg.errorString().contains("cannot be written"));
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE\\New"), true));
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE")));
        // The pending value cannot be written: flush logs a warning that it is lost, throws,
        // leaves the file as it was and drops the value from the object's view.
        writer.writeString("x", "y");
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("are lost: .*cannot be opened"));
        QVERIFY_THROWS_EXCEPTION(Error, writer.flush());
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        QVERIFY(!writer.valueExists("x"));
    }

    void readOnlyFolderRefusesFullAccess() {
        // Permission bits do not hold the superuser back, so the refusal cannot be seen.
        if (::geteuid() == 0)
            QSKIP("the superuser may write anywhere");
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        // The folder is read and search only for its owner. Writable rights come back right after
        // the open, before any check can end the test early, so the temporary directory can still
        // be removed.
        QFile::setPermissions(folder(RootKey::LocalMachine), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        Registry reg(RootKey::LocalMachine);
        const bool opened = reg.openKey(QStringLiteral("\\SOFTWARE"), false);
        QFile::setPermissions(folder(RootKey::LocalMachine),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!opened);
        // Reading still works without the right to write.
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE")));
    }

    void userHiveIsPrivate() {
        Registry reg;
        QVERIFY(reg.openKey(QStringLiteral("\\Software\\Korvellan3"), true));
        // The 0x0FFF mask drops Qt's owner flags and keeps the user, group and other flags, so
        // only read and write for the user may remain.
        QCOMPARE(QFile::permissions(hiveFilePath(RootKey::CurrentUser)) & 0x0FFF,
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
    }

    // Under a loose umask, what a change creates still gets its own permissions: the user's hive folder, hive
    // and lock are the user's alone; the local machine's hive is read by every user (its lock is not).
    void permissionsUnderALooseUmask_data() {
        QTest::addColumn<int>("root");
        QTest::addColumn<QString>("folderMode");
        QTest::addColumn<QString>("hiveMode");
        QTest::addColumn<QString>("lockMode");
        // Folder, hive and lock modes in octal, as modeOf reports them.
        QTest::newRow("HKEY_CURRENT_USER") << int(RootKey::CurrentUser) << "700"
                                           << "600"
                                           << "600";
        QTest::newRow("HKEY_LOCAL_MACHINE") << int(RootKey::LocalMachine) << "755"
                                            << "644"
                                            << "600";
    }
    void permissionsUnderALooseUmask() {
        QFETCH(int, root);
        QFETCH(QString, folderMode);
        QFETCH(QString, hiveMode);
        QFETCH(QString, lockMode);
        const RootKey key = RootKey(root);
        // Neither folder exists yet.
        const QString parent = folder(key) + "/parent";
        useFolder(key, parent + "/hives");
        {
            // Inside this scope the umask is zero, so any mode seen comes from the registry
            // itself.
            const Umask loose(0);
            Registry reg(key);
            QVERIFY2(reg.openKey(QStringLiteral("\\Software\\Korvellan3"), true),
                     qPrintable(reg.errorString()));
            reg.writeString("Logon_server1", "(LOCAL)");
        }
        // The user's root gives 700, 600 and 600; the machine's root gives 755, 644 and 600.
        QCOMPARE(modeOf(parent), folderMode);
        QCOMPARE(modeOf(parent + "/hives"), folderMode);
        QCOMPARE(modeOf(hiveFilePath(key)), hiveMode);
        QCOMPARE(modeOf(hiveFilePath(key) + ".lock"), lockMode);
    }

    void notARegularHiveFile_data() {
        QTest::addColumn<int>("root");
        QTest::addColumn<QString>("kind");
        QTest::newRow("user's hive a FIFO") << int(RootKey::CurrentUser) << "fifo";
        QTest::newRow("user's hive a link to /dev/zero") << int(RootKey::CurrentUser) << "zero";
        QTest::newRow("machine's hive a FIFO") << int(RootKey::LocalMachine) << "fifo";
        QTest::newRow("machine's hive a link to /dev/zero") << int(RootKey::LocalMachine) << "zero";
    }
    // A FIFO would hold the program in open() for ever, /dev/zero would be read until memory runs out: both
    // are refused at once. The hive is read in a bounded helper, so that a fault ends the test instead of
    // hanging it.
    void notARegularHiveFile() {
        QFETCH(int, root);
        QFETCH(QString, kind);
        const RootKey key = RootKey(root);
        const QString path = hiveFilePath(key);
        QVERIFY(QDir().mkpath(folder(key)));
        // Either a FIFO with mode 0600 or a symbolic link to /dev/zero takes the hive's name.
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else
            QVERIFY(QFile::link("/dev/zero", path));
        // main runs openHive for these arguments; exit code 0 means the hive was refused.
        const helpertest::Result helper =
            helpertest::run({"open-hive", key == RootKey::CurrentUser ? "user" : "machine"});
        // The helper must have ended on its own.
        QVERIFY2(helper.ended, "reading the hive did not end");
        QVERIFY2(helper.exitCode == 0, helper.summary().constData());
        QVERIFY2(helper.output.contains("refused: The registry file " + path +
                                        " cannot be read: it is not a regular file\n"),
                 helper.summary().constData());
    }

    void hiveLargerThanTheLimit() {
        installHive(RootKey::LocalMachine, "Windows Registry Editor Version 5.00\n");
        // One byte more than MaxHiveFileSize is refused by size before any parsing.
        QVERIFY(QFile::resize(hiveFilePath(RootKey::LocalMachine), MaxHiveFileSize + 1));
        Registry reg(RootKey::LocalMachine);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("larger than")));
        QVERIFY(!reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE")));
        // The refusal names the file and the limit.
        QCOMPARE(reg.errorString(),
                 QStringLiteral("The registry file %1 cannot be read: it is larger than %2 bytes")
                     .arg(hiveFilePath(RootKey::LocalMachine))
                     .arg(MaxHiveFileSize));
    }

    // Each object sees what others wrote, and what replaced the file from outside.
    void objectsShareChanges() {
        // Two objects on the same root and key.
        Registry first(RootKey::LocalMachine);
        Registry second(RootKey::LocalMachine);
        QVERIFY(first.openKey(QStringLiteral("\\SOFTWARE\\Shared"), true));
        QVERIFY(second.openKey(QStringLiteral("\\SOFTWARE\\Shared"), false));
        first.writeString("a", "1");
        second.writeString("b", "2");
        // The second flush writes on top of the first, so both values end up in the file.
        first.flush();
        second.flush();
        // Each object reads what the other wrote.
        QCOMPARE(first.readString("b"), QStringLiteral("2"));
        QCOMPARE(second.readString("a"), QStringLiteral("1"));

        const QString replacement = dir_->filePath("replacement.reg");
        writeAll(replacement,
                 "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Shared]\n"
                 "\"a\"=\"outside\"\n");
        // rename puts a new file in the hive's place at once, as an outside program might.
        QVERIFY(::rename(QFile::encodeName(replacement).constData(),
                         QFile::encodeName(hiveFilePath(RootKey::LocalMachine)).constData()) == 0);
        // The first object reads the replacement, and the second no longer sees its own value "b".
        QCOMPARE(first.readString("a"), QStringLiteral("outside"));
        QVERIFY(!second.valueExists("b"));
        // The second object's change is made on top of the replacement, so "outside" survives it.
        second.writeString("c", "3");
        second.flush();
        QCOMPARE(first.readString("a"), QStringLiteral("outside"));
    }

    // A UI thread and a worker thread writing the same hive lose none of each other's changes.
    void concurrentWritersLoseNothing() {
        constexpr int Count = 25;
        // Each call writes Count values under its own prefix, flushing after each one.
        auto writer = [](const QString& prefix) {
            Registry reg(RootKey::LocalMachine);
            // Returns quietly on failure; the reads below then fail instead.
            if (!reg.openKey(QStringLiteral("\\SOFTWARE\\Race"), true))
                return;
            for (int i = 0; i < Count; ++i) {
                reg.writeString(prefix + QString::number(i), QString::number(i));
                reg.flush();
            }
        };
        // The worker thread and this thread write at the same time.
        std::thread worker(writer, QStringLiteral("worker"));
        writer(QStringLiteral("ui"));
        worker.join();

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE\\Race")));
        for (int i = 0; i < Count; ++i) {
            QCOMPARE(reg.readString("ui" + QString::number(i)), QString::number(i));
            QCOMPARE(reg.readString("worker" + QString::number(i)), QString::number(i));
        }
        // Only the hive and its lock remain: no temporary file is left.
        QCOMPARE(QDir(folder(RootKey::LocalMachine)).entryList(QDir::Files),
                 QStringList({"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}));
    }

    // A name goes into the file only if it reads back the same, from this layer and from the registry editor,
    // which has no escape for a line break in a name.
    void namesRoundTripOrAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("stored");
        // Line breaks and unpaired surrogates are refused; brackets, quotes, leading minus,
        // spaces, tabs and characters beyond the basic plane are accepted.
        QTest::newRow("LF") << "a\nb" << false;
        QTest::newRow("CR") << "a\rb" << false;
        QTest::newRow("CR LF at the end") << "ab\r\n" << false;
        QTest::newRow("unpaired high surrogate") << QStringLiteral("a") + QChar(0xD800) + "b" << false;
        QTest::newRow("unpaired low surrogate") << QString(QChar(0xDC00)) << false;
        QTest::newRow("surrogate pair") << QStringLiteral("a\U0001F600b") << true;
        QTest::newRow("brackets") << "[x]" << true;
        QTest::newRow("closing bracket at the end") << "x]" << true;
        QTest::newRow("leading minus") << "-x" << true;
        QTest::newRow("at sign") << "@" << true;
        QTest::newRow("equals and quotes") << "a=\"b\"=-" << true;
        QTest::newRow("semicolon") << ";x" << true;
        QTest::newRow("spaces around") << "  x  " << true;
        QTest::newRow("tab") << "a\tb" << true;
        QTest::newRow("Cyrillic") << "Сервер №1" << true;
    }
    void namesRoundTripOrAreRefused() {
        QFETCH(QString, name);
        QFETCH(bool, stored);
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), true));
            // An accepted name must write; a refused one must throw an Error whose message
            // mentions the name.
            if (stored) {
                reg.writeString(name, "v");
            } else {
                try {
                    reg.writeString(name, "v");
                    QFAIL("a value name that a .reg file cannot hold was written");
                } catch (const Error& e) {
                    QVERIFY2(e.message().contains("name"), qPrintable(e.message()));
                }
            }
            // The same name as a key in a path: creating SOFTWARE\<name>\Sub succeeds exactly for
            // accepted names.
            QCOMPARE(reg.openKey(QStringLiteral("\\SOFTWARE\\") + name + QStringLiteral("\\Sub"), true),
                     stored);
            if (!stored)
                QVERIFY2(reg.errorString().contains("name"), qPrintable(reg.errorString()));
        }
        // After reg's end the file holds one value and one subkey with Sub for accepted names, and
        // nothing under SOFTWARE otherwise.
        const QByteArray written = readAll(hiveFilePath(RootKey::LocalMachine));
        const Key tree = parseRegFile(written, "HKEY_LOCAL_MACHINE");
        const Key* software = tree.subkey("SOFTWARE");
        QVERIFY(software);
        QCOMPARE(software->values.size(), stored ? 1 : 0);
        QCOMPARE(software->subkeys.size(), size_t(stored ? 1 : 0));
        if (stored) {
            QCOMPARE(software->values[0].name, name);
            QCOMPARE(software->subkeys[0].name, name);
            QCOMPARE(software->subkeys[0].subkeys.size(), size_t(1));
            QCOMPARE(formatRegFile(tree), written);
        }
    }

    // Windows nests keys at most 512 levels deep; a deeper hive is refused as damaged before anything works
    // on its tree, and no key is created deeper.
    void keysNestAtMost512Deep_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("512") << 512 << true;
        QTest::newRow("513") << 513 << false;
        QTest::newRow("100000") << 100000 << false;
    }
    void keysNestAtMost512Deep() {
        QFETCH(int, depth);
        QFETCH(bool, accepted);
        // depth copies of "k", one key per level.
        QStringList path(depth, QStringLiteral("k"));
        // One section at the given depth below the root.
        const QByteArray hive = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\" +
                                path.join('\\').toUtf8() + "]\n";
        installHive(RootKey::LocalMachine, hive);
        Registry reg(RootKey::LocalMachine);
        if (!accepted)
            QTest::ignoreMessage(QtWarningMsg,
                                 QRegularExpression(QStringLiteral("damaged.*deeper than 512")));
        // Deeper than 512 is refused as damaged, with a warning naming the limit.
        QCOMPARE(reg.openKey(QStringLiteral("\\") + path.join('\\'), false), accepted);
        if (accepted) {
            // The deepest allowed key takes a value.
            reg.writeInteger("Deepest", 1);
            // path.mid(1) is 511 levels deep; opening it also writes the pending value.
            QVERIFY(reg.openKey(QStringLiteral("\\") + path.mid(1).join('\\'), false));
            // A key at depth 513 cannot be created, and the error names the limit.
            QVERIFY(!reg.openKey(QStringLiteral("\\") + path.join('\\') + QStringLiteral("\\Deeper"), true));
            QVERIFY2(reg.errorString().contains("512"), qPrintable(reg.errorString()));
            QVERIFY(reg.openKey(QStringLiteral("\\") + path.join('\\'), false));
            QCOMPARE(reg.readInteger("Deepest"), 1);
        } else {
            QVERIFY2(reg.errorString().contains("damaged"), qPrintable(reg.errorString()));
            // The refused file is left as it was.
            QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), hive);
        }
    }

    // A short write on a full disk cancels the save: the old hive stays and the system's reason is reported.
    void fullDiskKeepsTheHive() {
        QByteArray blob;
        // 20000 varied bytes, each written as three hex characters of two bytes each: about 120000
        // bytes of file, hence the check against 64 KiB.
        for (int i = 0; i < 20000; ++i)
            blob.append(char(i));
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), true));
            reg.writeBinaryData("Blob", blob);
        }
        const QByteArray before = readAll(hiveFilePath(RootKey::LocalMachine));
        QVERIFY(before.size() > 64 * 1024);

        QProcess child;
        // The child's limit is the hive's size plus 1000 bytes, while the value it adds needs 4000
        // more bytes.
        child.start(QCoreApplication::applicationFilePath(),
                    {"write-limited", QString::number(before.size() + 1000)});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(QString::fromUtf8(child.readAllStandardError())));
        // The child reports the system's text for EFBIG, the error a write past RLIMIT_FSIZE gets
        // once SIGXFSZ is ignored.
        QVERIFY2(output.contains(QString::fromLocal8Bit(std::strerror(EFBIG))), qPrintable(output));
        // The old hive stays, and no temporary file is left beside it.
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        QCOMPARE(QDir(folder(RootKey::LocalMachine)).entryList(QDir::Files),
                 QStringList({"HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"}));

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        // The earlier data still reads back and the refused value is absent.
        QCOMPARE(reg.readBinaryData("Blob"), blob);
        QVERIFY(!reg.valueExists("Added"));
    }

    // A writer that dies before its rename leaves its new file behind; the next change removes such files
    // once they are old enough not to belong to any writer still at work, and nothing else.
    void leftTemporaryFilesAreSwept() {
        QByteArray blob(20000, '\x5a');
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), true));
            reg.writeBinaryData("Blob", blob);
        }
        const QByteArray before = readAll(hiveFilePath(RootKey::LocalMachine));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // With a limit of half the hive's size, the child is ended by SIGXFSZ while writing its
        // new file, which QProcess reports as a crash.
        child.start(QCoreApplication::applicationFilePath(),
                    {"write-killed", QString::number(before.size() / 2)});
        QVERIFY(child.waitForFinished(60000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        const QDir hives(folder(RootKey::LocalMachine));
        // The killed writer left exactly one temporary file.
        const QStringList left = hives.entryList({"HKEY_LOCAL_MACHINE.reg.tmp-*"}, QDir::Files);
        QCOMPARE(left.size(), 1);

        // Look-alikes that no writer makes stay, however old.
        const QStringList others{"HKEY_LOCAL_MACHINE.reg.tmp-backup", "HKEY_LOCAL_MACHINE.reg.tmp-1234567890",
                                 "HKEY_LOCAL_MACHINE.reg.old", "HKEY_CURRENT_USER.reg.tmp-AbCd1234"};
        for (const QString& name : others)
            writeAll(hives.filePath(name), "x");
        // The leftover and the look-alikes are dated eleven minutes back.
        const QDateTime old = QDateTime::currentDateTime().addSecs(-11 * 60);
        for (const QString& name : others + left) {
            QFile file(hives.filePath(name));
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        }
        // A temporary-looking file made just now must stay, since a writer may still be at work on
        // it.
        const QString fresh = "HKEY_LOCAL_MACHINE.reg.tmp-Fresh123";
        writeAll(hives.filePath(fresh), "x");

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        reg.writeInteger("After", 1);
        reg.flush();
        // Everything but the old leftover must remain.
        QStringList expected =
            others + QStringList{fresh, "HKEY_LOCAL_MACHINE.reg", "HKEY_LOCAL_MACHINE.reg.lock"};
        expected.sort();
        QStringList found = hives.entryList(QDir::Files);
        found.sort();
        QCOMPARE(found, expected);
        QCOMPARE(reg.readBinaryData("Blob"), blob);
    }

    // Whoever may write a hive may take its lock, and nobody else: the lock file is readable and writable by
    // those who may write the hive. The hive keeps its permissions, whatever the umask.
    void lockFileIsForTheHivesWriters_data() {
        QTest::addColumn<int>("hiveMode");
        QTest::addColumn<int>("lockMode"); // of a lock file already there, 0 for none
        QTest::addColumn<int>("expectedLockMode");
        // A lock file ends up read and write for exactly those who may write the hive:
        // group-writable hives give 0660, all others 0600; an existing 0644 lock file is
        // corrected.
        QTest::newRow("group-writable hive") << 0664 << 0 << 0660;
        QTest::newRow("group-writable hive, lock file of an older version") << 0664 << 0644 << 0660;
        QTest::newRow("hive for its owner only") << 0600 << 0644 << 0600;
        QTest::newRow("hive that others read") << 0644 << 0 << 0600;
        QTest::newRow("hive that others read, lock file of an older version") << 0644 << 0644 << 0600;
    }
    void lockFileIsForTheHivesWriters() {
        QFETCH(int, hiveMode);
        QFETCH(int, lockMode);
        QFETCH(int, expectedLockMode);
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QByteArray hive = QFile::encodeName(hiveFilePath(RootKey::LocalMachine));
        const QByteArray lock = hive + ".lock";
        QCOMPARE(::chmod(hive.constData(), mode_t(hiveMode)), 0);
        if (lockMode) {
            writeAll(QFile::decodeName(lock), QByteArray());
            QCOMPARE(::chmod(lock.constData(), mode_t(lockMode)), 0);
        }
        {
            // A umask of zero here means any mode seen comes from the registry itself.
            const Umask loose(0);
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
            reg.writeInteger("Port", 1433);
        }
        struct stat st {};
        QCOMPARE(::stat(hive.constData(), &st), 0);
        // The rewritten hive keeps the mode it had.
        QCOMPARE(int(st.st_mode & 07777), hiveMode);
        QCOMPARE(::stat(lock.constData(), &st), 0);
        QCOMPARE(int(st.st_mode & 07777), expectedLockMode);
    }

    // A lock file that is a link is not followed: nothing else's permissions change, and the hive is not
    // written.
    void linkedLockFileIsRefused() {
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        // The hive is group-writable, so a lock file made for it would be made group-writable too.
        QVERIFY(QFile::setPermissions(hiveFilePath(RootKey::LocalMachine),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                          QFileDevice::ReadOther));
        const QString victim = dir_->filePath("private");
        writeAll(victim, "secret");
        QVERIFY(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The lock file's name is a symbolic link to a private file.
        QVERIFY(QFile::link(victim, hiveFilePath(RootKey::LocalMachine) + ".lock"));
        Registry reg(RootKey::LocalMachine);
        // The open for writing fails; the private file keeps mode 0600 and its content.
        QVERIFY(!reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        QCOMPARE(QFile::permissions(victim) & 0x0FFF, QFileDevice::ReadUser | QFileDevice::WriteUser);
        QCOMPARE(readAll(victim), QByteArray("secret"));
    }

    // A lock file is the program's own and has one name: a hard link to another file, or anything but a
    // regular file, in its place is refused with its reason, and neither the hive nor the other file changes.
    void lockFileOfSecondNameIsRefused_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("hard link to another file") << "hard link"
                                                   << "it has 2 names (hard links)";
        QTest::newRow("FIFO") << "fifo"
                              << "it is not a regular file";
    }
    void lockFileOfSecondNameIsRefused() {
        QFETCH(QString, kind);
        QFETCH(QString, reason);
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QString hive = hiveFilePath(RootKey::LocalMachine);
        const QString lock = hive + ".lock";
        // The hive is group-writable and owned by the current user.
        QVERIFY(giveTo(hive, ::geteuid(), ::getegid(), 0664));
        const QString victim = dir_->filePath("private");
        writeAll(victim, "secret");
        QVERIFY(giveTo(victim, ::geteuid(), ::getegid(), 0600));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0660), 0);
        else
            QCOMPARE(::link(QFile::encodeName(victim).constData(), QFile::encodeName(lock).constData()), 0);
        const QByteArray before = readAll(hive);
        // Owner, group and mode of the private file, compared again at the end.
        const QString victimBefore = otheruser::ownersOf(victim);

        // Returns the error message of the refused change.
        const QByteArray told = writeOne("Port");
        QVERIFY2(
            told.contains(QStringLiteral("The lock file %1 cannot be used: %2").arg(lock, reason).toUtf8()),
            told.constData());
        QCOMPARE(readAll(hive), before);
        QCOMPARE(otheruser::ownersOf(victim), victimBefore);
        QCOMPARE(readAll(victim), QByteArray("secret"));
    }

    // Administrators who share a hive through its group go on sharing it whoever changed it last: the hive
    // keeps its group and mode, the lock file is made for the group, and root keeps the owner too.
    void groupSharedHiveStaysShared() {
        if (const char* why = otheruser::whyUnavailable())
            QSKIP(why);
        // Only where the members may pass through every folder above the hive.
        dir_ = std::make_unique<QTemporaryDir>(otheruser::temporaryDirTemplate());
        QVERIFY(dir_->isValid());
        useFolder(RootKey::LocalMachine, folder(RootKey::LocalMachine));
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QString hive = hiveFilePath(RootKey::LocalMachine);
        // The top directory is root's with 0755, so everyone can pass through; folder and hive
        // belong to user 1001 and group 5000.
        QVERIFY(giveTo(dir_->path(), 0, 0, 0755));
        QVERIFY(giveTo(folder(RootKey::LocalMachine), 1001, 5000, 0770));
        QVERIFY(giveTo(hive, 1001, 5000, 0660));
        // Four changes by members of group 5000, the last by the same user as the first.
        const QList<otheruser::Identity> members{
            {1002, 1002, {5000}}, {1001, 1001, {5000}}, {1003, 1003, {5000}}, {1002, 1002, {5000}}};
        QStringList names;
        for (const otheruser::Identity& member : members) {
            // Names like "by1002_0" and "by1001_1", one per change.
            const QString name = QStringLiteral("by%1_%2").arg(member.uid).arg(names.size());
            names.append(name);
            // Runs writeOne under the member's identity, which must answer "done".
            const otheruser::Result child = otheruser::run(member, [&] { return writeOne(name); });
            QVERIFY2(child.ended && child.output == "done", child.output.constData());
            // After each change the hive belongs to that member, still in group 5000 with mode
            // 660; the lock file's group and mode are the same whoever owns it.
            QCOMPARE(otheruser::ownersOf(hive), QStringLiteral("%1:5000 660").arg(member.uid));
            QCOMPARE(otheruser::ownersOf(hive + ".lock").section(':', 1), QStringLiteral("5000 660"));
        }
        // Written from this process, the owner left by the last member, 1002, stays.
        QCOMPARE(writeOne("byRoot"), QByteArray("done"));
        QCOMPARE(otheruser::ownersOf(hive), QStringLiteral("1002:5000 660"));
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE")));
        // All five changes are in the hive.
        for (const QString& name : names + QStringList{"byRoot"})
            QVERIFY2(reg.valueExists(name), qPrintable(name));
    }

    // A lock file that somebody made who may not write the hive (as anybody can in a folder that everybody
    // may write) is refused at once, by its name, whoever holds it; one of the hive's writers is used.
    void lockFileOfAnotherUser_data() {
        QTest::addColumn<int>("hiveMode");
        QTest::addColumn<QString>("lockOwner"); // uid:gid
        QTest::addColumn<bool>("used");
        QTest::newRow("user outside the hive's writers") << 0660 << "1003:5003" << false;
        QTest::newRow("member of a group that may only read the hive") << 0640 << "1002:5000" << false;
        QTest::newRow("member of the group that writes the hive") << 0660 << "1002:5000" << true;
        QTest::newRow("the hive's owner") << 0600 << "1001:1001" << true;
        QTest::newRow("anybody, where anybody may write the hive") << 0666 << "1003:5003" << true;
    }
    void lockFileOfAnotherUser() {
        QFETCH(int, hiveMode);
        QFETCH(QString, lockOwner);
        QFETCH(bool, used);
        if (!otheruser::isRoot())
            QSKIP("only root can give a file to another user");
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QString hive = hiveFilePath(RootKey::LocalMachine);
        const QString lock = hive + ".lock";
        QVERIFY(giveTo(hive, 1001, 5000, mode_t(hiveMode)));
        // The lock file is made empty, then given the row's owner and mode 0666.
        writeAll(lock, QByteArray());
        QVERIFY(
            giveTo(lock, lockOwner.section(':', 0, 0).toUInt(), lockOwner.section(':', 1).toUInt(), 0666));
        // Its maker holds it: only a refusal at once ends the change before the lock's time-out.
        const int held = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(held >= 0 && (used || ::flock(held, LOCK_EX) == 0));
        const QByteArray before = readAll(hive);
        const QByteArray told = writeOne("Port");
        ::close(held);
        if (used) {
            QCOMPARE(told, QByteArray("done"));
            return;
        }
        // The refusal names the lock file and the owner's user id.
        QVERIFY2(told.contains(QStringLiteral("The lock file %1 cannot be used: it belongs to user %2")
                                   .arg(lock, lockOwner.section(':', 0, 0))
                                   .toUtf8()),
                 told.constData());
        QCOMPARE(readAll(hive), before);
    }

    // A hive reached through a link is written where the system would follow the link with
    // protected_symlinks on; another user's link in a folder that everybody may write is refused by its
    // name, and the file it names is not touched.
    void linkedHiveInASharedFolder_data() {
        QTest::addColumn<uint>("linkOwner");
        QTest::addColumn<bool>("followed");
        QTest::newRow("another user's link") << 1003u << false;
        QTest::newRow("own link") << 0u << true;
    }
    void linkedHiveInASharedFolder() {
        QFETCH(uint, linkOwner);
        QFETCH(bool, followed);
        if (!otheruser::isRoot())
            QSKIP("only root can give a link to another user");
        const QString shared = dir_->filePath("shared");
        QVERIFY(QDir().mkpath(shared));
        // Sticky and writable by everyone, like a shared temporary folder.
        QVERIFY(giveTo(shared, 0, 0, 01777));
        useFolder(RootKey::LocalMachine, shared);
        const QString real = dir_->filePath("real.reg");
        const QByteArray content = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
        writeAll(real, content);
        const QString link = hiveFilePath(RootKey::LocalMachine);
        // The hive's name in the shared folder is a link to a file outside it, owned by the row's
        // user.
        QVERIFY(QFile::link(real, link));
        QVERIFY(::lchown(QFile::encodeName(link).constData(), linkOwner, linkOwner) == 0);
        const QByteArray told = writeOne("Port");
        if (followed) {
            QCOMPARE(told, QByteArray("done"));
            // An own link is followed: the value lands in the file it names.
            QVERIFY(parseRegFile(readAll(real), "HKEY_LOCAL_MACHINE").subkey("SOFTWARE")->value("Port"));
        } else {
            QVERIFY2(told.contains((link + " is a link that another user made").toUtf8()), told.constData());
            // Refused once, when the hive is first read: a read follows a link only where a write would.
            QCOMPARE(told.count("cannot be"), 1);
            QVERIFY2(told.contains("cannot be read"), told.constData());
            QCOMPARE(readAll(real), content);
            QVERIFY(!QFile::exists(real + ".lock"));
        }
    }

    // A hive is refused when its tree would be written larger than a hive may be: the written form lists
    // every key with its full path, so a short file of deep keys stands for gigabytes. It is refused while it
    // is read, before that tree is built; a file whose deletions keep the tree within the limit is read.
    void hiveWrittenBeyondTheLimitIsRefused_data() {
        QTest::addColumn<QByteArray>("hive");
        QTest::addColumn<bool>("read");
        const QByteArray header = "Windows Registry Editor Version 5.00\n\n";
        // 509 levels of "\k": with its "b<n>" key each line reaches depth 510 below the root,
        // within the 512 allowed.
        const QByteArray deep = QByteArray(509, 'k').replace("k", "\\k");
        QByteArray branches = header;
        // Written out, each branch lists all 510 nested keys with full paths, about 273 thousand
        // characters, twice that in UTF-16 bytes; 300 branches are expected to exceed the limit.
        for (int n = 0; n < 300; ++n)
            branches += "[HKEY_LOCAL_MACHINE\\b" + QByteArray::number(n) + deep + "]\n";
        QTest::newRow("deep keys, each line a new branch") << branches << false;
        QByteArray removed = header;
        // The same deep branch made and deleted 60 times leaves only SOFTWARE, so the count must
        // follow the deletions.
        for (int n = 0; n < 60; ++n)
            removed += "[HKEY_LOCAL_MACHINE\\b" + deep + "]\n[-HKEY_LOCAL_MACHINE\\b]\n";
        QTest::newRow("deep keys removed again") << removed + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n" << true;
        QByteArray wide = header + "[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"Blob\"=hex:";
        // 3 MiB plus one zero bytes, three characters each in the hex form, about 19 MB once
        // written in UTF-16.
        wide += QByteArray(3 * 1024 * 1024, 'x').replace("x", "00,") + "00\n";
        QTest::newRow("a value written in more than the limit") << wide << false;
    }
    void hiveWrittenBeyondTheLimitIsRefused() {
        QFETCH(QByteArray, hive);
        QFETCH(bool, read);
        installHive(RootKey::LocalMachine, hive);
        // Read in a bounded helper process, whose exit code tells the outcome.
        const helpertest::Result helper = helpertest::run({"open-hive", "machine"});
        QVERIFY2(helper.ended, "reading the hive did not end");
        QCOMPARE(helper.exitCode, read ? 1 : 0);
        const QString refusal =
            QStringLiteral("refused: The registry file %1 cannot be read: its keys and values "
                           "would be written in more than %2 bytes, more than a registry "
                           "file may hold\n")
                .arg(hiveFilePath(RootKey::LocalMachine))
                .arg(MaxHiveFileSize);
        // Only a refused hive must print this message.
        QVERIFY2(read || helper.output.endsWith(refusal), helper.summary().constData());
        // The file is never rewritten, whether it was read or refused.
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), hive);
    }

    // While a hive is read, what it would be written as is counted to the character: a hive whose tree is
    // written in exactly the limit is read, and one character more is refused, with values of every type and
    // form in it (escapes, text written as hex, hex data wrapped at every place of its lines).
    void writtenSizeIsCountedExactly_data() {
        QTest::addColumn<QList<Value>>("values");
        // Text stored as REG_SZ data: UTF-16LE with its terminating NUL.
        const auto text = [](const QString& t) { return utf16le(t + QChar(0)); };
        QTest::newRow("texts with escapes") << QList<Value>{{"Na\"me\\", RegSz, text("C:\\dir\\\"q\"")},
                                                            {"", RegSz, text("x")},
                                                            {"\\", RegSz, text(QString())},
                                                            {"Pair \U0001D11E", RegSz, text("\U0001D11E")}};
        // None of these can be written as a quoted string: a leading byte-order mark, line breaks,
        // an inner NUL, a lone surrogate, a missing terminator and an odd byte count.
        QTest::newRow("texts written as hex")
            << QList<Value>{{"Mark", RegSz, text(QChar(QChar::ByteOrderMark) + QStringLiteral("x"))},
                            {"Lines", RegSz, text("one\r\ntwo")},
                            {"Nul", RegSz, utf16le(QStringLiteral("a") + QChar(0) + "b" + QChar(0))},
                            {"Half", RegSz, text(QChar(0xD834))},
                            {"Unclosed", RegSz, utf16le("x")},
                            {"Odd", RegSz, QByteArray("x\0\0", 3)},
                            {"Expand", RegExpandSz, text("%TEMP%\\kv")}};
        // 0x599 in four bytes, a dword only three bytes long, and all bits set under a name that
        // needs escapes.
        QTest::newRow("dwords") << QList<Value>{{"Port", RegDword, QByteArray("\x99\x05\0\0", 4)},
                                                {"Short", RegDword, QByteArray("\1\2\3")},
                                                {"a\"b\\c", RegDword, QByteArray("\xff\xff\xff\xff")}};
        // Hex forms of other types, one of them an arbitrary type number.
        QTest::newRow("hex of other types") << QList<Value>{{"List", RegMultiSz, QByteArray(200, 'x')},
                                                            {"Quad", RegQword, QByteArray(8, '\1')},
                                                            {"None", RegNone, QByteArray()},
                                                            {"Wide", 0x12345678, QByteArray(90, '\2')}};
        // Each length of data after each length of name ends its lines at every place.
        QList<Value> binary;
        // 90 name lengths times 110 data lengths give 9900 values. rightJustified pads the index
        // with underscores on the left and never cuts it: index 5 with length 3 becomes "__5".
        for (int nameLength = 0; nameLength < 90; ++nameLength)
            for (int dataLength = 0; dataLength < 110; ++dataLength)
                binary.append({QString::number(binary.size()).rightJustified(nameLength, QLatin1Char('_')),
                               RegBinary, QByteArray(dataLength, '\xa5')});
        QTest::newRow("binary data of every length after names of every length") << binary;
    }
    void writtenSizeIsCountedExactly() {
        QFETCH(QList<Value>, values);
        // Fill starts as an empty text, just its two-byte terminator.
        Key key{QStringLiteral("SOFTWARE"), {}, {}};
        for (const Value& value : values)
            key.setValue(value.name, value.type, value.data);
        // A text that fills the hive up to its limit.
        key.setValue(QStringLiteral("Fill"), RegSz, QByteArray(2, '\0'));
        Key root{QStringLiteral("HKEY_LOCAL_MACHINE"), {}, {}};
        root.subkeys.push_back(key);
        // Fill then gets (limit - unfilled) / 2 characters of two bytes each, so the written form
        // grows to exactly the limit; the comparison below shows the difference was even.
        const qint64 unfilled = formatRegFile(root).size();
        root.subkey(QStringLiteral("SOFTWARE"))
            ->setValue(QStringLiteral("Fill"), RegSz,
                       utf16le(QString((MaxHiveFileSize - unfilled) / 2, QLatin1Char('x')) + QChar(0)));
        const QByteArray written = formatRegFile(root);
        QCOMPARE(written.size(), MaxHiveFileSize);
        QString difference;
        // A SizeError at exactly the limit would mean the count is one character too high.
        try {
            QVERIFY2(sameTree(parseRegFile(written, "HKEY_LOCAL_MACHINE"), root, difference),
                     qPrintable(difference));
        } catch (const SizeError& e) {
            QFAIL(qPrintable("a hive written in exactly the limit was refused: " + e.message()));
        }
        // Skips the byte-order mark, decodes the UTF-16 text and adds one character to Fill.
        QString beyond = QString::fromUtf16(reinterpret_cast<const char16_t*>(written.constData() + 2),
                                            (written.size() - 2) / 2);
        beyond.replace(QStringLiteral("\"Fill\"=\""), QStringLiteral("\"Fill\"=\"x"));
        // Read from UTF-8, yet counted as it would be written: one more character, two more bytes,
        // is over the limit.
        QVERIFY_THROWS_EXCEPTION(SizeError, parseRegFile(beyond.toUtf8(), "HKEY_LOCAL_MACHINE"));
    }

    // The values written to a key reach the hive together or not at all: one that would make the hive larger
    // than a hive may be keeps the others out too, the hive stays as it was, and the registry says why on
    // standard error. Until then the object reads back what it wrote.
    void changeBeyondTheLimitIsRefused() {
        installHive(
            RootKey::LocalMachine,
            "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\"Kept\"=\"0\"\n");
        const QByteArray before = readAll(hiveFilePath(RootKey::LocalMachine));
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
        // Four pending values; the 3 MiB blob would make the written hive exceed the limit.
        reg.writeString("First", "1");
        reg.writeString("Kept", "1");
        reg.writeBinaryData("Blob", QByteArray(3 * 1024 * 1024, '\x5a'));
        reg.writeString("Last", "2");
        // Until then the object reads back its pending values, and the file is unchanged.
        QCOMPARE(reg.readString("First"), QStringLiteral("1"));
        QCOMPARE(reg.readString("Kept"), QStringLiteral("1"));
        QCOMPARE(reg.dataSize("Blob"), 3 * 1024 * 1024);
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        const QString reason = QStringLiteral("The registry file %1 would grow beyond %2 bytes, more than is "
                                              "read back")
                                   .arg(hiveFilePath(RootKey::LocalMachine))
                                   .arg(MaxHiveFileSize);
        const QString message =
            QStringLiteral("The values written to the registry key HKEY_LOCAL_MACHINE\\SOFTWARE are lost: ") +
            reason;
        // The loss is logged as a warning with exactly this text.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        try {
            // closeKey throws with the same message and drops all four values, so Kept is back to
            // "0".
            reg.closeKey();
            QFAIL("the change was written");
        } catch (const Error& e) {
            QCOMPARE(e.message(), message);
        }
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE")));
        for (const QString name : {"First", "Blob", "Last"})
            QVERIFY2(!reg.valueExists(name), qPrintable(name));
        QCOMPARE(reg.readString("Kept"), QStringLiteral("0"));
    }

    // The values written to an open key are written in one change when the key is closed, whichever way it
    // is: nothing reaches the file before.
    void valuesLandWhenTheKeyCloses_data() {
        QTest::addColumn<QString>("closing");
        QTest::newRow("closed") << "closeKey";
        QTest::newRow("flushed") << "flush";
        QTest::newRow("another key opened") << "openKey";
        QTest::newRow("another key opened for reading") << "openKeyReadOnly";
        QTest::newRow("another root key") << "setRootKey";
        QTest::newRow("the object's end") << "destructor";
    }
    void valuesLandWhenTheKeyCloses() {
        QFETCH(QString, closing);
        installHive(RootKey::LocalMachine,
                    "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        const QByteArray before = readAll(hiveFilePath(RootKey::LocalMachine));
        // Held through a pointer so the destructor row can end it mid-test.
        auto reg = std::make_unique<Registry>(RootKey::LocalMachine);
        QVERIFY(reg->openKey(QStringLiteral("\\SOFTWARE"), false));
        reg->writeString("Server", "(LOCAL)");
        reg->writeInteger("Port", 1433);
        // Replaces "Server": the stored name stays "Server" with the data "SRV".
        reg->writeString("server", "SRV"); // the same value, in another letter case
        QCOMPARE(reg->readString("SERVER"), QStringLiteral("SRV"));
        // Nothing reaches the file before the key closes.
        QCOMPARE(readAll(hiveFilePath(RootKey::LocalMachine)), before);
        // Each row ends the key in its own way.
        if (closing == "closeKey")
            reg->closeKey();
        else if (closing == "flush")
            reg->flush();
        else if (closing == "openKey")
            QVERIFY(reg->openKey(QStringLiteral("\\SOFTWARE\\Other"), true));
        else if (closing == "openKeyReadOnly")
            QVERIFY(reg->openKeyReadOnly(QStringLiteral("\\")));
        else if (closing == "setRootKey")
            reg->setRootKey(RootKey::CurrentUser);
        else
            reg.reset();
        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        const Key* software = tree.subkey("SOFTWARE");
        QVERIFY(software);
        QCOMPARE(software->values.size(), 2);
        QCOMPARE(software->values[0].name, QStringLiteral("Server"));
        // Text is stored as UTF-16LE with its terminator.
        QCOMPARE(software->values[0].data, utf16le(QStringLiteral("SRV") + QChar(0)));
        QCOMPARE(software->values[1].name, QStringLiteral("Port"));
        // Nothing more to write: the file is not replaced again.
        struct stat written {};
        QCOMPARE(::stat(QFile::encodeName(hiveFilePath(RootKey::LocalMachine)).constData(), &written), 0);
        // In the destructor row reg is already gone; otherwise ending it now must not replace the
        // file again, since nothing is pending.
        if (reg) {
            reg.reset();
            struct stat after {};
            QCOMPARE(::stat(QFile::encodeName(hiveFilePath(RootKey::LocalMachine)).constData(), &after), 0);
            QCOMPARE(after.st_ino, written.st_ino);
        }
    }

    // A hive file that is a link to a file elsewhere stays a link; the file it names is replaced.
    void linkedHiveStaysALink() {
        const QString real = dir_->filePath("elsewhere/hive.reg");
        QVERIFY(QDir().mkpath(dir_->filePath("elsewhere")));
        writeAll(real, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n");
        QVERIFY(QDir().mkpath(folder(RootKey::LocalMachine)));
        QVERIFY(QFile::link(real, hiveFilePath(RootKey::LocalMachine)));
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(QStringLiteral("\\SOFTWARE"), false));
            reg.writeInteger("Port", 1433);
        }
        // The link stays a link, and the file it names holds the new value.
        QVERIFY(QFileInfo(hiveFilePath(RootKey::LocalMachine)).isSymLink());
        const Key tree = parseRegFile(readAll(real), "HKEY_LOCAL_MACHINE");
        QVERIFY(tree.subkey("SOFTWARE")->value("Port"));
    }

    // Writer processes exclude each other through the hive's lock file only; every change re-reads what the
    // others wrote. Each change keeps the file's size, so only a re-read tells the trees apart.
    void writerProcessesLoseNothing() {
        constexpr int Writers = 4;
        constexpr int Count = 30;
        // Every value starts as "0" and each writer sets its own to "1", the same length, so the
        // file never changes size.
        QByteArray hive = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Race]\n";
        for (int w = 0; w < Writers; ++w)
            for (int n = 0; n < Count; ++n)
                hive += QStringLiteral("\"w%1_%2\"=\"0\"\n").arg(w).arg(n).toUtf8();
        installHive(RootKey::LocalMachine, hive);

        // All writers use the same settings and hive.
        runWriters(QList<QProcessEnvironment>(Writers, QProcessEnvironment::systemEnvironment()), Count);
        // A failed check inside runWriters returns only from it, so the test stops here.
        if (QTest::currentTestFailed())
            return;

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(QStringLiteral("\\SOFTWARE\\Race")));
        QStringList lost;
        // Lists every value still not "1".
        for (int w = 0; w < Writers; ++w)
            for (int n = 0; n < Count; ++n)
                if (reg.readString(QStringLiteral("w%1_%2").arg(w).arg(n)) != QStringLiteral("1"))
                    lost.append(QStringLiteral("w%1_%2").arg(w).arg(n));
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char(' '))));
    }

    // A hive reached through two names (a link in one hive folder to the hive of another) is one file: writer
    // processes using either name exclude each other, and every change that was acknowledged is kept.
    void hiveThroughTwoNamesLosesNothing() {
        constexpr int Count = 60;
        QByteArray hive = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Race]\n";
        installHive(RootKey::LocalMachine, hive);
        const QString otherFolder = dir_->filePath("other-machine");
        QVERIFY(QDir().mkpath(otherFolder));
        const QString otherName =
            QDir(otherFolder).filePath(QFileInfo(hiveFilePath(RootKey::LocalMachine)).fileName());
        // The other folder's hive name is a link to the real hive.
        QVERIFY(QFile::link(hiveFilePath(RootKey::LocalMachine), otherName));

        const QStringList folders{folder(RootKey::LocalMachine), otherFolder};
        QList<QProcessEnvironment> environments;
        for (int w = 0; w < folders.size(); ++w) {
            // Each writer names its hive folder in a settings file of its own.
            const QString settingsFile = dir_->filePath(QStringLiteral("writer%1.ini").arg(w));
            // An INI file naming both folders; only the local machine's differs between writers.
            writeAll(settingsFile, "[Registry]\nCurrentUserFolder=" + folder(RootKey::CurrentUser).toUtf8() +
                                       "\nLocalMachineFolder=" + folders[w].toUtf8() + "\n");
            QVERIFY(QFile::setPermissions(settingsFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
            environments.append(QProcessEnvironment::systemEnvironment());
            environments.last().insert("KORVELLAN_SETTINGS", settingsFile);
        }
        runWriters(environments, Count);
        if (QTest::currentTestFailed())
            return;

        // The link is still a link after changes made through it.
        QVERIFY(QFileInfo(otherName).isSymLink());
        const Key tree = parseRegFile(readAll(hiveFilePath(RootKey::LocalMachine)), "HKEY_LOCAL_MACHINE");
        const Key* race = tree.subkey("SOFTWARE") ? tree.subkey("SOFTWARE")->subkey("Race") : nullptr;
        QVERIFY(race);
        QStringList lost;
        for (int w = 0; w < folders.size(); ++w)
            for (int n = 0; n < Count; ++n)
                if (!race->value(QStringLiteral("w%1_%2").arg(w).arg(n)))
                    lost.append(QStringLiteral("w%1_%2").arg(w).arg(n));
        QVERIFY2(lost.isEmpty(), qPrintable(QStringLiteral("%1 lost: ").arg(lost.size()) + lost.join(' ')));
        // One lock, beside the file that is replaced.
        QCOMPARE(QDir(otherFolder).entryList(QDir::Files | QDir::System),
                 QStringList{QFileInfo(otherName).fileName()});
    }
};

// Helper modes are checked before QCoreApplication exists and need the exact argument count;
// anything else falls through to the test run, which takes the arguments as Qt Test options.
int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "open-hive") == 0)
        return openHive(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "write-values") == 0)
        return writeValues(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc == 3 &&
        (std::strcmp(argv[1], "write-limited") == 0 || std::strcmp(argv[1], "write-killed") == 0))
        return writeLimited(std::strtoull(argv[2], nullptr, 10), std::strcmp(argv[1], "write-killed") == 0);
    // The test functions use applicationFilePath to start helpers from this binary.
    QCoreApplication app(argc, argv);
    TestRegistry test;
    // Lets QFINDTESTDATA look for test data relative to this source file.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_registry.moc"
