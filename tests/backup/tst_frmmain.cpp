// KVBackupRestore's main form, driven through its controls offscreen: the two actions and their dialogs,
// and backups and restores through the logon dialog and the real FreeTDS driver against the TDS test server.
#include "../support/LogonScript.h"
#include "../support/ModalDialog.h"
#include "../support/ServiceStandIn.h"

#include "../toolkit/ServerVersion.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Registry.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <ufrmLogon.h>
#include <ufrmMain.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStyleOption>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using tdstest::Column;
using tdstest::Reply;

namespace {

// The memo's opening text; a new form's memo holds only this line, and every memo check compares
// against a list that starts with it.
const QString FirstLine = "Выберите действие, затем файл или папку ...";
const QString BackupStarted = "Началось резервное копирование ...";
const QString RestoreStarted = "Началось восстановление ...";
const QString FileCaption = "Выберите файл для восстановления ...";
const QString FolderCaption = "Выберите папку ...";
const QString FolderDialogText = "Выберите папку для резервного копирования ...";
const QString RestoreWarning = "Если вы восстанавливаете базу поверх существующей, то существующая\n"
                               "база будет удалена, а вместо нее будет создана выбранная вами\n"
                               "версия базы данных Korvellan! Продолжить???";
// Matches a generated backup name such as "KVBackup-261214-101500.kvb": the prefix, two groups of
// six digits joined by "-", and the ".kvb" suffix, with nothing before or after.
const QRegularExpression GeneratedName("^KVBackup-\\d{6}-\\d{6}\\.kvb$");

// Runs `action` on the next modal window of type Dialog once it shows; a window that the action leaves open
// is closed with its close box, so that a failed check cannot hang the test. `seen` tells whether it came.
// The wait ends with the form, so that a window that never came cannot outlive the test's variables.
template <typename Dialog>
void whenModal(TfrmMain& form, std::function<void(Dialog*)> action, bool* seen = nullptr) {
    // Yields the active modal widget only when it is a visible Dialog; any other modal window, a
    // message box for instance, yields null, so the condition stays false and the wait goes on.
    const auto shown = [] {
        auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget());
        return dialog && dialog->isVisible() ? dialog : nullptr;
    };
    // The form is the context object, and the last argument names the awaited class for reports,
    // e.g. "A TfrmLogon" or "A QFileDialog".
    dialogtest::when(
        &form, [shown] { return shown() != nullptr; },
        [shown, action, seen] {
            // The dialog is looked up again when the action runs, so the action gets the same
            // window that made the condition true.
            Dialog* dialog = shown();
            if (seen)
                *seen = true;
            action(dialog);
            // A failing QVERIFY or QCOMPARE inside the action only returns from the lambda;
            // closing a dialog still showing ends its modal loop, so the click that opened it can
            // return.
            if (dialog->isVisible())
                dialog->close();
        },
        QStringLiteral("A %1").arg(QLatin1String(Dialog::staticMetaObject.className())));
}

// Splitting on '\n' gives one entry per memo line; a fresh form yields exactly {FirstLine}.
QStringList memoLines(const TfrmMain& form) {
    return form.memInfo->toPlainText().split('\n');
}

// The press lands 6 pixels in from the left edge, at half the height, instead of at the centre
// that QTest uses by default, so it falls inside the button however wide it is.
void click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

} // namespace

// Each slot builds its own TfrmMain; init and cleanup give every test a fresh TDS test server and
// a temporary folder that stands in for both registry roots, so no test sees another's logins,
// boxes or history.
class TestFrmMain : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests; the per-test state is set up in init.
    void initTestCase();
    // Runs before each test, after the settings from initTestCase are already in place.
    void init();
    // Drops the server and the temporary folder, so a test's registry files and connections end
    // with it.
    void cleanup();

    void windowFrame();
    void controls_data();
    void controls();
    void textsShownWhole();
    void tabOrder();
    void startState();
    void customMode_data();
    void customMode();

    void restoreOpensFileDialogAtOnce();
    void fileDialogAcceptsMissingFile();
    void fileDialogPathMustExist_data();
    void fileDialogPathMustExist();
    void folderRememberedAcrossActionChanges();
    void folderDialogStartsAtRootWhenFolderIsGone();
    void shortPathRefused_data();
    void shortPathRefused();

    void restoreWarningAnsweredNo();
    void logonCancelled_data();
    void logonCancelled();
    void backupFileIsNameShownAtAcceptance();
    void failingBackupShowsServerLines();
    void restoreWithItsLines();
    void exceptionShownInErrorBox();
    void closeEndsTheWindow();

private:
    // Switches the form to restore and picks `file` through the file dialog that the switch opens.
    void chooseRestoreFile(TfrmMain& form, const QString& file);
    // Fills in the logon dialog for the TDS test server and accepts it.
    void logOn(TfrmLogon* dialog);

    // Recreated in init, so its counts of connections, logins and batches start from nothing in
    // each test.
    std::unique_ptr<tdstest::TdsTestServer> server_;
    // Holds the "hkcu" and "hklm" folders that the settings point the registry at.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestFrmMain::initTestCase() {
    // With interception on, message boxes are recorded for ui::testing::shownBoxes() and answered
    // from what pushAnswer queued, instead of waiting for a user.
    ui::testing::interceptBoxes(true);
    // All tests share this address and the FreeTDS driver, so the logon dialog's connections go
    // through the real driver to the test server.
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
}

