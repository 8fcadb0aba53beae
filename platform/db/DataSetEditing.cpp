// Writing a dataset's changes back to its base table.
#include "DataSet.h"

#include "Odbc.h"

#include <QRegularExpression>

#include <climits>
#include <deque>
#include <optional>

namespace db {
namespace {

// Name of the column that identifies a row, found case-insensitively by keyColumn; UPDATE and
// DELETE select the row by it, and a posted insert stores the generated id in it.
constexpr const char* KeyField = "id";

Error editingError(const QString& text, const char* sqlState = "HY000") {
    return Error({{UnspecifiedFailure, text, QLatin1String(sqlState), 0}});
}

// Text longer than this goes as a long (max) value: SQL Server 2000 knows no nvarchar above 4000 characters.
constexpr qsizetype LongTextLength = 4000;
// The binary counterpart of LongTextLength: a byte array longer than this is bound as a long
// binary value.
constexpr qsizetype LongBinaryLength = 8000;

// The values of one statement's parameters, kept where the driver can read them until the statement has run.
class Parameters {
public:
    // Keeps the statement handle for binding; nothing here frees it.
    explicit Parameters(SQLHSTMT statement) : statement_(statement) {}

    // `columnType` (an ODBC SQL type) decides how a NULL is sent, so that the server sees the column's kind.
    void bind(const QVariant& value, short columnType, odbc::Outcome& outcome) {
        // The slot is added before binding so that its 1-based parameter number is slots_.size();
        // the bind calls must come in the order of the ? markers.
        Slot& slot = slots_.emplace_back();
        // Wide variable text is the default for values of unlisted kinds and for a NULL whose
        // column type kindOf does not know.
        SQLSMALLINT cType = SQL_C_WCHAR;
        SQLSMALLINT sqlType = SQL_WVARCHAR;
        SQLULEN size = 1;
        SQLSMALLINT digits = 0;
        // A NULL sends no data but still binds 16 zero bytes, enough for the largest fixed value
        // here, a timestamp struct.
        if (value.isNull() || !value.isValid()) {
            slot.indicator = SQL_NULL_DATA;
            kindOf(columnType, cType, sqlType, size, digits);
            slot.data = QByteArray(16, '\0');
        } else {
            switch (value.typeId()) {
            case QMetaType::Bool: {
                const unsigned char bit = value.toBool() ? 1 : 0;
                slot.data = QByteArray(reinterpret_cast<const char*>(&bit), sizeof bit);
                cType = SQL_C_BIT;
                sqlType = SQL_BIT;
                break;
            }
            case QMetaType::Int:
            case QMetaType::Short:
            case QMetaType::UShort:
            case QMetaType::Char:
            case QMetaType::SChar:
            case QMetaType::UChar: {
                const SQLINTEGER number = value.toInt();
                slot.data = QByteArray(reinterpret_cast<const char*>(&number), sizeof number);
                cType = SQL_C_SLONG;
                sqlType = SQL_INTEGER;
                // The size is the precision in decimal digits: 10 for a 32-bit integer, 19 for a
                // 64-bit one and 15 for a double.
                size = 10;
                break;
            }
            // UInt goes with the 64-bit kinds because values above INT_MAX, such as 3000000000, do
            // not fit a 32-bit signed integer.
            case QMetaType::UInt:
            case QMetaType::Long:
            case QMetaType::ULong:
            case QMetaType::LongLong:
            case QMetaType::ULongLong: {
                const SQLBIGINT number = value.toLongLong();
                slot.data = QByteArray(reinterpret_cast<const char*>(&number), sizeof number);
                cType = SQL_C_SBIGINT;
                sqlType = SQL_BIGINT;
                size = 19;
                break;
            }
            case QMetaType::Double:
            case QMetaType::Float: {
                const double number = value.toDouble();
                slot.data = QByteArray(reinterpret_cast<const char*>(&number), sizeof number);
                cType = SQL_C_DOUBLE;
                sqlType = SQL_DOUBLE;
                size = 15;
                break;
            }
            case QMetaType::QByteArray:
                slot.data = value.toByteArray();
                cType = SQL_C_BINARY;
                // Example: a 9000-byte array goes as SQL_LONGVARBINARY, a 100-byte one as
                // SQL_VARBINARY with size 100; an empty one gets size 1.
                sqlType = slot.data.size() > LongBinaryLength ? SQL_LONGVARBINARY : SQL_VARBINARY;
                size = SQLULEN(qMax<qsizetype>(slot.data.size(), 1));
                break;
            case QMetaType::QDateTime:
            case QMetaType::QDate: {
                const QDateTime moment = value.toDateTime();
                SQL_TIMESTAMP_STRUCT stamp{};
                stamp.year = SQLSMALLINT(moment.date().year());
                stamp.month = SQLUSMALLINT(moment.date().month());
                stamp.day = SQLUSMALLINT(moment.date().day());
                stamp.hour = SQLUSMALLINT(moment.time().hour());
                stamp.minute = SQLUSMALLINT(moment.time().minute());
                stamp.second = SQLUSMALLINT(moment.time().second());
                // Qt keeps milliseconds, the struct nanoseconds: 250 ms becomes a fraction of
                // 250000000.
                stamp.fraction = SQLUINTEGER(moment.time().msec()) * 1000000u;
                slot.data = QByteArray(reinterpret_cast<const char*>(&stamp), sizeof stamp);
                cType = SQL_C_TYPE_TIMESTAMP;
                sqlType = SQL_TYPE_TIMESTAMP;
                // 23 is the length of "yyyy-mm-dd hh:mm:ss.fff", with 3 fraction digits to keep
                // the milliseconds.
                size = 23;
                digits = 3;
                break;
            }
            default: {
                // Wide text: the server turns it into the column's own code page, whatever the client's is.
                const QString text = value.toString();
                // The bytes are the string's UTF-16 code units; the column size counts units and
                // the buffer length counts bytes, so "abc" gives size 3 and 6 bytes, and 5000
                // characters go as SQL_WLONGVARCHAR.
                slot.data = QByteArray(reinterpret_cast<const char*>(text.utf16()),
                                       text.size() * qsizetype(sizeof(char16_t)));
                sqlType = text.size() > LongTextLength ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
                size = SQLULEN(qMax<qsizetype>(text.size(), 1));
                break;
            }
            }
            // The indicator is the value's length in bytes; it stays 0 for an empty value after
            // the padding below.
            slot.indicator = SQLLEN(slot.data.size());
        }
        if (slot.data.isEmpty())
            slot.data = QByteArray(2, '\0'); // the driver needs somewhere to point even for an empty value
        // The driver keeps pointers to slot.data and slot.indicator and reads them when the
        // statement runs, so both must stay unchanged until then.
        const SQLRETURN rc =
            SQLBindParameter(statement_, SQLUSMALLINT(slots_.size()), SQL_PARAM_INPUT, cType, sqlType, size,
                             digits, slot.data.data(), SQLLEN(slot.data.size()), &slot.indicator);
        // A failed bind is recorded in outcome, and run binds no further parameter.
        if (!odbc::succeeded(rc))
            outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, statement_));
    }

private:
    // One parameter's bound bytes and its length or NULL indicator.
    struct Slot {
        QByteArray data;
        SQLLEN indicator = 0;
    };

