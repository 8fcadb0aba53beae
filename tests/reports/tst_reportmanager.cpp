// Importing report-definition files into the report tables: small XML fixtures on SQLite, and one import
// through FreeTDS against the TDS test server.
#include "ReportDatabase.h"

#include "SqlServerTables.h"

#include <TdsTestServer.h>
#include <uReportManager.h>

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <atomic>

using tdstest::Column;
using tdstest::Reply;

namespace {

// The folder of XML fixture files, taken from the KV_REPORT_FIXTURES macro.
const QString Fixtures = QStringLiteral(KV_REPORT_FIXTURES);
// A GUID in braces with upper-case hex digits in groups of 8, 4, 4, 4 and 12; lower-case digits do
// not match.
const QRegularExpression
    GuidForm(QStringLiteral("^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$"));

using Changes = QList<QPair<QString, QString>>;

// An element with the given attributes changed: a null value removes the attribute.
QString element(const QString& name, Changes attributes, const Changes& changes, const QString& body) {
    // A change whose key already exists replaces the value in place, so attribute order is kept; a
    // new key is appended. A pair with a null value stays in the list but is skipped when writing,
    // which removes the attribute. A null body gives a self-closing element, while an empty body
    // gives an open and a close tag. Example: column({{"name", "b"}}) gives <Column name="b"
    // field="F" isgeneral="1" chartdefault="0" visible="1"/>.
    for (const auto& [key, value] : changes) {
        bool found = false;
        for (auto& attribute : attributes) {
            if (attribute.first == key) {
                attribute.second = value;
                found = true;
            }
        }
        if (!found)
            attributes.append({key, value});
    }
    QString text = "<" + name;
    for (const auto& [key, value] : attributes)
        if (!value.isNull())
            text += QString(" %1=\"%2\"").arg(key, value);
    return body.isNull() ? text + "/>" : text + ">" + body + "</" + name + ">";
}

// A column with every attribute the importer needs; chartrole, aggregatefunction and width are
// absent unless a change adds them.
QString column(const Changes& changes = {}) {
    return element(
        "Column",
        {{"name", "Колонка"}, {"field", "F"}, {"isgeneral", "1"}, {"chartdefault", "0"}, {"visible", "1"}},
        changes, QString());
}

// A report with every attribute the importer needs and one default column; parentid is absent
// unless a change adds it, and each call builds the default body anew.
QString report(const Changes& changes = {}, const QString& body = "<Columns>" + column() + "</Columns>") {
    return element("Report",
                   {{"guid", "{00000000-0000-0000-0000-000000000001}"},
                    {"version", "1"},
                    {"name", "Отчёт"},
                    {"description", "Описание"},
                    {"code", "SELECT 1"},
                    {"author", "Автор"},
                    {"isfolder", "0"}},
                   changes, body);
}

} // namespace

// Each test imports into a fresh ReportDatabase made by init; files written by write stay in dir_
// for the whole run, and a later write under the same name truncates the earlier file.
class TestReportManager : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void twoReportsWithOneGuidInOneRun();
    void repeatedReportWithoutHigherVersionIsSkipped_data();
    void repeatedReportWithoutHigherVersionIsSkipped();
    void commentAmongReports();
    void commentBeforeEveryReport();
    void documentWithoutReports_data();
    void documentWithoutReports();
    void unreadableFiles_data();
    void unreadableFiles();
    void isFolderValues_data();
    void isFolderValues();
    void columnCodes_data();
    void columnCodes();
    void missingAttributeEndsTheFile_data();
    void missingAttributeEndsTheFile();
    void parentIdModes_data();
    void parentIdModes();
    void parentIdThatIsNoNumberEndsTheFile();
    void fileImportedTwiceUpdatesOnlyOnHigherVersion();
    void newReportTakesNextTopLevelOrderIndex();
    void reportWithoutColumnContainer_data();
    void reportWithoutColumnContainer();
    void updateWithoutColumnsKeepsPreviousRows();
    void failedSaveFailsTheImport();
    void databaseFailureFailsTheImport_data();
    void databaseFailureFailsTheImport();
    void encodings_data();
    void encodings();
    void newGUIDString();

    void sqlServerImport();

private:
    // Writes a Reports document as UTF-8 into the temporary folder and returns its path; body
    // holds the Report elements.
    QString write(const QString& body, const QString& name = "import.xml");
    // Rows read in id order, so comparisons follow the order in which rows were created.
    QList<QVariantList> reports();
    QList<QVariantList> columns();

    std::unique_ptr<ReportDatabase> db_;
    QTemporaryDir dir_;
    std::unique_ptr<tdstest::TdsTestServer> server_;
};

