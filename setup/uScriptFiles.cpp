#include "uScriptFiles.h"

#include "CodePage.h"
#include "Connection.h"
#include "DataSet.h"
#include "MessageBox.h"
#include "uSQLTools.h"

#include <QFile>
#include <QIODevice>
#include <QtEndian>

#include <limits>
#include <new>
#include <sys/stat.h>

namespace {

constexpr int CtrlZ = 26;
constexpr qint64 ChunkSize = 64 * 1024;

class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The source script, byte by byte, through a buffer of its own.
class ByteSource {
public:
    explicit ByteSource(QFile& file) : file_(file) {}

    // The next byte, or -1 at the end of the file.
    int next() {
        if (position_ == buffer_.size()) {
            buffer_.resize(ChunkSize);
            const qint64 got = file_.read(buffer_.data(), ChunkSize);
            if (got < 0)
                throw EncodeError(file_.errorString().toStdString());
            buffer_.resize(got);
            position_ = 0;
            if (got == 0)
                return -1;
        }
        return static_cast<unsigned char>(buffer_[position_++]);
    }

private:
    QFile& file_;
    QByteArray buffer_;
    qsizetype position_ = 0;
};

// The encoded script, written in chunks.
class RecordSink {
public:
    explicit RecordSink(QFile& file) : file_(file) {}

    void write(const TLongCodeArray& words) {
        if (words.size() > size_t(std::numeric_limits<qint32>::max()))
            throw EncodeError("line too long for one record");
        char count[4];
        qToLittleEndian<qint32>(qint32(words.size()), count);
        buffer_.append(count, 4);
        const qsizetype at = buffer_.size();
        buffer_.resize(at + qsizetype(4 * words.size()));
        qToLittleEndian<quint32>(words.data(), qsizetype(words.size()), buffer_.data() + at);
        if (buffer_.size() >= ChunkSize)
            flush();
    }

    void flush() {
        if (!buffer_.isEmpty() && file_.write(buffer_) != buffer_.size())
            throw EncodeError(file_.errorString().toStdString());
        buffer_.clear();
        if (!file_.flush())
            throw EncodeError(file_.errorString().toStdString());
    }

private:
    QFile& file_;
    QByteArray buffer_;
};

QByteArray replaceWithEncryption(const QByteArray& line) {
    static const QByteArray marker = QByteArrayLiteral("/*with encryption*/");
    // toLower changes ASCII letters only and keeps every position, so offsets found in it hold for the line.
    const QByteArray lower = line.toLower();
    qsizetype found = lower.indexOf(marker);
    if (found < 0)
        return line;
    QByteArray result;
    qsizetype from = 0;
    while (found >= 0) {
        result.append(line.constData() + from, found - from);
        result.append("WITH ENCRYPTION");
        from = found + marker.size();
        found = lower.indexOf(marker, from);
    }
    result.append(line.constData() + from, line.size() - from);
    return result;
}

// Truncating the target would destroy a source that is the same file under another name.
bool sameFile(const QFile& source, const QString& targetName) {
    struct stat sourceStat {};
    struct stat targetStat {};
    if (::fstat(source.handle(), &sourceStat) != 0)
        return false;
    if (::stat(QFile::encodeName(targetName).constData(), &targetStat) != 0)
        return false;
    return sourceStat.st_dev == targetStat.st_dev && sourceStat.st_ino == targetStat.st_ino;
}

void encodeLines(ByteSource& source, RecordSink& sink, const TCoder& coder) {
    QByteArray line;
    bool inLine = false;
    for (;;) {
        const int c = source.next();
        if (!inLine) {
            if (c < 0 || c == CtrlZ)
                return;
            if (c <= ' ')
                continue;
            inLine = true;
            line.append(char(c));
            continue;
        }
        if (c < 0 || c == CtrlZ || c == '\n') {
            sink.write(coder.Encode(replaceWithEncryption(line)));
            if (c != '\n')
                return;
            line.clear();
            inLine = false;
            continue;
        }
        // A CR before the LF belongs to the line end; a CR on its own is dropped and the line goes on.
        if (c != '\r')
            line.append(char(c));
    }
}

QString endOfFileMessage(const QString& name) {
    return QStringLiteral("Read beyond end of file \"%1\".").arg(name);
}

QString readVersion(db::Connection* Connection, const QString& sql) {
    db::DataSet dataSet;
    QString version;
    if (OpenQuery(Connection, &dataSet, sql)) {
        try {
            if (dataSet.recordCount() > 0) {
                dataSet.first();
                version = dataSet.fieldByName(QStringLiteral("value")).asString();
            }
        } catch (const std::exception&) {
            version.clear();
        }
        dataSet.close();
    }
    return version;
}

} // namespace

