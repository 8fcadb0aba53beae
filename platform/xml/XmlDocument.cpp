#include "XmlDocument.h"

#include <RegularFile.h>

#include <QDomDocument>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <algorithm>
#include <cstring>
#include <new>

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

// The line of a position, counted as XML counts lines: CR LF, CR and LF each end one.
qsizetype lineAt(QStringView text, qsizetype pos) {
    qsizetype line = 1;
    for (qsizetype i = 0; i < pos; ++i)
        if (text[i] == QLatin1Char('\n') ||
            (text[i] == QLatin1Char('\r') && (i + 1 == text.size() || text[i + 1] != QLatin1Char('\n'))))
            ++line;
    return line;
}

// A refusal in the words of Qt's reader, at a position given as the reader gives it: the line, and the
// characters read on it.
[[noreturn]] void failNotWellFormed(const QString& name, const QString& reason, QStringView text,
                                    qsizetype pos) {
    const qsizetype lineStart = text.first(pos).lastIndexOf(QLatin1Char('\n')) + 1;
    fail(QStringLiteral("The XML file \"%1\" is not well-formed: %2 (line %3, column %4).")
             .arg(name, reason)
             .arg(lineAt(text, pos))
             .arg(qMax<qsizetype>(pos - lineStart, 1)));
}

// What the scan found that refuses the document.
enum class Finding {
    None,
    CrowdedElement,
    TooDeep,
    EntityDeclaration,
    AttributeListDeclaration,
    UndeclaredEntity
};

// What Qt's DOM takes in memory for each node, measured with Qt 6.4 on glibc: an element; the table that an
// element gets with its first attribute (a hash whose first block holds 48 entries); an attribute; a text,
// comment, CDATA section, processing instruction or notation. Names, values and texts take some ten bytes
// more for each byte of the file, which is not counted. The time Qt takes to build a node follows its memory
// within a factor of two (from about 5 microseconds a kilobyte for texts to 11 for elements nested deep,
// comments and attributes), so the bound on memory bounds the time too.
constexpr qint64 ElementCost = 280;
constexpr qint64 AttributeTableCost = 1800;
constexpr qint64 AttributeCost = 420;
constexpr qint64 NodeCost = 230;

// The scan for what Qt's reader must not meet: an element with too many attributes, elements nested too
// deeply, a document type declaration whose internal subset declares entities or attribute lists, either of
// which can make a small document many times larger as it is read (elements in entities referenced again and
// again, attribute defaults added to every element), and a reference to an entity that is not declared. Such
// a reference is the reader's error without a document type declaration; with one that names an external
// subset, the reader makes it a node of its own and splits the text around it, so that a file of them would
// be millions of nodes, of which the programs read nothing. It counts the nodes that the DOM will hold, for
// the memory they take.
//
// It follows the markup only as far as it must to tell attributes from text and start tags from end tags:
// comments, CDATA sections, processing instructions and quoted values are passed over whole, so a ">" or "="
// inside them counts for nothing. In a start tag (and the XML declaration) every "=" outside a quoted value
// is an attribute. Where the text is not well-formed the scan may read it otherwise than the reader, but the
// reader then stops at the fault, before anything the scan has passed over.
class MarkupScan {
public:
    explicit MarkupScan(QStringView text) : text_(text) {}

    Finding finding() const { return finding_; }
    qsizetype position() const { return position_; }

    // What the DOM of the scanned text takes in memory, near enough.
    qint64 memory() const {
        return elements_ * ElementCost + attributedElements_ * AttributeTableCost +
               attributes_ * AttributeCost + otherNodes_ * NodeCost;
    }

    // Scans the XML declaration alone, when the text begins with one; true when it is within the limit.
    bool declarationScanned() {
        if (atDeclaration())
            declaration_ = startTag(0, 5);
        return finding_ == Finding::None;
    }

    // The XML declaration's text, up to and including its first ">" outside a quoted value; empty without
    // one or before declarationScanned().
    QStringView declaration() const { return text_.first(declaration_); }

    // The name of the entity that the scan found referred to without a declaration.
    QStringView entity() const { return entity_; }