void TestFrmMain::init() {
    // Empties the recorded boxes and the queued answers, so box counts and answers belong to this
    // test only.
    ui::testing::clear();
    // A fresh server per test keeps connectionCount() at 0 until this test logs on.
    server_ = std::make_unique<tdstest::TdsTestServer>();
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // Both registry roots must exist as folders before the settings below point at them.
    QVERIFY(QDir(dir_->path()).mkpath("hkcu"));
    QVERIFY(QDir(dir_->path()).mkpath("hklm"));
    // Registry reads and writes, such as the logon history and the hive file, now go into the
    // temporary folder and vanish with it.
    settings::setValue(settings::keys::CurrentUserRegistryFolder, dir_->filePath("hkcu"));
    settings::setValue(settings::keys::LocalMachineRegistryFolder, dir_->filePath("hklm"));
}

void TestFrmMain::cleanup() {
    // The server goes first, then the folder that the registry settings point into.
    server_.reset();
    dir_.reset();
}

void TestFrmMain::chooseRestoreFile(TfrmMain& form, const QString& file) {
    // Armed before the click, because choosing restore opens the file dialog at once and the click
    // returns only after it closes.
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        // Typed into the name box: the dialog reads its folder in the background.
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(file);
        // QFileDialog declares accept() protected, so it is reached through QDialog's public slot;
        // the call still dispatches to the file dialog's own accept.
        static_cast<QDialog*>(dialog)->accept();
    });
    click(form.rbtnRestore);
    // Proves that the accepted name went into the path box unchanged.
    QCOMPARE(form.edtBackupPath->text(), file);
}

void TestFrmMain::logOn(TfrmLogon* dialog) {
    // Checking "other server" makes the dialog use the typed name, that of the test server,
    // instead of its default.
    dialog->cbxOtherServer->setChecked(true);
    dialog->cboServerName->setEditText(server_->serverName());
    QTest::keyClicks(dialog->edtPassword, "pw");
    // Clicking the logon button starts the connection; the form goes on with the backup or restore
    // only after this returns.
    QTest::mouseClick(dialog->btnLogon, Qt::LeftButton);
}

void TestFrmMain::windowFrame() {
    TfrmMain form;
    QCOMPARE(form.windowTitle(), QString("Резервное копирование/восстановление базы Korvellan"));
    // The window has a fixed size: minimum and maximum are equal, so it cannot be resized from 492
    // by 349.
    QCOMPARE(form.size(), QSize(492, 349));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QCOMPARE(form.pos(), QPoint(385, 328));
    // Only the close box is offered; minimize and maximize are checked to be absent.
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
}

void TestFrmMain::controls_data() {
    // Each row describes one control; an empty parent means the form itself.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry"); // width and height -1: the label sizes itself
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("enabled");
    // Where a control grows for its text: "" keeps its left edge, "right" its right edge, "gap" its distance
    // from butBackup.
    QTest::addColumn<QString>("keeps");
    // The first row is butClose, which also comes first in the tab order below.
    QTest::newRow("butClose") << "butClose"
                              << "" << QRect(408, 321, 75, 25) << "Выход" << true << QString("");
    QTest::newRow("RadioGroup1") << "RadioGroup1"
                                 << "" << QRect(8, 5, 473, 148) << " Выберите действие " << true
                                 << QString("");
    QTest::newRow("rbtnRestore") << "rbtnRestore"
                                 << "" << QRect(16, 44, 225, 17) << "Восстановление базы данных" << true
                                 << QString("");
    QTest::newRow("rbtnBackup") << "rbtnBackup"
                                << "" << QRect(16, 27, 225, 17) << "Резервное копирование базы данных" << true
                                << QString("");
    QTest::newRow("Panel1") << "Panel1"
                            << "" << QRect(16, 62, 457, 81) << "" << true << QString("");
    QTest::newRow("lblCaptionFile") << "lblCaptionFile"
                                    << "Panel1" << QRect(2, 2, -1, -1) << FolderCaption << true
                                    << QString("");
    QTest::newRow("edtBackupPath") << "edtBackupPath"
                                   << "Panel1" << QRect(3, 17, 422, 21) << "" << true << QString("");
    QTest::newRow("butBrowse") << "butBrowse"
                               << "Panel1" << QRect(431, 17, 21, 21) << "..." << true << QString("");
    // butBackup's right edge, 8 + 201 = 209, is what the "gap" row below measures from.
    QTest::newRow("butBackup") << "butBackup"
                               << "" << QRect(8, 320, 201, 25) << "Выполнить резервное копирование" << true
                               << QString("");
    // "gap" here means 216 − 209 = 7 pixels between butBackup and butRestore, kept even when
    // butBackup widens for its text.
    QTest::newRow("butRestore") << "butRestore"
                                << "" << QRect(216, 320, 89, 25) << "Восстановить" << false << QString("gap");
    QTest::newRow("memInfo") << "memInfo"
                             << "" << QRect(8, 192, 473, 121) << FirstLine << true << QString("");
    QTest::newRow("lblBackupFilename") << "lblBackupFilename"
                                       << "Panel1" << QRect(4, 42, -1, -1)
                                       << "Авто-генерируемое имя backup-файла ..." << true << QString("");
    // The text "*" stands for any name that matches GeneratedName, since the name changes with the
    // timer.
    QTest::newRow("edtBackupName") << "edtBackupName"
                                   << "Panel1" << QRect(3, 58, 214, 21) << "*" << false << QString("");
    // "right" keeps the right edge at 408 + 65 = 473, so a wider label grows to the left.
    QTest::newRow("editVersion") << "editVersion"
                                 << "" << QRect(408, 19, 65, 17) << "Версия 1.6" << false << QString("right");
    QTest::newRow("directoryEdit") << "directoryEdit"
                                   << "" << QRect(344, 48, 121, 21) << "" << true << QString("");
    QTest::newRow("btnCreateEmptyDB")
        << "btnCreateEmptyDB"
        << "" << QRect(8, 160, 473, 25) << "Создать пустую базу данных Korvellan на переустановленном MSDE"
        << true << QString("");
}

