// The ODBC connection string: the translation of the OLE DB string, and hostile values driven through the
// real driver manager and the real FreeTDS driver against the TDS test server. The driver registrations come
// from an odbcinst.ini of the test's own (FreeTDS also under other names); a library that marks its own
// loading stands for whatever a hostile DRIVER attribute would load.
#include <Connection.h>
#include <ConnectionString.h>
#include <DataSet.h>
#include <ServerBrowser.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uSQLTools.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sql.h>
#include <sqlext.h>

#include <memory>

namespace {

const QString MarkerLibrary = QStringLiteral(KV_MARKER_LIBRARY);
const QString FreeTdsLibrary = QStringLiteral(KV_TDSODBC_LIBRARY);
const QString MicrosoftLibrary = QStringLiteral("/opt/microsoft/msodbcsql18/lib64/libmsodbcsql-18.3.so.2.1");

enum class Field { Server, Login, Password, Database, DriverOption };

} // namespace

Q_DECLARE_METATYPE(Field)

class TestConnectionString : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void translatesOleDbStrings_data();
    void translatesOleDbStrings();
    void driverIsKnownByItsLibrary_data();
    void driverIsKnownByItsLibrary();
    void driverOptions_data();
    void driverOptions();
    void refusedDriverNames_data();
    void refusedDriverNames();
    void rejectsBrokenStrings_data();
    void rejectsBrokenStrings();
    void refusesWhatNoParserTakesWhole_data();
    void refusesWhatNoParserTakesWhole();
    void refusalNeverShowsTheValue();
    void refusesNamesReadTwoWays_data();
    void refusesNamesReadTwoWays();

    void serverWithoutPortIsOnTheDefaultPort_data();
    void serverWithoutPortIsOnTheDefaultPort();
    void driverOptionsCannotRedirectTheLogon_data();
    void driverOptionsCannotRedirectTheLogon();
    void protocolVersionOfTheLogon_data();
    void protocolVersionOfTheLogon();

    void markerShowsALoad();
    void valuesThroughBothParsers_data();
    void valuesThroughBothParsers();

private:
    QString markerFile() const { return dir_.filePath("loaded.txt"); }

    QTemporaryDir dir_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestConnectionString::initTestCase() {
    // Everything else the test case writes lives in this directory, so a failed one stops the
    // whole case.
    QVERIFY(dir_.isValid());
    // Set before the first ODBC or settings call of the process: the driver manager reads odbcinst.ini from
    // ODBCSYSINI, and the settings come from a file of this test alone.
    QVERIFY(QFile::link(FreeTdsLibrary, dir_.filePath("mydriver.so")));
    QFile ini(dir_.filePath("odbcinst.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // FreeTDS and Korvellan SQL name the FreeTDS library directly, Linked TDS names the link under
    // the Driver64 key instead of Driver, and the two last entries name the Microsoft library; the
    // two Microsoft entries let driverIsKnownByItsLibrary show that the library, not the
    // registered name, decides how a string is built.
    const QString registrations = QStringLiteral("[FreeTDS]\nDriver=%1\n\n"
                                                 "[Korvellan SQL]\nDriver=%1\n\n"
                                                 "[Linked TDS]\nDriver64=%2\n\n"
                                                 "[ODBC Driver 18 for SQL Server]\nDriver=%3\n\n"
                                                 "[FreeTDS Compatible]\nDriver=%3\n")
                                      .arg(FreeTdsLibrary, dir_.filePath("mydriver.so"), MicrosoftLibrary);
    // A short write would leave later registrations out and make their rows fail for an unrelated
    // reason.
    QVERIFY(ini.write(registrations.toUtf8()) == registrations.toUtf8().size());
    ini.close();
    qputenv("ODBCSYSINI", QFile::encodeName(dir_.path()));
    // Cleared so that no value inherited from the environment sends the driver manager to another
    // file.
    qunsetenv("ODBCINSTINI");
    // Tells the marker library where to record that it was loaded.
    qputenv("KV_MARKER_FILE", QFile::encodeName(markerFile()));
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(dir_.filePath("settings.ini")));
    // Rereads the settings so they come from the file just named and not from whatever was read
    // before.
    settings::reload();
}

void TestConnectionString::init() {
    // Each row starts on the registered FreeTDS name with no options; rows that need another
    // driver or options set them after this.
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::OdbcDriverOptions, "");
    // A fresh server per row, so its connection count and its list of logins begin empty for every
    // check.
    server_ = std::make_unique<tdstest::TdsTestServer>();
}

void TestConnectionString::cleanup() {
    // Several tests set the default port to a test server's port; translation rows expect
    // PORT=1433, so it is put back after every row.
    db::testing::setDefaultPort(1433);
    server_.reset();
    // Removed so that the marker check of the next row sees only a load made in that row.
    QFile::remove(markerFile());
}

