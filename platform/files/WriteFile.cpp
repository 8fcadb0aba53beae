#include "WriteFile.h"

#include "SystemError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>
#include <utility>

namespace files {
namespace {

// As many links as the system follows in one path.
constexpr int MaxLinkHops = 40;

// A temporary file is the file's name, ".tmp-" and this many random letters.
constexpr int TemporaryNameLength = 8;

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

QString temporaryPrefix(const QString& target) {
    return QFileInfo(target).fileName() + QStringLiteral(".tmp-");
}

QString randomName(int length) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString name;
    for (int i = 0; i < length; ++i)
        name += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof(letters) - 1))]);
    return name;
}

Error notRegular() {
    return Error(QStringLiteral("it is not a regular file"), 0);
}

void writeAll(int fd, const char* data, qint64 size) {
    // A short write (a full disk, a file size limit) goes on with the rest, so that the next attempt tells
    // why the system took no more.
    for (qint64 done = 0; done < size;) {
        const ssize_t written = ::write(fd, data + done, size_t(size - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            throw systemError(errno);
        if (written == 0)
            throw Error(QStringLiteral("the system took no more data"), ENOSPC);
        done += written;
    }
}

// The system's protected_symlinks rule: in a folder that has its sticky bit and that everybody may write, a
// link is followed only by its owner, or when it belongs to the folder's owner.
void refuseLinkOfAnotherUser(const QString& link, const struct stat& linkStatus) {
    const QString folder = QFileInfo(link).absolutePath();
    struct stat st {};
    if (::stat(nativePath(folder).constData(), &st) != 0)
        throw systemError(errno);
    const bool shared = (st.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (shared && linkStatus.st_uid != ::geteuid() && linkStatus.st_uid != st.st_uid)
        throw Error(QStringLiteral("%1 is a link that another user made in the folder %2, which everybody "
                                   "may write; such a link is not followed")
                        .arg(link, folder),
                    EACCES);
}

// The new file goes to the old one's owner and group as far as the system lets this user give it away, so
// that those who used the old file go on using the new one.
void keepOwnerAndGroup(int fd, const struct stat& old) {
    // EINVAL: an owner that this system's user namespace cannot name.
    const auto refused = [] { return errno == EPERM || errno == EINVAL; };
    if (::fchown(fd, old.st_uid, old.st_gid) == 0)
        return;
    if (!refused())
        throw systemError(errno);
    if (::fchown(fd, uid_t(-1), old.st_gid) != 0 && !refused())
        throw systemError(errno);
}

} // namespace

void reportFileSizeLimitAsWriteError() {
    std::signal(SIGXFSZ, SIG_IGN);
}

QString resolveLinks(const QString& path) {
    // Every component is looked at, as the kernel looks at it: a link that another user put in a shared
    // folder must not lead a write elsewhere when it names a folder on the way either.
    const QString absolute =
        QDir::isAbsolutePath(path) ? path : QDir::currentPath() + QLatin1Char('/') + path;
    QStringList pending = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString done;
    bool linked = false;
    const auto withRest = [&](const QString& resolved) {
        return pending.isEmpty() ? resolved : resolved + QLatin1Char('/') + pending.join(QLatin1Char('/'));
    };
    for (int hops = 0; !pending.isEmpty();) {
        const QString part = pending.takeFirst();
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            done.truncate(qMax<qsizetype>(done.lastIndexOf(QLatin1Char('/')), 0));
            continue;
        }
        const QString candidate = done + QLatin1Char('/') + part;
        const QByteArray name = nativePath(candidate);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            done = candidate;
            continue;
        }
        // Too many links: the one who opens the path is told of the loop.
        if (++hops > MaxLinkHops)
            return withRest(candidate);
        refuseLinkOfAnotherUser(candidate, st);
        QByteArray link(qMax<qsizetype>(qsizetype(st.st_size) + 1, PATH_MAX), Qt::Uninitialized);
        const ssize_t length = ::readlink(name.constData(), link.data(), size_t(link.size()));
        if (length < 0 || length == link.size())
            return withRest(candidate);
        link.truncate(length);
        const QString next = QFile::decodeName(link);
        if (next.startsWith(QLatin1Char('/')))
            done.clear();
        pending = next.split(QLatin1Char('/'), Qt::SkipEmptyParts) + pending;
        linked = true;
    }
    // A path without links keeps the form it was given in, for the messages that name it.
    if (!linked)
        return path;
    return done.isEmpty() ? QStringLiteral("/") : done;
}

struct ReplacementFile::Private {
    QString target;
    QString temporary;
    int fd = -1;
    bool committed = false;

    // Also when the constructor fails half-way.
    ~Private() {
        if (fd >= 0)
            ::close(fd);
        if (!committed && !temporary.isEmpty())
            ::unlink(nativePath(temporary).constData());
    }
};

