// kvosql's progress form and its run, in-process on the offscreen platform: the worker thread does the whole
// run through the real FreeTDS driver against the TDS test server, and the run's boxes and logon dialog are
// answered on the UI thread.
#include "../support/ModalDialog.h"
#include "SetupFixture.h"
#include "SqlServerTables.h"

#include <MessageBox.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <UiThread.h>
#include <uDBConfigParsingThread.h>
#include <ufrmLogon.h>
#include <ufrmMain.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSemaphore>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>

using setuptest::scriptEntry;
using setuptest::writeStepScript;
using tdstest::Column;
using tdstest::Reply;

namespace {

// Done and Failed are appended to the last memo line without a separator, so their leading space
// is what parts them from the text. For example, "Connecting ..." plus Failed reads "Connecting
// ... Ошибка".
const QString Done = " Выполнено";
const QString Failed = " Ошибка";
// DefaultConnectionLine is written for a logon with the configuration's own login.
// DialogConnectionLine is written for a logon through the logon dialog;
// configurationLoginRefusedOpensDialog expects the first line, then the second.
const QString DefaultConnectionLine = "Подключение к SQL-серверу по-умолчанию ...";
const QString DialogConnectionLine = "Connecting to SQLServer ...";
// The backup writes this line, then a separate line holding the backup path indented by three
// spaces. Done or Failed goes on that second line (see backupPathLine).
const QString BackupLine = "Выполняется резервное копирование базы в файл ";
// Caption of the error boxes for a missing database and an unreadable version. Boxes about the
// configuration or a lost link have no caption.
const QString InstallCaption = "Ошибка установки базы данных!";

using dialogtest::when;

// Runs `action` on the next window of type T that becomes the active modal window.
template <typename T> void whenModal(QObject* context, std::function<void(T*)> action) {
    // Both the condition and the action look up the active modal widget themselves, so nothing
    // about the window has to exist when the step is scheduled. The label, built from T's
    // meta-object class name, is the description handed to when.
    when(
        context, [] { return qobject_cast<T*>(QApplication::activeModalWidget()) != nullptr; },
        [action] { action(qobject_cast<T*>(QApplication::activeModalWidget())); },
        QStringLiteral("A %1").arg(QLatin1String(T::staticMetaObject.className())));
}

// Ticks cbxOtherServer before typing the server name, then fills the login and password and clicks
// Logon. In configurationLoginRefusedOpensDialog this click is what lets the run go on to its
// accepted second logon.
void logOn(TfrmLogon* dialog, const QString& server, const QString& login, const QString& password) {
    dialog->cbxOtherServer->setChecked(true);
    dialog->cboServerName->setEditText(server);
    dialog->cboUserName->setEditText(login);
    dialog->edtPassword->setText(password);
    dialog->btnLogon->click();
}

// A reports file with one report and one column. updateWithConfigurationLogin and linkLostFailsRun
// import it, and the former's server rules answer that import.
QString reportFile() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Reports><Report "
           "guid=\"{00000000-0000-0000-0000-000000000001}\" version=\"1\" name=\"Отчёт\" description=\"\" "
           "code=\"SELECT 1\" author=\"\" isfolder=\"0\"><Columns><Column name=\"A\" field=\"A\" "
           "isgeneral=\"1\" "
           "chartdefault=\"0\" visible=\"1\"/></Columns></Report></Reports>";
}

// What the window system shows of the widget: on the offscreen platform, the window's backing store. The
// image is copied out: the grab shares the store's pixels, which the next painting changes.
QImage shownImage(QWidget* widget) {
    // grabWindow takes a rectangle in window coordinates, so the widget's top-left corner is first
    // mapped into its top-level window.
    const QPoint at = widget->mapTo(widget->window(), QPoint(0, 0));
    return widget->screen()
        ->grabWindow(widget->window()->winId(), at.x(), at.y(), widget->width(), widget->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32)
        .copy();
}

// The window system shows the widget as it paints now.
bool shownAsPainted(QWidget* widget) {
    // widget->grab() renders the widget afresh, while shownImage reads what was last flushed. Both
    // sides are converted to RGB32, so a difference in pixel format alone cannot make them
    // unequal.
    return shownImage(widget) == widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Whether the run's worker thread is still there, as the system lists the threads of this process (a thread
// of Qt's bears its class's name, cut to the system's 15 characters).
bool workerThreadRunning() {
    // Reads Linux's /proc listing of this process's threads. Where that directory is missing or
    // unreadable, the loop sees no entries and the worker counts as not running.
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile name("/proc/self/task/" + task + "/comm");
        if (name.open(QIODevice::ReadOnly) && name.readAll().startsWith("TDBConfigParsin"))
            return true;
    }
    return false;
}

} // namespace

// QtTest runs initTestCase once, then init, the slot and cleanup for each slot. For every slot
// with a _data companion, those three run for each data row.
class TestSetupRun : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void window();
    void addLineSplitsAtCrLf_data();
    void addLineSplitsAtCrLf();

    void updateWithConfigurationLogin();
    void configurationLoginRefusedOpensDialog();
    void withoutConfigurationLoginDialogDirectly_data();
    void withoutConfigurationLoginDialogDirectly();
    void databaseMissing();
    void newestVersionRunsNoScript();
    void failedBackupGoesOn();
    void emptyVersionRunsOnlyEntriesForIt_data();
    void emptyVersionRunsOnlyEntriesForIt();
    void chainIsOnePass_data();
    void chainIsOnePass();
    void failingScriptStopsChain();
    void reportFileFails();
    void nonElementEntryFailsRun_data();
    void nonElementEntryFailsRun();
    void unreadableConfigurationFailsBeforeConnecting();
    void versionUnreadableFailsRun_data();
    void versionUnreadableFailsRun();
    void linkLostFailsRun_data();
    void linkLostFailsRun();

    void runEndedBeforeWindowShown();
    void cancelDuringLongScript();
    void cancelAfterRunEnded();
    void windowShownWhileCancelWaits();
    void closeBoxDuringRun();

