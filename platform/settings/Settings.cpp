#include "Settings.h"

#include "CodePage.h"

#include <RegularFile.h>

#include <QFile>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>

#include <cerrno>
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
        // A missing file is no file (readFile decides whether that is allowed); a link to a missing file is a
        // mistake to point out.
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

// One file's entries in the order of its lines, so that a refusal names the first line at fault.
struct IniFile {
    QList<Entry> entries;
};

IniFile parse(const QString& path, const QByteArray& bytes) {
    IniFile ini;
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();

    QSet<QString> seen; // by lookupName("Section/name")
    QString section;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray raw = lines[i];
        const QString where = QStringLiteral("line %1").arg(i + 1);
        if (raw.endsWith('\r'))
            raw.chop(1);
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
        if (seen.contains(lookupName(key)))
            throw refused(path, QStringLiteral("%1: %2 is set a second time").arg(where, key));
        seen.insert(lookupName(key));
        ini.entries.append({key, value, path});
    }
    return ini;
}

// A file that the user named must be there: running on the built-in defaults instead would connect with
// passwords and a driver that the user did not choose.
IniFile readFile(const QString& path, bool named) {
    const FileContent content = readTrusted(path);
    if (!content.exists) {
        if (named)
            throw refused(path, QStringLiteral("it does not exist; KORVELLAN_SETTINGS names it"));
        return {};
    }
    IniFile ini = parse(path, content.bytes);
    if ((content.mode & (S_IRGRP | S_IROTH)) != 0) {
        for (const Entry& entry : ini.entries) {
            if (isSecret(lookupName(entry.key)))
                throw refused(path,
                              QStringLiteral("it holds a password or the script key (%1) but can be read by "
                                             "other users. Make it readable by its owner only (chmod 600)")
                                  .arg(entry.key));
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

// The files are read once per process: what check() accepted at the start is what every later read gets, so
// a file changed or broken while a program runs cannot fail a step half-way through, nor mix two versions of
// the passwords, the script key or the code page in one run.
struct Store {
    QMutex mutex;
    bool loaded = false;
    QHash<QString, Entry> entries; // by lookupName("Section/name")
    QString refusal;

    void load() {
        entries.clear();
        refusal.clear();
        loaded = true;
        try {
            const QString named = overridePath();
            const QStringList files =
                named.isEmpty() ? QStringList{systemFile(), userFile()} : QStringList{named};
            for (const QString& file : files) {
                for (const Entry& entry : readFile(file, !named.isEmpty()).entries)
                    entries.insert(lookupName(entry.key), entry);
            }
        } catch (const Error& e) {
            entries.clear();
            refusal = QString::fromUtf8(e.what());
        }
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

void testing::reload() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.loaded = false;
}

} // namespace settings
