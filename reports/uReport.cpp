/*
 * Loads a report's columns from ReportColumns when it is built, writes its header to its Reports
 * row and its columns to ReportColumns, and runs its query into a result dataset. Save runs
 * SaveHeader before SaveColumns. Columns are matched to rows by FId alone: 0 marks a row still to
 * insert, and after a save each inserted column carries its new row id. Open and Close share
 * FResults.
 */
#include "uReport.h"

#include "uReportColumnsDataSet.h"
#include "uReportsDataSet.h"

#include <exception>

TReport::TReport(db::Connection* AConnection, int AId) : FId(AId), FConnection(AConnection) {
    LoadColumns();
    InitParams();
}

TReport::~TReport() {
    Close();
}

void TReport::AddColumn(TReportColumn* AColumn) {
    FColumns.Add(AColumn);
}

void TReport::InitParams() {
    FParams = DefaultReportParams();
}

void TReport::LoadColumns() {
    TReportColumnsDataSet dataSet(FConnection);
    // Rows come in ascending OrderIndex, so FColumns keeps that order.
    dataSet.OpenByReport(FId);
    if (dataSet.isEmpty())
        return;
    for (dataSet.first(); !dataSet.eof(); dataSet.next())
        LoadColumn(&dataSet);
}

// Fills a fresh column from the dataset's current row; if any read raises a std::exception, the
// unique_ptr frees the column and nothing is added.
void TReport::LoadColumn(TReportColumnsDataSet* ADataSet) {
    auto column = std::make_unique<TReportColumn>();
    try {
        column->FId = ADataSet->GetId();
        column->FName = ADataSet->GetName();
        column->FField = ADataSet->GetField();
        column->FChartRole = ADataSet->GetChartRole();
        column->FChartDefault = ADataSet->GetChartDefault();
        column->FIsGeneral = ADataSet->GetIsGeneral();
        column->FAggregateFunction = ADataSet->GetAggregateFunction();
        column->FVisible = ADataSet->GetVisible();
        column->FWidth = ADataSet->GetWidth();
        column->FOrderIndex = ADataSet->GetOrderIndex();
    } catch (const std::exception&) {
        return; // a row that cannot be read is left out
    }
    FColumns.Add(column.release());
}

bool TReport::Save(bool ASaveColumns) {
    if (!SaveHeader())
        return false;
    // Columns are written only after the header row was found and posted; Save(false) returns the
    // header's result alone.
    return !ASaveColumns || SaveColumns();
}

bool TReport::SaveHeader() {
    TReportsDataSet dataSet(FConnection);
    dataSet.OpenAll();
    // The header is matched by FId only; a report whose row is gone saves nothing and returns
    // false.
    if (!dataSet.LocateById(FId))
        return false;
    try {
        dataSet.edit();
        dataSet.SetName(FName);
        dataSet.SetIsFolder(FIsFolder);
        dataSet.SetParentId(FParentId);
        dataSet.SetDescription(FDescription);
        dataSet.SetCode(FCode);
        dataSet.SetOrderIndex(FOrderIndex);
        dataSet.SetAuthor(FAuthor);
        dataSet.SetVersion(FVersion);
        dataSet.post();
        return true;
    } catch (const std::exception&) {
        // Discards the half-written row so the failed edit is not left pending on the dataset.
        if (dataSet.state() == db::DataSetState::Edit || dataSet.state() == db::DataSetState::Insert)
            dataSet.cancel();
        return false;
    }
}

bool TReport::SaveColumns() {
    // An empty list says nothing about the stored columns: they stay as they are.
    if (FColumns.Count() == 0)
        return true;
    bool saved = true;
    TReportColumnsDataSet dataSet(FConnection);
    dataSet.OpenByReport(FId);
    for (int i = 0; i < FColumns.Count(); ++i) {
        TReportColumn* column = FColumns.GetItem(i);
        // Example: columns with ids 5, 0 and 7 over stored rows 5, 7 and 9 edit rows 5 and 7,
        // insert a row for the second column and, below, delete row 9.
        if (column->FId == 0)
            dataSet.insert();
        else if (dataSet.locate(QStringLiteral("id"), column->FId))
            dataSet.edit();
        if (dataSet.state() != db::DataSetState::Insert && dataSet.state() != db::DataSetState::Edit) {
            saved = false; // its row has gone: nothing is written and the column keeps its id
            continue;
        }
        try {
            dataSet.SetName(column->FName);
            dataSet.SetField(column->FField);
            dataSet.SetIsGeneral(column->FIsGeneral);
            dataSet.SetChartRole(column->FChartRole);
            dataSet.SetChartDefault(column->FChartDefault);
            dataSet.SetAggregateFunction(column->FAggregateFunction);
            dataSet.SetWidth(column->FWidth);
            dataSet.SetVisible(column->FVisible);
            dataSet.SetOrderIndex(column->FOrderIndex);
            dataSet.SetReportId(FId);
            dataSet.post();
            // An inserted column takes its new row id here, so a later save edits that row instead
            // of inserting another; a failed insert keeps id 0 and is inserted again next time.
            column->FId = dataSet.GetId();
        } catch (const std::exception&) {
            if (dataSet.state() == db::DataSetState::Edit || dataSet.state() == db::DataSetState::Insert)
                dataSet.cancel();
            saved = false;
        }
    }
    // Rows of columns no longer listed go.
    if (dataSet.isEmpty())
        return saved;
    dataSet.first();
    // The cursor moves on only for a kept row; after deleteRow the loop goes on from the row the
    // cursor is then on.
    while (!dataSet.eof()) {
        if (FColumns.FindById(dataSet.GetId()))
            dataSet.next();
        else
            dataSet.deleteRow();
    }
    return saved;
}

void TReport::SetActive(bool Value) {
    // FActive keeps the requested value even when Open leaves FResults empty, for a folder or a
    // failed open.
    FActive = Value;
    if (Value)
        Open();
    else
        Close();
}

void TReport::Open() {
    if (FIsFolder)
        return;
    if (FResults)
        Close();
    FResults = std::make_unique<TReportResultsDataSet>();
    try {
        FResults->setConnection(FConnection);
        FResults->setCommandText(FCode);
        FResults->OpenReport(FParams, false);
    } catch (const std::exception&) {
        // A failed open frees the half-made dataset, leaving FResults nullptr.
        FResults.reset();
    }
}

void TReport::Close() {
    FResults.reset();
}

namespace {

// Only the letters a to z are folded to upper case; every other character, digits and braces
// included, must match exactly, so "{ab-1}" equals "{AB-1}", and texts of different lengths never
// match.
bool sameGUID(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode();
        char16_t y = b[i].unicode();
        if (x >= u'a' && x <= u'z')
            x = char16_t(x - u'a' + u'A');
        if (y >= u'a' && y <= u'z')
            y = char16_t(y - u'a' + u'A');
        if (x != y)
            return false;
    }
    return true;
}

} // namespace

TReport* TReportList::FindByGUID(const QString& AGUID) const {
    for (int i = 0; i < Count(); ++i)
        if (sameGUID(GetItem(i)->FGUID, AGUID))
            return GetItem(i);
    return nullptr;
}