private:
    // result stays -1 unless ShowModal returns. form is the form's address, used only to compare
    // identity with box owners and dialog parents. It is never dereferenced, and the form is
    // already destroyed when run returns.
    struct Outcome {
        int result = -1;
        QStringList lines;
        const void* form = nullptr;
    };
    // Shows the progress form of an update run (or a create run) on the configuration written last and
    // waits for its modal result; `whenShown` runs once the form is the active modal window.
    Outcome run(bool create = false, bool custom = true, std::function<void(TfrmMain*)> whenShown = {});
    // Wraps body in a Setup root element and writes it to config_, the file every run reads.
    void writeConfiguration(const QString& body);
    // Builds a Connection element with the test server's own name. For example, ("kvsetup",
    // "secret") gives Server="<that name>" Login="kvsetup" Password="secret".
    QString connectionElement(const QString& login = "manager", const QString& password = "pw") const;
    // Entries are joined with no separator inside one Scripts element whose Path is the test
    // directory's scripts folder.
    QString scripts(const QStringList& entries) const;
    // Valid only after a run, since it reads the batches the server has already received.
    QString backupPathLine() const;

    std::unique_ptr<QObject> scope_; // the steps a test schedules end with it
    // Fresh per test: it holds the configuration, the scripts, the TMPDIR folder and the settings
    // hive, so nothing carries over between tests.
    std::unique_ptr<QTemporaryDir> dir_;
    // Starts each test at version "1". Tests that need another start version replace it before
    // writing anything.
    std::unique_ptr<setuptest::VersionedServer> db_;
    QString config_;
};

// Boxes are intercepted for the whole test case, so tests read them back from
// ui::testing::shownBoxes, including owner, caption and icon. The driver and code page settings
// make the run reach the test server through FreeTDS.
void TestSetupRun::initTestCase() {
    ui::testing::interceptBoxes(true);
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    settings::setValue(settings::keys::CodePage, "UTF-8");
}

// Boxes from the previous test are cleared first, so each test's shownBoxes count starts at zero.
// TMPDIR points into the temporary directory, which is why updateWithConfigurationLogin finds the
// backup file under dir/tmp. The registry folder is per test too.
void TestSetupRun::init() {
    ui::testing::clear();
    scope_ = std::make_unique<QObject>();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QVERIFY(QDir().mkpath(dir_->filePath("tmp")));
    qputenv("TMPDIR", dir_->filePath("tmp").toLocal8Bit());
    settings::setValue(settings::keys::CurrentUserRegistryFolder, dir_->filePath("hive"));
    db_ = std::make_unique<setuptest::VersionedServer>("1");
    config_ = dir_->filePath("config.xml");
}

// scope_ goes first, so steps still scheduled end before the server and directory they might use
// are destroyed.
void TestSetupRun::cleanup() {
    scope_.reset();
    db_.reset();
    dir_.reset();
}

// The form lives on this stack frame. Constructing it already starts the run, as
// runEndedBeforeWindowShown shows with a box raised before ShowModal.
TestSetupRun::Outcome TestSetupRun::run(bool create, bool custom, std::function<void(TfrmMain*)> whenShown) {
    Outcome outcome;
    TfrmMain form(nullptr, config_, create, custom);
    outcome.form = &form;
    // Registered before ShowModal, so the step fires inside the form's own modal loop once the
    // form is the active modal window.
    if (whenShown)
        when(
            &form, [&form] { return QApplication::activeModalWidget() == &form; },
            [&form, whenShown] { whenShown(&form); }, "The progress form");
    outcome.result = form.ShowModal();
    // Read after ShowModal returns but while the form still exists, so the lines are the memo as
    // the run left it.
    outcome.lines = setuptest::memoLines(form);
    return outcome;
}

