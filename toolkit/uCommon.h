#pragma once

#include <QString>

// The local time as "yymmdd-hhmmss".
QString GetDateTimeStamp();