void TestFrmMain::controls() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QFETCH(bool, enabled);
    QFETCH(QString, keeps);
    TfrmMain form;
    auto* control = form.findChild<QWidget*>(name);
    QVERIFY(control);
    // The form has no object name, so direct children are expected to report an empty parent name;
    // the next check makes sure the parent really is the form and not some other nameless widget.
    QCOMPARE(control->parentWidget()->objectName(), parent.isEmpty() ? QString() : parent);
    if (parent.isEmpty())
        QCOMPARE(control->parentWidget(), static_cast<QWidget*>(&form));
    // The top edge is always exact; only the left edge may move, as the row's "keeps" says.
    QCOMPARE(control->y(), geometry.y());
    if (keeps == "right")
        QCOMPARE(control->x() + control->width(), geometry.x() + geometry.width());
    else if (keeps == "gap")
        QCOMPARE(control->x() - (form.butBackup->x() + form.butBackup->width()), 7);
    else
        QCOMPARE(control->x(), geometry.x());
    // Rows with width -1 are labels that size themselves, so neither width nor height is checked
    // for them.
    if (geometry.width() > 0) {
        // Wider only where the platform's font needs the room for the text.
        QVERIFY2(control->width() >= geometry.width(), qPrintable(QString::number(control->width())));
        // A control may widen only up to its own size hint, plus one pixel of slack, so nothing
        // grows beyond what its text needs.
        if (control->width() > geometry.width())
            QVERIFY2(control->width() <= control->sizeHint().width() + 1,
                     qPrintable(QString::number(control->width())));
        QCOMPARE(control->height(), geometry.height());
    }
    // The text is read by the kind of widget; a plain frame such as Panel1 matches none of them
    // and leaves "" to compare against.
    QString shown;
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        shown = button->text();
    else if (auto* box = qobject_cast<QGroupBox*>(control))
        shown = box->title();
    else if (auto* label = qobject_cast<QLabel*>(control))
        shown = label->text();
    else if (auto* edit = qobject_cast<QLineEdit*>(control))
        shown = edit->text();
    else if (auto* memo = qobject_cast<QPlainTextEdit*>(control))
        shown = memo->toPlainText();
    // For the name box, any name in the generated pattern passes.
    if (text == "*")
        QVERIFY2(GeneratedName.match(shown).hasMatch(), qPrintable(shown));
    else
        QCOMPARE(shown, text);
    // Both butRestore and edtBackupName start disabled, and editVersion is disabled too.
    QCOMPARE(control->isEnabled(), enabled);
}

void TestFrmMain::textsShownWhole() {
    // The form is shown so that style metrics and font sizes are those of a real, exposed window.
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Only the form's and Panel1's direct children are checked; widgets inside them, such as a
    // line edit's own parts, are skipped.
    const QList<QWidget*> controls = form.findChildren<QWidget*>(Qt::FindDirectChildrenOnly) +
                                     form.Panel1->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* control : controls) {
        if (control->isHidden())
            continue;
        // Controls of other kinds keep needed at 0, so they face only the check that they fit
        // inside their parent.
        int needed = 0;
        if (auto* label = qobject_cast<QLabel*>(control))
            needed = label->sizeHint().width();
        else if (qobject_cast<QRadioButton*>(control))
            needed = control->sizeHint().width();
        int room = control->width();
        if (auto* button = qobject_cast<QPushButton*>(control)) {
            QStyleOptionButton option;
            option.initFrom(button);
            // For a push button the room is the style's contents area, excluding bevel and
            // margins, and the need is the advance width of its text.
            room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
            needed = button->fontMetrics().horizontalAdvance(button->text());
        } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            // A line edit keeps 2 pixels either side of its text.
            QStyleOptionFrame option;
            option.initFrom(edit);
            option.lineWidth =
                edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
            // Subtracting 4 takes off the 2-pixel margin on each side.
            room = edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit).width() - 4;
            needed = edit->fontMetrics().horizontalAdvance(edit->text());
        }
        QVERIFY2(room >= needed,
                 qPrintable(QString("%1: %2 < %3").arg(control->objectName()).arg(room).arg(needed)));
        // Every visible control must lie fully inside its parent's rectangle.
        QVERIFY2(control->parentWidget()->rect().contains(control->geometry()),
                 qPrintable(control->objectName()));
    }
    // Nothing overlaps but what lies over the frame on purpose.
    for (QWidget* parent : {static_cast<QWidget*>(&form), static_cast<QWidget*>(form.Panel1)}) {
        QList<QWidget*> siblings;
        for (QWidget* control : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!control->isHidden() && !control->isWindow() && control != form.RadioGroup1)
                siblings << control;
        for (int i = 0; i < siblings.size(); ++i)
            for (int j = i + 1; j < siblings.size(); ++j)
                QVERIFY2(!siblings[i]->geometry().intersects(siblings[j]->geometry()),
                         qPrintable(siblings[i]->objectName() + " and " + siblings[j]->objectName()));
    }
    // The frame holds what lies over it, below its title.
    const QRect frameInside = form.RadioGroup1->contentsRect().translated(form.RadioGroup1->pos());
    for (QWidget* control : {static_cast<QWidget*>(form.rbtnBackup), static_cast<QWidget*>(form.rbtnRestore),
                             static_cast<QWidget*>(form.Panel1), static_cast<QWidget*>(form.editVersion)})
        QVERIFY2(form.RadioGroup1->geometry().contains(control->geometry()),
                 qPrintable(control->objectName()));
    // The first radio button starts at or below the top of the contents area, so the frame's title
    // is not covered.
    QVERIFY(frameInside.top() <= form.rbtnBackup->y());
}

