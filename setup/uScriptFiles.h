#pragma once

#include "uCoder.h"

#include <QByteArray>
#include <QString>

#include <stdexcept>

class QIODevice;

namespace db {
class Connection;
} // namespace db

// Encoded script files: records laid back to back, with nothing before, between or after them. A record is a
// signed 32-bit count N (0 or more) followed by N 32-bit cipher words, all little-endian; the words are one
// line of the plain script enciphered by TCoder.

// Writes one record per non-blank line of the plain script (leading blanks and control characters dropped,
// "/*WITH ENCRYPTION*/" in any letter case turned into "WITH ENCRYPTION"). False on any error, silently; a
// target that was already created keeps the records written before the error. The source is never touched.
bool EncodeScriptFile(const QString& SourceFileName, const QString& TargetFileName);

// Runs an encoded script batch by batch: the lines up to a line that reads GO make one batch, sent on the
// connection with its command time-out, which this sets to 120 seconds and leaves so; text after the last GO
// is not sent. The lines are text in the configured code page (General/CodePage), read strictly: a batch
// holding a line that is not fails like a batch the server refuses. The script must be a regular file. On
// the first error (file, record, text, driver) it stops, shows the error's text in a message box and gives
// False; the batches sent before stay done.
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

// Reads the records of an encoded script from a random-access device (a file, a buffer), one at a time.
class TScriptRecordReader {
public:
    // `name` only goes into error messages.
    TScriptRecordReader(QIODevice& device, const QString& name);

    // The next record's words; False at the end of the device. Throws TScriptFileError for a record cut short
    // (also a count larger than what is left of the device: nothing is allocated for it) or a negative count,
    // and for a read error of the device.
    bool ReadRecord(TLongCodeArray& Words);

private:
    void read(void* target, qint64 size);

    QIODevice& device_;
    QString name_;
    qint64 size_;
};

// True when the line, without the characters of code 32 or less at either end and with a-z taken as A-Z,
// reads GO.
bool IsGoLine(const QByteArray& Line);