    // Sets the kinds for a NULL from the column's SQL type; unknown types leave the wide-text
    // defaults, and binary keeps size 1.
    static void kindOf(short columnType, SQLSMALLINT& cType, SQLSMALLINT& sqlType, SQLULEN& size,
                       SQLSMALLINT& digits) {
        switch (columnType) {
        case SQL_BIT:
            cType = SQL_C_BIT;
            sqlType = SQL_BIT;
            break;
        case SQL_TINYINT:
        case SQL_SMALLINT:
        case SQL_INTEGER:
            cType = SQL_C_SLONG;
            sqlType = SQL_INTEGER;
            size = 10;
            break;
        case SQL_BIGINT:
            cType = SQL_C_SBIGINT;
            sqlType = SQL_BIGINT;
            size = 19;
            break;
        case SQL_REAL:
        case SQL_FLOAT:
        case SQL_DOUBLE:
            cType = SQL_C_DOUBLE;
            sqlType = SQL_DOUBLE;
            size = 15;
            break;
        case SQL_BINARY:
        case SQL_VARBINARY:
        case SQL_LONGVARBINARY:
            cType = SQL_C_BINARY;
            sqlType = SQL_VARBINARY;
            break;
        case SQL_TYPE_TIMESTAMP:
        case SQL_TYPE_DATE:
        case SQL_TIMESTAMP:
        case SQL_DATE:
            cType = SQL_C_TYPE_TIMESTAMP;
            sqlType = SQL_TYPE_TIMESTAMP;
            size = 23;
            digits = 3;
            break;
        default:
            break;
        }
    }