void TestFrmMain::tabOrder() {
    TfrmMain form;
    QList<QWidget*> chain;
    // The focus chain is circular, so starting at butClose and walking until it comes back visits
    // every widget once.
    QWidget* widget = form.butClose;
    do {
        // Widgets that take no tab focus, like the labels and Panel1, are in the chain but not in
        // the tab order.
        if (widget->focusPolicy() & Qt::TabFocus)
            chain << widget;
        widget = widget->nextInFocusChain();
    } while (widget != form.butClose);
    // directoryEdit is in the order even though it is hidden, because only the focus policy is
    // tested.
    QList<QWidget*> expected{form.butClose,  form.rbtnRestore,   form.rbtnBackup,    form.edtBackupPath,
                             form.butBrowse, form.edtBackupName, form.butBackup,     form.butRestore,
                             form.memInfo,   form.editVersion,   form.directoryEdit, form.btnCreateEmptyDB};
    QCOMPARE(chain, expected);
}

void TestFrmMain::startState() {
    TfrmMain form;
    QVERIFY(form.rbtnBackup->isChecked());
    QVERIFY(!form.rbtnRestore->isChecked());
    QVERIFY(form.butBackup->isEnabled());
    QVERIFY(!form.butRestore->isEnabled());
    QVERIFY(form.edtBackupPath->text().isEmpty());
    QVERIFY(GeneratedName.match(form.edtBackupName->text()).hasMatch());
    QCOMPARE(memoLines(form), QStringList{FirstLine});
    QVERIFY(form.memInfo->isReadOnly());
    // The scroll bar is always present, so the memo's text width does not change as lines are
    // added.
    QCOMPARE(form.memInfo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    // The timer that keeps edtBackupName current runs from the start, ticking every 1000 ms.
    QVERIFY(form.tmrName->isActive());
    QCOMPARE(form.tmrName->interval(), 1000);
    QVERIFY(form.lblBackupFilename->isEnabled());
    // In backup mode the disabled name box keeps the normal Base colour; in restore mode it turns
    // Midlight, as restoreOpensFileDialogAtOnce checks.
    QCOMPARE(form.edtBackupName->palette().color(QPalette::Disabled, QPalette::Base),
             QApplication::palette().color(QPalette::Active, QPalette::Base));
    QVERIFY(!form.editVersion->hasFrame());
    // directoryEdit is hidden and empty, yet it still takes part in the tab order.
    QVERIFY(form.directoryEdit->isHidden());
    QVERIFY(form.directoryEdit->text().isEmpty());
    QVERIFY(form.btnCreateEmptyDB->isEnabled());
    QVERIFY(form.butBrowse->isEnabled());
    QVERIFY(form.butClose->isEnabled());

    // The name follows the clock while backup is selected.
    const QString first = form.edtBackupName->text();
    // Up to 10 s is allowed for a timer tick to change the name.
    QTRY_VERIFY_WITH_TIMEOUT(form.edtBackupName->text() != first, 10000);
    QVERIFY(GeneratedName.match(form.edtBackupName->text()).hasMatch());
}

void TestFrmMain::customMode_data() {
    QTest::addColumn<bool>("custom");
    QTest::newRow("as created") << false;
    QTest::newRow("custom mode") << true;
}

// What the mode changes: the empty-database button asks for a server and a logon in custom mode, and prepares
// "(LOCAL)" through its service otherwise (here a stand-in whose start fails).
void TestFrmMain::customMode() {
    QFETCH(bool, custom);
    servicetest::ServiceStandIn service;
    service.setFails("start");
    TfrmMain form;
    if (custom)
        form.SetCustomMode(true);
    // Built before the click so that it counts the logon dialog if the custom path shows it.
    const logontest::LogonScript logon({});
    // click() is used because the form is never shown here.
    form.btnCreateEmptyDB->click();
    QCOMPARE(logon.showings(), custom ? 1 : 0);
    QCOMPARE(service.trace().contains("start"), !custom);
    // Both paths end on the same memo line, one failing at logon and the other at starting the
    // service.
    QCOMPARE(memoLines(form).last(), QString("Невозможно запустить или настроить SQL-сервер!"));
}

void TestFrmMain::restoreOpensFileDialogAtOnce() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The handler only records what it sees; the checks run after the click, since a failing check
    // inside the lambda would return only from the lambda.
    bool seen = false;
    QString title;
    QStringList filters;
    QString shownFilter;
    // native and mode start at the opposite of what is expected, so a handler that never ran fails
    // the checks.
    bool native = true;
    QFileDialog::FileMode mode = QFileDialog::Directory;
    whenModal<QFileDialog>(
        form,
        [&](QFileDialog* dialog) {
            title = dialog->windowTitle();
            filters = dialog->nameFilters();
            // "fileTypeCombo" is the non-native dialog's filter box; finding it also confirms that
            // the built-in Qt dialog is in use.
            auto* types = dialog->findChild<QComboBox*>("fileTypeCombo");
            QVERIFY(types);
            shownFilter = types->currentText();
            native = !dialog->testOption(QFileDialog::DontUseNativeDialog);
            mode = dialog->fileMode();
            // Rejecting leaves the path box empty, which the checks below confirm.
            dialog->reject();
        },
        &seen);
    click(form.rbtnRestore);
    QVERIFY(seen);
    QCOMPARE(title, FileCaption);
    QCOMPARE(shownFilter, QString("Korvellan Backups  (*.kvb)"));
    QCOMPARE(filters.size(), 1);
    QVERIFY(filters[0].endsWith("(*.kvb)"));
    QVERIFY(!native);
    QCOMPARE(mode, QFileDialog::AnyFile);

    QVERIFY(form.rbtnRestore->isChecked());
    QVERIFY(!form.rbtnBackup->isChecked());
    QVERIFY(form.edtBackupPath->text().isEmpty());
    // Restore mode empties the name box and stops its timer, so the name stays put while
    // restoring.
    QVERIFY(form.edtBackupName->text().isEmpty());
    QVERIFY(!form.tmrName->isActive());
    QVERIFY(!form.butBackup->isEnabled());
    QVERIFY(form.butRestore->isEnabled());
    QCOMPARE(form.lblCaptionFile->text(), FileCaption);
    QVERIFY(!form.lblBackupFilename->isEnabled());
    // Restore mode greys the disabled name box with Midlight instead of Base.
    QCOMPARE(form.edtBackupName->palette().color(QPalette::Disabled, QPalette::Base),
             QApplication::palette().color(QPalette::Active, QPalette::Midlight));
    QVERIFY(form.btnCreateEmptyDB->isEnabled());
    QCOMPARE(memoLines(form), QStringList{FirstLine});

    // "..." opens the file dialog again, and Cancel leaves the path box as it was.
    form.edtBackupPath->setText("kept");
    seen = false;
    whenModal<QFileDialog>(
        form, [](QFileDialog* dialog) { dialog->reject(); }, &seen);
    click(form.butBrowse);
    QVERIFY(seen);
    QCOMPARE(form.edtBackupPath->text(), QString("kept"));

    // Back to backup: the path box cleared, a fresh name, the timer running.
    click(form.rbtnBackup);
    QVERIFY(form.edtBackupPath->text().isEmpty());
    QVERIFY(GeneratedName.match(form.edtBackupName->text()).hasMatch());
    QVERIFY(form.tmrName->isActive());
    QVERIFY(form.butBackup->isEnabled());
    QVERIFY(!form.butRestore->isEnabled());
    QCOMPARE(form.lblCaptionFile->text(), FolderCaption);
    QVERIFY(form.lblBackupFilename->isEnabled());
    QCOMPARE(form.edtBackupName->palette().color(QPalette::Disabled, QPalette::Base),
             QApplication::palette().color(QPalette::Active, QPalette::Base));
    // Going back to backup leaves openDialog's caption as it was, so the file dialog object keeps
    // its setup between uses.
    QCOMPARE(form.openDialog->windowTitle(), FileCaption);
}

