/*
 * Builds the logon dialog by hand at fixed positions and fills its server and login boxes from the
 * current user's registry history. On "Войти" it either hands the entries back to the caller or
 * opens the given connection with them. A successful connection moves the server and login to the
 * front of the in-memory history lists. Those lists go back to the registry only when saving was
 * asked for and any required sysadmin check passed. The check boxes enable and disable the other
 * controls through their toggled handlers, which are connected before the constructor sets
 * cbxOtherServer's starting state.
 */
#include "ufrmLogon.h"

#include "uFormTools.h"
#include "uSQLTools.h"
#include "ufrmSQLServerList.h"

#include <Connection.h>
#include <MessageBox.h>
#include <Registry.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace {

// The history sits under this key of HKEY_CURRENT_USER as numbered values that start at 1, such as
// Logon_server1, Logon_server2 and so on.
const QString HistoryKey = QStringLiteral("\\Software\\Korvellan3");
const QString ServerValue = QStringLiteral("Logon_server");
const QString UserValue = QStringLiteral("Logon_user");
// Only this many numbered values are read back. WriteHistory writes every entry of a list that
// MoveToFront has grown, so a sixth server is written but never read.
constexpr int ServersRead = 5;
constexpr int UsersRead = 10;

// The accepted entry goes first, as typed; an older entry that differs only in letter case goes.
void MoveToFront(QStringList& History, const QString& Entry) {
    // At most one older entry is removed, the first that matches. With History {"Srv", "Other"}
    // and Entry "SRV", the list becomes {"SRV", "Other"}.
    for (qsizetype i = 0; i < History.size(); ++i)
        if (History[i].compare(Entry, Qt::CaseInsensitive) == 0) {
            History.removeAt(i);
            break;
        }
    History.prepend(Entry);
}

// Reads Name1 to NameCount in order and skips empty values, so a gap does not cut the list short.
QStringList ReadHistory(const registry::Registry& Registry, const QString& Name, int Count) {
    QStringList entries;
    for (int i = 1; i <= Count; ++i) {
        const QString entry = Registry.readString(Name + QString::number(i));
        if (!entry.isEmpty())
            entries.append(entry);
    }
    return entries;
}

// Writes Name1 onward in list order. Numbered values beyond the list's size keep what they held.
void WriteHistory(registry::Registry& Registry, const QString& Name, const QStringList& Entries) {
    for (qsizetype i = 0; i < Entries.size(); ++i)
        Registry.writeString(Name + QString::number(i + 1), Entries[i]);
}

// A box shows as disabled in the button-face colour and as enabled in the window colour.
void SetBoxColour(QWidget* Box, QPalette::ColorRole Role) {
    // Starts from the widget's own palette so that only Base changes. The same colour goes into
    // all three groups so that a disabled box is not painted with a different Base.
    QPalette palette = Box->palette();
    const QColor colour = QApplication::palette().color(QPalette::Active, Role);
    palette.setColor(QPalette::Active, QPalette::Base, colour);
    palette.setColor(QPalette::Inactive, QPalette::Base, colour);
    palette.setColor(QPalette::Disabled, QPalette::Base, colour);
    Box->setPalette(palette);
}

// The platform's font may need more room for a box's text than the box was designed with: the box then
// grows to its text, and where that takes it into the dialog's right margin the dialog widens by as much,
// rather than cut the text.
void FitCheckBox(QCheckBox* Box, QDialog* Form, int DesignedWidth) {
    // The margin is the gap between the box's right edge and the designed width. For
    // cbxOtherServer it is 372 - (160 + 193) = 19. A size hint of 230 makes the box 230 wide, and
    // 160 + 230 + 19 = 409 > 372, so the dialog is fixed at 409.
    const int margin = DesignedWidth - (Box->x() + Box->width());
    Box->resize(qMax(Box->width(), Box->sizeHint().width()), Box->height());
    if (Box->x() + Box->width() + margin > Form->width())
        Form->setFixedWidth(Box->x() + Box->width() + margin);
}

} // namespace

