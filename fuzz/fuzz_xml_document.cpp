// The XML loader on arbitrary bytes, against Qt's own reader of the same bytes: whatever the loader takes in,
// Qt's reader meets in it no entity declaration, no attribute default, no reference to an entity, no element
// with more attributes than the limit and none nested deeper than the limit. A difference means the loader's
// scan read other text than Qt reads.
#include <XmlDocument.h>

#include <QDomDocument>
#include <QXmlStreamReader>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    QDomDocument document;
    try {
        xml::parseDocument(bytes, QStringLiteral("fuzz input"), document);
    } catch (const xml::Error&) {
        return 0;
    }
    QXmlStreamReader reader(bytes);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::DTD:
            if (!reader.entityDeclarations().isEmpty())
                std::abort();
            break;
        case QXmlStreamReader::EntityReference:
            std::abort();
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::StartElement: {
            if (++depth > xml::MaxDepth)
                std::abort();
            const QXmlStreamAttributes attributes = reader.attributes();
            if (attributes.size() > xml::MaxAttributes)
                std::abort();
            for (const QXmlStreamAttribute& attribute : attributes)
                if (attribute.isDefault())
                    std::abort();
            break;
        }
        default:
            break;
        }
    }
    return 0;
}
