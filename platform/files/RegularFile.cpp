#include "RegularFile.h"

#include "SystemError.h"
#include "WriteFile.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace files {
namespace {

Error tooLarge(qint64 maxSize) {
    return Error(QStringLiteral("it is larger than %1 bytes").arg(maxSize), 0);
}

} // namespace

Error::Error(const QString& reason, int systemError)
    : std::runtime_error(reason.toStdString()), systemError_(systemError) {}

RegularFile::RegularFile(const QString& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing for a
    // regular file. O_NOFOLLOW: a link put in the place of the file after it was resolved is not followed.
    fd_ = ::open(QFile::encodeName(resolveLinks(path)).constData(),
                 O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (fd_ < 0)
        throw systemError(errno);
    if (::fstat(fd_, &status_) != 0) {
        const int error = errno;
        ::close(fd_);
        throw systemError(error);
    }
    if (!S_ISREG(status_.st_mode)) {
        ::close(fd_);
        throw Error(QStringLiteral("it is not a regular file"), 0);
    }
}

RegularFile::~RegularFile() {
    ::close(fd_);
}

qint64 RegularFile::read(char* buffer, qint64 size, qint64 maxSize) {
    // One byte beyond the bound is asked for, so that a file of exactly maxSize bytes is told from a longer
    // one without a read past its end.
    const qint64 room = maxSize - offset_ + 1;
    for (;;) {
        const ssize_t got = ::pread(fd_, buffer, size_t(qMin(size, room)), off_t(offset_));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw systemError(errno);
        if (offset_ + got > maxSize)
            throw tooLarge(maxSize);
        offset_ += got;
        return got;
    }
}

void RegularFile::refuseLargerThan(qint64 maxSize) const {
    if (status_.st_size > maxSize)
        throw tooLarge(maxSize);
}

QByteArray RegularFile::readAll(qint64 maxSize) {
    refuseLargerThan(maxSize);
    QByteArray content;
    content.reserve(qsizetype(status_.st_size) + 1);
    char buffer[64 * 1024];
    while (const qint64 got = read(buffer, sizeof buffer, maxSize))
        content.append(buffer, got);
    return content;
}

QByteArray readRegularFile(const QString& path, qint64 maxSize) {
    return RegularFile(path).readAll(maxSize);
}

} // namespace files
