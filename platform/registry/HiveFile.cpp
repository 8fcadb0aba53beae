#include "HiveFile.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSaveFile>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace registry {

namespace {

// How long a change waits for another writer of the same hive before it gives up.
constexpr int LockWaitMs = 15000;

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The hive's lock: an flock on a companion file, which the system releases when its holder ends, so a crash
// leaves no stale lock behind. flock locks belong to one open file, so two threads of this process exclude
// each other as two processes do.
class LockFile {
public:
    LockFile(const QString& path, bool privateFile) {
        fd_ = ::open(nativePath(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, privateFile ? 0600 : 0644);
        if (fd_ < 0)
            throw Error(QStringLiteral("The lock file %1 cannot be opened: %2").arg(path, systemError()));
        const QDeadlineTimer deadline(LockWaitMs);
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                const QString reason = systemError();
                ::close(fd_);
                throw Error(QStringLiteral("The lock file %1 cannot be locked: %2").arg(path, reason));
            }
            if (deadline.hasExpired()) {
                ::close(fd_);
                throw Error(
                    QStringLiteral("The registry file is being changed by another program (lock file %1)")
                        .arg(path));
            }
            QThread::msleep(10);
        }
    }
    ~LockFile() { ::close(fd_); } // releases the lock
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_ = -1;
};

} // namespace

std::shared_ptr<HiveFile> HiveFile::at(const QString& path, const QString& rootName, bool privateFile) {
    static QMutex mutex;
    static QHash<QString, std::weak_ptr<HiveFile>> hives;
    const QString key = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QMutexLocker lock(&mutex);
    if (auto hive = hives.value(key).lock())
        return hive;
    hives.removeIf([](const auto& entry) { return entry.value().expired(); });
    auto hive = std::make_shared<HiveFile>(key, rootName, privateFile);
    hives.insert(key, hive);
    return hive;
}

HiveFile::HiveFile(const QString& path, const QString& rootName, bool privateFile)
    : path_(path), rootName_(rootName), privateFile_(privateFile) {}

void HiveFile::refresh() {
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) {
        if (QFileInfo::exists(path_))
            throw Error(
                QStringLiteral("The registry file %1 cannot be read: %2").arg(path_, file.errorString()));
        // No file yet: an empty hive, as on a machine where nothing has been stored.
        if (!tree_ || stamp_.exists)
            tree_ = std::make_shared<const Key>(Key{rootName_, {}, {}});
        stamp_ = Stamp{};
        return;
    }
    struct stat st {};
    if (::fstat(file.handle(), &st) != 0)
        throw Error(QStringLiteral("The registry file %1 cannot be read: %2").arg(path_, systemError()));
    const Stamp stamp{true, st.st_dev, st.st_ino, st.st_size,
                      qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    if (tree_ && stamp == stamp_)
        return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw Error(QStringLiteral("The registry file %1 cannot be read: %2").arg(path_, file.errorString()));
    try {
        tree_ = std::make_shared<const Key>(parseRegFile(bytes, rootName_));
    } catch (const Error& e) {
        tree_.reset();
        throw Error(QStringLiteral("The registry file %1 is damaged: %2").arg(path_, e.message()));
    }
    stamp_ = stamp;
}

std::shared_ptr<const Key> HiveFile::tree() {
    QMutexLocker lock(&mutex_);
    refresh();
    return tree_;
}

void HiveFile::change(const std::function<void(Key&)>& edit) {
    QMutexLocker lock(&mutex_);
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder))
        throw Error(QStringLiteral("The folder %1 of the registry file cannot be created").arg(folder));
    const LockFile fileLock(lockPath(), privateFile_);
    refresh();
    Key edited = *tree_;
    edit(edited);

    QSaveFile out(path_);
    if (!out.open(QIODevice::WriteOnly))
        throw Error(
            QStringLiteral("The registry file %1 cannot be written: %2").arg(path_, out.errorString()));
    if (privateFile_ && !stamp_.exists)
        out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    out.write(formatRegFile(edited));
    // The stamp is taken from the new file before it replaces the old one: the rename keeps it.
    struct stat st {};
    if (!out.flush() || ::fstat(out.handle(), &st) != 0 || !out.commit())
        throw Error(
            QStringLiteral("The registry file %1 cannot be written: %2").arg(path_, out.errorString()));
    tree_ = std::make_shared<const Key>(std::move(edited));
    stamp_ = Stamp{true, st.st_dev, st.st_ino, st.st_size,
                   qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

bool HiveFile::writable() const {
    QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        // The folder is made on the first write: its nearest existing parent must allow that.
        while (!QFileInfo::exists(folder) && folder != QDir::rootPath())
            folder = QFileInfo(folder).absolutePath();
        return QFileInfo(folder).isDir() && ::access(nativePath(folder).constData(), W_OK | X_OK) == 0;
    }
    if (::access(nativePath(folder).constData(), W_OK | X_OK) != 0)
        return false;
    if (QFileInfo::exists(path_) && ::access(nativePath(path_).constData(), W_OK) != 0)
        return false;
    const int fd =
        ::open(nativePath(lockPath()).constData(), O_RDWR | O_CREAT | O_CLOEXEC, privateFile_ ? 0600 : 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace registry
