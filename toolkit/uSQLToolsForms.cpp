// Server configuration through the logon dialog.

#include "uSQLToolsForms.h"
#include "uSQLTools.h"
#include "uSQLToolsServer.h"
#include "ufrmLogon.h"

#include <MessageBox.h>
#include <SQLServer.h>
#include <UiThread.h>

#include <QPointer>

#include <memory>

namespace {

// The logon dialog of one configuration, living on the UI thread from its creation to its release: a worker
// has each step carried out there.
class LogonDialog {
public:
    // What one showing gave.
    struct Entries {
        // ModalResult starts as a cancel, so a Show whose dialog is already gone reads as a cancel
        // and ends the loop in ConfigureServerWithLogon.
        int ModalResult = ui::mrCancel;
        QString ServerName;
        QString LoginName;
        QString LoginPassword;
        bool WinAuthentication = false;
    };

    // The dialog is built inside the UI-thread call. On a worker its owner is the window that
    // ui::requestOwner gives (null if that is not a widget); on the UI thread it has no owner.
    LogonDialog() {
        const bool onWorker = !ui::isUiThread();
        ui::runOnUiThread([&] {
            QWidget* owner = onWorker ? qobject_cast<QWidget*>(ui::requestOwner()) : nullptr;
            FDialog = new TfrmLogon(owner, nullptr, true, QStringLiteral("Korvellan"), true, false, false);
        });
    }
    // If an owner window already destroyed the dialog, the QPointer reads null and the delete does
    // nothing.
    ~LogonDialog() {
        ui::runOnUiThread([this] { delete FDialog.data(); });
    }
    LogonDialog(const LogonDialog&) = delete;
    LogonDialog& operator=(const LogonDialog&) = delete;

    // The result and all four entries are read in the same UI-thread call as ShowModal, so they
    // always describe one showing.
    Entries Show() {
        Entries entries;
        ui::runOnUiThread([&] {
            if (!FDialog)
                return;
            entries.ModalResult = FDialog->ShowModal();
            entries.ServerName = FDialog->ServerName();
            entries.LoginName = FDialog->LoginName();
            entries.LoginPassword = FDialog->LoginPassword();
            entries.WinAuthentication = FDialog->WinAuthentication();
        });
        return entries;
    }

private:
    // An owner window that goes first takes the dialog with it.
    QPointer<TfrmLogon> FDialog;
};

} // namespace

bool ConfigureServerWithLogon(QString& Server, QString& LoginName, QString& Password) {
    // Without a server object the dialog is never created and nothing is configured.
    const std::unique_ptr<dmo::SQLServer> SQLServer = CreateServerObject();
    if (!SQLServer)
        return false;
    LogonDialog Dialog;

    bool LoggedOn = false;
    LogonDialog::Entries Entries;
    // An Ok that fails to log on comes round again. Any result other than Ok or Cancel also shows
    // the dialog again.
    for (;;) {
        Entries = Dialog.Show();
        if (Entries.ModalResult == ui::mrOk) {
            SQLServer->setName(Entries.ServerName);
            try {
                bool RestartNeeded = false;
                EnableServerTcp(RestartNeeded, Entries.ServerName);
                // A stopped server is just started. A running one is stopped and restarted only
                // when EnableServerTcp changed a setting.
                if (SQLServer->status() != dmo::StatusRunning) {
                    SQLServer->start(false, Entries.ServerName);
                } else if (RestartNeeded) {
                    StopServer(*SQLServer);
                    SQLServer->start(false, Entries.ServerName);
                    WaitForServerRunning(*SQLServer);
                }
                // A start that returns without a running server takes the same path as a thrown
                // error: one box, then False.
                if (SQLServer->status() != dmo::StatusRunning)
                    throw dmo::Error(QStringLiteral("The SQL Server did not start."));
            } catch (const std::exception&) {
                ShowServerStartFailed();
                break;
            }

            SQLServer->setLoginTimeout(LoginTimeoutSeconds);
            // A refused logon, with either authentication, brings the dialog back.
            try {
                // With Windows authentication, a trusted logon first enables mixed authentication,
                // then the typed login is used. LoginName and Password are not written in this
                // branch.
                if (Entries.WinAuthentication) {
                    SQLServer->setLoginSecure(true);
                    SQLServer->connect(Entries.ServerName);
                    EnableMixedAuthentication(*SQLServer, Entries.ServerName);
                    SQLServer->connect(Entries.ServerName, Entries.LoginName, Entries.LoginPassword);
                } else {
                    SQLServer->setLoginSecure(false);
                    SQLServer->connect(Entries.ServerName, Entries.LoginName, Entries.LoginPassword);
                    LoginName = Entries.LoginName;
                    Password = Entries.LoginPassword;
                }
                LoggedOn = true;
            } catch (const std::exception&) {
            }
        }
        if (LoggedOn || Entries.ModalResult == ui::mrCancel)
            break;
    }
    if (!LoggedOn)
        return false;

    // Server is written only after a logon. If the lockdown throws, the exception leaves before
    // disConnect.
    Server = Entries.ServerName;
    RunWindowsLoginLockdown(*SQLServer);
    SQLServer->disConnect();
    return true;
}
