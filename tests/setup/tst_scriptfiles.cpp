// Encoded script files: the encoder on real files, the runner and the database helpers through the real
// FreeTDS driver against the TDS test server.
#include "../support/HelperProcess.h"
#include "../support/OtherUser.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uCoder.h>
#include <uSQLTools.h>
#include <uScriptFiles.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

using tdstest::Column;
using tdstest::Reply;

// Tests the script encoder, which turns a plain SQL file into records of cipher words, and the
// runner, which reads those records, splits them at GO lines and sends each batch through the
// FreeTDS driver; it also tests the helpers that check the database and read its version. Before
// each test function, init() builds a fresh temporary folder, a settings file, a TDS test server
// and an unconnected db::Connection, and cleanup() takes them down again in reverse order. Tests
// that need a link call connect(), which also empties the server's batch log. Message boxes are
// intercepted and read back through ui::testing. Encodings that could hang, or that need a file
// size limit, run in a helper process with the "encode" arguments that main() hands to
// encodeInHelper.
Q_DECLARE_METATYPE(tdstest::Reply)

namespace {

// A file that cannot be opened reads as an empty array, so a missing target compares equal to
// empty content.
QByteArray readAll(const QString& name) {
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// Truncates and rewrites the whole file. QVERIFY and QCOMPARE here return only from this helper,
// so the calling test carries on and fails at its own later checks.
void writeAll(const QString& name, const QByteArray& content) {
    QFile file(name);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(content), content.size());
}

// Least significant byte first: 2 becomes the bytes 02 00 00 00.
QByteArray le32(quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    return QByteArray(bytes, 4);
}

// One record as the encoder writes it, for files made by hand.
QByteArray record(const TLongCodeArray& words) {
    // The count is in 32-bit words, not bytes: a record of two words takes 4 + 2 * 4 = 12 bytes.
    QByteArray bytes = le32(quint32(words.size()));
    for (quint32 word : words)
        bytes += le32(word);
    return bytes;
}

// Uses a TCoder made here, as the encoder does for each line, so recordFormat can compare its
// output byte for byte with what the encoder wrote.
QByteArray lineRecord(const QByteArray& line) {
    return record(TCoder().Encode(line));
}

// Records are simply concatenated; the file format has no header and no separator.
QByteArray lineRecords(const QList<QByteArray>& lines) {
    QByteArray bytes;
    for (const QByteArray& line : lines)
        bytes += lineRecord(line);
    return bytes;
}

// The lines of an encoded script as the runner reads them.
QList<QByteArray> decodedLines(const QByteArray& encoded) {
    QBuffer buffer;
    buffer.setData(encoded);
    buffer.open(QIODevice::ReadOnly);
    TScriptRecordReader reader(buffer, "test");
    const TCoder coder;
    QList<QByteArray> lines;
    TLongCodeArray words;
    // The loop ends once ReadRecord returns false; this helper never inspects why reading stopped.
    while (reader.ReadRecord(words)) {
        QByteArray line = coder.Decode(words);
        // "x" is stored as two words and decodes to more bytes than its text; CutAtZero keeps only
        // what comes before the first zero byte, so "x" comes back as "x".
        TCoder::CutAtZero(line);
        lines.append(line);
    }
    return lines;
}

// The helper "encode <source> <target> [<bytes>]": encodes as the "encode" command does, no file allowed to
// grow beyond the given size when one is given (a nearly full disk), and prints "encoded" or "refused: " and
// the reason. It ends with 0 either way.
int encodeInHelper(int argc, char* argv[]) {
    // Done first, before the settings or any file is touched.
    helpertest::boundMemory();
    // A fifth argument is the most bytes any file may grow to. Exit code 2 means that limit could
    // not be set, which the callers see as a failure because they expect 0.
    if (argc == 5 && !helpertest::limitFileSize(std::strtoull(argv[4], nullptr, 10)))
        return 2;
    QString reason;
    // On refusal, reason receives the encoder's explanation, which is printed after "refused: ".
    if (EncodeScriptFile(QFile::decodeName(argv[2]), QFile::decodeName(argv[3]), &reason))
        std::printf("encoded\n");
    else
        std::printf("refused: %s\n", reason.toUtf8().constData());
    // Both outcomes exit with 0, so the caller tells them apart only by the printed line.
    return 0;
}

} // namespace

// QtTest runs each private slot as a test function, with init() before it and cleanup() after it,
// and a slot named X_data supplies the rows that X runs on. The private members hold the
// per-function state that init() builds afresh each time.
class TestScriptFiles : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void encoderLines_data();
    void encoderLines();
    void recordFormat_data();
    void recordFormat();
    void equalLinesGiveEqualRecords();
    void encoderMissingSource();
    void encoderReplacesTarget();
    void encoderUnwritableTarget();
    void encoderRefusesSourceAsTarget();
    void encoderInvalidKey();

    void runsBatchByBatch();
    void batches_data();
    void batches();
    void irregularRecords();
    void emptyGoBatch();
    void refusedBatchStopsTheFile();
    void linkDroppedInsideTheScript();
    void batchFailsWithoutADriverRecord();
    void badFiles_data();
    void badFiles();
    void badRecordAfterBatches();
    void scriptBeyondTheBoundRunsNothing();
    void missingEncodedFile();
    void scriptTextFromCodePage();
    void strictDecoding_data();
    void strictDecoding();
    void undecodableTextAfterTheLastGo();
    void unknownCodePage();
    void scriptThatIsNoRegularFile_data();
    void scriptThatIsNoRegularFile();
    void scriptThatReportsNoSize_data();
    void scriptThatReportsNoSize();
    void encoderRefusesWhatIsNotARegularFile_data();
    void encoderRefusesWhatIsNotARegularFile();
    void encoderFailureKeepsTheOldTarget();
    void encoderRefusesWhatTheRunnerWouldNot_data();
    void encoderRefusesWhatTheRunnerWouldNot();
    void encoderKeepsAReadOnlyTarget();
    void withoutConnection();
    void closedConnection();

    void databaseExists();
    void databaseMissing();
    void databaseExistsWithoutConnection();
    void versionFromRegistrySelectByKey();
    void versionFromRegistrySelect_data();
    void versionFromRegistrySelect();
    void versionWithoutAnyText();
    void versionOnClosedConnection();
    void versionQueriesFailingWithoutADriverRecord();

