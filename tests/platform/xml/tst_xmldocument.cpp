// Loading XML files into a DOM: the document as the programs read it, in every encoding as Qt's reader reads
// it, and the refusals (unreadable, not a regular file, too large, an element with too many attributes,
// entity and attribute-list declarations, undeclared entities, too many nodes, not well-formed, nested too
// deeply, out of memory) with messages that say what is wrong.
#include "../../support/HelperProcess.h"

#include <XmlDocument.h>

#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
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

// The bytes of the text in the encoding, without a byte-order mark.
QByteArray encoded(const QString& text, const char* encoding) {
    QStringEncoder encoder(encoding);
    if (!encoder.isValid())
        qFatal("no encoder for %s", encoding);
    return encoder.encode(text);
}

// The refusal of the content without the part that names the file, or an empty string when it loads.
QString refusalOf(const QByteArray& content, QDomDocument& document) {
    try {
        xml::parseDocument(content, "config.xml", document);
        return QString();
    } catch (const xml::Error& e) {
        return QString::fromUtf8(e.what()).remove("Cannot open the XML file \"config.xml\": ");
    }
}

// The document element with everything in it, as text.
QString tree(const QDomDocument& document) {
    QString text;
    QTextStream stream(&text);
    document.documentElement().save(stream, 1);
    return text;
}

// What the operator new below may still hand out in a helper, or -1 for no bound. A real allocator fails so
// at the end of memory; the bound makes it fail inside Qt's DOM builder also where AddressSanitizer does not
// let the address space be bounded.
long allocationBudget = -1;

} // namespace

