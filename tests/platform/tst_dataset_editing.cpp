// Locate, client-side filter and sort, and row editing written back to the table: on a real SQL engine
// (SQLite through its ODBC driver) and, for SQL Server, through the real FreeTDS driver against the TDS test
// server.
#include <Connection.h>
#include <DataSet.h>
#include <TdsTestServer.h>

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using tdstest::Column;
using tdstest::Reply;

// Lets Reply be a column type in the QTest data tables, through addColumn<Reply> and QFETCH.
Q_DECLARE_METATYPE(Reply)

class TestDataSetEditing : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs init before every test function, so each test starts on a freshly built Items
    // table.
    void init();
    // Runs after every test and destroys any TDS test server the test started, so none carries
    // into the next test.
    void cleanup();

    void locateOnIntegerField();
    void filterOnAndOff();
    void badFilterOrSortIsRefused_data();
    void badFilterOrSortIsRefused();
    void sortDescendingAscendingAndRemoved();
    void states();
    void insertGivesGeneratedIdAndLeavesOtherColumnsToTheDatabase();
    void valuesRoundTrip_data();
    void valuesRoundTrip();
    void editWritesOnlyTheFieldsSet();
    void cancelDiscardsEditAndInsert();
    void deleteMakesTheNextRowCurrent();
    void writeToVanishedRowFails_data();
    void writeToVanishedRowFails();
    void failedPostKeepsTheRowForCancel();
    void movingPostsPendingEdit();
    void queryThatCannotBeWrittenBack_data();
    void queryThatCannotBeWrittenBack();

    void sqlServerInsertReadsIdInTheSameBatch();
    void sqlServerInsertIdFollowsTriggerResults();
    void sqlServerUpdateAndDelete();
    void sqlServerRowCounts_data();
    void sqlServerRowCounts();
    void sqlServerErrorOnInsert();
    void sqlServerLongValues_data();
    void sqlServerLongValues();

private:
    void openSql(db::DataSet& ds, const QString& sql);
    QList<QVariantList> table(const QString& sql);
    void connectToTestServer(db::Connection& connection);

    QTemporaryDir dir_;
    db::Connection connection_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestDataSetEditing::init() {
    connection_.close();
    QFile::remove(dir_.filePath("edit.db"));
    connection_.setConnectionString("Provider=MSDASQL;Driver=SQLite3;Database=" + dir_.filePath("edit.db"));
    try {
        connection_.open();
        // The AUTOINCREMENT id, Kind DEFAULT 7 and Note NOT NULL DEFAULT 'n' let the insert tests
        // tell values the dataset sends apart from values the database fills in.
        connection_.execute("CREATE TABLE Items (id INTEGER PRIMARY KEY AUTOINCREMENT, Name VARCHAR(100), "
                            "ParentId INTEGER, OrderIndex INTEGER, Kind INTEGER DEFAULT 7, Amount REAL, "
                            "Data BLOB, Stamp TIMESTAMP, Note VARCHAR(20) NOT NULL DEFAULT 'n')",
                            30);
        // Rows have ids 1–4, ParentId 0, 5, 0, 0 and OrderIndex 2, 9, 4, NULL; every expected
        // order in the filter and sort tests comes from these values.
        connection_.execute("INSERT INTO Items (id, Name, ParentId, OrderIndex) VALUES (1, 'a', 0, 2)", 30);
        connection_.execute("INSERT INTO Items (id, Name, ParentId, OrderIndex) VALUES (2, 'b', 5, 9)", 30);
        connection_.execute("INSERT INTO Items (id, Name, ParentId, OrderIndex) VALUES (3, 'c', 0, 4)", 30);
        connection_.execute("INSERT INTO Items (id, Name, ParentId, OrderIndex) VALUES (4, 'd', 0, NULL)",
                            30);
    } catch (const db::Error& e) {
        QFAIL(e.what());
    }
}

void TestDataSetEditing::cleanup() {
    server_.reset();
}

void TestDataSetEditing::openSql(db::DataSet& ds, const QString& sql) {
    ds.setConnection(&connection_);
    ds.setCommandText(sql);
    ds.open();
}

