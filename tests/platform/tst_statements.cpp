// Statements and the driver's records they leave, through the real FreeTDS driver against the TDS test
// server: messages read whole and decoded, and every error of a batch read in the server's order.
#include <Connection.h>
#include <DataSet.h>
#include <TdsTestServer.h>

#include <QScopeGuard>
#include <QTest>

#include <memory>

using tdstest::Column;
using tdstest::Reply;

namespace {

struct Expected {
    int number;
    QString text;
};

} // namespace

Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(QList<Expected>)

class TestStatements : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void messageReadWholeAndDecoded_data();
    void messageReadWholeAndDecoded();
    void everyErrorOfTheBatchInOrder_data();
    void everyErrorOfTheBatchInOrder();
    void linkLostInTheMiddleOfABatch_data();
    void linkLostInTheMiddleOfABatch();
    void reasonsOfAFailedStatement_data();
    void reasonsOfAFailedStatement();
    void failureWithoutAnyRecord();
    void textOutsideAsciiReachesTheServer();

private:
    std::unique_ptr<tdstest::TdsTestServer> server_;
    db::Connection connection_;
};

void TestStatements::init() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    connection_.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                    ";User ID=sa;Password=pw");
    connection_.open();
}

void TestStatements::cleanup() {
    connection_.close();
    server_.reset();
}

// Also run under the C locale (a scheduled job's), where a narrow call would be widened by the driver manager
// in ASCII and every Cyrillic letter would reach the server as a question mark.
void TestStatements::textOutsideAsciiReachesTheServer() {
    const QString backup =
        QStringLiteral("BACKUP DATABASE [Korvellan] TO DISK = N'/var/backups/Резервные копии/KVBackup.kvb'");
    connection_.execute(backup, 30);
    server_->addRule("SELECT .*", Reply::rows({{"name", Column::NVarChar}}, {{QStringLiteral("Отчёт")}}));
    const QString query = QStringLiteral("SELECT name FROM Reports WHERE name = N'Отчёт'");
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText(query);
    ds.open();
    QCOMPARE(ds.fieldByName("name").asString(), QStringLiteral("Отчёт"));
    const QStringList texts = server_->batchTexts();
    QVERIFY(texts.contains(backup));
    QVERIFY(texts.contains(query));
}

void TestStatements::messageReadWholeAndDecoded_data() {
    QTest::addColumn<QString>("text");
    const QString device = QStringLiteral("Не удаётся открыть устройство резервного копирования 'D:\\b'.");
    QTest::newRow("Cyrillic") << device;
    // Longer than the first buffer, in characters and even more so in UTF-8 bytes.
    QTest::newRow("Cyrillic beyond the first buffer")
        << (device + QLatin1Char(' ')).repeated(30) + QStringLiteral("Конец.");
    // With the driver's "[FreeTDS][SQL Server]" in front: 1023 characters fill the first buffer, 1024 do not
    // fit.
    QTest::newRow("filling the first buffer") << QStringLiteral("Щ").repeated(1002);
    QTest::newRow("one more than the first buffer") << QStringLiteral("Щ").repeated(1003);
    QTest::newRow("at the server's limit") << QStringLiteral("Ж").repeated(7999) + QLatin1Char('.');
    QTest::newRow("ASCII beyond the first buffer") << QStringLiteral("x").repeated(3000);
    QTest::newRow("characters outside the BMP and brackets")
        << QStringLiteral("Отчёт 😀 [не] найден: \"ёЁ\" — %1 'Д'");
}

void TestStatements::messageReadWholeAndDecoded() {
    QFETCH(QString, text);
    server_->addRule("BACKUP .*", Reply::error(3201, text).withError(3013, "Второе сообщение."));
    QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute("BACKUP DATABASE x TO DISK = 'D:\\b'", 30));
    QCOMPARE(connection_.errors().size(), 2);
    QCOMPARE(connection_.errors()[0].description, text);
    QCOMPARE(connection_.errors()[0].nativeError, 3201);
    QCOMPARE(connection_.errors()[0].sqlState, QString("42000"));
    QCOMPARE(connection_.errors()[1].description, QString("Второе сообщение."));
    // A query's failure is read the same way.
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("BACKUP DATABASE x TO DISK = 'D:\\b'");
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    QCOMPARE(connection_.errors().size(), 2);
    QCOMPARE(connection_.errors()[0].description, text);
}

