/*
 * Reads report-definition XML into reports held by the manager and stores them through
 * TReport::Save. ImportFromFile walks the report elements and finds or creates each report with
 * GetReportByGUID, which goes through NewReport and CreateReport to insert a fresh Reports row. It
 * then copies attributes in with the parsing helpers. Those helpers throw ImportFailure for
 * missing or malformed attributes, which stops the file but keeps what was already saved; any
 * other exception makes the import return false.
 */
#include "uReportManager.h"

#include "uReportsDataSet.h"

#include <XmlDocument.h>

#include <QDomDocument>
#include <QUuid>

#include <cmath>
#include <exception>
#include <stdexcept>

namespace {

// Ends the import of a file: an attribute that must be there is not, or a value is not of its kind.
class ImportFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool hasAttribute(const QDomNode& node, const QString& name) {
    return node.toElement().hasAttribute(name);
}

QString text(const QDomNode& node, const QString& name) {
    if (!hasAttribute(node, name))
        throw ImportFailure("missing attribute " + name.toStdString());
    return node.toElement().attribute(name);
}

double number(const QDomNode& node, const QString& name) {
    bool ok = false;
    // Text that parses to an infinity or NaN is refused like text that is no number.
    const double value = text(node, name).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value))
        throw ImportFailure("attribute " + name.toStdString() + " is not a number");
    return value;
}

int wholeNumber(const QDomNode& node, const QString& name) {
    bool ok = false;
    // Base 10 integers only: "3" passes, while "3.0" or an empty attribute raises.
    const int value = text(node, name).trimmed().toInt(&ok, 10);
    if (!ok)
        throw ImportFailure("attribute " + name.toStdString() + " is not a whole number");
    return value;
}

bool boolean(const QDomNode& node, const QString& name) {
    const QString value = text(node, name).trimmed();
    // The words true and false match in any case; otherwise any finite number counts, nonzero as
    // true: "2" is true, "0.0" is false, and "yes" raises.
    if (value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    bool ok = false;
    const double n = value.toDouble(&ok);
    if (!ok || !std::isfinite(n))
        throw ImportFailure("attribute " + name.toStdString() + " is not a Boolean");
    return n != 0;
}

// The first of the codes 0 to `highest` equal to the number, or 0; a missing attribute is code 0.
quint8 code(const QDomNode& node, const QString& name, int highest) {
    if (!hasAttribute(node, name))
        return 0;
    const double value = number(node, name);
    // Only an exact match counts: "2.0" gives 2, while "1.5" or "5" fall back to 0; text that is
    // no number still raises.
    for (int c = 0; c <= highest; ++c)
        if (value == c)
            return quint8(c);
    return 0;
}

} // namespace

TReportManager::TReportManager(db::Connection* AConnection) : FConnection(AConnection) {}

bool TReportManager::ImportFromFile(const QString& AFileName, TParentIdMode AMode, int ADefaultParentId) {
    bool result = false;
    try {
        QDomDocument document;
        xml::loadDocument(AFileName, document);
        const QDomNodeList reports = document.documentElement().childNodes();
        const int count = reports.count();
        for (int i = 0; i < count; ++i) {
            const QDomNode element = reports.item(i);
            const QString guid = text(element, QStringLiteral("guid"));
            // Tested before GetReportByGUID, which appends a new report to FReports and so would
            // make every guid look known.
            const bool isNew = FReports.FindByGUID(guid) == nullptr;
            TReport* report = GetReportByGUID(guid);
            if (!report)
                return false; // the database refused the report's row
            if (!isNew && (!hasAttribute(element, QStringLiteral("version")) ||
                           report->FVersion >= number(element, QStringLiteral("version")))) {
                result = true;
                continue;
            }
            report->FName = text(element, QStringLiteral("name"));
            report->FDescription = text(element, QStringLiteral("description"));
            report->FCode = text(element, QStringLiteral("code"));
            report->FAuthor = text(element, QStringLiteral("author"));
            // The in-memory report takes the file's guid, so a later element or import with the
            // same guid finds it in FReports.
            report->FGUID = text(element, QStringLiteral("guid"));
            report->FIsFolder = boolean(element, QStringLiteral("isfolder"));
            report->FVersion = wholeNumber(element, QStringLiteral("version"));

            const bool fromFile = AMode == pimFromFile || (AMode == pimFromFileForNew && isNew);
            const bool useDefault = AMode == pimAlwaysDefault || (AMode == pimDefaultForNew && isNew);
            // When neither holds, as for a known report under pimDefaultForNew, FParentId keeps
            // its current value.
            if (fromFile)
                report->FParentId = hasAttribute(element, QStringLiteral("parentid"))
                                        ? wholeNumber(element, QStringLiteral("parentid"))
                                        : ADefaultParentId;
            else if (useDefault)
                report->FParentId = ADefaultParentId;

            // The old columns are dropped and the new ones carry id 0, so Save inserts a row for
            // each and then deletes every old row of the report; an empty column list leaves the
            // stored columns untouched, since SaveColumns writes nothing for it.
            report->FColumns.Clear();
            if (element.hasChildNodes()) {
                // Only the first child node holds columns; any later child nodes are ignored.
                const QDomNodeList columns = element.firstChild().childNodes();
                for (int c = 0; c < columns.count(); ++c) {
                    const QDomNode node = columns.item(c);
                    auto column = std::make_unique<TReportColumn>();
                    column->FName = text(node, QStringLiteral("name"));
                    column->FField = text(node, QStringLiteral("field"));
                    column->FIsGeneral = boolean(node, QStringLiteral("isgeneral"));
                    column->FChartDefault = boolean(node, QStringLiteral("chartdefault"));
                    column->FVisible = boolean(node, QStringLiteral("visible"));
                    column->FChartRole = TChartRole(code(node, QStringLiteral("chartrole"), 2));
                    column->FAggregateFunction =
                        TAggregateFunction(code(node, QStringLiteral("aggregatefunction"), 3));
                    report->AddColumn(column.release());
                }
            }
            // A definition that could not be stored must not let the run report success.
            if (!report->Save(true))
                return false;
            result = true;
        }
    } catch (const ImportFailure&) {
        // The file's import ends here; its result is what it was when the failure came.
    } catch (const xml::Error&) {
        return false; // the file could not be read, or was refused before anything was imported
    } catch (...) {
        // The database failed (reading the tables, making a row, saving): a definition was not stored.
        return false;
    }
    return result;
}