// Reads the rows through a separate DataSet, so checks see what the table holds and not the values
// kept by the dataset under test.
QList<QVariantList> TestDataSetEditing::table(const QString& sql) {
    db::DataSet ds;
    openSql(ds, sql);
    QList<QVariantList> rows;
    for (ds.first(); !ds.eof(); ds.next()) {
        QVariantList row;
        for (const QString& name : ds.fieldNames())
            row.append(ds.fieldByName(name).value());
        rows.append(row);
    }
    return rows;
}

void TestDataSetEditing::locateOnIntegerField() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    // A found row becomes current. A miss returns false and leaves the current row ("c") where it
    // was. A qlonglong matches the integer field, and the field name ignores case.
    QVERIFY(ds.locate("id", 3));
    QCOMPARE(ds.fieldByName("Name").asString(), QString("c"));
    QVERIFY(!ds.locate("id", 99));
    QCOMPARE(ds.fieldByName("Name").asString(), QString("c"));
    QVERIFY(ds.locate("ID", qlonglong(1)));
    QCOMPARE(ds.fieldByName("Name").asString(), QString("a"));

    // Only rows the filter leaves can be found.
    ds.setFilter("ParentId = 5");
    ds.setFiltered(true);
    QVERIFY(!ds.locate("id", 3));
    QCOMPARE(ds.fieldByName("id").asInteger(), 2);
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.locate("nope", 1));
}

void TestDataSetEditing::filterOnAndOff() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    ds.next();
    ds.setFilter("ParentId = 0");
    QCOMPARE(ds.recordCount(), 4); // the text alone does not filter
    ds.setFiltered(true);
    QCOMPARE(ds.recordCount(), 3);
    // The cursor was on id 2, which the filter drops, so the first remaining row (id 1) becomes
    // current.
    QCOMPARE(ds.fieldByName("id").asInteger(), 1);
    QList<int> ids;
    for (ds.first(); !ds.eof(); ds.next())
        ids.append(ds.fieldByName("id").asInteger());
    QCOMPARE(ids, QList<int>({1, 3, 4}));

    // Changing the text while filtering is on applies it at once; no row has ParentId -12, so the
    // set is empty and at eof.
    ds.setFilter("ParentId = -12");
    QVERIFY(ds.isEmpty());
    QVERIFY(ds.eof());
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.fieldByName("id"));

    ds.setFiltered(false);
    QCOMPARE(ds.recordCount(), 4);
    // Turning the filter off brings back all 4 rows and puts the cursor on the first one.
    QCOMPARE(ds.fieldByName("id").asInteger(), 1);
}

void TestDataSetEditing::badFilterOrSortIsRefused_data() {
    QTest::addColumn<bool>("isFilter");
    QTest::addColumn<QString>("text");
    // The filter accepts only "Field = integer" on a known field. The sort accepts only known
    // fields with ASC or DESC. Each row breaks exactly one of these rules.
    QTest::newRow("filter without number") << true << "ParentId = x";
    QTest::newRow("filter with other operator") << true << "ParentId > 1";
    QTest::newRow("filter on unknown field") << true << "Missing = 1";
    QTest::newRow("filter with two conditions") << true << "ParentId = 1 OR 1 = 1";
    QTest::newRow("sort on unknown field") << false << "Missing DESC";
    QTest::newRow("sort with bad direction") << false << "OrderIndex DOWN";
}

void TestDataSetEditing::badFilterOrSortIsRefused() {
    QFETCH(bool, isFilter);
    QFETCH(QString, text);
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    if (isFilter) {
        ds.setFilter(text);
        // The bad filter is refused when it is applied, not when its text is set, and filtering
        // stays off. A bad sort throws from setSort and leaves the sort empty. Either way all 4
        // rows remain.
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.setFiltered(true));
        QVERIFY(!ds.filtered());
    } else {
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.setSort(text));
        QCOMPARE(ds.sort(), QString());
    }
    QCOMPARE(ds.recordCount(), 4);
}

