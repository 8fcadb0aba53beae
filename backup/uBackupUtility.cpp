#include "uBackupUtility.h"

#include "ufrmMain.h"

#include <Application.h>
#include <CodePage.h>
#include <Connection.h>
#include <MessageBox.h>
#include <Settings.h>
#include <WriteFile.h>
#include <uCommon.h>
#include <uSQLTools.h>

#include <QApplication>
#include <QDateTime>

#include <cstdio>

StartMode GetStartMode(const QStringList& arguments) {
    if (arguments.size() == 1 && arguments.first() == QLatin1String("-custom"))
        return StartMode::InteractiveCustom;
    if (arguments.size() == 1 || arguments.size() == 2)
        return StartMode::UnattendedBackup;
    return StartMode::Interactive;
}

QString GetBackupFolder(const QString& argument) {
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('\\') || c == QLatin1Char('/'); };
    // A colon ends the folder only as a drive's ("D:"): in a path of this system's form it is a character
    // like any other.
    const auto isDriveColon = [&argument](qsizetype i) {
        return i == 1 && argument[i] == QLatin1Char(':') && argument[0].isLetter() &&
               argument[0].unicode() < 128;
    };
    qsizetype last = -1;
    for (qsizetype i = argument.size() - 1; i >= 0; --i) {
        if (isSeparator(argument[i]) || isDriveColon(i)) {
            last = i;
            break;
        }
    }
    if (last < 0)
        return QString();
    if (isSeparator(argument[last]) && last > 0 && argument[last - 1] != QLatin1Char(':') &&
        !isSeparator(argument[last - 1]))
        return argument.left(last);
    return argument.left(last + 1);
}

QString GetBackupPath(const QString& argument) {
    const QString folder = GetBackupFolder(argument);
    return folder + ServerPathSeparator(folder) + GetBackupFileName();
}

QString BackupLogPath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/KVBackupRestore.log");
}

void WriteBackupLog(const QString& Text) {
    const QString path = BackupLogPath();
    // One message, one line: a line break inside a server's message (or a path from the command line) would
    // otherwise start a line of its own that a reader of the log takes for another message.
    QString message = Text;
    message.replace(QLatin1String("\r\n"), QLatin1String(" "));
    message.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString line = QDateTime::currentDateTime().toString(QStringLiteral("dd.MM.yy HH:mm:ss")) +
                         QLatin1Char(' ') + message;
    bool held = true;
    const QByteArray bytes = codepage::fromUnicode(line, &held) + "\r\n";
    try {
        // Append never empties an existing log; it creates a missing one. A new log may be read by the
        // machine's users (it holds no password) but written by its owner alone, whatever the umask; an
        // existing log keeps its permissions.
        files::appendToFile(path, bytes, 0644);
    } catch (const files::Error& e) {
        throw LogWriteError(QStringLiteral("cannot write %1: %2").arg(path, e.reason()).toStdString());
    }
    // The log keeps the code page its readers expect; what it could not hold is said where the scheduler
    // looks.
    if (!held)
        std::fprintf(stderr,
                     "KVBackupRestore: a line of %s holds characters that the code page %s (the setting "
                     "General/CodePage) cannot hold; they were written as \"?\".\n",
                     qPrintable(path), qPrintable(codepage::name()));
}

bool RunUnattendedBackup(const QStringList& arguments) {
    const QString UnattendedBackupPath = GetBackupPath(arguments.value(0));
    QString UnattendedServer = arguments.value(1);
    if (UnattendedServer.isEmpty())
        UnattendedServer = QStringLiteral("(LOCAL)");

    bool written = false;
    QStringList UnattendedMessages;
    {
        db::Connection UnattendedConnection;
        int errorCode = 0;
        if (ConnectToServer(&UnattendedConnection, &UnattendedMessages, errorCode, true, UnattendedServer,
                            QString(), QStringLiteral("kvbackupoperator"),
                            settings::string(settings::keys::BackupOperatorPassword)))
            written = BackupDatabase(&UnattendedConnection, UnattendedBackupPath, UnattendedMessages);
    }
    for (const QString& line : UnattendedMessages)
        WriteBackupLog(line);
    return written;
}

namespace {

// The settings name the driver library and hold the passwords: a file that cannot be trusted, or a code page
// the log cannot be written in, ends the program before anything is done.
bool settingsUsable(StartMode mode, int& argc, char** argv) {
    try {
        settings::check();
        return true;
    } catch (const settings::Error& e) {
        std::fprintf(stderr, "KVBackupRestore: %s\n", e.what());
        if (mode != StartMode::UnattendedBackup) {
            const std::unique_ptr<QApplication> application = ui::createGuiApplication(argc, argv);
            ui::messageBox(QString::fromUtf8(e.what()), QString(), ui::Icon::Error);
        }
        return false;
    }
}

} // namespace

int RunBackupUtility(int argc, char** argv) {
    // A file-size limit (ulimit -f) is a write error that the program reports, not a signal that ends it
    // without a word.
    files::reportFileSizeLimitAsWriteError();
    db::removeServerOverrides();
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const StartMode mode = GetStartMode(arguments);
    if (!settingsUsable(mode, argc, argv))
        return ExitSettingsRefused;

    if (mode == StartMode::UnattendedBackup) {
        QCoreApplication application(argc, argv);
        try {
            if (!RunUnattendedBackup(arguments)) {
                // The log holds only what the server said, and after some failures nothing at all: the
                // scheduler learns of the failure from the exit code and this line.
                std::fprintf(stderr, "KVBackupRestore: the backup was not written; the server's messages, if "
                                     "any, are in the log.\n");
                return ExitBackupNotWritten;
            }
        } catch (const LogWriteError& e) {
            std::fprintf(stderr,
                         "KVBackupRestore: the log file could not be written, so the messages of this "
                         "backup are lost: %s\n",
                         e.what());
            return ExitLogNotWritten;
        }
        return ExitSuccess;
    }

    const std::unique_ptr<QApplication> application = ui::createGuiApplication(argc, argv);
    TfrmMain form;
    form.SetCustomMode(mode == StartMode::InteractiveCustom);
    form.show();
    application->exec();
    return ExitSuccess;
}