// A failed QVERIFY here returns only from this helper. The calling test records the failure and
// goes on to run against whatever file is there.
void TestSetupRun::writeConfiguration(const QString& body) {
    QVERIFY(setuptest::writeFile(
        config_, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Setup>" + body + "</Setup>").toUtf8()));
}

QString TestSetupRun::connectionElement(const QString& login, const QString& password) const {
    return QString("<Connection Server=\"%1\" Login=\"%2\" Password=\"%3\"/>")
        .arg(db_->server.serverName(), login, password);
}

// The path is written the Windows way, with backslashes, as the installer's files are.
QString TestSetupRun::scripts(const QStringList& entries) const {
    // The Windows-style path ends with a backslash. For example, "/t/x/scripts" becomes
    // Path="\t\x\scripts\".
    return "<Scripts Path=\"" + QString(dir_->filePath("scripts")).replace('/', '\\') + "\\\">" +
           entries.join("") + "</Scripts>";
}

QString TestSetupRun::backupPathLine() const {
    // Exactly one BACKUP DATABASE batch is expected. With none or several, the placeholder text
    // makes any comparison with memo lines fail visibly.
    const QStringList backups = db_->server.batchTexts().filter(QRegularExpression("^BACKUP DATABASE"));
    if (backups.size() != 1)
        return "<no backup>";
    // Captures the file name between the quotes after TO DISK = N. The three-space prefix matches
    // the indentation of the memo's path line.
    static const QRegularExpression path("TO DISK = N'([^']*)'");
    return "   " + path.match(backups.first()).captured(1);
}

void TestSetupRun::window() {
    // The run's first statement waits until the window has been looked at (a minute at most), which keeps the
    // window up meanwhile.
    auto looked = std::make_shared<QSemaphore>();
    // The semaphore is shared, so the rule, which may run on the server's side, and the UI-thread
    // step can both reach it for as long as either exists.
    db_->server.addRule("use Korvellan", [looked](const tdstest::Batch&) {
        looked->tryAcquire(1, 60000);
        return Reply::ok();
    });
    writeConfiguration(connectionElement() + scripts({}));
    // The geometry checks below run while the run is held at its first statement, so the run has
    // not yet closed the form.
    TfrmMain form(nullptr, config_, false, true);
    QCOMPARE(form.windowTitle(), QString("Korvellan SQL Utility"));
    QCOMPARE(form.size(), QSize(451, 330));
    // Equal minimum and maximum sizes fix the window at 451 by 330.
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(form.butClose->text(), QString("Cancel"));
    QCOMPARE(form.butClose->geometry(), QRect(368, 297, 75, 25));
    QCOMPARE(form.memoInfo->geometry(), QRect(8, 8, 433, 281));
    QVERIFY(form.memoInfo->isReadOnly());
    QCOMPARE(form.memoInfo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(form.memoInfo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    // Focus passes from Cancel to the memo.
    QCOMPARE(form.butClose->nextInFocusChain(), static_cast<QWidget*>(form.memoInfo));
    // Escape is no Cancel: the Cancel button is not the window's cancel button.
    bool visibleAfterEscape = false;
    when(
        &form, [&] { return QApplication::activeModalWidget() == &form; },
        [&] {
            // Cancel holds focus when the form first becomes modal.
            QCOMPARE(form.focusWidget(), static_cast<QWidget*>(form.butClose));
            QTest::keyClick(&form, Qt::Key_Escape);
            visibleAfterEscape = form.isVisible();
            // Releasing the held statement lets the run, which has no scripts, finish. It then
            // closes the form itself with mrOk.
            looked->release();
        },
        "The progress form");
    QCOMPARE(form.ShowModal(), int(ui::mrOk));
    QVERIFY(visibleAfterEscape);
}

void TestSetupRun::addLineSplitsAtCrLf_data() {
    QTest::addColumn<QStringList>("calls"); // "+text" adds, "=text" appends to the last line
    QTest::addColumn<QStringList>("lines");
    // Appending to an empty memo adds nothing, so the text stays empty.
    QTest::newRow("append to an empty memo") << QStringList{"= Выполнено"} << QStringList{};
    QTest::newRow("text ending with CR LF")
        << QStringList{"+Запуск ...\r\n", "= Выполнено"} << QStringList{"Запуск ...", " Выполнено"};
    QTest::newRow("text without CR LF")
        << QStringList{"+Connecting ...", "= Ошибка"} << QStringList{"Connecting ... Ошибка"};
    QTest::newRow("break inside the text")
        << QStringList{"+a \r\n   b", "= Выполнено"} << QStringList{"a ", "   b Выполнено"};
    // "+" adds an empty first line, so the joined text is "\nx".
    QTest::newRow("empty first line, then a line") << QStringList{"+", "+x"} << QStringList{"", "x"};
    QTest::newRow("a lone LF is no break") << QStringList{"+a\nb"} << QStringList{"a\nb"};
}

void TestSetupRun::addLineSplitsAtCrLf() {
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);
    // A run whose configuration file is missing writes no line of its own.
    TfrmMain form(nullptr, dir_->filePath("missing.xml"), false, true);
    // Each call's first character picks the method. The rest of the string is the text passed to
    // it.
    for (const QString& call : calls)
        call.startsWith('+') ? form.AddLine(call.mid(1)) : form.AppendToLastLine(call.mid(1));
    // toPlainText separates lines with '\n', which is why the expected lines are joined with it.
    QCOMPARE(form.memoInfo->toPlainText(), lines.join('\n'));
}

void TestSetupRun::updateWithConfigurationLogin() {
    // As the batches checked below show, each step script runs exec Step with its name, then
    // SetVersion with the version given here.
    QVERIFY(writeStepScript(*dir_, "up1", "2"));
    QVERIFY(writeStepScript(*dir_, "up2", "3"));
    QVERIFY(setuptest::writeFile(dir_->filePath("scripts/reports.xml"), reportFile().toUtf8()));
    // up3 is for version 9, which the chain 1 to 2 to 3 never reaches, so only up1 and up2 run.
    writeConfiguration(
        connectionElement("kvsetup", "secret") +
        scripts({scriptEntry("up1", "1", "Обновление до 2"), scriptEntry("up2", "2", "Обновление до 3"),
                 scriptEntry("up3", "9", "Не для этой версии")}) +
        "<Reports><Report FileName=\"reports.xml\" Description=\"Отчёты\"/></Reports>");
    // The report import as SQL Server answers it.
    auto inserted = std::make_shared<std::atomic<bool>>(false);
    // inserted is atomic and held by a shared pointer. The copied lambdas share it, and the SELECT
    // answers without a row until the INSERT has been seen.
    const QList<Column> reportColumns = reportsTableColumns();
    db_->server.addRule("SELECT \\* FROM Reports ORDER BY OrderIndex", [=](const tdstest::Batch&) {
        QList<QVariantList> rows;
        if (*inserted)
            rows.append({42, "name", QVariant(), QVariant(), 0, 0, QVariant(), 1, "", "{NEW}", QVariant()});
        return Reply::rows(reportColumns, rows);
    });
    db_->server.addRule("INSERT INTO Reports .*", [=](const tdstest::Batch&) {
        *inserted = true;
        // The INSERT answers with one affected row and a result row holding id 42. The
        // ReportColumns query below is matched on that id.
        return Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(42)}});
    });
    db_->server.addRule("SELECT \\* FROM ReportColumns WHERE ReportId = 42 ORDER BY OrderIndex ASC",
                        Reply::rows(reportColumnsTableColumns(), {}));
    db_->server.addRule("UPDATE Reports SET .*", Reply::affected(1));
    db_->server.addRule("INSERT INTO ReportColumns .*",
                        Reply::affected(1).withRows({{"", Column::BigInt}}, {{qlonglong(7)}}));

    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
    // The expected order is logon, backup announcement, backup path, the two scripts, then the
    // report file's description.
    QCOMPARE(outcome.lines,
             (QStringList{DefaultConnectionLine + Done, BackupLine, backupPathLine() + Done,
                          "Обновление до 2" + Done, "Обновление до 3" + Done, "Отчёты" + Done}));
    // The backup file goes to TMPDIR, set in init, with a name starting KVBackup-.
    QVERIFY(backupPathLine().startsWith("   " + dir_->filePath("tmp") + "/KVBackup-"));

    // A single logon: the configuration's login was accepted at once, so no dialog was opened.
    QCOMPARE(db_->server.logins().size(), 1);
    QCOMPARE(db_->server.logins()[0].user, QString("kvsetup"));
    QCOMPARE(db_->server.logins()[0].password, QString("secret"));
    // Only script batches are listed. There is none for up3, whose version never matched.
    QCOMPARE(db_->scriptBatches(), (QStringList{"exec Step 'up1' \r\n", "exec SetVersion '2' \r\n",
                                                "exec Step 'up2' \r\n", "exec SetVersion '3' \r\n"}));
    QCOMPARE(db_->version(), QString("3"));
    // In order: the existence test, the version, the backup, each script with the version read after it.
    const QStringList texts = db_->server.batchTexts();
    // Returns the index of the first batch starting with the text, or -1. Because -1 is below
    // every index, the existence of the first batch is checked on its own.
    const auto at = [&](const QString& start) {
        for (int i = 0; i < texts.size(); ++i)
            if (texts[i].startsWith(start))
                return i;
        return -1;
    };
    QVERIFY(at("use Korvellan") >= 0);
    QVERIFY(at("use Korvellan") < at("exec RegistrySelectByKey"));
    QVERIFY(at("exec RegistrySelectByKey") < at("BACKUP DATABASE"));
    QVERIFY(at("BACKUP DATABASE") < at("exec Step 'up1'"));
    QVERIFY(at("exec SetVersion '3'") < at("INSERT INTO Reports"));
    // Three version reads: one before the backup and one after each of the two scripts.
    QCOMPARE(texts.filter(QRegularExpression("^exec RegistrySelectByKey")).size(), 3);
}

