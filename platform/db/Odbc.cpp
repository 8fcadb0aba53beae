#include "Odbc.h"

#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <vector>

namespace db::odbc {
namespace {

// Native errors with which SQL Server refuses a logon: login failed, untrusted domain, account disabled or
// locked out, password expired or to be changed.
bool isLogonRefusal(const QString& sqlState, int nativeError) {
    static const int refusals[] = {18452, 18456, 18470, 18486, 18487, 18488};
    if (sqlState == QLatin1String("28000"))
        return true;
    for (int code : refusals)
        if (code == nativeError)
            return true;
    return false;
}

QString withoutVendorPrefix(const QString& text) {
    static const QRegularExpression prefix(QStringLiteral("^(\\[[^\\]]*\\])+\\s*"));
    QString result = text;
    result.remove(prefix);
    return result;
}

// The driver failing again exactly as before with records of its own (no server error number), as it does
// once the link is lost, has nothing more to give. The server's errors, repeated or not, never count.
bool repeatsDriverFailure(const QList<ErrorRecord>& found, const QList<ErrorRecord>& previous) {
    if (found.size() != previous.size())
        return false;
    for (qsizetype i = 0; i < found.size(); ++i)
        if (found[i].nativeError != 0 || found[i].sqlState != previous[i].sqlState ||
            found[i].nativeError != previous[i].nativeError ||
            found[i].description != previous[i].description)
            return false;
    return true;
}

std::atomic<bool> driverRecordsHidden{false};

bool isInformational(const ErrorRecord& record) {
    return record.sqlState.startsWith(QLatin1String("01"));
}

// Whether a record, with its text as the driver gave it, was made by the driver manager or the driver, not
// sent by the server: the driver manager marks its own "[unixODBC]", and FreeTDS numbers its own from 20000
// (20017 "Unexpected EOF from the server"), a range of which SQL Server sends no informational message. The
// number alone does not tell: the server's PRINT messages carry 0, as the driver manager's records do.
bool isClientRecord(const QString& text, int nativeError) {
    return text.startsWith(QLatin1String("[unixODBC]")) || (nativeError >= 20000 && nativeError < 21000);
}

// Every record the driver left on the handle, in its order; with `fromClient`, for each whether
// isClientRecord() holds.
QList<ErrorRecord> readRecords(SQLSMALLINT handleType, SQLHANDLE handle, QList<bool>* fromClient = nullptr) {
    QList<ErrorRecord> records;
    if (driverRecordsHidden)
        return records;
    // The wide call: the connection is opened wide, and the driver manager's narrow copy of a wide message
    // is neither reliably decoded nor measured in the bytes it takes.
    static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
    for (SQLSMALLINT i = 1;; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::vector<SQLWCHAR> message(1024);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRecW(handleType, handle, i, state, &native, message.data(),
                                      SQLSMALLINT(message.size()), &length);
        // A message cut to fit says how long it is whole (in characters); the call's buffer cannot be
        // larger than a SQLSMALLINT counts.
        if (rc == SQL_SUCCESS_WITH_INFO && size_t(length) >= message.size()) {
            message.resize(qMin<size_t>(size_t(length) + 1, SHRT_MAX));
            rc = SQLGetDiagRecW(handleType, handle, i, state, &native, message.data(),
                                SQLSMALLINT(message.size()), &length);
        }
        if (!succeeded(rc))
            break;
        ErrorRecord record;
        record.sqlState = QString::fromUtf16(reinterpret_cast<const char16_t*>(state), 5);
        record.nativeError = int(native);
        record.number =
            isLogonRefusal(record.sqlState, int(native)) ? AuthenticationFailed : UnspecifiedFailure;
        const auto end =
            message.begin() + qBound(qsizetype(0), qsizetype(length), qsizetype(message.size()) - 1);
        const qsizetype chars = std::find(message.begin(), end, SQLWCHAR(0)) - message.begin();
        const QString text = QString::fromUtf16(reinterpret_cast<const char16_t*>(message.data()), chars);
        record.description = withoutVendorPrefix(text);
        records.append(record);
        if (fromClient)
            fromClient->append(isClientRecord(text, record.nativeError));
    }
    return records;
}

QList<ErrorRecord> withoutInformational(QList<ErrorRecord> records) {
    records.removeIf(isInformational);
    return records;
}

} // namespace

SQLHENV environment() {
    static const SQLHENV env = [] {
        SQLHENV handle = SQL_NULL_HENV;
        if (!succeeded(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle)))
            throw Error(
                {{UnspecifiedFailure, QStringLiteral("The ODBC driver manager cannot be initialised."),
                  QStringLiteral("HY001"), 0}});
        SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return handle;
    }();
    return env;
}

bool succeeded(SQLRETURN rc) {
    return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO;
}

QList<ErrorRecord> failureRecords(SQLSMALLINT handleType, SQLHANDLE handle) {
    QList<bool> fromClient;
    const QList<ErrorRecord> records = readRecords(handleType, handle, &fromClient);
    QList<ErrorRecord> errors = withoutInformational(records);
    if (!errors.isEmpty())
        return errors;
    // A call that failed with informational records only failed on the client's side: a link that the
    // server closed, a driver that cannot be loaded. The server's own messages that came before (a backup's
    // progress, a PRINT) are no reason of the failure; the driver's and the driver manager's records are.
    QList<ErrorRecord> clientRecords;
    for (qsizetype i = 0; i < records.size(); ++i)
        if (fromClient[i])
            clientRecords.append(records[i]);
    return clientRecords.isEmpty() ? records : clientRecords;
}

