/*
 * Opens and runs statements on one ODBC connection whose handle and state live in a Handles object
 * owned through handles_. open first closes any earlier connection, builds the wide connection
 * string from the provider, the OLE DB string and the driver settings, connects without prompting,
 * and then asks for the isolation level. close disconnects and frees the handle, and the
 * destructor calls it. Every failure becomes an Error that carries the driver's records. open and
 * execute also copy those records into errors_ before they rethrow.
 */
#include "Connection.h"

#include "ConnectionString.h"
#include "Odbc.h"

#include <Settings.h>

namespace db {

// The message is the first record's description, or a fixed text when the driver gave no records.
// The whole list stays available through records_.
Error::Error(QList<ErrorRecord> records)
    : std::runtime_error(records.isEmpty()
                             ? std::string("The database driver reported a failure without saying why.")
                             : records.first().description.toStdString()),
      records_(std::move(records)) {}

Connection::Connection() : handles_(std::make_unique<Handles>()) {}

Connection::~Connection() {
    close();
}

Connection::Handles& Connection::handles() {
    return *handles_;
}

bool Connection::connected() const {
    return handles_->connected;
}

// The driver is asked only while connected, so a closed connection reports no lost link.
bool Connection::linkLost() const {
    return handles_->connected && odbc::linkLost(handles_->dbc);
}

QString Connection::odbcConnectionString() const {
    return toOdbcConnectionString(provider_, connectionString_, settings::string(settings::keys::OdbcDriver),
                                  settings::string(settings::keys::OdbcDriverOptions));
}

void Connection::open() {
    // Closing first means a second open never leaks the earlier handle. Clearing errors_ leaves it
    // holding only this attempt's records.
    close();
    errors_.clear();
    try {
        // The wide call: FreeTDS reads the credentials of a narrow call as ISO-8859-1 whatever the client
        // character set, which would garble any password outside ASCII.
        QString target = odbcConnectionString();
        SQLHDBC dbc = SQL_NULL_HDBC;
        if (!odbc::succeeded(SQLAllocHandle(SQL_HANDLE_DBC, odbc::environment(), &dbc)))
            throw Error(odbc::failureRecords(SQL_HANDLE_ENV, odbc::environment()));
        // A negative timeout is clamped to 0 before it is passed as the pointer-sized integer that
        // ODBC expects.
        SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(SQLULEN(qMax(connectionTimeout_, 0))), 0);
        static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
        // The connection string refuses to grow past what an SQLSMALLINT holds.
        SQLRETURN rc =
            SQLDriverConnectW(dbc, nullptr, reinterpret_cast<SQLWCHAR*>(target.data()),
                              SQLSMALLINT(target.size()), nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        // The string carries the password: it is not kept any longer than the call needs it.
        target.fill(QLatin1Char(' '));
        // The failure records are read from the handle before it is freed, because they live on
        // that handle.
        if (!odbc::succeeded(rc)) {
            QList<ErrorRecord> records = odbc::failureRecords(SQL_HANDLE_DBC, dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            throw Error(records);
        }
        handles_->dbc = dbc;
        handles_->connected = true;
        handles_->wideText = usesSqlServerProvider(provider_, connectionString_);
        // Read committed is the server's own default; any other level is asked for explicitly.
        SQLULEN level = 0;
        switch (isolationLevel_) {
        case IsolationLevel::ReadUncommitted:
            level = SQL_TXN_READ_UNCOMMITTED;
            break;
        case IsolationLevel::RepeatableRead:
            level = SQL_TXN_REPEATABLE_READ;
            break;
        case IsolationLevel::Serializable:
            level = SQL_TXN_SERIALIZABLE;
            break;
        case IsolationLevel::Unspecified:
        case IsolationLevel::CursorStability:
            break;
        }
        // A level of 0 means nothing is requested. When the request fails, the handle is already
        // stored and marked connected, so close disconnects and frees it after its records are
        // taken.
        if (level != 0 && !odbc::succeeded(SQLSetConnectAttr(dbc, SQL_ATTR_TXN_ISOLATION,
                                                             reinterpret_cast<SQLPOINTER>(level), 0))) {
            QList<ErrorRecord> records = odbc::failureRecords(SQL_HANDLE_DBC, dbc);
            close();
            throw Error(records);
        }
    } catch (const Error& e) {
        errors_ = e.records();
        throw;
    }
}

void Connection::close() {
    // A repeated call does nothing, because dbc is reset to null below. Disconnect runs only for a
    // handle that actually connected.
    if (handles_->dbc != SQL_NULL_HDBC) {
        if (handles_->connected)
            SQLDisconnect(handles_->dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, handles_->dbc);
    }
    handles_->dbc = SQL_NULL_HDBC;
    handles_->connected = false;
}

void Connection::execute(const QString& sql, int timeoutSeconds) {
    errors_.clear();
    try {
        odbc::Statement statement(*this);
        statement.setTimeout(timeoutSeconds);
        odbc::Outcome outcome;
        // SQL_NO_DATA leaves no results to drain. Any other return drains the remaining results
        // into outcome before it is checked for failure.
        if (statement.execute(sql, outcome) != SQL_NO_DATA)
            statement.drain(outcome);
        outcome.throwIfFailed();
    } catch (const Error& e) {
        errors_ = e.records();
        throw;
    }
}

} // namespace db
