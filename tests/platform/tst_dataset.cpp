// The connection and dataset layer against a real SQL engine (SQLite through its ODBC driver).
#include <Connection.h>
#include <DataSet.h>

#include <QTemporaryDir>
#include <QTest>

class TestDataSet : public QObject {
    Q_OBJECT
private slots:
    void init();
    void readsEveryRowWithTypesAndNulls();
    void walksRows();
    void statementErrorFillsErrorsCollection();
    void successClearsErrorsCollection();
    void queryWithoutResultIsAnError();
    void closedConnectionRefusesWork();
    void openingTwiceReopens();
    void unknownFieldIsAnError();
    void longTextIsReadWhole();

private:
    void openConnection();
    QTemporaryDir dir_;
    db::Connection connection_;
};

void TestDataSet::openConnection() {
    connection_.setConnectionString("Provider=MSDASQL;Driver=SQLite3;Database=" + dir_.filePath("test.db"));
    connection_.open();
}

void TestDataSet::init() {
    // Closing first releases the previous test's hold on the file before it is removed, so the
    // open that follows starts from an empty database.
    connection_.close();
    QFile::remove(dir_.filePath("test.db"));
    try {
        openConnection();
        connection_.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, amount REAL, data BLOB)", 30);
        // Row 1 carries non-ASCII text and a two-byte blob holding a zero byte and 0xff; row 2 is
        // NULL in every column but id. Together they cover encoding, embedded zero bytes and nulls
        // for the reading tests.
        connection_.execute("INSERT INTO t VALUES (1, 'Отчёт', 2.5, x'00ff')", 30);
        connection_.execute("INSERT INTO t VALUES (2, NULL, NULL, NULL)", 30);
    } catch (const db::Error& e) {
        // QFAIL returns from init, so a failed setup fails the test before its body runs.
        QFAIL(e.what());
    }
    QVERIFY(connection_.connected());
}

void TestDataSet::readsEveryRowWithTypesAndNulls() {
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT id, name, amount, data FROM t ORDER BY id");
    ds.open();
    QVERIFY(ds.active());
    QCOMPARE(ds.recordCount(), 2);
    QCOMPARE(ds.fieldNames(), QStringList({"id", "name", "amount", "data"}));
    // Field lookup ignores case: "ID" finds the column the query named "id".
    QCOMPARE(ds.fieldByName("ID").asInteger(), 1);
    QCOMPARE(ds.fieldByName("name").asString(), QString("Отчёт"));
    QCOMPARE(ds.fieldByName("amount").asFloat(), 2.5);
    // The explicit length of 2 keeps the leading zero byte, which a plain C-string constructor
    // would stop at.
    QCOMPARE(ds.fieldByName("data").value().toByteArray(), QByteArray("\x00\xff", 2));
    ds.next();
    QVERIFY(ds.fieldByName("name").isNull());
    // A null text field reads as an empty string and a null number as 0, so only isNull tells them
    // apart from real values.
    QCOMPARE(ds.fieldByName("name").asString(), QString());
    QCOMPARE(ds.fieldByName("amount").asInteger(), 0);
    QVERIFY(!ds.fieldByName("id").isNull());
}

void TestDataSet::walksRows() {
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT id FROM t ORDER BY id");
    ds.open();
    QList<int> seen;
    for (ds.first(); !ds.eof(); ds.next())
        seen.append(ds.fieldByName("id").asInteger());
    QCOMPARE(seen, QList<int>({1, 2}));
    // Moving past the end keeps eof true rather than wrapping, and first rewinds to row 1.
    ds.next();
    QVERIFY(ds.eof());
    ds.first();
    QCOMPARE(ds.fieldByName("id").asInteger(), 1);

    // Opening the same DataSet with new command text replaces its rows. An empty result is at eof
    // at once, and fieldByName then throws instead of returning a default.
    ds.setCommandText("SELECT id FROM t WHERE id > 100");
    ds.open();
    QCOMPARE(ds.recordCount(), 0);
    QVERIFY(ds.eof());
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.fieldByName("id"));
}

void TestDataSet::statementErrorFillsErrorsCollection() {
    try {
        connection_.execute("INSERT INTO missing_table VALUES (1)", 30);
        QFAIL("no error");
    } catch (const db::Error& e) {
        QVERIFY(!e.records().isEmpty());
        // Every record carried by the exception is also left in the connection's errors
        // collection.
        QCOMPARE(connection_.errors().size(), e.records().size());
        QVERIFY2(connection_.errors().first().description.contains("missing_table"),
                 qPrintable(connection_.errors().first().description));
        // ODBC drivers prefix their messages with bracketed component names; the description must
        // not start with such a bracket.
        QVERIFY(!connection_.errors().first().description.startsWith('['));
        QCOMPARE(connection_.errors().first().number, db::UnspecifiedFailure);
    }
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT nope FROM t");
    // A bad column fails at open, leaves the dataset inactive and fills the connection's errors.
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    QVERIFY(!ds.active());
    QVERIFY(!connection_.errors().isEmpty());
}

void TestDataSet::successClearsErrorsCollection() {
    QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute("bogus statement", 30));
    QVERIFY(!connection_.errors().isEmpty());
    // A successful statement empties the errors a failed one left behind.
    connection_.execute("UPDATE t SET name = 'x' WHERE id = 2", 30);
    QVERIFY(connection_.errors().isEmpty());
}

void TestDataSet::queryWithoutResultIsAnError() {
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("UPDATE t SET name = 'y' WHERE id = 1");
    // Opening a statement that returns no rows is refused rather than giving an empty dataset.
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    QVERIFY(!ds.active());
}

void TestDataSet::closedConnectionRefusesWork() {
    connection_.close();
    QVERIFY(!connection_.connected());
    QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute("SELECT 1", 30));
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT 1");
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
}

void TestDataSet::openingTwiceReopens() {
    // init already opened the connection, so this opens it a second time; it still reaches the
    // same file with its two rows.
    openConnection();
    QVERIFY(connection_.connected());
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT COUNT(*) AS n FROM t");
    ds.open();
    QCOMPARE(ds.fieldByName("n").asInteger(), 2);
}

void TestDataSet::unknownFieldIsAnError() {
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT id FROM t");
    ds.open();
    // hasField looks only at the query's columns, so "name" is missing even though the table has
    // it.
    QVERIFY(!ds.hasField("name"));
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.fieldByName("name"));
}

void TestDataSet::longTextIsReadWhole() {
    // 'Ж' takes two bytes in UTF-8, making a 30003-character value; the comparison needs all of
    // it, down to the final "end".
    const QString text = QString("Ж").repeated(30000) + "end";
    connection_.execute("UPDATE t SET name = '" + text + "' WHERE id = 2", 30);
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("SELECT name FROM t WHERE id = 2");
    ds.open();
    QCOMPARE(ds.fieldByName("name").asString(), text);
}

QTEST_GUILESS_MAIN(TestDataSet)
#include "tst_dataset.moc"
