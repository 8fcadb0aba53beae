// The report model: loading and saving a report with its columns on SQLite, the lists, and the statements
// SQL Server receives through FreeTDS and the TDS test server.
#include "ReportDatabase.h"

#include "SqlServerTables.h"

#include <TdsTestServer.h>
#include <uReport.h>

#include <QTest>

using tdstest::Column;
using tdstest::Reply;

// Each slot gets a fresh SQLite database from init. The two SQL Server slots also start their own
// TDS test server. cleanup drops both, so no rows or rules carry over between slots.
class TestReport : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void constructorLoadsColumnsInOrder();
    void reportWithoutColumnRows();
    void saveHeaderWritesEverythingButIdGuidAndInvariable();
    void saveHeaderOfDeletedRowWritesNoColumns();
    void saveColumnsInsertsUpdatesPassesOverAndDeletes();
    void emptyColumnListKeepsStoredRows();
    void failedColumnInsertKeepsIdZero();
    void columnListFindById();
    void reportListFindByGUID();
    void defaultParams();

    void sqlServerUnreadableColumnRowIsLeftOut();
    void sqlServerSaveStatements();

private:
    // Created anew by init before every slot, so each test starts with empty Reports and
    // ReportColumns tables.
    std::unique_ptr<ReportDatabase> db_;
    // Set only by the SQL Server tests; the other tests leave it null, and cleanup resets it
    // either way.
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

// Builds a column whose field is the name plus "_f", so "ten" gets "ten_f"; other members keep
// their defaults. The tests hand the raw pointer to AddColumn or Add and never delete it
// themselves.
static TReportColumn* column(int id, const QString& name, int orderIndex = 0) {
    auto* c = new TReportColumn;
    c->FId = id;
    c->FName = name;
    c->FField = name + "_f";
    c->FOrderIndex = orderIndex;
    return c;
}

void TestReport::init() {
    // A failing constructor, such as a connection that will not open or a failed CREATE TABLE,
    // becomes a test failure with the driver's message instead of an exception that escapes the
    // test run.
    try {
        db_ = std::make_unique<ReportDatabase>();
    } catch (const db::Error& e) {
        QFAIL(e.what());
    }
}

void TestReport::cleanup() {
    db_.reset();
    server_.reset();
}

void TestReport::constructorLoadsColumnsInOrder() {
    // Values follow the table order: id, Name, Field, ChartRole, ChartDefault, IsGeneral,
    // AggregateFunction, Visible, Width, OrderIndex, ReportId. Rows 10 and 11 belong to report 1
    // and are inserted against their OrderIndex order. Row 12 belongs to report 2.
    db_->execute("INSERT INTO ReportColumns VALUES (10, 'b', 'fb', 2, 1, 0, 3, 7, 50, 2, 1)");
    // The NULL ChartDefault and Width check that nulls load as false and 0.
    db_->execute("INSERT INTO ReportColumns VALUES (11, 'a', 'fa', 9, NULL, 1, 8, 0, NULL, 1, 1)");
    db_->execute("INSERT INTO ReportColumns VALUES (12, 'other', 'fo', 0, 0, 0, 0, 0, 0, 0, 2)");
    // No Reports row with id 1 exists, yet the columns still load and the header fields stay
    // empty.
    TReport report(&db_->connection(), 1);
    QCOMPARE(report.FId, 1);
    QCOMPARE(report.FName, QString());
    QCOMPARE(report.FColumns.Count(), 2);
    // Index 0 is 'a' because the columns are sorted by OrderIndex, 1 before 2, and row 12 is
    // filtered out by ReportId.
    const TReportColumn* a = report.FColumns.GetItem(0);
    QCOMPARE(a->FId, 11);
    QCOMPARE(a->FName, QString("a"));
    QCOMPARE(a->FField, QString("fa"));
    // The stored ChartRole 9 and AggregateFunction 8 both read back as Code0, while row b's 2 and
    // 3 become Code2 and Code3.
    QCOMPARE(a->FChartRole, TChartRole::Code0);
    QVERIFY(!a->FChartDefault);
    QVERIFY(a->FIsGeneral);
    QCOMPARE(a->FAggregateFunction, TAggregateFunction::Code0);
    QVERIFY(!a->FVisible);
    QCOMPARE(a->FWidth, 0);
    QCOMPARE(a->FOrderIndex, 1);
    const TReportColumn* b = report.FColumns.GetItem(1);
    QCOMPARE(b->FId, 10);
    QCOMPARE(b->FChartRole, TChartRole::Code2);
    QVERIFY(b->FChartDefault);
    QCOMPARE(b->FAggregateFunction, TAggregateFunction::Code3);
    QVERIFY(b->FVisible);
    QCOMPARE(b->FWidth, 50);
    QVERIFY(!report.FResults);
    QVERIFY(!report.FActive);
}

