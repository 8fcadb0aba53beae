#pragma once

#include "Connection.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>

namespace db {

enum class LockType { ReadOnly, Pessimistic, Optimistic, BatchOptimistic };
enum class CursorType { ForwardOnly, Keyset, Dynamic, Static };
enum class DataSetState { Inactive, Browse, Edit, Insert };

// The value of one field of the current row; a NULL reads as 0, an empty text or false.
class Field {
public:
    explicit Field(QVariant value) : value_(std::move(value)) {}
    bool isNull() const { return value_.isNull() || !value_.isValid(); }
    const QVariant& value() const { return value_; }
    int asInteger() const { return isNull() ? 0 : value_.toInt(); }
    qlonglong asLargeInt() const { return isNull() ? 0 : value_.toLongLong(); }
    double asFloat() const { return isNull() ? 0.0 : value_.toDouble(); }
    bool asBoolean() const { return !isNull() && value_.toBool(); }
    QString asString() const { return isNull() ? QString() : value_.toString(); }
    QDateTime asDateTime() const { return isNull() ? QDateTime() : value_.toDateTime(); }

private:
    QVariant value_;
};

// A client-side static cursor over the first result of one query: every row is read when it opens.
//
// The rows can be filtered ("Field = number") and sorted ("Field [ASC|DESC], ...") on the client; both move
// the cursor to the first row they leave. A row can be inserted, edited and deleted: each change is written
// to the query's base table (the one table after FROM) through a parameterised statement that finds the row
// by its key column `id`, and the cursor shows the change only once the database has taken it. After an
// inserted row has been posted, its `id` holds the value the database generated:
//  - SQL Server: the INSERT and "SELECT CAST(SCOPE_IDENTITY() AS bigint)" go as one batch, so the id is the
//    one of this very insert, whatever triggers or other sessions do;
//  - SQLite: "SELECT last_insert_rowid()" right after the INSERT on the same connection.
// Which of the two applies is read from the driver (its DBMS name); other databases can be read but not
// written.
//
// As in the platform this stands in for, moving the cursor, filtering or sorting while a row is being
// edited or inserted posts the row first when a field was set and cancels it otherwise; closing cancels.
class DataSet {
public:
    DataSet() = default;
    virtual ~DataSet() = default;
    DataSet(const DataSet&) = delete;
    DataSet& operator=(const DataSet&) = delete;

    Connection* connection() const { return connection_; }
    void setConnection(Connection* connection) { connection_ = connection; }
    QString commandText() const { return commandText_; }
    void setCommandText(const QString& text) { commandText_ = text; }
    int commandTimeout() const { return commandTimeout_; }
    void setCommandTimeout(int seconds) { commandTimeout_ = seconds; }
    LockType lockType() const { return lockType_; }
    void setLockType(LockType type) { lockType_ = type; }
    CursorLocation cursorLocation() const { return cursorLocation_; }
    void setCursorLocation(CursorLocation location) { cursorLocation_ = location; }
    CursorType cursorType() const { return cursorType_; }
    void setCursorType(CursorType type) { cursorType_ = type; }
    // Statement texts are always sent as they stand; the switch is kept for the callers that set it.
    bool paramCheck() const { return paramCheck_; }
    void setParamCheck(bool check) { paramCheck_ = check; }

    // Runs the command text on the connection; throws Error (records also left in the connection's errors()).
    void open();
    void close();
    bool active() const { return active_; }
    DataSetState state() const { return state_; }

    // The rows that the filter leaves, in the order of the sort (or of the query).
    int recordCount() const { return int(view_.size()); }
    bool isEmpty() const { return view_.isEmpty(); }
    void first();
    void next();
    // True past the last row and on an empty result; never while a row is being inserted.
    bool eof() const;
    bool bof() const { return view_.isEmpty() || position_ < 0; }
    int recNo() const { return position_ + 1; }

    // Makes the first row whose field equals the value exactly (numbers by value, texts case-sensitively)
    // the current one. Without such a row, returns false and the current row stays.
    bool locate(const QString& field, const QVariant& value);

    // Client-side filter "Field = number"; throws Error for any other text when filtering is on.
    QString filter() const { return filter_; }
    void setFilter(const QString& text);
    bool filtered() const { return filtered_; }
    void setFiltered(bool on);
    // Client-side sort "Field [ASC|DESC]", several separated by commas; the empty text gives the query's
    // order back. NULL sorts below every value. Throws Error for a text it cannot read or an unknown field.
    QString sort() const { return sort_; }
    void setSort(const QString& text);

    QStringList fieldNames() const { return names_; }
    bool hasField(const QString& name) const;
    // The field of the current row; throws Error for a name the result does not have or when there is no row.
    Field fieldByName(const QString& name) const;

    // Row editing; each throws Error. Setting a field is allowed only while the row is edited or inserted.
    void insert();
    void edit();
    void setFieldValue(const QString& name, const QVariant& value);
    void post();
    void cancel();
    // Deletes the current row from the table; the row behind it becomes the current one.
    void deleteRow();

private:
    enum class Dialect { SqlServer, SQLite };
    struct Filter {
        int column = -1;
        double number = 0;
    };
    struct SortKey {
        int column = -1;
        bool descending = false;
    };

    int columnOf(const QString& name) const;
    Filter parseFilter(const QString& text) const;
    QList<SortKey> parseSort(const QString& text) const;
    void rebuildView();
    void checkBrowseMode();
    void requireCurrentRow() const;

    // Writing back (DataSetEditing.cpp).
    Dialect dialect() const;
    QString baseTable() const;
    int keyColumn() const;
    QVariant insertRow(const QVariantList& values, const QList<bool>& assigned);
    void updateRow(const QVariant& key, const QVariantList& values, const QList<bool>& assigned);
    void removeRow(const QVariant& key);

    Connection* connection_ = nullptr;
    QString commandText_;
    int commandTimeout_ = 30;
    LockType lockType_ = LockType::Optimistic;
    CursorLocation cursorLocation_ = CursorLocation::Client;
    CursorType cursorType_ = CursorType::Static;
    bool paramCheck_ = true;
    bool active_ = false;
    DataSetState state_ = DataSetState::Inactive;
    QStringList names_;
    QList<short> types_; // the ODBC SQL type of each column
    QList<QVariantList> rows_;
    QList<int> view_;   // indexes into rows_, as filtered and sorted
    int position_ = -1; // index into view_
    QString filter_;
    bool filtered_ = false;
    QString sort_;
    QVariantList buffer_; // the row being edited or inserted
    QList<bool> assigned_;
};

} // namespace db