ReplacementFile::ReplacementFile(const QString& path, std::optional<mode_t> newFileMode)
    : d(std::make_unique<Private>()) {
    d->target = resolveLinks(path);
    struct stat old {};
    std::optional<mode_t> mode = newFileMode;
    const bool replacing = ::lstat(nativePath(d->target).constData(), &old) == 0;
    if (replacing) {
        if (S_ISLNK(old.st_mode))
            throw systemError(ELOOP);
        if (!S_ISREG(old.st_mode))
            throw notRegular();
        // The rename needs only the folder's permission: a file made read-only is kept as its owner wants.
        if (::faccessat(AT_FDCWD, nativePath(d->target).constData(), W_OK, AT_EACCESS) != 0)
            throw systemError(errno);
        mode = old.st_mode & 07777;
    } else if (errno != ENOENT) {
        throw systemError(errno);
    }
    const QDir folder = QFileInfo(d->target).absoluteDir();
    for (int attempt = 0; d->fd < 0; ++attempt) {
        d->temporary = folder.filePath(temporaryPrefix(d->target) + randomName(TemporaryNameLength));
        d->fd = ::open(nativePath(d->temporary).constData(),
                       O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode ? 0600 : 0666);
        if (d->fd < 0 && (errno != EEXIST || attempt == 100)) {
            const int error = errno;
            d->temporary.clear();
            throw systemError(error);
        }
    }
    // The owner first: a change of owner takes the set-user-ID and set-group-ID bits off.
    if (replacing)
        keepOwnerAndGroup(d->fd, old);
    if (mode && ::fchmod(d->fd, *mode) != 0)
        throw systemError(errno);
}

ReplacementFile::~ReplacementFile() = default;

const QString& ReplacementFile::target() const {
    return d->target;
}

void ReplacementFile::write(const char* data, qint64 size) {
    writeAll(d->fd, data, size);
}

struct stat ReplacementFile::commit() {
    // The status is taken from the new file before it replaces the old one: the rename keeps it.
    struct stat st {};
    if (::fsync(d->fd) != 0 || ::fstat(d->fd, &st) != 0)
        throw systemError(errno);
    // Closing reports the last write errors of some file systems (NFS), so its result counts.
    if (::close(std::exchange(d->fd, -1)) != 0)
        throw systemError(errno);
    if (::rename(nativePath(d->temporary).constData(), nativePath(d->target).constData()) != 0)
        throw systemError(errno);
    d->committed = true;
    // The rename is on disk only once the folder is: until then a power loss can bring the old file back.
    const int folder = ::open(nativePath(QFileInfo(d->target).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        throw systemError(errno);
    // A file system that cannot sync a folder (EINVAL) keeps its renames by other means.
    const bool synced = ::fsync(folder) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(folder);
    if (!synced)
        throw systemError(error);
    return st;
}

struct stat replaceFile(const QString& path, const QByteArray& bytes, std::optional<mode_t> newFileMode) {
    ReplacementFile file(path, newFileMode);
    file.write(bytes);
    return file.commit();
}

void removeLeftTemporaryFiles(const QString& target, qint64 ageSeconds) {
    const QDir folder = QFileInfo(target).absoluteDir();
    const QString prefix = temporaryPrefix(target);
    const QRegularExpression name(QStringLiteral("^%1[A-Za-z0-9]{%2}$")
                                      .arg(QRegularExpression::escape(prefix))
                                      .arg(TemporaryNameLength));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-ageSeconds);
    const QFileInfoList found =
        folder.entryInfoList({prefix + QLatin1Char('*')}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo& info : found) {
        if (!name.match(info.fileName()).hasMatch() || info.lastModified() >= before)
            continue;
        if (::unlink(nativePath(info.filePath()).constData()) != 0 && errno != ENOENT)
            qWarning("The temporary file %s cannot be removed: %s", qPrintable(info.filePath()),
                     std::strerror(errno));
    }
}

void appendToFile(const QString& path, const QByteArray& bytes, mode_t newFileMode) {
    // O_NONBLOCK: opening a FIFO would otherwise wait for a reader; without one the open fails with ENXIO,
    // as it does for a device without a driver. A folder fails with EISDIR.
    // O_NOFOLLOW: a link put in the place of the file after it was resolved is not followed.
    const int fd =
        ::open(nativePath(resolveLinks(path)).constData(),
               O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, newFileMode);
    if (fd < 0)
        throw errno == ENXIO || errno == EISDIR ? notRegular() : systemError(errno);
    struct stat st {};
    try {
        if (::fstat(fd, &st) != 0)
            throw systemError(errno);
        if (!S_ISREG(st.st_mode))
            throw notRegular();
        // The system would take the part that fits under a file-size limit and leave a line cut short, to
        // which the next append would be joined.
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            quint64(st.st_size) + quint64(bytes.size()) > quint64(limit.rlim_cur))
            throw systemError(EFBIG);
        writeAll(fd, bytes.constData(), bytes.size());
    } catch (...) {
        ::close(fd);
        throw;
    }
    if (::close(fd) != 0)
        throw systemError(errno);
}

} // namespace files