private:
    // Only valid between init() and cleanup(), while dir_ exists.
    QString path(const QString& name) const { return dir_->filePath(name); }
    // Logs in as sa to the test server and then clears its batch log, so that batchTexts() holds
    // only what the test itself sends.
    void connect();
    // The settings file of the test, for a helper process that reads it.
    void writeSettingsFile();
    // Writes plain.sql and encodes it into encoded.kvs. It returns the target path, or an empty
    // string when the encoder refuses. Each call overwrites both files.
    QString encode(const QByteArray& plain);

    // Replaced in init() and dropped in cleanup(), so that no file carries over from one function
    // to the next.
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
    // Left unconnected unless the test calls connect(); several tests depend on that closed state.
    std::unique_ptr<db::Connection> connection_;
    // Empty when the run started without KORVELLAN_SETTINGS.
    QByteArray settingsFile_; // the test's own, for the tables made between two functions
};

void TestScriptFiles::initTestCase() {
    // Boxes are recorded rather than shown, so a test never waits for a click.
    ui::testing::interceptBoxes(true);
    // Saved once, for cleanup() to put back after each function.
    settingsFile_ = qgetenv("KORVELLAN_SETTINGS");
}

void TestScriptFiles::init() {
    dir_ = std::make_unique<QTemporaryDir>(otheruser::temporaryDirTemplate());
    // A settings file named after the test function and placed in its own folder. It is removed so
    // that the function starts from empty settings, and reload() then makes settings read from it.
    const QString settingsFile = path(QString("settings-%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(settingsFile);
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(settingsFile));
    settings::reload();
    // Forgets boxes recorded by earlier functions, so every shownBoxes() count starts at zero.
    ui::testing::clear();
    server_ = std::make_unique<tdstest::TdsTestServer>();
    connection_ = std::make_unique<db::Connection>();
}

void TestScriptFiles::cleanup() {
    // The connection goes before the server it may still be talking to.
    connection_.reset();
    server_.reset();
    // The function's settings file goes with its folder; a settings file that is not there is refused.
    qputenv("KORVELLAN_SETTINGS", settingsFile_);
    dir_.reset();
}

void TestScriptFiles::connect() {
    // code is an output argument that ConnectToServer fills in; this test never reads it.
    int code = 0;
    QVERIFY(ConnectToServer(connection_.get(), nullptr, code, true, server_->serverName(), QString(), "sa",
                            "pw"));
    // The batches sent while logging in would otherwise show up in every batchTexts() comparison.
    server_->clearBatches();
}

void TestScriptFiles::writeSettingsFile() {
    // The path that init() put into KORVELLAN_SETTINGS, written out so that a helper process sees
    // the same settings.
    const QString file = QFile::decodeName(qgetenv("KORVELLAN_SETTINGS"));
    // Sets the code page to UTF-8; no cipher key is written, so the helper runs with whatever key
    // the settings supply by default.
    writeAll(file, "[General]\nCodePage=UTF-8\n");
    QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
}

QString TestScriptFiles::encode(const QByteArray& plain) {
    // A fixed pair of names, so a second call within one function replaces the first call's files.
    const QString source = path("plain.sql");
    const QString target = path("encoded.kvs");
    writeAll(source, plain);
    if (!EncodeScriptFile(source, target))
        return QString();
    return target;
}

void TestScriptFiles::encoderLines_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QList<QByteArray>>("lines");
    // CR LF endings are dropped, and each remaining line becomes one record.
    QTest::newRow("three lines") << QByteArray("SELECT 1\r\nGO\r\nSELECT 2\r\n")
                                 << QList<QByteArray>{"SELECT 1", "GO", "SELECT 2"};
    QTest::newRow("empty file") << QByteArray() << QList<QByteArray>{};
    // Lines made only of blanks and tabs produce no record at all.
    QTest::newRow("blank lines give no record")
        << QByteArray("\r\n   \r\n\t \t\r\nSELECT 1\r\n\r\n\r\n") << QList<QByteArray>{"SELECT 1"};
    // Leading blanks and tabs are stripped, while trailing blanks stay part of the line.
    QTest::newRow("indent dropped, trailing blanks kept")
        << QByteArray("    \tSELECT 1  \r\n") << QList<QByteArray>{"SELECT 1  "};
    QTest::newRow("LF line ends") << QByteArray("a\nb\n") << QList<QByteArray>{"a", "b"};
    QTest::newRow("no line end at the end") << QByteArray("a\r\nb") << QList<QByteArray>{"a", "b"};
    // A CR that is not directly followed by LF is removed, which joins "ab" and "cd" into one
    // line.
    QTest::newRow("lone CR left out") << QByteArray("ab\rcd\r\r\n") << QList<QByteArray>{"abcd"};
    // Ctrl-Z ends the current line and the whole file: "b" is kept, and nothing after the Ctrl-Z
    // is encoded.
    QTest::newRow("Ctrl-Z ends line and file")
        << QByteArray("a\r\nb\x1a c\r\nd") << QList<QByteArray>{"a", "b"};
    // A Ctrl-Z behind leading blanks ends the file before that line produces a record.
    QTest::newRow("Ctrl-Z before a line") << QByteArray("a\r\n  \x1aX\r\n") << QList<QByteArray>{"a"};
    // Leading control characters are stripped like blanks, but one inside the line stays.
    QTest::newRow("control characters before a line")
        << QByteArray("\x01\x02\x1f SELECT\x01 1") << QList<QByteArray>{"SELECT\x01 1"};
    // The comment marker is found regardless of case and replaced by the bare upper-case clause.
    QTest::newRow("with encryption, lower case")
        << QByteArray("create procedure p /*with encryption*/ as")
        << QList<QByteArray>{"create procedure p WITH ENCRYPTION as"};
    QTest::newRow("with encryption twice, mixed case")
        << QByteArray("/*With Encryption*/x/*WITH ENCRYPTION*/")
        << QList<QByteArray>{"WITH ENCRYPTIONxWITH ENCRYPTION"};
    // With a blank inside it, the text no longer matches the marker and is kept as written.
    QTest::newRow("marker broken up stays")
        << QByteArray("/* WITH ENCRYPTION*/") << QList<QByteArray>{"/* WITH ENCRYPTION*/"};
    // The encoder passes bytes through without decoding them, so any code page survives unchanged.
    QTest::newRow("cp1251 text unchanged") << QByteArray("PRINT '\xc2\xe5\xf0\xf1\xe8\xff'\r\n")
                                           << QList<QByteArray>{"PRINT '\xc2\xe5\xf0\xf1\xe8\xff'"};
}

