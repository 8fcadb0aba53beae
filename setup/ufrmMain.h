#pragma once

#include "uDBConfigParsingThread.h"

#include <QDialog>
#include <QStringList>

class QKeyEvent;
class QPlainTextEdit;
class QPushButton;

// kvosql's progress window of a create or update run. It starts the run's worker as soon as it is made and
// closes with OK when the run succeeds, with Cancel when it fails or the user cancels. While it is shown, and
// while it waits for the worker in Cancel and in its destruction, it carries out the worker's requests: the
// progress lines, and the run's message boxes and logon dialog, which it owns.
class TfrmMain : public QDialog, public TSetupProgress {
    Q_OBJECT
public:
    TfrmMain(QWidget* AOwner, const QString& AConfigFileName, bool ACreateDatabase, bool ACustomServer);
    // Waits for a worker that is still running, carrying out its requests meanwhile.
    ~TfrmMain() override;

    // OK (1) when the run succeeded, else Cancel (2).
    int ShowModal();

    void AddLine(const QString& AText) override;
    void AppendToLastLine(const QString& AText) override;
    bool LogonToServer(db::Connection* Connection) override;

    QPushButton* butClose;
    QPlainTextEdit* memoInfo;

public slots:
    // The close box: Cancel at once; the run goes on until the window is freed.
    void reject() override;

protected:
    // Escape does nothing: the Cancel button is not the window's cancel button, which Escape would press, and
    // a dialog's own Escape would close the window without Cancel's wait.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FormCreate();
    void butCloseClick();
    void ThreadTerminated(TDBConfigParsingThread* Sender);
    // Waits for the worker's end, carrying out its requests and keeping the window painted meanwhile (no
    // input, no timer), then releases it.
    void ReleaseThread();

    bool FCreateDatabase;
    bool FCustomServer;
    QString FConfigFileName;
    TDBConfigParsingThread* FThread = nullptr;
    // The lines of memoInfo as the run wrote them (a long line wraps on screen but stays one line).
    QStringList FLines;
    // The run ended before the window was shown: its result closes the window as soon as it opens.
    int FPendingResult = 0;
};
