#pragma once

#include <QDialog>

class QFrame;
class QKeyEvent;
class QLabel;
class QListWidget;
class QPushButton;

// The list of the SQL Servers that answer on the local network, from which the logon dialog's "..." button
// lets the user pick one. The caller creates the dialog, calls ShowModal, reads GetSelectedServer on OK and
// frees it; each dialog is shown once.
class TfrmSQLServerList : public QDialog {
    Q_OBJECT
public:
    // An owner window also decides where the dialog opens: centred over it.
    explicit TfrmSQLServerList(QWidget* AOwner);

    // Searches the network (the UI waits, under the hourglass), then shows the dialog. OK (1) or Cancel (2);
    // a failed search shows an error box instead of the dialog, over the window it was opened from,
    // and gives Cancel.
    int ShowModal();

    // The selected entry, or "" when none is selected.
    QString GetSelectedServer() const;

    QLabel* Image1;
    QLabel* Label1;
    QFrame* Panel1;
    QListWidget* lbxServers;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    QLabel* Label2;

public slots:
    // The close box ends the dialog with Cancel.
    void reject() override;

protected:
    // Neither "Ok" nor "Отмена" is the dialog's Enter or Escape button: Escape does nothing, and Enter
    // presses only a button that has the focus.
    void keyPressEvent(QKeyEvent* event) override;
};
