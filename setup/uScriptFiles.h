#pragma once

#include "uCoder.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <stdexcept>

class QIODevice;

namespace db {
class Connection;
} // namespace db

namespace files {
class RegularFile;
} // namespace files

// Encoded script files: records laid back to back, with nothing before, between or after them. A record is a
// signed 32-bit count N (0 or more) followed by N 32-bit cipher words, all little-endian; the words are one
// line of the plain script enciphered by TCoder.

// The largest script file, plain or encoded, that is read: far beyond any script of the product, it bounds
// what a file that never ends can make the programs read.
inline constexpr qint64 MaxScriptFileSize = qint64(256) * 1024 * 1024;

namespace scriptfiles::testing {
// Reads and writes scripts up to `bytes` (MaxScriptFileSize again with a negative number), so that a test
// can go beyond the bound with a small file.
void setMaxScriptFileSize(qint64 bytes);
} // namespace scriptfiles::testing

// Writes one record per non-blank line of the plain script (leading blanks and control characters dropped,
// "/*WITH ENCRYPTION*/" in any letter case turned into "WITH ENCRYPTION"). Both must be regular files (the
// target where it exists): a FIFO or a device is refused, never waited for. The target is replaced only by a
// whole encoded script: a script cut short by an error would still run, without its last lines. False on
// any error, silently; `Reason`, when given, then says why. The source is never touched.
bool EncodeScriptFile(const QString& SourceFileName, const QString& TargetFileName,
                      QString* Reason = nullptr);

// Runs an encoded script batch by batch: the lines up to a line that reads GO make one batch, sent on the
// connection with its command time-out, which this sets to 120 seconds and leaves so; text after the last GO
// is not sent. The lines are text in the configured code page (General/CodePage), read strictly: a batch
// holding a line that is not fails like a batch the server refuses. The script must be a regular file, and
// is read to its end whatever size it reports (a file of /proc reports none). On the first error (file,
// record, text, driver) it stops, shows the error's text in a message box and gives False; the batches sent
// before stay done.
bool ExecuteScriptFile(db::Connection* Connection, const QString& FileName);

// "use Korvellan" on the connection: True when the database could be entered; it is then the current
// database.
bool DatabaseExists(db::Connection* Connection);

// The version text that the scripts leave under the registry key BaseVersion: empty when the registry
// procedures answer without one. False when the version cannot be read: the connection is missing or not
// open, its link to the server is lost, or both procedures fail with an error; the text is then empty.
bool GetDatabaseVersion(db::Connection* Connection, QString& Version);

// A file that is not a well-formed sequence of records.
class TScriptFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the records of an encoded script one at a time, from where the source stands to its end.
class TScriptRecordReader {
public:
    // A device (a buffer, say) or a file that files::RegularFile has opened; the file is read up to
    // MaxScriptFileSize. `name` only goes into error messages.
    TScriptRecordReader(QIODevice& device, const QString& name);
    TScriptRecordReader(files::RegularFile& file, const QString& name);

    // The next record's words; False at the end of the source. Throws TScriptFileError for a record cut short
    // (also a count larger than what is left: words are kept only as they arrive, so nothing is allocated
    // that the source does not hold) or a negative count, and for a read error of the source.
    bool ReadRecord(TLongCodeArray& Words);

private:
    // Copies up to `size` bytes; fewer only at the end of the source.
    qint64 read(char* target, qint64 size);

    // Reads up to `size` bytes into `buffer`; 0 at the end; throws TScriptFileError.
    std::function<qint64(char* buffer, qint64 size)> source_;
    QString name_;
    QByteArray buffer_;
    qint64 filled_ = 0;
    qint64 position_ = 0;
    qint64 offset_ = 0; // bytes taken from the buffer so far, for messages
};

// True when the line, without the characters of code 32 or less at either end and with a-z taken as A-Z,
// reads GO.
bool IsGoLine(const QByteArray& Line);
