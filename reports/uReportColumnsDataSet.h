#pragma once

#include <DataSet.h>

// The two codes a report column carries. The programs that show reports give them their meaning; this system
// only stores them, so their names say no more than the number.
enum class TChartRole : quint8 { Code0 = 0, Code1 = 1, Code2 = 2 };
enum class TAggregateFunction : quint8 { Code0 = 0, Code1 = 1, Code2 = 2, Code3 = 3 };

// The table gateway of ReportColumns: the columns of each report. The accessors work on the current row and
// look their column up by name at every call (see uReportFields.h for how values are read and written); a
// stored code out of range reads as code 0, and a code out of range is written as 0.
class TReportColumnsDataSet : public db::DataSet {
public:
    explicit TReportColumnsDataSet(db::Connection* AConnection);

    // The columns of one report, in ascending OrderIndex.
    void OpenByReport(int AReportId);

    virtual int GetId() const;
    virtual QString GetName() const;
    virtual void SetName(const QString& Value);
    virtual QString GetField() const;
    virtual void SetField(const QString& Value);
    virtual TChartRole GetChartRole() const;
    virtual void SetChartRole(TChartRole Value);
    virtual bool GetChartDefault() const;
    virtual void SetChartDefault(bool Value);
    virtual bool GetIsGeneral() const;
    virtual void SetIsGeneral(bool Value);
    virtual TAggregateFunction GetAggregateFunction() const;
    virtual void SetAggregateFunction(TAggregateFunction Value);
    virtual bool GetVisible() const;
    virtual void SetVisible(bool Value);
    virtual int GetWidth() const;
    virtual void SetWidth(int Value);
    virtual int GetOrderIndex() const;
    virtual void SetOrderIndex(int Value);
    virtual int GetReportId() const;
    virtual void SetReportId(int Value);
};