void* operator new(std::size_t size) {
    if (allocationBudget >= 0 && (allocationBudget -= long(size)) < 0) {
        allocationBudget = -1;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace {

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

// The helper "load-bounded <path> <bytes>": the same with only so many bytes left for operator new. Qt's
// reader is built without exceptions and leaves what it held when bad_alloc passes through it, so the helper
// ends without the leak check.
[[noreturn]] void loadBoundedInHelper(const char* path, const char* bytes) {
    allocationBudget = std::atol(bytes);
    const int result = loadInHelper(path);
    allocationBudget = -1;
    std::fflush(stdout);
    std::_Exit(result);
}

} // namespace

class TestXmlDocument : public QObject {
    Q_OBJECT
private slots:
    void documentAsTheProgramsReadIt();
    void windows1251();
    void depth_data();
    void depth();
    void depthScan_data();
    void depthScan();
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
    void encodings_data();
    void encodings();
    void hostileDocuments_data();
    void hostileDocuments();
    void documentTypeDeclarations_data();
    void documentTypeDeclarations();
    void undeclaredEntities_data();
    void undeclaredEntities();
    void memoryBound_data();
    void memoryBound();
    void outOfMemory();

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

void TestXmlDocument::depthScan_data() {
    QTest::addColumn<QByteArray>("inner"); // put inside elements nested MaxDepth - 1 deep
    QTest::addColumn<bool>("accepted");
    QTest::newRow("an empty element at the limit") << QByteArray("<b/>") << true;
    QTest::newRow("an empty element beyond the limit") << QByteArray("<b><c/></b>") << false;
    QTest::newRow("\"/>\" in a value") << QByteArray("<b v=\"/>\"><c/></b>") << false;
    QTest::newRow("siblings at the limit, again and again")
        << QByteArray("<b></b><c/>\n").repeated(100) << true;
    QTest::newRow("tags in a comment, CDATA and processing instruction")
        << QByteArray("<b><!-- <c> --><![CDATA[<c>]]><?pi <c> ?></b>") << true;
}

// The depth is counted by the scan of the text, as the reader would nest the elements.
void TestXmlDocument::depthScan() {
    QFETCH(QByteArray, inner);
    QFETCH(bool, accepted);
    const int outer = xml::MaxDepth - 1;
    const QByteArray content = QByteArray("<a>").repeated(outer) + inner + QByteArray("</a>").repeated(outer);
    QDomDocument document;
    const QString refusal =
        QStringLiteral("The XML file \"config.xml\" is nested deeper than %1 elements.").arg(xml::MaxDepth);
    try {
        xml::parseDocument(content, "config.xml", document);
        QVERIFY2(accepted, "a document nested too deeply was loaded");
    } catch (const xml::Error& e) {
        QVERIFY2(!accepted, e.what());
        QCOMPARE(QString::fromUtf8(e.what()), refusal);
    }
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
    // As Qt's reader reads the bytes: a file is refused when its bytes are not valid in the encoding that it
    // is read in last, and read again from its first byte in the encoding that its declaration names.
    QTest::newRow("bytes that are not UTF-8")
        << QByteArray("<?xml version=\"1.0\"?>\n<a>\xff</a>")
        << "Encountered incorrectly encoded content (line 1, column 21)";
    QTest::newRow("bytes that are not the declared UTF-8")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>\xff</a>")
        << "Encountered incorrectly encoded content (line 1, column 38)";
    // A declaration that the reader refuses is refused in its words, whatever the bytes.
    QTest::newRow("a declaration naming no encoding, bytes that are not UTF-8")
        << QByteArray("<?xml version=\"1.0\" encoding=\"1251\"?>\n<a>\xe0</a>")
        << "1251 is an invalid encoding name (line 1, column 37)";
    // Stricter than Qt's reader, which reads them as U+FFFD.
    QTest::newRow("bytes that are not the declared ASCII")
        << QByteArray("<?xml version=\"1.0\" encoding=\"US-ASCII\"?>\n<a>\xe0</a>")
        << "Encountered incorrectly encoded content (line 1, column 41)";
    QTest::newRow("UTF-8 that declares UTF-16") << QByteArray("<?xml version='1.0' encoding='utf-16'?>\n<a/>")
                                                << "Premature end of document (line 1, column 39)";
    // Each "&" is read up to the end of its name only, not up to the ";" far behind.
    QTest::newRow("a megabyte of \"&\" before one \";\"")
        << "<r>" + QByteArray(1024 * 1024, '&') + ";</r>" << QString();
    // Qt's reader drops one byte-order mark and reads a second as the document's first character.
    QTest::newRow("two UTF-8 byte-order marks")
        << QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a/>")
        << "Start tag expected (line 1, column 1)";
    QTest::newRow("two UTF-16LE byte-order marks")
        << utf16le(QChar(QChar::ByteOrderMark) + QStringLiteral("<a/>"))
        << "Start tag expected (line 1, column 1)";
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

void TestXmlDocument::encodings_data() {
    QTest::addColumn<QByteArray>("content");
    const QString body =
        QString::fromUtf8("<Отчёты>\n<Отчёт name=\"Сумма &amp; итог\" code=\"&#1057;&#x421;\"/>"
                          "<!-- примечание -->\n<Код>SELECT 1 &lt; 2</Код>\n</Отчёты>\n");
    const auto declared = [&](const char* encoding) {
        return QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n").arg(encoding) + body;
    };
    const QByteArray utf8Bom("\xEF\xBB\xBF");
    const QByteArray utf16leBom("\xFF\xFE");
    const QByteArray utf16beBom("\xFE\xFF");

    QTest::newRow("UTF-8 without a declaration") << body.toUtf8();
    QTest::newRow("UTF-8 declared") << declared("UTF-8").toUtf8();
    QTest::newRow("UTF-8 declared in small letters") << declared("utf-8").toUtf8();
    QTest::newRow("UTF-8 with a byte-order mark") << utf8Bom + body.toUtf8();
    QTest::newRow("UTF-8 with a byte-order mark, declared") << utf8Bom + declared("UTF-8").toUtf8();
    QTest::newRow("UTF-16LE with a byte-order mark") << utf16leBom + encoded(body, "UTF-16LE");
    QTest::newRow("UTF-16LE with a byte-order mark, declared UTF-16")
        << utf16leBom + encoded(declared("UTF-16"), "UTF-16LE");
    QTest::newRow("UTF-16BE with a byte-order mark, declared UTF-16")
        << utf16beBom + encoded(declared("UTF-16"), "UTF-16BE");
    QTest::newRow("UTF-16LE without a byte-order mark, declared")
        << encoded(declared("UTF-16LE"), "UTF-16LE");
    QTest::newRow("UTF-16BE without a byte-order mark, declared")
        << encoded(declared("UTF-16BE"), "UTF-16BE");
    QTest::newRow("windows-1251") << encoded(declared("windows-1251"), "windows-1251");
    QTest::newRow("windows-1251 over many read buffers")
        << encoded(declared("windows-1251").replace("<!--", QString(40000, u'Ж') + "<!--"), "windows-1251");
    QTest::newRow("windows-1251 named by a character reference")
        << encoded(declared("windows&#45;1251"), "windows-1251");
    QTest::newRow("KOI8-R") << encoded(declared("KOI8-R"), "KOI8-R");
    // Read as UTF-8 up to the declaration, then decoded again from the first byte as UTF-16LE and read on
    // from the declaration's length in characters: the bytes right after the declaration are never read.
    const QString switching = declared("UTF-16LE");
    const qsizetype length = switching.indexOf("?>") + 2;
    QTest::newRow("UTF-16LE after a declaration in UTF-8")
        << switching.first(length).toUtf8() + QByteArray(length, ' ') + encoded(body, "UTF-16LE");
}

// An ordinary file in any encoding that Qt's reader takes loads, and loads as Qt reads its bytes.
void TestXmlDocument::encodings() {
    QFETCH(QByteArray, content);
    QDomDocument expected;
    QString qtMessage;
    QVERIFY2(expected.setContent(content, &qtMessage), qPrintable(qtMessage));
    QCOMPARE(expected.documentElement().tagName(), QString::fromUtf8("Отчёты"));
    QDomDocument document;
    QCOMPARE(refusalOf(content, document), QString());
    QCOMPARE(tree(document), tree(expected));
    const QDomElement report = document.documentElement().firstChildElement();
    QCOMPARE(report.attribute("name"), QString::fromUtf8("Сумма & итог"));
    QCOMPARE(report.attribute("code"), QString::fromUtf8("СС"));
}

void TestXmlDocument::hostileDocuments_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal");
    const QString crowded = QStringLiteral("an element on line %1 carries more than %2 attributes");

    // UTF-8 text that declares UTF-16LE: Qt's reader decodes the file again from its first byte and reads
    // on from the declaration's length in characters, so it never reads the bytes right after the
    // declaration. Those hide what follows from a scan that reads them: an unclosed comment in ASCII, and
    // one in UTF-16LE where Qt's reader would take the bytes in pairs from the first.
    const QByteArray declaration = "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?>";
    QByteArray skipped = " <!--" + encoded("<!--", "UTF-16LE");
    skipped += QByteArray(declaration.size() - skipped.size(), ' ');
    const QByteArray element =
        encoded("<r><e" + QString::fromLatin1(attributes(xml::MaxAttributes + 1)) + "/></r>", "UTF-16LE");
    QTest::newRow("a declaration that switches the encoding hides an element")
        << declaration + skipped + element << crowded.arg(1).arg(xml::MaxAttributes);

    QByteArray defaults;
    for (int n = 1; n <= 120; ++n)
        defaults += " d" + QByteArray::number(n) + " CDATA \"" + QByteArray::number(n) + "\"";
    QTest::newRow("attribute defaults for a repeated element")
        << "<!DOCTYPE r [\n<!ATTLIST e" + defaults + ">\n]>\n<r>" + QByteArray("<e/>").repeated(1000) + "</r>"
        << "the document type declaration declares an attribute list on line 2";
    QTest::newRow("an entity of elements, referenced again and again")
        << "<!DOCTYPE r [<!ENTITY e \"" + QByteArray("<x/>").repeated(1000) + "\">]>\n<r>" +
               QByteArray("&e;").repeated(1000) + "</r>"
        << "the document type declaration declares an entity on line 1";
    QTest::newRow("an entity of text, referenced again and again")
        << "<!DOCTYPE r [<!ENTITY e \"" + QByteArray(4000, 'x') + "\">]>\n<r>" +
               QByteArray("&e;").repeated(1000) + "</r>"
        << "the document type declaration declares an entity on line 1";
    QTest::newRow("entities of entities, as in the billion laughs")
        << QByteArray("<!DOCTYPE r [\n<!ENTITY a \"ha\">\n<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">\n"
                      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">\n]>\n<r>&c;</r>")
        << "the document type declaration declares an entity on line 2";
    QTest::newRow("a parameter entity")
        << QByteArray("<!DOCTYPE r [<!ENTITY % p \"<!ENTITY e 'x'>\"> %p;]><r>&e;</r>")
        << "the document type declaration declares an entity on line 1";
    QTest::newRow("an entity in UTF-16")
        << utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>")
        << "the document type declaration declares an entity on line 2";
    QTest::newRow("an entity behind a comment and a literal")
        << QByteArray("<!DOCTYPE r [<!-- ]> --><!NOTATION n SYSTEM \"]>\">\n<!ENTITY e \"x\">]><r>&e;</r>")
        << "the document type declaration declares an entity on line 2";
    // A processing instruction whose target begins with "xml" is no XML declaration: it ends at "?>", not
    // at the first ">".
    QTest::newRow("an element behind a processing instruction named xml-...")
        << "<?xml-stylesheet \"?><r><e" + attributes(xml::MaxAttributes + 1) + "/></r><!-- \" -->"
        << crowded.arg(1).arg(xml::MaxAttributes);
    QTest::newRow("an entity behind a processing instruction named xml-...")
        << QByteArray("<?xml-x > <!-- ?><!DOCTYPE r [<!ENTITY e \"ha\">]><r>&e;&e;</r>")
        << "the document type declaration declares an entity on line 1";
    // Half of a surrogate pair passes UTF-16's decoder, and Qt's reader would read it as "?", ending the
    // processing instruction that the scan reads on.
    const QString lone(QChar(0xD800));
    const QString incorrect = QStringLiteral(
        "The XML file \"config.xml\" is not well-formed: Encountered incorrectly encoded content "
        "(line 1, column %1).");
    QTest::newRow("an element behind half a surrogate pair")
        << utf16le("<r><?pi " + lone + "><e" + QString::fromLatin1(attributes(xml::MaxAttributes + 1)) +
                   "/><?x ?></r>")
        << incorrect.arg(8);
    QTest::newRow("an entity behind half a surrogate pair, no byte-order mark")
        << utf16le("<!DOCTYPE r [<?pi " + lone + "><!ENTITY a \"x\"><?x ?>]><r>&a;</r>").mid(2)
        << incorrect.arg(18);
    QTest::newRow("an entity behind an external identifier")
        << QByteArray("<!DOCTYPE r SYSTEM \"[x]>\" [<!ENTITY e \"x\">]><r>&e;</r>")
        << "the document type declaration declares an entity on line 1";
}

// The shapes that would hold a program for minutes or take gigabytes are refused before Qt's reader reads
// them. Each is small here; that Qt's reader would read what the scan refuses is checked where it is cheap.
void TestXmlDocument::hostileDocuments() {
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);
    QDomDocument document;
    QCOMPARE(refusalOf(content, document), refusal);
    QVERIFY(document.isNull());
    if (refusal.startsWith("an element")) {
        QDomDocument qt;
        QVERIFY(qt.setContent(content));
        QCOMPARE(qt.documentElement().firstChildElement().attributes().count(), xml::MaxAttributes + 1);
    }
}

void TestXmlDocument::documentTypeDeclarations_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("rootText");
    QByteArray notations;
    for (int n = 0; n < 300; ++n)
        notations += "<!NOTATION n" + QByteArray::number(n) + " SYSTEM \"urn:x?a=1#b\">\n";
    QTest::newRow("no internal subset") << QByteArray("<!DOCTYPE r SYSTEM \"r.dtd\"><r>x</r>") << "x";
    QTest::newRow("a public identifier")
        << QByteArray("<!DOCTYPE r PUBLIC \"-//K//DTD R//EN\" \"r.dtd\"><r>x</r>") << "x";
    QTest::newRow("elements and many quoted notations")
        << "<!DOCTYPE r [\n<!ELEMENT r (#PCDATA)>\n" + notations + "]>\n<r>x</r>"
        << "x";
    QTest::newRow("a declaration's keyword in a comment of the subset")
        << QByteArray("<!DOCTYPE r [<!-- <!ENTITY e \"x\"> <!ATTLIST r a CDATA \"1\"> -->]><r>x</r>") << "x";
    QTest::newRow("a declaration's keyword in a processing instruction of the subset")
        << QByteArray("<!DOCTYPE r [<?pi <!ENTITY e \"x\"> ?>]><r>x</r>") << "x";
    QTest::newRow("\"]>\" and a quote of the other kind in a literal of the subset")
        << QByteArray("<!DOCTYPE r [<!NOTATION n SYSTEM \"x']>\">]><r>x</r>") << "x";
    QTest::newRow("a declaration's keyword in the document")
        << QByteArray("<!DOCTYPE r [<!ELEMENT r ANY>]><r><![CDATA[<!ENTITY e \"x\">]]></r>")
        << "<!ENTITY e \"x\">";
    QTest::newRow("predefined entities and character references")
        << QByteArray("<!DOCTYPE r [<!ELEMENT r ANY>]><r>&lt;&amp;&gt;&quot;&apos;&#1057;&#x421;</r>")
        << QString::fromUtf8("<&>\"'СС");
}

// A document type declaration that declares neither entities nor attribute lists is read as Qt reads it,
// however many quotes, "=" and "#" its subset holds.
void TestXmlDocument::documentTypeDeclarations() {
    QFETCH(QByteArray, content);
    QFETCH(QString, rootText);
    QDomDocument document;
    QCOMPARE(refusalOf(content, document), QString());
    QCOMPARE(document.documentElement().text(), rootText);
}

void TestXmlDocument::undeclaredEntities_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("position");
    QTest::addColumn<bool>("qtReads"); // whether Qt's reader alone would read it
    const QByteArray references = QByteArray("&a;x").repeated(1000);
    QTest::newRow("between characters, an external subset")
        << "<!DOCTYPE r SYSTEM \"r.dtd\">\n<r>" + references + "</r>"
        << "line 2, column 6" << true;
    QTest::newRow("between elements, a public identifier")
        << QByteArray("<!DOCTYPE r PUBLIC \"-//K//DTD R//EN\" \"r.dtd\">\n<r>\n<e/>x&b;<e/></r>")
        << "line 3, column 8" << true;
    QTest::newRow("no document type declaration") << "<r>" + references + "</r>"
                                                  << "line 1, column 6" << false;
    QTest::newRow("an internal subset without entities")
        << QByteArray("<!DOCTYPE r [<!ELEMENT r ANY>]><r>x&a;</r>") << "line 1, column 38" << false;
}

