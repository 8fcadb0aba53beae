#include "WriteFile.h"

#include "SystemError.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <acl/libacl.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <limits.h>
#include <sys/acl.h>
#include <sys/resource.h>
#include <sys/xattr.h>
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

// Whether the file system or the system refused to read or set an ACL or an extended attribute: one that
// has none (ENOTSUP), one that only a more privileged user may set (EPERM, EACCES: trusted.*, security.*),
// one that names nobody this system's user namespace knows (EINVAL).
bool attributeRefused(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP || error == EPERM || error == EACCES || error == EINVAL;
}

// The group's own rights of an ACL, within its mask: what the group may do. With an ACL the mode's group
// bits are the mask, the most that named users and groups get, not what the file's group gets.
mode_t groupRightsWithinMask(acl_t acl) {
    mode_t group = S_IRWXG;
    mode_t mask = S_IRWXG;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0)
            continue;
        const mode_t bits = (acl_get_perm(permissions, ACL_READ) == 1 ? S_IRGRP : 0) |
                            (acl_get_perm(permissions, ACL_WRITE) == 1 ? S_IWGRP : 0) |
                            (acl_get_perm(permissions, ACL_EXECUTE) == 1 ? S_IXGRP : 0);
        if (tag == ACL_GROUP_OBJ)
            group = bits;
        else if (tag == ACL_MASK)
            mask = bits;
    }
    return group & mask;
}

// The new file gets the old one's access ACL, so that every user and group named there keeps their rights,
// and no ACL where the old one has none (a folder's default ACL gave the new file one). `mode` is the mode
// the new file has been given, the old one's. Where the ACL cannot be set, the mode's group bits are the
// group's own rights, never the mask: the named users and groups lose their access, and nobody gains any.
void keepAccessControlList(int fd, const QByteArray& old, mode_t mode) {
    const acl_t acl = acl_get_file(old.constData(), ACL_TYPE_ACCESS);
    if (!acl) {
        if (attributeRefused(errno))
            return;
        throw systemError(errno);
    }
    const bool kept = acl_set_fd(fd, acl) == 0;
    const int error = errno;
    const mode_t group = groupRightsWithinMask(acl);
    acl_free(acl);
    if (kept)
        return;
    if (!attributeRefused(error))
        throw systemError(error);
    if (::fchmod(fd, (mode & ~mode_t(S_IRWXG)) | group) != 0)
        throw systemError(errno);
}

// The whole of a list or a value of extended attributes, read with `read(buffer, size)` as the xattr calls
// read; none when the system refused it. Another process may make it longer meanwhile: then it is read again.
template <typename Read> std::optional<QByteArray> readAttributeData(Read read) {
    for (;;) {
        const ssize_t size = read(nullptr, 0);
        if (size < 0) {
            if (attributeRefused(errno) || errno == ENODATA)
                return std::nullopt;
            throw systemError(errno);
        }
        QByteArray data(qsizetype(size), Qt::Uninitialized);
        const ssize_t got = read(data.data(), size_t(data.size()));
        if (got >= 0) {
            data.truncate(got);
            return data;
        }
        if (errno != ERANGE) {
            if (attributeRefused(errno) || errno == ENODATA)
                return std::nullopt;
            throw systemError(errno);
        }
    }
}

// The new file gets the old one's extended attributes that this user may set: every user.* attribute, and
// trusted.* and security.* where the system lets this user set them. The ACLs (system.*) are not among them.
void keepExtendedAttributes(int fd, const QByteArray& old) {
    const std::optional<QByteArray> names = readAttributeData(
        [&](char* buffer, size_t size) { return ::llistxattr(old.constData(), buffer, size); });
    if (!names)
        return;
    for (const QByteArray& name : names->split('\0')) {
        if (name.isEmpty() || name.startsWith("system."))
            continue;
        const std::optional<QByteArray> value = readAttributeData([&](char* buffer, size_t size) {
            return ::lgetxattr(old.constData(), name.constData(), buffer, size);
        });
        if (value && ::fsetxattr(fd, name.constData(), value->constData(), size_t(value->size()), 0) != 0 &&
            !attributeRefused(errno))
            throw systemError(errno);
    }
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
    // The owner first: a change of owner takes the set-user-ID and set-group-ID bits off. The ACL after the
    // mode: with an ACL the mode's group bits are its mask, which the ACL sets.
    if (replacing)
        keepOwnerAndGroup(d->fd, old);
    if (mode && ::fchmod(d->fd, *mode) != 0)
        throw systemError(errno);
    if (replacing) {
        const QByteArray oldPath = nativePath(d->target);
        keepAccessControlList(d->fd, oldPath, *mode);
        keepExtendedAttributes(d->fd, oldPath);
    }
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