void TestDataSetEditing::sortDescendingAscendingAndRemoved() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    const auto ids = [&] {
        QList<int> result;
        for (ds.first(); !ds.eof(); ds.next())
            result.append(ds.fieldByName("id").asInteger());
        return result;
    };
    ds.next();
    // OrderIndex descending gives 9 (id 2), 4 (id 3), 2 (id 1), then NULL (id 4).
    ds.setSort("OrderIndex DESC");
    QCOMPARE(ds.fieldByName("OrderIndex").asInteger(), 9); // the cursor is on the first row of the sort
    QCOMPARE(ids(), QList<int>({2, 3, 1, 4}));             // NULL below every value
    ds.setSort("OrderIndex ASC");
    QCOMPARE(ids(), QList<int>({4, 1, 3, 2}));
    // ParentId sorts ascending by default. Its ties at 0 go by Name descending: d, c, a (ids 4, 3,
    // 1). Then comes ParentId 5 (id 2).
    ds.setSort("ParentId, Name DESC");
    QCOMPARE(ids(), QList<int>({4, 3, 1, 2}));
    // An empty sort restores the query's own order.
    ds.setSort("");
    QCOMPARE(ids(), QList<int>({1, 2, 3, 4}));

    // Filter and sort together: the largest value among the filtered rows comes first.
    ds.setFilter("ParentId = 0");
    ds.setFiltered(true);
    ds.setSort("OrderIndex DESC");
    QCOMPARE(ds.fieldByName("OrderIndex").asInteger(), 4);
}

void TestDataSetEditing::states() {
    db::DataSet ds;
    QCOMPARE(ds.state(), db::DataSetState::Inactive);
    // Inserting before open throws. After open, setting a value while browsing throws, and an
    // unknown field throws while editing.
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.insert());
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    QCOMPARE(ds.state(), db::DataSetState::Browse);
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.setFieldValue("Name", "x"));
    ds.edit();
    QCOMPARE(ds.state(), db::DataSetState::Edit);
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.setFieldValue("Missing", 1));
    ds.cancel();
    QCOMPARE(ds.state(), db::DataSetState::Browse);
    ds.insert();
    QCOMPARE(ds.state(), db::DataSetState::Insert);
    QVERIFY(!ds.eof());
    // An inserted row is current, so eof is false, and all of its fields start null.
    QVERIFY(ds.fieldByName("Name").isNull());
    ds.close();
    QCOMPARE(ds.state(), db::DataSetState::Inactive);
    // Closing during an insert discards the new row; the table still has 4 rows.
    QCOMPARE(table("SELECT COUNT(*) FROM Items").first().first().toInt(), 4);

    // Editing needs a current row.
    openSql(ds, "SELECT * FROM Items WHERE id > 100");
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.edit());
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.deleteRow());
    QCOMPARE(ds.state(), db::DataSetState::Browse);
}

void TestDataSetEditing::insertGivesGeneratedIdAndLeavesOtherColumnsToTheDatabase() {
    // Pushes SQLite's AUTOINCREMENT counter to 40 while the highest id stays 4, so the next
    // generated id (41) differs from max(id)+1 (5).
    connection_.execute("INSERT INTO Items (id, Name) VALUES (40, 'high')", 30);
    connection_.execute("DELETE FROM Items WHERE id = 40", 30);
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY OrderIndex");
    ds.insert();
    ds.setFieldValue("Name", "new");
    ds.setFieldValue("ParentId", 3);
    ds.post();
    QCOMPARE(ds.state(), db::DataSetState::Browse);
    // AUTOINCREMENT never reuses 40, so the id can only have come from the database.
    QCOMPARE(ds.fieldByName("id").value(), QVariant(41));
    QCOMPARE(ds.fieldByName("Name").asString(), QString("new"));
    QCOMPARE(ds.recordCount(), 5);
    QVERIFY(ds.fieldByName("Kind").isNull()); // not read back: only the id is

    const QList<QVariantList> rows = table("SELECT id, Name, ParentId, Kind, Note FROM Items WHERE id = 41");
    QCOMPARE(rows.size(), 1);
    // Kind 7 and Note 'n' are the column defaults: the insert wrote only Name and ParentId.
    QCOMPARE(rows[0], QVariantList({41, "new", 3, 7, "n"}));

    // A row without any field set gets every default.
    ds.insert();
    ds.post();
    // The counter moved on from 41 to 42.
    QCOMPARE(ds.fieldByName("id").asInteger(), 42);
    QCOMPARE(table("SELECT Kind, Note FROM Items WHERE id = 42").first(), QVariantList({7, "n"}));
}