void TestFrmMain::fileDialogAcceptsMissingFile() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // The name has a space and no file behind it; the dialog in AnyFile mode still takes it, since
    // its folder exists.
    const QString missing = dir_->filePath("not there.kvb");
    QVERIFY(!QFile::exists(missing));
    chooseRestoreFile(form, missing);
}

void TestFrmMain::fileDialogPathMustExist_data() {
    // Rows are joined to the temporary folder, e.g. "hkcu/KVBackup-261214-101500.kvb" names a
    // missing file in an existing folder.
    QTest::addColumn<QString>("typed"); // in the test's folder, which holds the file "file.kvb"
    QTest::addColumn<bool>("refused");
    QTest::newRow("folder missing") << "no such folder/KVBackup-261214-101500.kvb" << true;
    QTest::newRow("a file where the folder should be") << "file.kvb/KVBackup-261214-101500.kvb" << true;
    QTest::newRow("missing file in an existing folder") << "hkcu/KVBackup-261214-101500.kvb" << false;
    QTest::newRow("existing file") << "file.kvb" << false;
}

// The name typed in the restore's file dialog and entered: a file in a folder that does not exist is refused
// by the dialog itself, which stays open, so the path box keeps its text; any other file is taken.
void TestFrmMain::fileDialogPathMustExist() {
    QFETCH(QString, typed);
    QFETCH(bool, refused);
    // An empty "file.kvb" is created so that one row finds the file and another finds a file where
    // a folder should be.
    QFile file(dir_->filePath("file.kvb"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString path = dir_->filePath(typed);
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    QFileDialog* shown = nullptr;
    bool stayedOpen = false;
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        shown = dialog;
        auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
        QVERIFY(name);
        name->setText(path);
        // Return lets the dialog check the typed name itself; on a refusal it stays open, which is
        // read at once, before whenModal closes it.
        QTest::keyClick(name, Qt::Key_Return);
        stayedOpen = dialog->isVisible();
    });
    click(form.rbtnRestore);
    QVERIFY(shown);
    QCOMPARE(stayedOpen, refused);
    // A refusal adds one recorded box; an accepted name adds none.
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    if (!refused) {
        QCOMPARE(form.edtBackupPath->text(), path);
        QVERIFY(boxes.isEmpty());
        return;
    }
    // Whenever the dialog refuses, whenModal closes it, which counts as Cancel, so the path box
    // stays empty.
    QCOMPARE(form.edtBackupPath->text(), QString());
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, path + "\nПуть не существует.\nПроверьте правильность пути.");
    QCOMPARE(boxes[0].caption, FileCaption);
    QCOMPARE(boxes[0].icon, ui::Icon::Warning);
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    // The warning belongs to the file dialog, not to the form.
    QCOMPARE(boxes[0].owner, static_cast<QObject*>(shown));
}

void TestFrmMain::folderRememberedAcrossActionChanges() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));

    // Before any choice: the dialog starts at the root, and Cancel leaves the path box empty.
    form.edtBackupPath->setText("typed");
    QString title;
    QString start;
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        title = dialog->windowTitle();
        start = dialog->directory().absolutePath();
        // The folder dialog is Qt's own and picks folders only.
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
        dialog->reject();
    });
    click(form.butBrowse);
    QCOMPARE(title, FolderDialogText);
    // With no folder remembered yet, the dialog starts at the root.
    QCOMPARE(start, QString("/"));
    QCOMPARE(form.edtBackupPath->text(), QString());

    const QString folder = dir_->filePath("hkcu");
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        // In Directory mode, accepting with the directory set chooses that folder.
        dialog->setDirectory(folder);
        static_cast<QDialog*>(dialog)->accept();
    });
    click(form.butBrowse);
    QCOMPARE(form.edtBackupPath->text(), folder);

    // Switching to restore opens the file dialog, which is rejected; switching back then empties
    // the path box.
    whenModal<QFileDialog>(form, [](QFileDialog* dialog) { dialog->reject(); });
    click(form.rbtnRestore);
    click(form.rbtnBackup);
    QCOMPARE(form.edtBackupPath->text(), QString());

    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        start = dialog->directory().absolutePath();
        dialog->reject();
    });
    click(form.butBrowse);
    // The dialog opens at the folder chosen last, and Cancel copies that folder back into the path
    // box.
    QCOMPARE(start, folder);
    QCOMPARE(form.edtBackupPath->text(), folder);
}

