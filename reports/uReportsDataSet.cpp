/*
 * Implements the Reports gateway: the connection is bound at construction, and OpenAll loads all
 * rows ordered by OrderIndex. Each accessor passes this data set and one column name to a
 * reportfields read or write helper, so it acts on whatever row is current.
 */
#include "uReportsDataSet.h"

#include "uReportFields.h"

using namespace reportfields;

TReportsDataSet::TReportsDataSet(db::Connection* AConnection) {
    // The connection has to be set before OpenAll can reach the table.
    setConnection(AConnection);
}

void TReportsDataSet::OpenAll() {
    // SELECT * loads all columns of the table, which the accessors then look up by name.
    setCommandText(QStringLiteral("SELECT * FROM Reports ORDER BY OrderIndex"));
    open();
}

bool TReportsDataSet::LocateById(int AId) {
    return locate(QStringLiteral("id"), AId);
}

int TReportsDataSet::GetId() const {
    return ReadInteger(*this, QStringLiteral("id"));
}

void TReportsDataSet::SetName(const QString& Value) {
    WriteText(*this, QStringLiteral("Name"), Value);
}

QString TReportsDataSet::GetName() const {
    return ReadText(*this, QStringLiteral("Name"));
}

void TReportsDataSet::SetCode(const QString& Value) {
    WriteText(*this, QStringLiteral("Code"), Value);
}

QString TReportsDataSet::GetCode() const {
    return ReadText(*this, QStringLiteral("Code"));
}

void TReportsDataSet::SetDescription(const QString& Value) {
    WriteText(*this, QStringLiteral("Description"), Value);
}

QString TReportsDataSet::GetDescription() const {
    return ReadText(*this, QStringLiteral("Description"));
}

void TReportsDataSet::SetParentId(int Value) {
    WriteInteger(*this, QStringLiteral("ParentId"), Value);
}

int TReportsDataSet::GetParentId() const {
    return ReadInteger(*this, QStringLiteral("ParentId"));
}

void TReportsDataSet::SetIsFolder(bool Value) {
    WriteFlag(*this, QStringLiteral("IsFolder"), Value);
}

bool TReportsDataSet::GetIsFolder() const {
    return ReadFlag(*this, QStringLiteral("IsFolder"));
}

void TReportsDataSet::SetOrderIndex(int Value) {
    WriteInteger(*this, QStringLiteral("OrderIndex"), Value);
}

int TReportsDataSet::GetOrderIndex() const {
    return ReadInteger(*this, QStringLiteral("OrderIndex"));
}

// Invariable has only a getter here; this class never writes it.
bool TReportsDataSet::GetInvariable() const {
    return ReadFlag(*this, QStringLiteral("Invariable"));
}

void TReportsDataSet::SetVersion(int Value) {
    WriteInteger(*this, QStringLiteral("Version"), Value);
}

int TReportsDataSet::GetVersion() const {
    return ReadInteger(*this, QStringLiteral("Version"));
}

// Author is written but has no getter in this class.
void TReportsDataSet::SetAuthor(const QString& Value) {
    WriteText(*this, QStringLiteral("Author"), Value);
}

// GUID is stored as text through the same helper as Name and Code.
void TReportsDataSet::SetGUID(const QString& Value) {
    WriteText(*this, QStringLiteral("GUID"), Value);
}

QString TReportsDataSet::GetGUID() const {
    return ReadText(*this, QStringLiteral("GUID"));
}