void TestScriptFiles::encoderLines() {
    QFETCH(QByteArray, plain);
    QFETCH(QList<QByteArray>, lines);
    const QString target = encode(plain);
    QVERIFY(!target.isEmpty());
    // Compared as the runner would read the file back, not as raw bytes.
    QCOMPARE(decodedLines(readAll(target)), lines);
}

void TestScriptFiles::recordFormat_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("count");
    // The cipher works on blocks of 8 bytes, or two words. One character and eight characters each
    // fill one block and make 2 words; nine characters need two blocks and make 4 words.
    QTest::newRow("1 character") << QByteArray("x") << 2;
    QTest::newRow("8 characters") << QByteArray("SELECT 1") << 2;
    QTest::newRow("9 characters") << QByteArray("SELECT 12") << 4;
}

void TestScriptFiles::recordFormat() {
    QFETCH(QByteArray, line);
    QFETCH(int, count);
    const QString target = encode(line + "\r\n");
    QVERIFY(!target.isEmpty());
    const QByteArray bytes = readAll(target);
    // The 4-byte word count plus 4 bytes per word: "x" gives 12 bytes and "SELECT 12" gives 20.
    QCOMPARE(bytes.size(), 4 + 4 * count);
    QCOMPARE(bytes.left(4), le32(quint32(count)));
    // The words, little-endian, are what the cipher made of the line.
    QCOMPARE(bytes, lineRecord(line));
}

void TestScriptFiles::equalLinesGiveEqualRecords() {
    const QString target = encode("INSERT INTO T VALUES (1)\r\nINSERT INTO T VALUES (1)\r\n");
    const QByteArray bytes = readAll(target);
    // Two identical records, so the file must split into two equal halves.
    QCOMPARE(bytes.size() % 2, 0);
    // Shows that a line's record depends only on the line itself, not on its position in the file
    // or the lines before it.
    QCOMPARE(bytes.left(bytes.size() / 2), bytes.mid(bytes.size() / 2));
}

void TestScriptFiles::encoderMissingSource() {
    // Both a missing file and a folder given as the source are refused.
    QVERIFY(!EncodeScriptFile(path("missing.sql"), path("new.kvs")));
    QVERIFY(!EncodeScriptFile(dir_->path(), path("new.kvs")));
    QVERIFY(!QFile::exists(path("new.kvs")));
    writeAll(path("old.kvs"), "previous content");
    // A refused run leaves an existing target exactly as it was.
    QVERIFY(!EncodeScriptFile(path("missing.sql"), path("old.kvs")));
    QCOMPARE(readAll(path("old.kvs")), QByteArray("previous content"));
}

void TestScriptFiles::encoderReplacesTarget() {
    writeAll(path("plain.sql"), "SELECT 1\r\n");
    // The old target is longer than the new one; the comparison below proves that no tail of it
    // survives.
    writeAll(path("encoded.kvs"), QByteArray(1000, 'x'));
    QVERIFY(EncodeScriptFile(path("plain.sql"), path("encoded.kvs")));
    QCOMPARE(readAll(path("encoded.kvs")), lineRecord("SELECT 1"));
}

void TestScriptFiles::encoderUnwritableTarget() {
    writeAll(path("plain.sql"), "SELECT 1\r\n");
    QVERIFY(!EncodeScriptFile(path("plain.sql"), path("no/such/folder/encoded.kvs")));
    // A folder given as the target is refused too.
    QVERIFY(!EncodeScriptFile(path("plain.sql"), dir_->path()));
    if (QFile::exists("/dev/full")) {
        // On Linux, writes to /dev/full fail for lack of space, so the encoder must report that
        // write as a failure.
        QVERIFY(!EncodeScriptFile(path("plain.sql"), "/dev/full"));
    }
}

void TestScriptFiles::encoderRefusesSourceAsTarget() {
    const QByteArray plain = "SELECT 1\r\nGO\r\n";
    writeAll(path("plain.sql"), plain);
    // The same path given twice is refused before the source can be truncated.
    QVERIFY(!EncodeScriptFile(path("plain.sql"), path("plain.sql")));
    QVERIFY(QFile::link(path("plain.sql"), path("link.sql")));
    // A symbolic link to the source counts as the source.
    QVERIFY(!EncodeScriptFile(path("plain.sql"), path("link.sql")));
    QCOMPARE(readAll(path("plain.sql")), plain);
}

