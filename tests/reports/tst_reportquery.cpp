// The report query: day numbers, the date-time literals put into a report's query text, and running the query
// on SQLite and through FreeTDS against the TDS test server.
#include "ReportDatabase.h"

#include <TdsTestServer.h>
#include <uReport.h>
#include <uReportResultsDataSet.h>

#include <QLocale>
#include <QTest>

#include <limits>

using tdstest::Column;
using tdstest::Reply;

// Tests the conversion between day numbers and dates, the date-time literals put into report query
// text, and activating reports on SQLite and on a TDS test server.
class TestReportQuery : public QObject {
    Q_OBJECT
private slots:
    // Gives each test a fresh database; a construction failure becomes a test failure instead of
    // an exception escaping the slot.
    void init();
    void cleanup();

    void dayNumbers_data();
    void dayNumbers();
    void literals_data();
    void literals();
    void valuesWithoutLiteral_data();
    void valuesWithoutLiteral();
    void applyParams_data();
    void applyParams();
    void appendedArguments();

    void activeReportHoldsResult();
    void secondActivationReplacesResult();
    void folderHasNoResult();
    void failingQueryLeavesNoResult();
    void closeOnInactiveReport();
    void sqlServerReceivesAppliedText();

private:
    // Six parameters with six different dates, so the output shows which literal replaced which
    // placeholder.
    static TReportParams distinctParams();
    std::unique_ptr<ReportDatabase> db_;
};

void TestReportQuery::init() {
    try {
        db_ = std::make_unique<ReportDatabase>();
    } catch (const db::Error& e) {
        QFAIL(e.what());
    }
}

void TestReportQuery::cleanup() {
    // The locale is reset because literals() sets a Russian default, which would otherwise carry
    // into later tests.
    db_.reset();
    QLocale::setDefault(QLocale::c());
}

void TestReportQuery::dayNumbers_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    // Day 0 is 30 Dec 1899; whole days count from there and the fraction is the time of day.
    QTest::newRow("day zero") << 0.0 << QDate(1899, 12, 30) << QTime(0, 0);
    QTest::newRow("smallest") << -657434.0 << QDate(100, 1, 1) << QTime(0, 0);
    // 0.99999 of 86400 seconds is 86399.136 s, which is 23:59:59 and 136 ms.
    QTest::newRow("largest") << 2958465.99999 << QDate(9999, 12, 31) << QTime(23, 59, 59, 136);
    // Below day zero the integer part still picks the day (-1 is 29 Dec) and the fraction 0.25
    // counts forward from midnight, giving 06:00.
    QTest::newRow("before day zero") << -1.25 << QDate(1899, 12, 29) << QTime(6, 0);
    QTest::newRow("2007") << 39146.5 << QDate(2007, 3, 5) << QTime(12, 0);
}

void TestReportQuery::dayNumbers() {
    QFETCH(double, value);
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QDate decodedDate;
    QTime decodedTime;
    DecodeDateTime(value, decodedDate, decodedTime);
    QCOMPARE(decodedDate, date);
    QCOMPARE(decodedTime, time);
    // The reverse direction is compared with a tolerance because the times are not exact binary
    // fractions.
    QVERIFY(qAbs(EncodeDateTime(date, time) - value) < 1e-8);
}

void TestReportQuery::literals_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("literal");
    // The literal is a quoted, zero-padded day, English month abbreviation and four-digit year,
    // followed by the time to the second.
    QTest::newRow("smallest") << MinDateTime << "'01-Jan-0100 00:00:00'";
    QTest::newRow("largest") << MaxDateTime << "'31-Dec-9999 23:59:59'";
    QTest::newRow("March 2007") << EncodeDateTime(QDate(2007, 3, 5), QTime(14, 7, 9))
                                << "'05-Mar-2007 14:07:09'";
    QTest::newRow("May") << EncodeDateTime(QDate(2024, 5, 31), QTime(23, 0, 0)) << "'31-May-2024 23:00:00'";
    QTest::newRow("September") << EncodeDateTime(QDate(2010, 9, 1), QTime(0, 0, 1))
                               << "'01-Sep-2010 00:00:01'";
    QTest::newRow("first day of year 1") << -693593.0 << "'01-Jan-0001 00:00:00'";
}

void TestReportQuery::literals() {
    QFETCH(double, value);
    QFETCH(QString, literal);
    QCOMPARE(ReportDateTimeLiteral(value), literal);
    // The user's locale does not change the month names.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QCOMPARE(ReportDateTimeLiteral(value), literal);
}

