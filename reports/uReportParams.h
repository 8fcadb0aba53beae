#pragma once

#include <QDate>
#include <QString>
#include <QTime>

// A date and time as a day number: days counted from 1899-12-30 00:00:00, the time of day as the fraction.
// Before that day the whole part counts back and the fraction still counts forward (-1.25 is 1899-12-29
// 06:00). Times are local.
using TDateTime = double;

inline constexpr TDateTime MinDateTime = -657434.0;     // 0100-01-01 00:00:00
inline constexpr TDateTime MaxDateTime = 2958465.99999; // 9999-12-31 23:59:59.136

TDateTime EncodeDateTime(const QDate& ADate, const QTime& ATime);
// Rounded to the millisecond, as the values are read everywhere.
void DecodeDateTime(TDateTime AValue, QDate& ADate, QTime& ATime);
TDateTime Now();

// The six date-time values that a report's query text is given, always copied as one block.
struct TReportParams {
    TDateTime TimeCurrent = 0;
    TDateTime TimeStart = 0;
    TDateTime TimeStop = 0;
    TDateTime ShiftBegin = 0;
    TDateTime Shift2Begin = 0;
    TDateTime Shift2End = 0;
};

// The values a report starts with: now, the smallest and the largest date-time, then now three times (the
// clock read once for each).
TReportParams DefaultReportParams();