void TestScriptFiles::encoderInvalidKey() {
    // Stored in the test's own settings file, which the encoder reads.
    settings::setValue(settings::keys::CipherKey, "not a key");
    writeAll(path("plain.sql"), "SELECT 1\r\n");
    QVERIFY(!EncodeScriptFile(path("plain.sql"), path("encoded.kvs")));
    QVERIFY(!QFile::exists(path("encoded.kvs")));
    // A bad key is reported only through the return value; the encoder shows no box.
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

void TestScriptFiles::runsBatchByBatch() {
    connect();
    const QString encoded = encode("SELECT 1\r\nGO\r\nSELECT 2\r\n");
    // Three records, but only one GO, so one batch is sent and the last line is dropped.
    QCOMPARE(decodedLines(readAll(encoded)).size(), 3);
    // Set below the runner's value, so that the check after the run shows the runner left the
    // timeout at 120.
    connection_->setCommandTimeout(15);
    QVERIFY(ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(server_->batchTexts(), QStringList{"SELECT 1 \r\n"});
    QCOMPARE(connection_->commandTimeout(), 120);
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

void TestScriptFiles::batches_data() {
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QStringList>("batches");
    QTest::newRow("two batches, tail dropped")
        << QByteArray("a\r\nGO\r\n  b \r\n\tc\r\nGO\r\nd\r\n") << QStringList{"a \r\n", "b  \r\nc \r\n"};
    QTest::newRow("go in lower case between blanks") << QByteArray("a\r\n go \r\n") << QStringList{"a \r\n"};
    QTest::newRow("Go") << QByteArray("a\r\nGo\r\n") << QStringList{"a \r\n"};
    QTest::newRow("GO between tabs") << QByteArray("a\r\n\tGO\t\r\n") << QStringList{"a \r\n"};
    // Blanks, tabs and trailing control characters around GO are ignored when a separator is
    // looked for.
    QTest::newRow("GO before control characters")
        << QByteArray("a\r\nGO\x01\x1f\r\n") << QStringList{"a \r\n"};
    // Only a line that is GO alone, once trimmed, ends a batch; "GO;" and "GO 2" are sent as
    // ordinary text in the batch that the next GO closes.
    QTest::newRow("GO; is a statement") << QByteArray("a\r\nGO;\r\nGO\r\n") << QStringList{"a \r\nGO; \r\n"};
    QTest::newRow("GO 2 is a statement")
        << QByteArray("a\r\nGO 2\r\nGO\r\n") << QStringList{"a \r\nGO 2 \r\n"};
    QTest::newRow("GOTO is a statement") << QByteArray("GOTO x\r\nGO\r\n") << QStringList{"GOTO x \r\n"};
    // A script without any GO sends nothing, and the run still counts as a success.
    QTest::newRow("no GO, nothing sent") << QByteArray("a\r\nb\r\n") << QStringList{};
    QTest::newRow("empty script") << QByteArray() << QStringList{};
}

void TestScriptFiles::batches() {
    QFETCH(QByteArray, plain);
    QFETCH(QStringList, batches);
    connect();
    const QString encoded = encode(plain);
    QVERIFY(!encoded.isEmpty());
    QVERIFY(ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(server_->batchTexts(), batches);
}

void TestScriptFiles::irregularRecords() {
    connect();
    const TCoder coder;
    // 16 characters fill two blocks, which makes four words. The fifth word, appended below, is
    // the odd one out.
    TLongCodeArray odd = coder.Encode("SELECT 1SELECT 2");
    odd.push_back(0x12345678);
    // The records are, in order: an empty record, the odd record, a line that starts with a zero
    // byte, a single word, and GO.
    const QByteArray file = record({}) + record(odd) + lineRecord(QByteArray("\0hidden", 7)) +
                            record(TLongCodeArray{0xdeadbeef}) + lineRecord("GO");
    writeAll(path("irregular.kvs"), file);
    QVERIFY(ExecuteScriptFile(connection_.get(), path("irregular.kvs")));
    // N = 0, a text that starts with a zero and a single word all read as empty lines; the odd word is
    // dropped.
    QCOMPARE(server_->batchTexts(), QStringList{"SELECT 1SELECT 2 \r\n"});
}

void TestScriptFiles::emptyGoBatch() {
    connect();
    // The second GO still sends the (empty) batch collected since the first. The driver refuses an empty
    // statement, and that fails the file like any refused batch: "b" is never sent.
    const QString encoded = encode("a\r\nGO\r\nGO\r\nb\r\nGO\r\n");
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    // Only the batch before the empty one was sent; the empty batch got no further than the
    // driver.
    QCOMPARE(server_->batchTexts(), QStringList{"a \r\n"});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!boxes[0].text.isEmpty());
}

void TestScriptFiles::refusedBatchStopsTheFile() {
    connect();
    // The pattern matches any batch that starts with "b", so "a" succeeds and the second batch
    // gets the error.
    server_->addRule("b.*", Reply::error(2714, "There is already an object named 'b' in the database."));
    const QString encoded = encode("a\r\nGO\r\nb\r\nGO\r\nc\r\nGO\r\n");
    connection_->setCommandTimeout(15);
    // The timeout is checked afterwards to show that the runner puts it back to 120 even when it
    // fails.
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(server_->batchTexts(), (QStringList{"a \r\n", "b \r\n"}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    // The server's message is shown as it came, with no caption and a single Ok button.
    QCOMPARE(boxes[0].text, QString("There is already an object named 'b' in the database."));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    QCOMPARE(connection_->commandTimeout(), 120);
}

// FreeTDS reports a link that the server closed only as an informational record: the box shows it, and
// nothing after the lost batch is sent.
void TestScriptFiles::linkDroppedInsideTheScript() {
    connect();
    // The server closes the link when the second batch arrives.
    server_->addRule("b.*", Reply::dropConnection());
    const QString encoded = encode("a\r\nGO\r\nb\r\nGO\r\nc\r\nGO\r\n");
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(server_->batchTexts(), (QStringList{"a \r\n", "b \r\n"}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Unexpected EOF from the server"));
    QCOMPARE(boxes[0].caption, QString());
}

// A failure the driver gives no reason for still stops the file, with a box that says as much.
void TestScriptFiles::batchFailsWithoutADriverRecord() {
    connect();
    server_->addRule("b.*", Reply::error(2714, "There is already an object named 'b' in the database."));
    const QString encoded = encode("a\r\nGO\r\nb\r\nGO\r\nc\r\nGO\r\n");
    // With the driver's records hidden, the runner only learns that the batch failed, not why.
    db::testing::setDriverRecordsHidden(true);
    // Shows the records again when the function leaves, even if a check returns early.
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(server_->batchTexts(), (QStringList{"a \r\n", "b \r\n"}));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains("without saying why"), qPrintable(boxes[0].text));
}

void TestScriptFiles::badFiles_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("message");
    const QByteArray good = lineRecord("SELECT 1");
    // Two bytes cannot hold a 4-byte word count.
    QTest::newRow("count cut short") << good + QByteArray("\x02\x00", 2) << "Read beyond end of file";
    // A count of 2 needs 8 bytes of words, but only 7 follow.
    QTest::newRow("words cut short") << good + le32(2) + QByteArray(7, 'x') << "Read beyond end of file";
    QTest::newRow("count beyond the file")
        << good + le32(0x7fffffff) + QByteArray(16, 'x') << "Read beyond end of file";
    // The count is read as a signed 32-bit value, so 0xfffffffe reads as -2.
    QTest::newRow("negative count") << good + le32(0xfffffffe) << "negative word count -2";
    // 0x80000000 is the lowest signed 32-bit value, and here it is the file's first record.
    QTest::newRow("lowest count") << le32(0x80000000) << "negative word count -2147483648";
}

// None of these files contains a GO, so the closed connection is never asked to send a batch; the
// box comes from reading the file alone.
void TestScriptFiles::badFiles() {
    QFETCH(QByteArray, content);
    QFETCH(QString, message);
    writeAll(path("bad.kvs"), content);
    db::Connection closed;
    QVERIFY(!ExecuteScriptFile(&closed, path("bad.kvs")));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(message), qPrintable(boxes[0].text));
    // Besides the reason, the box names the file.
    QVERIFY2(boxes[0].text.contains(path("bad.kvs")), qPrintable(boxes[0].text));
    QCOMPARE(closed.commandTimeout(), 120);
}

void TestScriptFiles::badRecordAfterBatches() {
    connect();
    writeAll(path("cut.kvs"),
             lineRecords({"a", "GO", "b", "GO"}) + le32(4) + QByteArray(3, 'x') + lineRecord("GO"));
    QVERIFY(!ExecuteScriptFile(connection_.get(), path("cut.kvs")));
    // Batches sent before the bad record stay sent; the run fails at the bad record.
    QCOMPARE(server_->batchTexts(), (QStringList{"a \r\n", "b \r\n"}));
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
}

// A script larger than the runner reads is refused whole: no batch of it reaches the server.
void TestScriptFiles::scriptBeyondTheBoundRunsNothing() {
    connect();
    // Beyond what one read takes in, so that the first batch is read before the bound is met.
    scriptfiles::testing::setMaxScriptFileSize(100000);
    // -1 restores the runner's own bound once the function ends.
    const auto restore = qScopeGuard([] { scriptfiles::testing::setMaxScriptFileSize(-1); });
    // 20002 one-block lines of 12 bytes each make 240024 bytes, well over the 100000-byte bound.
    QList<QByteArray> lines{"SELECT 1", "GO"};
    for (int i = 0; i < 20000; ++i)
        lines << "SELECT 2";
    writeAll(path("large.kvs"), lineRecords(lines));
    QVERIFY(QFileInfo(path("large.kvs")).size() > 100000);
    QVERIFY(!ExecuteScriptFile(connection_.get(), path("large.kvs")));
    // Even the complete first batch, in the first 24 bytes, is not sent.
    QVERIFY(server_->batchTexts().isEmpty());
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text,
             QString("Cannot run \"%1\": it is larger than 100000 bytes.").arg(path("large.kvs")));
}

void TestScriptFiles::missingEncodedFile() {
    // The connection is never opened, yet the timeout still ends at 120.
    connection_->setCommandTimeout(15);
    QVERIFY(!ExecuteScriptFile(connection_.get(), path("missing.kvs")));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(path("missing.kvs")), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(connection_->commandTimeout(), 120);
}

void TestScriptFiles::scriptTextFromCodePage() {
    // Set before the run, so that the runner decodes each line from this code page before sending
    // it.
    settings::setValue(settings::keys::CodePage, "windows-1251");
    connect();
    // "Привет" in windows-1251.
    const QString encoded = encode("PRINT '\xcf\xf0\xe8\xe2\xe5\xf2'\r\nGO\r\n");
    QVERIFY(ExecuteScriptFile(connection_.get(), encoded));
    // The bytes reach the server as the Unicode text they stand for in that code page.
    QCOMPARE(server_->batchTexts(), QStringList{QString("PRINT 'Привет' \r\n")});
}

void TestScriptFiles::strictDecoding_data() {
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("sent"); // null: the batch is refused
    QTest::newRow("UTF-8, Cyrillic") << "UTF-8" << QByteArray("PRINT 'Привет'") << "PRINT 'Привет' \r\n";
    // Accepted code page names include "utf8" as well as "UTF-8".
    QTest::newRow("utf8, three-byte character")
        << "utf8" << QByteArray("PRINT '\xe2\x82\xac'") << "PRINT '€' \r\n";
    // "Привет" in windows-1251
    QTest::newRow("UTF-8, windows-1251 text")
        << "UTF-8" << QByteArray("PRINT '\xcf\xf0\xe8\xe2\xe5\xf2'") << QString();
    // The rows whose expected text is null hold bytes that are not valid text in their code page,
    // as each row name states; a lenient decoder would accept them with replacement characters
    // instead.
    QTest::newRow("UTF-8, overlong slash") << "UTF-8" << QByteArray("PRINT '\xc0\xaf'") << QString();
    QTest::newRow("UTF-8, surrogate") << "UTF-8" << QByteArray("PRINT '\xed\xa0\x80'") << QString();
    QTest::newRow("UTF-8, beyond U+10FFFF") << "UTF-8" << QByteArray("PRINT '\xf4\x90\x80\x80'") << QString();
    QTest::newRow("UTF-8, cut at the line end") << "UTF-8" << QByteArray("PRINT '\xd0") << QString();
    QTest::newRow("windows-1251, Cyrillic")
        << "windows-1251" << QByteArray("PRINT '\xcf\xf0\xe8\xe2\xe5\xf2'") << "PRINT 'Привет' \r\n";
    QTest::newRow("windows-1251, unassigned byte")
        << "windows-1251" << QByteArray("PRINT '\x98'") << QString();
    QTest::newRow("KOI8-R, Cyrillic")
        << "KOI8-R" << QByteArray("PRINT '\xf0\xd2\xc9\xd7\xc5\xd4'") << "PRINT 'Привет' \r\n";
    // A letter and the accent after it become one character.
    QTest::newRow("windows-1258, joined accent")
        << "windows-1258" << QByteArray("PRINT 'a\xec'") << "PRINT 'á' \r\n";
    // A stateful code page: "+" opens a shifted run that only the following bytes complete.
    QTest::newRow("UTF-7, Cyrillic") << "UTF-7" << QByteArray("PRINT '+BB8EQAQ4BDIENQRC-'")
                                     << "PRINT 'Привет' \r\n";
    // A byte above 0x7f is not ASCII.
    QTest::newRow("ASCII, Cyrillic") << "ANSI_X3.4-1968" << QByteArray("PRINT '\xcf'") << QString();
    // A lead byte of a two-byte character with no byte after it before the line ends.
    QTest::newRow("cut multi-byte character") << "GBK" << QByteArray("PRINT '\xc4") << QString();
}

// A line that is not text in the code page fails its batch with the runner's box, which names the line and
// the setting; the batches before it stay done and nothing after it is sent.
void TestScriptFiles::strictDecoding() {
    QFETCH(QString, codePage);
    QFETCH(QByteArray, text);
    QFETCH(QString, sent);
    settings::setValue(settings::keys::CodePage, codePage);
    connect();
    const QString encoded = encode("SELECT 1\r\nGO\r\nSELECT 2\r\n" + text + "\r\nGO\r\nSELECT 3\r\nGO\r\n");
    // A null expected text marks a row whose batch is refused.
    if (!sent.isNull()) {
        QVERIFY(ExecuteScriptFile(connection_.get(), encoded));
        QCOMPARE(server_->batchTexts(),
                 (QStringList{"SELECT 1 \r\n", "SELECT 2 \r\n" + sent, "SELECT 3 \r\n"}));
        QVERIFY(ui::testing::shownBoxes().isEmpty());
        return;
    }
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    // The first batch stays sent; the third never leaves.
    QCOMPARE(server_->batchTexts(), QStringList{"SELECT 1 \r\n"});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Line 4 of the encoded script \"%1\" is not text in the code page \"%2\" "
                                    "(the setting General/CodePage).")
                                .arg(encoded, codePage));
    QCOMPARE(boxes[0].caption, QString());
}

// Text after the last GO is never sent, so it cannot fail the file.
void TestScriptFiles::undecodableTextAfterTheLastGo() {
    settings::setValue(settings::keys::CodePage, "UTF-8");
    connect();
    // 0xff can never occur in UTF-8, but this line follows the last GO, so it is never decoded.
    QVERIFY(ExecuteScriptFile(connection_.get(), encode("SELECT 1\r\nGO\r\nPRINT '\xff'\r\n")));
    QCOMPARE(server_->batchTexts(), QStringList{"SELECT 1 \r\n"});
}

void TestScriptFiles::unknownCodePage() {
    settings::setValue(settings::keys::CodePage, "no-such-code-page");
    connect();
    // The unknown code page fails the run before any batch is sent, even one that is plain ASCII.
    QVERIFY(!ExecuteScriptFile(connection_.get(), encode("SELECT 1\r\nGO\r\n")));
    QVERIFY(server_->batchTexts().isEmpty());
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
    QCOMPARE(ui::testing::shownBoxes()[0].text,
             QString("Unknown code page \"no-such-code-page\" (setting General/CodePage)."));
}

void TestScriptFiles::scriptThatIsNoRegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO without a writer") << "fifo";
    // Used as given: a character device.
    QTest::newRow("device") << "/dev/null";
    // The test function's own folder.
    QTest::newRow("folder") << "folder";
}

