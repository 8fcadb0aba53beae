/*
 * These tests cover the registry helpers that turn on TCP for SQL Server instances and for the
 * client libraries, and they work on hive files instead of a live registry. init points the
 * LocalMachine registry folder at a new temporary directory. installHive then copies a .reg
 * fixture in as that hive, the code under test runs through Registry, and verifyHive parses the
 * result and the expected fixture. difference reports the first mismatch between the two trees. A
 * directory created at the hive path plus ".lock" is how a test makes the hive impossible to
 * write.
 */
#include "../support/ServiceStandIn.h"

#include "MessageBox.h"
#include "RegFile.h"
#include "Registry.h"
#include "Settings.h"
#include "SettingsWriter.h"
#include "TdsTestServer.h"
#include "uSQLTools.h"
#include "uSystemRegistryTools.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace registry;

namespace {

// The client-library settings live under this key: SuperSocketNetLib is used for version 8 and
// SNI9.0 for version 9.
const QString ClientKey = QStringLiteral("\\SOFTWARE\\Microsoft\\MSSQLServer\\Client");

// A file that cannot be opened reads as empty. So a before/after compare on a missing hive
// compares two empty arrays.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// QFINDTESTDATA returns an empty string when the file is not found. Callers check for that and
// print the fixture name.
QString fixture(const QString& name) {
    return QFINDTESTDATA(QStringLiteral("data/network/") + name);
}

// The .reg text is parsed into a Key tree whose root carries the HKEY_LOCAL_MACHINE name.
Key hiveOf(const QByteArray& bytes) {
    return parseRegFile(bytes, QStringLiteral("HKEY_LOCAL_MACHINE"));
}

// The first difference between two trees, with letter case, order, types and data counted; empty when equal.
QString difference(const Key& actual, const Key& expected, const QString& path) {
    // Each report carries the full path. For example, root "HKLM" with subkey "SOFTWARE" reports
    // as "\HKLM\SOFTWARE: …".
    const QString here = path + QLatin1Char('\\') + actual.name;
    if (actual.name != expected.name)
        return here + QStringLiteral(": key named %1, expected %2").arg(actual.name, expected.name);
    // Values are compared by position, so the same values in a different order count as a
    // difference. Actual [a, b] against expected [a] reports "unexpected value b".
    for (qsizetype i = 0; i < qMax(actual.values.size(), expected.values.size()); ++i) {
        if (i >= actual.values.size())
            return here + QStringLiteral(": value %1 missing").arg(expected.values[i].name);
        if (i >= expected.values.size())
            return here + QStringLiteral(": unexpected value %1").arg(actual.values[i].name);
        const Value& a = actual.values[i];
        const Value& e = expected.values[i];
        // The data is printed as comma-separated hex, so the bytes "tc" appear as "74,63".
        if (a.name != e.name || a.type != e.type || a.data != e.data)
            return here + QStringLiteral(": value %1 (type %2, data %3), expected %4 (type %5, data %6)")
                              .arg(a.name)
                              .arg(a.type)
                              .arg(QString::fromLatin1(a.data.toHex(',')))
                              .arg(e.name)
                              .arg(e.type)
                              .arg(QString::fromLatin1(e.data.toHex(',')));
    }
    // Subkeys are also compared by position, recursing into each pair. The first non-empty inner
    // report wins and the remaining siblings are not examined.
    for (size_t i = 0; i < qMax(actual.subkeys.size(), expected.subkeys.size()); ++i) {
        if (i >= actual.subkeys.size())
            return here + QStringLiteral(": subkey %1 missing").arg(expected.subkeys[i].name);
        if (i >= expected.subkeys.size())
            return here + QStringLiteral(": unexpected subkey %1").arg(actual.subkeys[i].name);
        const QString inner = difference(actual.subkeys[i], expected.subkeys[i], here);
        if (!inner.isEmpty())
            return inner;
    }
    return QString();
}

} // namespace

