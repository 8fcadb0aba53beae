/*
 * Opens the ReportColumns rows of one report and reads or writes each column of the current row
 * through the reportfields helpers, turning the two stored codes into their enums and back. Every
 * accessor names its column by text, so a column name the result lacks shows up only when the
 * accessor runs, as a db::Error from the helpers.
 */
#include "uReportColumnsDataSet.h"

#include "uReportFields.h"

using namespace reportfields;

TReportColumnsDataSet::TReportColumnsDataSet(db::Connection* AConnection) {
    setConnection(AConnection);
}

void TReportColumnsDataSet::OpenByReport(int AReportId) {
    // The id is formatted as a decimal integer, so the text needs no quoting; ORDER BY gives the
    // column order TReport keeps.
    setCommandText(QString::asprintf(
        "SELECT * FROM ReportColumns WHERE ReportId = %d ORDER BY OrderIndex ASC", AReportId));
    open();
}

int TReportColumnsDataSet::GetId() const {
    // Reads 0 when there is no current row or the id is NULL.
    return ReadInteger(*this, QStringLiteral("id"));
}

QString TReportColumnsDataSet::GetName() const {
    return ReadText(*this, QStringLiteral("Name"));
}

void TReportColumnsDataSet::SetName(const QString& Value) {
    WriteText(*this, QStringLiteral("Name"), Value);
}

QString TReportColumnsDataSet::GetField() const {
    return ReadText(*this, QStringLiteral("Field"));
}

void TReportColumnsDataSet::SetField(const QString& Value) {
    WriteText(*this, QStringLiteral("Field"), Value);
}

TChartRole TReportColumnsDataSet::GetChartRole() const {
    // NULL and any number other than 1 or 2 read as Code0; for example a stored 5 reads Code0, and
    // writing it back stores 0.
    switch (ReadInteger(*this, QStringLiteral("ChartRole"))) {
    case 1:
        return TChartRole::Code1;
    case 2:
        return TChartRole::Code2;
    default:
        return TChartRole::Code0;
    }
}

void TReportColumnsDataSet::SetChartRole(TChartRole Value) {
    // Starts at 0, so Code0 and any value outside the named codes are written as 0.
    int stored = 0;
    switch (Value) {
    case TChartRole::Code1:
        stored = 1;
        break;
    case TChartRole::Code2:
        stored = 2;
        break;
    default:
        break;
    }
    WriteInteger(*this, QStringLiteral("ChartRole"), stored);
}

bool TReportColumnsDataSet::GetChartDefault() const {
    // Any nonzero stored number reads true; NULL reads false.
    return ReadFlag(*this, QStringLiteral("ChartDefault"));
}

void TReportColumnsDataSet::SetChartDefault(bool Value) {
    WriteFlag(*this, QStringLiteral("ChartDefault"), Value);
}

bool TReportColumnsDataSet::GetIsGeneral() const {
    return ReadFlag(*this, QStringLiteral("IsGeneral"));
}

void TReportColumnsDataSet::SetIsGeneral(bool Value) {
    WriteFlag(*this, QStringLiteral("IsGeneral"), Value);
}

TAggregateFunction TReportColumnsDataSet::GetAggregateFunction() const {
    // Same mapping as the chart role with one more code: 1 to 3 keep their code, everything else
    // reads Code0.
    switch (ReadInteger(*this, QStringLiteral("AggregateFunction"))) {
    case 1:
        return TAggregateFunction::Code1;
    case 2:
        return TAggregateFunction::Code2;
    case 3:
        return TAggregateFunction::Code3;
    default:
        return TAggregateFunction::Code0;
    }
}

void TReportColumnsDataSet::SetAggregateFunction(TAggregateFunction Value) {
    // Mirrors GetAggregateFunction, so a stored 0 to 3 survives a read and a write unchanged.
    int stored = 0;
    switch (Value) {
    case TAggregateFunction::Code1:
        stored = 1;
        break;
    case TAggregateFunction::Code2:
        stored = 2;
        break;
    case TAggregateFunction::Code3:
        stored = 3;
        break;
    default:
        break;
    }
    WriteInteger(*this, QStringLiteral("AggregateFunction"), stored);
}

bool TReportColumnsDataSet::GetVisible() const {
    return ReadFlag(*this, QStringLiteral("Visible"));
}

void TReportColumnsDataSet::SetVisible(bool Value) {
    WriteFlag(*this, QStringLiteral("Visible"), Value);
}

int TReportColumnsDataSet::GetWidth() const {
    return ReadInteger(*this, QStringLiteral("Width"));
}

void TReportColumnsDataSet::SetWidth(int Value) {
    WriteInteger(*this, QStringLiteral("Width"), Value);
}

int TReportColumnsDataSet::GetOrderIndex() const {
    return ReadInteger(*this, QStringLiteral("OrderIndex"));
}

void TReportColumnsDataSet::SetOrderIndex(int Value) {
    WriteInteger(*this, QStringLiteral("OrderIndex"), Value);
}

int TReportColumnsDataSet::GetReportId() const {
    return ReadInteger(*this, QStringLiteral("ReportId"));
}

void TReportColumnsDataSet::SetReportId(int Value) {
    WriteInteger(*this, QStringLiteral("ReportId"), Value);
}
