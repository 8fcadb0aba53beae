#include "ufrmMain.h"

#include <Application.h>
#include <Connection.h>
#include <MessageBox.h>
#include <uCommon.h>
#include <uFormTools.h>
#include <uSQLTools.h>
#include <ufrmLogon.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QStyle>
#include <QTimer>

#include <exception>

namespace {

const QString ChooseFolderCaption = QStringLiteral("Выберите папку ...");
const QString ChooseFileCaption = QStringLiteral("Выберите файл для восстановления ...");
const QString BackupFilter = QStringLiteral("Korvellan Backups  (*.kvb)");
const QString FolderDialogText = QStringLiteral("Выберите папку для резервного копирования ...");
const QString RestoreWarning =
    QStringLiteral("Если вы восстанавливаете базу поверх существующей, то существующая\n"
                   "база будет удалена, а вместо нее будет создана выбранная вами\n"
                   "версия базы данных Korvellan! Продолжить???");

// A path of two characters or fewer ("C:") cannot name a backup folder or file.
constexpr int ShortestPath = 3;

// Shows a box in the given system colour, whether it is enabled or not.
void SetBoxColour(QWidget* Box, QPalette::ColorRole Role) {
    QPalette palette = Box->palette();
    const QColor colour = QApplication::palette().color(QPalette::Active, Role);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, colour);
    Box->setPalette(palette);
}

// The platform's font may need more room for a text than its control was designed with: the control then
// grows rather than cut its text. The button and the edit tell how much they grew, so that their neighbours
// can make room.
int FitToText(QPushButton* Button) {
    const QStyle* style = Button->style();
    // The room that the style lays around a button's text.
    const int needed = Button->fontMetrics().horizontalAdvance(Button->text()) +
                       style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, Button) +
                       2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, Button);
    if (needed <= Button->width())
        return 0;
    const int grown = qMax(needed, Button->sizeHint().width()) - Button->width();
    Button->resize(Button->width() + grown, Button->height());
    return grown;
}

void FitToText(QRadioButton* Button) {
    Button->resize(qMax(Button->width(), Button->sizeHint().width()), Button->height());
}

// A line edit keeps a margin of 2 pixels on either side of its text.
int FitToText(QLineEdit* Edit) {
    const int needed = Edit->fontMetrics().horizontalAdvance(Edit->text()) + 4 +
                       (Edit->hasFrame() ? 2 * Edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0);
    const int grown = qMax(0, needed - Edit->width());
    Edit->resize(Edit->width() + grown, Edit->height());
    return grown;
}

// The restore's open dialog: the backup file need not exist, but the folder it is in must ("path must
// exist"), so that a mistyped folder is refused while the user is still choosing, not by the server after the
// warning and the logon.
class TOpenDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const QStringList files = selectedFiles();
        if (!files.isEmpty()) {
            const QFileInfo file(files.first());
            if (!file.isDir() && !QFileInfo(file.absolutePath()).isDir()) {
                ui::messageBox(file.absoluteFilePath() +
                                   QStringLiteral("\nПуть не существует.\nПроверьте правильность пути."),
                               windowTitle(), ui::Icon::Warning, ui::Buttons::Ok, this);
                return;
            }
        }
        QFileDialog::accept();
    }
};

} // namespace

TDirectoryEdit::TDirectoryEdit(QWidget* parent) : QLineEdit(parent) {}

void TDirectoryEdit::DoClick() {
    QString start = text();
    if (start.isEmpty() || !QDir(start).exists())
        start = QStringLiteral("/");
    // Qt's own dialog, so that it behaves alike on every desktop and shows the prompt as its title.
    QFileDialog dialog(window(), DialogText, start);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        setText(dialog.selectedFiles().first());
}

