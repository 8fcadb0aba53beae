// The SQL Server browser search and the server object's driver check. Every request goes to 127.0.0.1.
#include "BrowserResponder.h"

#include <SQLServer.h>
#include <ServerBrowser.h>
#include <Settings.h>
#include <SettingsWriter.h>

#include <QHostAddress>
#include <QTest>
#include <QUdpSocket>

namespace {

// One answer text holding two instances, each closed by ";;": the default instance MSSQLSERVER
// gives the bare name "ALPHA", the named one gives "ALPHA\SQL2005". The pipe field contains
// backslashes and is split over several literals.
const QString DefaultAndNamed = QStringLiteral(
    "ServerName;ALPHA;InstanceName;MSSQLSERVER;IsClustered;No;Version;8.00.194;tcp;1433;np;"
    "\\\\ALPHA\\pipe\\sql\\"
    "query;;ServerName;ALPHA;InstanceName;SQL2005;IsClustered;No;Version;9.00.1399.06;tcp;1434;;");

} // namespace

class TestServerBrowser : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();

    void parseResponse_data();
    void parseResponse();
    void responseInTheConfiguredCodePage();

    void searchCollectsAnswersInOrder();
    void searchWithoutAnswer();
    void silentPortStaysTaken();
    void browserFromSettings();
    void badSettings_data();
    void badSettings();

    void driverCheck_data();
    void driverCheck();
    void serverObjectNeedsTheDriver();
};

// Settings keep their values from one test function to the next. The address points every search
// at the loopback address, and the wait of 1000 ms is left alone by cleanup.
void TestServerBrowser::initTestCase() {
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::BrowserWait, 1000);
}

// Runs after every test function. It restores the keys that single tests overwrite (address, port,
// driver, code page), so that a bad value from a failing row cannot reach the tests after it.
void TestServerBrowser::cleanup() {
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::BrowserPort, 1434);
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::CodePage, "");
}

// Each row pairs a raw datagram with the names that parseServerResponse must return. Rows built
// with answer() carry the three header bytes: 0x05, then the data size low byte first. The other
// rows have headers that are broken.
void TestServerBrowser::parseResponse_data() {
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("default and named instance")
        << BrowserResponder::answer(DefaultAndNamed) << QStringList{"ALPHA", "ALPHA\\SQL2005"};
    QTest::newRow("letter case kept, default name in any case")
        << BrowserResponder::answer(
               QString("ServerName;beta;InstanceName;mssqlserver;IsClustered;No;Version;9.00.1;;"
                       "ServerName;beta;InstanceName;Reports;IsClustered;Yes;Version;9.00.1;;"))
        << QStringList{"beta", "beta\\Reports"};
    // Fields are found by name and not by position, so "via" and the leading Version field change
    // nothing.
    QTest::newRow("field order and extra fields do not matter")
        << BrowserResponder::answer(
               QString("Version;8.00.194;InstanceName;X;ServerName;GAMMA;via;GAMMA,0:1433;tcp;1433;;"))
        << QStringList{"GAMMA\\X"};
    // Text that ends before the ";;" closing an instance still yields that last instance.
    QTest::newRow("last instance without its closing semicolons")
        << BrowserResponder::answer(QString("ServerName;DELTA;InstanceName;MSSQLSERVER;IsClustered;No"))
        << QStringList{"DELTA"};
    // An instance without a ServerName field yields no name, and the parse goes on with the next
    // instance.
    QTest::newRow("instance without a server name skipped")
        << BrowserResponder::answer(QString("InstanceName;X;IsClustered;No;;ServerName;E;InstanceName;Y;;"))
        << QStringList{"E\\Y"};
    QTest::newRow("no instance") << BrowserResponder::answer(QString()) << QStringList{};
    // A first byte other than 0x05 gives an empty list.
    QTest::newRow("not an answer") << QByteArray("\x02", 1) << QStringList{};
    QTest::newRow("empty datagram") << QByteArray() << QStringList{};
    // The size needs two bytes after 0x05, but only one is present.
    QTest::newRow("header cut short") << QByteArray("\x05\x10", 2) << QStringList{};
    // With five bytes chopped, the data is shorter than the size in its header, and the whole
    // datagram is rejected instead of being parsed in part.
    QByteArray truncated = BrowserResponder::answer(DefaultAndNamed);
    truncated.chop(5);
    QTest::newRow("data shorter than its size") << truncated << QStringList{};
    // Only as many bytes as the header's size are parsed. "ServerName;G;;" lies past that size, so
    // G does not appear.
    QTest::newRow("bytes after the data ignored")
        << BrowserResponder::answer(QString("ServerName;F;InstanceName;MSSQLSERVER;;")) + "ServerName;G;;"
        << QStringList{"F"};
}

void TestServerBrowser::parseResponse() {
    QFETCH(QByteArray, datagram);
    QFETCH(QStringList, names);
    QCOMPARE(dmo::parseServerResponse(datagram), names);
}

void TestServerBrowser::responseInTheConfiguredCodePage() {
    // The code page setting decides how the raw bytes are decoded. cleanup clears it afterwards.
    settings::setValue(settings::keys::CodePage, "windows-1251");
    // "СЕРВЕР" and "Учёт" in windows-1251
    const QByteArray data = "ServerName;\xd1\xc5\xd0\xc2\xc5\xd0;InstanceName;\xd3\xf7\xb8\xf2;;";
    QCOMPARE(dmo::parseServerResponse(BrowserResponder::answer(data)),
             QStringList{QString::fromUtf8("СЕРВЕР\\Учёт")});
}

