/*
 * Formats TDateTime values as quoted date-time literals and writes the report parameters into the
 * data set's command text before opening it. OpenReport stores the parameters in FParams, and
 * ApplyParams turns all six into literals. It then either puts them in place of the placeholders
 * or appends them, and only after that does open run. ApplyParams rewrites the command text
 * itself, so each call works on the text the previous one left.
 */
#include "uReportResultsDataSet.h"

#include <QStringList>

#include <stdexcept>

namespace {

// Placeholders are plain ASCII, so only the letters A to Z fold; nothing else may match one by case rules.
bool matchesAt(const QString& text, qsizetype at, QLatin1StringView placeholder) {
    // A placeholder that would run past the end of the text cannot match, which also keeps text[at
    // + i] in range.
    if (at + placeholder.size() > text.size())
        return false;
    for (qsizetype i = 0; i < placeholder.size(); ++i) {
        char16_t c = text[at + i].unicode();
        // Only the text side is folded to upper case, so the placeholders have to be written in
        // upper case.
        if (c >= u'a' && c <= u'z')
            c = char16_t(c - u'a' + u'A');
        if (c != char16_t(placeholder[i].unicode()))
            return false;
    }
    return true;
}

QString replacedIgnoringCase(const QString& text, QLatin1StringView placeholder, const QString& value) {
    QString result;
    qsizetype at = 0;
    qsizetype copied = 0;
    while (at < text.size()) {
        // On a match, the text since the last copy and the value go to result, and scanning
        // resumes after the placeholder. In 'a %time-stop% b' the match at 2 copies 'a ', then the
        // value, and at the end ' b'.
        if (matchesAt(text, at, placeholder)) {
            result += QStringView(text).mid(copied, at - copied);
            result += value;
            at += placeholder.size();
            copied = at;
        } else {
            ++at;
        }
    }
    result += QStringView(text).mid(copied);
    return result;
}

} // namespace

QString ReportDateTimeLiteral(TDateTime AValue) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Only the years 1 to 9999 fit the pattern; further out, the day number cannot even be decoded.
    if (!(AValue > -693594.0 && AValue < 2958466.0))
        throw std::out_of_range("date-time value outside the years 1 to 9999");
    QDate date;
    QTime time;
    DecodeDateTime(AValue, date, time);
    if (date.year() > 9999) // rounded up into year 10000
        throw std::out_of_range("date-time value outside the years 1 to 9999");
    const QString text =
        QString::asprintf("%02d-%s-%04d %02d:%02d:%02d", date.day(), months[date.month() - 1], date.year(),
                          time.hour(), time.minute(), time.second());
    return QLatin1Char('\'') + QString(text).replace(QLatin1String("'"), QLatin1String("''")) +
           QLatin1Char('\'');
}

TReportResultsDataSet::TReportResultsDataSet() {
    InitParams();
}

void TReportResultsDataSet::InitParams() {
    FParams = DefaultReportParams();
}

void TReportResultsDataSet::OpenReport(const TReportParams& AParams, bool AAppendAsArguments) {
    FParams = AParams;
    ApplyParams(AAppendAsArguments);
    open();
}

void TReportResultsDataSet::ApplyParams(bool AAppendAsArguments) {
    // All six literals are built before the text is touched, so a value out of range throws with
    // the command text unchanged.
    const QString values[] = {
        ReportDateTimeLiteral(FParams.TimeCurrent), ReportDateTimeLiteral(FParams.TimeStart),
        ReportDateTimeLiteral(FParams.TimeStop),    ReportDateTimeLiteral(FParams.ShiftBegin),
        ReportDateTimeLiteral(FParams.Shift2Begin), ReportDateTimeLiteral(FParams.Shift2End),
    };
    if (AAppendAsArguments) {
        // The literals are joined with commas and appended directly, with no separator before the
        // first one.
        setCommandText(commandText() +
                       QStringList(std::begin(values), std::end(values)).join(QLatin1Char(',')));
        return;
    }
    static const QLatin1StringView placeholders[] = {
        QLatin1StringView("%TIME-CURRENT%"), QLatin1StringView("%TIME-START%"),
        QLatin1StringView("%TIME-STOP%"),    QLatin1StringView("%SHIFT-BEGIN%"),
        QLatin1StringView("%SHIFT2-BEGIN%"), QLatin1StringView("%SHIFT2-END%"),
    };
    QString text = commandText();
    // The values hold no '%', so a later pass can never match inside a value inserted by an
    // earlier one.
    for (int i = 0; i < 6; ++i)
        text = replacedIgnoringCase(text, placeholders[i], values[i]);
    setCommandText(text);
}