void TestStatements::everyErrorOfTheBatchInOrder_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("asQuery");
    QTest::addColumn<QList<Expected>>("expected");
    const Reply a = Reply::error(50000, "Ошибка A");
    const Reply b = Reply::error(50001, "Ошибка B");
    const QList<Expected> aab{{50000, "Ошибка A"}, {50000, "Ошибка A"}, {50001, "Ошибка B"}};
    const Reply rows = Reply::rows({{"n", Column::Int}}, {{1}, {2}});

    QTest::newRow("A, A, B from the start") << Reply(a).thenStatement(a).thenStatement(b) << false << aab;
    QTest::newRow("A, A, B after a row count")
        << Reply::affected(1).thenStatement(a).thenStatement(a).thenStatement(b) << false << aab;
    QTest::newRow("A, A, B after a result set")
        << Reply(rows).thenStatement(a).thenStatement(a).thenStatement(b) << false << aab;
    QTest::newRow("A, A, B after the query's rows")
        << Reply(rows).thenStatement(a).thenStatement(a).thenStatement(b) << true << aab;
    QTest::newRow("A, A, B between successful statements")
        << Reply::affected(1)
               .thenStatement(a)
               .thenStatement(Reply::affected(2))
               .thenStatement(a)
               .thenStatement(Reply::ok().withInfo(5701, "Changed database context to 'x'."))
               .thenStatement(b)
               .thenStatement(Reply::affected(3))
        << false << aab;
    QTest::newRow("two in one statement, then the same two")
        << Reply::error(50000, "Ошибка A")
               .withError(50001, "Ошибка B")
               .thenStatement(Reply::rows({{"n", Column::Int}}, {{1}}))
               .thenStatement(Reply::error(50000, "Ошибка A").withError(50001, "Ошибка B"))
        << false
        << QList<Expected>{
               {50000, "Ошибка A"}, {50001, "Ошибка B"}, {50000, "Ошибка A"}, {50001, "Ошибка B"}};
}

void TestStatements::everyErrorOfTheBatchInOrder() {
    QFETCH(Reply, reply);
    QFETCH(bool, asQuery);
    QFETCH(QList<Expected>, expected);
    server_->addRule("batch .*", reply);
    if (asQuery) {
        db::DataSet ds;
        ds.setConnection(&connection_);
        ds.setCommandText("batch SELECT n FROM t");
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
        QVERIFY(!ds.active());
    } else {
        QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute("batch of statements", 30));
    }
    const QList<db::ErrorRecord> errors = connection_.errors();
    QCOMPARE(errors.size(), expected.size());
    for (qsizetype i = 0; i < errors.size(); ++i) {
        QCOMPARE(errors[i].nativeError, expected[i].number);
        QCOMPARE(errors[i].description, expected[i].text);
    }
    // The connection has read the whole answer and takes the next statement.
    connection_.execute("SELECT 1", 30);
}

void TestStatements::linkLostInTheMiddleOfABatch_data() {
    QTest::addColumn<bool>("asQuery");
    QTest::newRow("statement") << false;
    QTest::newRow("query") << true;
}

// The answer ends early, after results that succeeded: the batch failed.
void TestStatements::linkLostInTheMiddleOfABatch() {
    QFETCH(bool, asQuery);
    server_->addRule("batch .*",
                     Reply::rows({{"n", Column::Int}}, {{1}})
                         .thenStatement(Reply::affected(1).withInfo(3211, "10 percent processed."))
                         .thenStatement(Reply::dropConnection()));
    if (asQuery) {
        db::DataSet ds;
        ds.setConnection(&connection_);
        ds.setCommandText("batch SELECT n FROM t");
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    } else {
        QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute("batch of statements", 30));
    }
    // FreeTDS fails every later call the same way: the failure is read once, and the draining ends. The
    // informational message of a statement that succeeded is no reason.
    QCOMPARE(connection_.errors().size(), 1);
    QVERIFY(connection_.errors()[0].description != "10 percent processed.");
    QVERIFY(connection_.linkLost());
}