bool linkLost(SQLHDBC dbc) {
    SQLUINTEGER dead = SQL_CD_FALSE;
    return dbc != SQL_NULL_HDBC &&
           succeeded(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) &&
           dead == SQL_CD_TRUE;
}

void Outcome::take(SQLRETURN rc, SQLSMALLINT handleType, SQLHANDLE handle) {
    if (rc == SQL_NO_DATA)
        return;
    if (rc == SQL_ERROR || rc == SQL_INVALID_HANDLE) {
        fail(failureRecords(handleType, handle));
        return;
    }
    const QList<ErrorRecord> errors = withoutInformational(readRecords(handleType, handle));
    if (!errors.isEmpty())
        fail(errors);
}

void Outcome::fail(const QList<ErrorRecord>& records) {
    records_ += records;
    failed_ = true;
}

void Outcome::throwIfFailed() const {
    if (failed_)
        throw Error(records_);
}

Statement::Statement(Connection& connection) {
    Connection::Handles& h = connection.handles();
    wideText_ = h.wideText;
    if (!h.connected)
        throw Error({{UnspecifiedFailure, QStringLiteral("The connection is not open."),
                      QStringLiteral("08003"), 0}});
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &handle_))) {
        QList<ErrorRecord> records = failureRecords(SQL_HANDLE_DBC, h.dbc);
        handle_ = SQL_NULL_HSTMT;
        throw Error(records);
    }
    connection_ = h.dbc;
}

Statement::~Statement() {
    if (handle_ != SQL_NULL_HSTMT) {
        SQLFreeStmt(handle_, SQL_CLOSE);
        SQLFreeHandle(SQL_HANDLE_STMT, handle_);
    }
}

void Statement::setTimeout(int seconds) {
    SQLSetStmtAttr(handle_, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(qMax(seconds, 0))),
                   0);
}

SQLRETURN Statement::execute(const QString& sql, Outcome& outcome) {
    SQLRETURN rc = SQL_ERROR;
    if (wideText_) {
        static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
        rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(sql.utf16())),
                            SQLINTEGER(sql.size()));
    } else {
        QByteArray text = sql.toUtf8();
        rc = SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size()));
    }
    outcome.take(rc, SQL_HANDLE_STMT, handle_);
    return rc;
}

SQLRETURN Statement::nextResult(Outcome& outcome) {
    const SQLRETURN rc = SQLMoreResults(handle_);
    outcome.take(rc, SQL_HANDLE_STMT, handle_);
    return rc;
}

void Statement::drain(Outcome& outcome) {
    // Every result is read: a batch may raise the same error more than once, and the errors after a repeat
    // are as much the batch's as the first.
    QList<ErrorRecord> previous;
    for (;;) {
        const SQLRETURN rc = SQLMoreResults(handle_);
        if (succeeded(rc)) {
            outcome.take(rc, SQL_HANDLE_STMT, handle_);
            previous.clear();
            continue;
        }
        if (rc == SQL_NO_DATA) {
            // After a batch whose first statement failed, the driver manager answers "no data" without
            // asking the driver; the driver reads the rest of the answer, with its errors, when the
            // statement is closed.
            const SQLRETURN closed = SQLFreeStmt(handle_, SQL_CLOSE);
            if (closed != SQL_SUCCESS)
                outcome.take(closed, SQL_HANDLE_STMT, handle_);
            return;
        }
        if (rc != SQL_ERROR)
            return;
        const QList<ErrorRecord> found = failureRecords(SQL_HANDLE_STMT, handle_);
        if (found.isEmpty()) {
            outcome.fail({});
            return;
        }
        if (repeatsDriverFailure(found, previous))
            return;
        outcome.fail(found);
        // Nothing more comes over a link that is gone; the driver would only say so again.
        if (linkLost(connection_))
            return;
        previous = found;
    }
}

} // namespace db::odbc

namespace db {

QStringList registeredDrivers() {
    QStringList names;
    SQLCHAR description[512];
    SQLCHAR attributes[2048];
    SQLSMALLINT descriptionLength = 0;
    SQLSMALLINT attributesLength = 0;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    while (odbc::succeeded(SQLDrivers(odbc::environment(), direction, description,
                                      SQLSMALLINT(sizeof description), &descriptionLength, attributes,
                                      SQLSMALLINT(sizeof attributes), &attributesLength))) {
        names.append(QString::fromUtf8(reinterpret_cast<const char*>(description)));
        direction = SQL_FETCH_NEXT;
    }
    return names;
}

void removeServerOverrides() {
    // FreeTDS 1.3 lays TDSHOST (the host), TDSPORT (the port, dropping a named instance) and TDSVER (the
    // protocol version, with which "auto" or 5.0 can hang a logon on a server that never answers) over the
    // connection string when it connects; TDSQUERY, then DSQUERY, names the server of a logon that names
    // none. The files that map a name to a server (FREETDSCONF, FREETDS, ~/.freetds.conf, SYBASE's
    // interfaces) are read only for a SERVERNAME or DSN, which no connection string of the programs holds.
    for (const char* name : {"TDSHOST", "TDSPORT", "TDSVER", "TDSQUERY", "DSQUERY"})
        unsetenv(name);
}

namespace testing {

void setDriverRecordsHidden(bool hidden) {
    odbc::driverRecordsHidden = hidden;
}

} // namespace testing

} // namespace db