TfrmLogon::TfrmLogon(QWidget* AOwner, db::Connection* Connection, bool WinAuthVisible,
                     const QString& DatabaseName, bool SaveLogon, bool OtherServerChecked,
                     bool RequireSysadmin)
    : QDialog(AOwner), FConnection(Connection), FDatabaseName(DatabaseName), FSaveLogon(SaveLogon),
      FRequireSysadmin(RequireSysadmin) {
    InitFormResources();
    UseDialogFont(this);
    setWindowTitle(QStringLiteral("Подключиться ..."));
    setWindowIcon(QIcon(QStringLiteral(":/forms/logon.png")));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    // This is the designed size; FitCheckBox can still widen the dialog further on.
    setFixedSize(372, 238);

    imgKeys = new QLabel(this);
    imgKeys->setObjectName(QStringLiteral("imgKeys"));
    // The key picture fills a 128-pixel strip down the whole left side of the dialog.
    imgKeys->setGeometry(0, 0, 128, height());
    imgKeys->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    imgKeys->setPixmap(QPixmap(QStringLiteral(":/forms/keys.png")));

    labelServer = new QLabel(QStringLiteral("Сервер"), this);
    labelServer->setObjectName(QStringLiteral("labelServer"));
    labelServer->move(160, 15);
    labelServer->adjustSize();

    cboServerName = new QComboBox(this);
    cboServerName->setObjectName(QStringLiteral("cboServerName"));
    cboServerName->setGeometry(160, 31, 159, 21);
    cboServerName->setEditable(true);
    // Typed text is never added to the list itself. The history changes only through MoveToFront.
    cboServerName->setInsertPolicy(QComboBox::NoInsert);
    // The text stays as typed: a completer that ignored letter case would put a listed entry that differs
    // only in case in its place when the box loses the focus.
    cboServerName->completer()->setCaseSensitivity(Qt::CaseSensitive);
    // The server box and its list button start disabled; only a checked cbxOtherServer enables
    // them.
    cboServerName->setEnabled(false);

    btnServerList = new QPushButton(QStringLiteral("..."), this);
    btnServerList->setObjectName(QStringLiteral("btnServerList"));
    btnServerList->setGeometry(328, 31, 24, 21);
    btnServerList->setEnabled(false);

    cbxOtherServer = new QCheckBox(QStringLiteral("Подключиться к другому серверу"), this);
    cbxOtherServer->setObjectName(QStringLiteral("cbxOtherServer"));
    cbxOtherServer->setGeometry(160, 58, 193, 17);

    cbxWinAuthentication = new QCheckBox(QStringLiteral("Windows аутентификация"), this);
    cbxWinAuthentication->setObjectName(QStringLiteral("cbxWinAuthentication"));
    cbxWinAuthentication->setGeometry(160, 74, 193, 17);
    // Each call measures its margin against the designed 372, even after the first call has
    // widened the dialog.
    FitCheckBox(cbxOtherServer, this, 372);
    FitCheckBox(cbxWinAuthentication, this, 372);

    lblUser = new QLabel(QStringLiteral("Имя пользователя"), this);
    lblUser->setObjectName(QStringLiteral("lblUser"));
    lblUser->move(160, 93);
    lblUser->adjustSize();

    cboUserName = new QComboBox(this);
    cboUserName->setObjectName(QStringLiteral("cboUserName"));
    cboUserName->setGeometry(160, 109, 193, 21);
    cboUserName->setEditable(true);
    cboUserName->setInsertPolicy(QComboBox::NoInsert);
    cboUserName->completer()->setCaseSensitivity(Qt::CaseSensitive);

    lblPassword = new QLabel(QStringLiteral("Пароль"), this);
    lblPassword->setObjectName(QStringLiteral("lblPassword"));
    lblPassword->move(160, 141);
    lblPassword->adjustSize();

    edtPassword = new QLineEdit(this);
    edtPassword->setObjectName(QStringLiteral("edtPassword"));
    edtPassword->setGeometry(160, 157, 193, 20);
    edtPassword->setEchoMode(QLineEdit::Password);

    btnLogon = new QPushButton(QStringLiteral("Войти"), this);
    btnLogon->setObjectName(QStringLiteral("btnLogon"));
    btnLogon->setGeometry(200, 200, 75, 25);
    btnLogon->setDefault(true);

    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(280, 200, 75, 25);

    // The tab chain starts at the password box, which also gets the first focus.
    setTabOrder(edtPassword, btnLogon);
    setTabOrder(btnLogon, btnCancel);
    setTabOrder(btnCancel, cboServerName);
    setTabOrder(cboServerName, btnServerList);
    setTabOrder(btnServerList, cbxOtherServer);
    setTabOrder(cbxOtherServer, cbxWinAuthentication);
    setTabOrder(cbxWinAuthentication, cboUserName);
    edtPassword->setFocus();

    // A change of a box's state, by the user or by the program, runs its handler as a click would.
    connect(cbxOtherServer, &QCheckBox::toggled, this, &TfrmLogon::cbxOtherServerClick);
    connect(cbxWinAuthentication, &QCheckBox::toggled, this, &TfrmLogon::cbxWinAuthenticationClick);
    connect(btnServerList, &QPushButton::clicked, this, &TfrmLogon::btnServerListClick);
    connect(btnLogon, &QPushButton::clicked, this, &TfrmLogon::btnLogonClick);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmLogon::btnCancelClick);

    // This is the default error handler; SetOnLogonError replaces it, and an empty handler shows
    // nothing.
    FOnLogonError = [this](QObject* Sender, int ErrorCode, const QStringList& Errors) {
        ShowLogonErrors(Sender, ErrorCode, Errors);
    };
    // When OtherServerChecked is true, the toggle runs cbxOtherServerClick. When it is false, no
    // toggle happens and the server controls stay disabled as created.
    cbxOtherServer->setChecked(OtherServerChecked);
    LoadLogonHistory();
    cboServerName->addItems(FServerHistory);
    cboUserName->addItems(FUserHistory);
    // When the history key cannot be opened, both lists stay empty, and value(0) leaves the boxes
    // blank.
    cboUserName->setEditText(FUserHistory.value(0));
    cboServerName->setEditText(FServerHistory.value(0));
    edtPassword->clear();
    // Only the visibility changes here. The box stays unchecked, so the login and password
    // controls stay enabled.
    cbxWinAuthentication->setVisible(WinAuthVisible);
}