void TestDataSetEditing::valuesRoundTrip_data() {
    QTest::addColumn<QString>("field");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QVariant>("stored");
    // Each row gives the value set and what reading it back returns. Note has TEXT affinity in
    // SQLite, so the 64-bit number comes back as the string "5000000000", and true comes back as
    // 1.
    QTest::newRow("int") << "ParentId" << QVariant(-17) << QVariant(-17);
    QTest::newRow("qlonglong") << "Note" << QVariant(qlonglong(5000000000LL))
                               << QVariant(QString("5000000000"));
    QTest::newRow("double") << "Amount" << QVariant(2.75) << QVariant(2.75);
    QTest::newRow("bool") << "Kind" << QVariant(true) << QVariant(1);
    QTest::newRow("text with quote and Cyrillic")
        << "Name" << QVariant(QString("O'Brien; Отчёт \"x\"")) << QVariant(QString("O'Brien; Отчёт \"x\""));
    QTest::newRow("empty text") << "Name" << QVariant(QString("")) << QVariant(QString(""));
    QTest::newRow("bytes") << "Data" << QVariant(QByteArray("\x00\x01\xfe", 3))
                           << QVariant(QByteArray("\x00\x01\xfe", 3));
    QTest::newRow("null") << "Name" << QVariant() << QVariant();
    QTest::newRow("null integer") << "ParentId" << QVariant() << QVariant();
}

void TestDataSetEditing::valuesRoundTrip() {
    QFETCH(QString, field);
    QFETCH(QVariant, value);
    QFETCH(QVariant, stored);
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items");
    // The query has no ORDER BY, so the row is found by its key and not by position.
    QVERIFY(ds.locate("id", 1));
    ds.edit();
    ds.setFieldValue(field, value);
    ds.post();
    const QVariant read = table("SELECT " + field + " FROM Items WHERE id = 1").first().first();
    // Only nullness is compared for null values, since the variant read back may carry a type that
    // the empty QVariant lacks.
    QCOMPARE(read.isNull(), stored.isNull());
    if (!stored.isNull())
        QCOMPARE(read, stored);

    // The same through an insert.
    ds.insert();
    ds.setFieldValue(field, value);
    ds.post();
    const int id = ds.fieldByName("id").asInteger();
    const QVariant inserted =
        table(QString("SELECT %1 FROM Items WHERE id = %2").arg(field).arg(id)).first().first();
    QCOMPARE(inserted.isNull(), stored.isNull());
    if (!stored.isNull())
        QCOMPARE(inserted, stored);
}

void TestDataSetEditing::editWritesOnlyTheFieldsSet() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    QVERIFY(ds.locate("id", 3));
    // Another writer changes a column this dataset does not touch.
    connection_.execute("UPDATE Items SET OrderIndex = 77 WHERE id = 3", 30);
    ds.edit();
    ds.setFieldValue("Name", "changed");
    QCOMPARE(ds.fieldByName("Name").asString(), QString("changed"));
    ds.post();
    QCOMPARE(ds.fieldByName("Name").asString(), QString("changed"));
    QCOMPARE(table("SELECT Name, OrderIndex FROM Items WHERE id = 3").first(), QVariantList({"changed", 77}));

    // An edit without a field set writes nothing, even to a row that has gone.
    connection_.execute("DELETE FROM Items WHERE id = 3", 30);
    ds.edit();
    // With nothing set, post makes no statement, so the deleted row raises no error and the state
    // returns to Browse.
    ds.post();
    QCOMPARE(ds.state(), db::DataSetState::Browse);
}

