/*
 * Lists, as name and type pairs, the columns the TDS test server sends when it answers for Reports
 * and ReportColumns. Names and order are the same as in the SQLite tables of ReportDatabase.
 * Integer columns go as Int and text columns as NVarChar.
 */
#pragma once

// The columns of the report tables as SQL Server sends them, for answers of the TDS test server.
#include <TdsTestServer.h>

inline QList<tdstest::Column> reportsTableColumns() {
    using tdstest::Column;
    return {{"id", Column::Int},          {"Name", Column::NVarChar},
            {"Code", Column::NVarChar},   {"Description", Column::NVarChar},
            {"ParentId", Column::Int},    {"IsFolder", Column::Int},
            {"OrderIndex", Column::Int},  {"Version", Column::Int},
            {"Author", Column::NVarChar}, {"GUID", Column::NVarChar},
            {"Invariable", Column::Int}};
}

// Unlike the SQLite table, no column is BigInt here.
inline QList<tdstest::Column> reportColumnsTableColumns() {
    using tdstest::Column;
    return {{"id", Column::Int},
            {"Name", Column::NVarChar},
            {"Field", Column::NVarChar},
            {"ChartRole", Column::Int},
            {"ChartDefault", Column::Int},
            {"IsGeneral", Column::Int},
            {"AggregateFunction", Column::Int},
            {"Visible", Column::Int},
            {"Width", Column::Int},
            {"OrderIndex", Column::Int},
            {"ReportId", Column::Int}};
}