int TfrmLogon::ShowModal() {
    PlaceAtOwnerCentre(this, parentWidget());
    return exec();
}

void TfrmLogon::SetLoginName(const QString& Value) {
    cboUserName->setEditText(Value);
}

QString TfrmLogon::GetLoginPassword() const {
    return edtPassword->text();
}

bool TfrmLogon::GetWinAuthentication() const {
    return cbxWinAuthentication->isChecked();
}

// Each box is parented to the dialog; the sender and error code are not used.
void TfrmLogon::ShowLogonErrors(QObject* /*Sender*/, int /*ErrorCode*/, const QStringList& Errors) {
    for (const QString& line : Errors)
        ui::messageBox(line, QStringLiteral("Ошибка"), ui::Icon::Error, ui::Buttons::Ok, this);
}

void TfrmLogon::LoadLogonHistory() {
    registry::Registry registry(registry::RootKey::CurrentUser);
    if (!registry.openKey(HistoryKey, true))
        return;

    FServerHistory.clear();
    // An empty first value means there is no history yet, so "(LOCAL)" is offered instead of
    // reading the numbered values.
    if (registry.readString(ServerValue + QStringLiteral("1")).isEmpty())
        FServerHistory.append(QStringLiteral("(LOCAL)"));
    else
        FServerHistory = ReadHistory(registry, ServerValue, ServersRead);

    FUserHistory.clear();
    if (registry.readString(UserValue + QStringLiteral("1")).isEmpty())
        FUserHistory = QStringList{QStringLiteral("manager"), QStringLiteral("operator")};
    else
        FUserHistory = ReadHistory(registry, UserValue, UsersRead);

    registry.closeKey();
}