void TestSetupRun::configurationLoginRefusedOpensDialog() {
    // Only manager with password right is accepted, so the configuration's wrong password is
    // refused at the first logon.
    db_->server.setCredentials({{"manager", "right"}});
    writeConfiguration(connectionElement("manager", "wrong") + scripts({}));
    QObject* dialogOwner = nullptr;
    // scope_ is the context, so this step is dropped with the test if no dialog ever appears.
    whenModal<TfrmLogon>(scope_.get(), [&](TfrmLogon* dialog) {
        // Kept to check that the progress form owns the dialog.
        dialogOwner = dialog->parent();
        // The progress form takes no Cancel while the run's dialog is open.
        if (auto* form = qobject_cast<TfrmMain*>(dialog->parentWidget()))
            form->butClose->click();
        // Logs on with the accepted credentials, which gives the second, accepted logon.
        logOn(dialog, db_->server.serverName(), "manager", "right");
    });
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(dialogOwner, outcome.form);
    // Only the first two lines are compared. What follows depends on the backup path.
    QCOMPARE(outcome.lines.mid(0, 2),
             (QStringList{DefaultConnectionLine + Failed, DialogConnectionLine + Done}));
    // The refused logon's lines stay in the run's message list.
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
    const QList<tdstest::Login> logins = db_->server.logins();
    // Two logons in order: the refused one from the configuration, then the accepted one from the
    // dialog.
    QCOMPARE(logins.size(), 2);
    QVERIFY(!logins[0].accepted);
    QVERIFY(logins[1].accepted);
}

void TestSetupRun::withoutConfigurationLoginDialogDirectly_data() {
    QTest::addColumn<QString>("connection");
    QTest::newRow("no Connection element") << "";
    // A Connection without Login, or with an empty Login, goes straight to the dialog. The Server
    // attribute here checks that it is not copied into the dialog.
    QTest::newRow("no Login") << "<Connection Server=\"127.0.0.1,1\" Password=\"x\"/>";
    QTest::newRow("empty Login") << "<Connection Login=\"\" Password=\"x\"/>";
}

void TestSetupRun::withoutConfigurationLoginDialogDirectly() {
    QFETCH(QString, connection);
    writeConfiguration(connection + scripts({}));
    bool dialogShown = false;
    whenModal<TfrmLogon>(scope_.get(), [&](TfrmLogon* dialog) {
        dialogShown = true;
        // The configured server is not put into the dialog.
        QVERIFY(dialog->cboServerName->currentText() != "127.0.0.1,1");
        // Closing the dialog abandons the logon, so the run ends with mrCancel before any
        // connection is opened.
        dialog->close();
    });
    const Outcome outcome = run();
    QVERIFY(dialogShown);
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines, QStringList{DialogConnectionLine + Failed});
    QCOMPARE(db_->server.connectionCount(), 0);
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestSetupRun::databaseMissing() {
    // The server answers the existence test with error 911, so the run stops before the backup and
    // before any script.
    db_->server.addRule("use Korvellan", Reply::error(911, "Database 'Korvellan' does not exist."));
    QVERIFY(writeStepScript(*dir_, "up1", "2"));
    writeConfiguration(connectionElement() + scripts({scriptEntry("up1", "1", "Обновление")}));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // The logon itself succeeded, so its line reads Done even though the run fails.
    QCOMPARE(outcome.lines, QStringList{DefaultConnectionLine + Done});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("База данных Korvellan не найдена!\r\n"
                                    "Запустите инсталлятор в режиме \"Главный управляющий компьютер\"!"));
    QCOMPARE(boxes[0].caption, InstallCaption);
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
    QVERIFY(db_->server.batchTexts().filter(QRegularExpression("^BACKUP")).isEmpty());
    QVERIFY(db_->scriptBatches().isEmpty());
}

void TestSetupRun::newestVersionRunsNoScript() {
    QVERIFY(writeStepScript(*dir_, "up1", "2"));
    // The only entry is for 0.9 while the database is at 1, so nothing runs. The empty Reports
    // element adds no line.
    writeConfiguration(connectionElement() + scripts({scriptEntry("up1", "0.9", "Старое")}) + "<Reports/>");
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(outcome.lines, (QStringList{DefaultConnectionLine + Done, BackupLine, backupPathLine() + Done}));
    QVERIFY(db_->scriptBatches().isEmpty());
}

