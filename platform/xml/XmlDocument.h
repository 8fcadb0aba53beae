#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

class QDomDocument;

// Loading the XML files the programs read (report definitions, the database configuration) into a DOM.
//
// The DOM is built as the programs have always read these files: comments stay nodes of their own, text of
// white space only is dropped, namespaces are not processed, and the encoding comes from the XML declaration
// (windows-1251 included), UTF-8 without one.
//
// Building a DOM takes time that grows faster than the square of the nesting depth, so a small file nested
// a hundred thousand levels deep would hold a program for minutes. A document nested deeper than MaxDepth
// elements is therefore refused by a scan of the text, before any DOM is built. Qt's reader takes time that
// grows with the square of the attributes of one element, so an element that carries more than
// MaxAttributes is refused by the same scan, before Qt's reader meets it.
//
// A document type declaration whose internal subset declares an entity or an attribute list is refused by
// the same scan: the reader would put an entity's text, or an attribute list's defaults, in every place
// that names them, so a small file could become a document of many gigabytes. So is a reference to any
// entity but the predefined ones (&amp; ...), which can then only be undeclared. The product's files hold
// neither; the predefined entities, character references and a document type declaration without an
// internal subset are read as ever.
//
// The scan counts every node that the DOM will hold, and a document whose nodes would take more than
// MaxDocumentMemory is refused: Qt's DOM takes hundreds of bytes and microseconds for a node, so a file of
// millions of tiny nodes would take gigabytes and tens of seconds. Within the limits a document is read in a
// few seconds.
//
// The scan reads the text exactly as Qt's reader decodes it (a byte-order mark or the first character, else
// UTF-8; then the encoding that the XML declaration names), and the reader is handed that text, so no
// encoding or declaration can show the reader other text than the scan read.
namespace xml {

// Elements inside one another, the document element counting as the first. The product's files nest four or
// five levels, and a DOM this deep is still built at once.
inline constexpr int MaxDepth = 256;

// Attributes of one element. The product's elements carry at most eight (a report definition's report);
// an element at this limit is still read at once.
inline constexpr int MaxAttributes = 256;

// The memory that the nodes of a document may take in Qt's DOM, besides their names and texts. The
// product's files take a few megabytes at most; a node takes some hundred bytes (two kilobytes more for an
// element's first attribute), so a document at this bound holds about a million nodes, which Qt builds in
// two or three seconds.
inline constexpr qint64 MaxDocumentMemory = 256 * 1024 * 1024;

// The largest file read, far beyond the product's configuration and report-definition files (some kilobytes);
// a DOM takes many times its file's size in memory.
inline constexpr qint64 MaxFileSize = 16 * 1024 * 1024;

// A file that cannot be read, is not a regular file (a FIFO or a device such as /dev/zero, which would hold
// the program for ever), is larger than MaxFileSize, has an element with more than MaxAttributes attributes,
// declares entities or attribute lists, refers to an undeclared entity, has nodes that would take more than
// MaxDocumentMemory, is not well-formed XML, is nested too deeply, or needs more memory than there is. The
// message names the file and, for XML that the parser refuses, for an element with too many attributes and
// for a declaration, the line.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the whole file, which must be a regular file, and builds `document` from it, replacing what it held.
// Throws Error, leaving the document empty.
void loadDocument(const QString& path, QDomDocument& document);

// The same for content already in memory; `name` is what the messages call it.
void parseDocument(const QByteArray& content, const QString& name, QDomDocument& document);

} // namespace xml
