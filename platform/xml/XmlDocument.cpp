#include "XmlDocument.h"

#include <RegularFile.h>

#include <QDomDocument>
#include <QXmlStreamReader>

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

// Walks the tokens without building anything and stops at the first element beyond MaxDepth. Other faults
// are left to the DOM parser, which reports them in its own words.
bool nestedTooDeeply(const QByteArray& content) {
    QXmlStreamReader reader(content);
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
