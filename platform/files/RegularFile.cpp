#include "RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace files {
namespace {

QString systemText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Error tooLarge(qint64 maxSize) {
    return Error(QStringLiteral("it is larger than %1 bytes").arg(maxSize), 0);
}

} // namespace

Error::Error(const QString& reason, int systemError)
    : std::runtime_error(reason.toStdString()), systemError_(systemError) {}

RegularFile::RegularFile(const QString& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. It changes nothing for a
    // regular file.
    fd_ = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) {
        const int error = errno;
        throw Error(systemText(error), error);
    }
    if (::fstat(fd_, &status_) != 0) {
        const int error = errno;
        ::close(fd_);
        throw Error(systemText(error), error);
    }
    if (!S_ISREG(status_.st_mode)) {
        ::close(fd_);
        throw Error(QStringLiteral("it is not a regular file"), 0);
    }
}

RegularFile::~RegularFile() {
    ::close(fd_);
}

QByteArray RegularFile::readAll(qint64 maxSize) {
    if (status_.st_size > maxSize)
        throw tooLarge(maxSize);
    // The size is a first guess only: the file may grow or shrink while it is read.
    QByteArray content;
    content.reserve(qsizetype(status_.st_size) + 1);
    char buffer[64 * 1024];
    for (off_t offset = 0;;) {
        const ssize_t got = ::pread(fd_, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            const int error = errno;
            throw Error(systemText(error), error);
        }
        if (got == 0)
            return content;
        if (content.size() + got > maxSize)
            throw tooLarge(maxSize);
        content.append(buffer, got);
        offset += got;
    }
}

QByteArray readRegularFile(const QString& path, qint64 maxSize) {
    return RegularFile(path).readAll(maxSize);
}

} // namespace files