// dir_ is replaced in every init, which removes the previous temporary directory together with its
// hive.
class TestServerNetwork : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir_;

    // This is the file that Registry reads and writes for LocalMachine, inside the folder set in
    // init.
    QString hive() const { return hiveFilePath(RootKey::LocalMachine); }

    // The old hive is removed first because QFile::copy will not overwrite. The copy keeps the
    // fixture's permissions, so it is made owner-writable afterwards.
    void installHive(const QString& fixtureName) {
        const QString source = fixture(fixtureName);
        QVERIFY2(!source.isEmpty(), qPrintable(fixtureName));
        QFile::remove(hive());
        QVERIFY(QFile::copy(source, hive()));
        QFile::setPermissions(hive(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }

    // The expected fixture is parsed the same way as the hive, so the comparison is between trees,
    // not bytes.
    void verifyHive(const QString& expectedFixture) {
        const QString path = fixture(expectedFixture);
        QVERIFY2(!path.isEmpty(), qPrintable(expectedFixture));
        const QString found = difference(hiveOf(readAll(hive())), hiveOf(readAll(path)), QString());
        QVERIFY2(found.isEmpty(), qPrintable(found));
    }

private slots:
    // Each test gets an empty folder, so a hive exists only after installHive.
    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        settings::setValue(settings::keys::LocalMachineRegistryFolder, dir_->path());
    }

    // A missing value still yields a list, just an empty one. Reading stops at the first empty
    // string, so "EmptyInMiddle" gives only "tcp". Binary data is read as a multi-string, even
    // without a closing NUL. The three plain types give no list at all.
    void readMultiString_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("hasList");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("three strings") << "Three" << true << QStringList({"tcp", "np", "Сеть"});
        QTest::newRow("missing value") << "Missing" << true << QStringList();
        QTest::newRow("empty multi-string") << "Empty" << true << QStringList();
        QTest::newRow("multi-string without data") << "NoData" << true << QStringList();
        QTest::newRow("empty string in the middle") << "EmptyInMiddle" << true << QStringList({"tcp"});
        QTest::newRow("binary with two strings") << "Binary" << true << QStringList({"tcp", "np"});
        QTest::newRow("binary without closing NUL") << "Unclosed" << true << QStringList({"tcp", "np"});
        QTest::newRow("REG_SZ") << "Text" << false << QStringList();
        QTest::newRow("REG_EXPAND_SZ") << "Expand" << false << QStringList();
        QTest::newRow("REG_DWORD") << "Number" << false << QStringList();
    }
    void readMultiString() {
        QFETCH(QString, name);
        QFETCH(bool, hasList);
        QFETCH(QStringList, expected);
        installHive("multistring.reg");
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey("\\SOFTWARE\\Test", false));
        // The result is std::nullopt only for values of another type, as the last three rows show.
        const std::optional<QStringList> list = ReadMultiString(&reg, name);
        QCOMPARE(bool(list), hasList);
        if (list)
            QCOMPARE(*list, expected);
    }

    // Each entry is written followed by a NUL, and one more NUL closes the list. "tcp","np"
    // therefore takes 4+3+1 = 8 bytes, and an empty list is one NUL. "Сеть" is UTF-8, 4 letters ×
    // 2 bytes, plus 2 NULs = 10. An empty entry writes an extra NUL, which ends the list when it
    // is read back.
    void writeMultiString_data() {
        QTest::addColumn<QStringList>("list");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QStringList>("readBack");
        QTest::newRow("empty list") << QStringList() << QByteArray(1, '\0') << QStringList();
        QTest::newRow("two entries") << QStringList({"tcp", "np"}) << QByteArray("tcp\0np\0\0", 8)
                                     << QStringList({"tcp", "np"});
        QTest::newRow("empty second entry")
            << QStringList({"tcp", "", "np"}) << QByteArray("tcp\0\0np\0\0", 9) << QStringList({"tcp"});
        QTest::newRow("Cyrillic") << QStringList({"Сеть"})
                                  << QStringLiteral("Сеть").toUtf8() + QByteArray(2, '\0')
                                  << QStringList({"Сеть"});
    }
    // "Text" starts out as a REG_SZ value. The writer runs in its own scope so its Registry is
    // closed, and the write committed, before a fresh read-only Registry checks the hive.
    void writeMultiString() {
        QFETCH(QStringList, list);
        QFETCH(QByteArray, data);
        QFETCH(QStringList, readBack);
        installHive("multistring.reg");
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey("\\SOFTWARE\\Test", false));
            QVERIFY(WriteMultiString(&reg, "Text", &list)); // replaces a value of another type
        }
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly("\\SOFTWARE\\Test"));
        QCOMPARE(reg.dataType("Text"), std::optional<ValueType>(RegMultiSz));
        QCOMPARE(reg.dataSize("Text"), int(data.size()));
        QCOMPARE(reg.readBinaryData("Text"), data);
        QCOMPARE(ReadMultiString(&reg, "Text"), std::optional<QStringList>(readBack));
    }

    // A null list is refused without writing anything. An open key holds the lock file, which is
    // replaced by a directory of the same name. The write itself still succeeds because it only
    // reaches the open key. closeKey then throws registry::Error, logs a warning carrying the
    // system error, and leaves the hive bytes unchanged.
    void writeMultiStringFailures() {
        installHive("multistring.reg");
        const QByteArray before = readAll(hive());
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKey("\\SOFTWARE\\Test", false));
        QVERIFY(!WriteMultiString(&reg, "New", nullptr));
        // A hive that can no longer be written.
        QVERIFY(QFile::remove(hive() + ".lock"));
        QVERIFY(QDir().mkpath(hive() + ".lock"));
        // The key takes the value; the hive refuses it when the key is closed, and says why.
        const QStringList list{"tcp"};
        QVERIFY(WriteMultiString(&reg, "New", &list));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("are lost: .*Is a directory"));
        QVERIFY_THROWS_EXCEPTION(registry::Error, reg.closeKey());
        QCOMPARE(readAll(hive()), before);
    }

    // The hive after a configuration holds what SQL Server's own tools write.
    void enableServerTcp_data() {
        // Instance names match regardless of case, and "(LOCAL)" picks the first listed instance.
        // A part after a comma is a port, blanks around it are allowed, and it does not change
        // which instance is chosen. A numeric TcpPort gives false yet still changes the hive and
        // asks for a restart. An unknown instance or a non-numeric port gives false with the hive
        // untouched.
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("result");
        QTest::addColumn<bool>("restartNeeded");
        QTest::addColumn<QString>("expected");

        QTest::newRow("2000 default instance") << "sql2000-default.reg"
                                               << "(LOCAL)" << true << true << "sql2000-default.expected.reg";
        QTest::newRow("2000 default instance configured already")
            << "sql2000-default-configured.reg"
            << "(LOCAL)" << true << false << "sql2000-default-configured.reg";
        QTest::newRow("2000 default instance with a numeric TcpPort")
            << "sql2000-default-dword-port.reg"
            << "(LOCAL)" << false << true << "sql2000-default-dword-port.expected.reg";
        QTest::newRow("2000 named instance in other letter case")
            << "sql2000-named.reg"
            << "MYPC\\kvinst" << true << true << "sql2000-named.expected.reg";
        QTest::newRow("(LOCAL) takes the first listed instance")
            << "sql2000-named.reg"
            << "(LOCAL)" << true << true << "sql2000-named.expected.reg";
        QTest::newRow("instance not installed") << "sql2000-named.reg"
                                                << "MYPC\\NOPE" << false << false << "sql2000-named.reg";
        QTest::newRow("2005 named instance") << "sql2005.reg"
                                             << "HOST\\sqlexpress" << true << true << "sql2005.expected.reg";
        QTest::newRow("2005 through (LOCAL)") << "sql2005.reg"
                                              << "(LOCAL)" << true << true << "sql2005.expected.reg";
        QTest::newRow("2005 configured already") << "sql2005-configured.reg"
                                                 << "(LOCAL)" << true << false << "sql2005-configured.reg";
        QTest::newRow("2005 default instance named as on the network")
            << "sql2005-configured.reg"
            << "127.0.0.1\\MSSQLServer" << true << false << "sql2005-configured.reg";
        // With a port, the instance is still the one whose settings are configured.
        QTest::newRow("2000 named instance with a port")
            << "sql2000-named.reg"
            << "MYPC\\kvinst,1433" << true << true << "sql2000-named.expected.reg";
        QTest::newRow("2005 named instance with a port, blanks around the comma")
            << "sql2005.reg"
            << "HOST\\sqlexpress , 14330" << true << true << "sql2005.expected.reg";
        // No connection can be made to such a name, so it names no instance either, not even the default
        // one.
        QTest::newRow("port that is not a number")
            << "sql2000-named.reg"
            << "MYPC\\kvinst,14x" << false << false << "sql2000-named.reg";
    }
    // restart starts at the opposite of the expected value, so the compare shows that
    // EnableServerTcp set it either way.
    void enableServerTcp() {
        QFETCH(QString, input);
        QFETCH(QString, server);
        QFETCH(bool, result);
        QFETCH(bool, restartNeeded);
        QFETCH(QString, expected);
        installHive(input);
        bool restart = !restartNeeded;
        QCOMPARE(EnableServerTcp(restart, server), result);
        QCOMPARE(restart, restartNeeded);
        verifyHive(expected);
    }

    // A server typed with its instance and its port, as for kvosql's "customconfigure": the instance's
    // settings are in place, so no restart, and the client libraries are set for it; the logon goes to the
    // port.
    void configureInstanceNamedWithPort() {
        // The KVINST settings in this fixture are already in place, which is why no restart is
        // expected.
        installHive("sql2005-kvinst-configured.reg");
        ui::testing::interceptBoxes(true);
        ui::testing::clear();
        settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
        settings::setValue(settings::keys::SaPassword, "8");
        servicetest::ServiceStandIn service;
        tdstest::TdsTestServer server;
        server.setCredentials({{"sa", "8"}});

        // The part after the comma sends the logon to the test server's port, while "KVINST" still
        // picks whose settings are checked.
        QVERIFY(ConfigureServer("127.0.0.1\\KVINST," + QString::number(server.port())));
        verifyHive("sql2005-kvinst-configured.expected.reg");
        QVERIFY(!service.trace().contains("start"));
        QVERIFY(!service.trace().contains("stop"));
        QVERIFY(!server.logins().isEmpty());
        QVERIFY(server.logins().first().accepted);
        QCOMPARE(server.logins().first().user, QString("sa"));
        QVERIFY(ui::testing::shownBoxes().isEmpty());
    }

    // With no hive at all, the call fails, clears restart and does not create the file.
    void enableServerTcpWithoutServer() {
        bool restart = true;
        QVERIFY(!EnableServerTcp(restart, "(LOCAL)"));
        QVERIFY(!restart);
        QVERIFY(!QFile::exists(hive()));
    }

    // Without the right to write the hive nothing opens, nothing changes, and no restart is asked for.
    void enableServerTcpWithoutWriteAccess() {
        // Here the lock directory exists before anything opens the hive, so nothing can be opened
        // for writing.
        installHive("sql2005.reg");
        const QByteArray before = readAll(hive());
        QVERIFY(QDir().mkpath(hive() + ".lock"));
        bool restart = true;
        QVERIFY(!EnableServerTcp(restart, "(LOCAL)"));
        QVERIFY(!restart);
        QCOMPARE(readAll(hive()), before);
    }

    // For version 8, a "tcp" in any letter case is moved to the front and lowercased, and a
    // missing or empty order becomes just "tcp". For version 9, an order already starting with tcp
    // is kept as it is, repeats included. Otherwise "tcp" is put in front of the existing entries.
    void setClientTcpDefaults_data() {
        QTest::addColumn<int>("version");
        QTest::addColumn<QStringList>("order"); // written before; {"-"}: no ProtocolOrder value
        QTest::addColumn<QStringList>("expected");
        const QStringList missing{"-"};
        QTest::newRow("8, missing order") << 8 << missing << QStringList({"tcp"});
        QTest::newRow("8, TCP second")
            << 8 << QStringList({"np", "TCP", "rpc"}) << QStringList({"tcp", "np", "rpc"});
        QTest::newRow("8, empty order") << 8 << QStringList() << QStringList({"tcp"});
        QTest::newRow("9, tcp first and third")
            << 9 << QStringList({"tcp", "np", "tcp"}) << QStringList({"tcp", "np", "tcp"});
        QTest::newRow("9, tcp first") << 9 << QStringList({"tcp", "sm"}) << QStringList({"tcp", "sm"});
        QTest::newRow("9, without tcp") << 9 << QStringList({"sm", "np"}) << QStringList({"tcp", "sm", "np"});
    }
    void setClientTcpDefaults() {
        QFETCH(int, version);
        QFETCH(QStringList, order);
        QFETCH(QStringList, expected);
        installHive("client.reg");
        // The protocol order lives in a different subkey for each version.
        const QString key = ClientKey + (version == 8 ? "\\SuperSocketNetLib" : "\\SNI9.0");
        // {"-"} leaves ProtocolOrder unwritten, so the fixture's state is what
        // SetClientTcpDefaults sees.
        if (order != QStringList({"-"})) {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(key, false));
            QVERIFY(WriteMultiString(&reg, "ProtocolOrder", &order));
        }
        QVERIFY(SetClientTcpDefaults(quint8(version)));

        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(key));
        QCOMPARE(reg.dataType("ProtocolOrder"), std::optional<ValueType>(RegMultiSz));
        QCOMPARE(ReadMultiString(&reg, "ProtocolOrder"), std::optional<QStringList>(expected));
        // The default port 1433 is written in a different place for each version: DefaultPort
        // under Tcp for version 8, and "Value" under tcp\Property1 for version 9.
        if (version == 8) {
            QVERIFY(reg.openKeyReadOnly(key + "\\Tcp"));
            QCOMPARE(reg.readInteger("DefaultPort"), 1433);
        } else {
            QVERIFY(reg.openKeyReadOnly(key + "\\tcp\\Property1"));
            QCOMPARE(reg.readInteger("Value"), 1433);
        }
    }

    // Version 7 is refused with the hive left byte for byte as it was.
    void setClientTcpDefaultsRefuses() {
        installHive("client.reg");
        const QByteArray before = readAll(hive());
        QVERIFY(!SetClientTcpDefaults(7));
        QCOMPARE(readAll(hive()), before);

        // A protocol order that is not a list: nothing is written.
        {
            Registry reg(RootKey::LocalMachine);
            QVERIFY(reg.openKey(ClientKey + "\\SuperSocketNetLib", false));
            // A REG_SZ ProtocolOrder is not a list. The call fails before DefaultPort is written.
            reg.writeString("ProtocolOrder", "tcp");
        }
        QVERIFY(!SetClientTcpDefaults(8));
        Registry reg(RootKey::LocalMachine);
        QVERIFY(reg.openKeyReadOnly(ClientKey + "\\SuperSocketNetLib\\Tcp"));
        QVERIFY(!reg.valueExists("DefaultPort"));

        // A "Name" that is not a string ends the run; the order written before it stays.
        QVERIFY(reg.openKey(ClientKey + "\\SNI9.0\\tcp\\Property1", false));
        reg.writeInteger("Name", 1);
        // flush puts the change into the hive while reg stays open, so SetClientTcpDefaults reads
        // it.
        reg.flush();
        // The version 9 run writes the protocol order first and only then fails on the integer
        // "Name", so "tcp" remains.
        QVERIFY(!SetClientTcpDefaults(9));
        QVERIFY(reg.openKeyReadOnly(ClientKey + "\\SNI9.0"));
        QCOMPARE(ReadMultiString(&reg, "ProtocolOrder"), std::optional<QStringList>(QStringList({"tcp"})));

        // No client key at all.
        QVERIFY(QFile::remove(hive()));
        QVERIFY(!SetClientTcpDefaults(8));
        QVERIFY(!SetClientTcpDefaults(9));
        QVERIFY(!QFile::exists(hive()));
    }
};

QTEST_GUILESS_MAIN(TestServerNetwork)
#include "tst_servernetwork.moc"