TfrmMain::TfrmMain(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint) {
    UseDialogFont(this);
    setWindowTitle(QStringLiteral("Резервное копирование/восстановление базы Korvellan"));
    setFixedSize(492, 349);
    move(385, 328);
    // The program's one window: the dialogs that the server configuration shows without an owner stand over
    // it.
    ui::setMainForm(this);

    butClose = new QPushButton(QStringLiteral("Выход"), this);
    butClose->setObjectName(QStringLiteral("butClose"));
    butClose->setGeometry(408, 321, 75, 25);

    RadioGroup1 = new QGroupBox(QStringLiteral(" Выберите действие "), this);
    RadioGroup1->setObjectName(QStringLiteral("RadioGroup1"));
    RadioGroup1->setGeometry(8, 5, 473, 148);

    // The radio buttons lie on the form over the frame: the form is their parent, so they exclude each other.
    rbtnRestore = new QRadioButton(QStringLiteral("Восстановление базы данных"), this);
    rbtnRestore->setObjectName(QStringLiteral("rbtnRestore"));
    rbtnRestore->setGeometry(16, 44, 225, 17);

    rbtnBackup = new QRadioButton(QStringLiteral("Резервное копирование базы данных"), this);
    rbtnBackup->setObjectName(QStringLiteral("rbtnBackup"));
    rbtnBackup->setGeometry(16, 27, 225, 17);
    rbtnBackup->setChecked(true);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::NoFrame);
    Panel1->setGeometry(16, 62, 457, 81);

    lblCaptionFile = new QLabel(Panel1);
    lblCaptionFile->setObjectName(QStringLiteral("lblCaptionFile"));
    lblCaptionFile->move(2, 2);

    edtBackupPath = new QLineEdit(Panel1);
    edtBackupPath->setObjectName(QStringLiteral("edtBackupPath"));
    edtBackupPath->setGeometry(3, 17, 422, 21);

    butBrowse = new QPushButton(QStringLiteral("..."), Panel1);
    butBrowse->setObjectName(QStringLiteral("butBrowse"));
    butBrowse->setGeometry(431, 17, 21, 21);

    openDialog = new TOpenDialog(this);
    openDialog->setObjectName(QStringLiteral("openDialog"));
    // Qt's own dialog, as for the folder; a file that does not exist in an existing folder is accepted, and
    // the restore reports it.
    openDialog->setOption(QFileDialog::DontUseNativeDialog);
    openDialog->setAcceptMode(QFileDialog::AcceptOpen);
    openDialog->setFileMode(QFileDialog::AnyFile);
    openDialog->setNameFilter(BackupFilter);
    // Qt collapses the blanks of a filter's description; the list shows it as written.
    if (auto* types = openDialog->findChild<QComboBox*>(QStringLiteral("fileTypeCombo")))
        types->setItemText(0, BackupFilter);

    butBackup = new QPushButton(QStringLiteral("Выполнить резервное копирование"), this);
    butBackup->setObjectName(QStringLiteral("butBackup"));
    butBackup->setGeometry(8, 320, 201, 25);

    butRestore = new QPushButton(QStringLiteral("Восстановить"), this);
    butRestore->setObjectName(QStringLiteral("butRestore"));
    butRestore->setGeometry(216, 320, 89, 25);

    memInfo = new QPlainTextEdit(this);
    memInfo->setObjectName(QStringLiteral("memInfo"));
    memInfo->setGeometry(8, 192, 473, 121);
    memInfo->setReadOnly(true);
    memInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

    lblBackupFilename = new QLabel(QStringLiteral("Авто-генерируемое имя backup-файла ..."), Panel1);
    lblBackupFilename->setObjectName(QStringLiteral("lblBackupFilename"));
    lblBackupFilename->move(4, 42);
    lblBackupFilename->adjustSize();

    edtBackupName = new QLineEdit(Panel1);
    edtBackupName->setObjectName(QStringLiteral("edtBackupName"));
    edtBackupName->setGeometry(3, 58, 214, 21);
    edtBackupName->setEnabled(false);

    tmrName = new QTimer(this);
    tmrName->setObjectName(QStringLiteral("tmrName"));
    tmrName->setInterval(1000);

    editVersion = new QLineEdit(QStringLiteral("Версия ") + QStringLiteral(KV_VERSION), this);
    editVersion->setObjectName(QStringLiteral("editVersion"));
    editVersion->setGeometry(408, 19, 65, 17);
    editVersion->setEnabled(false);
    editVersion->setFrame(false);
    SetBoxColour(editVersion, QPalette::Button);

    directoryEdit = new TDirectoryEdit(this);
    directoryEdit->setObjectName(QStringLiteral("directoryEdit"));
    directoryEdit->setGeometry(344, 48, 121, 21);
    directoryEdit->hide();

    btnCreateEmptyDB = new QPushButton(
        QStringLiteral("Создать пустую базу данных Korvellan на переустановленном MSDE"), this);
    btnCreateEmptyDB->setObjectName(QStringLiteral("btnCreateEmptyDB"));
    btnCreateEmptyDB->setGeometry(8, 160, 473, 25);

    FitToText(rbtnRestore);
    FitToText(rbtnBackup);
    // The version stays at the frame's right edge.
    editVersion->move(editVersion->x() - FitToText(editVersion), editVersion->y());
    // The restore button keeps its distance from the backup button.
    butRestore->move(butRestore->x() + FitToText(butBackup), butRestore->y());

    setTabOrder(butClose, rbtnRestore);
    setTabOrder(rbtnRestore, rbtnBackup);
    setTabOrder(rbtnBackup, edtBackupPath);
    setTabOrder(edtBackupPath, butBrowse);
    setTabOrder(butBrowse, edtBackupName);
    setTabOrder(edtBackupName, butBackup);
    setTabOrder(butBackup, butRestore);
    setTabOrder(butRestore, memInfo);
    setTabOrder(memInfo, editVersion);
    setTabOrder(editVersion, directoryEdit);
    setTabOrder(directoryEdit, btnCreateEmptyDB);

    // A radio button's handler runs when it becomes selected, by the user or by the program.
    connect(rbtnBackup, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            RunHandler(&TfrmMain::rbtnBackupClick);
    });
    connect(rbtnRestore, &QRadioButton::toggled, this, [this](bool checked) {
        if (checked)
            RunHandler(&TfrmMain::rbtnRestoreClick);
    });
    connect(tmrName, &QTimer::timeout, this, [this] { RunHandler(&TfrmMain::tmrNameTimer); });
    BindClick(butBrowse, &TfrmMain::butBrowseClick);
    BindClick(butBackup, &TfrmMain::butBackupClick);
    BindClick(butRestore, &TfrmMain::butRestoreClick);
    BindClick(butClose, &TfrmMain::butCloseClick);
    BindClick(btnCreateEmptyDB, &TfrmMain::btnCreateEmptyDBClick);

    RunHandler(&TfrmMain::FormCreate);
}