// Each row gives an OLE DB string and the whole ODBC string expected; the head holds the braced
// driver name and the two attributes that are added for FreeTDS.
void TestConnectionString::translatesOleDbStrings_data() {
    QTest::addColumn<QString>("oleDb");
    QTest::addColumn<QString>("odbc");
    const QString head = "DRIVER={FreeTDS};ClientCharset=UTF-8;TDS_Version=7.4;";
    QTest::newRow("local, sql auth")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=True;User ID="sa";Password="8";Data Source ="(LOCAL)")x"
        << head + "SERVER={127.0.0.1};PORT=1433;UID={sa};PWD={8};";
    // With Integrated Security the logon is Trusted_Connection=Yes, and no UID or PWD is written.
    QTest::newRow("windows auth drops credentials")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=False;Integrated Security=SSPI;Data Source ="(LOCAL)")x"
        << head + "SERVER={127.0.0.1};PORT=1433;Trusted_Connection=Yes;";
    // "." counts as local too; Initial Catalog becomes DATABASE, written before UID.
    QTest::newRow("dot and database")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=True;User ID="u";Password="p";Data Source =".";Initial Catalog="Korvellan")x"
        << head + "SERVER={127.0.0.1};PORT=1433;DATABASE={Korvellan};UID={u};PWD={p};";
    // A named instance gets no PORT, the local host name is matched in any letter case, and an
    // empty password still yields PWD={}.
    QTest::newRow("localhost named instance")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="";Data Source ="LocalHost\SQLEXPRESS")x"
        << head + "SERVER={127.0.0.1\\SQLEXPRESS};UID={u};PWD={};";
    // "host,port" is split into SERVER and PORT.
    QTest::newRow("remote host and port")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="db.example.org,14330")x"
        << head + "SERVER={db.example.org};PORT=14330;UID={u};PWD={p};";
    QTest::newRow("remote host on the default port")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="db.example.org")x"
        << head + "SERVER={db.example.org};PORT=1433;UID={u};PWD={p};";
    // An empty Data Source is treated like the local server.
    QTest::newRow("empty server name") << R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="")x"
                                       << head + "SERVER={127.0.0.1};PORT=1433;UID={u};PWD={p};";
    // Once a port is given the instance name is dropped; the blank after the comma is ignored, so
    // ", 1434" gives PORT=1434.
    QTest::newRow("named instance with a port: the port, no look-up")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="(local)\INST, 1434")x"
        << head + "SERVER={127.0.0.1};PORT=1434;UID={u};PWD={p};";
    // The OLE DB doubled quote becomes one quote, and ";", "=" and "DRIVER=" stay inside the
    // braced value, so no attribute is added.
    QTest::newRow("quotes, semicolons and equals stay inside the value")
        << R"x(Provider=SQLOLEDB.1;User ID="o""brien";Password="a;b=c;DRIVER=x";Data Source ="srv")x"
        << head + "SERVER={srv};PORT=1433;UID={o\"brien};PWD={a;b=c;DRIVER=x};";
    // Opening braces are passed unchanged; only closing braces matter inside a braced value.
    QTest::newRow("an opening brace is carried")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="{x{y";Data Source ="srv")x"
        << head + "SERVER={srv};PORT=1433;UID={u};PWD={{x{y};";
}

void TestConnectionString::translatesOleDbStrings() {
    QFETCH(QString, oleDb);
    QFETCH(QString, odbc);
    // No driver options are passed, so nothing follows PWD.
    QCOMPARE(db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString()), odbc);
}

// freeTds: the FreeTDS-only attributes are expected; doublesBraces: a "}" in a value is written
// twice, and otherwise it is refused.
void TestConnectionString::driverIsKnownByItsLibrary_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("freeTds");
    QTest::addColumn<bool>("doublesBraces");
    QTest::newRow("FreeTDS") << "FreeTDS" << true << false;
    QTest::newRow("FreeTDS under another name") << "Korvellan SQL" << true << false;
    // The library is reached only through the link, and under the Driver64 key.
    QTest::newRow("FreeTDS behind a link, 64-bit entry") << "Linked TDS" << true << false;
    // A library path given in place of a registered name.
    QTest::newRow("FreeTDS by its path") << FreeTdsLibrary << true << false;
    QTest::newRow("Microsoft driver") << "ODBC Driver 18 for SQL Server" << false << true;
    // The name looks like FreeTDS but the library is the Microsoft one, so the Microsoft treatment
    // is expected.
    QTest::newRow("Microsoft driver named like FreeTDS") << "FreeTDS Compatible" << false << true;
    // Not in odbcinst.ini: no FreeTDS attributes and no doubling, so a "}" can only be refused.
    QTest::newRow("unregistered driver") << "Some Driver" << false << false;
}

