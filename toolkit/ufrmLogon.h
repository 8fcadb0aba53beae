#pragma once

#include <QDialog>
#include <QStringList>

#include <functional>

class QCheckBox;
class QComboBox;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace db {
class Connection;
} // namespace db

// Called after a connection attempt that failed, with the dialog, ConnectToServer's error code and its error
// lines; the lines belong to the dialog and are gone when the handler returns.
using TLogonErrorEvent = std::function<void(QObject* Sender, int ErrorCode, const QStringList& Errors)>;

// The SQL Server logon dialog: server, login and password, with the recent servers and logins of the current
// user from the registry (HKEY_CURRENT_USER\Software\Korvellan3; passwords are never stored).
//
// Given a connection, "Войти" opens it through ConnectToServer and the dialog closes with OK only once it is
// open (and, when asked, only for a sysadmin login); the accepted server and login then move to the front of
// the history, which is written back when asked. Given none, "Войти" closes with OK at once and the caller
// reads ServerName, LoginName, LoginPassword and WinAuthentication and logs on itself.
class TfrmLogon : public QDialog {
    Q_OBJECT
public:
    // Throws registry::Error when a stored history value is not a string.
    TfrmLogon(QWidget* AOwner, db::Connection* Connection, bool WinAuthVisible, const QString& DatabaseName,
              bool SaveLogon, bool OtherServerChecked, bool RequireSysadmin);

    // OK (1) or Cancel (2). The dialog may be shown again; it keeps everything between showings.
    int ShowModal();

    // The server of the last accepted attempt; "" until then.
    QString ServerName() const { return FServerName; }
    // The login of the last accepted attempt with SQL Server authentication; "" until then.
    QString LoginName() const { return FLoginName; }
    // Puts the text into the login box; LoginName still returns the login accepted last.
    void SetLoginName(const QString& Value);
    QString LoginPassword() const { return GetLoginPassword(); }
    bool WinAuthentication() const { return GetWinAuthentication(); }
    TLogonErrorEvent OnLogonError() const { return FOnLogonError; }
    void SetOnLogonError(TLogonErrorEvent Value) { FOnLogonError = std::move(Value); }

    // The default error handler: one error box per line, in order.
    void ShowLogonErrors(QObject* Sender, int ErrorCode, const QStringList& Errors);

    QLabel* lblUser;
    QComboBox* cboUserName;
    QLabel* lblPassword;
    QLineEdit* edtPassword;
    QLabel* labelServer;
    QComboBox* cboServerName;
    QCheckBox* cbxOtherServer;
    QPushButton* btnLogon;
    QPushButton* btnCancel;
    QLabel* imgKeys;
    QPushButton* btnServerList;
    QCheckBox* cbxWinAuthentication;

public slots:
    // The close box ends the dialog with Cancel.
    void reject() override;

protected:
    // "Отмена" ends the dialog with Cancel when pressed, but it is not the dialog's Escape button: Escape
    // does nothing.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void cbxOtherServerClick();
    void cbxWinAuthenticationClick();
    void btnServerListClick();
    void btnLogonClick();
    void btnCancelClick();

    QString GetLoginPassword() const;
    bool GetWinAuthentication() const;
    void LoadLogonHistory();
    void SaveLogonHistory();

    db::Connection* FConnection;
    QString FServerName;
    QString FDatabaseName;
    QString FLoginName;
    QStringList FServerHistory;
    QStringList FUserHistory;
    TLogonErrorEvent FOnLogonError;
    bool FSaveLogon;
    bool FRequireSysadmin;
};