    SQLHSTMT statement_;
    std::deque<Slot> slots_; // a deque keeps every slot where it was bound
};

// Runs one parameterised statement; gives the rows it affected (-1 when the server did not say) and, when
// `generated` is set, the first value of the last result set the statement gives: a trigger may send rows of
// its own before the batch's closing SELECT.
qlonglong run(Connection& connection, int timeout, const QString& sql, const QVariantList& values,
              const QList<short>& types, std::optional<QVariant>* generated = nullptr) {
    odbc::Statement statement(connection);
    statement.setTimeout(timeout);
    odbc::Outcome outcome;
    Parameters parameters(statement.get());
    // types needs one entry per value; it only decides how NULLs are sent.
    for (qsizetype i = 0; i < values.size() && !outcome.failed(); ++i)
        parameters.bind(values[i], types[i], outcome);
    // A bind failure throws before the statement is sent.
    outcome.throwIfFailed();
    SQLRETURN rc = statement.execute(sql, outcome);
    // "No data" is not yet "no row": a statement under SET NOCOUNT ON (server-wide, or set by a login
    // trigger) ends without a count, which FreeTDS gives as "no data" with a row count of -1, although
    // its rows were written. Only the row count tells a searched UPDATE or DELETE that found no row.
    SQLLEN affected = -1;
    if (rc == SQL_NO_DATA && !odbc::succeeded(SQLRowCount(statement.get(), &affected)))
        affected = -1;
    // Walks every result. A result with columns gives the generated value when asked, a later one
    // replacing it; a result without columns gives the row count until one is known. Example: the
    // SQL Server insert batch gives a count of 1, then a result whose first value is the new id.
    while (!outcome.failed() && rc != SQL_NO_DATA) {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(statement.get(), &columns);
        if (columns > 0) {
            if (generated) {
                SQLRETURN fetched = SQLFetch(statement.get());
                // A result without rows gives a NULL generated value.
                if (fetched == SQL_NO_DATA) {
                    *generated = QVariant();
                } else if (!odbc::succeeded(fetched)) {
                    outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, statement.get()));
                } else {
                    SQLBIGINT id = 0;
                    SQLLEN indicator = 0;
                    if (!odbc::succeeded(
                            SQLGetData(statement.get(), 1, SQL_C_SBIGINT, &id, sizeof id, &indicator)))
                        outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, statement.get()));
                    else
                        *generated = indicator == SQL_NULL_DATA ? QVariant() : QVariant(qlonglong(id));
                }
            }
        } else if (affected < 0) {
            // If this also reports -1, the next result without columns is tried.
            SQLRowCount(statement.get(), &affected);
        }
        if (outcome.failed())
            break;
        rc = statement.nextResult(outcome);
    }
    // drain runs even after a failure, before the outcome throws.
    statement.drain(outcome);
    outcome.throwIfFailed();
    // -1 means no count was reported; the callers treat only 0 as no row found.
    return qlonglong(affected);
}

// The connection's Errors collection gets the records of a write that fails, as it does for a query.
template <class Work> auto recordingErrors(Connection* connection, Work work) {
    // Without a connection the error is thrown with nowhere to record it. Errors are cleared
    // first, so a write that succeeds leaves the collection empty; only Error exceptions are
    // recorded.
    if (!connection)
        throw editingError(QStringLiteral("The dataset has no connection."), "08003");
    connection->setErrors({});
    try {
        return work();
    } catch (const Error& e) {
        connection->setErrors(e.records());
        throw;
    }
}

} // namespace

