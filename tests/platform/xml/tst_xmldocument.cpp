// Loading XML files into a DOM: the document as the programs read it, and the refusals (unreadable, not a
// regular file, too large, not well-formed, nested too deeply) with messages that say what is wrong.
#include "../../support/HelperProcess.h"

#include <XmlDocument.h>

#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QByteArray nested(int depth) {
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
}

// The helper "load <path>": loads the file and prints what came of it; 0 when the file was refused, 1 when
// it was loaded.
int loadInHelper(const char* path) {
    helpertest::boundMemory();
    QDomDocument document;
    try {
        xml::loadDocument(QFile::decodeName(path), document);
    } catch (const xml::Error& e) {
        std::printf("refused: %s\n", e.what());
        return 0;
    }
    std::printf("loaded\n");
    return 1;
}

} // namespace

class TestXmlDocument : public QObject {
    Q_OBJECT
private slots:
    void documentAsTheProgramsReadIt();
    void windows1251();
    void depth_data();
    void depth();
    void refusedDocuments_data();
    void refusedDocuments();
    void fileErrors();
    void notARegularFile_data();
    void notARegularFile();
    void largerThanAnyDocument();

private:
    QString write(const QString& name, const QByteArray& content);
    QTemporaryDir dir_;
};

QString TestXmlDocument::write(const QString& name, const QByteArray& content) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

// Comments are nodes of their own and count among the children; text of blanks only is dropped; a prefix
// stays part of the name.
void TestXmlDocument::documentAsTheProgramsReadIt() {
    QDomDocument document;
    document.setContent(QByteArray("<old/>"));
    xml::loadDocument(write("doc.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reports>\n  <!-- note -->\n"
                            "  <x:Report xmlns:x=\"urn:x\" guid=\"&lt;g&gt;\">\n\t</x:Report>\n"
                            "</Reports>\n"),
                      document);
    const QDomElement root = document.documentElement();
    QCOMPARE(root.tagName(), QString("Reports"));
    QCOMPARE(root.childNodes().count(), 2);
    QVERIFY(root.firstChild().isComment());
    QCOMPARE(root.firstChild().nodeValue(), QString(" note "));
    const QDomElement report = root.lastChild().toElement();
    QCOMPARE(report.tagName(), QString("x:Report"));
    QCOMPARE(report.attribute("guid"), QString("<g>"));
    QVERIFY(!report.hasChildNodes());
}

void TestXmlDocument::windows1251() {
    QDomDocument document;
    // <Отчёт name="Сумма"/> in windows-1251
    xml::parseDocument("<?xml version=\"1.0\" encoding=\"windows-1251\"?><\xce\xf2\xf7\xb8\xf2 "
                       "name=\"\xd1\xf3\xec\xec\xe0\"/>",
                       "memory", document);
    QCOMPARE(document.documentElement().tagName(), QString::fromUtf8("Отчёт"));
    QCOMPARE(document.documentElement().attribute("name"), QString::fromUtf8("Сумма"));
}

void TestXmlDocument::depth_data() {
    QTest::addColumn<int>("depth");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("one") << 1 << true;
    QTest::newRow("at the limit") << xml::MaxDepth << true;
    QTest::newRow("one beyond") << xml::MaxDepth + 1 << false;
    // Built as a DOM, this one would take minutes.
    QTest::newRow("100,000 levels") << 100000 << false;
}

void TestXmlDocument::depth() {
    QFETCH(int, depth);
    QFETCH(bool, accepted);
    QDomDocument document;
    document.setContent(QByteArray("<old/>"));
    const QString path = write("nested.xml", nested(depth));
    if (accepted) {
        xml::loadDocument(path, document);
        QDomNode node = document.documentElement();
        int levels = 0;
        for (; !node.isNull(); node = node.firstChild())
            ++levels;
        QCOMPARE(levels, depth);
        return;
    }
    try {
        xml::loadDocument(path, document);
        QFAIL("a document nested too deeply was loaded");
    } catch (const xml::Error& e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QString("The XML file \"%1\" is nested deeper than %2 elements.").arg(path).arg(xml::MaxDepth));
    }
    QVERIFY(document.isNull());
}

void TestXmlDocument::refusedDocuments_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("where");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("text") << QByteArray("guid=1") << "(line 1, column 1)";
    QTest::newRow("cut short") << QByteArray("<a>\n<b name=")
                               << "Premature end of document (line 2, column 8)";
    QTest::newRow("two roots") << QByteArray("<a/>\n<a/>")
                               << "Extra content at end of document (line 2, column 4)";
    QTest::newRow("unclosed and deep") << nested(xml::MaxDepth).left(3 * xml::MaxDepth + 10) << QString();
    QTest::newRow("unknown encoding")
        << QByteArray("<?xml version=\"1.0\" encoding=\"x-none\"?><a/>") << QString();
}

// The message names the file and, where the parser can say, the line and column.
void TestXmlDocument::refusedDocuments() {
    QFETCH(QByteArray, content);
    QFETCH(QString, where);
    QDomDocument document;
    try {
        xml::parseDocument(content, "config.xml", document);
        QFAIL("a document that is not well-formed was loaded");
    } catch (const xml::Error& e) {
        const QString message = QString::fromUtf8(e.what());
        QVERIFY2(message.startsWith("The XML file \"config.xml\" is not well-formed: "), qPrintable(message));
        QVERIFY2(message.endsWith(where + "."), qPrintable(message));
        QVERIFY2(!message.contains(".."), qPrintable(message));
    }
}

void TestXmlDocument::fileErrors() {
    QDomDocument document;
    const QString missing = dir_.filePath("missing.xml");
    try {
        xml::loadDocument(missing, document);
        QFAIL("a missing file was loaded");
    } catch (const xml::Error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).startsWith("Cannot open the XML file \"" + missing + "\": "),
                 e.what());
    }
    QVERIFY_THROWS_EXCEPTION(xml::Error, xml::loadDocument(dir_.path(), document));
}

void TestXmlDocument::notARegularFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO without a writer") << "fifo";
    QTest::newRow("link to /dev/zero") << "zero";
}

// A FIFO would hold the program in open() for ever, /dev/zero would be read until memory runs out: both are
// refused at once. The load runs in a bounded helper, so that a fault ends the test instead of hanging it.
void TestXmlDocument::notARegularFile() {
    QFETCH(QString, kind);
    const QString path = dir_.filePath(kind + ".xml");
    if (kind == "fifo")
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else
        QVERIFY(QFile::link("/dev/zero", path));
    const helpertest::Result helper = helpertest::run({"load", path});
    QVERIFY2(helper.ended, "the load did not end");
    QVERIFY2(helper.exitCode == 0, helper.summary().constData());
    QVERIFY2(helper.output.contains("refused: Cannot open the XML file \"" + path +
                                    "\": it is not a regular file\n"),
             helper.summary().constData());
}

void TestXmlDocument::largerThanAnyDocument() {
    const QString path = write("large.xml", "<a/>");
    QVERIFY(QFile::resize(path, xml::MaxFileSize + 1));
    QDomDocument document;
    try {
        xml::loadDocument(path, document);
        QFAIL("a file larger than the limit was loaded");
    } catch (const xml::Error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), "Cannot open the XML file \"" + path +
                                                  "\": it is larger than " +
                                                  QString::number(xml::MaxFileSize) + " bytes");
    }
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "load") == 0)
        return loadInHelper(argv[2]);
    QCoreApplication app(argc, argv);
    TestXmlDocument test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_xmldocument.moc"
