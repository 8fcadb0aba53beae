#pragma once

#include "RegularFile.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

// Writing the files that the programs make or keep (hives, encoded scripts, the backup log). A file that
// holds state is replaced only by a complete one: the new content is written to a temporary file beside it,
// synced, renamed over it and the folder synced, so that after a failure or a power loss the file is the old
// one or the new one, never a part. Every write is checked, a short one included. A file that is there must
// be a regular file: a FIFO or a device in its place is refused, never written to or replaced.
namespace files {

// The file that a read or a write through `path` reaches: symbolic links of every component followed, also
// to a file that does not exist yet; `path` itself when it holds no link. Replacing that file keeps a link a
// link. A link is followed only where the system follows it with protected_symlinks on, whether or not this
// machine has that on: in a folder that has its sticky bit and that everybody may write (/tmp), only a link
// of the user's own or of the folder's owner; anybody could have put any other one there, pointing at any
// file of ours. Throws Error naming such a link.
QString resolveLinks(const QString& path);

// Makes a file-size limit (ulimit -f) a write error: a write that passes it fails with EFBIG, which every
// write here reports, where the system would otherwise end the process with SIGXFSZ, without a word and
// with its temporary file left behind. Called once at a program's start.
void reportFileSizeLimitAsWriteError();

// A new file for `path`, put in its place by commit(). Until then nothing is changed at `path`, and a
// ReplacementFile destroyed without commit() leaves nothing behind.
class ReplacementFile {
public:
    // Makes the new file beside the file that `path` reaches (resolveLinks). It takes the permissions of the
    // file it replaces, its access ACL and the extended attributes this user may set (user.*; trusted.* and
    // security.* where the system allows), and its owner and group as far as the system lets this user give
    // them (root keeps both; a member of the file's group keeps the group; anybody else's new file is their
    // own); where there is no file, exactly `newFileMode`, or without one what the umask leaves of 0666, as
    // any new file. Where the file system or the system refuses the ACL, the users and groups it names lose
    // their access and the file's group keeps its own rights, not the ACL's mask; a refused attribute is
    // left out. Nobody else can read it before it has its permissions. Throws Error when the file there is
    // not a regular file, this user may not write it (as the system grants write access, so root may write a
    // read-only file), a link to it is one that is not followed, or the new file cannot be made.
    explicit ReplacementFile(const QString& path, std::optional<mode_t> newFileMode = std::nullopt);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The file that commit() replaces.
    const QString& target() const;

    // Appends every byte or throws Error.
    void write(const char* data, qint64 size);
    void write(const QByteArray& bytes) { write(bytes.constData(), bytes.size()); }

    // Syncs the new file, renames it over the target and syncs the folder; gives the new file's status.
    // Throws Error, with the target unchanged unless only the folder's sync failed.
    struct stat commit();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

// Replaces the file at `path` with `bytes` through a ReplacementFile.
struct stat replaceFile(const QString& path, const QByteArray& bytes,
                        std::optional<mode_t> newFileMode = std::nullopt);

// Removes the temporary files that ReplacementFile left beside `target` (a file as resolveLinks gives it) in
// a process that ended before its commit, those older than `ageSeconds`. Only for a caller that keeps every
// other writer of the file out meanwhile (a lock file); the age guards against a writer that the lock did
// not keep out.
void removeLeftTemporaryFiles(const QString& target, qint64 ageSeconds);

// Appends `bytes` to the regular file at `path` (links followed as resolveLinks follows them) in one write,
// creating it with `newFileMode` (less the umask) when missing; never waits for a reader of a FIFO. Bytes
// that would pass the file-size limit are not written at all. Throws Error when the file cannot be opened,
// is not a regular file, or not every byte was written and the file closed.
void appendToFile(const QString& path, const QByteArray& bytes, mode_t newFileMode);

} // namespace files