void TestConnectionString::driverIsKnownByItsLibrary() {
    QFETCH(QString, driver);
    QFETCH(bool, freeTds);
    QFETCH(bool, doublesBraces);
    // The value has no braces, so only the presence of the two FreeTDS attributes differs between
    // rows.
    const QString plain = R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="srv")x";
    const QString odbc = db::toOdbcConnectionString("SQLOLEDB.1", plain, driver, QString());
    QCOMPARE(odbc.contains("ClientCharset=UTF-8;"), freeTds);
    QCOMPARE(odbc.contains("TDS_Version=7.4;"), freeTds);

    // The password holds three closing braces and a semicolon.
    const QString braced = R"x(Provider=SQLOLEDB.1;User ID="u";Password="a}b};x}";Data Source ="srv")x";
    // Whatever the driver, the driver manager reads U+017D as a lone "}".
    const QString narrowed =
        QString::fromUtf16(u"Provider=SQLOLEDB.1;User ID=\"u\";Password=\"a\u017Db\";Data Source =\"srv\"");
    // Refused for every row, the brace-doubling drivers included.
    QVERIFY_THROWS_EXCEPTION(db::Error,
                             db::toOdbcConnectionString("SQLOLEDB.1", narrowed, driver, QString()));
    if (doublesBraces) {
        // Each "}" is doubled: "a}b};x}" becomes "a}}b}};x}}", and the closing brace of the value
        // then adds a third "}" at the end.
        QVERIFY(db::toOdbcConnectionString("SQLOLEDB.1", braced, driver, QString())
                    .endsWith("UID={u};PWD={a}}b}};x}}};"));
    } else {
        // FreeTDS and unregistered drivers get a refusal, since the driver manager and FreeTDS
        // read a doubled "}" differently.
        QVERIFY_THROWS_EXCEPTION(db::Error,
                                 db::toOdbcConnectionString("SQLOLEDB.1", braced, driver, QString()));
    }
}

void TestConnectionString::driverOptions_data() {
    // The raw setting as an administrator would enter it.
    QTest::addColumn<QString>("options");
    QTest::addColumn<QString>("tail"); // empty: refused
    // Between the character set and the server: the program's TDS version, unless the options name one.
    QTest::addColumn<QString>("version");
    // The version the program inserts when the options name none.
    const QString ours = "TDS_Version=7.4;";
    // When the options name TDS_Version, the program's own version is left out of the head and the
    // options' one stands in the tail, which always ends in ";".
    QTest::newRow("as the settings show them") << "TDS_Version=7.2;Encryption=require"
                                               << "TDS_Version=7.2;Encryption=require;"
                                               << "";
    // Blanks around names and values are trimmed and empty entries are dropped.
    QTest::newRow("blanks and a trailing semicolon") << " TDS_Version = 7.2 ; ;Encryption= require ;"
                                                     << "TDS_Version=7.2;Encryption=require;"
                                                     << "";
    // FreeTDS reads attribute names in any letter case.
    QTest::newRow("version in lower case") << "tds_version=7.1"
                                           << "tds_version=7.1;"
                                           << "";
    // A braced value keeps its braces, and its ";" stays part of the value.
    QTest::newRow("braced value with a semicolon") << "DumpFile={/tmp/a;b.log}"
                                                   << "DumpFile={/tmp/a;b.log};" << ours;
    // Non-ASCII values are put in braces.
    QTest::newRow("value outside ASCII is braced") << "APP=Корвеллан"
                                                   << "APP={Корвеллан};" << ours;
    // An empty tail marks a refusal; DRIVER is refused even after an entry that would be accepted.
    QTest::newRow("DRIVER") << "TDS_Version=7.2;DRIVER=/tmp/x.so"
                            << ""
                            << "";
    // Names are matched in any letter case and after trimming.
    QTest::newRow("driver in lower case, blanks around") << " driver =/tmp/x.so"
                                                         << ""
                                                         << "";
    // DSN, FILEDSN and SAVEFILE are keywords that the ODBC driver manager acts on itself, so each
    // is refused like DRIVER.
    QTest::newRow("DSN") << "DSN=other"
                         << ""
                         << "";
    QTest::newRow("FILEDSN") << "FileDSN=/tmp/x.dsn"
                             << ""
                             << "";
    QTest::newRow("SAVEFILE") << "SAVEFILE=/tmp/out.dsn"
                              << ""
                              << "";
    // What the program sets from the server name and the logon: the driver takes the last of two.
    for (const char* option : {"Port=1433", "SERVER=10.0.0.1", "servername=other", "Address=10.0.0.1",
                               "UID=w", "pwd=s", "Database=master", "Trusted_Connection=No"})
        QTest::newRow(option) << QString("TDS_Version=7.2; %1").arg(option) << ""
                              << "";
    // The three characters narrow to "}", ";" and "=", so the narrowed copy would read a DRIVER
    // attribute.
    QTest::newRow("DRIVER through the narrowed view")
        << QString::fromUtf16(u"APP=a\u017D\u013BDRIVER\u013D/tmp/x.so\u013Bx") << ""
        << "";
    // An entry without "=" is refused rather than dropped.
    QTest::newRow("entry without equals") << "TDS_Version=7.2;Encryption"
                                          << ""
                                          << "";
    QTest::newRow("unclosed brace") << "APP={abc"
                                    << ""
                                    << "";
    QTest::newRow("key with a brace") << "A}B=1"
                                      << ""
                                      << "";
    // 3000 entries of "Option<i>=1;" make 37890 characters: 10890 digits plus 9 fixed characters
    // each.
    QString many;
    for (int i = 0; i < 3000; ++i)
        many += QStringLiteral("Option%1=1;").arg(i);
    QTest::newRow("too many to pass on") << many << ""
                                         << "";
}