// A FIFO would hold the run until somebody writes to it, a device may never end: a script that is not a
// regular file is refused at once, without waiting for a writer.
void TestScriptFiles::scriptThatIsNoRegularFile() {
    QFETCH(QString, kind);
    QString name = kind;
    if (kind == "fifo") {
        name = path("script.kvs");
        // Nobody opens this FIFO for writing, so a blocking open for reading would wait forever.
        QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0600), 0);
    } else if (kind == "folder") {
        name = dir_->path();
    }
    connect();
    QVERIFY(!ExecuteScriptFile(connection_.get(), name));
    QVERIFY(server_->batchTexts().isEmpty());
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    // The box names the path exactly as it was given, and the timeout still ends at 120.
    QCOMPARE(boxes[0].text, QString("Cannot run \"%1\": it is not a regular file.").arg(name));
    QCOMPARE(connection_->commandTimeout(), 120);
}

void TestScriptFiles::scriptThatReportsNoSize_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("message");
    // Its first bytes, "Name", announce far more words than follow.
    QTest::newRow("/proc/self/status") << "/proc/self/status"
                                       << "Read beyond end of file \"/proc/self/status\".";
    // Reading at offset 0 of /proc/self/mem fails with EIO, and the box carries the system's text
    // for that error.
    QTest::newRow("/proc/self/mem") << "/proc/self/mem"
                                    << "Cannot read file \"/proc/self/mem\". " +
                                           QString::fromLocal8Bit(std::strerror(EIO));
}