void TfrmLogon::SaveLogonHistory() {
    registry::Registry registry(registry::RootKey::CurrentUser);
    // When the key cannot be opened, nothing is saved and the caller is not told.
    if (!registry.openKey(HistoryKey, false))
        return;
    // The history is a convenience: a hive that refuses it keeps the history it had, the registry says why on
    // standard error, and the logon still stands. Both lists reach the hive in one change, or neither does.
    try {
        WriteHistory(registry, ServerValue, FServerHistory);
        WriteHistory(registry, UserValue, FUserHistory);
        registry.closeKey();
    } catch (const registry::Error&) {
    }
}

void TfrmLogon::cbxOtherServerClick() {
    // Focus moves only while the dialog is shown, so the call from the constructor leaves the
    // focus on the password box.
    const bool other = cbxOtherServer->isChecked();
    cboServerName->setEnabled(other);
    btnServerList->setEnabled(other);
    if (other && isVisible())
        cboServerName->setFocus();
}

void TfrmLogon::cbxWinAuthenticationClick() {
    const bool windows = cbxWinAuthentication->isChecked();
    for (QWidget* control : {static_cast<QWidget*>(cboUserName), static_cast<QWidget*>(edtPassword),
                             static_cast<QWidget*>(lblUser), static_cast<QWidget*>(lblPassword)})
        control->setEnabled(!windows);
    // Windows authentication greys the user and password boxes with the button colour; otherwise
    // they take the base colour.
    const QPalette::ColorRole colour = windows ? QPalette::Button : QPalette::Base;
    SetBoxColour(cboUserName, colour);
    SetBoxColour(edtPassword, colour);
}

void TfrmLogon::btnServerListClick() {
    // The list dialog lives on the stack and is gone on return. If OK is pressed with nothing
    // selected, GetSelectedServer gives "" and the server box is cleared.
    TfrmSQLServerList serverList(this);
    if (serverList.ShowModal() == ui::mrOk)
        cboServerName->setEditText(serverList.GetSelectedServer());
}

void TfrmLogon::btnLogonClick() {
    const bool sqlAuthentication = !cbxWinAuthentication->isChecked();
    const QString server = cboServerName->currentText();
    const QString login = cboUserName->currentText();

    // With no connection to open, the dialog only records the entries. LoginName keeps its old
    // value under Windows authentication, and the password stays in its box for the caller to
    // read.
    if (!FConnection) {
        FServerName = server;
        if (sqlAuthentication)
            FLoginName = login;
        done(ui::mrOk);
        return;
    }

    // A connection that a refused sysadmin check left open is closed before it is opened with the new
    // entries.
    if (FConnection->connected())
        FConnection->close();
    QStringList errors;
    int errorCode = 0;
    // Windows authentication passes an empty login and password.
    if (!ConnectToServer(FConnection, &errors, errorCode, sqlAuthentication, server, FDatabaseName,
                         sqlAuthentication ? login : QString(),
                         sqlAuthentication ? edtPassword->text() : QString())) {
        // On failure the dialog stays open, and the history and the recorded server and login stay
        // unchanged.
        if (FOnLogonError)
            FOnLogonError(this, errorCode, errors);
        return;
    }

    // These updates happen before the sysadmin check. A refused check therefore still leaves the
    // new server and login recorded and at the front of the lists, and the password cleared.
    FServerName = server;
    MoveToFront(FServerHistory, server);
    if (sqlAuthentication) {
        FLoginName = login;
        edtPassword->clear();
        MoveToFront(FUserHistory, login);
    }
    // A refused check keeps the dialog open and skips saving the history. The box has no parent.
    if (FRequireSysadmin && !IsSysAdmin(FConnection)) {
        ui::messageBox(QStringLiteral("Внимание! Требуется пользователь с полными правами к базе данных!"),
                       QStringLiteral("Ошибка"), ui::Icon::None, ui::Buttons::Ok, nullptr);
        return;
    }
    if (FSaveLogon)
        SaveLogonHistory();
    done(ui::mrOk);
}

void TfrmLogon::btnCancelClick() {
    done(ui::mrCancel);
}

// The close box gives the same result code as "Отмена" rather than QDialog's own rejected code.
void TfrmLogon::reject() {
    done(ui::mrCancel);
}

void TfrmLogon::keyPressEvent(QKeyEvent* event) {
    // The Cancel sequence is swallowed here so that QDialog does not turn Escape into reject().
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
