// The gateways of Reports and ReportColumns: on SQLite for the conversions and row editing, and through
// FreeTDS against the TDS test server for the statements SQL Server receives.
#include "ReportDatabase.h"

#include <TdsTestServer.h>
#include <uReportColumnsDataSet.h>
#include <uReportsDataSet.h>

#include <QTest>

using tdstest::Column;
using tdstest::Reply;

// QtTest runs each private slot as a test, calling init before it and cleanup after it, and runs
// the pairs named X and X_data once per row added in X_data.
class TestReportDataSets : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void openAllOrdersByOrderIndex();
    void readersConvertStoredValues_data();
    void readersConvertStoredValues();
    void writersStoreCodesAndFlags_data();
    void writersStoreCodesAndFlags();
    void reportsReadersAndWriters();
    void readersWithoutCurrentRowGiveZero();
    void locateByIdMissingKeepsRow();
    void openByReportWithoutColumnsIsEmpty();
    void postedInsertGivesGeneratedIds();
    void setterOutsideEditRaises();
    void missingColumnRaises();

    void sqlServerQueriesAndConversions();
    void sqlServerValueThatIsNoIntegerRaises();

private:
    // Rebuilt by init for every test, so rows inserted by one test never reach the next.
    std::unique_ptr<ReportDatabase> db_;
    // Made only by the SQL Server tests; cleanup resets it, so a server never outlives the test
    // that made it.
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

// A db::Error while building the database fails the test with the error's text rather than letting
// the exception leave the slot.
void TestReportDataSets::init() {
    try {
        db_ = std::make_unique<ReportDatabase>();
    } catch (const db::Error& e) {
        QFAIL(e.what());
    }
}

void TestReportDataSets::cleanup() {
    db_.reset();
    server_.reset();
}

// The rows are inserted with OrderIndex 30, 10, 20, so the read order a, b, c can only come from
// the ORDER BY in the command text, not from insertion order or id.
void TestReportDataSets::openAllOrdersByOrderIndex() {
    db_->execute("INSERT INTO Reports (id, Name, OrderIndex) VALUES (1, 'c', 30)");
    db_->execute("INSERT INTO Reports (id, Name, OrderIndex) VALUES (2, 'a', 10)");
    db_->execute("INSERT INTO Reports (id, Name, OrderIndex) VALUES (3, 'b', 20)");
    TReportsDataSet ds(&db_->connection());
    ds.OpenAll();
    QCOMPARE(ds.commandText(), QString("SELECT * FROM Reports ORDER BY OrderIndex"));
    QStringList names;
    for (ds.first(); !ds.eof(); ds.next())
        names.append(ds.GetName());
    QCOMPARE(names, QStringList({"a", "b", "c"}));
}

// Each row stores one SQL literal in one column and names the int the reader must give.
// Enumeration codes the test treats as unknown read as 0: ChartRole 1 and 2 come back, 3 and -1
// give 0; AggregateFunction 3 comes back, 4 and -2 give 0. Flags give 1 for any nonzero value (5,
// -1) and 0 for 0 or NULL. Width keeps a negative value, NULL gives 0, and OrderIndex holds the
// largest int.
void TestReportDataSets::readersConvertStoredValues_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("expected");
    QTest::newRow("chart role 1") << "ChartRole"
                                  << "1" << 1;
    QTest::newRow("chart role 2") << "ChartRole"
                                  << "2" << 2;
    QTest::newRow("chart role 3") << "ChartRole"
                                  << "3" << 0;
    QTest::newRow("chart role -1") << "ChartRole"
                                   << "-1" << 0;
    QTest::newRow("chart role NULL") << "ChartRole"
                                     << "NULL" << 0;
    QTest::newRow("aggregate 3") << "AggregateFunction"
                                 << "3" << 3;
    QTest::newRow("aggregate 4") << "AggregateFunction"
                                 << "4" << 0;
    QTest::newRow("aggregate -2") << "AggregateFunction"
                                  << "-2" << 0;
    QTest::newRow("flag 5") << "ChartDefault"
                            << "5" << 1;
    QTest::newRow("flag -1") << "IsGeneral"
                             << "-1" << 1;
    QTest::newRow("flag 0") << "Visible"
                            << "0" << 0;
    QTest::newRow("flag NULL") << "Visible"
                               << "NULL" << 0;
    QTest::newRow("width") << "Width"
                           << "-120" << -120;
    QTest::newRow("width NULL") << "Width"
                                << "NULL" << 0;
    QTest::newRow("order index") << "OrderIndex"
                                 << "2147483647" << 2147483647;
}