void TestConnectionString::driverOptions() {
    QFETCH(QString, options);
    QFETCH(QString, tail);
    QFETCH(QString, version);
    const QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="srv")x";
    // The head differs from the translation rows only in the version slot.
    const QString head =
        "DRIVER={FreeTDS};ClientCharset=UTF-8;" + version + "SERVER={srv};PORT=1433;UID={u};PWD={p};";
    if (tail.isEmpty()) {
        try {
            db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", options);
            // Reached only if no exception was thrown.
            QFAIL("the options were passed on");
        } catch (const db::Error& e) {
            // Exactly one record, naming the driver option and never its value, so a path such as
            // "/tmp/x.so" never shows in the message.
            QCOMPARE(e.records().size(), 1);
            QVERIFY2(e.records().first().description.contains("driver option"),
                     qPrintable(e.records().first().description));
            QVERIFY(!e.records().first().description.contains("/tmp"));
        }
    } else {
        // Accepted options are compared as the whole string, head and tail together.
        QCOMPARE(db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", options), head + tail);
    }
}

void TestConnectionString::refusedDriverNames_data() {
    QTest::addColumn<QString>("driver");
    QTest::newRow("empty") << "";
    QTest::newRow("outside ASCII") << "Драйвер";
    QTest::newRow("narrows to a brace") << QString::fromUtf16(u"FreeTDS\u017D");
    QTest::newRow("closing brace") << "Free}TDS";
    // 1001 characters, beyond the driver manager's buffer as the row name says.
    QTest::newRow("longer than the driver manager's buffer") << QString(1001, 'd');
}

void TestConnectionString::refusedDriverNames() {
    QFETCH(QString, driver);
    const QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="srv")x";
    try {
        db::toOdbcConnectionString("SQLOLEDB.1", oleDb, driver, QString());
        QFAIL("the driver name was passed on");
    } catch (const db::Error& e) {
        // Every refusal must name the ODBC driver in its first record.
        QVERIFY2(e.records().first().description.contains("ODBC driver"),
                 qPrintable(e.records().first().description));
    }
}

void TestConnectionString::rejectsBrokenStrings_data() {
    QTest::addColumn<QString>("oleDb");
    QTest::newRow("unterminated quote") << R"x(Provider=SQLOLEDB.1;Password="abc;Data Source ="srv")x";
    QTest::newRow("text after a quoted value")
        << R"x(Provider=SQLOLEDB.1;Password="abc"def;Data Source ="srv")x";
    // A key without "=" breaks the OLE DB syntax as much as an open quote does.
    QTest::newRow("key without value") << "Provider=SQLOLEDB.1;Password;Data Source =srv";
}

void TestConnectionString::rejectsBrokenStrings() {
    QFETCH(QString, oleDb);
    // Only the exception type is checked here.
    QVERIFY_THROWS_EXCEPTION(db::Error,
                             db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString()));
}

void TestConnectionString::refusesWhatNoParserTakesWhole_data() {
    QTest::addColumn<QString>("password");
    // The explicit length keeps the embedded null, which would otherwise end the string.
    QTest::newRow("null character") << QString::fromUtf16(u"a\u0000b", 3);
    // The literal is split because a hex escape would take the following "b" as one more hex
    // digit.
    QTest::newRow("lone high surrogate") << QString::fromUtf16(u"a\xD83D"
                                                               u"b",
                                                               3);
    // The low surrogate ends the string, with no high one before it.
    QTest::newRow("lone low surrogate") << QString::fromUtf16(u"a\xDC7D", 2);
}

void TestConnectionString::refusesWhatNoParserTakesWhole() {
    QFETCH(QString, password);
    QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="";Data Source ="srv")x";
    // `Password="` is 10 characters long, so the value lands between the two quotes.
    oleDb.insert(oleDb.indexOf("Password=\"") + 10, password);
    try {
        db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString());
        QFAIL("the password was passed on");
    } catch (const db::Error& e) {
        QVERIFY(
            e.records().first().description.startsWith("The password holds a null character or a broken"));
    }
}

void TestConnectionString::refusalNeverShowsTheValue() {
    // The closing brace makes the FreeTDS rules refuse this password.
    const QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="TopSecret}";Data Source ="srv")x";
    try {
        db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString());
        QFAIL("no error");
    } catch (const db::Error& e) {
        // Neither the exception text nor the record may carry the password.
        QVERIFY(!QString::fromStdString(e.what()).contains("TopSecret"));
        QVERIFY(!e.records().first().description.contains("TopSecret"));
    }
}

