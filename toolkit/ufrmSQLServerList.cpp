#include "ufrmSQLServerList.h"

#include "uFormTools.h"

#include <MessageBox.h>
#include <SQLServer.h>

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>

namespace {

// The hourglass for as long as the UI thread waits, whatever way the wait ends.
class WaitCursor {
public:
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace

TfrmSQLServerList::TfrmSQLServerList(QWidget* AOwner) : QDialog(AOwner) {
    InitFormResources();
    UseDialogFont(this);
    setWindowTitle(QStringLiteral("Выберите сервер"));
    setWindowIcon(QIcon(QStringLiteral(":/forms/logon.png")));
    resize(270, 269);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(16, 8, 48, 48);
    Image1->setPixmap(QPixmap(QStringLiteral(":/forms/serverlist.png")));

    Label1 = new QLabel(QStringLiteral("Список активных SQL-серверов\r\nдоступных в локальной сети "), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->move(80, 20);
    Label1->adjustSize();

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setGeometry(10, 65, 249, 2);
    Panel1->setFrameStyle(QFrame::HLine | QFrame::Sunken);

    Label2 = new QLabel(QStringLiteral("Доступные сервера:"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->move(8, 72);
    Label2->adjustSize();

    lbxServers = new QListWidget(this);
    lbxServers->setObjectName(QStringLiteral("lbxServers"));
    lbxServers->setGeometry(10, 88, 249, 137);
    lbxServers->setSelectionMode(QAbstractItemView::SingleSelection);
    lbxServers->setSortingEnabled(false);

    // Neither button is the default: Enter on the list must do nothing, which QDialog would otherwise give to
    // the first button.
    btnOk = new QPushButton(QStringLiteral("Ok"), this);
    btnOk->setObjectName(QStringLiteral("btnOk"));
    btnOk->setGeometry(102, 233, 75, 25);
    btnOk->setAutoDefault(false);
    connect(btnOk, &QPushButton::clicked, this, [this] { done(ui::mrOk); });

    btnCancel = new QPushButton(QStringLiteral("Отмена"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    btnCancel->setGeometry(184, 233, 75, 25);
    btnCancel->setAutoDefault(false);
    connect(btnCancel, &QPushButton::clicked, this, [this] { done(ui::mrCancel); });

    setTabOrder(lbxServers, btnOk);
    setTabOrder(btnOk, btnCancel);
    lbxServers->setFocus();
}

int TfrmSQLServerList::ShowModal() {
    try {
        dmo::SQLServer server;
        QStringList names;
        {
            WaitCursor hourglass;
            names = server.application().listAvailableSQLServers();
        }
        const QLocale locale;
        for (const QString& name : names)
            lbxServers->addItem(locale.toUpper(name));
    } catch (const std::exception&) {
        // This window is never shown when the search fails: the box stands over the window that the list was
        // opened from, or over the window the user is at when that one is not shown.
        QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
        if (!owner || !owner->isVisible())
            owner = QApplication::activeWindow();
        ui::messageBox(QStringLiteral("Невозможно создать обьект SQLDMO.SQLServer!"),
                       QStringLiteral("Ошибка"), ui::Icon::Error, ui::Buttons::Ok, owner);
        return ui::mrCancel;
    }
    if (lbxServers->count() > 0)
        lbxServers->setCurrentRow(0);
    PlaceAtOwnerCentre(this, parentWidget());
    return exec();
}

QString TfrmSQLServerList::GetSelectedServer() const {
    QString result;
    for (int i = 0; i < lbxServers->count(); ++i)
        if (lbxServers->item(i)->isSelected())
            result = lbxServers->item(i)->text();
    return result;
}

void TfrmSQLServerList::reject() {
    done(ui::mrCancel);
}

void TfrmSQLServerList::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    // Without a default button Enter still presses the button that has the focus; on the list it does
    // nothing.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
            button->click();
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
