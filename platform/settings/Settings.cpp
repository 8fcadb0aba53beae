#include "Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSettings>
#include <QStandardPaths>

#include <cstdio>
#include <sys/stat.h>

namespace settings {
namespace {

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

bool isSecret(const QString& key) {
    return key.startsWith(QLatin1String("Passwords/"), Qt::CaseInsensitive) ||
           key.compare(QLatin1String(keys::CipherKey), Qt::CaseInsensitive) == 0;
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

bool readableByOthers(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Adds the keys of one file to `into`, unless the file must be refused.
void readFile(const QString& path, QHash<QString, QVariant>& into) {
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    QSettings file(path, QSettings::IniFormat);
    const QStringList keys = file.allKeys();
    bool holdsSecret = false;
    for (const QString& key : keys)
        holdsSecret = holdsSecret || isSecret(key);
    if (holdsSecret && readableByOthers(path)) {
        std::fprintf(stderr,
                     "Korvellan: the settings file %s holds a password but can be read by other users; it is "
                     "ignored. Make it readable by its owner only (chmod 600).\n",
                     QFile::encodeName(path).constData());
        return;
    }
    for (const QString& key : keys)
        into.insert(key, file.value(key));
}

struct Store {
    QMutex mutex;
    bool loaded = false;
    QHash<QString, QVariant> values;

    void load() {
        values.clear();
        const QString path = overridePath();
        if (!path.isEmpty()) {
            readFile(path, values);
        } else {
            readFile(systemFile(), values);
            readFile(userFile(), values);
        }
        loaded = true;
    }
};

Store& store() {
    static Store instance;
    return instance;
}

} // namespace

QVariant value(const QString& key) {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    if (!s.loaded)
        s.load();
    auto found = s.values.constFind(key);
    if (found != s.values.constEnd())
        return *found;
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
    const QString path = writableFile();
    QDir().mkpath(QFileInfo(path).absolutePath());
    {
        QSettings file(path, QSettings::IniFormat);
        file.setValue(key, value);
        file.sync();
    }
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    reload();
}

void reload() {
    Store& s = store();
    QMutexLocker lock(&s.mutex);
    s.load();
}

} // namespace settings
