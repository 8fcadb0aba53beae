#pragma once

#include <QString>

// The local time as "yymmdd-hhmmss".
QString GetDateTimeStamp();

// The separator that joins a folder of a path that SQL Server opens (a backup file, a data root) with what
// lies in it. The server's own path rules apply, whatever machine runs this program: a folder of this
// system's form ("/...") belongs to a SQL Server on Linux and is joined with "/", any other (a drive, a
// share, a relative folder) with "\", as Windows has it.
QString ServerPathSeparator(const QString& Folder);