void TestConnectionString::refusesNamesReadTwoWays_data() {
    QTest::addColumn<QString>("serverName"); // %PORT% stands for the test server's port
    QTest::addColumn<QString>("refusal");
    // Each template is filled with the host part, and the test appends " The connection was not
    // attempted." to it.
    const QString port = "The port given with the server name \"%1\" is not a number from 1 to 65535.";
    const QString ports = "The server name \"%1\" is given with more than one port.";
    const QString noAddress = "The server name \"%1\" names no address that a connection can be made to.";
    // FreeTDS takes a port modulo 65536 and reads digits up to the first other character: each of these
    // would reach a server on a port nobody named.
    QTest::newRow("wraps to 1433") << "127.0.0.1,66969" << port.arg("127.0.0.1");
    // 96969 − 65536 = 31433.
    QTest::newRow("wraps to 31433") << "127.0.0.1,96969" << port.arg("127.0.0.1");
    QTest::newRow("letters after the digits") << "127.0.0.1,1433x" << port.arg("127.0.0.1");
    // Digits up to ";" would give FreeTDS port 31433 and leave the rest to be read as an
    // attribute.
    QTest::newRow("an attribute after the port") << "127.0.0.1,31433;DRIVER=x" << port.arg("127.0.0.1");
    QTest::newRow("zero") << "127.0.0.1,0" << port.arg("127.0.0.1");
    QTest::newRow("negative") << "127.0.0.1,-1" << port.arg("127.0.0.1");
    QTest::newRow("sign") << "127.0.0.1,+1433" << port.arg("127.0.0.1");
    QTest::newRow("blank inside") << "127.0.0.1,14 33" << port.arg("127.0.0.1");
    QTest::newRow("none after the comma") << "127.0.0.1," << port.arg("127.0.0.1");
    // Non-digits after an instance name are refused too.
    QTest::newRow("named instance") << "(LOCAL)\\INST,port" << port.arg("(LOCAL)\\INST");
    // FreeTDS takes the port after the first comma; the rest would be left to a host that the status probe
    // would try while the driver connects elsewhere.
    QTest::newRow("two ports") << "127.0.0.1,1,%PORT%" << ports.arg("127.0.0.1");
    QTest::newRow("two ports, instance") << "127.0.0.1\\INST,1,%PORT%" << ports.arg("127.0.0.1\\INST");
    // An empty first part still counts as a port.
    QTest::newRow("empty port part") << "127.0.0.1,,%PORT%" << ports.arg("127.0.0.1");
    // Addresses that name no server; Linux takes 0.0.0.0 for this machine, so a probe would read it as one
    // running here.
    QTest::newRow("0") << "0,%PORT%" << noAddress.arg("0");
    QTest::newRow("0.0.0.0") << "0.0.0.0,%PORT%" << noAddress.arg("0.0.0.0");
    QTest::newRow("0.0.0.0 without a port") << "0.0.0.0" << noAddress.arg("0.0.0.0");
    QTest::newRow("this network, short form") << "0.1,%PORT%" << noAddress.arg("0.1");
    QTest::newRow("IPv6 unspecified") << "::,%PORT%" << noAddress.arg("::");
    QTest::newRow("broadcast") << "255.255.255.255,%PORT%" << noAddress.arg("255.255.255.255");
    QTest::newRow("multicast") << "224.0.0.1,%PORT%" << noAddress.arg("224.0.0.1");
    QTest::newRow("unspecified with an instance") << "0\\INST" << noAddress.arg("0");
    // The blank before the backslash must not hide the address from the check.
    QTest::newRow("unspecified, a blank before the instance") << "0.0.0.0 \\INST" << noAddress.arg("0.0.0.0");
    // IPv4 addresses written in the IPv6-mapped form are refused as well.
    QTest::newRow("unspecified IPv4 written as IPv6")
        << "::ffff:0.0.0.0,%PORT%" << noAddress.arg("::ffff:0.0.0.0");
    QTest::newRow("broadcast written as IPv6")
        << "::ffff:255.255.255.255,%PORT%" << noAddress.arg("::ffff:255.255.255.255");
}

// A server name that the driver and the status probe would read apart is refused before any connection.
void TestConnectionString::refusesNamesReadTwoWays() {
    QFETCH(QString, serverName);
    QFETCH(QString, refusal);
    // Filled in before the name is used, so the rows can point a second port at the live server.
    serverName.replace("%PORT%", QString::number(server_->port()));
    // With the default port on the live server, a name without a port that got through would reach
    // it; the connection count of zero proves it did not.
    db::testing::setDefaultPort(server_->port());
    db::Connection connection;
    QStringList errors;
    int code = -1;
    QVERIFY(!ConnectToServer(&connection, &errors, code, true, serverName, QString(), "sa", "pw"));
    QCOMPARE(code, ConnectErrorFailed);
    // Exactly one error, the refusal followed by the fixed sentence.
    QCOMPARE(errors, QStringList{refusal + " The connection was not attempted."});
    QCOMPARE(server_->connectionCount(), 0);
}

void TestConnectionString::serverWithoutPortIsOnTheDefaultPort_data() {
    QTest::addColumn<QString>("serverName");
    // Every row names this machine without a port.
    QTest::newRow("(LOCAL)") << "(LOCAL)";
    QTest::newRow("(local)") << "(local)";
    QTest::newRow("dot") << ".";
    QTest::newRow("localhost") << "localhost";
    QTest::newRow("empty") << "";
    QTest::newRow("address") << "127.0.0.1";
    // Blanks around the name are trimmed.
    QTest::newRow("blanks around") << " (LOCAL) ";
}

