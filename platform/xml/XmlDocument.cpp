#include "XmlDocument.h"

#include <RegularFile.h>

#include <QDomDocument>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QXmlStreamReader>

#include <cstring>

namespace xml {
namespace {

[[noreturn]] void fail(const QString& message) {
    throw Error(message.toStdString());
}

QByteArray readFile(const QString& path) {
    try {
        return files::readRegularFile(path, MaxFileSize);
    } catch (const files::Error& e) {
        fail(QStringLiteral("Cannot open the XML file \"%1\": %2").arg(path, e.reason()));
    }
}

// The scan for elements with too many attributes reads the text as Qt's reader decodes it, so that no
// encoding can hide markup from it. It follows the markup only as far as it must to tell attributes from
// text: comments, CDATA sections, processing instructions and quoted values are passed over whole, so a ">"
// or "=" inside them counts for nothing. In a start tag (and the XML declaration) every "=" outside a quoted
// value is an attribute. Where the text is not well-formed the count may be off, but Qt's reader then stops
// at the fault, before the element.
class AttributeScan {
public:
    explicit AttributeScan(QStringView text) : text_(text) {}

    // The position of the first element (or document type declaration) beyond the limit, or -1.
    qsizetype crowded() {
        for (qsizetype pos = text_.indexOf(QLatin1Char('<')); pos >= 0;
             pos = text_.indexOf(QLatin1Char('<'), pos)) {
            const qsizetype at = pos;
            if (startsAt(pos, "<!--")) {
                pos = behind(pos + 4, "-->");
            } else if (startsAt(pos, "<![CDATA[")) {
                pos = behind(pos + 9, "]]>");
            } else if (startsAt(pos, "<?xml") && at == 0) {
                // The XML declaration, whose pseudo-attributes Qt's reader reads as attributes.
                int count = 0;
                pos = tag(pos + 5, count);
                declaration_ = text_.first(pos);
                if (count > MaxAttributes)
                    return at;
            } else if (startsAt(pos, "<?")) {
                pos = behind(pos + 2, "?>");
            } else if (startsAt(pos, "<!DOCTYPE")) {
                int marks = 0;
                pos = doctype(pos + 9, marks);
                if (marks > MaxAttributes)
                    return at;
            } else if (startsAt(pos, "</")) {
                pos = behind(pos + 2, ">");
            } else {
                int count = 0;
                pos = tag(pos + 1, count);
                if (count > MaxAttributes)
                    return at;
            }
        }
        return -1;
    }

    // The encoding that the XML declaration names; empty without one.
    QString declaredEncoding() const {
        const qsizetype name = declaration_.indexOf(QLatin1String("encoding"));
        if (name < 0)
            return QString();
        qsizetype pos = name + 8;
        while (pos < declaration_.size() &&
               (declaration_[pos].isSpace() || declaration_[pos] == QLatin1Char('=')))
            ++pos;
        if (pos == declaration_.size() ||
            (declaration_[pos] != QLatin1Char('"') && declaration_[pos] != QLatin1Char('\'')))
            return QString();
        const qsizetype end = declaration_.indexOf(declaration_[pos], pos + 1);
        return end < 0 ? QString() : declaration_.sliced(pos + 1, end - pos - 1).toString();
    }

    // The length of the XML declaration, 0 without one.
    qsizetype declarationLength() const { return declaration_.size(); }

private:
    bool startsAt(qsizetype pos, const char* marker) const {
        return text_.sliced(pos).startsWith(QLatin1String(marker));
    }

    qsizetype behind(qsizetype pos, const char* end) const {
        const qsizetype found = text_.indexOf(QLatin1String(end), pos);
        return found < 0 ? text_.size() : found + qsizetype(std::strlen(end));
    }

    // Behind the quoted text that begins at pos; calls mark for each character of it, quotes included.
    template <typename Mark> qsizetype quoted(qsizetype pos, Mark mark) const {
        const QChar quote = text_[pos];
        mark(quote);
        for (++pos; pos < text_.size(); ++pos) {
            mark(text_[pos]);
            if (text_[pos] == quote)
                return pos + 1;
        }
        return pos;
    }

    static bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

    // From inside a start tag to behind its ">", counting the attributes.
    qsizetype tag(qsizetype pos, int& count) const {
        while (pos < text_.size()) {
            const QChar c = text_[pos];
            if (isQuote(c)) {
                pos = quoted(pos, [](QChar) {});
                continue;
            }
            ++pos;
            if (c == QLatin1Char('>'))
                break;
            if (c == QLatin1Char('='))
                ++count;
        }
        return pos;
    }