void TestReportQuery::valuesWithoutLiteral_data() {
    QTest::addColumn<double>("value");
    QTest::newRow("year 10000") << 2958466.0;
    // The fraction is so close to a whole day that rounding carries the value past 31 Dec 9999.
    QTest::newRow("rounded into year 10000") << 2958465.9999999995;
    QTest::newRow("before year 1") << -693594.5;
    QTest::newRow("huge") << 1e20;
    QTest::newRow("huge negative") << -1e20;
    QTest::newRow("not a number") << std::numeric_limits<double>::quiet_NaN();
}

// A value outside the years 1 to 9999 is refused, and the report's query is then not run.
void TestReportQuery::valuesWithoutLiteral() {
    QFETCH(double, value);
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, ReportDateTimeLiteral(value));
    TReport report(&db_->connection(), 1);
    report.FCode = "SELECT 1 AS x";
    // The query has no placeholder, yet an out-of-range Shift2End still stops it from running, so
    // every parameter is formatted whether or not the text uses it.
    report.FParams.Shift2End = value;
    // SetActive does not throw here; the report becomes active with no result.
    report.SetActive(true);
    QVERIFY(report.FActive);
    QVERIFY(!report.FResults);
}

TReportParams TestReportQuery::distinctParams() {
    TReportParams params;
    params.TimeCurrent = EncodeDateTime(QDate(2001, 1, 1), QTime(1, 1, 1));
    params.TimeStart = EncodeDateTime(QDate(2002, 2, 2), QTime(2, 2, 2));
    params.TimeStop = EncodeDateTime(QDate(2003, 3, 3), QTime(3, 3, 3));
    params.ShiftBegin = EncodeDateTime(QDate(2004, 4, 4), QTime(4, 4, 4));
    params.Shift2Begin = EncodeDateTime(QDate(2005, 5, 5), QTime(5, 5, 5));
    params.Shift2End = EncodeDateTime(QDate(2006, 6, 6), QTime(6, 6, 6));
    return params;
}

void TestReportQuery::applyParams_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("applied");
    QTest::newRow("every placeholder")
        << "%TIME-CURRENT% %TIME-START% %TIME-STOP% %SHIFT-BEGIN% %SHIFT2-BEGIN% %SHIFT2-END%"
        << "'01-Jan-2001 01:01:01' '02-Feb-2002 02:02:02' '03-Mar-2003 03:03:03' '04-Apr-2004 04:04:04' "
           "'05-May-2005 05:05:05' '06-Jun-2006 06:06:06'";
    QTest::newRow("any letter case, every occurrence")
        << "WHERE a >= %TIME-START% AND b >= %time-start% OR c = %Time-Start%"
        << "WHERE a >= '02-Feb-2002 02:02:02' AND b >= '02-Feb-2002 02:02:02' OR c = '02-Feb-2002 02:02:02'";
    QTest::newRow("adjacent") << "%TIME-START%%TIME-STOP%"
                              << "'02-Feb-2002 02:02:02''03-Mar-2003 03:03:03'";
    // Matching resumes after the closing percent sign of a replaced placeholder, so the shared
    // sign cannot also open TIME-STOP.
    QTest::newRow("sharing a percent sign") << "%TIME-START%TIME-STOP%"
                                            << "'02-Feb-2002 02:02:02'TIME-STOP%";
    QTest::newRow("unknown placeholder") << "SELECT '%TIME-END%', '%SHIFT3-BEGIN%'"
                                         << "SELECT '%TIME-END%', '%SHIFT3-BEGIN%'";
    // A lone percent sign and non-ASCII text pass through unchanged.
    QTest::newRow("no placeholder") << "SELECT * FROM Sales WHERE Note = 'Отчёт 50%'"
                                    << "SELECT * FROM Sales WHERE Note = 'Отчёт 50%'";
    QTest::newRow("dotless i does not fold") << "%TİME-START%"
                                             << "%TİME-START%";
}

void TestReportQuery::applyParams() {
    QFETCH(QString, text);
    QFETCH(QString, applied);
    TReportResultsDataSet ds;
    ds.FParams = distinctParams();
    ds.setCommandText(text);
    // With false, each placeholder in the text is replaced by its parameter's literal.
    ds.ApplyParams(false);
    QCOMPARE(ds.commandText(), applied);
}

