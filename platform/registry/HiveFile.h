#pragma once

#include "RegFile.h"

#include <QMutex>
#include <QString>

#include <functional>
#include <memory>

#include <sys/types.h>

namespace registry {

// One hive file shared by every registry object of the process that works on it. The tree is read again
// whenever the file has been replaced since it was read, so each read sees one whole file, and every change
// is made on a freshly read tree under the hive's lock file and written back atomically, so that changes made
// by other objects, threads or processes are not lost.
class HiveFile {
public:
    // The hive for a file path; one object per path while anybody holds it. A private hive's file can be read
    // by its owner only.
    static std::shared_ptr<HiveFile> at(const QString& path, const QString& rootName, bool privateFile);

    HiveFile(const QString& path, const QString& rootName, bool privateFile);

    const QString& path() const { return path_; }

    // The current tree; throws Error when the file cannot be read, is not a regular file (a FIFO, a device),
    // is larger than MaxHiveFileSize or is not a well-formed .reg file. A missing file is an empty hive.
    std::shared_ptr<const Key> tree();

    // Applies edit to the current tree and replaces the file with the result; throws Error when the file
    // cannot be read, locked or written, or when edit throws. The file is unchanged after a failure.
    void change(const std::function<void(Key&)>& edit);

    // Whether this process may write the file: opening a key for full access requires it. `reason` tells why
    // not, where something more is known than that the rights are missing.
    bool writable(QString* reason = nullptr) const;

private:
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        qint64 modified = 0; // nanoseconds
        bool operator==(const Stamp&) const = default;
    };

    // Reads the file when it has been replaced since it was read, or always. mutex_ held.
    void refresh(bool always = false);
    // change() with mutex_ held.
    void changeLocked(const std::function<void(Key&)>& edit);
    // The file that a change replaces: links followed as files::resolveLinks follows them. Throws Error.
    QString target() const;
    // The lock file of the hive file `target` (links resolved).
    static QString lockPath(const QString& target) { return target + QStringLiteral(".lock"); }

    QMutex mutex_;
    QString path_;
    QString rootName_;
    bool privateFile_;
    std::shared_ptr<const Key> tree_;
    Stamp stamp_;
};

} // namespace registry
