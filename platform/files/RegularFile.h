#pragma once

#include <QByteArray>
#include <QString>

#include <stdexcept>

#include <sys/stat.h>

// Reading the files that the programs take as input (hives, XML files, scripts). Such a file is refused
// unless it is a regular file: a FIFO would hold the program in open() or read() for as long as nobody writes
// to it, and a device such as /dev/zero never ends. The file is opened without waiting for a writer and
// checked through the opened descriptor, so the file that was checked is the file that is read, also when a
// link or a FIFO is put in its place meanwhile. The size the file reports is never trusted: files of /proc
// and /sys report none and hold text, and any file may grow while it is read; a read goes on to the end of
// the file, up to a bound that the caller gives.
namespace files {

// what() is the reason in UTF-8, to follow "cannot be read: " in the caller's message: the system's
// description when opening, reading or writing failed, else a clause ("it is not a regular file").
class Error : public std::runtime_error {
public:
    Error(const QString& reason, int systemError);
    QString reason() const { return QString::fromUtf8(what()); }
    // The system's error number, 0 when the file was refused for what it is.
    int systemError() const { return systemError_; }

private:
    int systemError_;
};

class RegularFile {
public:
    // Opens the file for reading, links followed only as a write follows them (resolveLinks); throws Error
    // when it cannot be opened, is not a regular file, or a link to it is one that is not followed.
    explicit RegularFile(const QString& path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // The opened file's status.
    const struct stat& status() const { return status_; }

    // Throws Error when the size the file reports is beyond maxSize bytes, so that a file too large is
    // refused before any of it is used; a smaller size is no promise (reads stay bounded).
    void refuseLargerThan(qint64 maxSize) const;

    // Reads on from where the last read ended: at most `size` bytes into `buffer`, 0 at the end of the file.
    // Throws Error when reading fails or the file goes on beyond maxSize bytes.
    qint64 read(char* buffer, qint64 size, qint64 maxSize);

    // Reads the file from where the last read ended to its end; throws Error when reading fails or the file
    // holds more than maxSize bytes.
    QByteArray readAll(qint64 maxSize);

private:
    int fd_ = -1;
    struct stat status_ {};
    qint64 offset_ = 0;
};

// The whole file at path, as RegularFile reads it.
QByteArray readRegularFile(const QString& path, qint64 maxSize);

} // namespace files
