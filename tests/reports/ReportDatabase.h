#pragma once

// The report tables in a SQLite database of the test's own, shaped as the database scripts make them on SQL
// Server, on a connection through the SQLite ODBC driver.
#include <Connection.h>

#include <QList>
#include <QTemporaryDir>
#include <QVariantList>

class ReportDatabase {
public:
    ReportDatabase();
    db::Connection& connection() { return connection_; }
    void execute(const QString& sql);
    QList<QVariantList> rows(const QString& sql);
    QVariant value(const QString& sql);
    int count(const QString& table);

private:
    QTemporaryDir dir_;
    db::Connection connection_;
};