void TestReportQuery::appendedArguments() {
    TReportResultsDataSet ds;
    ds.FParams = distinctParams();
    ds.setCommandText("EXEC ReportSales %TIME-START% ");
    // With true, the text is kept as it is, placeholder included, and the six literals are
    // appended, separated by commas, in the order current, start, stop, shift begin, second shift
    // begin, second shift end.
    ds.ApplyParams(true);
    QCOMPARE(ds.commandText(),
             QString("EXEC ReportSales %TIME-START% '01-Jan-2001 01:01:01','02-Feb-2002 02:02:02',"
                     "'03-Mar-2003 03:03:03','04-Apr-2004 04:04:04','05-May-2005 05:05:05',"
                     "'06-Jun-2006 06:06:06'"));
}

void TestReportQuery::activeReportHoldsResult() {
    db_->execute("CREATE TABLE Sales (Day TEXT, Amount INTEGER)");
    db_->execute("INSERT INTO Sales VALUES ('a', 5)");
    TReport report(&db_->connection(), 1);
    // A new report's start and stop are the smallest and largest date-times, so the column values
    // below are those literals without their quotes.
    report.FCode = "SELECT %TIME-START% AS s, %time-stop% AS t, Amount FROM Sales";
    report.SetActive(true);
    QVERIFY(report.FActive);
    QVERIFY(report.FResults);
    QVERIFY(report.FResults->active());
    QCOMPARE(report.FResults->fieldByName("s").asString(), QString("01-Jan-0100 00:00:00"));
    QCOMPARE(report.FResults->fieldByName("t").asString(), QString("31-Dec-9999 23:59:59"));
    QCOMPARE(report.FResults->fieldByName("Amount").asInteger(), 5);
    report.SetActive(false);
    // Deactivating frees the result.
    QVERIFY(!report.FActive);
    QVERIFY(!report.FResults);
}

void TestReportQuery::secondActivationReplacesResult() {
    db_->execute("CREATE TABLE Sales (Amount INTEGER)");
    TReport report(&db_->connection(), 1);
    report.FCode = "SELECT COUNT(*) AS n FROM Sales";
    report.SetActive(true);
    QCOMPARE(report.FResults->fieldByName("n").asInteger(), 0);
    db_->execute("INSERT INTO Sales VALUES (1)");
    // Activating an active report runs the query again, so the new row is counted.
    report.SetActive(true);
    QCOMPARE(report.FResults->fieldByName("n").asInteger(), 1);
}

void TestReportQuery::folderHasNoResult() {
    TReport report(&db_->connection(), 1);
    // A folder becomes active but runs no query.
    report.FIsFolder = true;
    report.FCode = "SELECT 1 AS x";
    report.SetActive(true);
    QVERIFY(report.FActive);
    QVERIFY(!report.FResults);
}

void TestReportQuery::failingQueryLeavesNoResult() {
    TReport report(&db_->connection(), 1);
    report.FCode = "SELECT 1 AS x";
    report.SetActive(true);
    QVERIFY(report.FResults);
    report.FCode = "SELECT nothing FROM nowhere";
    // A query that fails leaves the report active and drops the previous result instead of keeping
    // it.
    report.SetActive(true);
    QVERIFY(report.FActive);
    QVERIFY(!report.FResults);
}

void TestReportQuery::closeOnInactiveReport() {
    TReport report(&db_->connection(), 1);
    // Closing a report that was never activated changes nothing.
    report.Close();
    QVERIFY(!report.FResults);
    QVERIFY(!report.FActive);
}

void TestReportQuery::sqlServerReceivesAppliedText() {
    tdstest::TdsTestServer server;
    server.addRule("SELECT Day FROM Sales WHERE Day BETWEEN .*",
                   Reply::rows({{"Day", Column::Int}}, {{1}, {2}}));
    db::Connection connection;
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server.serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
    // Answers any ReportColumns query with an empty id column.
    server.addRule("SELECT \\* FROM ReportColumns .*", Reply::rows({{"id", Column::Int}}, {}));
    TReport report(&connection, 1);
    report.FCode = "SELECT Day FROM Sales WHERE Day BETWEEN %Time-Start% AND %TIME-STOP%";
    report.SetActive(true);
    QVERIFY(report.FResults);
    QCOMPARE(report.FResults->recordCount(), 2);
    // The last batch is the report's query, sent as plain text rather than as an RPC call, with
    // both differently cased placeholders replaced.
    const tdstest::Batch batch = server.batches().last();
    QVERIFY(!batch.rpc);
    QCOMPARE(batch.text, QString("SELECT Day FROM Sales WHERE Day BETWEEN '01-Jan-0100 00:00:00' AND "
                                 "'31-Dec-9999 23:59:59'"));
}

QTEST_GUILESS_MAIN(TestReportQuery)
#include "tst_reportquery.moc"
