#pragma once

#include "uObjectList.h"
#include "uReportColumnsDataSet.h"

#include <QString>

// One column of a report, standing for one row of ReportColumns. A new column has every field zero, empty or
// false; its creator fills it.
class TReportColumn {
public:
    int FId = 0; // id of the column's row; 0 while it is not stored
    QString FName;
    QString FField; // the field of the report's result that the column shows
    TChartRole FChartRole = TChartRole::Code0;
    bool FChartDefault = false;
    bool FIsGeneral = false;
    TAggregateFunction FAggregateFunction = TAggregateFunction::Code0;
    bool FVisible = false;
    int FWidth = 0;
    int FOrderIndex = 0;
};

class TReportColumnList : public TObjectList<TReportColumn> {
public:
    explicit TReportColumnList(bool AOwnsObjects) : TObjectList<TReportColumn>(AOwnsObjects) {}
    // The first column in list order with this id; nullptr when there is none.
    TReportColumn* FindById(int AId) const;
};
