#pragma once

#include <QString>
#include <QStringList>

#include <stdexcept>

// The start of KVBackupRestore and its unattended backup, which runs from a scheduler or a remote shell and
// so must not need a display.

// Exit codes. A refused settings file (or an unknown code page) ends the program with ExitSettingsRefused
// before anything is done; the unattended backup tells its scheduler whether the backup file was written.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitSettingsRefused = 1;
inline constexpr int ExitLogNotWritten = 1;
inline constexpr int ExitBackupNotWritten = 2;

// The whole program; `arguments` are those after the program name. Returns the exit code.
int RunBackupUtility(int argc, char** argv);

enum class StartMode { Interactive, InteractiveCustom, UnattendedBackup };
StartMode GetStartMode(const QStringList& arguments);

// The folder part of the unattended backup's first argument: up to its last "\" or "/", or the ":" of a
// drive ("D:"), the final separator left off unless it is the first character or a ":" or separator stands
// before it.
QString GetBackupFolder(const QString& argument);

// The unattended backup's file: the folder part of the first argument and a new backup file name, joined
// unchecked as the server joins its paths (ServerPathSeparator).
QString GetBackupPath(const QString& argument);

// The backup runs; every message line goes to the log. True when the backup file was written. Throws
// LogWriteError when the log cannot be written.
bool RunUnattendedBackup(const QStringList& arguments);

class LogWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "KVBackupRestore.log" in the program's folder.
QString BackupLogPath();

// Appends "dd.mm.yy hh:mm:ss <Text>" and CR LF to the log, in the configured code page; characters that
// the code page cannot hold are written as "?" and said on standard error. Throws LogWriteError, naming the
// log, when the log cannot be written or is not a regular file (a FIFO would hold the backup for ever).
void WriteBackupLog(const QString& Text);
