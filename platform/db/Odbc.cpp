#include "Odbc.h"

#include <QRegularExpression>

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

bool sameRecords(const QList<ErrorRecord>& a, const QList<ErrorRecord>& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].sqlState != b[i].sqlState || a[i].nativeError != b[i].nativeError ||
            a[i].description != b[i].description)
            return false;
    return true;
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

QList<ErrorRecord> diagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    QList<ErrorRecord> records;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::vector<SQLCHAR> message(1024);
        SQLSMALLINT length = 0;
        SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, message.data(),
                                     SQLSMALLINT(message.size()), &length);
        if (rc == SQL_SUCCESS_WITH_INFO && size_t(length) >= message.size()) {
            message.resize(size_t(length) + 1);
            rc = SQLGetDiagRec(handleType, handle, i, state, &native, message.data(),
                               SQLSMALLINT(message.size()), &length);
        }
        if (!succeeded(rc))
            break;
        const QString sqlState = QString::fromLatin1(reinterpret_cast<const char*>(state), 5);
        if (sqlState.startsWith(QLatin1String("01")))
            continue;
        ErrorRecord record;
        record.sqlState = sqlState;
        record.nativeError = int(native);
        record.number = isLogonRefusal(sqlState, int(native)) ? AuthenticationFailed : UnspecifiedFailure;
        record.description = withoutVendorPrefix(QString::fromUtf8(
            reinterpret_cast<const char*>(message.data()), qMin<int>(length, int(message.size()) - 1)));
        records.append(record);
    }
    return records;
}

QList<ErrorRecord> failureRecords(SQLSMALLINT handleType, SQLHANDLE handle, const char* call) {
    QList<ErrorRecord> records = diagnostics(handleType, handle);
    if (records.isEmpty())
        records.append(
            {UnspecifiedFailure,
             QStringLiteral("%1 failed without a message from the driver.").arg(QLatin1String(call)),
             QStringLiteral("HY000"), 0});
    return records;
}

Statement::Statement(Connection& connection) {
    Connection::Handles& h = connection.handles();
    if (!h.connected)
        throw Error({{UnspecifiedFailure, QStringLiteral("The connection is not open."),
                      QStringLiteral("08003"), 0}});
    if (!succeeded(SQLAllocHandle(SQL_HANDLE_STMT, h.dbc, &handle_))) {
        QList<ErrorRecord> records = failureRecords(SQL_HANDLE_DBC, h.dbc, "SQLAllocHandle");
        handle_ = SQL_NULL_HSTMT;
        throw Error(records);
    }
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

SQLRETURN Statement::execute(const QString& sql, QList<ErrorRecord>& records, TextCall call) {
    SQLRETURN rc = SQL_ERROR;
    if (call == TextCall::Wide) {
        static_assert(sizeof(SQLWCHAR) == sizeof(char16_t));
        rc = SQLExecDirectW(handle_, reinterpret_cast<SQLWCHAR*>(const_cast<ushort*>(sql.utf16())),
                            SQLINTEGER(sql.size()));
    } else {
        QByteArray text = sql.toUtf8();
        rc = SQLExecDirect(handle_, reinterpret_cast<SQLCHAR*>(text.data()), SQLINTEGER(text.size()));
    }
    if (rc == SQL_ERROR)
        records += failureRecords(SQL_HANDLE_STMT, handle_, "SQLExecDirect");
    else if (rc != SQL_NO_DATA)
        records += diagnostics(SQL_HANDLE_STMT, handle_);
    return rc;
}

SQLRETURN Statement::nextResult(QList<ErrorRecord>& records) {
    SQLRETURN rc = SQLMoreResults(handle_);
    if (rc == SQL_ERROR)
        records += failureRecords(SQL_HANDLE_STMT, handle_, "SQLMoreResults");
    else if (rc != SQL_NO_DATA)
        records += diagnostics(SQL_HANDLE_STMT, handle_);
    return rc;
}

void Statement::drain(QList<ErrorRecord>& records) {
    QList<ErrorRecord> previous;
    for (;;) {
        SQLRETURN rc = SQLMoreResults(handle_);
        if (rc == SQL_NO_DATA || rc == SQL_INVALID_HANDLE)
            return;
        if (rc == SQL_ERROR) {
            QList<ErrorRecord> found = diagnostics(SQL_HANDLE_STMT, handle_);
            // A driver that keeps failing without saying anything new (a lost link, a cancelled statement)
            // has nothing more to give.
            if (found.isEmpty() || sameRecords(found, previous))
                return;
            records += found;
            previous = found;
        } else {
            records += diagnostics(SQL_HANDLE_STMT, handle_);
        }
    }
}

} // namespace db::odbc
