/*
 * Writes one settings value into the file that KORVELLAN_SETTINGS names, then has the settings
 * layer read it again. setValue splits the key at its first slash and refuses names and values
 * that would not read back the same. It has the settings layer parse any existing file, so that a
 * file it refuses is left alone, and reads that file with a 1 MiB bound. It edits the lines in
 * withValue, puts the result in place through replaceFile with mode 0600, reloads, and compares
 * the value read back with the text written. reload only creates a missing file, empty, before
 * reloading.
 */
#include "SettingsWriter.h"

#include <RegularFile.h>
#include <WriteFile.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

#include <sys/stat.h>

namespace settings {
namespace {

// Only spaces and tabs count, so an empty text has no blank end and "" passes.
bool hasBlankEnd(const QString& text) {
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    return !text.isEmpty() && (blank(text.front()) || blank(text.back()));
}

// The section and name come from the key's first slash. "Server/Port" gives section "Server" and
// name "Port". "Port" alone gives an empty section and is refused here, and "A/B/C" gives name
// "B/C".
void checkWritable(const QString& section, const QString& name, const QString& key, const QString& text) {
    if (section.isEmpty() || name.isEmpty() || section.contains(QLatin1Char('[')) ||
        section.contains(QLatin1Char(']')) || name.contains(QLatin1Char('=')) ||
        name.startsWith(QLatin1Char(';')) || name.startsWith(QLatin1Char('#')) ||
        name.startsWith(QLatin1Char('[')) || hasBlankEnd(name) || hasBlankEnd(section))
        throw Error(
            QStringLiteral("The setting name %1 cannot be written as Section/name.").arg(key).toStdString());
    const auto cannot = [&](const QString& why) {
        return Error(QStringLiteral("The value of %1 cannot be written to the settings file: %2.")
                         .arg(key, why)
                         .toStdString());
    };
    // Each check refuses a value that the file could not hold as one line that reads back
    // unchanged, so the read-back test in setValue never meets it.
    if (text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r')) || text.contains(QChar(0)))
        throw cannot(QStringLiteral("it holds a line break or a NUL character"));
    if (hasBlankEnd(text))
        throw cannot(QStringLiteral("it begins or ends with a blank"));
    if (text.size() >= 2 && text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')))
        throw cannot(QStringLiteral("it is enclosed in double quotes"));
    // A lone surrogate does not survive the round trip through UTF-8, so the decoded text differs
    // from the original.
    if (QString::fromUtf8(text.toUtf8()) != text)
        throw cannot(QStringLiteral("it is not Unicode text (a lone surrogate)"));
}

// The file with `name=text` in place of the key's line, or added at the end of its section, or in a new
// section at the end; every other line is kept as it was, and so are the file's line ends.
QByteArray withValue(const QByteArray& bytes, const QString& section, const QString& name,
                     const QString& text) {
    // A file that ends in a line feed splits with an empty last element, which is dropped here and
    // restored when the lines are joined. An empty file becomes an empty list.
    QList<QByteArray> lines = bytes.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    qsizetype keyLine = -1;
    qsizetype sectionEnd = -1;
    QString current;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = QString::fromUtf8(lines[i]).trimmed();
        // A byte order mark on the first line is ignored for matching, but it stays in the line
        // written back.
        if (i == 0 && line.startsWith(QChar(0xFEFF)))
            line = line.mid(1).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // The last character is taken as the closing bracket. Lines before any header keep
            // `current` empty and never match, since the section is never empty here.
            current = line.mid(1, line.size() - 2).trimmed();
            if (current.compare(section, Qt::CaseInsensitive) == 0)
                sectionEnd = i + 1;
            continue;
        }
        if (current.compare(section, Qt::CaseInsensitive) != 0)
            continue;
        // The insert point follows the last header or entry of the section, so a new key goes
        // after its last entry and ahead of any blank or comment lines after it. In a section
        // given twice, a new key goes into the later occurrence.
        sectionEnd = i + 1;
        // A line without '=' is compared whole. Among several lines naming the key, the last one
        // is replaced.
        if (line.left(line.indexOf(QLatin1Char('='))).trimmed().compare(name, Qt::CaseInsensitive) == 0)
            keyLine = i;
    }
    const QByteArray entry = (name + QLatin1Char('=') + text).toUtf8();
    if (keyLine >= 0) {
        lines[keyLine] = entry;
    } else if (sectionEnd >= 0) {
        lines.insert(sectionEnd, entry);
    } else {
        // A blank line separates the new section from existing text; an empty file becomes
        // "[Section]\nname=text\n" only.
        if (!lines.isEmpty())
            lines.append(QByteArray());
        lines.append(('[' + section + ']').toUtf8());
        lines.append(entry);
    }
    // One "\r\n" anywhere makes every line end in it. "a=1\r\n" splits into "a=1\r", loses the
    // carriage return, and is joined back as "a=1\r\n".
    const QByteArray end = bytes.contains("\r\n") ? "\r\n" : "\n";
    QByteArray result;
    for (QByteArray& line : lines) {
        if (line.endsWith('\r'))
            line.chop(1);
        result += line + end;
    }
    return result;
}

// Puts `bytes` in the place of `path` only once they are whole and on disk, through the programs' own atomic
// replace; a new file is readable by its owner only from its creation.
void replaceFile(const QString& path, const QByteArray& bytes) {
    // files::replaceFile is only reached with a folder that exists; its errors are rethrown as
    // settings errors that carry the reason.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        throw Error(QStringLiteral("The settings file %1 could not be written: its folder cannot be created.")
                        .arg(path)
                        .toStdString());
    try {
        files::replaceFile(path, bytes, 0600);
    } catch (const files::Error& e) {
        throw Error(QStringLiteral("The settings file %1 could not be written: %2.")
                        .arg(path, e.reason())
                        .toStdString());
    }
}

bool present(const QString& path) {
    struct stat st {};
    // lstat does not follow links, so a link counts as present even where its target is missing.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

QString writableFile() {
    const QString path = qEnvironmentVariable("KORVELLAN_SETTINGS");
    if (path.isEmpty())
        throw Error("KORVELLAN_SETTINGS names no settings file to write.");
    return path;
}

void setValue(const QString& key, const QVariant& value) {
    const qsizetype slash = key.indexOf(QLatin1Char('/'));
    const QString section = slash < 0 ? QString() : key.left(slash);
    const QString name = slash < 0 ? QString() : key.mid(slash + 1);
    const QString text = value.toString();
    checkWritable(section, name, key, text);

    const QString path = writableFile();
    QByteArray bytes;
    // A missing file is edited from empty bytes, which gives one new section holding the value.
    if (present(path)) {
        // A file that the programs would refuse is not written over: the test that made it means it.
        settings::value(key);
        try {
            // The read is bounded at 1 MiB, and its failures come back as files::Error with a
            // reason.
            bytes = files::readRegularFile(path, 1024 * 1024);
        } catch (const files::Error& e) {
            throw Error(QStringLiteral("The settings file %1 cannot be read: %2.")
                            .arg(path, e.reason())
                            .toStdString());
        }
    }
    replaceFile(path, withValue(bytes, section, name, text));
    // The settings layer reads the file only once, so it must reload before the value can be
    // compared.
    testing::reload();
    if (settings::string(key) != text)
        throw Error(
            QStringLiteral("The value of %1 was written to the settings file but reads back otherwise.")
                .arg(key)
                .toStdString());
}

void reload() {
    const QString path = writableFile();
    // A missing file is created through the same atomic replace, so it is owner-only from the
    // start and the reload that follows finds it.
    if (!present(path))
        replaceFile(path, QByteArray());
    testing::reload();
}

} // namespace settings