    // Scans the whole text; true when nothing in it refuses the document.
    bool scanned() {
        qsizetype textStart = 0;
        for (qsizetype pos = text_.indexOf(QLatin1Char('<')); pos >= 0 && finding_ == Finding::None;
             pos = text_.indexOf(QLatin1Char('<'), pos)) {
            characters(textStart, pos);
            if (finding_ != Finding::None)
                break;
            if (startsAt(pos, "<!--")) {
                pos = behind(pos + 4, "-->");
                ++otherNodes_;
            } else if (startsAt(pos, "<![CDATA[")) {
                pos = behind(pos + 9, "]]>");
                ++otherNodes_;
            } else if (pos == 0 && atDeclaration()) {
                pos = startTag(pos, 5); // the reader reads its pseudo-attributes as attributes
            } else if (startsAt(pos, "<?")) {
                pos = behind(pos + 2, "?>");
                ++otherNodes_;
            } else if (startsAt(pos, "<!DOCTYPE")) {
                pos = doctype(pos + 9);
            } else if (startsAt(pos, "</")) {
                pos = behind(pos + 2, ">");
                --depth_;
            } else {
                const qsizetype start = pos;
                pos = startTag(pos, 1);
                ++elements_;
                if (depth_ == MaxDepth)
                    pos = refuse(Finding::TooDeep, start);
                else if (!endsEmptyElement(pos))
                    ++depth_;
            }
            textStart = pos;
        }
        if (finding_ == Finding::None && textStart < text_.size())
            characters(textStart, text_.size());
        return finding_ == Finding::None;
    }

private:
    bool startsAt(qsizetype pos, const char* marker) const {
        return text_.sliced(pos).startsWith(QLatin1String(marker));
    }

    qsizetype behind(qsizetype pos, const char* end) const {
        const qsizetype found = text_.indexOf(QLatin1String(end), pos);
        return found < 0 ? text_.size() : found + qsizetype(std::strlen(end));
    }

