#pragma once

// Drives the logon dialog that a routine creates and shows itself: a poll on the UI thread answers each
// showing with the next step and records the dialog, its thread and its owner.

#include <ufrmLogon.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <functional>

namespace logontest {

// Answers each showing of the logon dialog with the next step, from a poll on the UI thread; a showing
// without a step of its own is cancelled.
class LogonScript : public QObject {
public:
    using Step = std::function<void(TfrmLogon*)>;

    explicit LogonScript(QList<Step> steps) : steps_(std::move(steps)) {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<TfrmLogon*>(QApplication::activeModalWidget());
            if (!dialog || !dialog->isVisible())
                return;
            dialogs_ << dialog;
            threads_ << dialog->thread();
            parents_ << dialog->parentWidget();
            if (showings_ < steps_.size())
                steps_[showings_](dialog);
            ++showings_;
            if (dialog->isVisible())
                dialog->btnCancel->click();
        });
        poll_.start();
    }
    int showings() const { return showings_; }
    QList<TfrmLogon*> dialogs() const { return dialogs_; }
    QList<QThread*> threads() const { return threads_; }
    QList<QWidget*> parents() const { return parents_; }

private:
    QList<Step> steps_;
    QTimer poll_;
    int showings_ = 0;
    QList<TfrmLogon*> dialogs_;
    QList<QThread*> threads_;
    QList<QWidget*> parents_;
};

inline LogonScript::Step sqlLogon(const QString& server, const QString& login, const QString& password) {
    return [=](TfrmLogon* dialog) {
        if (!dialog->cbxOtherServer->isChecked())
            dialog->cbxOtherServer->click();
        dialog->cboServerName->setEditText(server);
        dialog->cboUserName->setEditText(login);
        dialog->edtPassword->setText(password);
        dialog->btnLogon->click();
    };
}

inline LogonScript::Step windowsLogon(const QString& server) {
    return [=](TfrmLogon* dialog) {
        if (!dialog->cbxOtherServer->isChecked())
            dialog->cbxOtherServer->click();
        dialog->cboServerName->setEditText(server);
        dialog->cboUserName->setEditText("ignored");
        dialog->edtPassword->setText("ignored too");
        dialog->cbxWinAuthentication->click();
        dialog->btnLogon->click();
    };
}

} // namespace logontest
