/*
 * Reads the first result set of a query into memory and serves it as a cursor that can be moved,
 * filtered, sorted and edited. open runs the command through odbc::Statement and reads every row
 * with readValue, which hands long text and binary values to readChunks. rows_ holds the rows and
 * view_ holds the indices of the visible ones in display order. position_ indexes view_, so the
 * current row is always rows_[view_[position_]]. Edits collect in buffer_, with assigned_ marking
 * the fields that were set; navigation and view changes first post or cancel them through
 * checkBrowseMode, and post and deleteRow hand the database work to insertRow, updateRow and
 * removeRow.
 */
#include "DataSet.h"

#include "Odbc.h"

#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace db {
namespace {

// Name and ODBC SQL type of one result column as SQLDescribeCol reports them; the type picks the
// branch of readValue, and the default reads the column as text.
struct ColumnInfo {
    QString name;
    SQLSMALLINT type = SQL_VARCHAR;
};

// Reads a whole text or binary value, however long, in pieces.
QByteArray readChunks(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT targetType, bool& isNull,
                      odbc::Outcome& outcome) {
    QByteArray result;
    // The driver ends each piece of character data with a zero byte, so a text piece holds one
    // byte less than the buffer; binary pieces fill it.
    const SQLLEN terminator = targetType == SQL_C_CHAR ? 1 : 0;
    std::vector<char> buffer(8192);
    isNull = false;
    for (;;) {
        SQLLEN indicator = 0;
        SQLRETURN rc = SQLGetData(stmt, column, targetType, buffer.data(), SQLLEN(buffer.size()), &indicator);
        if (rc == SQL_NO_DATA)
            break;
        if (!odbc::succeeded(rc)) {
            outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, stmt));
            return {};
        }
        // A NULL shows on the first call; the caller reads isNull and ignores the empty array.
        if (indicator == SQL_NULL_DATA) {
            isNull = true;
            return {};
        }
        const SQLLEN room = SQLLEN(buffer.size()) - terminator;
        // The indicator gives the bytes still left; when they do not fit, or the total is unknown,
        // the buffer is full and another call follows. Example: a 20000-byte text gives 8191, 8191
        // and then 3618 bytes, the last call returning SQL_SUCCESS.
        if (indicator == SQL_NO_TOTAL || indicator > room) {
            result.append(buffer.data(), room);
            continue;
        }
        result.append(buffer.data(), indicator);
        // A piece that fitted but came with SQL_SUCCESS_WITH_INFO loops once more and ends on
        // SQL_NO_DATA.
        if (rc == SQL_SUCCESS)
            break;
    }
    return result;
}

// Reads one column of the fetched row as a QVariant whose kind follows the column's SQL type; NULL
// gives an empty QVariant. Fixed-size kinds that fail break out of the switch to record the
// driver's records in outcome, while text and binary report failures through readChunks.
QVariant readValue(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT type, odbc::Outcome& outcome) {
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
        // Only BIGINT keeps 64 bits; the smaller integer kinds come back as int, which insertRow
        // matches when it converts a generated id.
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
        // The timestamp fraction is in nanoseconds; dividing by 1000000 gives milliseconds, so
        // 123456789 becomes 123 ms and the rest is dropped.
        return QVariant(
            QDateTime(QDate(value.year, value.month, value.day),
                      QTime(value.hour, value.minute, value.second, int(value.fraction / 1000000))));
    }
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: {
        bool isNull = false;
        QByteArray bytes = readChunks(stmt, column, SQL_C_BINARY, isNull, outcome);
        return isNull ? QVariant() : QVariant(bytes);
    }
    // Every other type, including numeric kinds not listed above, is read as character data and
    // decoded as UTF-8.
    default: {
        bool isNull = false;
        QByteArray text = readChunks(stmt, column, SQL_C_CHAR, isNull, outcome);
        return isNull ? QVariant() : QVariant(QString::fromUtf8(text));
    }
    }
    outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, stmt));
    return {};
}

Error usageError(const QString& text, const char* sqlState = "HY010") {
    return Error({{UnspecifiedFailure, text, QLatin1String(sqlState), 0}});
}

// NULL sorts below every value; values of kinds that cannot be compared are ordered by their text.
int compareValues(const QVariant& a, const QVariant& b) {
    const bool aNull = a.isNull() || !a.isValid();
    const bool bNull = b.isNull() || !b.isValid();
    // With both NULL the result is 0; with only a NULL it is -1, with only b NULL 1, so NULLs come
    // first in ascending order.
    if (aNull || bNull)
        return int(bNull) - int(aNull);
    const QPartialOrdering order = QVariant::compare(a, b);
    if (order == QPartialOrdering::Less)
        return -1;
    if (order == QPartialOrdering::Greater)
        return 1;
    if (order == QPartialOrdering::Equivalent)
        return 0;
    // Pairs that have no order fall back to a comparison of their text, which is case-sensitive.
    return a.toString().compare(b.toString());
}

