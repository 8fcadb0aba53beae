#pragma once

#include "uReport.h"

#include <QString>

namespace db {
class Connection;
}

// Where an imported report's parent id comes from.
enum TParentIdMode : quint8 {
    pimAlwaysDefault = 0,  // the default parent id, for every report
    pimFromFile = 1,       // "parentid" when the element has it, else the default, for every report
    pimDefaultForNew = 2,  // the default for a new report; a report imported before keeps its parent
    pimFromFileForNew = 3, // "parentid" or the default for a new report; one imported before keeps its parent
};

// Imports report-definition files into Reports and ReportColumns.
//
// A file's document element holds one report element per child node (every kind of node counts, comments
// too); the first child node of a report element holds one column element per child node. Element names
// are not looked at. A report is known by its "guid" among the reports this manager has created in its
// life: one met again is updated only when its "version" is higher. A report met for the first time gets a
// new row in Reports at once, with its own newly generated GUID.
class TReportManager {
public:
    explicit TReportManager(db::Connection* AConnection);
    TReportManager(const TReportManager&) = delete;
    TReportManager& operator=(const TReportManager&) = delete;

    // True when at least one report element was saved or skipped for its version, and the database stored
    // every report it was given. Never raises and shows nothing: a failure ends the file, and what was
    // written before it stays.
    bool ImportFromFile(const QString& AFileName, TParentIdMode AMode, int ADefaultParentId);

    // The report found by its GUID text, or a new top-level report (not a folder); nullptr when no row could
    // be made for it.
    TReport* GetReportByGUID(const QString& AGUID);
    // A new report appended to the reports of this manager; nullptr when no row could be made.
    TReport* NewReport(int AParentId, bool AIsFolder);
    // Inserts a Reports row with default values (name "name", version 1, a new GUID) and builds its report,
    // which takes the next order index among the rows of AParentId once it is saved. AReport is nullptr when
    // the row could not be inserted.
    void CreateReport(int AParentId, bool AIsFolder, TReport*& AReport);
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case; empty when no GUID can be made.
    static QString NewGUIDString();

    // Every report this manager has created, in order of creation.
    const TReportList& Reports() const { return FReports; }

private:
    db::Connection* FConnection; // not owned
    TReportList FReports{true};
};