    static bool isQuote(QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); }

    static bool isSpace(QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
               c == QLatin1Char('\r');
    }

    // Text of white space only, which the DOM drops.
    static bool isBlank(QStringView text) { return std::all_of(text.begin(), text.end(), isSpace); }

    // Whether the tag that ends before pos is an empty-element tag ("<a/>").
    bool endsEmptyElement(qsizetype pos) const {
        return pos >= 2 && text_[pos - 1] == QLatin1Char('>') && text_[pos - 2] == QLatin1Char('/');
    }

    // The text from start to end, between markup: a node unless it is blank, and refused where it refers to
    // an entity other than the predefined ones; character references ("&#65;") are text.
    void characters(qsizetype start, qsizetype end) {
        const QStringView text = text_.sliced(start, end - start);
        if (isBlank(text))
            return;
        ++otherNodes_;
        // A name ends at the first blank, "&" or ";", so that every character is read once.
        for (qsizetype amp = text.indexOf(QLatin1Char('&')); amp >= 0;
             amp = text.indexOf(QLatin1Char('&'), amp)) {
            const qsizetype nameStart = ++amp;
            while (amp < text.size() && !isSpace(text[amp]) && text[amp] != QLatin1Char('&') &&
                   text[amp] != QLatin1Char(';'))
                ++amp;
            const QStringView name = text.sliced(nameStart, amp - nameStart);
            if (amp < text.size() && text[amp] == QLatin1Char(';') && !name.isEmpty() &&
                !name.startsWith(QLatin1Char('#')) && !isPredefined(name)) {
                entity_ = name;
                refuse(Finding::UndeclaredEntity, start + amp + 1);
                return;
            }
        }
    }

    static bool isPredefined(QStringView name) {
        return name == QLatin1String("amp") || name == QLatin1String("lt") || name == QLatin1String("gt") ||
               name == QLatin1String("apos") || name == QLatin1String("quot");
    }

    // Whether the text begins with the XML declaration: "<?xml" and white space. The reader takes any other
    // "<?xml..." ("<?xml-stylesheet") for a processing instruction, which ends at "?>", not at ">".
    bool atDeclaration() const { return startsAt(0, "<?xml") && text_.size() > 5 && isSpace(text_[5]); }

    // Behind the quoted text that begins at pos.
    qsizetype quoted(qsizetype pos) const {
        const qsizetype end = text_.indexOf(text_[pos], pos + 1);
        return end < 0 ? text_.size() : end + 1;
    }

    // Behind the first ">" from pos on that is outside quoted text; counts the "=" outside quoted text.
    qsizetype markupEnd(qsizetype pos, int& equals) const {
        while (pos < text_.size()) {
            const QChar c = text_[pos];
            if (isQuote(c)) {
                pos = quoted(pos);
                continue;
            }
            ++pos;
            if (c == QLatin1Char('>'))
                break;
            if (c == QLatin1Char('='))
                ++equals;
        }
        return pos;
    }

    // From the "<" of a start tag (or the XML declaration) to behind its ">", counting the attributes.
    qsizetype startTag(qsizetype start, qsizetype nameLength) {
        int count = 0;
        const qsizetype end = markupEnd(start + nameLength, count);
        if (count > MaxAttributes)
            return refuse(Finding::CrowdedElement, start);
        attributes_ += count;
        if (count > 0)
            ++attributedElements_;
        return end;
    }

    // From behind "<!DOCTYPE" to behind its ">". In the internal subset every markup declaration is read
    // from its "<!" to its ">" with its quoted literals; comments and processing instructions are passed
    // over whole, as the reader passes over them. A quote outside a declaration, which the reader refuses,
    // is passed over as a literal, so that the scan ends the subset no sooner than the reader does.
    qsizetype doctype(qsizetype pos) {
        bool inSubset = false;
        while (pos < text_.size()) {
            const QChar c = text_[pos];
            if (isQuote(c)) {
                pos = quoted(pos);
            } else if (!inSubset) {
                ++pos;
                if (c == QLatin1Char('['))
                    inSubset = true;
                else if (c == QLatin1Char('>'))
                    break;
            } else if (startsAt(pos, "<!--")) {
                // The reader hands the subset's comments and processing instructions to the DOM as nodes.
                pos = behind(pos + 4, "-->");
                ++otherNodes_;
            } else if (startsAt(pos, "<?")) {
                pos = behind(pos + 2, "?>");
                ++otherNodes_;
            } else if (startsAt(pos, "<!ENTITY")) {
                return refuse(Finding::EntityDeclaration, pos);
            } else if (startsAt(pos, "<!ATTLIST")) {
                return refuse(Finding::AttributeListDeclaration, pos);
            } else if (startsAt(pos, "<!")) {
                if (startsAt(pos, "<!NOTATION"))
                    ++otherNodes_;
                int equals = 0;
                pos = markupEnd(pos + 2, equals);
            } else {
                ++pos;
                if (c == QLatin1Char(']'))
                    inSubset = false;
            }
        }
        return pos;
    }

    qsizetype refuse(Finding finding, qsizetype pos) {
        finding_ = finding;
        position_ = pos;
        return text_.size();
    }

    QStringView text_;
    qsizetype declaration_ = 0;
    Finding finding_ = Finding::None;
    qsizetype position_ = -1;
    QStringView entity_;
    int depth_ = 0;
    qint64 elements_ = 0;
    qint64 attributedElements_ = 0;
    qint64 attributes_ = 0;
    qint64 otherNodes_ = 0;
};

// Throws Error for what the scan found.
void refuse(const MarkupScan& scan, QStringView text, const QString& name) {
    QString what;
    switch (scan.finding()) {
    case Finding::None:
        return;
    case Finding::TooDeep:
        fail(
            QStringLiteral("The XML file \"%1\" is nested deeper than %2 elements.").arg(name).arg(MaxDepth));
    case Finding::UndeclaredEntity:
        // In the words of the reader, which says so where the document has no document type declaration.
        failNotWellFormed(name, QStringLiteral("Entity '%1' not declared").arg(scan.entity()), text,
                          scan.position());
    case Finding::CrowdedElement:
        what = QStringLiteral("an element on line %1 carries more than %2 attributes")
                   .arg(lineAt(text, scan.position()))
                   .arg(MaxAttributes);
        break;
    case Finding::EntityDeclaration:
        what = QStringLiteral("the document type declaration declares an entity on line %1")
                   .arg(lineAt(text, scan.position()));
        break;
    case Finding::AttributeListDeclaration:
        what = QStringLiteral("the document type declaration declares an attribute list on line %1")
                   .arg(lineAt(text, scan.position()));
        break;
    }
    fail(QStringLiteral("Cannot open the XML file \"%1\": %2").arg(name, what));
}

// The text, refused where it holds half of a UTF-16 surrogate pair: the decoders of UTF-16 and UTF-32 pass
// one through, and the reader, which takes its text as UTF-8, would read it as "?", which may end markup that
// the scan read on ("<?pi \xd800>"). It is no XML character either.
QString withoutLoneSurrogates(const QString& text, const QString& name) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            failNotWellFormed(name, QStringLiteral("Encountered incorrectly encoded content"), text, i);
    }
    return text;
}