void TestSetupRun::failedBackupGoesOn() {
    // The backup's failure marks its path line Failed and raises no box. The script still runs
    // afterwards.
    db_->server.addRule("BACKUP DATABASE .*", Reply::error(3201, "Cannot open backup device."));
    QVERIFY(writeStepScript(*dir_, "up1", "2"));
    writeConfiguration(connectionElement() + scripts({scriptEntry("up1", "1", "Обновление")}));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(outcome.lines, (QStringList{DefaultConnectionLine + Done, BackupLine, backupPathLine() + Failed,
                                         "Обновление" + Done}));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestSetupRun::emptyVersionRunsOnlyEntriesForIt_data() {
    // A procedure that answers without a version, or one that is missing while the other answers: the
    // version is what the answer holds, empty or not.
    const Reply noRow = Reply::rows({{"value", Column::NVarChar}}, {});
    const Reply missing = Reply::error(2812, "Could not find stored procedure.");
    QTest::addColumn<Reply>("byKey");
    QTest::addColumn<Reply>("select");
    QTest::addColumn<QString>("ran"); // "one" for the version "1", "empty" for an empty version
    QTest::newRow("empty text") << Reply::rows({{"value", Column::NVarChar}}, {{""}}) << Reply::ok()
                                << "empty";
    QTest::newRow("no row from both") << noRow << noRow << "empty";
    QTest::newRow("NULL, then no result set")
        << Reply::rows({{"value", Column::NVarChar}}, {{QVariant()}}) << Reply::ok() << "empty";
    QTest::newRow("no row, the other missing") << noRow << missing << "empty";
    QTest::newRow("missing, the other without a row") << missing << noRow << "empty";
    QTest::newRow("missing, the other with the version")
        << missing << Reply::rows({{"value", Column::NVarChar}}, {{"1"}}) << "one";
}

void TestSetupRun::emptyVersionRunsOnlyEntriesForIt() {
    QFETCH(Reply, byKey);
    QFETCH(Reply, select);
    QFETCH(QString, ran);
    // Starts at "0", so neither entry matches until the version answers below decide what is read.
    db_ = std::make_unique<setuptest::VersionedServer>("0");
    // Sets how the two version procedures answer while the database is at "0".
    db_->setVersionAnswers("0", byKey, select);
    QVERIFY(writeStepScript(*dir_, "one", "2"));
    QVERIFY(writeStepScript(*dir_, "empty", "2"));
    writeConfiguration(connectionElement() +
                       scripts({scriptEntry("one", "1", "Для 1"), scriptEntry("empty", "", "Для пустой")}));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
    // Skips the logon, backup and path lines. Exactly one script line follows.
    QCOMPARE(outcome.lines.mid(3), QStringList{(ran == "one" ? "Для 1" : "Для пустой") + Done});
    // The chosen script sets version "2", which no entry is for, so the chain ends after one
    // script.
    QCOMPARE(db_->scriptBatches(), (QStringList{"exec Step '" + ran + "' \r\n", "exec SetVersion '2' \r\n"}));
}

void TestSetupRun::chainIsOnePass_data() {
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QStringList>("ran");
    QTest::addColumn<QString>("version");
    // The chain is a from 1 to 2, b from 2 to 3, c from 3 to 4, starting at 1. Entries are tried
    // once, in configuration order. For "c b a", c and b do not match version 1, a runs and gives
    // 2, and the list ends there. For "b a c", a gives 2, but c needs 3.
    QTest::newRow("chain order") << QStringList{"a", "b", "c"} << QStringList{"a", "b", "c"} << "4";
    QTest::newRow("reverse order") << QStringList{"c", "b", "a"} << QStringList{"a"} << "2";
    QTest::newRow("middle first") << QStringList{"b", "a", "c"} << QStringList{"a"} << "2";
}

void TestSetupRun::chainIsOnePass() {
    QFETCH(QStringList, order);
    QFETCH(QStringList, ran);
    QFETCH(QString, version);
    const QMap<QString, QPair<QString, QString>> chain = {
        {"a", {"1", "2"}}, {"b", {"2", "3"}}, {"c", {"3", "4"}}};
    QStringList entries;
    for (const QString& name : order) {
        // Each script sets its entry's target version, and each entry is for its source version.
        QVERIFY(writeStepScript(*dir_, name, chain[name].second));
        entries.append(scriptEntry(name, chain[name].first, "Скрипт " + name));
    }
    writeConfiguration(connectionElement() + scripts(entries));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrOk));
    QStringList scriptLines;
    QStringList steps;
    for (const QString& name : ran) {
        scriptLines.append("Скрипт " + name + Done);
        steps.append("exec Step '" + name + "' \r\n");
    }
    QCOMPARE(outcome.lines.mid(3), scriptLines);
    QCOMPARE(db_->scriptBatches().filter(QRegularExpression("^exec Step")), steps);
    QCOMPARE(db_->version(), version);
}

void TestSetupRun::failingScriptStopsChain() {
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    QVERIFY(writeStepScript(*dir_, "b", "3"));
    // a's step fails with a server error, so b, although it would match version 2, never runs.
    db_->server.addRule("exec Step 'a'.*", Reply::error(208, "Invalid object name 'x'."));
    writeConfiguration(connectionElement() +
                       scripts({scriptEntry("a", "1", "Скрипт a"), scriptEntry("b", "2", "Скрипт b")}));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // The script's line reads Failed. The box text is the server's error message.
    QCOMPARE(outcome.lines.mid(3), QStringList{"Скрипт a" + Failed});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Invalid object name 'x'."));
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
    QCOMPARE(db_->scriptBatches(), QStringList{"exec Step 'a' \r\n"});
}

void TestSetupRun::reportFileFails() {
    // The report entries are R elements, so the element name is not what is checked. The first
    // file is missing, the run stops there, the second is never tried, and no box is raised.
    writeConfiguration(connectionElement() + scripts({}) +
                       "<Reports><R FileName=\"missing.xml\" Description=\"Отчёты 1\"/>"
                       "<R FileName=\"other.xml\" Description=\"Отчёты 2\"/></Reports>");
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines.mid(3), QStringList{"Отчёты 1" + Failed});
    QCOMPARE(ui::testing::shownBoxes().size(), 0);
}

