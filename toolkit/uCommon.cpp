/*
 * Builds the local "yymmdd-hhmmss" stamp that backup file names use, and picks "/" or "\" from a
 * folder's first character.
 */
#include "uCommon.h"

#include <QDateTime>

QString GetDateTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmss"));
}

QString ServerPathSeparator(const QString& Folder) {
    return Folder.startsWith(QLatin1Char('/')) ? QStringLiteral("/") : QStringLiteral("\\");
}