void TestReportManager::init() {
    try {
        db_ = std::make_unique<ReportDatabase>();
    } catch (const db::Error& e) {
        QFAIL(e.what());
    }
}

void TestReportManager::cleanup() {
    db_.reset();
    server_.reset();
}

QString TestReportManager::write(const QString& body, const QString& name) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    // The declaration names UTF-8 and the text is encoded as UTF-8, so Cyrillic values reach the
    // importer unchanged.
    file.write(
        ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reports>\n" + body + "\n</Reports>\n").toUtf8());
    return path;
}

QList<QVariantList> TestReportManager::reports() {
    return db_->rows("SELECT id, Name, Description, Code, Author, ParentId, IsFolder, OrderIndex, Version "
                     "FROM Reports ORDER BY id");
}

QList<QVariantList> TestReportManager::columns() {
    return db_->rows(
        "SELECT Name, Field, ChartRole, ChartDefault, IsGeneral, AggregateFunction, Visible, Width, "
        "OrderIndex, ReportId FROM ReportColumns ORDER BY id");
}

// The fixture's elements share one GUID; the run must keep a single report, in memory and in the
// table.
void TestReportManager::twoReportsWithOneGuidInOneRun() {
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(Fixtures + "/two_reports_one_guid.xml", pimFromFileForNew, 0));
    QCOMPARE(manager.Reports().Count(), 1);
    const TReport* report = manager.Reports().GetItem(0);
    QCOMPARE(report->FName, QString("Выручка за смену"));
    QCOMPARE(report->FGUID, QString("{5b1c7e2a-0d4f-4c61-9a3b-7e8f00112233}"));
    QCOMPARE(report->FParentId, 5); // kept from the first element
    QCOMPARE(report->FColumns.Count(), 1);
    const int id = report->FId;
    QCOMPARE(reports(), QList<QVariantList>({{id, "Выручка за смену", "По сменам", "SELECT Shift FROM Sales",
                                              "Отдел продаж", 5, 0, 1, 2}}));
    // The first element's columns were stored, then replaced by the second's.
    QCOMPARE(columns(), QList<QVariantList>({{"Смена", "Shift", 0, 0, 1, 0, 1, 0, 0, id}}));
    // No column row with id 1 or 2 remains, which agrees with the first element's columns having
    // been written and then deleted.
    QVERIFY(db_->value("SELECT MIN(id) FROM ReportColumns").toInt() > 2);
}

// The first and second elements share the default GUID, and the first has version 3; an equal
// ("3"), lower ("2.5") or missing version skips the second, and the third, with its own GUID, is
// still stored. A version that is no number ends the file, so the third is never read, though the
// import still answers true.
void TestReportManager::repeatedReportWithoutHigherVersionIsSkipped_data() {
    QTest::addColumn<QString>("secondVersion");
    QTest::addColumn<bool>("thirdImported");
    QTest::newRow("equal") << "3" << true;
    QTest::newRow("lower") << "2.5" << true;
    QTest::newRow("missing") << QString() << true;
    QTest::newRow("no number ends the file") << "new" << false;
}

void TestReportManager::repeatedReportWithoutHigherVersionIsSkipped() {
    QFETCH(QString, secondVersion);
    QFETCH(bool, thirdImported);
    const QString path = write(report({{"version", "3"}, {"name", "first"}}) +
                               report({{"version", secondVersion}, {"name", "second"}}) +
                               report({{"guid", "{third}"}, {"name", "third"}}));
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(path, pimAlwaysDefault, 0));
    QCOMPARE(manager.Reports().GetItem(0)->FName, QString("first"));
    QCOMPARE(db_->value("SELECT Name FROM Reports ORDER BY id").toString(), QString("first"));
    QCOMPARE(manager.Reports().Count(), thirdImported ? 2 : 1);
    QCOMPARE(db_->count("Reports"), thirdImported ? 2 : 1);
}

void TestReportManager::commentAmongReports() {
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(Fixtures + "/comment_among_reports.xml", pimFromFileForNew, 0));
    QCOMPARE(db_->rows("SELECT Name FROM Reports"), QList<QVariantList>({{"Первый"}}));
    QCOMPARE(manager.Reports().Count(), 1);
}