void TestFrmMain::folderDialogStartsAtRootWhenFolderIsGone() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString folder = dir_->filePath("gone");
    // The folder must exist when it is chosen, so that the dialog takes it, and is removed
    // afterwards.
    QVERIFY(QDir().mkpath(folder));
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        dialog->setDirectory(folder);
        static_cast<QDialog*>(dialog)->accept();
    });
    click(form.butBrowse);
    QCOMPARE(form.edtBackupPath->text(), folder);
    QVERIFY(QDir(folder).removeRecursively());

    QString start;
    whenModal<QFileDialog>(form, [&](QFileDialog* dialog) {
        start = dialog->directory().absolutePath();
        dialog->reject();
    });
    click(form.butBrowse);
    // A folder that no longer exists makes the dialog start at the root instead.
    QCOMPARE(start, QString("/"));
    // Cancel copies the folder chosen last, gone or not.
    QCOMPARE(form.edtBackupPath->text(), folder);
}

void TestFrmMain::shortPathRefused_data() {
    QTest::addColumn<bool>("restore");
    QTest::addColumn<QString>("path");
    // The rows set the border between "C:", which is refused, and "C:/", which is accepted; an
    // empty path is refused too.
    QTest::addColumn<QString>("line"); // "" when the path is accepted
    QTest::newRow("backup C:") << false << "C:"
                               << "Вы забыли выбрать папку!";
    QTest::newRow("backup empty") << false << ""
                                  << "Вы забыли выбрать папку!";
    QTest::newRow("backup C:/") << false << "C:/"
                                << "";
    QTest::newRow("restore C:") << true << "C:"
                                << "Вы забыли выбрать файл!";
    QTest::newRow("restore C:/") << true << "C:/"
                                 << "";
}

void TestFrmMain::shortPathRefused() {
    QFETCH(bool, restore);
    QFETCH(QString, path);
    QFETCH(QString, line);
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // In restore mode the switch comes first, since it opens the file dialog and the path is typed
    // after it.
    if (restore) {
        whenModal<QFileDialog>(form, [](QFileDialog* dialog) { dialog->reject(); });
        click(form.rbtnRestore);
    }
    form.edtBackupPath->setText(path);
    // An accepted path goes on to the warning (answered No) or to the logon dialog (cancelled).
    ui::testing::pushAnswer(ui::mrNo);
    bool logonShown = false;
    // If the logon dialog shows, its close box dismisses it, which counts as a cancelled logon.
    whenModal<TfrmLogon>(
        form, [](TfrmLogon* dialog) { dialog->close(); }, &logonShown);
    click(restore ? form.butRestore : form.butBackup);

    if (line.isEmpty()) {
        QCOMPARE(memoLines(form), QStringList{FirstLine});
        // An accepted restore path stops at the warning, answered No, so it shows one box and no
        // logon; an accepted backup path goes on to the logon dialog.
        if (restore)
            QCOMPARE(ui::testing::shownBoxes().size(), 1);
        else
            QVERIFY(logonShown);
    } else {
        QCOMPARE(memoLines(form), (QStringList{FirstLine, line}));
        QVERIFY(ui::testing::shownBoxes().isEmpty());
        // Gives a logon dialog that came late a chance to show before the test checks that none
        // did.
        QTest::qWait(50);
        QVERIFY(!logonShown);
    }
    // No row ever reaches the server, whether the path was refused, the warning answered No or the
    // logon cancelled.
    QCOMPARE(server_->connectionCount(), 0);
}

void TestFrmMain::restoreWarningAnsweredNo() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    chooseRestoreFile(form, dir_->filePath("old.kvb"));
    // No to the warning must stop the restore before the logon dialog.
    ui::testing::pushAnswer(ui::mrNo);
    bool logonShown = false;
    whenModal<TfrmLogon>(
        form, [](TfrmLogon* dialog) { dialog->close(); }, &logonShown);
    click(form.butRestore);
    // A short wait so that a logon dialog shown late would still be counted.
    QTest::qWait(50);

    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, RestoreWarning);
    QCOMPARE(boxes[0].caption, QString("Внимание!"));
    QCOMPARE(boxes[0].icon, ui::Icon::Warning);
    QCOMPARE(boxes[0].buttons, ui::Buttons::YesNo);
    // The warning belongs to the form, whereas a path warning belongs to the file dialog.
    QCOMPARE(boxes[0].owner, static_cast<QObject*>(&form));
    QVERIFY(!logonShown);
    QCOMPARE(memoLines(form), QStringList{FirstLine});
    // Stopping at the warning leaves butRestore enabled and the memo as it was.
    QVERIFY(form.butRestore->isEnabled());
}

void TestFrmMain::logonCancelled_data() {
    QTest::addColumn<bool>("restore");
    QTest::addColumn<bool>("closeBox");
    QTest::newRow("backup, Отмена") << false << false;
    QTest::newRow("backup, close box") << false << true;
    QTest::newRow("restore, Отмена") << true << false;
}

