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

bool succeeded(SQLRETURN rc);

// The records of a call that failed: its errors; where it left none, the informational records (SQLSTATE
// class 01), which are then its only reasons (FreeTDS reports a dropped link, unixODBC a driver it cannot
// load, as class 01). Empty when the driver recorded nothing: no record is made up.
QList<ErrorRecord> failureRecords(SQLSMALLINT handleType, SQLHANDLE handle);

// Whether the driver has found the connection's link to the server gone.
bool linkLost(SQLHDBC dbc);

// What the driver reported for the calls of one operation: the records that say why it failed, and whether
// it failed. A call that succeeded contributes only its errors (a batch may succeed with the errors of a
// later statement), never its informational messages; a call that failed makes the operation fail whether
// or not the driver recorded why.
class Outcome {
public:
    // Takes in the records of the call that returned `rc` on the handle; SQL_NO_DATA has none.
    void take(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle);
    // A failure with these records (none where the driver recorded nothing).
    void fail(const QList<ErrorRecord>& records);
    bool failed() const { return failed_; }
    void throwIfFailed() const;

private:
    QList<ErrorRecord> records_;
    bool failed_ = false;
};

// A statement handle freed on every path.
class Statement {
public:
    explicit Statement(Connection& connection);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    SQLHSTMT get() const { return handle_; }

    void setTimeout(int seconds);
    // Runs the text, taking in what the driver reports. Returns the driver's code.
    SQLRETURN execute(const QString& sql, Outcome& outcome);
    // Moves on to the next result, taking in what the driver reports; SQL_NO_DATA when there is none.
    SQLRETURN nextResult(Outcome& outcome);
    // Moves on through the remaining results, taking in their errors, until the driver has no more or the
    // link is gone; the statement is closed then.
    void drain(Outcome& outcome);

private:
    SQLHDBC connection_ = SQL_NULL_HDBC;
    SQLHSTMT handle_ = SQL_NULL_HSTMT;
    bool wideText_ = false;
};

} // namespace db::odbc
