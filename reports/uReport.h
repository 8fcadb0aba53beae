#pragma once

#include "uObjectList.h"
#include "uReportColumn.h"
#include "uReportParams.h"
#include "uReportResultsDataSet.h"

#include <QString>

#include <memory>

namespace db {
class Connection;
}

class TReportColumnsDataSet;

// One report or report folder, standing for one row of Reports, with its columns. Nothing but FId ties it to
// its row; a save writes every field it covers. Every dataset an operation needs is made on FConnection for
// that operation alone.
class TReport {
public:
    // Loads the columns stored for the row AId; a failure to read them leaves the constructor.
    TReport(db::Connection* AConnection, int AId);
    virtual ~TReport();
    TReport(const TReport&) = delete;
    TReport& operator=(const TReport&) = delete;

    // Writes the header to the row and, when that worked and ASaveColumns is set, the columns. False when a
    // row could not be written (the other rows are still written); a failure to read the tables reaches the
    // caller.
    bool Save(bool ASaveColumns);
    // The report owns the column from then on.
    void AddColumn(TReportColumn* AColumn);

    // Runs the report's query (Value true) into FResults, or frees the result; a folder has no query.
    virtual void SetActive(bool Value);
    void Open();
    void Close();

    int FId = 0;
    QString FName;
    QString FCode; // the query, which may hold the placeholders of TReportResultsDataSet
    QString FDescription;
    int FParentId = 0; // the parent folder's row; 0 at the top level
    bool FIsFolder = false;
    int FOrderIndex = 0;
    int FVersion = 0;
    QString FAuthor;
    QString FGUID; // finds the report in a TReportList; never written back
    TReportParams FParams;
    std::unique_ptr<TReportResultsDataSet> FResults; // nullptr unless the report is active
    bool FActive = false;
    db::Connection* FConnection = nullptr; // not owned
    TReportColumnList FColumns{true};

private:
    void LoadColumns();
    void LoadColumn(TReportColumnsDataSet* ADataSet);
    bool SaveHeader();
    bool SaveColumns();
    void InitParams();
};

class TReportList : public TObjectList<TReport> {
public:
    explicit TReportList(bool AOwnsObjects) : TObjectList<TReport>(AOwnsObjects) {}
    // The first report in list order whose GUID is the same text, the letters a to z compared without
    // regard to case; nullptr when there is none.
    TReport* FindByGUID(const QString& AGUID) const;
};