void TestDataSetEditing::cancelDiscardsEditAndInsert() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    ds.next();
    ds.edit();
    ds.setFieldValue("Name", "zzz");
    ds.cancel();
    // Cancelling the edit restores the value the row had before.
    QCOMPARE(ds.fieldByName("Name").asString(), QString("b"));
    ds.insert();
    ds.setFieldValue("Name", "never");
    ds.cancel();
    QCOMPARE(ds.fieldByName("id").asInteger(), 2); // back on the row it was on
    QCOMPARE(ds.recordCount(), 4);
    QCOMPARE(table("SELECT Name FROM Items WHERE id = 2").first().first().toString(), QString("b"));
    QCOMPARE(table("SELECT COUNT(*) FROM Items").first().first().toInt(), 4);
}

void TestDataSetEditing::deleteMakesTheNextRowCurrent() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    ds.setSort("OrderIndex DESC"); // 2, 3, 1, 4
    ds.next();
    // Deletes id 3, the second row in sort order; the row after it, id 1, becomes current.
    ds.deleteRow();
    QCOMPARE(ds.fieldByName("id").asInteger(), 1);
    QCOMPARE(ds.recordCount(), 3);
    // Moves to id 4, the last row; deleting it leaves the cursor at eof.
    ds.next();
    ds.deleteRow(); // the last row: nothing behind it
    QVERIFY(ds.eof());
    QList<int> ids;
    for (ds.first(); !ds.eof(); ds.next())
        ids.append(ds.fieldByName("id").asInteger());
    QCOMPARE(ids, QList<int>({2, 1}));
    // The dataset keeps its sorted order 2, 1 while the table holds ids 1 and 2.
    QCOMPARE(table("SELECT id FROM Items ORDER BY id"), QList<QVariantList>({{1}, {2}}));
    // The remaining rows still reach the right table rows.
    ds.first();
    ds.edit();
    ds.setFieldValue("Name", "kept");
    ds.post();
    QCOMPARE(table("SELECT Name FROM Items WHERE id = 2").first().first().toString(), QString("kept"));

    // Delete while inserting drops the new row only.
    ds.insert();
    ds.deleteRow();
    // The new row was never written, so deleting it sends nothing and the table keeps 2 rows.
    QCOMPARE(ds.state(), db::DataSetState::Browse);
    QCOMPARE(table("SELECT COUNT(*) FROM Items").first().first().toInt(), 2);
}

void TestDataSetEditing::writeToVanishedRowFails_data() {
    QTest::addColumn<bool>("deleting");
    QTest::newRow("update") << false;
    QTest::newRow("delete") << true;
}

void TestDataSetEditing::writeToVanishedRowFails() {
    QFETCH(bool, deleting);
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    // The dataset still shows row 1 as current after the table lost it.
    connection_.execute("DELETE FROM Items WHERE id = 1", 30);
    if (deleting) {
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.deleteRow());
        // A failed delete keeps the row in the dataset. A failed post stays in Edit, so the user
        // can retry or cancel.
        QCOMPARE(ds.recordCount(), 4);
    } else {
        ds.edit();
        ds.setFieldValue("Name", "x");
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.post());
        QCOMPARE(ds.state(), db::DataSetState::Edit);
    }
    QVERIFY(!connection_.errors().isEmpty());
    QVERIFY(connection_.errors().first().description.contains("no longer"));
}

void TestDataSetEditing::failedPostKeepsTheRowForCancel() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    ds.insert();
    // Setting null explicitly overrides the column's default, so SQLite's NOT NULL constraint
    // rejects the insert.
    ds.setFieldValue("Note", QVariant()); // NOT NULL
    try {
        ds.post();
        QFAIL("no error");
    } catch (const db::Error& e) {
        QVERIFY(!e.records().isEmpty());
        QCOMPARE(connection_.errors().size(), e.records().size());
        QVERIFY2(e.records().first().description.contains("NOT NULL", Qt::CaseInsensitive),
                 qPrintable(e.records().first().description));
    }
    // The failed post stays in Insert so the new row can be cancelled; cancelling leaves 4 rows.
    QCOMPARE(ds.state(), db::DataSetState::Insert);
    ds.cancel();
    QCOMPARE(ds.recordCount(), 4);
    QCOMPARE(table("SELECT COUNT(*) FROM Items").first().first().toInt(), 4);
}

