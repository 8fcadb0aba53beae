#pragma once

// Internals shared by the connection and the datasets: the ODBC environment and the driver's diagnostics.
// Private to this layer: nothing outside it speaks ODBC.

#include "Connection.h"

#include <sql.h>
#include <sqlext.h>

namespace db {

struct Connection::Handles {
    SQLHDBC dbc = SQL_NULL_HDBC;
    bool connected = false;
    // Statement texts go through the wide calls to SQL Server's drivers, which are Unicode drivers: on a
    // narrow call the driver manager would widen the text by the locale's character set, which garbles
    // everything outside ASCII under the C locale of a scheduled job. Other drivers (the ODBC pass-through)
    // take UTF-8 on the narrow calls as it stands.
    bool wideText = false;
};

} // namespace db

namespace db::odbc {

SQLHENV environment();

// The driver's records for a handle, informational ones (SQLSTATE class 01) left out.
QList<ErrorRecord> diagnostics(SQLSMALLINT handleType, SQLHANDLE handle);

// The records of a call that failed; a failure that left no record still gives one, so that no failure is
// ever reported as success.
QList<ErrorRecord> failureRecords(SQLSMALLINT handleType, SQLHANDLE handle, const char* call);

bool succeeded(SQLRETURN rc);

// A statement handle freed on every path.
class Statement {
public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT get() const { return handle_; }

    void setTimeout(int seconds);
    // Runs the text; errors of the call itself are collected into `records`. Returns the driver's code.
    SQLRETURN execute(const QString& sql, QList<ErrorRecord>& records);
    // Moves on to the next result, collecting its errors; SQL_NO_DATA when there is none.
    SQLRETURN nextResult(QList<ErrorRecord>& records);
    // Moves on through the remaining results, collecting their errors, until the driver has no more; the
    // statement is closed then.
    void drain(QList<ErrorRecord>& records);

private:
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
    bool wideText_ = false;
};

} // namespace db::odbc
