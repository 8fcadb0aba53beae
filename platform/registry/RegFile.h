#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <stdexcept>
#include <vector>

// The registry's tree and its text form, the ".reg" files of the Windows registry editor
// ("Windows Registry Editor Version 5.00").
namespace registry {

// Value types, numbered as Windows numbers them.
using ValueType = quint32;
inline constexpr ValueType RegNone = 0;
inline constexpr ValueType RegSz = 1;
inline constexpr ValueType RegExpandSz = 2;
inline constexpr ValueType RegBinary = 3;
inline constexpr ValueType RegDword = 4;
inline constexpr ValueType RegMultiSz = 7;
inline constexpr ValueType RegQword = 11;

// Every failure of the registry layer.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// A tree whose text form would be larger than MaxHiveFileSize.
class SizeError : public Error {
public:
    using Error::Error;
};

// Windows' limit on how deep keys nest below a root key. Deeper trees are refused, which also keeps the
// recursive work on a tree (copying, writing) within bounds.
inline constexpr int MaxKeyDepth = 512;

// The largest hive file read or written: far more than the product stores (some kilobytes). A change that
// would make the file larger is refused, and so is a file whose tree would be written larger than this: the
// text form lists every key with its full path, so a short file of deeply nested keys stands for a tree of
// gigabytes, and no change to such a tree could ever be written.
inline constexpr qint64 MaxHiveFileSize = 16 * 1024 * 1024;

// Why a key or value name cannot be kept in a .reg file, or an empty text when it can: the format has no
// escape for a line break in a name (the registry editor splits the line there), and its text must be whole
// UTF-16.
QString nameFault(const QString& name);

// True for the types whose data Windows keeps as UTF-16 text and hands to 8-bit callers converted.
bool isTextType(ValueType type);

// A value as Windows keeps it: the text types in UTF-16LE (closing NULs included), all others as raw bytes.
// The unnamed (default) value has the empty name.
struct Value {
    QString name;
    ValueType type = RegNone;
    QByteArray data;
};

bool sameName(const QString& a, const QString& b);

// A name as the key of an index: two names that are sameName() are equal keys.
struct NameKey {
    QString name;
};
bool operator==(const NameKey& a, const NameKey& b) noexcept;
size_t qHash(const NameKey& key, size_t seed = 0) noexcept;

// The values or the subkeys of a key, in stored order, found by name (a long list through an index): a hive
// of many values or keys is read in time proportional to its size. Entries are only ever added, and an
// entry's name is never changed once it is in the list. Of two entries whose names differ in letter case
// only, find() gives the first; the tree that parseRegFile() builds holds no such pair.
template <typename Entry, typename Size> class NamedList {
public:
    using const_iterator = typename std::vector<Entry>::const_iterator;

    Size size() const { return Size(entries_.size()); }
    bool empty() const { return entries_.empty(); }
    const Entry& operator[](Size i) const { return entries_[size_t(i)]; }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    Entry* find(const QString& name);
    const Entry* find(const QString& name) const;
    // Adds the entry after the others.
    Entry& push_back(Entry entry);

private:
    std::vector<Entry> entries_;
    QHash<NameKey, qsizetype> index_; // name -> position in entries_, for a long list only
};

struct Key;
// Value lists count like QList, subkey lists like std::vector.
using ValueList = NamedList<Value, qsizetype>;
using KeyList = NamedList<Key, size_t>;

// Names of keys and values compare as on Windows: letter case is ignored and the stored case is kept.
struct Key {
    QString name;
    ValueList values;
    KeyList subkeys; // in stored order: as read from the file, new keys at the end

    Key* subkey(const QString& name);
    const Key* subkey(const QString& name) const;
    Value* value(const QString& name);
    const Value* value(const QString& name) const;
    // Sets a value's type and data; a new value is added after the others.
    void setValue(const QString& name, ValueType type, const QByteArray& data);
};

// Reads a .reg file (UTF-16LE with byte-order mark as the registry editor writes it, or UTF-8) whose keys all
// lie under rootName ("HKEY_CURRENT_USER"); the result is that root key. Deletion entries ([-key], "name"=-)
// remove what they name. Throws Error naming the line for anything that is not a well-formed .reg file, and
// for keys nested deeper than MaxKeyDepth; throws SizeError, without reading further, as soon as what has
// been read would be written (formatRegFile) in more than MaxHiveFileSize bytes. The tree then takes memory
// within a small multiple of its written size, whatever the file's shape.
Key parseRegFile(QByteArray bytes, const QString& rootName);

// The text form of a root key and everything under it, as the registry editor exports it: UTF-16LE with
// byte-order mark, CR LF line ends, every key in its own section after its parent, long hex data wrapped.
// Names must have no nameFault(), or the file will not read back the same. Throws SizeError as soon as the
// text passes MaxHiveFileSize bytes, without building the rest.
QByteArray formatRegFile(const Key& root);

} // namespace registry