void TestFrmMain::logonCancelled() {
    QFETCH(bool, restore);
    QFETCH(bool, closeBox);
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (restore)
        chooseRestoreFile(form, dir_->filePath("old.kvb"));
    else
        form.edtBackupPath->setText(dir_->path());

    bool seen = false;
    QString login;
    bool windowsOffered = false;
    whenModal<TfrmLogon>(
        form,
        [&](TfrmLogon* dialog) {
            login = dialog->cboUserName->currentText();
            // Windows authentication is offered only for a restore, as the comparison with
            // `restore` below shows.
            windowsOffered = !dialog->cbxWinAuthentication->isHidden();
            // The dialog opens on the default server, with "other server" unchecked.
            QVERIFY(!dialog->cbxOtherServer->isChecked());
            if (closeBox)
                dialog->close();
            else
                QTest::mouseClick(dialog->btnCancel, Qt::LeftButton);
        },
        &seen);
    click(restore ? form.butRestore : form.butBackup);
    QVERIFY(seen);
    // The dialog proposes the login "manager".
    QCOMPARE(login, QString("manager"));
    QCOMPARE(windowsOffered, restore);
    QCOMPARE(memoLines(form), QStringList{FirstLine});
    // Cancelling the logon leaves the action's button enabled and writes nothing to the memo.
    QVERIFY((restore ? form.butRestore : form.butBackup)->isEnabled());
    // The dialog was released with the handler's other objects.
    QVERIFY(form.findChildren<TfrmLogon*>().isEmpty());
    QCOMPARE(server_->connectionCount(), 0);
}

void TestFrmMain::backupFileIsNameShownAtAcceptance() {
    bool enabledDuringCall = true;
    QStringList memoDuringCall;
    TfrmMain form;
    // The rule's callback runs while the form is blocked in the backup call, so what it reads is
    // the state during the call.
    server_->addRule("BACKUP .*", [&](const tdstest::Batch&) {
        // The window waits for this answer, so its controls hold still while they are read.
        enabledDuringCall = form.butBackup->isEnabled();
        memoDuringCall = memoLines(form);
        // An OK reply that carries the 3211 info message, much like a backup's progress output.
        return Reply::ok().withInfo(3211, "100 percent processed.");
    });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A folder in Windows form is joined with exactly one "\", also when it ends in one.
    form.edtBackupPath->setText("C:\\");
    // The name at the click is kept to prove that the backup uses a later one.
    const QString nameAtClick = form.edtBackupName->text();

    QString nameAtAcceptance;
    whenModal<TfrmLogon>(form, [&](TfrmLogon* dialog) {
        // The timer goes on while the dialog is open.
        QTRY_VERIFY_WITH_TIMEOUT(form.edtBackupName->text() != nameAtClick, 10000);
        nameAtAcceptance = form.edtBackupName->text();
        logOn(dialog);
    });
    click(form.butBackup);
    QVERIFY(nameAtAcceptance != nameAtClick);

    QCOMPARE(server_->logins().size(), 1);
    QCOMPARE(server_->logins().last().user, QString("manager"));
    // A backup logs on to the Korvellan database directly; the restore test expects an empty
    // database instead.
    QCOMPARE(server_->logins().last().database, QString("Korvellan"));
    // The same path is expected in the BACKUP batch and in the success line of the memo.
    const QString file = "C:\\\\" + nameAtAcceptance;
    QCOMPARE(server_->batchTexts().last(),
             "BACKUP DATABASE [Korvellan] TO DISK = N'" + file +
                 "' WITH  INIT, NOUNLOAD, NAME=N'Korvellan backup', NOSKIP, STATS=10, NOFORMAT");
    // butBackup is disabled while the call runs and enabled again afterwards.
    QVERIFY(!enabledDuringCall);
    // "Backup started" is written before the batch is sent.
    QCOMPARE(memoDuringCall, (QStringList{FirstLine, BackupStarted}));
    QCOMPARE(memoLines(form), (QStringList{FirstLine, BackupStarted,
                                           "Резервное копирование в " + file + " выполнено успешно!"}));
    QVERIFY(form.butBackup->isEnabled());
    QVERIFY(form.findChildren<TfrmLogon*>().isEmpty());
    // The logon went into the history.
    registry::Registry registry;
    QVERIFY(registry.openKeyReadOnly("\\Software\\Korvellan3"));
    // The logon is saved as Logon_server1 in the temporary hkcu folder, holding the test server's
    // name.
    QCOMPARE(registry.readString("Logon_server1"), server_->serverName());
}

void TestFrmMain::failingBackupShowsServerLines() {
    // Two error messages in one reply; the memo is expected to show a heading line and then each
    // server message on its own line, in order.
    server_->addRule("BACKUP .*", Reply::error(3201, "Cannot open backup device 'C:/x'.")
                                      .withError(3013, "BACKUP DATABASE is terminating abnormally."));
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // A folder of a SQL Server on Linux is joined with "/".
    form.edtBackupPath->setText("/srv/backups");
    whenModal<TfrmLogon>(form, [&](TfrmLogon* dialog) { logOn(dialog); });
    click(form.butBackup);
    QCOMPARE(memoLines(form), (QStringList{FirstLine, BackupStarted, "Ошибка резервного копирования базы: ",
                                           "Cannot open backup device 'C:/x'.",
                                           "BACKUP DATABASE is terminating abnormally."}));
    QVERIFY(form.butBackup->isEnabled());
    // With the folder "/srv/backups" the path is joined with "/", giving
    // ".../srv/backups/KVBackup-...".
    QVERIFY(server_->batchTexts().last().startsWith(
        "BACKUP DATABASE [Korvellan] TO DISK = N'/srv/backups/KVBackup-"));

    // A second backup appends below the first.
    server_->clearRules();
    whenModal<TfrmLogon>(form, [&](TfrmLogon* dialog) { logOn(dialog); });
    click(form.butBackup);
    const QStringList lines = memoLines(form);
    // The first run left 5 lines; the second adds BackupStarted and the success line, making 7.
    QCOMPARE(lines.size(), 7);
    QCOMPARE(lines[5], BackupStarted);
    QVERIFY(lines[6].startsWith("Резервное копирование в /srv/backups/KVBackup-"));
}

