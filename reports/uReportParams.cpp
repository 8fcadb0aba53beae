/*
 * Converts between Qt dates and times and the TDateTime day number, reads the local clock, and
 * builds the default report parameters from it.
 */
#include "uReportParams.h"

#include <QDateTime>

#include <cmath>

namespace {

constexpr qint64 MSecsPerDay = 86400000;

QDate dayZero() {
    return QDate(1899, 12, 30);
}

} // namespace

TDateTime EncodeDateTime(const QDate& ADate, const QTime& ATime) {
    const double days = double(dayZero().daysTo(ADate));
    const double time = double(ATime.msecsSinceStartOfDay()) / double(MSecsPerDay);
    // Before day zero the fraction is subtracted: 1899-12-29 06:00 gives days -1 and time 0.25, so
    // the result is -1.25.
    return days < 0 ? days - time : days + time;
}

void DecodeDateTime(TDateTime AValue, QDate& ADate, QTime& ATime) {
    const qint64 msecs = std::llround(AValue * double(MSecsPerDay));
    // Integer division truncates toward zero, so -1.25 becomes -108000000 ms and day -1; llabs
    // then gives 21600000 ms of day, which is 06:00.
    ADate = dayZero().addDays(msecs / MSecsPerDay);
    ATime = QTime::fromMSecsSinceStartOfDay(int(std::llabs(msecs) % MSecsPerDay));
}

TDateTime Now() {
    const QDateTime now = QDateTime::currentDateTime();
    return EncodeDateTime(now.date(), now.time());
}

TReportParams DefaultReportParams() {
    TReportParams params;
    params.TimeCurrent = Now();
    params.TimeStart = MinDateTime;
    params.TimeStop = MaxDateTime;
    params.ShiftBegin = Now();
    params.Shift2Begin = Now();
    params.Shift2End = Now();
    return params;
}
