// Loading XML files into a DOM: the document as the programs read it, and the refusals (unreadable, not
// well-formed, nested too deeply) with messages that say what is wrong.
#include <XmlDocument.h>

#include <QDomDocument>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

QByteArray nested(int depth) {
    return QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth);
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
    void readsAPipeToItsEnd();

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

// A pipe has no size: it is read until the writer closes it.
void TestXmlDocument::readsAPipeToItsEnd() {
    const QString path = dir_.filePath("fifo.xml");
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const QByteArray content =
        "<Reports>" + QByteArray("<Report guid=\"{x}\"/>").repeated(20000) + "</Reports>";
    std::thread writer([&] {
        QFile fifo(path);
        if (fifo.open(QIODevice::WriteOnly))
            fifo.write(content);
    });
    QDomDocument document;
    xml::loadDocument(path, document);
    writer.join();
    QCOMPARE(document.documentElement().childNodes().count(), 20000);
}

QTEST_GUILESS_MAIN(TestXmlDocument)
#include "tst_xmldocument.moc"