void TestSetupRun::nonElementEntryFailsRun_data() {
    // "%SCRIPTS%" stands for a "Scripts" element with the given entries.
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("scriptEntries");
    QTest::addColumn<QString>("message");
    QTest::newRow("comment among the scripts")
        << "%SCRIPTS%" << QStringList{scriptEntry("a", "0", "A"), "<!-- later -->"}
        << "entry 2 of \"Scripts\" is not an element";
    QTest::newRow("text among the scripts")
        << "%SCRIPTS%" << QStringList{"text"} << "entry 1 of \"Scripts\" is not an element";
    QTest::newRow("script entry without Description")
        << "%SCRIPTS%" << QStringList{"<S FileName=\"a\" DataBaseVersion=\"0\"/>"}
        << "entry 1 of \"Scripts\" has no attribute \"Description\"";
    // An empty body leaves only the Connection element, so Scripts is missing.
    QTest::newRow("no Scripts element") << QString() << QStringList{} << "the element \"Scripts\" is missing";
    QTest::newRow("Scripts without Path")
        << "<Scripts/>" << QStringList{} << "the element \"Scripts\" has no attribute \"Path\"";
    QTest::newRow("comment among the reports") << "%SCRIPTS%<Reports><!-- none --></Reports>" << QStringList{}
                                               << "entry 1 of \"Reports\" is not an element";
}

void TestSetupRun::nonElementEntryFailsRun() {
    QFETCH(QString, body);
    QFETCH(QStringList, scriptEntries);
    QFETCH(QString, message);
    // replace changes body in place before it is written. Rows without the placeholder pass
    // through unchanged.
    writeConfiguration(connectionElement() + body.replace("%SCRIPTS%", scripts(scriptEntries)));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    // Configuration errors raise a box with no caption and no icon, and the box is owned by the
    // form.
    QVERIFY2(boxes[0].text.contains(message), qPrintable(boxes[0].text));
    QCOMPARE(boxes[0].caption, QString());
    QCOMPARE(boxes[0].icon, ui::Icon::None);
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
}

void TestSetupRun::unreadableConfigurationFailsBeforeConnecting() {
    QVERIFY(setuptest::writeFile(config_, "<Setup><Scripts Path=\"x\"></Setup>"));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // No line at all: the run stops before it tries to log on.
    QCOMPARE(outcome.lines, QStringList{});
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes[0].text.contains(config_) && boxes[0].text.contains("line 1"), qPrintable(boxes[0].text));
    QCOMPARE(db_->server.connectionCount(), 0);
}

void TestSetupRun::versionUnreadableFailsRun_data() {
    const Reply noRow = Reply::rows({{"value", Column::NVarChar}}, {});
    const Reply missingByKey = Reply::error(2812, "Could not find stored procedure 'RegistrySelectByKey'.");
    const Reply missingSelect = Reply::error(2812, "Could not find stored procedure 'RegistrySelect'.");
    // The version is read before the backup, and again after each script: a script leaves the version "bad",
    // which cannot be read.
    QTest::addColumn<QString>("startVersion");
    QTest::addColumn<Reply>("byKey"); // the answers while the database is at version "bad"
    QTest::addColumn<Reply>("select");
    QTest::addColumn<bool>("backedUp");
    QTest::addColumn<QStringList>("scriptsRan");
    // Starting at "bad" fails the first read, before any backup. Starting at "1" backs up, runs
    // up, which sets "bad", and fails the read after it.
    QTest::newRow("link lost at the first read")
        << "bad" << Reply::dropConnection() << noRow << false << QStringList{};
    QTest::newRow("both procedures missing")
        << "bad" << missingByKey << missingSelect << false << QStringList{};
    QTest::newRow("no row, then the link lost")
        << "bad" << noRow << Reply::dropConnection() << false << QStringList{};
    QTest::newRow("link lost after a script")
        << "1" << Reply::dropConnection() << noRow << true << QStringList{"Обновление до bad" + Done};
    QTest::newRow("both missing after a script")
        << "1" << missingByKey << missingSelect << true << QStringList{"Обновление до bad" + Done};
}

void TestSetupRun::versionUnreadableFailsRun() {
    QFETCH(QString, startVersion);
    QFETCH(Reply, byKey);
    QFETCH(Reply, select);
    QFETCH(bool, backedUp);
    QFETCH(QStringList, scriptsRan);
    db_ = std::make_unique<setuptest::VersionedServer>(startVersion);
    db_->setVersionAnswers("bad", byKey, select);
    QVERIFY(writeStepScript(*dir_, "up", "bad"));
    QVERIFY(writeStepScript(*dir_, "never", "x"));
    // The two never entries, for an empty version and for "bad", must not run: a failed read is
    // taken neither as an empty version nor as "bad".
    writeConfiguration(connectionElement() + scripts({scriptEntry("up", "1", "Обновление до bad"),
                                                      scriptEntry("never", "", "Для пустой версии"),
                                                      scriptEntry("never", "bad", "После bad")}));
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // The logon always succeeds. The backup lines appear only when the first read succeeded.
    QStringList lines{DefaultConnectionLine + Done};
    if (backedUp)
        lines << BackupLine << backupPathLine() + Done;
    QCOMPARE(outcome.lines, lines + scriptsRan);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Невозможно получить версию базы данных Korvellan!"));
    QCOMPARE(boxes[0].caption, InstallCaption);
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
    // At most up's step ran. Neither never entry left a step.
    QCOMPARE(db_->scriptBatches().filter(QRegularExpression("^exec Step")),
             scriptsRan.isEmpty() ? QStringList{} : QStringList{"exec Step 'up' \r\n"});
}

