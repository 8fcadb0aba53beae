#include "Settings.h"

#include "CodePage.h"

#include <RegularFile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace settings {
namespace {

// Far more than any settings file needs; a larger file is refused instead of being read into memory.
constexpr qint64 MaxFileSize = 1024 * 1024;

const QHash<QString, QVariant>& defaults() {
    static const QHash<QString, QVariant> table{
        {keys::SaPassword, QStringLiteral("8")},
        {keys::BackupOperatorPassword, QStringLiteral("w7qrm3xz")},
        {keys::ServicePassword, QStringLiteral("tobvulaxsi")},
        {keys::OperatorPassword, QStringLiteral("qupzethl")},
        {keys::ManagerPassword, QStringLiteral("vixobuk")},
        {keys::CipherKey, QStringLiteral("0126b00514b6181c97c18b0ceef3fe5cc322d733ad918789cb1e74cf8b911c56")},
        {keys::CodePage, QString()},
        {keys::OdbcDriver, QStringLiteral("FreeTDS")},
        {keys::OdbcDriverOptions, QString()},
        {keys::CurrentUserRegistryFolder,
         QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/Korvellan/registry"},
        {keys::LocalMachineRegistryFolder, QStringLiteral("/var/lib/korvellan/registry")},
        {keys::BrowserAddress, QStringLiteral("255.255.255.255")},
        {keys::BrowserPort, 1434},
        {keys::BrowserWait, 2000},
        {keys::ServiceUnit, QStringLiteral("mssql-server")},
        {keys::ServiceControl, QStringLiteral("systemctl")},
        // Above systemd's own start time-out (90 s by default), so that its verdict normally ends a wait
        // first.
        {keys::ServiceWait, 120},
    };
    return table;
}

// Names compare as Windows compares INI names: without regard to letter case.
QString lookupName(const QString& key) {
    return key.toLower();
}

bool isSecret(const QString& lookup) {
    return lookup.startsWith(QLatin1String("passwords/")) || lookup == lookupName(keys::CipherKey);
}

bool isBlank(QChar c) {
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

// Only blanks and tabs are trimmed: any other character an administrator typed belongs to the value.
QString trimBlanks(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

Error refused(const QString& path, const QString& reason) {
    return Error(QStringLiteral("The settings file %1 is refused: %2.").arg(path, reason).toStdString());
}

struct FileContent {
    bool exists = false;
    mode_t mode = 0;
    QByteArray bytes;
};

// The checks and the read go through one descriptor, so the file that was checked is the file that is read.
FileContent readTrusted(const QString& path) {
    try {
        files::RegularFile file(path);
        const struct stat& st = file.status();
        if (st.st_uid != ::geteuid() && st.st_uid != 0)
            throw refused(
                path, QStringLiteral("it belongs to another user (uid %1); it names the ODBC driver library "
                                     "that the programs load, so it must belong to the user who runs them "
                                     "or to root")
                          .arg(st.st_uid));
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            throw refused(
                path, QStringLiteral("other users can write it; it names the ODBC driver library that the "
                                     "programs load. Make it writable by its owner only (chmod go-w)"));
        return {true, st.st_mode, file.readAll(MaxFileSize)};
    } catch (const files::Error& e) {
        struct stat link {};
        // A missing file means the built-in defaults; a link to a missing file is a mistake to point out.
        if (e.systemError() == ENOENT && ::lstat(QFile::encodeName(path).constData(), &link) != 0)
            return {};
        if (e.systemError() == 0)
            throw refused(path, e.reason());
        throw refused(path, QStringLiteral("it cannot be read (%1)").arg(e.reason()));
    }
}

struct Entry {
    QString key; // "Section/name" as written in the file
    QString value;
    QString file;
};

// One file as read line by line; the raw lines are kept so that a write changes only the line it must.
struct IniFile {
    QList<QByteArray> lines; // without their line ends
    bool crlf = false;
    QHash<QString, Entry> entries;        // by lookupName("Section/name")
    QHash<QString, qsizetype> keyLine;    // by lookupName("Section/name")
    QHash<QString, qsizetype> sectionEnd; // by lookupName(section): the line after its last line
};

IniFile parse(const QString& path, const QByteArray& bytes) {
    IniFile ini;
    ini.lines = bytes.split('\n');
    if (ini.lines.size() > 1 && ini.lines.last().isEmpty())
        ini.lines.removeLast();
    else if (ini.lines.size() == 1 && ini.lines.first().isEmpty())
        ini.lines.clear();

    QString section;
    for (qsizetype i = 0; i < ini.lines.size(); ++i) {
        QByteArray raw = ini.lines[i];
        const QString where = QStringLiteral("line %1").arg(i + 1);
        if (raw.endsWith('\r')) {
            raw.chop(1);
            ini.crlf = true;
        }
        if (i == 0 && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        if (raw.contains('\0'))
            throw refused(path, where + QStringLiteral(" holds a NUL character"));
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
        const QString text = decoder.decode(raw);
        if (decoder.hasError())
            throw refused(path, where + QStringLiteral(" is not UTF-8 text"));

        const QString line = trimBlanks(text);
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const QString name =
                line.endsWith(QLatin1Char(']')) ? trimBlanks(line.mid(1, line.size() - 2)) : QString();
            if (name.isEmpty() || name.contains(QLatin1Char('[')) || name.contains(QLatin1Char(']')) ||
                name.contains(QLatin1Char('/')))
                throw refused(path, where + QStringLiteral(" is not a section header of the form [Name]"));
            section = name;
            ini.sectionEnd.insert(lookupName(section), i + 1);
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // The line is not quoted back: it may be a mistyped password.
        if (equals < 0)
            throw refused(path,
                          where + QStringLiteral(" is neither a [section], a comment nor a name=value line"));
        const QString name = trimBlanks(line.left(equals));
        if (name.isEmpty())
            throw refused(path, where + QStringLiteral(" has no name before its \"=\""));
        if (section.isEmpty())
            throw refused(path, QStringLiteral("%1: %2 stands before any [section]").arg(where, name));
        const QString key = section + QLatin1Char('/') + name;
        const QString value = trimBlanks(line.mid(equals + 1));
        // Some INI readers take enclosing quotes off and some keep them; either reading could be wrong.
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) && value.endsWith(QLatin1Char('"')))
            throw refused(path,
                          QStringLiteral("%1: the value of %2 is enclosed in double quotes, which would be "
                                         "read as part of it; write the value without them")
                              .arg(where, key));
        const QString lookup = lookupName(key);
        if (ini.entries.contains(lookup))
            throw refused(path, QStringLiteral("%1: %2 is set a second time").arg(where, key));
        ini.entries.insert(lookup, {key, value, path});
        ini.keyLine.insert(lookup, i);
        ini.sectionEnd.insert(lookupName(section), i + 1);
    }
    return ini;
}

IniFile readFile(const QString& path) {
    const FileContent content = readTrusted(path);
    if (!content.exists)
        return {};
    IniFile ini = parse(path, content.bytes);
    if ((content.mode & (S_IRGRP | S_IROTH)) != 0) {
        for (auto it = ini.entries.cbegin(); it != ini.entries.cend(); ++it) {
            if (isSecret(it.key()))
                throw refused(path,
                              QStringLiteral("it holds a password or the script key (%1) but can be read by "
                                             "other users. Make it readable by its owner only (chmod 600)")
                                  .arg(it->key));
        }
    }
    return ini;
}

QString overridePath() {
    return qEnvironmentVariable("KORVELLAN_SETTINGS");
}

QString userFile() {
    return QSettings(QSettings::IniFormat, QSettings::UserScope, "Korvellan", "Korvellan").fileName();
}

QString systemFile() {
    return QSettings(QSettings::IniFormat, QSettings::SystemScope, "Korvellan", "Korvellan").fileName();
}

struct Store {
    QMutex mutex;
    bool loaded = false;
    QHash<QString, Entry> entries;
    QString refusal;

    void load() {
        entries.clear();
        refusal.clear();
        try {
            const QString path = overridePath();
            const QStringList files =
                path.isEmpty() ? QStringList{systemFile(), userFile()} : QStringList{path};
            for (const QString& file : files)
                entries.insert(readFile(file).entries);
        } catch (const Error& e) {
            entries.clear();
            refusal = QString::fromUtf8(e.what());
        }
        loaded = true;
    }

    void ensureUsable() {
        if (!loaded)
            load();
        if (!refusal.isEmpty())
            throw Error(refusal.toStdString());
    }
};

Store& store() {
    static Store instance;
    return instance;
}

void checkWritable(const QString& section, const QString& name, const QString& key, const QString& text) {
    if (section.isEmpty() || name.isEmpty() || section.contains(QLatin1Char('[')) ||
        section.contains(QLatin1Char(']')) || name.contains(QLatin1Char('=')) || trimBlanks(name) != name ||
        trimBlanks(section) != section)
        throw Error(
            QStringLiteral("The setting name %1 cannot be written as Section/name.").arg(key).toStdString());
    const auto cannot = [&](const QString& why) {
        return Error(QStringLiteral("The value of %1 cannot be written to the settings file: %2.")
                         .arg(key, why)
                         .toStdString());
    };
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text.contains(QChar(0)))
        throw cannot(QStringLiteral("it holds a line break or a NUL character"));
    if (trimBlanks(text) != text)
        throw cannot(QStringLiteral("it begins or ends with a blank"));
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        throw cannot(QStringLiteral("it is enclosed in double quotes"));
}

// Writes `bytes` to a new file beside `path`, readable by its owner only from its creation, and puts it in
// the place of `path` only once it is whole and on disk.
void replaceFile(const QString& path, const QByteArray& bytes) {
    const auto failed = [&](const QString& what, int error) {
        return Error(QStringLiteral("The settings file %1 could not be written: %2 (%3).")
                         .arg(path, what, systemError(error))
                         .toStdString());
    };
    QByteArray temp = QFile::encodeName(path) + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw failed(QStringLiteral("cannot create a file in its folder"), errno);
    const auto abandon = [&](const QString& what) {
        const int error = errno;
        ::close(fd);
        ::unlink(temp.constData());
        return failed(what, error);
    };
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = ENOSPC;
            throw abandon(QStringLiteral("write"));
        }
        done += wrote;
    }
    if (::fsync(fd) != 0)
        throw abandon(QStringLiteral("sync"));
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        throw failed(QStringLiteral("close"), error);
    }
    if (::rename(temp.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temp.constData());
        throw failed(QStringLiteral("rename"), error);
    }
    const int dir = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

} // namespace

