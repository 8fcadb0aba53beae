#include "uScriptFiles.h"

#include "CodePage.h"
#include "Connection.h"
#include "DataSet.h"
#include "MessageBox.h"
#include "RegularFile.h"
#include "WriteFile.h"
#include "uSQLTools.h"

#include <QFile>
#include <QIODevice>
#include <QSysInfo>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <iconv.h>
#include <limits>
#include <memory>
#include <new>
#include <sys/stat.h>

namespace {

constexpr int CtrlZ = 26;

std::atomic<qint64> maxScriptFileSizeForTests{-1};

qint64 maxScriptFileSize() {
    const qint64 forTests = maxScriptFileSizeForTests;
    return forTests < 0 ? MaxScriptFileSize : forTests;
}
constexpr qint64 ChunkSize = 64 * 1024;

class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

EncodeError cannotRead(const QString& name, const files::Error& e) {
    return EncodeError(QStringLiteral("cannot read \"%1\": %2").arg(name, e.reason()).toStdString());
}

EncodeError cannotWrite(const QString& name, const files::Error& e) {
    return EncodeError(QStringLiteral("cannot write \"%1\": %2").arg(name, e.reason()).toStdString());
}

// The source script, byte by byte, through a buffer of its own.
class ByteSource {
public:
    ByteSource(files::RegularFile& file, const QString& name) : file_(file), name_(name) {}

    // The next byte, or -1 at the end of the file.
    int next() {
        if (position_ == buffer_.size()) {
            buffer_.resize(ChunkSize);
            qint64 got = 0;
            try {
                got = file_.read(buffer_.data(), ChunkSize, maxScriptFileSize());
            } catch (const files::Error& e) {
                throw cannotRead(name_, e);
            }
            buffer_.resize(got);
            position_ = 0;
            if (got == 0)
                return -1;
        }
        return static_cast<unsigned char>(buffer_[position_++]);
    }

private:
    files::RegularFile& file_;
    QString name_;
    QByteArray buffer_;
    qsizetype position_ = 0;
};

// The encoded script, written in chunks.
class RecordSink {
public:
    RecordSink(files::ReplacementFile& file, const QString& name) : file_(file), name_(name) {}