void TestDataSetEditing::movingPostsPendingEdit() {
    db::DataSet ds;
    openSql(ds, "SELECT * FROM Items ORDER BY id");
    ds.edit();
    ds.setFieldValue("Name", "moved");
    // Moving to another row posts the pending edit first.
    ds.next();
    QCOMPARE(ds.state(), db::DataSetState::Browse);
    QCOMPARE(ds.fieldByName("id").asInteger(), 2);
    QCOMPARE(table("SELECT Name FROM Items WHERE id = 1").first().first().toString(), QString("moved"));
    ds.insert();
    ds.first(); // nothing set: cancelled, not inserted
    QCOMPARE(table("SELECT COUNT(*) FROM Items").first().first().toInt(), 4);
}

void TestDataSetEditing::queryThatCannotBeWrittenBack_data() {
    QTest::addColumn<QString>("sql");
    // None of these has a single table with its key among the columns, so the dataset cannot
    // address the table row.
    QTest::newRow("join") << "SELECT a.id, a.Name FROM Items a JOIN Items b ON a.id = b.id";
    QTest::newRow("two tables") << "SELECT a.id, a.Name FROM Items a, Items b WHERE a.id = b.id";
    QTest::newRow("no key") << "SELECT Name FROM Items";
    QTest::newRow("no table") << "SELECT 1 AS id, 'x' AS Name";
    // The subquery's FROM is not the query's table.
    QTest::newRow("join with subquery") << "SELECT a.id, a.Name FROM Items a JOIN Items b ON a.id = b.id "
                                           "WHERE a.id IN (SELECT id FROM Items WHERE id > 0)";
}

void TestDataSetEditing::queryThatCannotBeWrittenBack() {
    QFETCH(QString, sql);
    db::DataSet ds;
    openSql(ds, sql);
    // Edit is allowed; the refusal comes only at post, and after cancel no row holds 'x'.
    ds.first();
    ds.edit();
    ds.setFieldValue("Name", "x");
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.post());
    ds.cancel();
    QCOMPARE(table("SELECT COUNT(*) FROM Items WHERE Name = 'x'").first().first().toInt(), 0);
}

// SQL Server: the statements FreeTDS sends for the row changes.

void TestDataSetEditing::connectToTestServer(db::Connection& connection) {
    // The rule answers the dataset's query with two rows, ids 7 and 9. The server is stored in
    // server_ so cleanup destroys it after the test.
    server_ = std::make_unique<tdstest::TdsTestServer>();
    server_->addRule("SELECT \\* FROM Reports ORDER BY OrderIndex",
                     Reply::rows({{"id", Column::Int}, {"Name", Column::NVarChar}, {"ParentId", Column::Int}},
                                 {{7, "first", 0}, {9, "second", 0}}));
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();
}

void TestDataSetEditing::sqlServerInsertReadsIdInTheSameBatch() {
    db::Connection connection;
    connectToTestServer(connection);
    // The insert reply reports one row affected and then an unnamed bigint row carrying the new
    // id.
    server_->addRule("INSERT INTO Reports .*",
                     Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(4242)}}));
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    // Clears the batch recorded for the open, so only the insert's batch remains.
    server_->clearBatches();
    ds.insert();
    ds.setFieldValue("Name", "Отчёт 'q'");
    ds.setFieldValue("ParentId", QVariant());
    ds.post();
    QCOMPARE(ds.fieldByName("id").value(), QVariant(4242));

    const QList<tdstest::Batch> batches = server_->batches();
    QCOMPARE(batches.size(), 1);
    QVERIFY(batches[0].rpc);
    QCOMPARE(batches[0].procedure, QString("sp_executesql"));
    // Only the fields that were set are named, in brackets, and their values travel as @P
    // parameters of an sp_executesql call. The quote in the name goes as a parameter, not as
    // escaped text, and the id comes back in the same batch.
    QCOMPARE(batches[0].text, QString("INSERT INTO Reports ([Name], [ParentId]) VALUES (@P1, @P2); "
                                      "SELECT CAST(SCOPE_IDENTITY() AS bigint)"));
    QCOMPARE(batches[0].params.size(), 2);
    QCOMPARE(batches[0].params[0], QVariant(QString("Отчёт 'q'")));
    // The explicit null for ParentId is sent as a null parameter.
    QVERIFY(batches[0].params[1].isNull());
}

