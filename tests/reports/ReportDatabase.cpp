/*
 * Gives each test a throwaway SQLite database with the Reports and ReportColumns tables already
 * created. Statements go through execute; queries go through rows, which reads every row into a
 * list of values. value and count are built on rows.
 */
#include "ReportDatabase.h"

#include <DataSet.h>

ReportDatabase::ReportDatabase() {
    // dir_ is declared before connection_, so the directory exists while this path is built and is
    // removed only after the connection is destroyed.
    connection_.setConnectionString("Provider=MSDASQL;Driver=SQLite3;Database=" +
                                    dir_.filePath("reports.db"));
    connection_.open();
    // No column is NOT NULL, so any column an INSERT leaves out reads back as NULL.
    execute("CREATE TABLE Reports (id INTEGER PRIMARY KEY AUTOINCREMENT, Name VARCHAR(255), Code TEXT, "
            "Description TEXT, ParentId INTEGER, IsFolder INTEGER, OrderIndex INTEGER, Version INTEGER, "
            "Author VARCHAR(255), GUID VARCHAR(38), Invariable INTEGER)");
    execute(
        "CREATE TABLE ReportColumns (id INTEGER PRIMARY KEY AUTOINCREMENT, Name VARCHAR(255), "
        "Field VARCHAR(255), ChartRole INTEGER, ChartDefault INTEGER, IsGeneral INTEGER, "
        "AggregateFunction INTEGER, Visible INTEGER, Width INTEGER, OrderIndex INTEGER, ReportId INTEGER)");
}

void ReportDatabase::execute(const QString& sql) {
    connection_.execute(sql, 30);
}

QList<QVariantList> ReportDatabase::rows(const QString& sql) {
    db::DataSet ds;
    ds.setConnection(&connection_);
    ds.setCommandText(sql);
    ds.open();
    QList<QVariantList> result;
    for (ds.first(); !ds.eof(); ds.next()) {
        QVariantList row;
        // Values follow the order of fieldNames, so a row matches the column order of the SELECT.
        for (const QString& name : ds.fieldNames())
            row.append(ds.fieldByName(name).value());
        result.append(row);
    }
    return result;
}

QVariant ReportDatabase::value(const QString& sql) {
    const QList<QVariantList> result = rows(sql);
    // A query that returns no rows gives a null QVariant.
    return result.isEmpty() ? QVariant() : result.first().first();
}

int ReportDatabase::count(const QString& table) {
    return value("SELECT COUNT(*) FROM " + table).toInt();
}