// The text as Qt's reader reads the bytes. The reader takes the encoding from a byte-order mark or the first
// character, else UTF-8, and reads the XML declaration so; when the declaration names an encoding, it
// decodes all the bytes again, from the first, in that encoding, and reads on from the declaration's length
// in characters. It refuses a document whose bytes were not valid in the encoding it reads them in last (for
// the encodings of the system's converter the reader does not, see below), and one that holds half of a
// surrogate pair.
//
// The document is then handed to Qt as this text, which the reader takes as it is, whatever the declaration
// says: so the limits hold on exactly what the reader reads, and no reading of an encoding can differ
// between the scan and the reader.
QString textAsQtReads(const QByteArray& content, const QString& name) {
    QStringDecoder first(QStringConverter::encodingForData(content, u'<').value_or(QStringConverter::Utf8));
    QString text = first.decode(content);
    // The decoder drops the byte-order mark; a second one the reader takes for the document's first
    // character, where markup must begin. Handed the text, it would drop that one too.
    if (text.startsWith(QChar(QChar::ByteOrderMark)))
        failNotWellFormed(name, QStringLiteral("Start tag expected"), text, 1);
    MarkupScan scan(text);
    if (!scan.declarationScanned())
        refuse(scan, text, name);
    QString encoding;
    qsizetype restStart = 0;
    bool declarationRefused = false;
    if (!scan.declaration().isEmpty()) {
        // The reader reads the declaration's pseudo-attributes, character references included.
        QXmlStreamReader reader(scan.declaration().toString());
        if (reader.readNext() == QXmlStreamReader::StartDocument && !reader.hasError()) {
            encoding = reader.documentEncoding().toString();
            restStart = reader.characterOffset();
        } else {
            declarationRefused = true;
        }
    }
    if (encoding.isEmpty()) {
        // A declaration that the reader refuses is left to it, which says what is wrong with it.
        if (first.hasError() && !declarationRefused)
            failNotWellFormed(name, QStringLiteral("Encountered incorrectly encoded content"), text,
                              scan.declaration().size());
        return withoutLoneSurrogates(text, name);
    }
    QStringDecoder declared(encoding.toUtf8().constData());
    if (!declared.isValid())
        failNotWellFormed(name, QStringLiteral("Encoding %1 is unsupported").arg(encoding), text, restStart);
    const QString again = declared.decode(content);
    // Stricter than the reader, which reads bytes that are no text in an encoding of the system's converter
    // (ASCII, UTF-7) as U+FFFD: such a file is not in the encoding it names.
    if (declared.hasError())
        failNotWellFormed(name, QStringLiteral("Encountered incorrectly encoded content"), text, restStart);
    text.truncate(restStart);
    text += QStringView(again).sliced(qMin(restStart, again.size()));
    return withoutLoneSurrogates(text, name);
}

void parse(const QByteArray& content, const QString& name, QDomDocument& document) {
    const QString text = textAsQtReads(content, name);
    MarkupScan scan(text);
    if (!scan.scanned())
        refuse(scan, text, name);
    if (scan.memory() > MaxDocumentMemory)
        fail(QStringLiteral(
                 "Cannot open the XML file \"%1\": its document would take more than %2 MiB of memory")
                 .arg(name)
                 .arg(MaxDocumentMemory / (1024 * 1024)));
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(text, &message, &line, &column)) {
        if (message.endsWith(QLatin1Char('.')))
            message.chop(1);
        fail(QStringLiteral("The XML file \"%1\" is not well-formed: %2 (line %3, column %4).")
                 .arg(name, message)
                 .arg(line)
                 .arg(column));
    }
}

} // namespace

void loadDocument(const QString& path, QDomDocument& document) {
    parseDocument(readFile(path), path, document);
}

void parseDocument(const QByteArray& content, const QString& name, QDomDocument& document) {
    document.clear();
    try {
        parse(content, name, document);
    } catch (const std::bad_alloc&) {
        document.clear();
        fail(QStringLiteral("Cannot open the XML file \"%1\": there is not enough memory to read it")
                 .arg(name));
    } catch (...) {
        document.clear();
        throw;
    }
}

} // namespace xml