// A trigger on the table may send rows of its own ahead of the id: the id is the batch's last result.
void TestDataSetEditing::sqlServerInsertIdFollowsTriggerResults() {
    db::Connection connection;
    connectToTestServer(connection);
    // The audit row carries 17 and comes first. Reading 4242 shows the id is taken from the last
    // result and not the first.
    server_->addRule("INSERT INTO Reports .*", Reply::affected(1)
                                                   .withRows({{"Audit", Column::BigInt}}, {{qlonglong(17)}})
                                                   .withRows({{"", Column::BigInt}}, {{qlonglong(4242)}}));
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    ds.insert();
    ds.setFieldValue("Name", "new");
    ds.post();
    QCOMPARE(ds.fieldByName("id").value(), QVariant(4242));
}

void TestDataSetEditing::sqlServerUpdateAndDelete() {
    db::Connection connection;
    connectToTestServer(connection);
    server_->addRule("UPDATE Reports SET .*", Reply::affected(1));
    server_->addRule("DELETE FROM Reports .*", Reply::affected(1));
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    server_->clearBatches();
    ds.next();
    ds.edit();
    ds.setFieldValue("ParentId", 3);
    ds.setFieldValue("Name", "renamed");
    ds.post();
    ds.first();
    ds.deleteRow();
    QCOMPARE(ds.fieldByName("Name").asString(), QString("renamed"));

    const QList<tdstest::Batch> batches = server_->batches();
    QCOMPARE(batches.size(), 2);
    QCOMPARE(batches[0].procedure, QString("sp_executesql"));
    // Name comes before ParentId although ParentId was set first, so the SET order does not follow
    // the order of the setFieldValue calls. The key 9 is the last parameter.
    QCOMPARE(batches[0].text, QString("UPDATE Reports SET [Name] = @P1, [ParentId] = @P2 WHERE [id] = @P3"));
    QCOMPARE(batches[0].params, QVariantList({QString("renamed"), 3, 9}));
    QCOMPARE(batches[1].text, QString("DELETE FROM Reports WHERE [id] = @P1"));
    // Deleting id 7 makes row 9, now "renamed", current; the two changes make only two batches.
    QCOMPARE(batches[1].params, QVariantList({7}));
}

void TestDataSetEditing::sqlServerRowCounts_data() {
    QTest::addColumn<bool>("deleting");
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("written");
    // SET NOCOUNT ON, server-wide or from a login trigger: the statement ends without a count.
    QTest::newRow("update without a count") << false << Reply::ok() << true;
    QTest::newRow("delete without a count") << true << Reply::ok() << true;
    // An informational message at severity 10 without a count still counts as written.
    QTest::newRow("update without a count, with a message")
        << false << Reply::ok().withInfo(50000, "Отчёт изменён.", 10) << true;
    QTest::newRow("update of one row") << false << Reply::affected(1) << true;
    // Only a count of 0 that the server sent marks the row as gone and fails the change.
    QTest::newRow("update of no row") << false << Reply::affected(0) << false;
    QTest::newRow("delete of no row") << true << Reply::affected(0) << false;
}

