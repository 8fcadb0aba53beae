#pragma once

#include "Connection.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>

namespace db {

enum class LockType { ReadOnly, Pessimistic, Optimistic, BatchOptimistic };
enum class CursorType { ForwardOnly, Keyset, Dynamic, Static };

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
class DataSet {
public:
    DataSet() = default;
    ~DataSet() = default;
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

    int recordCount() const { return int(rows_.size()); }
    void first();
    void next();
    bool eof() const;
    bool bof() const { return row_ < 0 || rows_.isEmpty(); }
    int recNo() const { return row_ + 1; }

    QStringList fieldNames() const { return names_; }
    bool hasField(const QString& name) const;
    // The field of the current row; throws Error for a name the result does not have or when there is no row.
    Field fieldByName(const QString& name) const;

private:
    int columnOf(const QString& name) const;

    Connection* connection_ = nullptr;
    QString commandText_;
    int commandTimeout_ = 30;
    LockType lockType_ = LockType::Optimistic;
    CursorLocation cursorLocation_ = CursorLocation::Client;
    CursorType cursorType_ = CursorType::Static;
    bool paramCheck_ = true;
    bool active_ = false;
    QStringList names_;
    QList<QVariantList> rows_;
    int row_ = -1;
};

} // namespace db