void TestConnectionString::serverWithoutPortIsOnTheDefaultPort() {
    QFETCH(QString, serverName);
    // The names carry no port, so only the default port can lead to the test server.
    db::testing::setDefaultPort(server_->port());
    db::Connection connection;
    QStringList errors;
    int code = -1;
    QVERIFY2(ConnectToServer(&connection, &errors, code, true, serverName, QString(), "sa", "pw"),
             qPrintable(errors.join('|')));
    // Exactly one login, from the connection just made.
    QCOMPARE(server_->logins().size(), 1);

    // A port that is named wins over the default one.
    tdstest::TdsTestServer other;
    db::Connection named;
    QVERIFY2(ConnectToServer(&named, &errors, code, true, other.serverName(), QString(), "sa", "pw"),
             qPrintable(errors.join('|')));
    QCOMPARE(other.logins().size(), 1);
    // The first server saw no second login, so the named port decided.
    QCOMPARE(server_->logins().size(), 1);
}

void TestConnectionString::driverOptionsCannotRedirectTheLogon_data() {
    // attribute is the name the error must quote, written upper case except for
    // Trusted_Connection.
    QTest::addColumn<QString>("options"); // %OTHER% stands for the other server's port
    QTest::addColumn<QString>("attribute");
    QTest::newRow("PORT") << "PORT=%OTHER%"
                          << "PORT";
    QTest::newRow("Port in braces, blanks inside") << "Port = {%OTHER%}"
                                                   << "PORT";
    QTest::newRow("SERVER") << "SERVER=127.0.0.1,%OTHER%"
                            << "SERVER";
    QTest::newRow("ADDRESS") << "TDS_Version=7.2;Address=127.0.0.1"
                             << "ADDRESS";
    QTest::newRow("SERVERNAME") << "ServerName=other"
                                << "SERVERNAME";
    // Both names are present; the error quotes UID.
    QTest::newRow("UID and PWD") << "UID=intruder;PWD=x"
                                 << "UID";
    QTest::newRow("PWD") << "PWD=x"
                         << "PWD";
    QTest::newRow("DATABASE") << "DATABASE=master"
                              << "DATABASE";
    QTest::newRow("Trusted_Connection") << "trusted_connection=yes"
                                        << "Trusted_Connection";
}

void TestConnectionString::driverOptionsCannotRedirectTheLogon() {
    QFETCH(QString, options);
    QFETCH(QString, attribute);
    tdstest::TdsTestServer other;
    options.replace("%OTHER%", QString::number(other.port()));
    // The options come from the settings, as ConnectToServer reads them.
    settings::setValue(settings::keys::OdbcDriverOptions, options);
    db::Connection connection;
    QStringList errors;
    int code = -1;
    QVERIFY(
        !ConnectToServer(&connection, &errors, code, true, server_->serverName(), "Korvellan", "sa", "pw"));
    QCOMPARE(errors.size(), 1);
    // The comma after the name keeps, for example, "PWD" from matching inside a longer name.
    QVERIFY2(errors.first().contains("attribute " + attribute + ","), qPrintable(errors.first()));
    QCOMPARE(server_->connectionCount(), 0);
    // Neither server saw a connection, so the refusal came before connecting and nothing was
    // redirected.
    QCOMPARE(other.connectionCount(), 0);
}

void TestConnectionString::protocolVersionOfTheLogon_data() {
    QTest::addColumn<QString>("options");
    // serverSpeaks is the TDS version the test server answers in; asked is the version expected in
    // the login packet.
    QTest::addColumn<quint32>("serverSpeaks");
    QTest::addColumn<int>("serverMajor");
    QTest::addColumn<quint32>("asked");
    // Compared with the tdsVersion of the login the test server recorded.
    const quint32 tds74 = 0x74000004;
    // With no options the client asks for 7.4 even from a server that speaks 7.2.
    QTest::newRow("SQL Server 2005") << "" << tdstest::Tds72 << 9 << tds74;
    // The server answers the newer client in its own version, and the driver goes on in that one.
    QTest::newRow("SQL Server 2000") << "" << tdstest::Tds71 << 8 << tds74;
    // A version named in the options replaces the program's own one in the login.
    QTest::newRow("the administrator's version")
        << "TDS_Version=7.2" << tdstest::Tds72 << 9 << tdstest::Tds72;
    // Lower-case names and blanks around "=" still set the version.
    QTest::newRow("the administrator's version in lower case")
        << "tds_version = 7.1" << tdstest::Tds72 << 9 << quint32(0x71000001);
}

