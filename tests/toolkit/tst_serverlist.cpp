// The server list dialog over the browser search, answered by a responder on 127.0.0.1.
#include "../platform/dmo/BrowserResponder.h"
#include "../support/ModalDialog.h"

#include <MessageBox.h>
#include <ServerBrowser.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <ufrmLogon.h>
#include <ufrmSQLServerList.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Wraps BrowserResponder::answer, so each call becomes one reply datagram. The text is a
// semicolon-separated listing in which each server ends with ";;". Tests pass several of these to
// answerWith so the responder sends several replies to the one search.
QByteArray instances(const QString& text) {
    return BrowserResponder::answer(text);
}

} // namespace

using dialogtest::whenShown;

// Every slot starts with the empty responder that init makes. Message boxes stay intercepted for
// the whole run. Settings that a test changes are put back by cleanup, so rows can run in any
// order.
class TestServerList : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void serversListedInCapitalsInOrder();
    void otherEntryChosen();
    void noServerFound();
    void endingTheDialog_data();
    void endingTheDialog();
    void failureShowsOnlyTheErrorBox_data();
    void failureShowsOnlyTheErrorBox();
    void hourglassDuringTheSearch();
    void errorBoxStandsOverTheLogonDialog();
    void errorBoxOwner_data();
    void errorBoxOwner();

private:
    void answerWith(const QList<QByteArray>& datagrams);
    // This is the only owner of the responder. answerWith replaces it, and cleanup destroys it so
    // no socket outlives the test.
    std::unique_ptr<BrowserResponder> responder_;
};

// The search has to answer within BrowserWait, so tests with no reply still end. The FreeTDS
// driver is the one a working search needs; failure tests swap it for a driver that is not
// installed. Intercepted boxes are read back through ui::testing::shownBoxes() instead of waiting
// on a click.
void TestServerList::initTestCase() {
    // Nothing leaves this machine: every search goes to the responder on 127.0.0.1.
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::BrowserWait, 1000);
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    ui::testing::interceptBoxes(true);
}

// Boxes recorded by the previous test are cleared first. The silent responder still gives every
// test a port to search, and noServerFound depends on that: one request reaches it and nothing
// comes back.
void TestServerList::init() {
    ui::testing::clear();
    answerWith({});
}

// This puts back the two settings the failure rows overwrite. The observer is dropped because its
// lambda captures locals of a test that has ended. Override cursors left by a failed check are all
// popped, so the next test starts with an empty cursor stack.
void TestServerList::cleanup() {
    responder_.reset();
    dmo::testing::setSearchObserver(nullptr);
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
    while (QApplication::overrideCursor())
        QApplication::restoreOverrideCursor();
}

// The old responder is destroyed before the new one is made, so two never exist at once. The new
// port goes into BrowserPort, which is where the search then sends its request.
void TestServerList::answerWith(const QList<QByteArray>& datagrams) {
    responder_.reset();
    responder_ = std::make_unique<BrowserResponder>(datagrams);
    settings::setValue(settings::keys::BrowserPort, responder_->port());
}