// Only a count of 0 that the server sent means the row is gone.
void TestDataSetEditing::sqlServerRowCounts() {
    QFETCH(bool, deleting);
    QFETCH(Reply, reply);
    QFETCH(bool, written);
    db::Connection connection;
    connectToTestServer(connection);
    server_->addRule("UPDATE Reports SET .*", reply);
    server_->addRule("DELETE FROM Reports .*", reply);
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    server_->clearBatches();
    if (deleting) {
        if (written) {
            ds.deleteRow();
            QCOMPARE(ds.recordCount(), 1);
            QCOMPARE(ds.fieldByName("Name").asString(), QString("second"));
        } else {
            QVERIFY_THROWS_EXCEPTION(db::Error, ds.deleteRow());
            QCOMPARE(ds.recordCount(), 2);
        }
    } else {
        ds.edit();
        ds.setFieldValue("Name", "x");
        if (written) {
            ds.post();
            QCOMPARE(ds.state(), db::DataSetState::Browse);
            QCOMPARE(ds.fieldByName("Name").asString(), QString("x"));
        } else {
            QVERIFY_THROWS_EXCEPTION(db::Error, ds.post());
            QCOMPARE(ds.state(), db::DataSetState::Edit);
        }
    }
    // The errors collection is empty exactly when the change counts as written. The message names
    // the current row's key, 7, and the table.
    QCOMPARE(connection.errors().isEmpty(), written);
    if (!written)
        QCOMPARE(connection.errors().first().description,
                 QString("The row to be %1 (id = 7) is no longer in Reports.")
                     .arg(deleting ? "deleted" : "updated"));
    // The single batch shows that no second statement is sent to check whether the row still
    // exists.
    QCOMPARE(server_->batches().size(), 1);
    QCOMPARE(server_->batches().first().procedure, QString("sp_executesql"));
}

void TestDataSetEditing::sqlServerErrorOnInsert() {
    db::Connection connection;
    connectToTestServer(connection);
    server_->addRule("INSERT INTO Reports .*",
                     Reply::error(515, "Cannot insert the value NULL into column 'Name'."));
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    ds.insert();
    ds.setFieldValue("Name", QVariant());
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.post());
    // The server's error leaves the dataset in Insert. The collection holds one record with native
    // number 515 and the server's text unchanged. Cancelling leaves the 2 rows from the query.
    QCOMPARE(ds.state(), db::DataSetState::Insert);
    QCOMPARE(connection.errors().size(), 1);
    QCOMPARE(connection.errors().first().nativeError, 515);
    QCOMPARE(connection.errors().first().description,
             QString("Cannot insert the value NULL into column 'Name'."));
    ds.cancel();
    QCOMPARE(ds.recordCount(), 2);
}

void TestDataSetEditing::sqlServerLongValues_data() {
    QTest::addColumn<quint32>("tdsVersion");
    QTest::newRow("TDS 7.1 (SQL Server 2000)") << tdstest::Tds71;
    QTest::newRow("TDS 7.2 (SQL Server 2005)") << tdstest::Tds72;
}

// Text beyond 4000 characters and bytes beyond 8000 go as long values, which both server versions take.
void TestDataSetEditing::sqlServerLongValues() {
    QFETCH(quint32, tdsVersion);
    db::Connection connection;
    connectToTestServer(connection);
    // Opens the connection again so it connects after the server's version has been set.
    server_->setTdsVersion(tdsVersion);
    connection.open();
    server_->addRule("INSERT INTO Reports .*",
                     Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(5)}}));
    db::DataSet ds;
    ds.setConnection(&connection);
    ds.setCommandText("SELECT * FROM Reports ORDER BY OrderIndex");
    ds.open();
    server_->clearBatches();
    // 6003 characters is above the 4000-character limit and 9000 bytes above the 8000-byte limit.
    // Both parameters must arrive whole in the last batch.
    const QString text = QString("Ж").repeated(6000) + "end";
    const QByteArray bytes(9000, '\xab');
    ds.insert();
    ds.setFieldValue("Name", text);
    ds.setFieldValue("ParentId", bytes);
    ds.post();
    QCOMPARE(ds.fieldByName("id").asInteger(), 5);
    const tdstest::Batch batch = server_->batches().last();
    QCOMPARE(batch.params.size(), 2);
    QCOMPARE(batch.params[0].toString(), text);
    QCOMPARE(batch.params[1].toByteArray(), bytes);
}

QTEST_GUILESS_MAIN(TestDataSetEditing)
#include "tst_dataset_editing.moc"
