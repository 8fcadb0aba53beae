#pragma once

#include "RegFile.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

// The registry in the manner of the VCL's TRegistry over the 8-bit (ANSI) registry calls. Each root key is
// one hive file in the .reg format, in a folder that the settings name. Text reaches callers as UTF-8: a
// string value reads as its text, and the raw data of the text types (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) is
// their UTF-8 bytes with the NULs where Windows has them.
//
// A registry object belongs to one thread; any number of objects, in any threads or processes, may work on
// the same hive at once. The values written to an open key are kept by the object, whose reads see them, and
// written to the hive file in one change when the key is closed (closeKey(), opening another key,
// setRootKey(), the object's end) or flushed: all of them, or none when the file cannot be written.
namespace registry {

enum class RootKey { CurrentUser, LocalMachine };

// "HKEY_CURRENT_USER" or "HKEY_LOCAL_MACHINE".
QString rootKeyName(RootKey root);

// The hive file of a root key, in the folder that the settings give it.
QString hiveFilePath(RootKey root);

class HiveFile;

class Registry {
public:
    explicit Registry(RootKey root = RootKey::CurrentUser);
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    RootKey rootKey() const { return root_; }
    // Closes the open key (closeKey()).
    void setRootKey(RootKey root);

    // Opens a key for reading and writing. A path that begins with "\" is absolute, any other is relative to
    // the open key. With canCreate a missing key is created with the keys above it. False, with the open key
    // left as it was, when the key does not exist and may not be created, or when the hive cannot be written
    // (as missing rights refuse full access on Windows), or when the hive file cannot be read (errorString()
    // says why). The values written to the open key are written first; when they cannot be, they are lost
    // and the open fails.
    bool openKey(const QString& path, bool canCreate);
    // Opens an existing key for reading only.
    bool openKeyReadOnly(const QString& path);
    // Writes the values written to the open key since it was opened or flushed, in one change of the hive
    // file. Throws Error, with the hive as it was and those values lost, when the file cannot be written; the
    // reason also goes to standard error, as a hive that cannot be read does.
    void flush();
    // Flushes and closes the open key; the key is closed also when flush() throws.
    void closeKey();
    // Why the last open failed.
    QString errorString() const { return error_; }

    // The names of the open key's subkeys, in stored order.
    QStringList keyNames() const;

    // Values of the open key; "" names the unnamed (default) value. Reads and writes without an open key,
    // writes to a key opened for reading only, and writes of a name that cannot be stored throw Error. A
    // write is kept until the key is flushed; reads see it at once.
    bool valueExists(const QString& name) const;
    std::optional<ValueType> dataType(const QString& name) const; // none when the value is missing
    int dataSize(const QString& name) const;                      // -1 when the value is missing

    // A REG_SZ or REG_EXPAND_SZ value up to its first NUL; "" when the value is missing. Any other type
    // throws Error.
    QString readString(const QString& name) const;
    void writeString(const QString& name, const QString& text);       // REG_SZ with its closing NUL
    void writeExpandString(const QString& name, const QString& text); // REG_EXPAND_SZ with its closing NUL

    // A REG_DWORD value; a missing value or any other type throws Error.
    int readInteger(const QString& name) const;
    void writeInteger(const QString& name, int value);

    // The raw data of a value of any type but REG_SZ, REG_EXPAND_SZ and REG_DWORD, which throw Error; empty
    // when the value is missing.
    QByteArray readBinaryData(const QString& name) const;
    void writeBinaryData(const QString& name, const QByteArray& data); // REG_BINARY
    // Stores raw data with the given type, replacing the value, as RegSetValueExA does.
    void writeData(const QString& name, ValueType type, const QByteArray& data);

private:
    enum class Access { Read, Full };

    bool open(const QString& path, bool canCreate, Access access);
    QStringList resolve(const QString& path) const;
    const Value* find(const std::shared_ptr<const Key>& tree, const QString& name) const;
    std::shared_ptr<const Key> tree() const;
    void store(const QString& name, ValueType type, const QByteArray& nativeData);

    RootKey root_;
    std::shared_ptr<HiveFile> hive_; // of the open key
    QStringList path_;               // of the open key, below the root
    Access access_ = Access::Read;
    QString error_;
    Key written_; // the values written to the open key and not yet flushed, in the order written
};

} // namespace registry