void TfrmMain::SetCustomMode(bool Value) {
    FCustomMode = Value;
}

void TfrmMain::BindClick(QAbstractButton* Button, void (TfrmMain::*Handler)()) {
    connect(Button, &QAbstractButton::clicked, this, [this, Handler] { RunHandler(Handler); });
}

void TfrmMain::RunHandler(void (TfrmMain::*Handler)()) {
    try {
        (this->*Handler)();
    } catch (const std::exception& e) {
        ui::messageBox(QString::fromUtf8(e.what()), QCoreApplication::applicationName(), ui::Icon::Error,
                       ui::Buttons::Ok, this);
    }
}

void TfrmMain::AddLine(const QString& Line) {
    memInfo->appendPlainText(Line);
}

void TfrmMain::FormCreate() {
    rbtnBackupClick();
    AddLine(QStringLiteral("Выберите действие, затем файл или папку ..."));
}

void TfrmMain::UpdateActionControls() {
    butBackup->setEnabled(rbtnBackup->isChecked());
    butRestore->setEnabled(rbtnRestore->isChecked());
    if (butBackup->isEnabled()) {
        lblCaptionFile->setText(ChooseFolderCaption);
        SetBoxColour(edtBackupName, QPalette::Base);
        lblBackupFilename->setEnabled(true);
    }
    if (butRestore->isEnabled()) {
        lblCaptionFile->setText(ChooseFileCaption);
        SetBoxColour(edtBackupName, QPalette::Midlight);
        edtBackupName->clear();
        lblBackupFilename->setEnabled(false);
        openDialog->setWindowTitle(ChooseFileCaption);
    }
    lblCaptionFile->adjustSize();
}