void TestReport::reportWithoutColumnRows() {
    // Id 5 has no rows in either table; the expected result is an empty list, not an error.
    TReport report(&db_->connection(), 5);
    QCOMPARE(report.FColumns.Count(), 0);
}

void TestReport::saveHeaderWritesEverythingButIdGuidAndInvariable() {
    // GUID '{ROW}' and Invariable 1 are set only by this insert, so the comparison shows whether
    // Save overwrote them.
    db_->execute(
        "INSERT INTO Reports (id, Name, GUID, Invariable, Version) VALUES (3, 'name', '{ROW}', 1, 1)");
    TReport report(&db_->connection(), 3);
    // A Cyrillic name and a query with the %TIME-START% placeholder check that text is stored
    // unchanged, with no substitution.
    report.FName = "Выручка";
    report.FCode = "SELECT * FROM T WHERE d > %TIME-START%";
    report.FDescription = "desc";
    report.FParentId = 9;
    report.FIsFolder = true;
    report.FOrderIndex = 4;
    report.FVersion = 6;
    report.FAuthor = "me";
    report.FGUID = "{FILE}";
    QVERIFY(report.Save(false));
    // The row keeps id 3, '{ROW}' and Invariable 1, while every other column takes the report's
    // value, so FGUID "{FILE}" is never written.
    QCOMPARE(db_->rows(
                 "SELECT id, Name, Code, Description, ParentId, IsFolder, OrderIndex, Version, Author, GUID, "
                 "Invariable FROM Reports"),
             QList<QVariantList>({{3, "Выручка", "SELECT * FROM T WHERE d > %TIME-START%", "desc", 9, 1, 4, 6,
                                   "me", "{ROW}", 1}}));
}

void TestReport::saveHeaderOfDeletedRowWritesNoColumns() {
    // The row exists when the report loads but is deleted before Save, so the header update
    // matches nothing.
    db_->execute("INSERT INTO Reports (id, Name) VALUES (3, 'kept')");
    TReport report(&db_->connection(), 3);
    report.AddColumn(column(0, "c"));
    db_->execute("DELETE FROM Reports WHERE id = 3");
    // When the header update finds no row, Save returns false and inserts no column: both tables
    // stay empty and the column keeps id 0.
    QVERIFY(!report.Save(true));
    QCOMPARE(db_->count("Reports"), 0);
    QCOMPARE(db_->count("ReportColumns"), 0);
    QCOMPARE(report.FColumns.GetItem(0)->FId, 0);
}