void TestReportManager::commentBeforeEveryReport() {
    // Unlike a comment between reports, a comment as the first child makes the import fail and
    // store nothing.
    const QString path = write("<!-- first -->" + report());
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(path, pimFromFileForNew, 0));
    QCOMPARE(db_->count("Reports"), 0);
}

void TestReportManager::documentWithoutReports_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("empty element") << QByteArray("<Reports/>");
    QTest::newRow("blanks only") << QByteArray("<?xml version=\"1.0\"?>\n<Reports>\n   \n\t</Reports>\n");
    QTest::newRow("attributes only") << QByteArray("<Reports guid=\"{x}\" version=\"1\"/>");
}

// A root without Report children, empty, with blanks only or with attributes only, makes the
// import fail and stores no row.
void TestReportManager::documentWithoutReports() {
    QFETCH(QByteArray, content);
    const QString path = dir_.filePath("empty.xml");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(path, pimFromFileForNew, 0));
    QCOMPARE(db_->count("Reports"), 0);
}

void TestReportManager::unreadableFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("missing") << "missing.xml" << QByteArray();
    QTest::newRow("directory") << "folder" << QByteArray();
    QTest::newRow("empty file") << "empty.xml" << QByteArray("");
    QTest::newRow("not XML") << "text.xml" << QByteArray("guid=1, version=2");
    QTest::newRow("truncated")
        << "cut.xml"
        << QByteArray("<Reports><Report guid=\"{a}\" version=\"1\" name=\"n\" description=\"\" "
                      "code=\"\" author=\"\" isfolder=\"0\"><Columns><Column name=");
    QTest::newRow("two roots") << "roots.xml" << QByteArray("<Reports/><Reports/>");
    // Refused before the DOM is built, which would take minutes.
    QTest::newRow("nested 100,000 levels deep")
        << "deep.xml" << QByteArray("<a>").repeated(100000) + QByteArray("</a>").repeated(100000);
}

// Each case must fail before any row is stored and leave the manager with no reports.
void TestReportManager::unreadableFiles() {
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    const QString path = dir_.filePath(name);
    // "folder" is made as a directory at the path, and "missing.xml" is never created, so each
    // opens differently.
    if (name == "folder") {
        QVERIFY(QDir(dir_.path()).mkpath(name));
    } else if (name != "missing.xml") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(path, pimFromFileForNew, 0));
    QCOMPARE(db_->count("Reports"), 0);
    QCOMPARE(manager.Reports().Count(), 0);
}

// true, TRUE, 1 and -1 store 1; 0 and false store 0; "yes" and the empty string end the file.
void TestReportManager::isFolderValues_data() {
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("stored"); // -1: the file ends
    QTest::newRow("true") << "true" << 1;
    QTest::newRow("TRUE") << "TRUE" << 1;
    QTest::newRow("1") << "1" << 1;
    QTest::newRow("-1") << "-1" << 1;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("false") << "false" << 0;
    QTest::newRow("yes") << "yes" << -1;
    QTest::newRow("empty") << "" << -1;
}

void TestReportManager::isFolderValues() {
    QFETCH(QString, value);
    QFETCH(int, stored);
    TReportManager manager(&db_->connection());
    // The import answers false exactly when the value ends the file, yet a row exists in both
    // cases, because it is made before the attributes are read.
    const bool imported = manager.ImportFromFile(write(report({{"isfolder", value}})), pimFromFileForNew, 0);
    QCOMPARE(imported, stored >= 0);
    QCOMPARE(db_->count("Reports"), 1);
    if (stored >= 0) {
        QCOMPARE(db_->value("SELECT IsFolder FROM Reports").toInt(), stored);
    } else {
        // The row stays as it was made.
        QCOMPARE(db_->rows("SELECT Name, IsFolder, Version FROM Reports"),
                 QList<QVariantList>({{"name", 0, 1}}));
        QCOMPARE(db_->count("ReportColumns"), 0);
    }
}

// chartrole 2 is stored, 5 gives 0, "1.0" gives 1 and an absent attribute gives 0, while "x" or an
// empty value ends the file; aggregatefunction follows the same rules with 3 as the largest kept
// code.
void TestReportManager::columnCodes_data() {
    QTest::addColumn<QString>("attribute");
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("stored"); // -1: the file ends
    QTest::newRow("chart role 2") << "chartrole"
                                  << "2" << 2;
    QTest::newRow("chart role 5") << "chartrole"
                                  << "5" << 0;
    QTest::newRow("chart role 1.0") << "chartrole"
                                    << "1.0" << 1;
    QTest::newRow("chart role missing") << "chartrole" << QString() << 0;
    QTest::newRow("chart role x") << "chartrole"
                                  << "x" << -1;
    QTest::newRow("chart role empty") << "chartrole"
                                      << "" << -1;
    QTest::newRow("aggregate 3") << "aggregatefunction"
                                 << "3" << 3;
    QTest::newRow("aggregate 4") << "aggregatefunction"
                                 << "4" << 0;
    QTest::newRow("aggregate missing") << "aggregatefunction" << QString() << 0;
    QTest::newRow("aggregate x") << "aggregatefunction"
                                 << "x" << -1;
}

