#pragma once

#include <QByteArray>
#include <QString>

// Text in the 8-bit code page that the settings name (General/CodePage), the stand-in for the system's ANSI
// code page. Without the setting it is the locale's character set, unless that cannot hold the programs' own
// (Russian) text, as ASCII cannot in a bare scheduled job (the C or POSIX locale): then UTF-8. Conversion
// goes through iconv, which knows windows-1251 and the other code pages the product meets.
namespace codepage {

// The iconv name of the configured code page. Throws settings::Error when the settings file is refused.
QString name();

// Whether iconv converts between `codePage` and Unicode both ways.
bool isKnown(const QString& codePage);

// Characters the code page cannot hold become "?", as the ANSI calls do; `held`, when given, tells whether
// every character was held.
QByteArray fromUnicode(const QString& text, bool* held = nullptr);
QString toUnicode(const QByteArray& bytes);

// The same with an explicit code page; throws std::runtime_error for a code page iconv does not know.
QByteArray fromUnicode(const QString& text, const QString& codePage, bool* held = nullptr);
QString toUnicode(const QByteArray& bytes, const QString& codePage);

} // namespace codepage