// Asks the driver for the DBMS name and picks the quoting and the way to read generated ids; names
// match as case-insensitive substrings, SQLite first. Any other DBMS throws HYC00 before a
// statement is built.
DataSet::Dialect DataSet::dialect() const {
    if (!connection_ || !connection_->connected())
        throw editingError(QStringLiteral("The connection is not open."), "08003");
    SQLCHAR name[256] = {};
    SQLSMALLINT length = 0;
    if (!odbc::succeeded(SQLGetInfo(connection_->handles().dbc, SQL_DBMS_NAME, name, sizeof name, &length)))
        throw Error(odbc::failureRecords(SQL_HANDLE_DBC, connection_->handles().dbc));
    const QString dbms = QString::fromUtf8(reinterpret_cast<const char*>(name));
    if (dbms.contains(QLatin1String("SQLite"), Qt::CaseInsensitive))
        return Dialect::SQLite;
    if (dbms.contains(QLatin1String("SQL Server"), Qt::CaseInsensitive))
        return Dialect::SqlServer;
    throw editingError(
        QStringLiteral("Rows cannot be written to a %1 database: its generated ids cannot be read.")
            .arg(dbms),
        "HYC00");
}

// The one table after the first FROM in a plain SELECT; the name is used as the query wrote it. A FROM in the
// select list (a subquery) makes the query one that is not written back, so that a later FROM, say in a
// subquery of the WHERE clause, is never taken for the query's table.
QString DataSet::baseTable() const {
    // A name part: in brackets, in double quotes, or a plain identifier that may hold @, # and $.
    static const QString name = QStringLiteral("(?:\\[[^\\]]+\\]|\"[^\"]+\"|[A-Za-z_@#][A-Za-z0-9_@#$]*)");
    // After the table come at most an alias, a WHERE or ORDER BY tail and a closing semicolon. So
    // "SELECT * FROM dbo.[Orders] o WHERE n > 1" gives "dbo.[Orders]", while a JOIN, a second
    // table after a comma or a GROUP BY makes the match fail.
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*SELECT\\s(?:(?!\\bFROM\\b).)*\\sFROM\\s+(%1(?:\\s*\\.\\s*%1)*)"
                       "(?:\\s+(?:AS\\s+)?[A-Za-z_][A-Za-z0-9_]*)?"
                       "(?:\\s+(?:WHERE|ORDER\\s+BY)\\s.*)?\\s*;?\\s*$")
            .arg(name),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = pattern.match(commandText_);
    if (!match.hasMatch())
        throw editingError(
            QStringLiteral("The dataset's query does not read a single table, so its rows cannot "
                           "be written back: %1")
                .arg(commandText_),
            "HY000");
    // The table text goes into INSERT, UPDATE and DELETE as written, with its own quoting.
    return match.captured(1);
}

int DataSet::keyColumn() const {
    const int column = columnOf(QLatin1String(KeyField));
    if (column < 0)
        throw editingError(
            QStringLiteral("The dataset has no key field '%1', so its rows cannot be written back.")
                .arg(QLatin1String(KeyField)),
            "42S22");
    return column;
}

namespace {

// Quotes a column name for the dialect, doubling the closing quote inside: a]b becomes [a]]b] on
// SQL Server, and a"b becomes "a""b" elsewhere.
QString quoted(const QString& name, bool sqlServer) {
    if (sqlServer)
        return QLatin1Char('[') + QString(name).replace(QLatin1String("]"), QLatin1String("]]")) +
               QLatin1Char(']');
    return QLatin1Char('"') + QString(name).replace(QLatin1String("\""), QLatin1String("\"\"")) +
           QLatin1Char('"');
}

} // namespace