TReport* TReportManager::GetReportByGUID(const QString& AGUID) {
    if (TReport* report = FReports.FindByGUID(AGUID))
        return report;
    return NewReport(0, false);
}

TReport* TReportManager::NewReport(int AParentId, bool AIsFolder) {
    TReport* report = nullptr;
    CreateReport(AParentId, AIsFolder, report);
    // Only a made report is appended, and the owning FReports frees it with the manager.
    if (report)
        FReports.Add(report);
    return report;
}

void TReportManager::CreateReport(int AParentId, bool AIsFolder, TReport*& AReport) {
    AReport = nullptr;
    TReportsDataSet dataSet(FConnection);
    dataSet.OpenAll();
    // Restricted to the rows of AParentId and sorted by OrderIndex descending, so the order index
    // read next is the largest among that parent's rows; for a largest of 7 the new report gets 8.
    dataSet.setFilter(QStringLiteral("ParentId = %1").arg(AParentId));
    dataSet.setFiltered(true);
    dataSet.setSort(QStringLiteral("OrderIndex DESC"));
    // The stored column is 32-bit: the order index after the largest one wraps rather than overflows.
    const int nextOrderIndex = int(quint32(dataSet.GetOrderIndex()) + 1u);
    dataSet.setSort(QString());
    dataSet.setFiltered(false);

    int newId = 0;
    try {
        dataSet.insert();
        dataSet.SetName(QStringLiteral("name"));
        dataSet.SetParentId(AParentId);
        dataSet.SetIsFolder(AIsFolder);
        dataSet.SetAuthor(QString(""));
        dataSet.SetGUID(NewGUIDString());
        dataSet.SetVersion(1);
        dataSet.post();
        // A row whose id reads 0 after the post counts as not made, like a failed insert.
        newId = dataSet.GetId();
    } catch (const std::exception&) {
        if (dataSet.state() == db::DataSetState::Insert)
            dataSet.cancel();
    }
    if (newId == 0)
        return;
    // The report is built on the new id, loading its columns and default parameters, and then
    // takes its fields from the row just posted.
    auto report = std::make_unique<TReport>(FConnection, newId);
    report->FName = dataSet.GetName();
    report->FParentId = dataSet.GetParentId();
    report->FCode = dataSet.GetCode();
    report->FDescription = dataSet.GetDescription();
    report->FIsFolder = dataSet.GetIsFolder();
    // The order index is kept on the report only; the row gets it when the report is saved.
    report->FOrderIndex = nextOrderIndex;
    report->FGUID = dataSet.GetGUID();
    report->FVersion = dataSet.GetVersion();
    AReport = report.release();
}

QString TReportManager::NewGUIDString() {
    const QUuid guid = QUuid::createUuid();
    // A null QUuid gives empty text rather than a formatted GUID.
    if (guid.isNull())
        return QString();
    return guid.toString(QUuid::WithBraces).toUpper();
}