void TestStatements::reasonsOfAFailedStatement_data() {
    QTest::addColumn<Reply>("reply");
    QTest::addColumn<bool>("asQuery");
    QTest::addColumn<QList<Expected>>("expected");
    const QList<Expected> eof{{20017, "Unexpected EOF from the server"}};
    const Reply progress =
        Reply::ok().withInfo(3211, "10 percent processed.").withInfo(3211, "20 percent processed.");
    QTest::newRow("link dropped at the statement") << Reply::dropConnection() << false << eof;
    QTest::newRow("link dropped at the query") << Reply::dropConnection() << true << eof;
    // A PRINT is numbered 0, as the driver manager's own records are.
    QTest::newRow("link dropped after a PRINT")
        << Reply::dropConnection().withInfo(0, "Backup starting.") << false << eof;
    QTest::newRow("errors beside progress messages")
        << Reply(progress).withError(3201, "Cannot open backup device.") << false
        << QList<Expected>{{3201, "Cannot open backup device."}};
    QTest::newRow("an error after progress messages")
        << Reply(progress).thenStatement(Reply::error(3013, "BACKUP DATABASE is terminating abnormally."))
        << false << QList<Expected>{{3013, "BACKUP DATABASE is terminating abnormally."}};
}

// A failed call's errors are its reasons; where it has only informational records, those are. The
// informational messages of the calls that succeeded are no reason.
void TestStatements::reasonsOfAFailedStatement() {
    QFETCH(Reply, reply);
    QFETCH(bool, asQuery);
    QFETCH(QList<Expected>, expected);
    server_->addRule("BACKUP .*", reply);
    const QString sql = "BACKUP DATABASE [Korvellan] TO DISK = N'/b/k.kvb' WITH STATS=10";
    if (asQuery) {
        db::DataSet ds;
        ds.setConnection(&connection_);
        ds.setCommandText(sql);
        QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    } else {
        QVERIFY_THROWS_EXCEPTION(db::Error, connection_.execute(sql, 30));
    }
    const QList<db::ErrorRecord> errors = connection_.errors();
    QCOMPARE(errors.size(), expected.size());
    for (qsizetype i = 0; i < errors.size(); ++i) {
        QCOMPARE(errors[i].nativeError, expected[i].number);
        QCOMPARE(errors[i].description, expected[i].text);
        QCOMPARE(errors[i].number, db::UnspecifiedFailure);
    }
}

// Where the driver records nothing, the failure stays a failure, with no record made up for it.
void TestStatements::failureWithoutAnyRecord() {
    server_->addRule("BACKUP .*", Reply::error(3201, "Cannot open backup device."));
    db::testing::setDriverRecordsHidden(true);
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });
    try {
        connection_.execute("BACKUP DATABASE [Korvellan] TO DISK = N'x'", 30);
        QFAIL("the failed statement succeeded");
    } catch (const db::Error& e) {
        QVERIFY(e.records().isEmpty());
        QVERIFY(QByteArray(e.what()).contains("without saying why"));
    }
    QVERIFY(connection_.errors().isEmpty());

    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText("BACKUP DATABASE [Korvellan] TO DISK = N'x'");
    QVERIFY_THROWS_EXCEPTION(db::Error, ds.open());
    QVERIFY(!ds.active());
    QVERIFY(connection_.errors().isEmpty());

    connection_.close();
    server_->setRefuseAll(true);
    QVERIFY_THROWS_EXCEPTION(db::Error, connection_.open());
    QVERIFY(!connection_.connected());
    QVERIFY(connection_.errors().isEmpty());
}

QTEST_GUILESS_MAIN(TestStatements)
#include "tst_statements.moc"