// Lists only assigned fields, in column order, each with one ? marker; with none assigned the row
// takes the table's defaults. The dialect, table and key are checked before anything is sent.
QVariant DataSet::insertRow(const QVariantList& values, const QList<bool>& assigned) {
    return recordingErrors(connection_, [&] {
        const bool sqlServer = dialect() == Dialect::SqlServer;
        const QString table = baseTable();
        const int keyIndex = keyColumn();
        QStringList columns;
        QStringList markers;
        QVariantList parameters;
        QList<short> types;
        for (qsizetype i = 0; i < names_.size(); ++i) {
            if (!assigned[i])
                continue;
            columns.append(quoted(names_[i], sqlServer));
            markers.append(QStringLiteral("?"));
            parameters.append(values[i]);
            types.append(types_[i]);
        }
        QString sql = QStringLiteral("INSERT INTO ") + table;
        if (columns.isEmpty())
            sql += QStringLiteral(" DEFAULT VALUES");
        else
            sql += QStringLiteral(" (%1) VALUES (%2)")
                       .arg(columns.join(QStringLiteral(", ")), markers.join(QStringLiteral(", ")));
        std::optional<QVariant> generated;
        // On SQL Server the id is read in the same batch, where SCOPE_IDENTITY ignores ids made by
        // triggers; on SQLite a second statement on the same connection reads last_insert_rowid.
        if (sqlServer) {
            run(*connection_, commandTimeout_,
                sql + QStringLiteral("; SELECT CAST(SCOPE_IDENTITY() AS bigint)"), parameters, types,
                &generated);
        } else {
            run(*connection_, commandTimeout_, sql, parameters, types);
            run(*connection_, commandTimeout_, QStringLiteral("SELECT last_insert_rowid()"), {}, {},
                &generated);
        }
        // Without a generated value the id is NULL.
        const QVariant id = generated.value_or(QVariant());
        // The id keeps the kind that reading the column gives.
        if (!id.isNull() && types_[keyIndex] != SQL_BIGINT && id.toLongLong() >= INT_MIN &&
            id.toLongLong() <= INT_MAX)
            return QVariant(id.toInt());
        return id;
    });
}

// Builds "UPDATE t SET [a] = ?, [b] = ? WHERE [id] = ?" from the assigned fields, with the key
// bound last to match the last marker.
void DataSet::updateRow(const QVariant& key, const QVariantList& values, const QList<bool>& assigned) {
    recordingErrors(connection_, [&] {
        const bool sqlServer = dialect() == Dialect::SqlServer;
        const QString table = baseTable();
        const int keyIndex = keyColumn();
        if (key.isNull() || !key.isValid())
            throw editingError(QStringLiteral("The row has no key value, so it cannot be updated."));
        QStringList settings;
        QVariantList parameters;
        QList<short> types;
        for (qsizetype i = 0; i < names_.size(); ++i) {
            if (!assigned[i])
                continue;
            settings.append(quoted(names_[i], sqlServer) + QStringLiteral(" = ?"));
            parameters.append(values[i]);
            types.append(types_[i]);
        }
        parameters.append(key);
        types.append(types_[keyIndex]);
        const QString sql =
            QStringLiteral("UPDATE %1 SET %2 WHERE %3 = ?")
                .arg(table, settings.join(QStringLiteral(", ")), quoted(names_[keyIndex], sqlServer));
        // A count of 0 means no row has that key; -1, an unknown count, is taken as success.
        if (run(*connection_, commandTimeout_, sql, parameters, types) == 0)
            throw editingError(QStringLiteral("The row to be updated (%1 = %2) is no longer in %3.")
                                   .arg(names_[keyIndex], key.toString(), table));
    });
}

// Deletes by key with one parameter, typed as the key column; as in updateRow, only a count of 0
// counts as a missing row.
void DataSet::removeRow(const QVariant& key) {
    recordingErrors(connection_, [&] {
        const bool sqlServer = dialect() == Dialect::SqlServer;
        const QString table = baseTable();
        const int keyIndex = keyColumn();
        if (key.isNull() || !key.isValid())
            throw editingError(QStringLiteral("The row has no key value, so it cannot be deleted."));
        const QString sql =
            QStringLiteral("DELETE FROM %1 WHERE %2 = ?").arg(table, quoted(names_[keyIndex], sqlServer));
        if (run(*connection_, commandTimeout_, sql, {key}, {types_[keyIndex]}) == 0)
            throw editingError(QStringLiteral("The row to be deleted (%1 = %2) is no longer in %3.")
                                   .arg(names_[keyIndex], key.toString(), table));
    });
}

} // namespace db
