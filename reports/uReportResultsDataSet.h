#pragma once

#include "uReportParams.h"

#include <DataSet.h>

// The open result of a report's query. The query text may hold the placeholders %TIME-CURRENT%, %TIME-START%,
// %TIME-STOP%, %SHIFT-BEGIN%, %SHIFT2-BEGIN% and %SHIFT2-END% (any letter case), which are replaced by the
// matching value of FParams as a quoted date-time literal, 'dd-Mmm-yyyy hh:nn:ss' with English month
// abbreviations whatever the user's locale.
class TReportResultsDataSet : public db::DataSet {
public:
    TReportResultsDataSet();

    // Takes the values, puts them into the command text and runs it; a failure reaches the caller.
    void OpenReport(const TReportParams& AParams, bool AAppendAsArguments);
    void InitParams();
    // Replaces every placeholder, left to right, without looking at a value again; or, with
    // AAppendAsArguments, appends the six values to the command text separated by commas (a call of a
    // procedure whose name ends the text).
    void ApplyParams(bool AAppendAsArguments);

    TReportParams FParams;
};

// The quoted literal that a value takes in a query text; std::out_of_range for a value outside the years 1 to
// 9999.
QString ReportDateTimeLiteral(TDateTime AValue);
