// Loading XML files into a DOM: the document as the programs read it, and the refusals (unreadable, not a
// regular file, too large, an element with too many attributes, not well-formed, nested too deeply) with
// messages that say what is wrong.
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

// count attributes named a1, a2, ... with the value `value`, each after a blank.
QByteArray attributes(int count, const QByteArray& value = "1") {
    QByteArray text;
    for (int n = 1; n <= count; ++n)
        text += " a" + QByteArray::number(n) + "=\"" + value + "\"";
    return text;
}

QByteArray utf16le(const QString& text) {
    return QByteArray("\xFF\xFE") + QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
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
    void attributeLimit_data();
    void attributeLimit();
    void attributeScan_data();
    void attributeScan();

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

void TestXmlDocument::attributeLimit_data() {
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("eight, as a report carries") << 8 << true;
    QTest::newRow("at the limit") << xml::MaxAttributes << true;
    QTest::newRow("one beyond") << xml::MaxAttributes + 1 << false;
    // Read by Qt, this one would take minutes.
    QTest::newRow("200,000") << 200000 << false;
}

// An element over the limit is refused as an oversized file is, naming the line; one at the limit is read
// with every attribute.
void TestXmlDocument::attributeLimit() {
    QFETCH(int, count);
    QFETCH(bool, accepted);
    const QString path =
        write("attributes.xml", "<?xml version=\"1.0\"?>\r\n<Reports>\r\n<Report" + attributes(count) +
                                    "/>\r\n<Report guid=\"x\"/>\r\n</Reports>\r\n");
    QDomDocument document;
    document.setContent(QByteArray("<old/>"));
    if (accepted) {
        xml::loadDocument(path, document);
        const QDomElement report = document.documentElement().firstChildElement();
        QCOMPARE(report.attributes().count(), count);
        QCOMPARE(report.attribute(QStringLiteral("a%1").arg(count)), QString("1"));
        return;
    }
    try {
        xml::loadDocument(path, document);
        QFAIL("an element with too many attributes was loaded");
    } catch (const xml::Error& e) {
        QCOMPARE(
            QString::fromUtf8(e.what()),
            QString("Cannot open the XML file \"%1\": an element on line 3 carries more than %2 attributes")
                .arg(path)
                .arg(xml::MaxAttributes));
    }
    QVERIFY(document.isNull());
}

void TestXmlDocument::attributeScan_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal"); // empty: the document is read
    const QByteArray over = attributes(xml::MaxAttributes + 1);
    const QByteArray at = attributes(xml::MaxAttributes);
    const QString element = QStringLiteral("an element on line %1 carries more than %2 attributes");
    const QString doctype =
        QStringLiteral(
            "the document type declaration on line 1 could give an element more than %1 attributes")
            .arg(xml::MaxAttributes);

    QTest::newRow("comment") << "<r>\n<!-- <e" + over + "/> -->\n</r>" << QString();
    QTest::newRow("CDATA") << "<r><![CDATA[<e" + over + "/>]]></r>" << QString();
    QTest::newRow("processing instruction") << "<r><?pi <e" + over + "/> ?></r>" << QString();
    QTest::newRow("\"=\" in a value")
        << "<r><e v=\"" + QByteArray("x=").repeated(1000) + "\"/></r>" << QString();
    QTest::newRow("\">\" in a value")
        << "<r>\n<e v=\"a>b\"" + over + "/></r>" << element.arg(2).arg(xml::MaxAttributes);
    QTest::newRow("quote of the other kind in a value")
        << "<r>\n\n<e v='say \">\"'" + over + "/></r>" << element.arg(3).arg(xml::MaxAttributes);
    QTest::newRow("quote in a comment")
        << "<r><!-- \" -->\n<e" + over + "/></r>" << element.arg(2).arg(xml::MaxAttributes);
    QTest::newRow("\">\" in a comment")
        << "<r><!-- > --><e" + over + "/></r>" << element.arg(1).arg(xml::MaxAttributes);
    QTest::newRow("lines ended by CR")
        << "<r>\r<x/>\r\r<e" + over + "/></r>" << element.arg(4).arg(xml::MaxAttributes);
    QTest::newRow("many elements at the limit")
        << "<r>" + ("<e" + at + "/>\n").repeated(50) + "</r>" << QString();

    const QByteArray cyrillic = "\xd1\xf3\xec\xec\xe0"; // "Сумма" in windows-1251
    const QByteArray cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<r>";
    QTest::newRow("windows-1251 at the limit")
        << cp1251 + "<e" + attributes(xml::MaxAttributes, cyrillic) + "/></r>" << QString();
    QTest::newRow("windows-1251 beyond")
        << cp1251 + "<e" + attributes(xml::MaxAttributes + 1, cyrillic) + "/></r>"
        << element.arg(2).arg(xml::MaxAttributes);
    const QString utf16 = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r><e");
    QTest::newRow("UTF-16 at the limit")
        << utf16le(utf16 + QString::fromUtf8(attributes(xml::MaxAttributes, "Сумма")) + "/></r>")
        << QString();
    QTest::newRow("UTF-16 beyond") << utf16le(utf16 + QString::fromLatin1(over) + "/></r>")
                                   << element.arg(2).arg(xml::MaxAttributes);
    QTest::newRow("UTF-8 with byte-order mark")
        << "\xEF\xBB\xBF<r>\n<e" + over + "/></r>" << element.arg(2).arg(xml::MaxAttributes);
    QTest::newRow("in the XML declaration")
        << "<?xml version=\"1.0\"" + over + "?><r/>" << element.arg(1).arg(xml::MaxAttributes);

    QByteArray defaults;
    for (int n = 1; n <= xml::MaxAttributes; ++n)
        defaults += " d" + QByteArray::number(n) + " CDATA \"1\"";
    QTest::newRow("attribute defaults")
        << "<!DOCTYPE r [<!ATTLIST e" + defaults + ">]><r><e/></r>" << doctype;
    QTest::newRow("element in an entity")
        << "<!DOCTYPE r [<!ENTITY big \"<e" + attributes(xml::MaxAttributes + 1).replace('"', '\'') +
               "/>\">]><r>&big;</r>"
        << doctype;
    QTest::newRow("a few attribute defaults")
        << QByteArray("<!DOCTYPE r [<!ATTLIST e d CDATA \"1\">]><r><e/></r>") << QString();
}

// The scan before Qt's reader counts what the reader would read as attributes, whatever encloses or encodes
// them.
void TestXmlDocument::attributeScan() {
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);
    QDomDocument document;
    try {
        xml::parseDocument(content, "config.xml", document);
        QVERIFY2(refusal.isEmpty(), "the document was read");
        QVERIFY(!document.documentElement().isNull());
    } catch (const xml::Error& e) {
        QCOMPARE(QString::fromUtf8(e.what()), "Cannot open the XML file \"config.xml\": " + refusal);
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