void TestSetupRun::linkLostFailsRun_data() {
    // Each step whose failure the run would otherwise pass over, with the link to the server lost in it. The
    // database is at the newest version: no script is left to notice the lost link.
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QStringList>("lines"); // "%BACKUP%" stands for the backup path line
    QTest::addColumn<QString>("box");       // the error handler's box; empty for none
    // Text of the box raised for a lost link. The report-import row expects no box, only a Failed
    // line.
    const QString lost = "Соединение с SQL-сервером потеряно!";
    QTest::newRow("existence test") << "use Korvellan" << QStringList{DefaultConnectionLine + Done} << lost;
    QTest::newRow("backup") << "BACKUP DATABASE .*"
                            << QStringList{DefaultConnectionLine + Done, BackupLine, "%BACKUP%" + Failed}
                            << lost;
    QTest::newRow("report import") << "SELECT \\* FROM Reports.*"
                                   << QStringList{DefaultConnectionLine + Done, BackupLine, "%BACKUP%" + Done,
                                                  "Отчёты" + Failed}
                                   << QString();
}

void TestSetupRun::linkLostFailsRun() {
    QFETCH(QString, statement);
    QFETCH(QStringList, lines);
    QFETCH(QString, box);
    // The server drops the connection when this statement arrives.
    db_->server.addRule(statement, Reply::dropConnection());
    QVERIFY(setuptest::writeFile(dir_->filePath("scripts/reports.xml"), reportFile().toUtf8()));
    writeConfiguration(connectionElement() + scripts({}) +
                       "<Reports><Report FileName=\"reports.xml\" Description=\"Отчёты\"/></Reports>");
    const Outcome outcome = run();
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // replaceInStrings fills in the backup path line, which is known only after the run.
    QCOMPARE(outcome.lines, lines.replaceInStrings("%BACKUP%", backupPathLine()));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), box.isEmpty() ? 0 : 1);
    if (!box.isEmpty()) {
        QCOMPARE(boxes[0].text, box);
        QCOMPARE(boxes[0].caption, QString());
        QCOMPARE(boxes[0].icon, ui::Icon::None);
        QCOMPARE(static_cast<const void*>(boxes[0].owner), outcome.form);
    }
}

void TestSetupRun::runEndedBeforeWindowShown() {
    // The configuration file is missing, so the run fails and raises its box without the window
    // ever being shown.
    TfrmMain form(nullptr, dir_->filePath("missing.xml"), false, true);
    // An event loop before the window's own carries out the run's box and hands over its completion, which
    // the run posted before its thread ended.
    QTRY_COMPARE_WITH_TIMEOUT(ui::testing::shownBoxes().size(), 1, 60000);
    // Waits until the worker has ended, so its posted completion is already queued.
    QTRY_VERIFY_WITH_TIMEOUT(!workerThreadRunning(), 60000);
    // Delivers the queued completion before the window's own loop starts.
    QCoreApplication::sendPostedEvents();
    // A fallback: if ShowModal does not return by itself within five seconds, done(99) ends it. 99
    // then fails the comparison instead of leaving the test hanging.
    QTimer::singleShot(5000, &form, [&form] { form.done(99); });
    QCOMPARE(form.ShowModal(), int(ui::mrCancel));
}

void TestSetupRun::cancelDuringLongScript() {
    QVERIFY(writeStepScript(*dir_, "slow", "2"));
    QVERIFY(writeStepScript(*dir_, "next", "3"));
    // The script's first batch lasts until the click is about to be made (a minute at most).
    auto clicking = std::make_shared<QSemaphore>();
    // The slow script's first batch is held on the server until the UI thread is about to click
    // Cancel.
    db_->server.addRule("exec Step 'slow'.*", [clicking](const tdstest::Batch&) {
        clicking->tryAcquire(1, 60000);
        return Reply::ok();
    });
    writeConfiguration(connectionElement() +
                       scripts({scriptEntry("slow", "1", "Долгий"), scriptEntry("next", "2", "Следующий")}));
    QStringList linesAfterCancel;
    // whenShown schedules a second step, which fires once the slow batch has reached the server.
    const Outcome outcome = run(false, true, [&](TfrmMain* form) {
        when(
            form, [&] { return db_->server.batchTexts().contains("exec Step 'slow' \r\n"); },
            [&, form] {
                // The held batch is released before the click, since the click waits for the run
                // to end.
                clicking->release();
                form->butClose->click();
                // The click returns once the run has ended.
                linesAfterCancel = setuptest::memoLines(*form);
            },
            "The batch of the script \"slow\"");
    });
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // Cancel did not stop the run midway: both scripts finished while it waited.
    QCOMPARE(linesAfterCancel.mid(3), (QStringList{"Долгий" + Done, "Следующий" + Done}));
    QCOMPARE(db_->version(), QString("3"));
}

void TestSetupRun::cancelAfterRunEnded() {
    // The run's last step, the version read after its script, waits until the click is about to be made.
    db_->holdRead("2");
    QVERIFY(writeStepScript(*dir_, "a", "2"));
    writeConfiguration(connectionElement() + scripts({scriptEntry("a", "1", "A")}));
    bool runningAtRelease = false;
    bool endedAtClick = false;
    bool visibleAtClick = false;
    const Outcome outcome = run(false, true, [&](TfrmMain* form) {
        // Fires once A's line is complete, while the final version read is still held.
        when(
            form, [form] { return setuptest::memoLines(*form).endsWith("A" + Done); },
            [&, form] {
                // The rest of the run needs nothing of this thread: it ends while this thread waits for it,
                // so its completion has not been handled when the click comes.
                runningAtRelease = workerThreadRunning();
                // Releasing the read lets the worker finish without this thread's help. The loop
                // below sleeps rather than processing events, so the completion stays unhandled.
                db_->releaseRead();
                const QDeadlineTimer deadline(60000);
                while (workerThreadRunning() && !deadline.hasExpired())
                    QThread::msleep(1);
                endedAtClick = !workerThreadRunning();
                visibleAtClick = form->isVisible();
                // Clicked after the run has ended but before its completion has been handled,
                // while the form is still visible.
                form->butClose->click();
            },
            "The line of the script \"A\"");
    });
    QVERIFY2(runningAtRelease, "the run's thread was not seen while it waited for the server");
    QVERIFY2(endedAtClick, "the run did not end within a minute of its last step");
    QVERIFY(visibleAtClick);
    // Even though the run succeeded, the click decides the result.
    QCOMPARE(outcome.result, int(ui::mrCancel));
    QCOMPARE(outcome.lines.last(), "A" + Done);
    QCOMPARE(db_->version(), QString("2"));
}