void check() {
    QString codePage;
    QString file;
    {
        Store& s = store();
        QMutexLocker lock(&s.mutex);
        s.ensureUsable();
        const Entry entry = s.entries.value(lookupName(keys::CodePage));
        codePage = entry.value;
        file = entry.file;
    }
    if (!codePage.isEmpty() && !codepage::isKnown(codePage))
        throw Error(
            QStringLiteral("The code page \"%1\" set as %2 in %3 is not known to this system (iconv -l "
                           "lists the known ones).")
                .arg(codePage, QLatin1String(keys::CodePage), file)
                .toStdString());
}

QVariant value(const QString& key) {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.ensureUsable();
    auto found = s.entries.constFind(lookupName(key));
    if (found != s.entries.constEnd())
        return found->value;
    return defaults().value(key);
}

QString string(const QString& key) {
    return value(key).toString();
}

int integer(const QString& key) {
    return value(key).toInt();
}

QString writableFile() {
    const QString path = overridePath();
    return path.isEmpty() ? userFile() : path;
}

void setValue(const QString& key, const QVariant& value) {
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QString() : key.left(slash);
    const QString name = slash < 0 ? QString() : key.mid(slash + 1);
    const QString text = value.toString();
    checkWritable(section, name, key, text);

    const QString path = writableFile();
    IniFile ini = readFile(path);
    const QByteArray line = (name + QLatin1Char('=') + text).toUtf8();
    const QString lookup = lookupName(key);
    if (ini.keyLine.contains(lookup)) {
        ini.lines[ini.keyLine.value(lookup)] = line;
    } else if (ini.sectionEnd.contains(lookupName(section))) {
        ini.lines.insert(ini.sectionEnd.value(lookupName(section)), line);
    } else {
        if (!ini.lines.isEmpty())
            ini.lines.append(QByteArray());
        ini.lines.append(('[' + section + ']').toUtf8());
        ini.lines.append(line);
    }
    const QByteArray end = ini.crlf ? "\r\n" : "\n";
    QByteArray bytes;
    for (QByteArray& l : ini.lines) {
        if (l.endsWith('\r'))
            l.chop(1);
        bytes += l + end;
    }

    // The same reader must give back exactly what was asked for (a lone surrogate, for one, would not).
    if (parse(path, bytes).entries.value(lookup).value != text)
        throw Error(
            QStringLiteral("The value of %1 cannot be written to the settings file so that it reads back "
                           "the same.")
                .arg(key)
                .toStdString());

    QDir().mkpath(QFileInfo(path).absolutePath());
    replaceFile(path, bytes);
    reload();
}

void reload() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.load();
}

} // namespace settings
