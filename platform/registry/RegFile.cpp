#include "RegFile.h"

#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringView>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

namespace registry {

namespace {

// Lists shorter than this, as most keys' are, are searched from the front: an index would take more time and
// memory than it saves.
constexpr size_t IndexedFrom = 16;

// The position of the entry named `wanted` in a list with that index, or -1; `nameOf` gives an entry's
// name, none for an entry struck out.
template <typename Entries, typename NameOf>
qsizetype findNamed(const Entries& entries, const QHash<NameKey, qsizetype>& index, const QString& wanted,
                    NameOf nameOf) {
    if (entries.size() >= IndexedFrom)
        return index.value(NameKey{wanted}, -1);
    for (size_t i = 0; i < entries.size(); ++i)
        if (const QString* name = nameOf(entries[i]); name && sameName(*name, wanted))
            return qsizetype(i);
    return -1;
}

// Indexes the entry just added to the list, and all before it when the list has just grown long enough. An
// earlier entry of the same name keeps its place in the index, as a search from the front finds it.
template <typename Entries, typename NameOf>
void indexAdded(const Entries& entries, QHash<NameKey, qsizetype>& index, NameOf nameOf) {
    if (entries.size() < IndexedFrom)
        return;
    for (size_t i = entries.size() == IndexedFrom ? 0 : entries.size() - 1; i < entries.size(); ++i) {
        const QString* name = nameOf(entries[i]);
        if (!name)
            continue;
        // One search of the index, which compares names letter case aside, for the name and its place.
        const qsizetype indexed = index.size();
        qsizetype& at = index[NameKey{*name}];
        if (index.size() != indexed)
            at = qsizetype(i);
    }
}

const QString Header = QStringLiteral("Windows Registry Editor Version 5.00");
// The registry editor wraps hex data so that a line holds at most this many characters before its backslash.
constexpr int LineWidth = 77;

// The size of a text form of `characters` characters: its byte-order mark, then UTF-16LE.
qint64 fileSize(qint64 characters) {
    return 2 + 2 * characters;
}

void checkSize(qint64 characters) {
    if (fileSize(characters) > MaxHiveFileSize)
        throw SizeError(
            QStringLiteral("its keys and values would be written in more than %1 bytes, more than a "
                           "registry file may hold")
                .arg(MaxHiveFileSize));
}

qint64 valueCharacters(const Value& value);

// The characters of a key's section without its values: "[", its path, "]", CR LF, and the blank line.
qint64 sectionCharacters(qsizetype pathLength) {
    return pathLength + 6;
}

QByteArray utf16le(const QString& text) {
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    return encoder.encode(text);
}

// The file's text; the byte-order mark decides the encoding, UTF-8 without one.
QString decodeFile(const QByteArray& bytes) {
    QStringConverter::Encoding encoding = QStringConverter::Utf8;
    qsizetype skip = 0;
    if (bytes.startsWith("\xFF\xFE")) {
        encoding = QStringConverter::Utf16LE;
        skip = 2;
    } else if (bytes.startsWith("\xFE\xFF")) {
        encoding = QStringConverter::Utf16BE;
        skip = 2;
    } else if (bytes.startsWith("\xEF\xBB\xBF")) {
        skip = 3;
    }
    QStringDecoder decoder(encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(QByteArrayView(bytes).sliced(skip));
    if (decoder.hasError())
        throw Error(QStringLiteral("the file is neither UTF-16LE with a byte-order mark nor UTF-8"));
    return text;
}

// The lines of a text, ended by CR LF, CR or LF; a text ending in a line end has an empty last line.
class Lines {
public:
    explicit Lines(QStringView text) : text_(text) {}

    bool atEnd() const { return done_; }
    // The number of the line that next() gives next, counted from 0.
    qsizetype index() const { return index_; }
    QStringView peek() const { return text_.sliced(pos_, lineEnd() - pos_); }
    QStringView next() {
        const qsizetype end = lineEnd();
        const QStringView line = text_.sliced(pos_, end - pos_);
        ++index_;
        if (end == text_.size()) {
            done_ = true;
            pos_ = end;
        } else {
            pos_ = end + (text_[end] == QLatin1Char('\r') && end + 1 < text_.size() &&
                                  text_[end + 1] == QLatin1Char('\n')
                              ? 2
                              : 1);
        }
        return line;
    }

private:
    qsizetype lineEnd() const {
        qsizetype end = pos_;
        while (end < text_.size() && text_[end] != QLatin1Char('\r') && text_[end] != QLatin1Char('\n'))
            ++end;
        return end;
    }

    QStringView text_;
    qsizetype pos_ = 0;
    qsizetype index_ = 0;
    bool done_ = false;
};

// A key while the file is read. Deletion entries may remove what earlier lines made, so what they remove is
// struck out where it stands, and the tree is built once the whole file has been read: removing an entry
// from the middle of a list for every deletion line would take time growing with the square of the file.
struct Draft {
    QString name;
    qsizetype pathLength = 0; // of its path in the text form, the root's name first
    qint64 characters = 0;    // of its section in the text form, values included
    std::vector<std::optional<Value>> values;
    QHash<NameKey, qsizetype> valueIndex;
    std::vector<std::unique_ptr<Draft>> subkeys;
    QHash<NameKey, qsizetype> subkeyIndex;

    Draft* subkey(const QString& subName) const {
        const qsizetype at = position(subkeys, subkeyIndex, subName);
        return at < 0 ? nullptr : subkeys[size_t(at)].get();
    }
    Draft* addSubkey(const QString& subName) {
        const qsizetype subPathLength = pathLength + 1 + subName.size();
        subkeys.push_back(std::make_unique<Draft>(
            Draft{subName, subPathLength, sectionCharacters(subPathLength), {}, {}, {}, {}}));
        indexLast(subkeys, subkeyIndex);
        return subkeys.back().get();
    }
    void removeSubkey(const QString& subName) {
        const qsizetype at = position(subkeys, subkeyIndex, subName);
        if (at >= 0) {
            subkeyIndex.remove(NameKey{subName});
            subkeys[size_t(at)].reset();
        }
    }
    Value* value(const QString& valueName) {
        const qsizetype at = position(values, valueIndex, valueName);
        return at < 0 ? nullptr : &*values[size_t(at)];
    }
    // Adds a value of a name that the key does not hold.
    const Value& addValue(const QString& valueName, ValueType type, QByteArray data) {
        values.push_back(Value{valueName, type, std::move(data)});
        indexLast(values, valueIndex);
        return *values.back();
    }
    void removeValue(const QString& valueName) {
        const qsizetype at = position(values, valueIndex, valueName);
        if (at >= 0) {
            valueIndex.remove(NameKey{valueName});
            values[size_t(at)].reset();
        }
    }

    // The characters of the key's section and of those of every key below it.
    qint64 treeCharacters() const {
        qint64 total = characters;
        for (const std::unique_ptr<Draft>& sub : subkeys)
            if (sub)
                total += sub->treeCharacters();
        return total;
    }

    // Each draft is freed once its key is built, so that the two trees are not held whole at once.
    Key build() && {
        Key key{std::move(name), {}, {}};
        for (std::optional<Value>& value : values)
            if (value)
                key.values.push_back(std::move(*value));
        for (std::unique_ptr<Draft>& sub : subkeys) {
            if (sub)
                key.subkeys.push_back(std::move(*sub).build());
            sub.reset();
        }
        return key;
    }

private:
    // Entries struck out are empty.
    template <typename Entry>
    static qsizetype position(const std::vector<Entry>& entries, const QHash<NameKey, qsizetype>& index,
                              const QString& wanted) {
        return findNamed(entries, index, wanted, nameOf<Entry>);
    }
    template <typename Entry>
    static void indexLast(const std::vector<Entry>& entries, QHash<NameKey, qsizetype>& index) {
        indexAdded(entries, index, nameOf<Entry>);
    }
    template <typename Entry> static const QString* nameOf(const Entry& entry) {
        return entry ? &entry->name : nullptr;
    }
};

class Parser {
public:
    Parser(const QString& text, const QString& rootName) : rootName_(rootName), lines_(text) { newRoot(); }

    Key run() {
        while (!lines_.atEnd() && lines_.peek().trimmed().isEmpty())
            lines_.next();
        const QString noHeader = QStringLiteral("the file does not begin with \"%1\"").arg(Header);
        if (lines_.atEnd())
            fail(lines_.index(), noHeader);
        if (lines_.next().trimmed() != Header)
            fail(lines_.index() - 1, noHeader);
        while (!lines_.atEnd()) {
            const qsizetype first = lines_.index();
            QString line = lines_.next().trimmed().toString();
            // A line that ends in a backslash goes on in the next one, as the editor wraps long hex data.
            while (line.endsWith(QLatin1Char('\\')) && !line.startsWith(QLatin1Char(';'))) {
                if (lines_.atEnd() || lines_.peek().trimmed().isEmpty())
                    fail(first, QStringLiteral("the value goes on after \"\\\", but nothing follows"));
                line.chop(1);
                line += lines_.next().trimmed();
            }
            if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
                continue;
            if (line.startsWith(QLatin1Char('[')))
                section(first, line);
            else if (line.startsWith(QLatin1Char('"')) || line.startsWith(QLatin1Char('@')))
                valueLine(first, line);
            else
                fail(first, QStringLiteral("a line that is neither a key nor a value"));
        }
        current_ = nullptr;
        return std::move(*root_).build();
    }

private:
    // What has been read is counted as it would be written, so that a file that stands for a tree beyond the
    // limit is refused before that tree is built.
    void newRoot() {
        root_ = std::make_unique<Draft>(Draft{rootName_, rootName_.size(), 0, {}, {}, {}, {}});
        root_->characters = sectionCharacters(root_->pathLength);
        characters_ = Header.size() + 4 + root_->characters;
    }
    void grow(Draft* key, qint64 characters) {
        key->characters += characters;
        characters_ += characters;
        checkSize(characters_);
    }
    // The value is looked up once: most lines name a new value.
    void storeValue(const QString& name, ValueType type, QByteArray data) {
        if (Value* old = current_->value(name)) {
            const qint64 before = valueCharacters(*old);
            old->type = type;
            old->data = std::move(data);
            grow(current_, valueCharacters(*old) - before);
        } else {
            grow(current_, valueCharacters(current_->addValue(name, type, std::move(data))));
        }
    }

    [[noreturn]] void fail(qsizetype index, const QString& what) const {
        throw Error(QStringLiteral("line %1: %2").arg(index + 1).arg(what));
    }

    void section(qsizetype index, const QString& line) {
        if (!line.endsWith(QLatin1Char(']')))
            fail(index, QStringLiteral("a key line without its closing \"]\""));
        QString path = line.mid(1, line.size() - 2);
        const bool remove = path.startsWith(QLatin1Char('-'));
        if (remove)
            path.remove(0, 1);
        const QStringList names = path.split(QLatin1Char('\\'));
        if (names.size() - 1 > MaxKeyDepth)
            fail(index, QStringLiteral("a key nested deeper than %1 levels").arg(MaxKeyDepth));
        if (!sameName(names.first(), rootName_))
            fail(index, QStringLiteral("the key %1 does not lie under %2").arg(path, rootName_));
        if (names.contains(QString()))
            fail(index, QStringLiteral("the key %1 has an empty name in its path").arg(path));
        if (remove) {
            current_ = nullptr;
            if (names.size() == 1) {
                newRoot();
                return;
            }
            Draft* parent = root_.get();
            for (qsizetype n = 1; parent && n + 1 < names.size(); ++n)
                parent = parent->subkey(names[n]);
            if (const Draft* removed = parent ? parent->subkey(names.last()) : nullptr) {
                characters_ -= removed->treeCharacters();
                parent->removeSubkey(names.last());
            }
            return;
        }
        Draft* key = root_.get();
        for (qsizetype n = 1; n < names.size(); ++n) {
            Draft* next = key->subkey(names[n]);
            if (!next) {
                next = key->addSubkey(names[n]);
                characters_ += next->characters;
                checkSize(characters_);
            }
            key = next;
        }
        current_ = key;
    }

    // A quoted string from position pos (at the opening quote); pos ends behind the closing quote.
    QString quoted(qsizetype index, QStringView line, qsizetype& pos) const {
        QString text;
        for (++pos; pos < line.size(); ++pos) {
            const QChar c = line[pos];
            if (c == QLatin1Char('"')) {
                ++pos;
                return text;
            }
            if (c == QLatin1Char('\\') && pos + 1 < line.size() &&
                (line[pos + 1] == QLatin1Char('\\') || line[pos + 1] == QLatin1Char('"')))
                ++pos;
            text += line[pos];
        }
        fail(index, QStringLiteral("a quoted text without its closing quote"));
    }

    QByteArray hexBytes(qsizetype index, QStringView list) const {
        QByteArray bytes;
        bytes.reserve(list.size() / 3 + 1);
        for (qsizetype start = 0;;) {
            const qsizetype comma = list.indexOf(QLatin1Char(','), start);
            const QStringView part = list.sliced(start, (comma < 0 ? list.size() : comma) - start).trimmed();
            if (part.isEmpty() && comma < 0)
                break; // a trailing comma, or no data at all
            bool ok = false;
            const uint byte = part.toUInt(&ok, 16);
            if (!ok || part.size() > 2)
                fail(index, QStringLiteral("\"%1\" is not a hex byte").arg(part));
            bytes.append(char(byte));
            if (comma < 0)
                break;
            start = comma + 1;
        }
        return bytes;
    }

    void valueLine(qsizetype index, const QString& line) {
        if (!current_)
            fail(index, QStringLiteral("a value outside of a key"));
        qsizetype pos = 0;
        QString name;
        if (line[0] == QLatin1Char('@'))
            pos = 1;
        else
            name = quoted(index, line, pos);
        const QStringView rest = QStringView(line).sliced(pos).trimmed();
        if (!rest.startsWith(QLatin1Char('=')))
            fail(index, QStringLiteral("a value name without \"=\""));
        const QStringView data = rest.sliced(1).trimmed();

        if (data == QLatin1String("-")) {
            if (const Value* old = current_->value(name)) {
                grow(current_, -valueCharacters(*old));
                current_->removeValue(name);
            }
            return;
        }
        if (data.startsWith(QLatin1Char('"'))) {
            qsizetype at = 0;
            const QString text = quoted(index, data, at);
            if (at != data.size())
                fail(index, QStringLiteral("text after the closing quote"));
            storeValue(name, RegSz, utf16le(text + QChar(0)));
            return;
        }
        if (data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
            const QStringView digits = data.sliced(6);
            bool ok = false;
            const quint32 number = digits.toUInt(&ok, 16);
            if (!ok || digits.size() > 8 || digits.startsWith(QLatin1Char('+')))
                fail(index, QStringLiteral("\"%1\" is not a dword").arg(digits));
            QByteArray bytes(4, '\0');
            for (int b = 0; b < 4; ++b)
                bytes[b] = char((number >> (8 * b)) & 0xFF);
            storeValue(name, RegDword, bytes);
            return;
        }
        if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
            const qsizetype colon = data.indexOf(QLatin1Char(':'));
            const QStringView kind = data.left(colon).mid(3);
            ValueType type = RegBinary;
            if (!kind.isEmpty()) {
                bool ok = false;
                if (kind.size() > 2 && kind.startsWith(QLatin1Char('(')) && kind.endsWith(QLatin1Char(')')))
                    type = kind.mid(1, kind.size() - 2).toUInt(&ok, 16);
                if (!ok)
                    fail(index, QStringLiteral("\"%1\" is not a value type").arg(data.left(colon)));
            }
            if (colon < 0)
                fail(index, QStringLiteral("hex data without \":\""));
            storeValue(name, type, hexBytes(index, data.sliced(colon + 1)));
            return;
        }
        fail(index, QStringLiteral("unknown value data \"%1\"").arg(data));
    }

    QString rootName_;
    Lines lines_;
    std::unique_ptr<Draft> root_;
    Draft* current_ = nullptr;
    qint64 characters_ = 0; // of the text form of what has been read
};

QString escaped(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('"'), QLatin1String("\\\""));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

// The characters of escaped(text).
qint64 escapedCharacters(QStringView text) {
    qint64 characters = 2 + text.size();
    for (const QChar c : text)
        if (c == QLatin1Char('\\') || c == QLatin1Char('"'))
            ++characters;
    return characters;
}

// Whether a REG_SZ value's data is text that the quoted form carries exactly: UTF-16LE ended by one NUL, with
// no NUL or line break inside, every surrogate paired, and no byte-order mark first (the decoder would drop
// it). Counts the characters of the text that escaped() escapes.
bool plainText(const QByteArray& data, qsizetype& escapes) {
    if (data.size() < 2 || data.size() % 2 != 0 || !data.endsWith(QByteArray(2, '\0')))
        return false;
    const qsizetype units = data.size() / 2 - 1;
    const auto unit = [&data](qsizetype i) {
        return char16_t(quint8(data[2 * i]) | quint8(data[2 * i + 1]) << 8);
    };
    escapes = 0;
    for (qsizetype i = 0; i < units; ++i) {
        const char16_t c = unit(i);
        if (c == 0 || c == u'\r' || c == u'\n' || (i == 0 && c == 0xFEFF) || QChar::isLowSurrogate(c))
            return false;
        if (QChar::isHighSurrogate(c) && (++i == units || !QChar::isLowSurrogate(unit(i))))
            return false;
        if (c == u'\\' || c == u'"')
            ++escapes;
    }
    return true;
}

// The prefix of hex data of the type: "hex:" for binary data, "hex(7):" for the others.
QString hexPrefix(ValueType type) {
    return type == RegBinary ? QStringLiteral("hex:") : QStringLiteral("hex(%1):").arg(type, 0, 16);
}

qint64 hexPrefixCharacters(ValueType type) {
    qint64 digits = 1;
    for (ValueType rest = type >> 4; rest != 0; rest >>= 4)
        ++digits;
    return type == RegBinary ? 4 : 6 + digits;
}

// The characters of `count` bytes of hex data written after a line of `line` characters, the line ends
// included: every byte but the last takes three characters ("0a,"), the last two, and a line that the next
// byte would carry past LineWidth ends in a backslash and goes on in an indented line.
qint64 hexCharacters(qint64 line, qint64 count) {
    constexpr qint64 Indent = 2;
    qint64 total = 0;
    while (count > 0) {
        const qint64 fitting = std::clamp<qint64>((LineWidth - line) / 3, 0, count - 1);
        line += 3 * fitting;
        count -= fitting;
        if (count == 1 && line + 2 <= LineWidth)
            return total + line + 2 + 2;
        total += line + 3;
        line = Indent;
    }
    return total + line + 2;
}

void formatValue(const Value& value, QString& out) {
    QString line = value.name.isEmpty() ? QStringLiteral("@") : escaped(value.name);
    line += QLatin1Char('=');
    qsizetype escapes = 0;
    if (value.type == RegSz && plainText(value.data, escapes)) {
        const QString text =
            QStringDecoder(QStringConverter::Utf16LE).decode(QByteArrayView(value.data).chopped(2));
        out += line + escaped(text) + QLatin1String("\r\n");
        return;
    }
    if (value.type == RegDword && value.data.size() == 4) {
        quint32 number = 0;
        for (int b = 3; b >= 0; --b)
            number = (number << 8) | quint8(value.data[b]);
        out += line + QStringLiteral("dword:%1\r\n").arg(number, 8, 16, QLatin1Char('0'));
        return;
    }
    line += hexPrefix(value.type);
    for (qsizetype i = 0; i < value.data.size(); ++i) {
        QString byte = QStringLiteral("%1").arg(quint8(value.data[i]), 2, 16, QLatin1Char('0'));
        if (i + 1 < value.data.size())
            byte += QLatin1Char(',');
        if (line.size() + byte.size() > LineWidth) {
            out += line + QLatin1String("\\\r\n");
            checkSize(out.size());
            line = QStringLiteral("  ");
        }
        line += byte;
    }
    out += line + QLatin1String("\r\n");
}

// The characters of formatValue()'s text for the value, counted without writing it.
qint64 valueCharacters(const Value& value) {
    const qint64 line = (value.name.isEmpty() ? 1 : escapedCharacters(value.name)) + 1;
    qsizetype escapes = 0;
    if (value.type == RegSz && plainText(value.data, escapes))
        return line + 2 + (value.data.size() / 2 - 1) + escapes + 2;
    if (value.type == RegDword && value.data.size() == 4)
        return line + 6 + 8 + 2; // "dword:", eight digits, CR LF
    return hexCharacters(line + hexPrefixCharacters(value.type), value.data.size());
}

void formatKey(const Key& key, const QString& path, QString& out) {
    out += QLatin1Char('[') + path + QLatin1String("]\r\n");
    for (const Value& value : key.values) {
        formatValue(value, out);
        checkSize(out.size());
    }
    out += QLatin1String("\r\n");
    checkSize(out.size());
    for (const Key& sub : key.subkeys)
        formatKey(sub, path + QLatin1Char('\\') + sub.name, out);
}

} // namespace

Error::Error(const QString& message) : std::runtime_error(message.toStdString()) {}

QString nameFault(const QString& name) {
    if (name.contains(QLatin1Char('\r')) || name.contains(QLatin1Char('\n')))
        return QStringLiteral("the name holds a line break, which a .reg file cannot hold");
    if (!name.isValidUtf16())
        return QStringLiteral("the name is not valid text (it holds an unpaired UTF-16 surrogate)");
    return QString();
}

bool isTextType(ValueType type) {
    return type == RegSz || type == RegExpandSz || type == RegMultiSz;
}

bool sameName(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool operator==(const NameKey& a, const NameKey& b) noexcept {
    return sameName(a.name, b.name);
}

size_t qHash(const NameKey& key, size_t seed) noexcept {
    // sameName() compares code point by code point after simple case folding, as toCaseFolded() folds; a
    // short name is folded the same way on the stack rather than into a new string.
    const QString& name = key.name;
    std::array<char16_t, 64> folded{};
    if (name.size() > qsizetype(folded.size()))
        return qHash(name.toCaseFolded(), seed);
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t c = name[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
            const char32_t pair = QChar::toCaseFolded(QChar::surrogateToUcs4(c, name[i + 1].unicode()));
            folded[size_t(i)] = QChar::highSurrogate(pair);
            folded[size_t(++i)] = QChar::lowSurrogate(pair);
        } else {
            folded[size_t(i)] = char16_t(QChar::toCaseFolded(char32_t(c)));
        }
    }
    return qHash(QStringView(folded.data(), name.size()), seed);
}

template <typename Entry, typename Size> Entry* NamedList<Entry, Size>::find(const QString& name) {
    const qsizetype at = findNamed(entries_, index_, name, [](const Entry& entry) { return &entry.name; });
    return at < 0 ? nullptr : &entries_[size_t(at)];
}

template <typename Entry, typename Size>
const Entry* NamedList<Entry, Size>::find(const QString& name) const {
    return const_cast<NamedList*>(this)->find(name);
}

template <typename Entry, typename Size> Entry& NamedList<Entry, Size>::push_back(Entry entry) {
    entries_.push_back(std::move(entry));
    indexAdded(entries_, index_, [](const Entry& added) { return &added.name; });
    return entries_.back();
}

template class NamedList<Value, qsizetype>;
template class NamedList<Key, size_t>;

Key* Key::subkey(const QString& name) {
    return subkeys.find(name);
}

const Key* Key::subkey(const QString& name) const {
    return subkeys.find(name);
}

Value* Key::value(const QString& name) {
    return values.find(name);
}

const Value* Key::value(const QString& name) const {
    return values.find(name);
}

void Key::setValue(const QString& name, ValueType type, const QByteArray& data) {
    if (Value* existing = value(name)) {
        existing->type = type;
        existing->data = data;
    } else {
        values.push_back(Value{name, type, data});
    }
}

Key parseRegFile(QByteArray bytes, const QString& rootName) {
    const QString text = decodeFile(bytes);
    // Not held while the tree is built.
    bytes = QByteArray();
    return Parser(text, rootName).run();
}

QByteArray formatRegFile(const Key& root) {
    QString text = Header + QLatin1String("\r\n\r\n");
    formatKey(root, root.name, text);
    // Encoded straight behind the byte-order mark: the file is not copied once more.
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    QByteArray bytes(2 + encoder.requiredSpace(text.size()), Qt::Uninitialized);
    bytes[0] = '\xFF';
    bytes[1] = '\xFE';
    bytes.truncate(encoder.appendToBuffer(bytes.data() + 2, text) - bytes.constData());
    return bytes;
}

} // namespace registry
