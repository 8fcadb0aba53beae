#include "ufrmMain.h"

#include <MessageBox.h>
#include <UiThread.h>
#include <uFormTools.h>
#include <ufrmLogon.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

TfrmMain::TfrmMain(QWidget* AOwner, const QString& AConfigFileName, bool ACreateDatabase, bool ACustomServer)
    : QDialog(AOwner, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      FCreateDatabase(ACreateDatabase), FCustomServer(ACustomServer), FConfigFileName(AConfigFileName) {
    setWindowTitle(QStringLiteral("Korvellan SQL Utility"));
    UseDialogFont(this);
    setFixedSize(451, 330);

    butClose = new QPushButton(QStringLiteral("Cancel"), this);
    butClose->setGeometry(368, 297, 75, 25);
    connect(butClose, &QPushButton::clicked, this, [this] { butCloseClick(); });

    memoInfo = new QPlainTextEdit(this);
    memoInfo->setGeometry(8, 8, 433, 281);
    memoInfo->setReadOnly(true);
    memoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memoInfo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memoInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);

    setTabOrder(butClose, memoInfo);
    butClose->setFocus();

    FormCreate();
}

TfrmMain::~TfrmMain() {
    if (FThread) {
        // The form is going: a late completion must not reach it.
        FThread->SetOnTerminate(nullptr);
        ReleaseThread();
    }
    if (ui::requestOwner() == this)
        ui::setRequestOwner(nullptr);
}

void TfrmMain::FormCreate() {
    // The run's message boxes and dialogs are modal to this window.
    ui::setRequestOwner(this);
    FThread = new TDBConfigParsingThread(this, FConfigFileName, FCreateDatabase, FCustomServer);
    FThread->SetOnTerminate([this](TDBConfigParsingThread* Sender) { ThreadTerminated(Sender); });
}

int TfrmMain::ShowModal() {
    if (const QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    if (FPendingResult != 0)
        QTimer::singleShot(0, this, [this] { done(FPendingResult); });
    return exec();
}

void TfrmMain::AddLine(const QString& AText) {
    FLines.append(AText.split(QStringLiteral("\r\n")));
    // The whole text is set again: appending to an empty editor would merge a first empty line with the next.
    memoInfo->setPlainText(FLines.join(QLatin1Char('\n')));
    memoInfo->verticalScrollBar()->setValue(memoInfo->verticalScrollBar()->maximum());
}

void TfrmMain::AppendToLastLine(const QString& AText) {
    if (FLines.isEmpty())
        return;
    FLines.last() += AText;
    memoInfo->setPlainText(FLines.join(QLatin1Char('\n')));
    memoInfo->verticalScrollBar()->setValue(memoInfo->verticalScrollBar()->maximum());
}

bool TfrmMain::LogonToServer(db::Connection* Connection) {
    TfrmLogon dialog(this, Connection, false, QString(), true, false, false);
    return dialog.ShowModal() == ui::mrOk;
}

void TfrmMain::reject() {
    done(ui::mrCancel);
}

void TfrmMain::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void TfrmMain::butCloseClick() {
    // While a box or dialog of the run is open over the form the run waits for that window, so waiting for
    // the run here would never end. The user cannot click then (the window blocks the form); a click sent to
    // the button all the same is ignored.
    if (QApplication::activeModalWidget() && QApplication::activeModalWidget() != this)
        return;
    ReleaseThread();
    // Whatever the run's completion set while the wait went on, Cancel stands.
    done(ui::mrCancel);
}

void TfrmMain::ThreadTerminated(TDBConfigParsingThread* Sender) {
    const int result = Sender->Result() ? ui::mrOk : ui::mrCancel;
    if (isVisible())
        done(result);
    else
        FPendingResult = result;
}

void TfrmMain::ReleaseThread() {
    if (!FThread)
        return;
    // The run goes on to its end; its lines and windows still need this thread meanwhile, and the window
    // keeps showing them: a window that stops painting is taken for hung, and killed in mid-update.
    while (!FThread->wait(QDeadlineTimer(10)))
        ui::processRequestsAndUpdates();
    delete FThread;
    FThread = nullptr;
}
