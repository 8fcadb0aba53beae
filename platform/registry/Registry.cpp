/*
 * Registry gives a handle on one key of the hive file of a root key: open() resolves a path and,
 * if asked, creates it, the read calls look the key up again in the hive's current tree, and the
 * write calls only collect values in written_. Those values reach the hive in one change when
 * flush() runs, which open(), closeKey(), setRootKey() and the destructor all do first. Reads look
 * in written_ before the tree, so a write is seen at once. Text-type data is held as UTF-16LE and
 * handed to callers as UTF-8 through ansiData() and nativeData().
 */
#include "Registry.h"

#include "HiveFile.h"
#include "Settings.h"

#include <QDir>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QtEndian>

#include <utility>

namespace registry {

namespace {

QString decodeUtf16(const QByteArray& data) {
    QStringDecoder decoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    return decoder.decode(data);
}

QByteArray encodeUtf16(const QString& text) {
    QStringEncoder encoder(QStringConverter::Utf16LE, QStringConverter::Flag::Stateless);
    return encoder.encode(text);
}

// Data as the 8-bit registry calls hand it over, and back.
QByteArray ansiData(const Value& value) {
    // Closing NULs survive the conversion, one zero byte each: REG_SZ "ab" stored as 6 bytes
    // ('a',0,'b',0,0,0) is handed over as the 3 bytes "ab\0", which is also what dataSize()
    // reports.
    return isTextType(value.type) ? decodeUtf16(value.data).toUtf8() : value.data;
}

QByteArray nativeData(ValueType type, const QByteArray& ansi) {
    return isTextType(type) ? encodeUtf16(QString::fromUtf8(ansi)) : ansi;
}

QByteArray nativeText(const QString& text) {
    // Adds the closing NUL that Windows stores, so "ab" becomes 6 bytes.
    return encodeUtf16(text + QChar(0));
}

// Follows the names one level at a time, matching as Key::subkey() does; an empty path gives the
// root itself, and any missing level gives null.
const Key* walk(const Key& root, const QStringList& path) {
    const Key* key = &root;
    for (const QString& name : path)
        if (!(key = key->subkey(name)))
            return nullptr;
    return key;
}

// For example, CurrentUser with {"Software", "App"} gives "HKEY_CURRENT_USER\Software\App".
QString keyText(RootKey root, const QStringList& path) {
    QStringList names{rootKeyName(root)};
    names += path;
    return names.join(QLatin1Char('\\'));
}

} // namespace

QString rootKeyName(RootKey root) {
    return root == RootKey::CurrentUser ? QStringLiteral("HKEY_CURRENT_USER")
                                        : QStringLiteral("HKEY_LOCAL_MACHINE");
}

QString hiveFilePath(RootKey root) {
    const QString folder =
        settings::string(root == RootKey::CurrentUser ? settings::keys::CurrentUserRegistryFolder
                                                      : settings::keys::LocalMachineRegistryFolder);
    // Each root key has its own file, named after it, in the folder the settings give for that
    // root.
    return QDir(folder).filePath(rootKeyName(root) + QStringLiteral(".reg"));
}

Registry::Registry(RootKey root) : root_(root) {}

// closeKey() throws when flush() fails, and no exception may leave a destructor.
Registry::~Registry() {
    try {
        closeKey();
    } catch (const Error&) {
        // flush() has said why on standard error; a destructor has nobody else to tell.
    }
}

void Registry::setRootKey(RootKey root) {
    // Values written under the old root are flushed to its hive before the root changes.
    closeKey();
    root_ = root;
}

bool Registry::openKey(const QString& path, bool canCreate) {
    return open(path, canCreate, Access::Full);
}

bool Registry::openKeyReadOnly(const QString& path) {
    return open(path, false, Access::Read);
}

void Registry::flush() {
    if (written_.values.empty())
        return;
    // Whatever happens, the values are written or lost together: a failure leaves none for a later flush.
    const Key written = std::exchange(written_, Key{});
    try {
        hive_->change([&](Key& root) {
            // The path is walked again inside the change because the key may have gone since
            // open(); walk() takes a const tree, but the key it finds lies in the mutable root
            // given to the lambda.
            Key* key = const_cast<Key*>(walk(root, path_));
            if (!key)
                throw Error(QStringLiteral("the key has been deleted"));
            for (const Value& value : written.values)
                key->setValue(value.name, value.type, value.data);
        });
    } catch (const Error& e) {
        const QString message = QStringLiteral("The values written to the registry key %1 are lost: %2")
                                    .arg(keyText(root_, path_), e.message());
        qWarning("%s", qPrintable(message));
        throw Error(message);
    }
}

void Registry::closeKey() {
    // The guard closes the key even when flush() throws, so the Registry never keeps a key whose
    // values failed.
    const auto close = qScopeGuard([this] {
        hive_.reset();
        path_.clear();
    });
    flush();
}

QStringList Registry::resolve(const QString& path) const {
    // A leading backslash starts from the root, otherwise the path is relative to the open key;
    // empty parts are skipped, so with {"Software"} open, "App\\\\Sub" gives {"Software", "App",
    // "Sub"}.
    QStringList names = path.startsWith(QLatin1Char('\\')) ? QStringList() : path_;
    for (const QString& name : path.split(QLatin1Char('\\'), Qt::SkipEmptyParts))
        names.append(name);
    return names;
}

bool Registry::open(const QString& path, bool canCreate, Access access) {
    try {
        // If this flush fails, the current key stays open and its pending values are already
        // dropped.
        flush();
    } catch (const Error& e) {
        error_ = e.message();
        return false;
    }
    const QStringList target = resolve(path);
    const auto hive = HiveFile::at(hiveFilePath(root_), rootKeyName(root_), root_ == RootKey::CurrentUser);
    try {
        const bool exists = walk(*hive->tree(), target) != nullptr;
        if (!exists && !canCreate) {
            error_ = QStringLiteral("The registry key %1 does not exist").arg(keyText(root_, target));
            return false;
        }
        QString reason;
        // Write access is checked before any key is created, so a read-only file gains nothing.
        if (access == Access::Full && !hive->writable(&reason)) {
            error_ = QStringLiteral("The registry file %1 cannot be written").arg(hive->path());
            if (!reason.isEmpty())
                error_ += QStringLiteral(": ") + reason;
            return false;
        }
        // Depth and names are checked before the change, so a refused path adds no key at all.
        if (!exists) {
            if (target.size() > MaxKeyDepth) {
                error_ = QStringLiteral("A registry key cannot be created more than %1 levels deep")
                             .arg(MaxKeyDepth);
                return false;
            }
            for (const QString& name : target) {
                const QString fault = nameFault(name);
                if (!fault.isEmpty()) {
                    error_ = QStringLiteral("A registry key cannot be created: %1").arg(fault);
                    return false;
                }
            }
            hive->change([&](Key& root) {
                Key* key = &root;
                for (const QString& name : target) {
                    Key* next = key->subkey(name);
                    // Existing levels are reused and only the missing ones are appended, keeping
                    // the stored case of names already present.
                    key = next ? next : &key->subkeys.push_back(Key{name, {}, {}});
                }
            });
        }
    } catch (const Error& e) {
        error_ = e.message();
        qWarning("%s", qPrintable(error_));
        return false;
    }
    // The open key is replaced only on success; any failure above leaves the previous one open.
    hive_ = hive;
    path_ = target;
    access_ = access;
    error_.clear();
    return true;
}

// Callers keep the returned pointer for the whole read, so the Key and Value pointers taken from
// it stay valid.
std::shared_ptr<const Key> Registry::tree() const {
    if (!hive_)
        throw Error(QStringLiteral("No registry key is open"));
    return hive_->tree();
}

const Value* Registry::find(const std::shared_ptr<const Key>& tree, const QString& name) const {
    // A pending value hides the stored one of the same name.
    if (const Value* value = written_.value(name))
        return value;
    const Key* key = walk(*tree, path_);
    return key ? key->value(name) : nullptr;
}

QStringList Registry::keyNames() const {
    const auto current = tree();
    QStringList names;
    // Subkeys created since opening are listed; a deleted key gives an empty list.
    if (const Key* key = walk(*current, path_))
        for (const Key& sub : key->subkeys)
            names.append(sub.name);
    return names;
}

bool Registry::valueExists(const QString& name) const {
    return find(tree(), name) != nullptr;
}

std::optional<ValueType> Registry::dataType(const QString& name) const {
    const auto current = tree();
    const Value* value = find(current, name);
    return value ? std::optional<ValueType>(value->type) : std::nullopt;
}

int Registry::dataSize(const QString& name) const {
    const auto current = tree();
    const Value* value = find(current, name);
    // -1 marks a missing value; the size is that of the 8-bit form.
    return value ? int(ansiData(*value).size()) : -1;
}

QString Registry::readString(const QString& name) const {
    const auto current = tree();
    const Value* value = find(current, name);
    // A missing value gives an empty string, just like an empty stored one.
    if (!value)
        return QString();
    if (value->type != RegSz && value->type != RegExpandSz)
        throw Error(QStringLiteral("The registry value '%1' is not a string").arg(name));
    const QString text = decodeUtf16(value->data);
    const qsizetype end = text.indexOf(QChar(0));
    // Cuts at the first NUL, dropping the closing one: "ab\0" reads as "ab".
    return end < 0 ? text : text.left(end);
}

void Registry::writeString(const QString& name, const QString& text) {
    store(name, RegSz, nativeText(text));
}

void Registry::writeExpandString(const QString& name, const QString& text) {
    store(name, RegExpandSz, nativeText(text));
}

int Registry::readInteger(const QString& name) const {
    const auto current = tree();
    const Value* value = find(current, name);
    if (!value)
        throw Error(QStringLiteral("The registry value '%1' does not exist").arg(name));
    // Exactly 4 bytes are needed, even for a REG_DWORD.
    if (value->type != RegDword || value->data.size() != 4)
        throw Error(QStringLiteral("The registry value '%1' is not an integer").arg(name));
    return qFromLittleEndian<qint32>(value->data.constData());
}

void Registry::writeInteger(const QString& name, int value) {
    QByteArray data(4, '\0');
    qToLittleEndian<qint32>(value, data.data());
    store(name, RegDword, data);
}

QByteArray Registry::readBinaryData(const QString& name) const {
    const auto current = tree();
    const Value* value = find(current, name);
    if (!value)
        return QByteArray();
    // Only the string types and REG_DWORD are refused; REG_MULTI_SZ comes back as UTF-8, other
    // types as their raw bytes.
    if (value->type == RegSz || value->type == RegExpandSz || value->type == RegDword)
        throw Error(QStringLiteral("The registry value '%1' is not binary data").arg(name));
    return ansiData(*value);
}

void Registry::writeBinaryData(const QString& name, const QByteArray& data) {
    store(name, RegBinary, data);
}

void Registry::writeData(const QString& name, ValueType type, const QByteArray& data) {
    // Text data is converted to UTF-16LE as it stands, with no closing NUL added, so any NUL must
    // already be in the caller's bytes.
    store(name, type, nativeData(type, data));
}

void Registry::store(const QString& name, ValueType type, const QByteArray& data) {
    if (!hive_)
        throw Error(QStringLiteral("No registry key is open"));
    // Access and name are checked now, when the call is made; flush() later applies the values
    // without checking them again.
    if (access_ != Access::Full)
        throw Error(
            QStringLiteral("The registry key %1 is open for reading only").arg(keyText(root_, path_)));
    const QString fault = nameFault(name);
    if (!fault.isEmpty())
        throw Error(QStringLiteral("A registry value cannot be written: %1").arg(fault));
    // Only buffered: a value of the same name is replaced, and nothing reaches the hive until
    // flush().
    written_.setValue(name, type, data);
}

} // namespace registry
