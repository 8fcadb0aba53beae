#include "DataSet.h"

#include "Odbc.h"

#include <vector>

namespace db {
namespace {

struct ColumnInfo {
    QString name;
    SQLSMALLINT type = SQL_VARCHAR;
};

// Reads a whole text or binary value, however long, in pieces.
QByteArray readChunks(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, bool& isNull,
                      QList<ErrorRecord>& records) {
    QByteArray result;
    const SQLLEN terminator = targetType == SQL_C_CHAR ? 1 : 0;
    std::vector<char> buffer(8192);
    isNull = false;
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(stmt, column, targetType, buffer.data(), SQLLEN(buffer.size()), &indicator);
        if (rc == SQL_NO_DATA)
            break;
        if (!odbc::succeeded(rc)) {
            records += odbc::failureRecords(SQL_HANDLE_STMT, stmt, "SQLGetData");
            return {};
        }
        if (indicator == SQL_NULL_DATA) {
            isNull = true;
            return {};
        }
        const SQLLEN room = SQLLEN(buffer.size()) - terminator;
        if (indicator == SQL_NO_TOTAL || indicator > room) {
            result.append(buffer.data(), room);
            continue;
        }
        result.append(buffer.data(), indicator);
        if (rc == SQL_SUCCESS)
            break;
    }
    return result;
}

QVariant readValue(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type, QList<ErrorRecord>& records) {
    SQLLEN indicator = 0;
    switch (type) {
    case SQL_BIT: {
        unsigned char value = 0;
        if (!odbc::succeeded(SQLGetData(stmt, column, SQL_C_BIT, &value, 0, &indicator)))
            break;
        return indicator == SQL_NULL_DATA ? QVariant() : QVariant(value != 0);
    }
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: {
        SQLBIGINT value = 0;
        if (!odbc::succeeded(SQLGetData(stmt, column, SQL_C_SBIGINT, &value, 0, &indicator)))
            break;
        if (indicator == SQL_NULL_DATA)
            return {};
        if (type == SQL_BIGINT)
            return QVariant(qlonglong(value));
        return QVariant(int(value));
    }
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE: {
        double value = 0;
        if (!odbc::succeeded(SQLGetData(stmt, column, SQL_C_DOUBLE, &value, 0, &indicator)))
            break;
        return indicator == SQL_NULL_DATA ? QVariant() : QVariant(value);
    }
    case SQL_TYPE_TIMESTAMP:
    case SQL_TYPE_DATE:
    case SQL_TIMESTAMP:
    case SQL_DATE: {
        SQL_TIMESTAMP_STRUCT value{};
        if (!odbc::succeeded(
                SQLGetData(stmt, column, SQL_C_TYPE_TIMESTAMP, &value, sizeof value, &indicator)))
            break;
        if (indicator == SQL_NULL_DATA)
            return {};
        return QVariant(
            QDateTime(QDate(value.year, value.month, value.day),
                      QTime(value.hour, value.minute, value.second, int(value.fraction / 1000000))));
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
        bool isNull = false;
        QByteArray bytes = readChunks(stmt, column, SQL_C_BINARY, isNull, records);
        return isNull ? QVariant() : QVariant(bytes);
    }
    default: {
        bool isNull = false;
        QByteArray text = readChunks(stmt, column, SQL_C_CHAR, isNull, records);
        return isNull ? QVariant() : QVariant(QString::fromUtf8(text));
    }
    }
    records += odbc::failureRecords(SQL_HANDLE_STMT, stmt, "SQLGetData");
    return {};
}

} // namespace