// A file of /proc reports the size 0: it is read to its end like any other and, being no encoded script,
// fails the run instead of passing for an empty script that ran.
void TestScriptFiles::scriptThatReportsNoSize() {
    QFETCH(QString, name);
    QFETCH(QString, message);
    connect();
    QVERIFY(!ExecuteScriptFile(connection_.get(), name));
    // Neither file is a script, so nothing is sent.
    QVERIFY(server_->batchTexts().isEmpty());
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, message);
}

void TestScriptFiles::encoderRefusesWhatIsNotARegularFile_data() {
    QTest::addColumn<QString>("source"); // "fifo": a FIFO without a writer; empty: a plain script
    QTest::addColumn<QString>("target"); // "fifo": a FIFO without a reader; empty: a new file
    QTest::addColumn<QString>("reason"); // <source> and <target> stand for the names
    QTest::newRow("source FIFO") << "fifo" << QString()
                                 << "cannot read \"<source>\": it is not a regular file";
    QTest::newRow("source /dev/zero")
        << "/dev/zero" << QString() << "cannot read \"<source>\": it is not a regular file";
    QTest::newRow("target FIFO") << QString() << "fifo"
                                 << "cannot write \"<target>\": it is not a regular file";
    QTest::newRow("target link to /dev/null") << QString() << "/dev/null"
                                              << "cannot write \"<target>\": it is not a regular file";
}