bool isNumber(const QVariant& v) {
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
    case QMetaType::Bool:
        return true;
    default:
        return false;
    }
}

// Match test for locate: NULL matches only NULL, numbers of the listed kinds compare by value so
// int 3 matches double 3.0, and other values must be equal under QVariant's operator==.
bool sameValue(const QVariant& field, const QVariant& wanted) {
    const bool fieldNull = field.isNull() || !field.isValid();
    const bool wantedNull = wanted.isNull() || !wanted.isValid();
    if (fieldNull || wantedNull)
        return fieldNull && wantedNull;
    if (isNumber(field) && isNumber(wanted))
        return QVariant::compare(field, wanted) == QPartialOrdering::Equivalent;
    return field == wanted;
}

// A field name as filters and sorts may write it: either in brackets, which allows spaces, or a
// plain identifier.
const QString identifierPattern = QStringLiteral("(\\[[^\\]]+\\]|[A-Za-z_][A-Za-z0-9_]*)");

// Strips the brackets that identifierPattern allows, so "[Unit Price]" becomes "Unit Price"; other
// names pass unchanged.
QString unbracketed(const QString& name) {
    return name.startsWith(QLatin1Char('[')) ? name.mid(1, name.size() - 2) : name;
}

} // namespace

void DataSet::open() {
    // Closing first drops any earlier rows and any pending edit without posting it.
    close();
    if (!connection_)
        throw Error({{UnspecifiedFailure, QStringLiteral("The dataset has no connection."),
                      QStringLiteral("08003"), 0}});
    // Earlier error records are cleared so that after a success the connection holds none.
    connection_->setErrors({});
    try {
        odbc::Statement statement(*connection_);
        statement.setTimeout(commandTimeout_);
        odbc::Outcome outcome;
        SQLRETURN rc = statement.execute(commandText_, outcome);
        bool haveResult = false;
        QStringList names;
        QList<short> types;
        QList<QVariantList> rows;
        // The first result that has columns is the dataset's; statements before it (SET NOCOUNT and the like)
        // give none.
        while (!outcome.failed() && rc != SQL_NO_DATA) {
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
                    types.append(type);
                }
                for (;;) {
                    SQLRETURN fetched = SQLFetch(statement.get());
                    if (fetched == SQL_NO_DATA)
                        break;
                    if (!odbc::succeeded(fetched)) {
                        outcome.fail(odbc::failureRecords(SQL_HANDLE_STMT, statement.get()));
                        break;
                    }
                    QVariantList row;
                    row.reserve(count);
                    for (SQLSMALLINT c = 1; c <= count && !outcome.failed(); ++c)
                        row.append(readValue(statement.get(), SQLUSMALLINT(c), columns[size_t(c - 1)].type,
                                             outcome));
                    if (outcome.failed())
                        break;
                    rows.append(row);
                }
                haveResult = true;
                // Only the first result with columns becomes rows; the loop stops here.
                break;
            }
            rc = statement.nextResult(outcome);
        }
        // drain runs whether or not the loop failed, before the outcome is checked.
        statement.drain(outcome);
        if (!outcome.failed() && !haveResult)
            outcome.fail({{UnspecifiedFailure, QStringLiteral("The query gave no result set."),
                           QStringLiteral("24000"), 0}});
        // The members change only after this check, so a failed open leaves no partial rows
        // behind.
        outcome.throwIfFailed();
        names_ = names;
        types_ = types;
        rows_ = rows;
        active_ = true;
        state_ = DataSetState::Browse;
        // rebuildView applies the stored filter and sort; an invalid one throws here, inside the
        // try, so the open fails and the dataset is closed again.
        rebuildView();
    } catch (const Error& e) {
        close();
        connection_->setErrors(e.records());
        throw;
    }
}

// Resets to the closed state; the connection, command text, filter and sort settings are kept for
// the next open.
void DataSet::close() {
    active_ = false;
    state_ = DataSetState::Inactive;
    names_.clear();
    types_.clear();
    rows_.clear();
    view_.clear();
    buffer_.clear();
    assigned_.clear();
    position_ = -1;
}

void DataSet::first() {
    checkBrowseMode();
    position_ = view_.isEmpty() ? -1 : 0;
}

// Steps one row through the view; from the last row it moves to view_.size(), which eof reports,
// and further calls there or at -1 do nothing.
void DataSet::next() {
    checkBrowseMode();
    if (position_ >= 0 && position_ < view_.size())
        ++position_;
}

// While a row is being inserted the buffer acts as the current row, so eof is false even on an
// empty dataset.
bool DataSet::eof() const {
    if (state_ == DataSetState::Insert)
        return false;
    return position_ < 0 || position_ >= view_.size();
}