void TestReportDataSets::readersConvertStoredValues() {
    QFETCH(QString, column);
    QFETCH(QString, stored);
    QFETCH(int, expected);
    // The stored value is spliced into the SQL text, not bound, so the row "NULL" stores a real
    // NULL rather than the four-letter string.
    db_->execute(QString("INSERT INTO ReportColumns (ReportId, %1) VALUES (7, %2)").arg(column, stored));
    TReportColumnsDataSet ds(&db_->connection());
    ds.OpenByReport(7);
    QCOMPARE(ds.recordCount(), 1);
    // Starts at -99, which no data row expects, so a column name that matches no branch fails the
    // comparison.
    int read = -99;
    if (column == "ChartRole")
        read = int(ds.GetChartRole());
    else if (column == "AggregateFunction")
        read = int(ds.GetAggregateFunction());
    else if (column == "ChartDefault")
        read = ds.GetChartDefault();
    else if (column == "IsGeneral")
        read = ds.GetIsGeneral();
    else if (column == "Visible")
        read = ds.GetVisible();
    else if (column == "Width")
        read = ds.GetWidth();
    else if (column == "OrderIndex")
        read = ds.GetOrderIndex();
    QCOMPARE(read, expected);
    // Name is never inserted, so it is NULL, and the text reader gives a null QString.
    QCOMPARE(ds.GetName(), QString()); // NULL text
    QCOMPARE(ds.GetReportId(), 7);
}

// Each row writes one value through a setter and reads the column back with SQL. Codes outside the
// enumerations' range (ChartRole 7, AggregateFunction 200) are stored as 0, and booleans as 1 or
// 0.
void TestReportDataSets::writersStoreCodesAndFlags_data() {
    QTest::addColumn<QString>("column");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("stored");
    QTest::newRow("chart role 1") << "ChartRole" << 1 << 1;
    QTest::newRow("chart role 2") << "ChartRole" << 2 << 2;
    QTest::newRow("chart role out of range") << "ChartRole" << 7 << 0;
    QTest::newRow("aggregate 3") << "AggregateFunction" << 3 << 3;
    QTest::newRow("aggregate out of range") << "AggregateFunction" << 200 << 0;
    QTest::newRow("flag true") << "ChartDefault" << 1 << 1;
    QTest::newRow("flag false") << "IsGeneral" << 0 << 0;
    QTest::newRow("visible true") << "Visible" << 1 << 1;
}

void TestReportDataSets::writersStoreCodesAndFlags() {
    QFETCH(QString, column);
    QFETCH(int, value);
    QFETCH(int, stored);
    // The three flags start at 9, neither 0 nor 1, so reading back 1 or 0 proves the setter wrote
    // the column.
    db_->execute(
        "INSERT INTO ReportColumns (id, ReportId, ChartDefault, IsGeneral, Visible) VALUES (1, 7, 9, 9, 9)");
    TReportColumnsDataSet ds(&db_->connection());
    ds.OpenByReport(7);
    // Setters raise unless the data set is in edit or insert state; see setterOutsideEditRaises.
    ds.edit();
    if (column == "ChartRole")
        ds.SetChartRole(TChartRole(value));
    else if (column == "AggregateFunction")
        ds.SetAggregateFunction(TAggregateFunction(value));
    else if (column == "ChartDefault")
        ds.SetChartDefault(value != 0);
    else if (column == "IsGeneral")
        ds.SetIsGeneral(value != 0);
    else if (column == "Visible")
        ds.SetVisible(value != 0);
    ds.post();
    // Read through db_ and not through the data set, so the value checked is what post wrote to
    // the table.
    QCOMPARE(db_->value("SELECT " + column + " FROM ReportColumns WHERE id = 1").toInt(), stored);
}

// Invariable 3 and IsFolder 2 both read as true, since any nonzero value does. After post, the row
// must hold every value written, with the empty Description stored as an empty string and the
// Cyrillic text unchanged, while Invariable, which has no setter call here, keeps its 3.
void TestReportDataSets::reportsReadersAndWriters() {
    db_->execute("INSERT INTO Reports (id, Name, Invariable, IsFolder) VALUES (4, 'old', 3, 2)");
    TReportsDataSet ds(&db_->connection());
    ds.OpenAll();
    QVERIFY(ds.GetInvariable());
    QVERIFY(ds.GetIsFolder());
    ds.edit();
    ds.SetName("Отчёт о сменах");
    ds.SetCode("SELECT 1");
    ds.SetDescription("");
    ds.SetParentId(-3);
    ds.SetIsFolder(true);
    ds.SetOrderIndex(12);
    ds.SetVersion(5);
    ds.SetAuthor("Автор");
    ds.SetGUID("{G}");
    ds.post();
    QCOMPARE(
        db_->rows("SELECT Name, Code, Description, ParentId, IsFolder, OrderIndex, Version, Author, GUID, "
                  "Invariable FROM Reports"),
        QList<QVariantList>({{"Отчёт о сменах", "SELECT 1", "", -3, 1, 12, 5, "Автор", "{G}", 3}}));
    // Reopening reloads the table, so these getters read the stored values and not the edit
    // buffer.
    ds.OpenAll();
    QCOMPARE(ds.GetName(), QString("Отчёт о сменах"));
    QCOMPARE(ds.GetCode(), QString("SELECT 1"));
    QCOMPARE(ds.GetParentId(), -3);
    QCOMPARE(ds.GetOrderIndex(), 12);
    QCOMPARE(ds.GetVersion(), 5);
    QCOMPARE(ds.GetGUID(), QString("{G}"));
}