void TestSetupRun::windowShownWhileCancelWaits() {
    QVERIFY(writeStepScript(*dir_, "first", "2"));
    QVERIFY(writeStepScript(*dir_, "second", "3"));
    // The first script's first batch waits for the click, the second's until the window has been looked at
    // (a minute at most each).
    auto clicking = std::make_shared<QSemaphore>();
    // The first script waits for the click, the second until the probe has looked at the window.
    // This keeps the run inside the second script while Cancel waits.
    db_->server.addRule("exec Step 'first'.*", [clicking](const tdstest::Batch&) {
        clicking->tryAcquire(1, 60000);
        return Reply::ok();
    });
    auto looked = std::make_shared<QSemaphore>();
    db_->server.addRule("exec Step 'second'.*", [looked](const tdstest::Batch&) {
        looked->tryAcquire(1, 60000);
        return Reply::ok();
    });
    writeConfiguration(connectionElement() +
                       scripts({scriptEntry("first", "1", "Первый"), scriptEntry("second", "2", "Второй")}));
    QImage atClick;
    QImage whileWaiting;
    QStringList linesWhileWaiting;
    std::atomic<bool> shownWhileWaiting = false;
    bool timerFired = false;
    // Starts true, so the check below fails unless the probe actually took a sample.
    bool timerFiredWhileWaiting = true;
    std::unique_ptr<QThread> probe;
    const Outcome outcome = run(false, true, [&](TfrmMain* form) {
        when(
            form, [&] { return db_->server.batchTexts().contains("exec Step 'first' \r\n"); },
            [&, form] {
                // A timer of the form that is due when the click comes.
                QTimer::singleShot(1, form, [&] { timerFired = true; });
                QThread::msleep(5);
                // The memo as shown before the click, to compare with what is shown while Cancel
                // waits.
                atClick = shownImage(form->memoInfo);
                // Looks at the window from the worker's side, through requests, while Cancel waits: once the
                // second script's batch has reached the server, its line is in the memo.
                probe.reset(QThread::create([&, form] {
                    QDeadlineTimer deadline(30000);
                    while (!db_->server.batchTexts().contains("exec Step 'second' \r\n") &&
                           !deadline.hasExpired())
                        QThread::msleep(10);
                    while (!shownWhileWaiting && !deadline.hasExpired()) {
                        ui::runOnUiThread([&] {
                            shownWhileWaiting = shownAsPainted(form->memoInfo);
                            whileWaiting = shownImage(form->memoInfo);
                            linesWhileWaiting = setuptest::memoLines(*form);
                            timerFiredWhileWaiting = timerFired;
                        });
                        if (!shownWhileWaiting)
                            QThread::msleep(10);
                    }
                    // Releasing the second script's batch lets the run finish, which in turn lets
                    // the click return.
                    looked->release();
                }));
                probe->start();
                // The first script is released just before the click, so the run moves on to the
                // second one while Cancel waits.
                clicking->release();
                form->butClose->click();
            },
            "The batch of the script \"first\"");
    });
    QVERIFY(probe);
    // Joins the probe before the data it wrote is read.
    QVERIFY(probe->wait(QDeadlineTimer(60000)));
    QCOMPARE(outcome.result, int(ui::mrCancel));
    // While waiting, the second script's line has no suffix yet: it was taken mid-script.
    QCOMPARE(linesWhileWaiting.mid(3), (QStringList{"Первый" + Done, "Второй"}));
    QVERIFY2(shownWhileWaiting, "the memo on the screen stayed behind its lines while Cancel waited");
    QVERIFY(!whileWaiting.isNull());
    QVERIFY(whileWaiting != atClick);
    // During Cancel's wait the due timer did not fire, while requests from the worker's side and
    // painting were carried out.
    QVERIFY(!timerFiredWhileWaiting);
    QCOMPARE(outcome.lines.mid(3), (QStringList{"Первый" + Done, "Второй" + Done}));
}

void TestSetupRun::closeBoxDuringRun() {
    QVERIFY(writeStepScript(*dir_, "slow", "2"));
    QVERIFY(writeStepScript(*dir_, "next", "3"));
    // The script's first batch lasts until the window has gone (a minute at most).
    auto closed = std::make_shared<QSemaphore>();
    db_->server.addRule("exec Step 'slow'.*", [closed](const tdstest::Batch&) {
        closed->tryAcquire(1, 60000);
        return Reply::ok();
    });
    writeConfiguration(connectionElement() +
                       scripts({scriptEntry("slow", "1", "Долгий"), scriptEntry("next", "2", "Следующий")}));
    int result = -1;
    QString versionAtClose;
    {
        TfrmMain form(nullptr, config_, false, true);
        when(
            &form, [&] { return db_->server.batchTexts().contains("exec Step 'slow' \r\n"); },
            [&] { form.close(); }, "The batch of the script \"slow\"");
        result = form.ShowModal();
        // Read right after ShowModal returns, while the slow batch is still held, so the version
        // is unchanged.
        versionAtClose = db_->version();
        QVERIFY(!form.isVisible());
        // Released only after the window has gone. The destructor at the brace then waits for the
        // rest of the run.
        closed->release();
    }
    // The window went at once; freeing it waited for the rest of the run.
    QCOMPARE(result, int(ui::mrCancel));
    // Still "1" when the window went; the run reached "3" only afterwards.
    QCOMPARE(versionAtClose, QString("1"));
    QCOMPARE(db_->version(), QString("3"));
}

// QTEST_MAIN creates the QApplication and runs every private slot of TestSetupRun.
QTEST_MAIN(TestSetupRun)
#include "tst_setuprun.moc"