void TestConnectionString::protocolVersionOfTheLogon() {
    QFETCH(QString, options);
    QFETCH(quint32, serverSpeaks);
    QFETCH(int, serverMajor);
    QFETCH(quint32, asked);
    settings::setValue(settings::keys::OdbcDriverOptions, options);
    server_->setTdsVersion(serverSpeaks);
    server_->setServerVersion(serverMajor, 0, 2039);
    // A Unicode value and a null check that result rows arrive in whatever version was agreed.
    server_->addRule("SELECT .*", tdstest::Reply::rows({{"name", tdstest::Column::NVarChar}},
                                                       {{QStringLiteral("Отчёт")}, {QVariant()}}));
    // The error reply checks that server messages also come through on that version.
    server_->addRule("BACKUP .*", tdstest::Reply::error(3201, "Cannot open backup device."));
    db::Connection connection;
    QStringList errors;
    int code = -1;
    QVERIFY2(ConnectToServer(&connection, &errors, code, true, server_->serverName(), QString(), "sa", "pw"),
             qPrintable(errors.join('|')));
    QCOMPARE(server_->logins().size(), 1);
    // The version the client asked for, whatever the server then answered.
    QCOMPARE(server_->logins()[0].tdsVersion, asked);

    db::DataSet rows;
    QVERIFY(OpenQuery(&connection, &rows, "SELECT name FROM Reports"));
    // Two rows, the null one included.
    QCOMPARE(rows.recordCount(), 2);
    // The value of the first record.
    QCOMPARE(rows.fieldByName("name").asString(), QStringLiteral("Отчёт"));
    // ExecuteSQL fails, and the connection keeps exactly the server's message.
    QVERIFY(!ExecuteSQL(&connection, "BACKUP DATABASE [Korvellan] TO DISK = N'x'", 30));
    QCOMPARE(connection.errors().size(), 1);
    QCOMPARE(connection.errors()[0].description, QString("Cannot open backup device."));
}

void TestConnectionString::markerShowsALoad() {
    // A copy of its own, so that the library the other tests name stays unloaded.
    const QString copy = dir_.filePath("control.so");
    QVERIFY(QFile::copy(MarkerLibrary, copy));
    // Raw ODBC handles, with no program code between the driver manager and the library.
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    QVERIFY(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env)));
    // ODBC requires the version to be set on the environment before a connection handle is
    // allocated from it.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    QVERIFY(SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc)));
    // A DRIVER attribute holding a path rather than a registered name.
    QString text = "DRIVER={" + copy + "};";
    // The result is ignored; only whether the library was loaded matters. QString holds UTF-16,
    // passed with its length in characters.
    SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(text.data()), SQLSMALLINT(text.size()),
                      nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
    // Handles are freed connection first, then the environment.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    QFile marker(markerFile());
    QVERIFY(marker.open(QIODevice::ReadOnly));
    // The marker holds the path of the copy that was loaded, so an absent file in the other tests
    // means no load.
    QCOMPARE(QString::fromUtf8(marker.readAll()).trimmed(), copy);
}

void TestConnectionString::valuesThroughBothParsers_data() {
    QTest::addColumn<Field>("field");
    QTest::addColumn<QString>("value"); // "%PORT%" stands for the test server's port
    QTest::addColumn<QString>("driver");
    // reaches: true when the login must arrive with the value unchanged.
    QTest::addColumn<bool>("reaches"); // false: refused before any connection

    // The brace ends a braced value early, and the DRIVER that follows names the marker library.
    const QString injection = "a} ;DRIVER=" + MarkerLibrary + ";x";
    // No ASCII "}", ";" or "=": the driver manager's narrowed copy reads U+017D, U+013B, U+013D as them.
    const QString narrowed =
        QString::fromUtf16(u"a\u017D\u013BDRIVER\u013D") + MarkerLibrary + QString::fromUtf16(u"\u013Bx");
    // A doubled "}" is one for the driver manager and two for FreeTDS, which then reads a login of its own.
    const QString doubled = "pw};UID=intruder;x";
    // 65600 characters, more than a 16-bit length can hold.
    const QString overLong(65600, 'a');
    // Characters that narrow to ";" and "=" (Cyrillic "л", "н"), to 0 (U+0100), and a surrogate pair.
    const QString awkward = QString::fromUtf16(u"пароль;л=н{ \u0100 \U0001F44D \"x\" 'y'");

    // The second member is only the prefix of the row names.
    const QList<QPair<Field, const char*>> fields = {{Field::Server, "server"},
                                                     {Field::Login, "login"},
                                                     {Field::Password, "password"},
                                                     {Field::Database, "database"},
                                                     {Field::DriverOption, "driver option"}};
    for (const auto& [field, name] : fields) {
        // Every field gets the four values that must be refused.
        QTest::addRow("%s: brace and DRIVER", name) << field << injection << "FreeTDS" << false;
        QTest::addRow("%s: DRIVER without ASCII syntax", name) << field << narrowed << "FreeTDS" << false;
        // Only with FreeTDS registered under another name, so the check has to know FreeTDS by its
        // library.
        QTest::addRow("%s: FreeTDS under another name", name) << field << doubled << "Korvellan SQL" << false;
        QTest::addRow("%s: over-long", name) << field << overLong << "FreeTDS" << false;
        if (field == Field::Login || field == Field::Password || field == Field::Database) {
            // FreeTDS would cut it to the 128 characters that SQL Server takes.
            QTest::addRow("%s: 129 characters", name)
                << field << QString(129, QChar(0x416)) << "FreeTDS" << false;
            // 126 letters plus one surrogate pair are 128 UTF-16 units, so a length counted in
            // code points (127) or in units both pass.
            QTest::addRow("%s: 128 characters", name)
                << field << QString(126, QChar(0x416)) + QString::fromUtf16(u"\U0001F44D") << "FreeTDS"
                << true;
        }
        // Only the fields other than the server get the awkward value that must arrive intact.
        if (field != Field::Server) {
            QTest::addRow("%s: reaches the server", name) << field << awkward << "FreeTDS" << true;
            QTest::addRow("%s: reaches through another name", name)
                << field << awkward << "Korvellan SQL" << true;
        }
    }
    // A real address and port followed by a brace and DRIVER.
    QTest::newRow("server: unattended backup argument")
        << Field::Server << "127.0.0.1,%PORT%} ;DRIVER=" + MarkerLibrary + ";x"
        << "FreeTDS" << false;
    // A browser reply whose server name carries a brace and a DRIVER attribute naming the marker
    // library.
    const QByteArray answer = "ServerName;SRV}DRIVER={" + MarkerLibrary.toUtf8() +
                              "}X;InstanceName;INST;IsClustered;No;Version;9.00.5000.00;tcp;1433;;";
    // The reply is a byte 5, then the length as low byte and high byte, then the text; the parsed
    // name is used as a server name.
    const QStringList browsed = dmo::parseServerResponse(QByteArray(1, '\x05') + char(answer.size() & 0xFF) +
                                                         char(answer.size() >> 8) + answer);
    // Exactly one server must come out of the reply, or the next row would test nothing.
    QCOMPARE(browsed.size(), 1);
    QTest::newRow("server: browser answer") << Field::Server << browsed.first() << "FreeTDS" << false;
    // The control row: a plain address and port that must connect.
    QTest::newRow("server: reaches the server") << Field::Server << "127.0.0.1,%PORT%"
                                                << "FreeTDS" << true;
}

