#include "HiveFile.h"

#include <RegularFile.h>
#include <WriteFile.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace registry {

namespace {

// How long a change waits for another writer of the same hive before it gives up.
constexpr int LockWaitMs = 15000;

// A temporary file older than this is taken for one left behind. A change writes its file within moments, so
// this only has to outlast a slow disk and the clock difference of a network file system.
constexpr qint64 StaleTemporaryAgeSeconds = 10 * 60;

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// The permissions of what is created for a hive are set exactly, whatever the umask: a loose umask must not
// let others replace a hive or take its lock, nor a strict one keep the machine's users from reading its
// hive. A private hive (the user's own) is its owner's alone. The local machine's hive is read by every user
// of the machine, as HKEY_LOCAL_MACHINE is on Windows: every user's server configuration and restore read SQL
// Server's settings from it. It holds no secret, and only its owner (an administrator) writes it.
mode_t newFileMode(bool privateFile) {
    return privateFile ? 0600 : 0644;
}

mode_t newFolderMode(bool privateFile) {
    return privateFile ? 0700 : 0755;
}

// The lock file is for those who may write the hive (a group of administrators sharing a hive folder, say),
// and for nobody else: whoever can open it can hold the lock and so stop every writer.
mode_t lockFileMode(mode_t hiveMode) {
    mode_t mode = S_IRUSR | S_IWUSR;
    if (hiveMode & S_IWGRP)
        mode |= S_IRGRP | S_IWGRP;
    if (hiveMode & S_IWOTH)
        mode |= S_IROTH | S_IWOTH;
    return mode;
}

// Creates the folder and the missing folders above it with exactly the given permissions; folders that exist
// keep theirs. Returns false with errno set on failure.
bool makeFolder(const QString& path, mode_t mode) {
    const QByteArray name = nativePath(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
        return false;
    }
    const QString parent = QFileInfo(path).absolutePath();
    if (parent != path && !makeFolder(parent, mode))
        return false;
    if (::mkdir(name.constData(), mode) != 0)
        return errno == EEXIST && ::stat(name.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    // mkdir has taken the umask's bits off; they are put back through the folder made, never through a link
    // put in its place.
    const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool done = ::fchmod(fd, mode) == 0;
    const int reason = errno;
    ::close(fd);
    errno = reason;
    return done;
}

// Opens the hive's lock file, creating it when missing, with the permissions that lockFileMode gives for the
// hive. Returns -1 with errno set on failure.
int openLockFile(const QString& lockPath, const QString& hivePath, bool privateFile) {
    struct stat hive {};
    const bool hiveExists = ::stat(nativePath(hivePath).constData(), &hive) == 0;
    const mode_t mode = lockFileMode(hiveExists ? hive.st_mode : newFileMode(privateFile));
    // Never through a link: another user of a shared folder could point it at a file of ours, whose
    // permissions would then be changed.
    const int fd = ::open(nativePath(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return fd;
    struct stat lock {};
    // A new lock file has lost the umask's bits, and one made for an earlier form of the hive (or by an
    // earlier version) may give more; only the owner may change its permissions, anybody else uses it as it
    // is.
    if (::fstat(fd, &lock) != 0 || (S_ISREG(lock.st_mode) && (lock.st_mode & 07777) != mode &&
                                    lock.st_uid == ::geteuid() && ::fchmod(fd, mode) != 0)) {
        const int reason = errno;
        ::close(fd);
        errno = reason;
        return -1;
    }
    return fd;
}

// The hive's lock: an flock on a companion file, which the system releases when its holder ends, so a crash
// leaves no stale lock behind. flock locks belong to one open file, so two threads of this process exclude
// each other as two processes do.
class LockFile {
public:
    LockFile(const QString& path, const QString& hivePath, bool privateFile) {
        fd_ = openLockFile(path, hivePath, privateFile);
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

qint64 nanoseconds(const timespec& time) {
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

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

void HiveFile::refresh(bool always) {
    const auto unreadable = [this](const files::Error& e) {
        return Error(QStringLiteral("The registry file %1 cannot be read: %2").arg(path_, e.reason()));
    };
    std::optional<files::RegularFile> file;
    try {
        file.emplace(path_);
    } catch (const files::Error& e) {
        if (e.systemError() != ENOENT && e.systemError() != ENOTDIR)
            throw unreadable(e);
        // No file yet: an empty hive, as on a machine where nothing has been stored.
        if (!tree_ || stamp_.exists)
            tree_ = std::make_shared<const Key>(Key{rootName_, {}, {}});
        stamp_ = Stamp{};
        return;
    }
    const struct stat& st = file->status();
    const Stamp stamp{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    if (tree_ && stamp == stamp_ && !always)
        return;
    QByteArray bytes;
    try {
        bytes = file->readAll(MaxHiveFileSize);
    } catch (const files::Error& e) {
        throw unreadable(e);
    }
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
    if (!makeFolder(folder, newFolderMode(privateFile_)))
        throw Error(QStringLiteral("The folder %1 of the registry file cannot be created: %2")
                        .arg(folder, systemError()));
    // A hive file that is a symbolic link stays one: its target is replaced, so the lock is taken beside the
    // target, where every writer of that file takes it, whichever name it uses. A link changed while the lock
    // was awaited is followed again.
    QString target = files::resolveLinks(path_);
    std::optional<LockFile> fileLock;
    for (;;) {
        fileLock.emplace(lockPath(target), target, privateFile_);
        const QString now = files::resolveLinks(path_);
        if (now == target)
            break;
        fileLock.reset();
        target = now;
    }
    // Every writer makes its temporary file while it holds the lock, which this process holds now, so what
    // is found was left by a writer that ended between its write and its rename.
    files::removeLeftTemporaryFiles(target, StaleTemporaryAgeSeconds);
    // Read again whatever the stamp says: on file systems that keep times in whole seconds, or when an inode
    // number is reused, a file replaced by another process can carry the stamp of the one read before, and a
    // change made on that old tree would undo the other's.
    refresh(true);
    Key edited = *tree_;
    edit(edited);
    const QByteArray bytes = formatRegFile(edited);
    if (bytes.size() > MaxHiveFileSize)
        throw Error(QStringLiteral("The registry file %1 would grow beyond %2 bytes, more than is read back")
                        .arg(path_)
                        .arg(MaxHiveFileSize));
    try {
        // The new file keeps the permissions of the one it replaces.
        const struct stat st = files::replaceFile(target, bytes, newFileMode(privateFile_));
        stamp_ = Stamp{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    } catch (const files::Error& e) {
        throw Error(QStringLiteral("The registry file %1 cannot be written: %2").arg(path_, e.reason()));
    }
    tree_ = std::make_shared<const Key>(std::move(edited));
}

bool HiveFile::writable() const {
    const QString target = files::resolveLinks(path_);
    QString folder = QFileInfo(target).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        // The folder is made on the first write: its nearest existing parent must allow that.
        while (!QFileInfo::exists(folder) && folder != QDir::rootPath())
            folder = QFileInfo(folder).absolutePath();
        return QFileInfo(folder).isDir() && ::access(nativePath(folder).constData(), W_OK | X_OK) == 0;
    }
    if (::access(nativePath(folder).constData(), W_OK | X_OK) != 0)
        return false;
    if (QFileInfo::exists(target) && ::access(nativePath(target).constData(), W_OK) != 0)
        return false;
    const int fd = openLockFile(lockPath(target), target, privateFile_);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

} // namespace registry