// The filter hides the only row (its ParentId is 0), leaving no current row; every getter must
// then give 0, false or a null string instead of raising.
void TestReportDataSets::readersWithoutCurrentRowGiveZero() {
    db_->execute("INSERT INTO Reports (id, Name, ParentId, OrderIndex) VALUES (1, 'a', 0, 5)");
    TReportsDataSet ds(&db_->connection());
    ds.OpenAll();
    ds.setFilter("ParentId = 8");
    ds.setFiltered(true);
    QVERIFY(ds.isEmpty());
    QCOMPARE(ds.GetOrderIndex(), 0);
    QCOMPARE(ds.GetId(), 0);
    QCOMPARE(ds.GetName(), QString());
    QVERIFY(!ds.GetIsFolder());
    QCOMPARE(ds.GetGUID(), QString());
}

// LocateById answers false for an id that is absent and leaves the cursor where it was: after the
// miss on 3 the current row is still b.
void TestReportDataSets::locateByIdMissingKeepsRow() {
    db_->execute("INSERT INTO Reports (id, Name, OrderIndex) VALUES (1, 'a', 1)");
    db_->execute("INSERT INTO Reports (id, Name, OrderIndex) VALUES (2, 'b', 2)");
    TReportsDataSet ds(&db_->connection());
    ds.OpenAll();
    QVERIFY(ds.LocateById(2));
    QCOMPARE(ds.GetName(), QString("b"));
    QVERIFY(!ds.LocateById(3));
    QCOMPARE(ds.GetName(), QString("b"));
    QVERIFY(ds.LocateById(1));
    QCOMPARE(ds.GetName(), QString("a"));
}

// ReportId 6 has no rows, so the first open is empty. The rows for -5 are inserted in descending
// OrderIndex, so finding "first" as the current row proves the ASC order; the negative id appears
// literally in the command text.
void TestReportDataSets::openByReportWithoutColumnsIsEmpty() {
    db_->execute("INSERT INTO ReportColumns (ReportId, Name, OrderIndex) VALUES (-5, 'second', 2)");
    db_->execute("INSERT INTO ReportColumns (ReportId, Name, OrderIndex) VALUES (-5, 'first', 1)");
    TReportColumnsDataSet ds(&db_->connection());
    ds.OpenByReport(6);
    QVERIFY(ds.isEmpty());
    ds.OpenByReport(-5);
    QCOMPARE(ds.commandText(),
             QString("SELECT * FROM ReportColumns WHERE ReportId = -5 ORDER BY OrderIndex ASC"));
    QCOMPARE(ds.GetName(), QString("first"));
}

// With the highest ids at 100 and 200, the test expects the posted inserts to get 101 and 201, and
// GetId must show them straight after post, without reopening.
void TestReportDataSets::postedInsertGivesGeneratedIds() {
    db_->execute("INSERT INTO Reports (id) VALUES (100)");
    db_->execute("INSERT INTO ReportColumns (id) VALUES (200)");
    TReportsDataSet reports(&db_->connection());
    reports.OpenAll();
    reports.insert();
    reports.SetName("new");
    reports.post();
    QCOMPARE(reports.GetId(), 101);
    QCOMPARE(reports.GetName(), QString("new"));

    TReportColumnsDataSet columns(&db_->connection());
    columns.OpenByReport(101);
    columns.insert();
    columns.SetReportId(101);
    columns.post();
    QCOMPARE(columns.GetId(), 201);
    QCOMPARE(db_->value("SELECT ReportId FROM ReportColumns WHERE id = 201").toInt(), 101);
}