void TestReportManager::columnCodes() {
    QFETCH(QString, attribute);
    QFETCH(QString, value);
    QFETCH(int, stored);
    // The first column is renamed "first", so the SELECT by the default name reads only the second
    // column, the one carrying the attribute under test.
    const QString path = write(
        report({}, "<Columns>" + column({{"name", "first"}}) + column({{attribute, value}}) + "</Columns>"));
    TReportManager manager(&db_->connection());
    QCOMPARE(manager.ImportFromFile(path, pimFromFileForNew, 0), stored >= 0);
    if (stored >= 0) {
        QCOMPARE(db_->value("SELECT " + attribute + " FROM ReportColumns WHERE Name = 'Колонка'").toInt(),
                 stored);
        QCOMPARE(db_->count("ReportColumns"), 2);
    } else {
        // On failure no column row is written, the report row keeps its initial name, and memory
        // holds only the first column.
        QCOMPARE(db_->count("ReportColumns"), 0);
        QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("name"));
        QCOMPARE(manager.Reports().GetItem(0)->FColumns.Count(), 1); // the column being read was discarded
    }
}

// Each row removes one required attribute. name is read first, so only its removal leaves the name
// in memory at the row's initial value; description, code and author come before guid, while
// isfolder, version and the column attributes come after it.
void TestReportManager::missingAttributeEndsTheFile_data() {
    QTest::addColumn<QString>("reportAttribute");
    QTest::addColumn<QString>("columnAttribute");
    QTest::addColumn<QString>("nameInMemory");
    QTest::addColumn<bool>("guidRead"); // "guid" is read into the report after "author"
    QTest::newRow("name") << "name" << QString() << "name" << false;
    QTest::newRow("description") << "description" << QString() << "Отчёт" << false;
    QTest::newRow("code") << "code" << QString() << "Отчёт" << false;
    QTest::newRow("author") << "author" << QString() << "Отчёт" << false;
    QTest::newRow("isfolder") << "isfolder" << QString() << "Отчёт" << true;
    QTest::newRow("version") << "version" << QString() << "Отчёт" << true;
    QTest::newRow("column name") << QString() << "name"
                                 << "Отчёт" << true;
    QTest::newRow("column field") << QString() << "field"
                                  << "Отчёт" << true;
    QTest::newRow("column isgeneral") << QString() << "isgeneral"
                                      << "Отчёт" << true;
    QTest::newRow("column chartdefault") << QString() << "chartdefault"
                                         << "Отчёт" << true;
    QTest::newRow("column visible") << QString() << "visible"
                                    << "Отчёт" << true;
}

// The failing report is followed by a valid one with another GUID, which must never be stored
// because the file ends at the failure.
void TestReportManager::missingAttributeEndsTheFile() {
    QFETCH(QString, reportAttribute);
    QFETCH(QString, columnAttribute);
    QFETCH(QString, nameInMemory);
    QFETCH(bool, guidRead);
    Changes reportChanges;
    if (!reportAttribute.isNull())
        reportChanges.append({reportAttribute, QString()});
    Changes columnChanges;
    if (!columnAttribute.isNull())
        columnChanges.append({columnAttribute, QString()});
    const QString path = write(report(reportChanges, "<Columns>" + column(columnChanges) + "</Columns>") +
                               report({{"guid", "{next}"}}));
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(path, pimFromFileForNew, 0));
    // The row was made before the element was read, and stays as it was made.
    const QList<QVariantList> rows =
        db_->rows("SELECT Name, Version, ParentId, IsFolder, Author, GUID FROM Reports");
    QCOMPARE(rows.size(), 1);
    // The row keeps its initial values: name, version 1, ParentId 0, IsFolder 0, empty Author, and
    // a generated GUID of the usual form.
    QCOMPARE(rows[0].mid(0, 5), QVariantList({"name", 1, 0, 0, ""}));
    QVERIFY(GuidForm.match(rows[0][5].toString()).hasMatch());
    QCOMPARE(db_->count("ReportColumns"), 0);
    QCOMPARE(manager.Reports().Count(), 1);
    QCOMPARE(manager.Reports().GetItem(0)->FName, nameInMemory);
    // Until "guid" has been read the report keeps the GUID of its row, so the same GUID met later is a new
    // report and gets stored, not skipped as already imported.
    const QString fileGuid = "{00000000-0000-0000-0000-000000000001}";
    QCOMPARE(manager.Reports().GetItem(0)->FGUID, guidRead ? fileGuid : rows[0][5].toString());
    // The default report is imported again: if its GUID was already read, the version 1 in memory
    // equals the file's, so it is skipped and no row named Отчёт appears; otherwise it counts as
    // new and is stored.
    QVERIFY(manager.ImportFromFile(write(report(), "again.xml"), pimFromFileForNew, 0));
    QCOMPARE(manager.Reports().Count(), guidRead ? 1 : 2);
    QCOMPARE(db_->value("SELECT COUNT(*) FROM Reports WHERE Name = 'Отчёт'").toInt(), guidRead ? 0 : 1);
}