bool EncodeScriptFile(const QString& SourceFileName, const QString& TargetFileName) {
    try {
        const TCoder coder;
        QFile source(SourceFileName);
        if (!source.open(QIODevice::ReadOnly))
            return false;
        if (sameFile(source, TargetFileName))
            return false;
        QFile target(TargetFileName);
        if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        ByteSource bytes(source);
        RecordSink sink(target);
        try {
            encodeLines(bytes, sink, coder);
        } catch (...) {
            // What was encoded before the error stays in the target.
            try {
                sink.flush();
            } catch (const EncodeError&) {
            }
            throw;
        }
        sink.flush();
        target.close();
        return target.error() == QFileDevice::NoError;
    } catch (const std::exception&) {
        return false;
    }
}

bool ExecuteScriptFile(db::Connection* Connection, const QString& FileName) {
    try {
        if (Connection == nullptr)
            throw std::runtime_error("No database connection to run the script on.");
        Connection->setCommandTimeout(120);
        QByteArray batch;
        const TCoder coder;
        QFile file(FileName);
        if (!file.open(QIODevice::ReadOnly))
            throw TScriptFileError(QStringLiteral("Cannot open file \"%1\". %2")
                                       .arg(FileName, file.errorString())
                                       .toStdString());
        TScriptRecordReader reader(file, FileName);
        TLongCodeArray words;
        while (reader.ReadRecord(words)) {
            QByteArray line = coder.Decode(words);
            TCoder::CutAtZero(line);
            if (line.isEmpty())
                continue;
            if (IsGoLine(line)) {
                Connection->execute(codepage::toUnicode(batch), Connection->commandTimeout());
                batch.clear();
            } else {
                batch.append(line);
                batch.append(" \r\n");
            }
        }
        return true;
    } catch (const std::bad_alloc&) {
        ui::messageBox(QStringLiteral("Out of memory."), QString(), ui::Icon::None, ui::Buttons::Ok, nullptr);
        return false;
    } catch (const std::exception& e) {
        ui::messageBox(QString::fromUtf8(e.what()), QString(), ui::Icon::None, ui::Buttons::Ok, nullptr);
        return false;
    }
}

bool DatabaseExists(db::Connection* Connection) {
    return ExecuteSQL(Connection, QStringLiteral("use Korvellan"), 15);
}

bool GetDatabaseVersion(db::Connection* Connection, QString& Version) {
    Version.clear();
    if (Connection == nullptr || !Connection->connected())
        return false;
    Version = readVersion(Connection, QStringLiteral("exec RegistrySelectByKey 'BaseVersion'"));
    if (!Version.isEmpty())
        return true;
    Version = readVersion(Connection, QStringLiteral("exec RegistrySelect 'BaseVersion'"));
    return true;
}

// The size is taken once: asking a file for it costs a system call per record, and a file that changes while
// it is read still ends in a short read, which fails like a record cut short.
TScriptRecordReader::TScriptRecordReader(QIODevice& device, const QString& name)
    : device_(device), name_(name), size_(device.size()) {}

bool TScriptRecordReader::ReadRecord(TLongCodeArray& Words) {
    if (size_ - device_.pos() <= 0)
        return false;
    const qint64 start = device_.pos();
    char head[4];
    read(head, 4);
    const qint32 count = qFromLittleEndian<qint32>(head);
    if (count < 0)
        throw TScriptFileError(
            QStringLiteral("Invalid record at offset %1 of \"%2\": negative word count %3.")
                .arg(start)
                .arg(name_)
                .arg(count)
                .toStdString());
    // The count is checked against what the file still holds before anything is allocated for it.
    const qint64 bytes = 4 * qint64(count);
    if (bytes > size_ - device_.pos())
        throw TScriptFileError(endOfFileMessage(name_).toStdString());
    Words.resize(size_t(count));
    read(Words.data(), bytes);
    if (count > 0)
        qFromLittleEndian<quint32>(Words.data(), count, Words.data());
    return true;
}

void TScriptRecordReader::read(void* target, qint64 size) {
    if (size == 0)
        return;
    const qint64 got = device_.read(static_cast<char*>(target), size);
    if (got < 0)
        throw TScriptFileError(
            QStringLiteral("Cannot read file \"%1\". %2").arg(name_, device_.errorString()).toStdString());
    if (got < size)
        throw TScriptFileError(endOfFileMessage(name_).toStdString());
}

bool IsGoLine(const QByteArray& Line) {
    qsizetype begin = 0;
    qsizetype end = Line.size();
    while (begin < end && static_cast<unsigned char>(Line[begin]) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(Line[end - 1]) <= ' ')
        --end;
    return end - begin == 2 && (Line[begin] == 'G' || Line[begin] == 'g') &&
           (Line[begin + 1] == 'O' || Line[begin + 1] == 'o');
}