// Both setters must raise db::Error when neither edit nor insert was called, and the table must
// keep 'a'.
void TestReportDataSets::setterOutsideEditRaises() {
    db_->execute("INSERT INTO Reports (id, Name) VALUES (1, 'a')");
    TReportsDataSet ds(&db_->connection());
    ds.OpenAll();
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.SetName("x"));
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.SetVersion(2));
    QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("a"));
}

// The command selects only id, so Name and OrderIndex are missing columns, and their getters raise
// db::Error instead of giving 0.
void TestReportDataSets::missingColumnRaises() {
    db_->execute("INSERT INTO Reports (id, Name) VALUES (1, 'a')");
    TReportsDataSet ds(&db_->connection());
    ds.setCommandText("SELECT id FROM Reports");
    ds.open();
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.GetName());
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.GetOrderIndex());
    // Also without a current row: the column is looked for first.
    ds.setCommandText("SELECT id FROM Reports WHERE id = 0");
    // No row has id 0, so there is no current row; GetVersion still raises, because the column is
    // looked up before the row, while GetId, whose column exists, gives 0.
    ds.open();
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.GetVersion());
    QCOMPARE(ds.GetId(), 0);
}

// The test server answers each statement whose text matches a rule's regular expression, so the
// asterisks are escaped. The replies check conversions: IsFolder 1 is true, Invariable NULL is
// false and 2 is true, a NULL Name is a null string and a NULL OrderIndex is 0; ChartRole 9 reads
// as Code0, and the BigInt Width 80 reads as 80, with NULL read as 0.
void TestReportDataSets::sqlServerQueriesAndConversions() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    server_->addRule(
        "SELECT \\* FROM Reports ORDER BY OrderIndex",
        Reply::rows({{"id", Column::Int},
                     {"Name", Column::NVarChar},
                     {"IsFolder", Column::Int},
                     {"Invariable", Column::Int},
                     {"OrderIndex", Column::Int},
                     {"GUID", Column::NVarChar}},
                    {{3, "Смены", 1, QVariant(), 4, "{A}"}, {8, QVariant(), 0, 2, QVariant(), "{B}"}}));
    server_->addRule("SELECT \\* FROM ReportColumns WHERE ReportId = 8 ORDER BY OrderIndex ASC",
                     Reply::rows({{"id", Column::Int}, {"ChartRole", Column::Int}, {"Width", Column::BigInt}},
                                 {{11, 2, qlonglong(80)}, {12, 9, QVariant()}}));
    db::Connection connection;
    // The connection string names the test server's address as the data source, so FreeTDS talks
    // to it over TDS.
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();

    TReportsDataSet reports(&connection);
    reports.OpenAll();
    QCOMPARE(reports.GetName(), QString("Смены"));
    QVERIFY(reports.GetIsFolder());
    QVERIFY(!reports.GetInvariable());
    QVERIFY(reports.LocateById(8));
    QCOMPARE(reports.GetName(), QString());
    QCOMPARE(reports.GetOrderIndex(), 0);
    QVERIFY(reports.GetInvariable());

    TReportColumnsDataSet columns(&connection);
    columns.OpenByReport(8);
    QCOMPARE(columns.GetChartRole(), TChartRole::Code2);
    QCOMPARE(columns.GetWidth(), 80);
    columns.next();
    QCOMPARE(columns.GetChartRole(), TChartRole::Code0);
    QCOMPARE(columns.GetWidth(), 0);

    // Only batches naming a report table are kept, and the list must hold just the two SELECTs,
    // each sent once and in this order, with exactly the text the SQLite test checks.
    QCOMPARE(server_->batchTexts().filter("FROM Report"),
             QStringList({"SELECT * FROM Reports ORDER BY OrderIndex",
                          "SELECT * FROM ReportColumns WHERE ReportId = 8 ORDER BY OrderIndex ASC"}));
}

// The rule matches any ReportColumns SELECT. Width arrives as the text "wide", which is no
// integer, so its getter raises; OrderIndex arrives as " 42 ", and the blanks around the digits
// still give 42.
void TestReportDataSets::sqlServerValueThatIsNoIntegerRaises() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    server_->addRule(
        "SELECT \\* FROM ReportColumns .*",
        Reply::rows({{"id", Column::Int}, {"Width", Column::NVarChar}, {"OrderIndex", Column::NVarChar}},
                    {{1, "wide", " 42 "}}));
    db::Connection connection;
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
    TReportColumnsDataSet columns(&connection);
    columns.OpenByReport(1);
    QVERIFY_THROWS_EXCEPTION(db::Error, columns.GetWidth());
    QCOMPARE(columns.GetOrderIndex(), 42);
}

QTEST_GUILESS_MAIN(TestReportDataSets)
#include "tst_reportdatasets.moc"
