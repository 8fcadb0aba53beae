#pragma once

#include <QString>

namespace db {
class DataSet;
}

// How the report tables' columns are read and written: integers as signed 32-bit numbers, flags as 1 or 0,
// text as it stands. On a dataset without a current row every reader gives 0 or the empty text; a NULL
// reads the same. A column the result does not have, a value that is no integer, and a write while the row
// is not being edited or inserted raise db::Error.
namespace reportfields {

int ReadInteger(const db::DataSet& ADataSet, const QString& AName);
QString ReadText(const db::DataSet& ADataSet, const QString& AName);
bool ReadFlag(const db::DataSet& ADataSet, const QString& AName);

void WriteInteger(db::DataSet& ADataSet, const QString& AName, int AValue);
void WriteText(db::DataSet& ADataSet, const QString& AName, const QString& AValue);
void WriteFlag(db::DataSet& ADataSet, const QString& AName, bool AValue);

} // namespace reportfields