void TestFrmMain::restoreWithItsLines() {
    // The default instance, with its data root.
    {
        // The LocalMachine hive is a registry-export text file under the temporary hklm folder,
        // written before the form reads it.
        QFile hive(registry::hiveFilePath(registry::RootKey::LocalMachine));
        QVERIFY(hive.open(QIODevice::WriteOnly));
        hive.write(
            "Windows Registry Editor Version 5.00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Microsoft SQL Server]\r\n"
            "\"InstalledInstances\"=hex(7):4d,00,53,00,53,00,51,00,4c,00,53,00,45,00,52,00,56,00,45,00,"
            "52,00,00,00,00,00\r\n\r\n"
            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\MSSQLServer\\Setup]\r\n"
            "\"SQLDataRoot\"=\"E:\\\\SQL\"\r\n");
        hive.close();
        hive.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    // escape() makes the version query match as literal text, case-sensitive.
    server_->addRule(QRegularExpression::escape(VersionQuery), versionReply("9.00.5000.00"),
                     Qt::CaseSensitive);
    // The "Report" call lists one user, alice; the "Auto_Fix" call for her fails, and the memo
    // lists her under the empty-password warning.
    server_->addRule("exec Korvellan\\.dbo\\.sp_change_users_login \"Report\"",
                     Reply::rows({{"UserName", Column::NVarChar}, {"UserSID", Column::VarBinary}},
                                 {{"alice", QByteArray(16, '\x2a')}}));
    server_->addRule("exec Korvellan\\.dbo\\.sp_change_users_login \"Auto_Fix\", .*",
                     Reply::error(15291, "Terminating this procedure. The Login name 'alice' is absent or "
                                         "invalid."));
    // Echoes the name being asked about as a found row: section('\'', 1, 1) takes the text between
    // the first two quotes, e.g. "vq_service".
    server_->addRule("SELECT name FROM syslogins WHERE name = '(kvbackupoperator|vq_service)'",
                     [](const tdstest::Batch& batch) {
                         return Reply::rows({{"name", Column::NVarChar}}, {{batch.text.section('\'', 1, 1)}});
                     });
    // The Users query returns no rows.
    server_->addRule("select \\* from Korvellan\\.dbo\\.Users .*",
                     Reply::rows({{"Name", Column::NVarChar}, {"id", Column::Int}}, {}));

    bool enabledDuringCall = true;
    TfrmMain form;
    // Added after the form exists because the callback reads the form's button during the call.
    server_->addRule("RESTORE .*", [&](const tdstest::Batch&) {
        enabledDuringCall = form.butRestore->isEnabled();
        return Reply::ok();
    });
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QString file = dir_->filePath("old.kvb");
    chooseRestoreFile(form, file);
    whenModal<TfrmLogon>(form, [&](TfrmLogon* dialog) { logOn(dialog); });
    click(form.butRestore);

    // The only box is the overwrite warning.
    QCOMPARE(ui::testing::shownBoxes().size(), 1); // the warning, answered Yes
    // A restore logs on with no database, since Korvellan itself is being replaced.
    QCOMPARE(server_->logins().last().database, QString());
    // Both files move to "E:\SQL\Data", built from the data root in the hive.
    QVERIFY(
        server_->batchTexts().contains("RESTORE DATABASE [Korvellan] FROM DISK = N'" + file +
                                       "' WITH REPLACE, MOVE 'Korvellan' TO N'E:\\SQL\\Data\\Korvellan.mdf', "
                                       "MOVE 'Korvellan_log' TO N'E:\\SQL\\Data\\Korvellan_log.ldf'"));
    // butRestore is disabled while RESTORE runs and enabled again afterwards.
    QVERIFY(!enabledDuringCall);
    QCOMPARE(memoLines(form),
             (QStringList{FirstLine, RestoreStarted,
                          "Внимание! Для следующих пользователей были установлены пустые пароли:",
                          "  1) alice", "Восстановление базы данных из " + file + " выполнено успешно!"}));
    QVERIFY(form.butRestore->isEnabled());
    QVERIFY(form.findChildren<TfrmLogon*>().isEmpty());
}

void TestFrmMain::exceptionShownInErrorBox() {
    // A history value of another type makes the logon dialog's creation throw.
    {
        registry::Registry registry;
        // Opened for writing, creating the key, under the same path where the logon history is
        // read.
        QVERIFY(registry.openKey("\\Software\\Korvellan3", true));
        registry.writeInteger("Logon_user1", 7);
    }
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // "C:/" passes the path check, so the click goes on to creating the logon dialog.
    form.edtBackupPath->setText("C:/");
    // No dialog handler is armed, since the logon dialog should never show.
    click(form.butBackup);

    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QVERIFY(!boxes[0].text.isEmpty());
    // The failure is reported once in an error box owned by the form, with OK only.
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    QCOMPARE(boxes[0].owner, static_cast<QObject*>(&form));
    // The memo and the button are left as before the click, and the window stays open.
    QCOMPARE(memoLines(form), QStringList{FirstLine});
    QVERIFY(form.butBackup->isEnabled());
    QVERIFY(form.isVisible());
}

void TestFrmMain::closeEndsTheWindow() {
    TfrmMain form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Closing asks nothing, since no box is recorded.
    click(form.butClose);
    QVERIFY(!form.isVisible());
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// QTEST_MAIN creates the QApplication and runs the slots in order; the moc include is needed
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestFrmMain)
#include "tst_frmmain.moc"
