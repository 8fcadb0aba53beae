#include "CodePage.h"

#include "Settings.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <stdexcept>

namespace codepage {
namespace {

class Converter {
public:
    Converter(const QString& to, const QString& from) {
        handle_ = iconv_open(to.toLatin1().constData(), from.toLatin1().constData());
        if (handle_ == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("unknown code page: " + (to == "UTF-8" ? from : to).toStdString());
    }
    ~Converter() { iconv_close(handle_); }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    // Converts everything; a sequence the target cannot hold becomes `replacement` and the input moves on by
    // `skip` bytes (one character of the source encoding). `held` tells whether nothing was replaced.
    QByteArray run(const QByteArray& input, const QByteArray& replacement, int skipOnFailure,
                   bool* held = nullptr) {
        if (held)
            *held = true;
        QByteArray out;
        char* in = const_cast<char*>(input.constData());
        size_t inLeft = size_t(input.size());
        char buffer[4096];
        while (inLeft > 0) {
            char* outPtr = buffer;
            size_t outLeft = sizeof buffer;
            size_t rc = iconv(handle_, &in, &inLeft, &outPtr, &outLeft);
            out.append(buffer, int(outPtr - buffer));
            if (rc == size_t(-1) && errno != E2BIG) {
                if (held)
                    *held = false;
                out.append(replacement);
                size_t skip = skipOnFailure > 0 ? size_t(skipOnFailure) : utf8Length(*in);
                skip = std::min(skip, inLeft);
                in += skip;
                inLeft -= skip;
                iconv(handle_, nullptr, nullptr, nullptr, nullptr);
            }
        }
        return out;
    }

private:
    static size_t utf8Length(char lead) {
        const auto c = static_cast<unsigned char>(lead);
        if (c >= 0xF0)
            return 4;
        if (c >= 0xE0)
            return 3;
        if (c >= 0xC0)
            return 2;
        return 1;
    }
    iconv_t handle_;
};

// Every letter of the programs' messages.
const char16_t* const RussianLetters = u"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯабвгдеёжзийклмнопрстуфхцчшщъыьэюя";

bool holdsRussian(const QString& codePage) {
    try {
        bool held = false;
        Converter(codePage, QStringLiteral("UTF-8"))
            .run(QString::fromUtf16(RussianLetters).toUtf8(), QByteArrayLiteral("?"), 0, &held);
        return held;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The locale's character set, looked up once while the program starts, before any thread of its own runs: a
// lookup on first use could come from a worker thread while another thread changes the locale. newlocale
// reads the environment as setlocale(LC_CTYPE, "") would, without touching the process's locale. A character
// set that cannot hold the programs' messages would write every one of them as question marks: UTF-8 holds
// them, and is what a reader of a log written without a locale (a scheduled job's) expects today.
QString lookUpLocaleCharset() {
    QString charset;
    if (const locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(nullptr));
        locale != locale_t(nullptr)) {
        charset = QString::fromLatin1(nl_langinfo_l(CODESET, locale));
        freelocale(locale);
    }
    return !charset.isEmpty() && holdsRussian(charset) ? charset : QStringLiteral("UTF-8");
}

const QString localeCharset = lookUpLocaleCharset();

} // namespace

QString name() {
    const QString configured = settings::string(settings::keys::CodePage).trimmed();
    return configured.isEmpty() ? localeCharset : configured;
}

bool isKnown(const QString& codePage) {
    try {
        Converter toCodePage(codePage, QStringLiteral("UTF-8"));
        Converter fromCodePage(QStringLiteral("UTF-8"), codePage);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

QByteArray fromUnicode(const QString& text, const QString& codePage, bool* held) {
    Converter converter(codePage, QStringLiteral("UTF-8"));
    return converter.run(text.toUtf8(), "?", 0, held);
}

QString toUnicode(const QByteArray& bytes, const QString& codePage) {
    Converter converter(QStringLiteral("UTF-8"), codePage);
    return QString::fromUtf8(converter.run(bytes, "\xEF\xBF\xBD", 1));
}

QByteArray fromUnicode(const QString& text, bool* held) {
    return fromUnicode(text, name(), held);
}

QString toUnicode(const QByteArray& bytes) {
    return toUnicode(bytes, name());
}

} // namespace codepage
