#include "uCommon.h"

#include <QDateTime>

QString GetDateTimeStamp() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd-HHmmss"));
}