void DataSet::open() {
    close();
    if (!connection_)
        throw Error({{UnspecifiedFailure, QStringLiteral("The dataset has no connection."),
                      QStringLiteral("08003"), 0}});
    connection_->setErrors({});
    try {
        odbc::Statement statement(*connection_);
        statement.setTimeout(commandTimeout_);
        QList<ErrorRecord> records;
        SQLRETURN rc = statement.execute(commandText_, records);
        bool haveResult = false;
        QStringList names;
        QList<QVariantList> rows;
        // The first result that has columns is the dataset's; statements before it (SET NOCOUNT and the like)
        // give none.
        while (records.isEmpty() && rc != SQL_NO_DATA) {
            SQLSMALLINT count = 0;
            SQLNumResultCols(statement.get(), &count);
            if (count > 0) {
                std::vector<ColumnInfo> columns(static_cast<size_t>(count));
                for (SQLSMALLINT c = 1; c <= count; ++c) {
                    SQLCHAR name[512] = {};
                    SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
                    SQLULEN size = 0;
                    SQLDescribeCol(statement.get(), SQLUSMALLINT(c), name, sizeof name, &nameLength, &type,
                                   &size, &digits, &nullable);
                    columns[size_t(c - 1)] = {QString::fromUtf8(reinterpret_cast<const char*>(name)), type};
                    names.append(columns[size_t(c - 1)].name);
                }
                for (;;) {
                    SQLRETURN fetched = SQLFetch(statement.get());
                    if (fetched == SQL_NO_DATA)
                        break;
                    if (!odbc::succeeded(fetched)) {
                        records += odbc::failureRecords(SQL_HANDLE_STMT, statement.get(), "SQLFetch");
                        break;
                    }
                    QVariantList row;
                    row.reserve(count);
                    for (SQLSMALLINT c = 1; c <= count && records.isEmpty(); ++c)
                        row.append(readValue(statement.get(), SQLUSMALLINT(c), columns[size_t(c - 1)].type,
                                             records));
                    if (!records.isEmpty())
                        break;
                    rows.append(row);
                }
                haveResult = true;
                break;
            }
            rc = SQLMoreResults(statement.get());
            if (rc == SQL_ERROR)
                records += odbc::failureRecords(SQL_HANDLE_STMT, statement.get(), "SQLMoreResults");
            else if (rc != SQL_NO_DATA)
                records += odbc::diagnostics(SQL_HANDLE_STMT, statement.get());
        }
        statement.drain(records);
        if (records.isEmpty() && !haveResult)
            records.append({UnspecifiedFailure, QStringLiteral("The query gave no result set."),
                            QStringLiteral("24000"), 0});
        if (!records.isEmpty())
            throw Error(records);
        names_ = names;
        rows_ = rows;
        row_ = rows_.isEmpty() ? -1 : 0;
        active_ = true;
    } catch (const Error& e) {
        connection_->setErrors(e.records());
        throw;
    }
}

void DataSet::close() {
    active_ = false;
    names_.clear();
    rows_.clear();
    row_ = -1;
}

void DataSet::first() {
    row_ = rows_.isEmpty() ? -1 : 0;
}

void DataSet::next() {
    if (row_ >= 0 && row_ < rows_.size())
        ++row_;
}

bool DataSet::eof() const {
    return row_ < 0 || row_ >= rows_.size();
}

int DataSet::columnOf(const QString& name) const {
    for (qsizetype i = 0; i < names_.size(); ++i)
        if (names_[i].compare(name, Qt::CaseInsensitive) == 0)
            return int(i);
    return -1;
}

bool DataSet::hasField(const QString& name) const {
    return columnOf(name) >= 0;
}

Field DataSet::fieldByName(const QString& name) const {
    const int column = columnOf(name);
    if (column < 0)
        throw Error({{UnspecifiedFailure, QStringLiteral("Field '%1' not found").arg(name),
                      QStringLiteral("42S22"), 0}});
    if (eof())
        throw Error({{UnspecifiedFailure,
                      QStringLiteral("Either BOF or EOF is True, or the current record has been deleted."),
                      QStringLiteral("24000"), 0}});
    return Field(rows_[row_][column]);
}

} // namespace db
