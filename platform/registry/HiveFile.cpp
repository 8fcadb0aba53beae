#include "HiveFile.h"

#include <RegularFile.h>
#include <SystemError.h>
#include <WriteFile.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <new>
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
    return files::systemError(errno).reason();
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

// Whoever may write the hive may hold its lock: root, the hive's owner, a member of its group where the group
// may write it (the lock file then carries that group, which only a member could give it), anybody where
// everybody may. A lock file of anybody else, as another user can make one in a folder that everybody may
// write, would stop every writer of the hive for as long as that user holds it.
bool mayHoldLock(const struct stat& lock, const struct stat* hive) {
    if (lock.st_uid == 0 || lock.st_uid == ::geteuid())
        return true;
    if (!hive)
        return false;
    return lock.st_uid == hive->st_uid || (hive->st_mode & S_IWOTH) ||
           ((hive->st_mode & S_IWGRP) && lock.st_gid == hive->st_gid);
}

// Opens the hive's lock file, creating it when missing, with the permissions that lockFileMode gives for the
// hive. Throws Error when it cannot be opened, is not a regular file of one name, or belongs to somebody who
// may not write the hive.
int openLockFile(const QString& lockPath, const QString& hivePath, bool privateFile) {
    struct stat hive {};
    const bool hiveExists = ::stat(nativePath(hivePath).constData(), &hive) == 0;
    const mode_t mode = lockFileMode(hiveExists ? hive.st_mode : newFileMode(privateFile));
    // Never through a link: another user of a shared folder could point it at a file of ours, whose
    // permissions would then be changed.
    const int fd = ::open(nativePath(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        const QString reason =
            errno == ELOOP ? QStringLiteral("it is a symbolic link, and a lock file is never followed")
                           : systemError();
        throw Error(QStringLiteral("The lock file %1 cannot be opened: %2").arg(lockPath, reason));
    }
    const auto fail = [fd, &lockPath](const QString& reason) {
        ::close(fd);
        return Error(QStringLiteral("The lock file %1 cannot be used: %2").arg(lockPath, reason));
    };
    struct stat lock {};
    if (::fstat(fd, &lock) != 0)
        throw fail(systemError());
    // The lock is this program's own file and needs no second name: through a hard link, the changes below
    // would give another file the hive's group and the lock's mode.
    if (!S_ISREG(lock.st_mode))
        throw fail(QStringLiteral("it is not a regular file"));
    if (lock.st_nlink != 1)
        throw fail(
            QStringLiteral("it has %1 names (hard links), where a lock file has one").arg(lock.st_nlink));
    if (!mayHoldLock(lock, hiveExists ? &hive : nullptr))
        throw fail(QStringLiteral("it belongs to user %1, who may not write the registry file; it is "
                                  "refused so that no other user can hold the registry's changes up")
                       .arg(lock.st_uid));
    // A new lock file has lost the umask's bits and has its maker's group, and one made for an earlier form
    // of the hive (or by an earlier version) may give more; only the owner may change them, anybody else uses
    // it as it is. The hive's group is that of the hive's writers, who must all be able to open the lock; the
    // group can be given by its members and by root only, others leave the lock to those who can.
    if (lock.st_uid == ::geteuid()) {
        if (hiveExists && lock.st_gid != hive.st_gid && ::fchown(fd, uid_t(-1), hive.st_gid) != 0 &&
            errno != EPERM)
            throw fail(systemError());
        if ((lock.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
            throw fail(systemError());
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
        tree_ = std::make_shared<const Key>(parseRegFile(std::move(bytes), rootName_));
    } catch (const SizeError& e) {
        tree_.reset();
        throw Error(QStringLiteral("The registry file %1 cannot be read: %2").arg(path_, e.message()));
    } catch (const Error& e) {
        tree_.reset();
        throw Error(QStringLiteral("The registry file %1 is damaged: %2").arg(path_, e.message()));
    }
    stamp_ = stamp;
}

std::shared_ptr<const Key> HiveFile::tree() {
    QMutexLocker lock(&mutex_);
    try {
        refresh();
    } catch (const std::bad_alloc&) {
        tree_.reset();
        throw Error(QStringLiteral("The registry file %1 cannot be read: there is not enough memory for it")
                        .arg(path_));
    }
    return tree_;
}

void HiveFile::change(const std::function<void(Key&)>& edit) {
    QMutexLocker lock(&mutex_);
    try {
        changeLocked(edit);
    } catch (const std::bad_alloc&) {
        tree_.reset();
        throw Error(
            QStringLiteral("The registry file %1 cannot be changed: there is not enough memory for it")
                .arg(path_));
    }
}

QString HiveFile::target() const {
    try {
        return files::resolveLinks(path_);
    } catch (const files::Error& e) {
        throw Error(QStringLiteral("The registry file %1 cannot be written: %2").arg(path_, e.reason()));
    }
}

void HiveFile::changeLocked(const std::function<void(Key&)>& edit) {
    const QString folder = QFileInfo(path_).absolutePath();
    if (!makeFolder(folder, newFolderMode(privateFile_)))
        throw Error(QStringLiteral("The folder %1 of the registry file cannot be created: %2")
                        .arg(folder, systemError()));
    // A hive file that is a symbolic link stays one: its target is replaced, so the lock is taken beside the
    // target, where every writer of that file takes it, whichever name it uses. A link changed while the lock
    // was awaited is followed again.
    QString target = this->target();
    std::optional<LockFile> fileLock;
    for (;;) {
        fileLock.emplace(lockPath(target), target, privateFile_);
        const QString now = this->target();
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
    QByteArray bytes;
    try {
        bytes = formatRegFile(edited);
    } catch (const SizeError&) {
        throw Error(QStringLiteral("The registry file %1 would grow beyond %2 bytes, more than is read back")
                        .arg(path_)
                        .arg(MaxHiveFileSize));
    }
    try {
        // The new file keeps the permissions of the one it replaces.
        const struct stat st = files::replaceFile(target, bytes, newFileMode(privateFile_));
        stamp_ = Stamp{true, st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim)};
    } catch (const files::Error& e) {
        throw Error(QStringLiteral("The registry file %1 cannot be written: %2").arg(path_, e.reason()));
    }
    tree_ = std::make_shared<const Key>(std::move(edited));
}

bool HiveFile::writable(QString* reason) const {
    QString target;
    try {
        target = files::resolveLinks(path_);
    } catch (const files::Error& e) {
        // The reason alone: the caller says which file cannot be written.
        if (reason)
            *reason = e.reason();
        return false;
    }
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
    try {
        ::close(openLockFile(lockPath(target), target, privateFile_));
    } catch (const Error& e) {
        if (reason)
            *reason = e.message();
        return false;
    }
    return true;
}

} // namespace registry