void TestReport::saveColumnsInsertsUpdatesPassesOverAndDeletes() {
    // Report 1 has three stored columns. Row 20 belongs to report 2 and must survive untouched.
    db_->execute("INSERT INTO Reports (id, Name) VALUES (1, 'r')");
    db_->execute("INSERT INTO ReportColumns (id, Name, OrderIndex, ReportId) VALUES (10, 'ten', 1, 1)");
    db_->execute("INSERT INTO ReportColumns (id, Name, OrderIndex, ReportId) VALUES (11, 'eleven', 2, 1)");
    db_->execute("INSERT INTO ReportColumns (id, Name, OrderIndex, ReportId) VALUES (12, 'twelve', 3, 1)");
    db_->execute("INSERT INTO ReportColumns (id, Name, OrderIndex, ReportId) VALUES (20, 'other', 1, 2)");
    TReport report(&db_->connection(), 1);
    QCOMPARE(report.FColumns.Count(), 3);
    // With the loaded list cleared, Save goes by ids alone. Id 10 matches a stored row and is
    // updated, id 99 matches none, and id 0 is inserted. Stored rows 11 and 12 are absent from the
    // list and get deleted.
    report.FColumns.Clear();
    TReportColumn* updated = column(10, "ten!", 7);
    updated->FChartRole = TChartRole::Code1;
    updated->FAggregateFunction = TAggregateFunction::Code2;
    updated->FVisible = true;
    updated->FIsGeneral = true;
    updated->FChartDefault = true;
    updated->FWidth = 33;
    TReportColumn* vanished = column(99, "gone");
    TReportColumn* added = column(0, "new", 5);
    report.AddColumn(updated);
    report.AddColumn(vanished);
    report.AddColumn(added);
    QVERIFY(!report.Save(true)); // the vanished column was not written

    // A column whose id matched no row keeps that id.
    QCOMPARE(vanished->FId, 99);
    // The new id comes from the database; AUTOINCREMENT gives a value above the largest id used so
    // far, 20.
    QVERIFY(added->FId > 20);
    // Row 20 keeps its NULLs, so only rows with ReportId 1 are touched. Flags are stored as 0 and
    // 1, and Code1 and Code2 as 1 and 2.
    QCOMPARE(
        db_->rows("SELECT id, Name, Field, ChartRole, ChartDefault, IsGeneral, AggregateFunction, Visible, "
                  "Width, OrderIndex, ReportId FROM ReportColumns ORDER BY id"),
        QList<QVariantList>({{10, "ten!", "ten!_f", 1, 1, 1, 2, 1, 33, 7, 1},
                             {20, "other", QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
                              QVariant(), QVariant(), 1, 2},
                             {added->FId, "new", "new_f", 0, 0, 0, 0, 0, 0, 5, 1}}));
}

void TestReport::emptyColumnListKeepsStoredRows() {
    db_->execute("INSERT INTO Reports (id, Name) VALUES (1, 'r')");
    db_->execute("INSERT INTO ReportColumns (id, Name, ReportId) VALUES (10, 'ten', 1)");
    TReport report(&db_->connection(), 1);
    // With an empty list the header still saves and Save returns true, but stored row 10 is kept.
    // In the test above, a non-empty list removed the unlisted rows.
    report.FColumns.Clear();
    report.FName = "renamed";
    QVERIFY(report.Save(true));
    QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("renamed"));
    QCOMPARE(db_->count("ReportColumns"), 1);
}