// Three datagrams give four rows, kept in arrival order and never merged. "alpha" with instance
// MSSQLSERVER is listed as plain "ALPHA", "sql2005" becomes "ALPHA\SQL2005", and the Cyrillic pair
// is uppercased as well. The repeated "alpha" in the third datagram shows up again as a fourth
// row. The first row starts out selected.
void TestServerList::serversListedInCapitalsInOrder() {
    answerWith(
        {instances("ServerName;alpha;InstanceName;MSSQLSERVER;;ServerName;alpha;InstanceName;sql2005;;"),
         instances("ServerName;сервер;InstanceName;учёт;;"),
         instances("ServerName;alpha;InstanceName;MSSQLSERVER;;")});
    TfrmSQLServerList dialog(nullptr);
    QStringList listed;
    // The -2 start tells "callback never ran" apart from -1, which a list with no current row
    // would report.
    int selectedRow = -2;
    // The lambda runs once the dialog is visible, inside ShowModal's loop. So the list contents
    // must be copied out here, before Ok ends the dialog.
    whenShown(&dialog, [&](TfrmSQLServerList* shown) {
        for (int i = 0; i < shown->lbxServers->count(); ++i)
            listed << shown->lbxServers->item(i)->text();
        selectedRow = shown->lbxServers->currentRow();
        QTest::mouseClick(shown->btnOk, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), int(ui::mrOk));
    QCOMPARE(listed, (QStringList{"ALPHA", "ALPHA\\SQL2005", "СЕРВЕР\\УЧЁТ", "ALPHA"}));
    QCOMPARE(selectedRow, 0);
    QCOMPARE(dialog.GetSelectedServer(), QString("ALPHA"));
    // However many datagrams come back, the dialog sends exactly one request.
    QCOMPARE(responder_->requests(), QList<QByteArray>{QByteArray("\x02", 1)});
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// "ServerName;one;;" has no InstanceName and is listed as "ONE". The second entry becomes "TWO\B".
// Clicking row 1 moves the selection off row 0, and Ok then returns that row's text.
void TestServerList::otherEntryChosen() {
    answerWith({instances("ServerName;one;;ServerName;two;InstanceName;b;;")});
    TfrmSQLServerList dialog(nullptr);
    whenShown(&dialog, [](TfrmSQLServerList* shown) {
        QListWidget* list = shown->lbxServers;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {},
                           list->visualItemRect(list->item(1)).center());
        QVERIFY(shown->isVisible()); // a double click does not end the dialog
        QTest::mouseClick(shown->btnOk, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), int(ui::mrOk));
    QCOMPARE(dialog.GetSelectedServer(), QString("TWO\\B"));
}

// The responder from init never answers. The search still sends its one request, the list stays
// empty with nothing selected, and Ok still gives mrOk with an empty server name.
void TestServerList::noServerFound() {
    TfrmSQLServerList dialog(nullptr);
    int count = -1;
    int selected = -1;
    whenShown(&dialog, [&](TfrmSQLServerList* shown) {
        count = shown->lbxServers->count();
        selected = shown->lbxServers->selectedItems().size();
        QTest::mouseClick(shown->btnOk, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), int(ui::mrOk));
    QCOMPARE(count, 0);
    QCOMPARE(selected, 0);
    QCOMPARE(dialog.GetSelectedServer(), QString());
    QCOMPARE(responder_->requests().size(), 1);
}

// All five rows end the dialog the same way: Cancel, the close box, and Enter on the Cancel button
// give mrCancel; the other rows end with Ok.
void TestServerList::endingTheDialog_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::newRow("Отмена") << "cancel" << int(ui::mrCancel);
    QTest::newRow("close box") << "close" << int(ui::mrCancel);
    QTest::newRow("Enter and Escape on the list, then Ok") << "keys" << int(ui::mrOk);
    QTest::newRow("Enter on Ok") << "enter on ok" << int(ui::mrOk);
    QTest::newRow("Enter on Отмена") << "enter on cancel" << int(ui::mrCancel);
}

// The outcome is checked against ShowModal's return value. The flags record things that can only
// be seen while the dialog is still up.
void TestServerList::endingTheDialog() {
    QFETCH(QString, how);
    QFETCH(int, result);
    answerWith({instances("ServerName;one;;")});
    TfrmSQLServerList dialog(nullptr);
    bool stayedOpen = false;
    bool endedByEnter = false;
    whenShown(&dialog, [&](TfrmSQLServerList* shown) {
        if (how == "cancel") {
            QTest::mouseClick(shown->btnCancel, Qt::LeftButton);
        } else if (how == "close") {
            // Closing the window without either button counts as mrCancel.
            shown->close();
        } else if (how.startsWith("enter on")) {
            // The focus order is list, then Ok, then Cancel: one Tab from the list reaches Ok and
            // a second reaches Cancel.
            QTest::keyClick(shown->lbxServers, Qt::Key_Tab);
            if (how == "enter on cancel")
                QTest::keyClick(shown->btnOk, Qt::Key_Tab);
            QTest::keyClick(shown->focusWidget(), Qt::Key_Return);
            // This is read right after the key press, to show that Enter alone ended the dialog.
            endedByEnter = !shown->isVisible();
        } else {
            // The list holds the focus when the dialog opens. Return, Enter and even Escape
            // pressed on it leave the dialog open.
            QCOMPARE(shown->focusWidget(), shown->lbxServers);
            QTest::keyClick(shown->lbxServers, Qt::Key_Return);
            QTest::keyClick(shown->lbxServers, Qt::Key_Enter);
            QTest::keyClick(shown->lbxServers, Qt::Key_Escape);
            stayedOpen = shown->isVisible();
            QTest::mouseClick(shown->btnOk, Qt::LeftButton);
        }
    });
    QCOMPARE(dialog.ShowModal(), result);
    if (how == "keys")
        QVERIFY(stayedOpen);
    if (how.startsWith("enter on"))
        QVERIFY(endedByEnter);
}

// There are two ways for the list to be unavailable: the ODBC driver is missing, or the browser
// address cannot be used. Both must produce the same single box.
void TestServerList::failureShowsOnlyTheErrorBox_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("ODBC driver not installed") << settings::keys::OdbcDriver << "No Such Driver";
    QTest::newRow("search fails") << settings::keys::BrowserAddress << "not an address";
}

void TestServerList::failureShowsOnlyTheErrorBox() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    settings::setValue(key, value);
    QApplication::setOverrideCursor(Qt::CrossCursor);

    TfrmSQLServerList dialog(nullptr);
    bool shown = false;
    whenShown(&dialog, [&](TfrmSQLServerList* open) {
        shown = true;
        open->close();
    });
    QCOMPARE(dialog.ShowModal(), int(ui::mrCancel));
    QVERIFY(!shown);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Невозможно создать обьект SQLDMO.SQLServer!"));
    QCOMPARE(boxes[0].caption, QString("Ошибка"));
    QCOMPARE(boxes[0].icon, ui::Icon::Error);
    QCOMPARE(boxes[0].buttons, ui::Buttons::Ok);
    QVERIFY(responder_->requests().isEmpty());
    QVERIFY(QApplication::overrideCursor());
    QCOMPARE(QApplication::overrideCursor()->shape(), Qt::CrossCursor);
    QApplication::restoreOverrideCursor();
    QVERIFY(!QApplication::overrideCursor());
}

