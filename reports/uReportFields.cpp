/*
 * Converts dataset field values to plain ints, text and flags and writes them back, raising
 * db::Error for values no int can hold. Every reader goes through valueOf, which treats a missing
 * field as an error and a missing row or NULL as a default.
 */
#include "uReportFields.h"

#include <DataSet.h>

#include <cmath>
#include <limits>

namespace reportfields {
namespace {

db::Error notAnInteger(const QString& name, const QVariant& value) {
    return db::Error(
        {{db::UnspecifiedFailure,
          QStringLiteral("'%1' is not a valid integer value for field '%2'.").arg(value.toString(), name),
          QStringLiteral("22018"), 0}});
}

// Compares in double, whose range covers every int, so a value such as 3e9 is refused before the
// cast.
bool fitsInteger(double value) {
    return value >= double(std::numeric_limits<int>::min()) &&
           value <= double(std::numeric_limits<int>::max());
}

// Null when there is no current row or the field is NULL; throws for a field the result does not have.
QVariant valueOf(const db::DataSet& dataSet, const QString& name) {
    if (!dataSet.hasField(name))
        return dataSet.fieldByName(name).value(); // raises the dataset's own "not found" error
    // Checked after the field test, so a misspelt name is reported even on an empty result.
    if (dataSet.eof())
        return {};
    return dataSet.fieldByName(name).value();
}

} // namespace

int ReadInteger(const db::DataSet& ADataSet, const QString& AName) {
    const QVariant value = valueOf(ADataSet, AName);
    if (value.isNull() || !value.isValid())
        return 0;
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
        return value.toInt();
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float: {
        // Wider and floating types are rounded half away from zero: 2.5 gives 3, -2.5 gives -3,
        // and 2147483648.0 raises.
        const double number = std::round(value.toDouble());
        if (!std::isfinite(number) || !fitsInteger(number))
            throw notAnInteger(AName, value);
        return int(number);
    }
    case QMetaType::QString: {
        bool ok = false;
        // Surrounding spaces are dropped and only base 10 is taken: " 42 " gives 42, while "4.2"
        // or "0x10" raises.
        const int number = value.toString().trimmed().toInt(&ok, 10);
        if (!ok)
            throw notAnInteger(AName, value);
        return number;
    }
    default:
        throw notAnInteger(AName, value);
    }
}

QString ReadText(const db::DataSet& ADataSet, const QString& AName) {
    const QVariant value = valueOf(ADataSet, AName);
    if (value.isNull() || !value.isValid())
        return QString();
    return value.toString();
}

bool ReadFlag(const db::DataSet& ADataSet, const QString& AName) {
    return ReadInteger(ADataSet, AName) != 0;
}

void WriteInteger(db::DataSet& ADataSet, const QString& AName, int AValue) {
    ADataSet.setFieldValue(AName, AValue);
}

void WriteText(db::DataSet& ADataSet, const QString& AName, const QString& AValue) {
    ADataSet.setFieldValue(AName, AValue);
}

void WriteFlag(db::DataSet& ADataSet, const QString& AName, bool AValue) {
    // Flags are stored as the integers 1 and 0, which ReadFlag reads back as nonzero or zero.
    ADataSet.setFieldValue(AName, AValue ? 1 : 0);
}

} // namespace reportfields