void TestReport::failedColumnInsertKeepsIdZero() {
    db_->execute("INSERT INTO Reports (id, Name) VALUES (1, 'r')");
    db_->execute("INSERT INTO ReportColumns (id, Name, ReportId) VALUES (10, 'old', 1)");
    // The trigger aborts only inserts named 'bad', so of the two new columns one fails and the
    // other succeeds.
    db_->execute("CREATE TRIGGER refuse BEFORE INSERT ON ReportColumns WHEN NEW.Name = 'bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    TReport report(&db_->connection(), 1);
    report.FColumns.Clear();
    TReportColumn* bad = column(0, "bad");
    TReportColumn* good = column(0, "good");
    report.AddColumn(bad);
    report.AddColumn(good);
    // Save goes on past the failed insert: 'good' is still written, but the result is false and
    // 'bad' keeps id 0.
    QVERIFY(!report.Save(true));
    QCOMPARE(bad->FId, 0);
    QVERIFY(good->FId != 0);
    // The old row goes: no listed column has its id.
    QCOMPARE(db_->rows("SELECT id, Name FROM ReportColumns"), QList<QVariantList>({{good->FId, "good"}}));
}

void TestReport::columnListFindById() {
    TReportColumnList list(true);
    // An empty list returns null for a lookup instead of throwing.
    QVERIFY(!list.FindById(0));
    TReportColumn* first = column(0, "a");
    list.Add(column(4, "x"));
    list.Add(first);
    list.Add(column(0, "b"));
    // Add returns the new item's index, 3 for the fourth item, and accepts a second column with id
    // 4.
    QCOMPARE(list.Add(column(4, "y")), 3);
    // With duplicate ids the earliest item wins: id 0 finds 'a' before 'b', and id 4 finds 'x'
    // before 'y'.
    QCOMPARE(list.FindById(0), first);
    QCOMPARE(list.FindById(4)->FName, QString("x"));
    QVERIFY(!list.FindById(5));
    // The list holds four items, indexes 0 to 3, so index 4 throws.
    QVERIFY_THROWS_EXCEPTION(std::out_of_range, list.GetItem(4));
}

void TestReport::reportListFindByGUID() {
    TReportList list(true);
    auto add = [&](const QString& guid) {
        // Id 0 has no stored columns, so each report starts with an empty column list.
        auto* report = new TReport(&db_->connection(), 0);
        report->FGUID = guid;
        list.Add(report);
        return report;
    };
    TReport* first = add("{ABCDEF01-0000-0000-0000-00000000000A}");
    // This GUID differs from the first only in the case of a to f, so a lookup must return the
    // earlier of the two.
    add("{abcdef01-0000-0000-0000-00000000000a}");
    TReport* cyrillic = add("{Ж}");
    QCOMPARE(list.FindByGUID("{abcdef01-0000-0000-0000-00000000000a}"), first);
    QCOMPARE(list.FindByGUID("{ж}"), nullptr); // only a to z ignore case
    QCOMPARE(list.FindByGUID("{Ж}"), cyrillic);
    // A trailing space prevents a match, because GUIDs are not trimmed before comparing.
    QCOMPARE(list.FindByGUID("{ABCDEF01-0000-0000-0000-00000000000A} "), nullptr);
    QCOMPARE(list.FindByGUID(""), nullptr);
}

void TestReport::defaultParams() {
    // Reading Now() before and after the constructor brackets the moment the time defaults are
    // taken.
    const TDateTime before = Now();
    TReport report(&db_->connection(), 0);
    const TDateTime after = Now();
    // The start and stop bounds are fixed constants, while the current time and the shift times
    // take the moment of construction.
    QCOMPARE(report.FParams.TimeStart, -657434.0);
    QCOMPARE(report.FParams.TimeStop, 2958465.99999);
    for (TDateTime value : {report.FParams.TimeCurrent, report.FParams.ShiftBegin, report.FParams.Shift2Begin,
                            report.FParams.Shift2End}) {
        QVERIFY(value >= before);
        QVERIFY(value <= after);
    }
}

void TestReport::sqlServerUnreadableColumnRowIsLeftOut() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    // Width is sent as NVarChar so that one value, "wide", cannot be read as an integer. The
    // pattern is a regular expression, so the * is escaped.
    server_->addRule("SELECT \\* FROM ReportColumns WHERE ReportId = 4 ORDER BY OrderIndex ASC",
                     Reply::rows({{"id", Column::Int},
                                  {"Name", Column::NVarChar},
                                  {"Field", Column::NVarChar},
                                  {"ChartRole", Column::Int},
                                  {"ChartDefault", Column::Int},
                                  {"IsGeneral", Column::Int},
                                  {"AggregateFunction", Column::Int},
                                  {"Visible", Column::Int},
                                  {"Width", Column::NVarChar},
                                  {"OrderIndex", Column::Int}},
                                 {{1, "one", "f1", 1, 0, 0, 0, 1, "10", 1},
                                  {2, "two", "f2", 1, 0, 0, 0, 1, "wide", 2},
                                  {3, "three", "f3", 1, 0, 0, 0, 1, "30", 3}}));
    db::Connection connection;
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
    TReport report(&connection, 4);
    // Loading drops the row whose Width will not convert and keeps the others in order; "30"
    // becomes 30.
    QCOMPARE(report.FColumns.Count(), 2);
    QCOMPARE(report.FColumns.GetItem(0)->FName, QString("one"));
    QCOMPARE(report.FColumns.GetItem(1)->FName, QString("three"));
    QCOMPARE(report.FColumns.GetItem(1)->FWidth, 30);
}

