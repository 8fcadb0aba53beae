#pragma once

#include <QByteArray>
#include <QString>

// Text in the 8-bit code page that the settings name (General/CodePage; empty means the locale's character
// set), the stand-in for the system's ANSI code page. Conversion goes through iconv, which knows windows-1251
// and the other code pages the product meets.
namespace codepage {

// The iconv name of the configured code page. Throws settings::Error when the settings file is refused.
QString name();

// Whether iconv converts between `codePage` and Unicode both ways.
bool isKnown(const QString& codePage);

// Characters the code page cannot hold become "?", as the ANSI calls do.
QByteArray fromUnicode(const QString& text);
QString toUnicode(const QByteArray& bytes);

// The same with an explicit code page; throws std::runtime_error for a code page iconv does not know.
QByteArray fromUnicode(const QString& text, const QString& codePage);
QString toUnicode(const QByteArray& bytes, const QString& codePage);

} // namespace codepage
