#include <Connection.h>
#include <ConnectionString.h>

#include <QTest>

class TestConnectionString : public QObject {
    Q_OBJECT
private slots:
    void translatesOleDbStrings_data();
    void translatesOleDbStrings();
    void refusesValuesFreeTdsCannotCarry_data();
    void refusesValuesFreeTdsCannotCarry();
    void doublesClosingBracesForOtherDrivers();
    void rejectsBrokenStrings_data();
    void rejectsBrokenStrings();
    void refusalNeverShowsTheValue();
};

void TestConnectionString::translatesOleDbStrings_data() {
    QTest::addColumn<QString>("oleDb");
    QTest::addColumn<QString>("odbc");
    const QString head = "DRIVER={FreeTDS};ClientCharset=UTF-8;";
    const QString tail;
    QTest::newRow("local, sql auth")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=True;User ID="sa";Password="8";Data Source ="(LOCAL)")x"
        << head + "SERVER={127.0.0.1};UID={sa};PWD={8};" + tail;
    QTest::newRow("windows auth drops credentials")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=False;Integrated Security=SSPI;Data Source ="(LOCAL)")x"
        << head + "SERVER={127.0.0.1};Trusted_Connection=Yes;" + tail;
    QTest::newRow("dot and database")
        << R"x(Provider=SQLOLEDB.1;Persist Security Info=True;User ID="u";Password="p";Data Source =".";Initial Catalog="Korvellan")x"
        << head + "SERVER={127.0.0.1};DATABASE={Korvellan};UID={u};PWD={p};" + tail;
    QTest::newRow("localhost named instance")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="";Data Source ="LocalHost\SQLEXPRESS")x"
        << head + "SERVER={127.0.0.1\\SQLEXPRESS};UID={u};PWD={};" + tail;
    QTest::newRow("remote host and port")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="p";Data Source ="db.example.org,14330")x"
        << head + "SERVER={db.example.org};PORT={14330};UID={u};PWD={p};" + tail;
    QTest::newRow("quotes, semicolons and equals stay inside the value")
        << R"x(Provider=SQLOLEDB.1;User ID="o""brien";Password="a;b=c;DRIVER=x";Data Source ="srv")x"
        << head + "SERVER={srv};UID={o\"brien};PWD={a;b=c;DRIVER=x};" + tail;
    QTest::newRow("a single brace is carried")
        << R"x(Provider=SQLOLEDB.1;User ID="u";Password="{x}y";Data Source ="srv")x"
        << head + "SERVER={srv};UID={u};PWD={{x}y};" + tail;
}

void TestConnectionString::translatesOleDbStrings() {
    QFETCH(QString, oleDb);
    QFETCH(QString, odbc);
    QCOMPARE(db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString()), odbc);
}

void TestConnectionString::refusesValuesFreeTdsCannotCarry_data() {
    QTest::addColumn<QString>("password");
    QTest::newRow("closing brace and semicolon") << "ab};DRIVER={evil";
    QTest::newRow("ends with a brace") << "secret}";
}

void TestConnectionString::refusesValuesFreeTdsCannotCarry() {
    QFETCH(QString, password);
    const QString oleDb =
        "Provider=SQLOLEDB.1;User ID=\"u\";Password=\"" + password + "\";Data Source =\"srv\"";
    try {
        db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString());
        QFAIL("the password reached the driver");
    } catch (const db::Error& e) {
        QCOMPARE(e.records().size(), 1);
        QCOMPARE(e.records().first().number, db::UnspecifiedFailure);
        QVERIFY(e.records().first().description.contains("password"));
    }
}

void TestConnectionString::doublesClosingBracesForOtherDrivers() {
    const QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="ab};x}";Data Source ="srv")x";
    QCOMPARE(db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "ODBC Driver 18 for SQL Server", QString()),
             "DRIVER={ODBC Driver 18 for SQL Server};SERVER={srv};UID={u};PWD={ab}};x}}};");
}

void TestConnectionString::rejectsBrokenStrings_data() {
    QTest::addColumn<QString>("oleDb");
    QTest::newRow("unterminated quote") << R"x(Provider=SQLOLEDB.1;Password="abc;Data Source ="srv")x";
    QTest::newRow("text after a quoted value")
        << R"x(Provider=SQLOLEDB.1;Password="abc"def;Data Source ="srv")x";
    QTest::newRow("key without value") << "Provider=SQLOLEDB.1;Password;Data Source =srv";
}

void TestConnectionString::rejectsBrokenStrings() {
    QFETCH(QString, oleDb);
    QVERIFY_THROWS_EXCEPTION(db::Error,
                             db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString()));
}

void TestConnectionString::refusalNeverShowsTheValue() {
    const QString oleDb = R"x(Provider=SQLOLEDB.1;User ID="u";Password="TopSecret}";Data Source ="srv")x";
    try {
        db::toOdbcConnectionString("SQLOLEDB.1", oleDb, "FreeTDS", QString());
        QFAIL("no error");
    } catch (const db::Error& e) {
        QVERIFY(!QString::fromStdString(e.what()).contains("TopSecret"));
        QVERIFY(!e.records().first().description.contains("TopSecret"));
    }
}

QTEST_GUILESS_MAIN(TestConnectionString)
#include "tst_connectionstring.moc"