// The last answer comes well inside the wait but after a pause: a search that stops once the first burst is
// read would miss it.
void TestServerBrowser::searchCollectsAnswersInOrder() {
    // Three answers are parsed and "noise" is not, yet the search goes on reading after the noise.
    // The repeated ALPHA names are kept in the order they arrived. The late answer comes 300 ms
    // after the first burst, inside the 1000 ms wait.
    BrowserResponder responder(
        {BrowserResponder::answer(DefaultAndNamed),
         BrowserResponder::answer(QString("ServerName;BETA;InstanceName;MSSQLSERVER;;")), QByteArray("noise"),
         BrowserResponder::answer(DefaultAndNamed)},
        {BrowserResponder::answer(QString("ServerName;LATE;InstanceName;MSSQLSERVER;;"))}, 300);
    const dmo::ServerBrowser browser(QHostAddress::LocalHost, responder.port(), 1000);
    QCOMPARE(browser.search(),
             (QStringList{"ALPHA", "ALPHA\\SQL2005", "BETA", "ALPHA", "ALPHA\\SQL2005", "LATE"}));
    // A single search sends exactly one request, the one byte 0x02.
    QCOMPARE(responder.requests(), QList<QByteArray>{QByteArray("\x02", 1)});
}

void TestServerBrowser::searchWithoutAnswer() {
    // Nothing answers on the silent port, so the search returns empty once its 200 ms wait is
    // over.
    const dmo::ServerBrowser browser(QHostAddress::LocalHost, BrowserResponder::silentPort(), 200);
    QCOMPARE(browser.search(), QStringList{});
}

// Nothing else can be given the silent port while the test runs, so nothing can answer from it.
void TestServerBrowser::silentPortStaysTaken() {
    const quint16 port = BrowserResponder::silentPort();
    QUdpSocket other;
    // The port is still held by the static socket inside silentPort, so a second bind to it fails.
    // Later calls return the same port because that static is created only once.
    QVERIFY2(!other.bind(QHostAddress::LocalHost, port), "the silent port was free to take");
    QCOMPARE(other.error(), QAbstractSocket::AddressInUseError);
    QCOMPARE(BrowserResponder::silentPort(), port);
}

// A default-constructed browser reads its address and port from the settings, and
// listAvailableSQLServers reaches the same responder. The two recorded requests are one for each
// search.
void TestServerBrowser::browserFromSettings() {
    BrowserResponder responder({BrowserResponder::answer(QString("ServerName;HOST;InstanceName;I;;"))});
    settings::setValue(settings::keys::BrowserPort, responder.port());
    QCOMPARE(dmo::ServerBrowser().search(), QStringList{"HOST\\I"});
    QCOMPARE(dmo::Application().listAvailableSQLServers(), QStringList{"HOST\\I"});
    QCOMPARE(responder.requests().size(), 2);
}

// Each row sets one bad value and keeps the other key valid. The address must be numeric, so
// "localhost" is refused, and the port must be a number from 1 to 65535.
void TestServerBrowser::badSettings_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("port");
    QTest::newRow("host name") << "localhost"
                               << "1434";
    QTest::newRow("empty address") << ""
                                   << "1434";
    QTest::newRow("port 0") << "127.0.0.1"
                            << "0";
    QTest::newRow("port too large") << "127.0.0.1"
                                    << "65536";
    QTest::newRow("port not a number") << "127.0.0.1"
                                       << "sql";
}

// The settings are checked when the browser is constructed, not when it searches, so the
// constructor alone must throw.
void TestServerBrowser::badSettings() {
    QFETCH(QString, address);
    QFETCH(QString, port);
    settings::setValue(settings::keys::BrowserAddress, address);
    settings::setValue(settings::keys::BrowserPort, port);
    QVERIFY_THROWS_EXCEPTION(dmo::Error, dmo::ServerBrowser());
}

// A registered driver name matches in any letter case. A path to a library that does not exist
// counts as not installed.
void TestServerBrowser::driverCheck_data() {
    QTest::addColumn<QString>("driver");
    QTest::addColumn<bool>("installed");
    QTest::newRow("registered") << "FreeTDS" << true;
    QTest::newRow("other letter case") << "freetds" << true;
    QTest::newRow("unknown") << "No Such Driver" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("missing library path") << "/nonexistent/libtdsodbc.so" << false;
}

void TestServerBrowser::driverCheck() {
    QFETCH(QString, driver);
    QFETCH(bool, installed);
    QCOMPARE(dmo::odbcDriverInstalled(driver), installed);
}

// With the driver setting that cleanup restores, the server object is constructed without error.
// Once the setting names an unregistered driver, construction throws.
void TestServerBrowser::serverObjectNeedsTheDriver() {
    dmo::SQLServer server;
    Q_UNUSED(server);
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    QVERIFY_THROWS_EXCEPTION(dmo::Error, dmo::SQLServer());
}

QTEST_GUILESS_MAIN(TestServerBrowser)
#include "tst_serverbrowser.moc"