void TfrmMain::rbtnBackupClick() {
    tmrName->start();
    tmrNameTimer();
    edtBackupPath->clear();
    UpdateActionControls();
}

void TfrmMain::rbtnRestoreClick() {
    tmrName->stop();
    edtBackupPath->clear();
    UpdateActionControls();
    butBrowseClick();
}

void TfrmMain::tmrNameTimer() {
    edtBackupName->setText(GetBackupFileName());
}

void TfrmMain::butBrowseClick() {
    if (butRestore->isEnabled()) {
        if (openDialog->exec() == QDialog::Accepted && !openDialog->selectedFiles().isEmpty())
            edtBackupPath->setText(openDialog->selectedFiles().first());
    }
    if (butBackup->isEnabled()) {
        directoryEdit->DialogText = FolderDialogText;
        directoryEdit->DoClick();
        edtBackupPath->setText(directoryEdit->text());
    }
}

void TfrmMain::butBackupClick() {
    if (edtBackupPath->text().size() < ShortestPath) {
        AddLine(QStringLiteral("Вы забыли выбрать папку!"));
        return;
    }
    db::Connection connection;
    QStringList messages;
    TfrmLogon logon(this, &connection, false, QStringLiteral("Korvellan"), true, false, false);
    logon.SetLoginName(QStringLiteral("manager"));
    if (logon.ShowModal() != ui::mrOk)
        return;
    // The name shown at the logon's acceptance: the timer may tick again while pending events are processed.
    // The path is the server's, joined by its own rules as the unattended backup joins it.
    const QString folder = edtBackupPath->text();
    const QString fileName = folder + ServerPathSeparator(folder) + edtBackupName->text();

    AddLine(QStringLiteral("Началось резервное копирование ..."));
    butBackup->setEnabled(false);
    const auto enableAgain = qScopeGuard([this] { butBackup->setEnabled(true); });
    QCoreApplication::processEvents();
    BackupDatabase(&connection, fileName, messages);
    for (const QString& line : messages)
        AddLine(line);
}

void TfrmMain::butRestoreClick() {
    if (edtBackupPath->text().size() < ShortestPath) {
        AddLine(QStringLiteral("Вы забыли выбрать файл!"));
        return;
    }
    if (ui::messageBox(RestoreWarning, QStringLiteral("Внимание!"), ui::Icon::Warning, ui::Buttons::YesNo,
                       this) == ui::mrNo)
        return;
    db::Connection connection;
    QStringList messages;
    TfrmLogon logon(this, &connection, true, QString(), true, false, false);
    logon.SetLoginName(QStringLiteral("manager"));
    if (logon.ShowModal() != ui::mrOk)
        return;

    AddLine(QStringLiteral("Началось восстановление ..."));
    butRestore->setEnabled(false);
    const auto enableAgain = qScopeGuard([this] { butRestore->setEnabled(true); });
    QCoreApplication::processEvents();
    RestoreDatabase(&connection, edtBackupPath->text(), messages);
    for (const QString& line : messages)
        AddLine(line);
}

void TfrmMain::butCloseClick() {
    close();
}