// A reference to an entity that is not declared (only the predefined ones can be, as declarations are
// refused) is refused in the reader's words, also where the reader would make it a node of its own between
// texts split around it.
void TestXmlDocument::undeclaredEntities() {
    QFETCH(QByteArray, content);
    QFETCH(QString, position);
    QFETCH(bool, qtReads);
    QDomDocument document;
    const QString refusal = refusalOf(content, document);
    QVERIFY(document.isNull());
    QVERIFY2(
        QRegularExpression("^The XML file \"config.xml\" is not well-formed: Entity '[ab]' not declared \\(" +
                           QRegularExpression::escape(position) + "\\)\\.$")
            .match(refusal)
            .hasMatch(),
        qPrintable(refusal));
    QDomDocument qt;
    QString message;
    int line = 0;
    int column = 0;
    QCOMPARE(qt.setContent(content, &message, &line, &column), qtReads);
    if (qtReads)
        QVERIFY(qt.documentElement().childNodes().count() >= 3);
    else
        QVERIFY2(
            refusal.contains(
                QStringLiteral("%1 (line %2, column %3).").arg(message.chopped(1)).arg(line).arg(column)),
            qPrintable(message));
}

void TestXmlDocument::memoryBound_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("refusal"); // empty: the document is read
    const auto many = [](const QByteArray& piece, int count = 20000) {
        return "<r>" + piece.repeated(count) + "</r>";
    };
    const QString tooLarge = QStringLiteral("its document would take more than %1 MiB of memory")
                                 .arg(xml::MaxDocumentMemory / (1024 * 1024));
    QTest::newRow("tiny elements with an attribute, megabytes of them")
        << many("<e a=\"\"/>", 400000) << tooLarge;
    QTest::newRow("tiny elements with four attributes, megabytes of them")
        << many("<e a=\"\" b=\"\" c=\"\" d=\"\"/>", 400000) << tooLarge;
    QTest::newRow("tiny elements between characters, megabytes of them") << many("<e/>x", 600000) << tooLarge;
    QTest::newRow("processing instructions in the internal subset, megabytes of them")
        << "<!DOCTYPE r [" + QByteArray("<?a?>").repeated(1200000) + "]><r/>" << tooLarge;
    QTest::newRow("comments in the internal subset, megabytes of them")
        << "<!DOCTYPE r [" + QByteArray("<!---->").repeated(1200000) + "]><r/>" << tooLarge;
    QTest::newRow("tiny elements with an attribute, a small file of them")
        << many("<e a=\"\"/>") << QString();
    QTest::newRow("one tiny element with an attribute") << QByteArray("<r><e a=\"\"/></r>") << QString();
    QTest::newRow("short reports") << many("<Report guid=\"1\"/>\n") << QString();
    QTest::newRow("small elements with an attribute") << many("<Report guid=\"0000001\"/>\n") << QString();
    QTest::newRow("report columns")
        << many("<Column name=\"Sum\" field=\"Total\" isgeneral=\"0\" chartdefault=\"0\" visible=\"1\" "
                "chartrole=\"0\" aggregatefunction=\"1\"/>\n")
        << QString();
    QTest::newRow("tiny elements without attributes") << many("<e/>") << QString();
}