// "encode" with a FIFO or a device on either side ends at once with the reason, and writes nothing. It runs
// in a bounded helper, so that a fault ends the test instead of hanging it.
void TestScriptFiles::encoderRefusesWhatIsNotARegularFile() {
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, reason);
    // The helper reads the settings from this file rather than sharing this process's settings.
    writeSettingsFile();
    QString sourceName = path("plain.sql");
    // Written in every row, because the rows that vary only the target still need a real source.
    writeAll(sourceName, "SELECT 1\r\nGO\r\n");
    if (source == "fifo") {
        sourceName = path("plain.fifo");
        QCOMPARE(::mkfifo(QFile::encodeName(sourceName).constData(), 0600), 0);
    } else if (!source.isEmpty()) {
        sourceName = source;
    }
    const QString targetName = path("encoded.kvs");
    // A FIFO with no reader; opening it for writing would block.
    if (target == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(targetName).constData(), 0600), 0);
    else if (!target.isEmpty())
        QVERIFY(QFile::link(target, targetName));
    // QDir::System makes FIFOs and links show up in the listing, so a leftover temporary file or a
    // removed link would change it.
    const QStringList before = QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System);

    const helpertest::Result helper = helpertest::run({"encode", sourceName, targetName});
    QVERIFY2(helper.ended, "the encoder did not end");
    QVERIFY2(helper.exitCode == 0, helper.summary().constData());
    QCOMPARE(helper.output,
             "refused: " + reason.replace("<source>", sourceName).replace("<target>", targetName) + "\n");
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System), before);
}

// A target is replaced only by a whole encoded script: one cut short would still run, without its last lines.
void TestScriptFiles::encoderFailureKeepsTheOldTarget() {
    writeSettingsFile();
    QByteArray plain;
    for (int i = 0; i < 2000; ++i)
        plain += "INSERT INTO T VALUES (" + QByteArray::number(i) + ")\r\n";
    writeAll(path("plain.sql"), plain + "GO\r\n");
    const QByteArray old = lineRecords({"SELECT 1", "GO"});
    writeAll(path("encoded.kvs"), old);
    const QStringList before = QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System);

    const helpertest::Result helper =
        helpertest::run({"encode", path("plain.sql"), path("encoded.kvs"), QString::number(plain.size())});
    QVERIFY2(helper.ended && helper.exitCode == 0, helper.summary().constData());
    QCOMPARE(helper.output, QString("refused: cannot write \"%1\": %2\n")
                                .arg(path("encoded.kvs"), QString::fromLocal8Bit(std::strerror(EFBIG))));
    QCOMPARE(readAll(path("encoded.kvs")), old);
    // Neither a partial target nor any other file is left in the folder.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System), before);
}

void TestScriptFiles::encoderRefusesWhatTheRunnerWouldNot_data() {
    QTest::addColumn<int>("lines");
    QTest::addColumn<bool>("encoded");
    // One-letter lines take 12 bytes each encoded, six times their size; the bound is 120000 bytes.
    QTest::newRow("encoded form at the bound") << 10000 << true;
    QTest::newRow("encoded form one record beyond") << 10001 << false;
}

// A script whose encoded form would be larger than the runner reads is refused before anything is replaced,
// not written for the runner to refuse; one at the bound is written and runs.
void TestScriptFiles::encoderRefusesWhatTheRunnerWouldNot() {
    QFETCH(int, lines);
    QFETCH(bool, encoded);
    writeSettingsFile();
    scriptfiles::testing::setMaxScriptFileSize(120000);
    const auto restore = qScopeGuard([] { scriptfiles::testing::setMaxScriptFileSize(-1); });
    // "a" repeated lines - 1 times, plus GO, makes lines one-block records: 10000 of them give
    // exactly 120000 bytes, and 10001 give 120012.
    writeAll(path("plain.sql"), QByteArray("a\n").repeated(lines - 1) + "GO\n");
    const QByteArray old = lineRecords({"SELECT 1", "GO"});
    writeAll(path("encoded.kvs"), old);
    const QStringList before = QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System);

    QString reason;
    QCOMPARE(EncodeScriptFile(path("plain.sql"), path("encoded.kvs"), &reason), encoded);
    // The listing is unchanged either way; on success encoded.kvs is replaced under the same name,
    // with no extra file left beside it.
    QCOMPARE(QDir(dir_->path()).entryList(QDir::AllEntries | QDir::System), before);
    if (!encoded) {
        QCOMPARE(reason,
                 QString("the encoded script would be larger than 120000 bytes, the most that is run"));
        QCOMPARE(readAll(path("encoded.kvs")), old);
        return;
    }
    QCOMPARE(QFileInfo(path("encoded.kvs")).size(), 120000);
    connect();
    QVERIFY(ExecuteScriptFile(connection_.get(), path("encoded.kvs")));
    // The 9999 "a" lines form a single batch closed by the final GO.
    QCOMPARE(server_->batchTexts().size(), 1);
}

// A target that its owner made read-only is kept, and the encoding fails.
void TestScriptFiles::encoderKeepsAReadOnlyTarget() {
    if (const char* why = otheruser::whyUnavailable())
        QSKIP(why);
    writeSettingsFile();
    // The settings are read here, where they can be: the owner's encoder has them as this process does.
    QVERIFY(!encode("SELECT 1\r\nGO\r\n").isEmpty());
    // The folder is opened to every user, so that uid 1001 has write access to it.
    QCOMPARE(::chmod(QFile::encodeName(dir_->path()).constData(), 0777), 0);
    const QString target = path("encoded.kvs");
    const QByteArray old = readAll(target);
    // uid and gid 1001 own the target, and the next line makes it read-only even for them.
    QCOMPARE(::chown(QFile::encodeName(target).constData(), 1001, 1001), 0);
    QCOMPARE(::chmod(QFile::encodeName(target).constData(), 0444), 0);
    // The lambda runs as uid 1001, and its returned bytes become child.output.
    const otheruser::Result child = otheruser::run({1001, 1001, {}}, [&] {
        QString reason;
        return EncodeScriptFile(path("plain.sql"), target, &reason) ? QByteArray("encoded") : reason.toUtf8();
    });
    QVERIFY(child.ended);
    // The owner is refused with EACCES; its ownership alone does not let the encoder replace the
    // file.
    QCOMPARE(child.output, QString("cannot write \"%1\": %2").arg(target, std::strerror(EACCES)).toUtf8());
    QCOMPARE(readAll(target), old);
    // Owner, group and mode are all unchanged after the attempt.
    QCOMPARE(otheruser::ownersOf(target), QString("1001:1001 444"));
}