// pimAlwaysDefault takes the default on create and on update; pimFromFile takes the file's value
// both times, or the default when there is none; pimDefaultForNew and pimFromFileForNew set the
// parent only on create (11, or the file's 5) and keep it on update; a mode value of 7 stores 0.
void TestReportManager::parentIdModes_data() {
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("withParentId");
    QTest::addColumn<int>("newParent");
    QTest::addColumn<int>("updatedParent");
    // The first file has parentid 5 and is imported with the default 11, the second has 9 with the
    // default 22.
    QTest::newRow("always default") << int(pimAlwaysDefault) << true << 11 << 22;
    QTest::newRow("from file") << int(pimFromFile) << true << 5 << 9;
    QTest::newRow("from file, none there") << int(pimFromFile) << false << 11 << 22;
    QTest::newRow("default for new") << int(pimDefaultForNew) << true << 11 << 11;
    QTest::newRow("from file for new") << int(pimFromFileForNew) << true << 5 << 5;
    QTest::newRow("from file for new, none there") << int(pimFromFileForNew) << false << 11 << 11;
    QTest::newRow("other value") << 7 << true << 0 << 0;
}

void TestReportManager::parentIdModes() {
    QFETCH(int, mode);
    QFETCH(bool, withParentId);
    QFETCH(int, newParent);
    QFETCH(int, updatedParent);
    // A null value removes the parentid attribute, giving the "none there" cases.
    const QString first = write(report({{"parentid", withParentId ? "5" : QString()}}), "first.xml");
    // Version 2 makes the second file an update of the same row rather than a skipped duplicate.
    const QString second =
        write(report({{"version", "2"}, {"parentid", withParentId ? "9" : QString()}}), "second.xml");
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(first, TParentIdMode(mode), 11));
    QCOMPARE(db_->value("SELECT ParentId FROM Reports").toInt(), newParent);
    QVERIFY(manager.ImportFromFile(second, TParentIdMode(mode), 22));
    QCOMPARE(db_->value("SELECT ParentId FROM Reports").toInt(), updatedParent);
    QCOMPARE(db_->value("SELECT Version FROM Reports").toInt(), 2);
    QCOMPARE(db_->count("Reports"), 1);
}

void TestReportManager::parentIdThatIsNoNumberEndsTheFile() {
    TReportManager manager(&db_->connection());
    // Under pimFromFile a parentid that is no number ends the file: the import answers false and
    // the row keeps its initial name.
    QVERIFY(!manager.ImportFromFile(write(report({{"parentid", "root"}})), pimFromFile, 3));
    QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("name"));
    // A mode that does not take it from the file does not read it.
    QVERIFY(
        manager.ImportFromFile(write(report({{"guid", "{2}"}, {"parentid", "root"}})), pimAlwaysDefault, 3));
    // The second report has its own GUID, so it is new, and it takes the default 3.
    QCOMPARE(db_->value("SELECT ParentId FROM Reports WHERE Name = 'Отчёт'").toInt(), 3);
}