// Case-insensitive search of the column names; with duplicate names the first wins, and -1 means
// none.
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
    // In Edit or Insert the value comes from the buffer, so assigned values are seen before they
    // are posted.
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert)
        return Field(buffer_[column]);
    requireCurrentRow();
    return Field(rows_[view_[position_]][column]);
}

void DataSet::requireCurrentRow() const {
    if (eof())
        throw Error({{UnspecifiedFailure,
                      QStringLiteral("Either BOF or EOF is True, or the current record has been deleted."),
                      QStringLiteral("24000"), 0}});
}

// Searches only the visible rows, in view order, and moves to the first match; with no match the
// position stays where it was.
bool DataSet::locate(const QString& field, const QVariant& value) {
    checkBrowseMode();
    const int column = columnOf(field);
    if (column < 0)
        throw Error({{UnspecifiedFailure, QStringLiteral("Field '%1' not found").arg(field),
                      QStringLiteral("42S22"), 0}});
    for (qsizetype i = 0; i < view_.size(); ++i) {
        if (sameValue(rows_[view_[i]][column], value)) {
            position_ = int(i);
            return true;
        }
    }
    return false;
}

// Accepts only "Field = number": "[Qty] = -2.5" gives the column of Qty and the number -2.5.
// Exponents, text values and other operators throw HY024, and an unknown field throws 42S22.
DataSet::Filter DataSet::parseFilter(const QString& text) const {
    static const QRegularExpression pattern(QStringLiteral("^\\s*") + identifierPattern +
                                            QStringLiteral("\\s*=\\s*([+-]?[0-9]+(\\.[0-9]+)?)\\s*$"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        throw usageError(QStringLiteral("The filter \"%1\" is not of the form \"Field = number\".").arg(text),
                         "HY024");
    Filter filter;
    filter.column = columnOf(unbracketed(match.captured(1)));
    if (filter.column < 0)
        throw usageError(
            QStringLiteral("The filter \"%1\" names a field the dataset does not have.").arg(text), "42S22");
    filter.number = match.captured(2).toDouble();
    return filter;
}

// Reads comma-separated keys, each a field with an optional ASC or DESC in any case; blank text
// gives no keys. Example: "Name DESC, id" gives Name descending, then id ascending.
QList<DataSet::SortKey> DataSet::parseSort(const QString& text) const {
    static const QRegularExpression item(QStringLiteral("^\\s*") + identifierPattern +
                                             QStringLiteral("(?:\\s+(ASC|DESC))?\\s*$"),
                                         QRegularExpression::CaseInsensitiveOption);
    QList<SortKey> keys;
    if (text.trimmed().isEmpty())
        return keys;
    for (const QString& part : text.split(QLatin1Char(','))) {
        const QRegularExpressionMatch match = item.match(part);
        if (!match.hasMatch())
            throw usageError(
                QStringLiteral("The sort \"%1\" is not of the form \"Field [ASC|DESC]\".").arg(text),
                "HY024");
        SortKey key;
        key.column = columnOf(unbracketed(match.captured(1)));
        if (key.column < 0)
            throw usageError(
                QStringLiteral("The sort \"%1\" names a field the dataset does not have.").arg(text),
                "42S22");
        key.descending = match.captured(2).compare(QLatin1String("DESC"), Qt::CaseInsensitive) == 0;
        keys.append(key);
    }
    return keys;
}

void DataSet::rebuildView() {
    // parseSort runs before view_ is cleared, so an invalid sort throws with the old view intact.
    const QList<SortKey> keys = parseSort(sort_);
    view_.clear();
    if (filtered_) {
        const Filter filter = parseFilter(filter_);
        for (qsizetype i = 0; i < rows_.size(); ++i) {
            const QVariant& value = rows_[i][filter.column];
            bool ok = false;
            // A NULL keeps ok false and drops the row; text that reads as a number counts, so "5"
            // passes the filter "qty = 5".
            const double number = value.isNull() ? 0.0 : value.toDouble(&ok);
            if (ok && number == filter.number)
                view_.append(int(i));
        }
    } else {
        for (qsizetype i = 0; i < rows_.size(); ++i)
            view_.append(int(i));
    }
    // stable_sort keeps rows with equal keys in the query's order; each key is tried in turn until
    // one differs.
    if (!keys.isEmpty())
        std::stable_sort(view_.begin(), view_.end(), [&](int a, int b) {
            for (const SortKey& key : keys) {
                const int order = compareValues(rows_[a][key.column], rows_[b][key.column]);
                if (order != 0)
                    return key.descending ? order > 0 : order < 0;
            }
            return false;
        });
    position_ = view_.isEmpty() ? -1 : 0;
}

// With the dataset open and filtering on, the new text is checked before it is stored, so a bad
// filter throws and the old one stays; otherwise it is stored unchecked and checked when it comes
// into use.
void DataSet::setFilter(const QString& text) {
    checkBrowseMode();
    if (active_ && filtered_)
        parseFilter(text);
    filter_ = text;
    if (active_)
        rebuildView();
}

void DataSet::setFiltered(bool on) {
    checkBrowseMode();
    if (active_ && on)
        parseFilter(filter_);
    filtered_ = on;
    if (active_)
        rebuildView();
}

void DataSet::setSort(const QString& text) {
    checkBrowseMode();
    if (active_)
        parseSort(text);
    sort_ = text;
    if (active_)
        rebuildView();
}

// Leaves Edit or Insert before the cursor moves or the view changes: a buffer with any assigned
// field is posted, one with none is cancelled. A failing post throws and leaves the dataset in its
// editing state.
void DataSet::checkBrowseMode() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return;
    if (assigned_.contains(true))
        post();
    else
        cancel();
}

// Starts a new row with every field NULL and unassigned; the position does not change until post
// appends the row.
void DataSet::insert() {
    if (!active_)
        throw usageError(QStringLiteral("The dataset is closed."));
    checkBrowseMode();
    buffer_ = QVariantList(names_.size());
    assigned_ = QList<bool>(names_.size(), false);
    state_ = DataSetState::Insert;
}

// A second call while editing or inserting keeps the current buffer; otherwise the current row is
// copied, so unassigned fields keep their values.
void DataSet::edit() {
    if (!active_)
        throw usageError(QStringLiteral("The dataset is closed."));
    if (state_ == DataSetState::Edit || state_ == DataSetState::Insert)
        return;
    requireCurrentRow();
    buffer_ = rows_[view_[position_]];
    assigned_ = QList<bool>(names_.size(), false);
    state_ = DataSetState::Edit;
}

void DataSet::setFieldValue(const QString& name, const QVariant& value) {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        throw usageError(
            QStringLiteral("The dataset is not in edit or insert mode; field '%1' cannot be set.").arg(name));
    const int column = columnOf(name);
    if (column < 0)
        throw Error({{UnspecifiedFailure, QStringLiteral("Field '%1' not found").arg(name),
                      QStringLiteral("42S22"), 0}});
    buffer_[column] = value;
    assigned_[column] = true;
}

void DataSet::post() {
    if (!active_)
        throw usageError(QStringLiteral("The dataset is closed."));
    if (state_ == DataSetState::Insert) {
        // keyColumn runs before insertRow so that a missing key field throws before anything is
        // written.
        const int key = keyColumn();
        const QVariant id = insertRow(buffer_, assigned_);
        buffer_[key] = id;
        // The new row goes at the end of rows_ and of the view whatever the sort or filter, and
        // becomes the current row.
        rows_.append(buffer_);
        view_.append(int(rows_.size() - 1));
        position_ = int(view_.size() - 1);
    } else if (state_ == DataSetState::Edit) {
        // An edit with no assigned field writes nothing. The key comes from the stored row, not
        // the buffer, so a changed id is written while the old one finds the row.
        if (assigned_.contains(true))
            updateRow(rows_[view_[position_]][keyColumn()], buffer_, assigned_);
        rows_[view_[position_]] = buffer_;
    } else {
        return;
    }
    // The state changes only after the write succeeded; a throw from insertRow or updateRow keeps
    // the buffer for another post or a cancel.
    state_ = DataSetState::Browse;
    buffer_.clear();
    assigned_.clear();
}

void DataSet::cancel() {
    if (state_ != DataSetState::Edit && state_ != DataSetState::Insert)
        return;
    state_ = DataSetState::Browse;
    buffer_.clear();
    assigned_.clear();
}

void DataSet::deleteRow() {
    if (!active_)
        throw usageError(QStringLiteral("The dataset is closed."));
    // A row being inserted is only discarded.
    if (state_ == DataSetState::Insert) {
        cancel();
        return;
    }
    // Unlike navigation, a pending edit is cancelled here, not posted, before the current row is
    // deleted.
    cancel();
    requireCurrentRow();
    const int row = view_[position_];
    // The database row goes first; if removeRow throws, the local rows stay as they were.
    removeRow(rows_[row][keyColumn()]);
    rows_.removeAt(row);
    view_.removeAt(position_);
    // Indices above the removed row shift down. Example: view_ [2, 0, 3] at position 0 deletes row
    // 2 and becomes [0, 2]; the position stays 0 and now shows the following row, or lies past the
    // end after the last one.
    for (int& index : view_)
        if (index > row)
            --index;
    if (view_.isEmpty())
        position_ = -1;
}

} // namespace db