// A file whose DOM would take more memory than the bound, counted over every node Qt builds, is refused
// before it is built; the product's shapes of file, and small files of any shape, are read.
void TestXmlDocument::memoryBound() {
    QFETCH(QByteArray, content);
    QFETCH(QString, refusal);
    QDomDocument document;
    QCOMPARE(refusalOf(content, document), refusal);
    QCOMPARE(document.isNull(), !refusal.isEmpty());
}

// Memory that runs out while Qt builds the DOM refuses the file like any other fault. The load runs in a
// helper whose allocator gives out after a few megabytes.
void TestXmlDocument::outOfMemory() {
    const QString path = write("many.xml", "<r>" + QByteArray("<e>x</e>\n").repeated(40000) + "</r>");
    const helpertest::Result helper = helpertest::run({"load-bounded", path, "4000000"});
    QVERIFY2(helper.ended, "the load did not end");
    QVERIFY2(helper.exitCode == 0, helper.summary().constData());
    QVERIFY2(helper.output.contains("refused: Cannot open the XML file \"" + path +
                                    "\": there is not enough memory to read it\n"),
             helper.summary().constData());
    // The same file loads where memory suffices.
    QDomDocument document;
    xml::loadDocument(path, document);
    QCOMPARE(document.documentElement().childNodes().count(), 40000);
}

int main(int argc, char* argv[]) {
    if (argc == 3 && std::strcmp(argv[1], "load") == 0)
        return loadInHelper(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "load-bounded") == 0)
        loadBoundedInHelper(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    TestXmlDocument test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_xmldocument.moc"