// Importing the same file again must change no row. The second version updates the first report
// and replaces its columns with one, while the other report and its column stay as they were.
void TestReportManager::fileImportedTwiceUpdatesOnlyOnHigherVersion() {
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(Fixtures + "/catalogue_v1.xml", pimFromFileForNew, 0));
    const QList<QVariantList> reportsAfterFirst = reports();
    const QList<QVariantList> columnsAfterFirst = columns();
    QCOMPARE(reportsAfterFirst.size(), 2);
    QCOMPARE(columnsAfterFirst.size(), 3);

    QVERIFY(manager.ImportFromFile(Fixtures + "/catalogue_v1.xml", pimFromFileForNew, 0));
    QCOMPARE(reports(), reportsAfterFirst);
    QCOMPARE(columns(), columnsAfterFirst);
    QCOMPARE(manager.Reports().Count(), 2);

    QVERIFY(manager.ImportFromFile(Fixtures + "/catalogue_v2.xml", pimFromFileForNew, 0));
    const int tills = reportsAfterFirst[0][0].toInt();
    const int stock = reportsAfterFirst[1][0].toInt();
    QCOMPARE(reports(), QList<QVariantList>({{tills, "Кассы и смены", "Итоги по кассам и сменам",
                                              "SELECT * FROM Tills JOIN Shifts ON Shifts.Till = Tills.Id",
                                              "Korvellan", 0, 0, 1, 2},
                                             reportsAfterFirst[1]}));
    QCOMPARE(columns(),
             QList<QVariantList>({columnsAfterFirst[2], {"Смена", "Shift", 0, 0, 1, 3, 1, 0, 0, tills}}));
    // The column kept from the first run belongs to the second report, so both earlier columns of
    // the first report were removed.
    QCOMPARE(columnsAfterFirst[2].last().toInt(), stock);
}

// Top-level rows (ParentId 0) have OrderIndex 4, 7 and NULL; the new report gets 8 although its
// own ParentId is 5 and the row under 5 has 50, so the next index comes from the top-level rows
// and ignores NULL. Its columns are stored with OrderIndex 0 and Width 0.
void TestReportManager::newReportTakesNextTopLevelOrderIndex() {
    db_->execute("INSERT INTO Reports (Name, ParentId, OrderIndex) VALUES ('top', 0, 4)");
    db_->execute("INSERT INTO Reports (Name, ParentId, OrderIndex) VALUES ('top', 0, 7)");
    db_->execute("INSERT INTO Reports (Name, ParentId, OrderIndex) VALUES ('top', 0, NULL)");
    db_->execute("INSERT INTO Reports (Name, ParentId, OrderIndex) VALUES ('inner', 5, 50)");
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(
        write(report({{"parentid", "5"}}, "<Columns>" + column() + column({{"name", "b"}}) + "</Columns>")),
        pimFromFileForNew, 0));
    QCOMPARE(db_->rows("SELECT ParentId, OrderIndex FROM Reports WHERE Name = 'Отчёт'"),
             QList<QVariantList>({{5, 8}}));
    QCOMPARE(db_->rows("SELECT DISTINCT OrderIndex, Width FROM ReportColumns"),
             QList<QVariantList>({{0, 0}}));

    // With no row at all the first order index is 1.
    ReportDatabase empty;
    TReportManager other(&empty.connection());
    QVERIFY(other.ImportFromFile(write(report()), pimFromFileForNew, 0));
    QCOMPARE(empty.value("SELECT OrderIndex FROM Reports").toInt(), 1);
}

// A self-closing report, an empty Columns element, and a comment placed before Columns each give a
// report row with no column rows.
void TestReportManager::reportWithoutColumnContainer_data() {
    QTest::addColumn<QString>("body");
    QTest::newRow("no child nodes") << QString();
    QTest::newRow("empty container") << "<Columns/>";
    QTest::newRow("comment first") << "<!-- columns follow --><Columns>" + column() + "</Columns>";
}

void TestReportManager::reportWithoutColumnContainer() {
    QFETCH(QString, body);
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(write(report({}, body)), pimFromFileForNew, 0));
    QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("Отчёт"));
    QCOMPARE(db_->count("ReportColumns"), 0);
}

// Updating with an empty Columns element changes the report row but leaves its two earlier column
// rows.
void TestReportManager::updateWithoutColumnsKeepsPreviousRows() {
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(
        write(report({}, "<Columns>" + column() + column({{"name", "b"}}) + "</Columns>"), "a.xml"),
        pimFromFileForNew, 0));
    QVERIFY(manager.ImportFromFile(write(report({{"version", "2"}, {"name", "v2"}}, "<Columns/>"), "b.xml"),
                                   pimFromFileForNew, 0));
    QCOMPARE(db_->value("SELECT Name FROM Reports").toString(), QString("v2"));
    QCOMPARE(db_->count("ReportColumns"), 2);
}