void TestConnectionString::valuesThroughBothParsers() {
    QFETCH(Field, field);
    QFETCH(QString, value);
    QFETCH(QString, driver);
    QFETCH(bool, reaches);
    // Only the server rows carry %PORT%.
    value.replace("%PORT%", QString::number(server_->port()));
    // Set after init, so the Korvellan SQL rows replace the default FreeTDS name.
    settings::setValue(settings::keys::OdbcDriver, driver);

    // Values that reach the server unless a row replaces one of them.
    QString serverName = server_->serverName();
    QString login = "sa";
    QString password = "pw";
    QString database = "Korvellan";
    // The word that a refusal of this field must contain.
    QString fieldName;
    switch (field) {
    case Field::Server:
        serverName = value;
        fieldName = "server name";
        break;
    case Field::Login:
        login = value;
        fieldName = "login name";
        break;
    case Field::Password:
        password = value;
        fieldName = "password";
        break;
    case Field::Database:
        database = value;
        fieldName = "database name";
        break;
    case Field::DriverOption:
        // Put in braces as the APP value; a reaching row must then see it as the login's
        // application name.
        settings::setValue(settings::keys::OdbcDriverOptions, "APP={" + value + "}");
        fieldName = "driver option";
        break;
    }

    db::Connection connection;
    QStringList errors;
    int code = -1;
    const bool connected =
        ConnectToServer(&connection, &errors, code, true, serverName, database, login, password);

    // Checked for every row, whether it was refused or connected.
    QVERIFY2(!QFile::exists(markerFile()), "the driver manager loaded the library of the value");
    if (reaches) {
        QVERIFY2(connected, qPrintable(errors.join('|')));
        QCOMPARE(server_->logins().size(), 1);
        // Each logon field must arrive exactly as given, including the awkward and 128-unit
        // values.
        const tdstest::Login received = server_->logins().first();
        QCOMPARE(received.user, login);
        QCOMPARE(received.password, password);
        QCOMPARE(received.database, database);
        if (field == Field::DriverOption)
            QCOMPARE(received.appName, value);
    } else {
        QVERIFY(!connected);
        // Refused before any connection reached the server.
        QCOMPARE(server_->connectionCount(), 0);
        QCOMPARE(code, ConnectErrorFailed);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(fieldName), qPrintable(errors.first()));
        // No part of the value may show in the error: not the marker path, not "intruder", not a
        // run of the over-long value's "a", and not a run of the letter used for the long rows.
        QVERIFY(!errors.first().contains(MarkerLibrary));
        QVERIFY(!errors.first().contains("intruder"));
        QVERIFY(!errors.first().contains("aaaaaaaa"));
        QVERIFY(!errors.first().contains(QString(8, QChar(0x416))));
    }
}

QTEST_GUILESS_MAIN(TestConnectionString)
#include "tst_connectionstring.moc"