    void write(const TLongCodeArray& words) {
        if (words.size() > size_t(std::numeric_limits<qint32>::max()))
            throw EncodeError("line too long for one record");
        // A script that the runner would refuse is not written: the target is replaced by nothing.
        written_ += 4 + 4 * qint64(words.size());
        if (written_ > maxScriptFileSize())
            throw EncodeError(
                QStringLiteral("the encoded script would be larger than %1 bytes, the most that "
                               "is run")
                    .arg(maxScriptFileSize())
                    .toStdString());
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
        try {
            file_.write(buffer_);
        } catch (const files::Error& e) {
            throw cannotWrite(name_, e);
        }
        buffer_.clear();
    }

private:
    files::ReplacementFile& file_;
    QString name_;
    QByteArray buffer_;
    qint64 written_ = 0;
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

// Replacing the target would put the encoded script in the place of its own source, which is then lost.
bool sameFile(const files::RegularFile& source, const QString& target) {
    struct stat targetStatus {};
    if (::stat(QFile::encodeName(target).constData(), &targetStatus) != 0)
        return false;
    return source.status().st_dev == targetStatus.st_dev && source.status().st_ino == targetStatus.st_ino;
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

// `doing` is "open" or "read"; a file refused for what it is (not a regular file, too large) is not run.
TScriptFileError scriptFileError(const QString& name, const files::Error& e, const QString& doing) {
    if (e.systemError() == 0)
        return TScriptFileError(QStringLiteral("Cannot run \"%1\": %2.").arg(name, e.reason()).toStdString());
    return TScriptFileError(
        QStringLiteral("Cannot %1 file \"%2\". %3").arg(doing, name, e.reason()).toStdString());
}

// Opens the encoded script, which must be a regular file: a FIFO or a device could hold the run for ever. A
// file that says it is too large is refused before its first batch runs, not after some have.
std::unique_ptr<files::RegularFile> openScript(const QString& name) {
    try {
        auto file = std::make_unique<files::RegularFile>(name);
        file->refuseLargerThan(maxScriptFileSize());
        return file;
    } catch (const files::Error& e) {
        throw scriptFileError(name, e, QStringLiteral("open"));
    }
}

// The batch being collected, kept in the form the driver takes (UTF-16): each line is converted from the
// code page once, as it is added, straight into the batch, so that a batch of megabytes is neither converted
// again nor copied before it is sent. Conversion is strict: a script that is not text in the code page must
// fail, not reach the database with its letters replaced.
class BatchText {
public:
    BatchText() = default;
    ~BatchText() {
        if (converter_ != NoConverter)
            iconv_close(converter_);
    }
    BatchText(const BatchText&) = delete;
    BatchText& operator=(const BatchText&) = delete;

    // Adds the line and the blank, CR and LF that end it; false, with the batch as it was, when the line is
    // not text in the code page. Throws std::runtime_error for a code page that iconv does not know.
    bool append(const QByteArray& line) {
        if (codePage_.isNull())
            start();
        const qsizetype at = text_.size();
        qsizetype end = at;
        if (!(singleByte_ ? convertByTable(line, at, end) : convert(line, at, end))) {
            text_.resize(at);
            return false;
        }
        grow(end + 3);
        QChar* tail = text_.data() + end;
        tail[0] = QLatin1Char(' ');
        tail[1] = QLatin1Char('\r');
        tail[2] = QLatin1Char('\n');
        return true;
    }

    const QString& text() const { return text_; }
    const QString& codePage() const { return codePage_; }

    // Keeps the buffer: the next batch is usually of the same size.
    void clear() { text_.resize(0); }

private:
    static inline const iconv_t NoConverter = reinterpret_cast<iconv_t>(-1);

    void start() {
        codePage_ = codepage::name();
        converter_ = iconv_open(QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE",
                                codePage_.toLatin1().constData());
        if (converter_ == NoConverter)
            throw std::runtime_error("Unknown code page \"" + codePage_.toStdString() +
                                     "\" (setting General/CodePage).");
        singleByte_ = makeTable();
    }

    // A code page of one byte a character (windows-1251 and its kin) is converted through a table of iconv's
    // own answers for each byte: the same text, without iconv's cost on every byte of a long script. The
    // table is not used when a byte alone is incomplete (it starts a longer sequence), gives no character
    // or more than one, which is how multi-byte and stateful code pages answer, nor when a pair of bytes
    // gives anything but the two characters of the table, as where a letter and a following accent are
    // joined into one character (windows-1258).
    bool makeTable() {
        for (int byte = 0; byte < 256; ++byte) {
            char16_t target[4];
            int units = 0;
            const char source = char(byte);
            if (convertAlone(&source, 1, target, units) && units == 1) {
                table_[byte] = target[0];
                known_[byte] = true;
            } else if (units >= 0) {
                return false;
            }
        }
        // Marks that join a letter before them lie in the upper half.
        for (int first = 0; first < 256; ++first) {
            for (int second = 0x80; second < 256; ++second) {
                if (!known_[first] || !known_[second])
                    continue;
                const char source[2] = {char(first), char(second)};
                char16_t target[4];
                int units = 0;
                if (!convertAlone(source, 2, target, units) || units != 2 || target[0] != table_[first] ||
                    target[1] != table_[second])
                    return false;
            }
        }
        return true;
    }

    // Converts a few bytes by themselves; `units` is the number of UTF-16 units they gave, or -1 when iconv
    // refused them as no text of the code page.
    bool convertAlone(const char* source, size_t size, char16_t* target, int& units) {
        char* in = const_cast<char*>(source);
        size_t inLeft = size;
        char* out = reinterpret_cast<char*>(target);
        const size_t capacity = 4 * sizeof(char16_t);
        size_t outLeft = capacity;
        bool converted = iconv(converter_, &in, &inLeft, &out, &outLeft) != size_t(-1);
        const bool refused = !converted && errno == EILSEQ;
        converted = converted && iconv(converter_, nullptr, nullptr, &out, &outLeft) != size_t(-1);
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        units = refused ? -1 : int((capacity - outLeft) / sizeof(char16_t));
        return converted;
    }

    bool convertByTable(const QByteArray& line, qsizetype at, qsizetype& end) {
        grow(at + line.size());
        QChar* out = text_.data() + at;
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if (!known_[byte])
                return false;
            *out++ = QChar(table_[byte]);
        }
        end = at + line.size();
        return true;
    }

    // Converts the line into the batch from character `at` on; `end` is where its text ends.
    bool convert(const QByteArray& line, qsizetype at, qsizetype& end) {
        char* in = const_cast<char*>(line.constData());
        size_t inLeft = size_t(line.size());
        // A byte of the code page gives at most one UTF-16 unit: a character beyond the basic plane takes two
        // units, but at least two bytes in every code page that has one.
        qsizetype room = line.size() + 2;
        end = at;
        for (;;) {
            grow(end + room);
            char* out = reinterpret_cast<char*>(text_.data() + end);
            size_t outLeft = size_t(text_.size() - end) * sizeof(QChar);
            const size_t rc = iconv(converter_, &in, &inLeft, &out, &outLeft);
            end = reinterpret_cast<QChar*>(out) - text_.data();
            if (rc != size_t(-1)) {
                // A stateful code page may still have a shift to close at the end of the line.
                const bool closed = iconv(converter_, nullptr, nullptr, &out, &outLeft) != size_t(-1);
                end = reinterpret_cast<QChar*>(out) - text_.data();
                if (closed)
                    return true;
                break;
            }
            if (errno != E2BIG)
                break;
            room *= 2;
        }
        iconv(converter_, nullptr, nullptr, nullptr, nullptr);
        return false;
    }

    // The batch is `size` characters long afterwards; its room grows by half at least, so that a long batch
    // is not moved line by line.
    void grow(qsizetype size) {
        if (size > text_.capacity())
            text_.reserve(qMax(size, text_.capacity() + text_.capacity() / 2));
        text_.resize(size);
    }

    QString codePage_;
    iconv_t converter_ = NoConverter;
    bool singleByte_ = false;
    std::array<char16_t, 256> table_{};
    std::bitset<256> known_;
    QString text_;
};

QString undecodableMessage(const QString& fileName, qint64 line, const QString& codePage) {
    return QStringLiteral(
               "Line %1 of the encoded script \"%2\" is not text in the code page \"%3\" (the setting "
               "General/CodePage).")
        .arg(line)
        .arg(fileName, codePage);
}

// How a version procedure answered.
enum class VersionAnswer {
    Answered, // with the version, or without one (no row, a NULL value, no result set at all)
    Failed,   // with an error: the procedure is missing or failed
    LinkLost, // not at all: the link to the server is gone
};

// The dataset's own record for a statement that ran without giving a result set: the procedure answered,
// only without rows.
bool isNoResultSet(const db::ErrorRecord& record) {
    return record.sqlState == QLatin1String("24000") && record.nativeError == 0;
}

VersionAnswer readVersion(db::Connection* Connection, const QString& sql, QString& version) {
    version.clear();
    db::DataSet dataSet;
    if (!OpenQuery(Connection, &dataSet, sql)) {
        if (Connection->linkLost())
            return VersionAnswer::LinkLost;
        // A failure the driver gave no reason for is a failure too.
        const QList<db::ErrorRecord>& records = Connection->errors();
        return !records.isEmpty() && std::all_of(records.begin(), records.end(), isNoResultSet)
                   ? VersionAnswer::Answered
                   : VersionAnswer::Failed;
    }
    try {
        if (dataSet.recordCount() > 0) {
            dataSet.first();
            version = dataSet.fieldByName(QStringLiteral("value")).asString();
        }
    } catch (const std::exception&) {
        version.clear();
    }
    dataSet.close();
    return VersionAnswer::Answered;
}

} // namespace

void scriptfiles::testing::setMaxScriptFileSize(qint64 bytes) {
    maxScriptFileSizeForTests = bytes;
}

bool EncodeScriptFile(const QString& SourceFileName, const QString& TargetFileName, QString* Reason) {
    try {
        const TCoder coder;
        std::unique_ptr<files::RegularFile> source;
        try {
            source = std::make_unique<files::RegularFile>(SourceFileName);
        } catch (const files::Error& e) {
            throw cannotRead(SourceFileName, e);
        }
        std::unique_ptr<files::ReplacementFile> target;
        try {
            target = std::make_unique<files::ReplacementFile>(TargetFileName);
        } catch (const files::Error& e) {
            throw cannotWrite(TargetFileName, e);
        }
        if (sameFile(*source, target->target()))
            throw EncodeError(
                QStringLiteral("\"%1\" is the script itself").arg(TargetFileName).toStdString());
        ByteSource bytes(*source, SourceFileName);
        RecordSink sink(*target, TargetFileName);
        encodeLines(bytes, sink, coder);
        sink.flush();
        try {
            target->commit();
        } catch (const files::Error& e) {
            throw cannotWrite(TargetFileName, e);
        }
        return true;
    } catch (const std::bad_alloc&) {
        if (Reason)
            *Reason = QStringLiteral("out of memory");
        return false;
    } catch (const std::exception& e) {
        if (Reason)
            *Reason = QString::fromUtf8(e.what());
        return false;
    }
}

bool ExecuteScriptFile(db::Connection* Connection, const QString& FileName) {
    try {
        if (Connection == nullptr)
            throw std::runtime_error("No database connection to run the script on.");
        Connection->setCommandTimeout(120);
        BatchText batch;
        const TCoder coder;
        const std::unique_ptr<files::RegularFile> file = openScript(FileName);
        TScriptRecordReader reader(*file, FileName);
        TLongCodeArray words;
        qint64 record = 0;
        // The first line of the batch being collected that is not text in the code page. The batch fails
        // only when it is sent: text after the last GO never is.
        qint64 undecodable = 0;
        while (reader.ReadRecord(words)) {
            ++record;
            QByteArray line = coder.Decode(words);
            TCoder::CutAtZero(line);
            if (line.isEmpty())
                continue;
            if (IsGoLine(line)) {
                if (undecodable != 0)
                    throw TScriptFileError(
                        undecodableMessage(FileName, undecodable, batch.codePage()).toStdString());
                Connection->execute(batch.text(), Connection->commandTimeout());
                batch.clear();
            } else if (undecodable == 0 && !batch.append(line)) {
                undecodable = record;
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
    // An empty version is what a database says whose procedures answer without one; a query that failed
    // says nothing about the version, and an update must not go on as if the database had none.
    const VersionAnswer byKey =
        readVersion(Connection, QStringLiteral("exec RegistrySelectByKey 'BaseVersion'"), Version);
    if (byKey == VersionAnswer::LinkLost)
        return false;
    if (!Version.isEmpty())
        return true;
    const VersionAnswer all =
        readVersion(Connection, QStringLiteral("exec RegistrySelect 'BaseVersion'"), Version);
    if (all == VersionAnswer::LinkLost) {
        Version.clear();
        return false;
    }
    return byKey == VersionAnswer::Answered || all == VersionAnswer::Answered;
}

TScriptRecordReader::TScriptRecordReader(QIODevice& device, const QString& name)
    : source_([&device, name](char* buffer, qint64 size) {
          const qint64 got = device.read(buffer, size);
          if (got < 0)
              throw TScriptFileError(QStringLiteral("Cannot read file \"%1\". %2")
                                         .arg(name, device.errorString())
                                         .toStdString());
          return got;
      }),
      name_(name), buffer_(ChunkSize, Qt::Uninitialized) {}

TScriptRecordReader::TScriptRecordReader(files::RegularFile& file, const QString& name)
    : source_([&file, name](char* buffer, qint64 size) {
          try {
              return file.read(buffer, size, maxScriptFileSize());
          } catch (const files::Error& e) {
              throw scriptFileError(name, e, QStringLiteral("read"));
          }
      }),
      name_(name), buffer_(ChunkSize, Qt::Uninitialized) {}

bool TScriptRecordReader::ReadRecord(TLongCodeArray& Words) {
    const qint64 start = offset_;
    char head[4];
    const qint64 got = read(head, 4);
    if (got == 0)
        return false;
    if (got < 4)
        throw TScriptFileError(endOfFileMessage(name_).toStdString());
    const qint32 count = qFromLittleEndian<qint32>(head);
    if (count < 0)
        throw TScriptFileError(
            QStringLiteral("Invalid record at offset %1 of \"%2\": negative word count %3.")
                .arg(start)
                .arg(name_)
                .arg(count)
                .toStdString());
    // The words grow as they arrive, never ahead of them: a count beyond what the source holds ends at its
    // end, having taken no more memory than the source had bytes.
    constexpr qint64 WordsPerStep = ChunkSize / 4;
    Words.clear();
    for (qint64 left = count; left > 0;) {
        const qint64 step = qMin(left, WordsPerStep);
        const size_t at = Words.size();
        Words.resize(at + size_t(step));
        if (read(reinterpret_cast<char*>(Words.data() + at), 4 * step) < 4 * step)
            throw TScriptFileError(endOfFileMessage(name_).toStdString());
        left -= step;
    }
    if (count > 0)
        qFromLittleEndian<quint32>(Words.data(), count, Words.data());
    return true;
}

qint64 TScriptRecordReader::read(char* target, qint64 size) {
    qint64 done = 0;
    while (done < size) {
        if (position_ == filled_) {
            filled_ = source_(buffer_.data(), buffer_.size());
            position_ = 0;
            if (filled_ == 0)
                break;
        }
        const qint64 step = qMin(size - done, filled_ - position_);
        std::memcpy(target + done, buffer_.constData() + position_, size_t(step));
        position_ += step;
        done += step;
    }
    offset_ += done;
    return done;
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