void TestReportManager::failedSaveFailsTheImport() {
    // A report definition that is not stored must not let the update run report success, even after an
    // earlier report of the file was stored.
    db_->execute("CREATE TRIGGER refuse BEFORE UPDATE ON Reports WHEN NEW.Name = 'refused' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(write(report({{"guid", "{1}"}}) +
                                          report({{"guid", "{2}"}, {"name", "refused"}}) +
                                          report({{"guid", "{3}"}})),
                                    pimFromFileForNew, 0));
    // The first report is stored in full; the second keeps the initial name of its row; the third
    // is never stored, so processing ended at the refused report.
    QCOMPARE(db_->rows("SELECT Name FROM Reports ORDER BY id"), QList<QVariantList>({{"Отчёт"}, {"name"}}));
    QCOMPARE(db_->count("ReportColumns"), 1); // the refused report's columns were not written

    // A refused column insert also makes the import answer false.
    db_->execute("CREATE TRIGGER refuseColumn BEFORE INSERT ON ReportColumns WHEN NEW.Name = 'bad' "
                 "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    QVERIFY(!manager.ImportFromFile(
        write(report({{"guid", "{4}"}}, "<Columns>" + column({{"name", "bad"}}) + "</Columns>")),
        pimFromFileForNew, 0));
}

// In the first case the insert of the second report's row is refused; in the second the same GUID
// comes again with version 2, and deleting the old columns during the update is refused.
void TestReportManager::databaseFailureFailsTheImport_data() {
    QTest::addColumn<QString>("trigger");
    QTest::addColumn<QString>("body");
    QTest::newRow("row of the second report refused")
        << "CREATE TRIGGER refuse BEFORE INSERT ON Reports WHEN (SELECT COUNT(*) FROM Reports) > 0 "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END"
        << report({{"guid", "{1}"}}) + report({{"guid", "{2}"}});
    QTest::newRow("old columns cannot be removed")
        << "CREATE TRIGGER refuse BEFORE DELETE ON ReportColumns BEGIN SELECT RAISE(ABORT, 'refused'); END"
        << report({{"guid", "{1}"}}) + report({{"guid", "{1}"}, {"version", "2"}});
}

// A report that the database refuses to store fails the import, even after an earlier report of the file was
// stored; a file that cannot be read further does not (see missingAttributeEndsTheFile).
void TestReportManager::databaseFailureFailsTheImport() {
    QFETCH(QString, trigger);
    QFETCH(QString, body);
    db_->execute(trigger);
    TReportManager manager(&db_->connection());
    QVERIFY(!manager.ImportFromFile(write(body), pimFromFileForNew, 0));
    // Whatever fails later, the first report's row must already hold its full name.
    QCOMPARE(db_->value("SELECT Name FROM Reports ORDER BY id").toString(), QString("Отчёт"));
}

void TestReportManager::encodings_data() {
    QTest::addColumn<QString>("file");
    QTest::newRow("UTF-8") << "cyrillic_utf8.xml";
    QTest::newRow("windows-1251") << "cyrillic_windows1251.xml";
}

// Both fixtures must give the same stored text, whatever encoding the file is written in.
void TestReportManager::encodings() {
    QFETCH(QString, file);
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(Fixtures + "/" + file, pimFromFileForNew, 0));
    QCOMPARE(db_->rows("SELECT Name, Description, Code, Author FROM Reports"),
             QList<QVariantList>(
                 {{"Отчёт по кассам «Север»", "Сумма, руб.", "SELECT 'Итого' AS Название", "Иванов"}}));
    QCOMPARE(db_->rows("SELECT Name, Field FROM ReportColumns"),
             QList<QVariantList>({{"Название", "Название"}}));
}

// Two calls must differ and match the braced upper-case form.
void TestReportManager::newGUIDString() {
    const QString a = TReportManager::NewGUIDString();
    const QString b = TReportManager::NewGUIDString();
    QVERIFY2(GuidForm.match(a).hasMatch(), qPrintable(a));
    QVERIFY(a != b);
    // The row keeps the GUID made for it, not the file's.
    TReportManager manager(&db_->connection());
    QVERIFY(manager.ImportFromFile(write(report()), pimFromFileForNew, 0));
    const QString stored = db_->value("SELECT GUID FROM Reports").toString();
    QVERIFY(GuidForm.match(stored).hasMatch());
    QVERIFY(stored != "{00000000-0000-0000-0000-000000000001}");
    // The GUID of the file stays on the report in memory, while the row keeps the generated one.
    QCOMPARE(manager.Reports().GetItem(0)->FGUID, QString("{00000000-0000-0000-0000-000000000001}"));
}