void TestReport::sqlServerSaveStatements() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    const QList<Column> reportColumns = reportsTableColumns();
    // The rules answer the loading queries for report 4 with one header row and one stored column,
    // id 70, so Save has a row to delete.
    server_->addRule("SELECT \\* FROM Reports ORDER BY OrderIndex",
                     Reply::rows(reportColumns, {{4, "name", QVariant(), QVariant(), 0, 0, QVariant(), 1, "",
                                                  "{ROW}", QVariant()}}));
    server_->addRule("SELECT \\* FROM ReportColumns WHERE ReportId = 4 ORDER BY OrderIndex ASC",
                     Reply::rows(reportColumnsTableColumns(), {{70, "old", "f", 0, 0, 0, 0, 1, 0, 0, 4}}));
    server_->addRule("UPDATE Reports SET .*", Reply::affected(1));
    // The insert reply also carries a bigint row holding 71. It answers the SCOPE_IDENTITY select
    // appended to the insert, and 71 becomes the new column's id.
    server_->addRule("INSERT INTO ReportColumns .*",
                     Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(71)}}));
    server_->addRule("DELETE FROM ReportColumns .*", Reply::affected(1));
    db::Connection connection;
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
    TReport report(&connection, 4);
    report.FName = "Report";
    report.FCode = "SELECT 1";
    report.FIsFolder = false;
    report.FOrderIndex = 3;
    report.FVersion = 2;
    report.FAuthor = "A";
    report.FColumns.Clear();
    TReportColumn* added = column(0, "Сумма");
    added->FVisible = true;
    added->FChartRole = TChartRole::Code2;
    report.AddColumn(added);
    // Clearing here drops the loading queries, so the recorded batches hold only what Save sends.
    server_->clearBatches();
    QVERIFY(report.Save(true));
    QCOMPARE(added->FId, 71);

    QList<tdstest::Batch> writes;
    // Only batches flagged rpc are kept, which are the ones that carry parameters.
    for (const tdstest::Batch& b : server_->batches())
        if (b.rpc)
            writes.append(b);
    QCOMPARE(writes.size(), 3);
    // The header update sets eight columns and leaves out id, GUID and Invariable; the report id
    // is the last parameter.
    QCOMPARE(writes[0].text,
             QString("UPDATE Reports SET [Name] = @P1, [Code] = @P2, [Description] = @P3, "
                     "[ParentId] = @P4, [IsFolder] = @P5, [OrderIndex] = @P6, [Version] = @P7, "
                     "[Author] = @P8 WHERE [id] = @P9"));
    // Description was never set and goes as an empty string; FIsFolder false goes as 0.
    QCOMPARE(writes[0].params, QVariantList({"Report", "SELECT 1", "", 0, 0, 3, 2, "A", 4}));
    QCOMPARE(
        writes[1].text,
        QString(
            "INSERT INTO ReportColumns ([Name], [Field], [ChartRole], [ChartDefault], [IsGeneral], "
            "[AggregateFunction], [Visible], [Width], [OrderIndex], [ReportId]) VALUES (@P1, @P2, @P3, @P4, "
            "@P5, @P6, @P7, @P8, @P9, @P10); SELECT CAST(SCOPE_IDENTITY() AS bigint)"));
    // Flags go as 0 or 1, ChartRole Code2 as 2, and the report id 4 as the last parameter.
    QCOMPARE(writes[1].params, QVariantList({"Сумма", "Сумма_f", 2, 0, 0, 0, 1, 0, 0, 4}));
    // Column 70 was stored but is absent from the list, so it is deleted by id after the insert.
    QCOMPARE(writes[2].text, QString("DELETE FROM ReportColumns WHERE [id] = @P1"));
    QCOMPARE(writes[2].params, QVariantList({70}));
}

// Runs every private slot without a GUI application; the moc include supplies the meta-object code
// for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestReport)
#include "tst_report.moc"