// The observer fires while the search runs, and by then a wait cursor has been pushed. Once the
// dialog is on screen the cross cursor is back on top, so the wait cursor is popped before the
// dialog shows.
void TestServerList::hourglassDuringTheSearch() {
    answerWith({instances("ServerName;one;;")});
    QApplication::setOverrideCursor(Qt::CrossCursor);
    // Starting at ArrowCursor makes the compare fail if the observer never ran.
    Qt::CursorShape duringSearch = Qt::ArrowCursor;
    dmo::testing::setSearchObserver([&] {
        if (QApplication::overrideCursor())
            duringSearch = QApplication::overrideCursor()->shape();
    });
    Qt::CursorShape whileShown = Qt::ArrowCursor;
    TfrmSQLServerList dialog(nullptr);
    whenShown(&dialog, [&](TfrmSQLServerList* shown) {
        // No null check is needed here: the cross cursor pushed above must still be on the stack.
        whileShown = QApplication::overrideCursor()->shape();
        QTest::mouseClick(shown->btnCancel, Qt::LeftButton);
    });
    QCOMPARE(dialog.ShowModal(), int(ui::mrCancel));
    QCOMPARE(duringSearch, Qt::WaitCursor);
    QCOMPARE(whileShown, Qt::CrossCursor);
    QApplication::restoreOverrideCursor();
    QVERIFY(!QApplication::overrideCursor());
}

// "..." in the logon dialog when the list cannot be had: the box stands over the logon dialog, which stays
// open with its server box as it was.
void TestServerList::errorBoxStandsOverTheLogonDialog() {
    // A missing driver makes the list button fail before any search is sent.
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    TfrmLogon logon(nullptr, nullptr, false, QString(), false, true, false);
    QString serverBefore;
    QString serverAfter;
    bool stayedOpen = false;
    whenShown(&logon, [&](TfrmLogon* shown) {
        serverBefore = shown->cboServerName->currentText();
        // The click returns with the logon dialog still open, so the state is read straight after
        // it.
        QTest::mouseClick(shown->btnServerList, Qt::LeftButton);
        serverAfter = shown->cboServerName->currentText();
        stayedOpen = shown->isVisible();
    });
    QCOMPARE(logon.ShowModal(), int(ui::mrCancel));
    QVERIFY(stayedOpen);
    QCOMPARE(serverAfter, serverBefore);
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Невозможно создать обьект SQLDMO.SQLServer!"));
    QCOMPARE(boxes[0].owner, static_cast<QObject*>(&logon));
}

// Owner choice, row by row: the given owner if it is shown; otherwise the active window; otherwise
// no owner at all.
void TestServerList::errorBoxOwner_data() {
    QTest::addColumn<bool>("withOwner");
    QTest::addColumn<bool>("ownerShown");
    QTest::addColumn<bool>("otherShown");  // another window, shown and active
    QTest::addColumn<QString>("expected"); // "owner", "other" or "none"
    QTest::newRow("owner shown") << true << true << true << "owner";
    QTest::newRow("owner hidden, another window active") << true << false << true << "other";
    QTest::newRow("no owner, another window active") << false << false << true << "other";
    QTest::newRow("no owner and no window") << false << false << false << "none";
}

// The list's own window is never shown when the search fails, so the box never belongs to it.
void TestServerList::errorBoxOwner() {
    QFETCH(bool, withOwner);
    QFETCH(bool, ownerShown);
    QFETCH(bool, otherShown);
    QFETCH(QString, expected);
    settings::setValue(settings::keys::OdbcDriver, "No Such Driver");
    // Both windows live on the stack and are hidden or destroyed when the row ends.
    QWidget owner;
    owner.resize(300, 200);
    QWidget other;
    other.resize(300, 200);
    if (otherShown) {
        other.show();
        other.activateWindow();
        // The wait ensures the other window really is the active one before the dialog looks for
        // an owner. The owner is only waited on to be exposed.
        QVERIFY(QTest::qWaitForWindowActive(&other));
    }
    if (ownerShown) {
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
    }
    TfrmSQLServerList dialog(withOwner ? &owner : nullptr);
    // The search fails before the dialog appears, so ShowModal returns mrCancel at once.
    QCOMPARE(dialog.ShowModal(), int(ui::mrCancel));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QObject* const wanted = expected == "owner" ? &owner : expected == "other" ? &other : nullptr;
    QCOMPARE(boxes[0].owner, wanted);
}

QTEST_MAIN(TestServerList)
#include "tst_serverlist.moc"