// The statements of one import as SQL Server receives them: the report row is made with its generated id in
// one batch, found again by that id, updated, and given its column.
void TestReportManager::sqlServerImport() {
    server_ = std::make_unique<tdstest::TdsTestServer>();
    const QList<Column> reportColumns = reportsTableColumns();
    // Shared by both rule callbacks, so once the INSERT rule has run, the reports SELECT also
    // returns the new row 4242.
    auto inserted = std::make_shared<std::atomic<bool>>(false);
    server_->addRule("SELECT \\* FROM Reports ORDER BY OrderIndex", [=](const tdstest::Batch&) {
        // The existing top-level row has OrderIndex 6, from which the new report's index is
        // derived.
        QList<QVariantList> rows = {{3, "old", "", "", 0, 0, 6, 1, "", "{OLD}", 0}};
        if (*inserted)
            rows.append({4242, "name", QVariant(), QVariant(), 0, 0, QVariant(), 1, "", "{NEW}", QVariant()});
        return Reply::rows(reportColumns, rows);
    });
    server_->addRule("INSERT INTO Reports .*", [=](const tdstest::Batch&) {
        *inserted = true;
        // The INSERT batch ends with a SELECT of SCOPE_IDENTITY(), so the reply carries one
        // affected row plus a single bigint row holding the new id.
        return Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(4242)}});
    });
    // An empty column list for the new report, so no old column rows have to be removed.
    server_->addRule("SELECT \\* FROM ReportColumns WHERE ReportId = 4242 ORDER BY OrderIndex ASC",
                     Reply::rows(reportColumnsTableColumns(), {}));
    server_->addRule("UPDATE Reports SET .*", Reply::affected(1));
    server_->addRule("INSERT INTO ReportColumns .*",
                     Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(900)}}));
    db::Connection connection;
    connection.setConnectionString("Provider=SQLOLEDB.1;Data Source=" + server_->serverName() +
                                   ";User ID=sa;Password=pw");
    connection.open();

    TReportManager manager(&connection);
    QVERIFY(manager.ImportFromFile(write(report()), pimFromFileForNew, 0));
    QCOMPARE(manager.Reports().GetItem(0)->FId, 4242);
    QCOMPARE(manager.Reports().GetItem(0)->FColumns.GetItem(0)->FId, 900);

    QStringList statements;
    // The first three words of each batch naming a report table give the order of statements,
    // ending with the single column insert.
    for (const tdstest::Batch& b : server_->batches())
        if (b.text.contains("Report"))
            statements.append(b.text.section(' ', 0, 2));
    QCOMPARE(statements,
             QStringList({"SELECT * FROM", "INSERT INTO Reports", "SELECT * FROM", "SELECT * FROM",
                          "UPDATE Reports SET", "SELECT * FROM", "INSERT INTO ReportColumns"}));
    const tdstest::Batch insert =
        server_->batches().at(server_->batchTexts().indexOf(QRegularExpression("INSERT INTO Reports .*")));
    QCOMPARE(insert.text,
             QString("INSERT INTO Reports ([Name], [ParentId], [IsFolder], [Version], [Author], [GUID]) "
                     "VALUES (@P1, @P2, @P3, @P4, @P5, @P6); SELECT CAST(SCOPE_IDENTITY() AS bigint)"));
    // The parameters are the name, ParentId 0, IsFolder 0, Version 1, an empty Author, and a
    // generated GUID rather than the file's.
    QCOMPARE(insert.params.mid(0, 5), QVariantList({"name", 0, 0, 1, ""}));
    QVERIFY(GuidForm.match(insert.params[5].toString()).hasMatch());
    // The update binds Name, Code, Description, ParentId, IsFolder, OrderIndex, Version and Author
    // in that order, with the id 4242 last.
    const tdstest::Batch update =
        server_->batches().at(server_->batchTexts().indexOf(QRegularExpression("UPDATE .*")));
    // The next order index among the top-level rows: the largest is 6.
    QCOMPARE(update.params, QVariantList({"Отчёт", "SELECT 1", "Описание", 0, 0, 7, 1, "Автор", 4242}));
}

QTEST_GUILESS_MAIN(TestReportManager)
#include "tst_reportmanager.moc"
