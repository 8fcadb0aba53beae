#pragma once

#include <DataSet.h>

// The table gateway of Reports: one row per report or report folder. The accessors work on the current row
// and look their column up by name at every call (see uReportFields.h for how values are read and written).
class TReportsDataSet : public db::DataSet {
public:
    explicit TReportsDataSet(db::Connection* AConnection);

    // Every row, in OrderIndex order.
    void OpenAll();
    // Makes the row with this id the current one; false, with the current row unchanged, when there is none.
    bool LocateById(int AId);

    virtual int GetId() const;
    virtual void SetName(const QString& Value);
    virtual QString GetName() const;
    virtual void SetCode(const QString& Value);
    virtual QString GetCode() const;
    virtual void SetDescription(const QString& Value);
    virtual QString GetDescription() const;
    virtual void SetParentId(int Value);
    virtual int GetParentId() const;
    virtual void SetIsFolder(bool Value);
    virtual bool GetIsFolder() const;
    virtual void SetOrderIndex(int Value);
    virtual int GetOrderIndex() const;
    virtual bool GetInvariable() const;

    void SetVersion(int Value);
    int GetVersion() const;
    void SetAuthor(const QString& Value);
    void SetGUID(const QString& Value);
    QString GetGUID() const;
};