void TestScriptFiles::withoutConnection() {
    const QString encoded = encode("a\r\nGO\r\n");
    // A null connection fails the run with one box, and without any crash.
    QVERIFY(!ExecuteScriptFile(nullptr, encoded));
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
}

void TestScriptFiles::closedConnection() {
    const QString encoded = encode("a\r\nGO\r\n");
    // The connection was never opened; the run fails with a box that has text.
    QVERIFY(!ExecuteScriptFile(connection_.get(), encoded));
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
    QVERIFY(!ui::testing::shownBoxes()[0].text.isEmpty());
}

void TestScriptFiles::databaseExists() {
    connect();
    // Unlike the runner, DatabaseExists leaves this value alone, as the last check shows.
    connection_->setCommandTimeout(30);
    QVERIFY(DatabaseExists(connection_.get()));
    // The check consists of a single "use" of the database.
    QCOMPARE(server_->batchTexts(), QStringList{"use Korvellan"});
    QVERIFY(ExecuteSQL(connection_.get(), "SELECT 1", 15));
    // The server records that the following batch ran in Korvellan, so the "use" changed the
    // session's database.
    QCOMPARE(server_->batches().last().database, QString("Korvellan"));
    QCOMPARE(connection_->commandTimeout(), 30);
}

void TestScriptFiles::databaseMissing() {
    connect();
    server_->addRule(
        "use Korvellan",
        Reply::error(911,
                     "Database 'Korvellan' does not exist. Make sure that the name is entered correctly."));
    // A missing database is reported through the return value only, with no box.
    QVERIFY(!DatabaseExists(connection_.get()));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

void TestScriptFiles::databaseExistsWithoutConnection() {
    // Both a null connection and an unconnected one report that the database does not exist.
    QVERIFY(!DatabaseExists(nullptr));
    QVERIFY(!DatabaseExists(connection_.get()));
}

void TestScriptFiles::versionFromRegistrySelectByKey() {
    connect();
    server_->addRule("exec RegistrySelectByKey 'BaseVersion'",
                     Reply::rows({{"RegKey", Column::NVarChar}, {"value", Column::NVarChar}},
                                 {{"BaseVersion", "3.1.0"}, {"BaseVersion", "other"}}));
    // Pre-set so that the comparison shows it was overwritten.
    QString version = "stale";
    QVERIFY(GetDatabaseVersion(connection_.get(), version));
    QCOMPARE(version, QString("3.1.0"));
    // Once the first query yields a value, the second is not tried.
    QCOMPARE(server_->batchTexts(), QStringList{"exec RegistrySelectByKey 'BaseVersion'"});
}

void TestScriptFiles::versionFromRegistrySelect_data() {
    QTest::addColumn<Reply>("byKey");
    // Each row leaves RegistrySelectByKey without a usable value, which makes the helper fall back
    // to RegistrySelect.
    QTest::newRow("no row") << Reply::rows({{"value", Column::NVarChar}}, {});
    QTest::newRow("NULL value") << Reply::rows({{"value", Column::NVarChar}}, {{QVariant()}});
    QTest::newRow("no value column") << Reply::rows({{"other", Column::NVarChar}}, {{"3.0"}});
    QTest::newRow("procedure fails") << Reply::error(
        2812, "Could not find stored procedure 'RegistrySelectByKey'.");
}

void TestScriptFiles::versionFromRegistrySelect() {
    QFETCH(Reply, byKey);
    connect();
    server_->addRule("exec RegistrySelectByKey 'BaseVersion'", byKey);
    server_->addRule("exec RegistrySelect 'BaseVersion'",
                     Reply::rows({{"value", Column::NVarChar}}, {{"Create"}}));
    QString version;
    QVERIFY(GetDatabaseVersion(connection_.get(), version));
    // The fallback's value is taken, and a failed first query shows no box.
    QCOMPARE(version, QString("Create"));
    QCOMPARE(server_->batchTexts(),
             (QStringList{"exec RegistrySelectByKey 'BaseVersion'", "exec RegistrySelect 'BaseVersion'"}));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

void TestScriptFiles::versionWithoutAnyText() {
    connect();
    // The pattern matches both queries, and both return no rows.
    server_->addRule("exec Registry.*", Reply::rows({{"value", Column::NVarChar}}, {}));
    QString version = "stale";
    // Succeeding with an empty version means the database answered but had no version.
    QVERIFY(GetDatabaseVersion(connection_.get(), version));
    QCOMPARE(version, QString());
}

void TestScriptFiles::versionOnClosedConnection() {
    QString version = "stale";
    // On an unconnected connection the helper fails and also clears the version.
    QVERIFY(!GetDatabaseVersion(connection_.get(), version));
    QCOMPARE(version, QString());
    version = "stale";
    // The same holds for a null connection.
    QVERIFY(!GetDatabaseVersion(nullptr, version));
    QCOMPARE(version, QString());
}

// A failed query says nothing about the version, whether or not the driver says why it failed; it is not a
// database that answered without one.
void TestScriptFiles::versionQueriesFailingWithoutADriverRecord() {
    connect();
    // Both queries fail, so neither can supply a version.
    server_->addRule("exec Registry.*",
                     Reply::error(2812, "Could not find stored procedure 'RegistrySelect'."));
    db::testing::setDriverRecordsHidden(true);
    auto shown = qScopeGuard([] { db::testing::setDriverRecordsHidden(false); });
    QString version = "stale";
    // Failure, not success with an empty version, even though the driver gave no reason.
    QVERIFY(!GetDatabaseVersion(connection_.get(), version));
    QCOMPARE(version, QString());
    QCOMPARE(server_->batchTexts(),
             (QStringList{"exec RegistrySelectByKey 'BaseVersion'", "exec RegistrySelect 'BaseVersion'"}));
}

int main(int argc, char* argv[]) {
    // argc is checked first, so argv[1] is only read when it exists. Four or five arguments
    // starting with "encode" run the helper instead of the tests.
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "encode") == 0)
        return encodeInHelper(argc, argv);
    // The application object is built only for the test run; the helper path runs without one.
    QCoreApplication app(argc, argv);
    TestScriptFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_scriptfiles.moc"