    // From behind "<!DOCTYPE" to behind its ">". Attribute defaults and entities of the internal subset can
    // give elements attributes that no start tag shows: every attribute they give needs a quote, "=" or "#"
    // in the subset (character references included), so those are counted as marks.
    qsizetype doctype(qsizetype pos, int& marks) const {
        const auto mark = [&](QChar c) {
            if (isQuote(c) || c == QLatin1Char('=') || c == QLatin1Char('#'))
                ++marks;
        };
        bool inSubset = false;
        while (pos < text_.size()) {
            const QChar c = text_[pos];
            if (isQuote(c)) {
                pos = inSubset ? quoted(pos, mark) : quoted(pos, [](QChar) {});
            } else if (inSubset && startsAt(pos, "<!--")) {
                pos = behind(pos + 4, "-->");
            } else if (inSubset && startsAt(pos, "<?")) {
                pos = behind(pos + 2, "?>");
            } else {
                ++pos;
                if (inSubset)
                    mark(c);
                if (c == QLatin1Char('['))
                    inSubset = true;
                else if (c == QLatin1Char(']'))
                    inSubset = false;
                else if (c == QLatin1Char('>') && !inSubset)
                    break;
            }
        }
        return pos;
    }

    QStringView text_;
    QStringView declaration_;
};

// The line of a position, counted as XML counts lines: CR LF, CR and LF each end one.
qsizetype lineAt(QStringView text, qsizetype pos) {
    qsizetype line = 1;
    for (qsizetype i = 0; i < pos; ++i)
        if (text[i] == QLatin1Char('\n') ||
            (text[i] == QLatin1Char('\r') && (i + 1 == text.size() || text[i + 1] != QLatin1Char('\n'))))
            ++line;
    return line;
}

// Scans the text; throws Error when an element carries too many attributes.
void scanAttributes(AttributeScan& scan, QStringView text, const QString& name) {
    const qsizetype at = scan.crowded();
    if (at < 0)
        return;
    const bool doctype = text.sliced(at).startsWith(QLatin1String("<!DOCTYPE"));
    fail(QStringLiteral("Cannot open the XML file \"%1\": %2 on line %3 %4 more than %5 attributes")
             .arg(name,
                  doctype ? QStringLiteral("the document type declaration") : QStringLiteral("an element"))
             .arg(lineAt(text, at))
             .arg(doctype ? QStringLiteral("could give an element") : QStringLiteral("carries"))
             .arg(MaxAttributes));
}

void scanAttributes(QStringView text, const QString& name) {
    AttributeScan scan(text);
    scanAttributes(scan, text, name);
}

// Qt's reader takes the encoding from a byte-order mark or the first character, else UTF-8, and reads the
// XML declaration so; it reads the rest in the encoding that the declaration names. Where exactly it
// changes over is its own affair, so the scan reads the text in each way that the reader might: whole in the
// first encoding, whole in the declared one, and in the declared one from behind the declaration.
void refuseCrowdedElements(const QByteArray& content, const QString& name) {
    const QStringConverter::Encoding first =
        QStringConverter::encodingForData(content, u'<').value_or(QStringConverter::Utf8);
    QString declared;
    qsizetype restStart = 0;
    {
        const QString text = QStringDecoder(first).decode(content);
        AttributeScan scan(text);
        scanAttributes(scan, text, name);
        declared = scan.declaredEncoding();
        QStringEncoder encoder(first);
        const QByteArray bom = encoder.encode(QString(QChar(QChar::ByteOrderMark)));
        restStart = (content.startsWith(bom) ? bom.size() : 0) +
                    QByteArray(encoder.encode(QStringView(text).first(scan.declarationLength()))).size();
    }
    if (declared.isEmpty())
        return;
    const QByteArray declaredName = declared.toLatin1();
    QStringDecoder whole(declaredName.constData());
    // An encoding that Qt does not know makes the reader refuse the document.
    if (!whole.isValid() || QByteArray(whole.name()) == QStringDecoder(first).name())
        return;
    scanAttributes(QString(whole.decode(content)), name);
    QStringDecoder rest(declaredName.constData());
    scanAttributes(QString(rest.decode(QByteArrayView(content).sliced(qMin(restStart, content.size())))),
                   name);
}

// Walks the tokens without building anything and stops at the first element beyond MaxDepth. Other faults
// are left to the DOM parser, which reports them in its own words.
bool nestedTooDeeply(const QByteArray& content) {
    QXmlStreamReader reader(content);
    // As the DOM is built: a document that declares many namespaces in many levels would otherwise have the
    // reader search them all for every prefixed name.
    reader.setNamespaceProcessing(false);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            if (++depth > MaxDepth)
                return true;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace

void loadDocument(const QString& path, QDomDocument& document) {
    parseDocument(readFile(path), path, document);
}

void parseDocument(const QByteArray& content, const QString& name, QDomDocument& document) {
    document.clear();
    refuseCrowdedElements(content, name);
    if (nestedTooDeeply(content))
        fail(
            QStringLiteral("The XML file \"%1\" is nested deeper than %2 elements.").arg(name).arg(MaxDepth));
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(content, &message, &line, &column)) {
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        fail(QStringLiteral("The XML file \"%1\" is not well-formed: %2 (line %3, column %4).")
                 .arg(name, message)
                 .arg(line)
                 .arg(column));
    }
}

} // namespace xml
