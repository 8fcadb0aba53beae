// The logon dialog, driven through its controls: its history in the current user's registry, and logons
// through the real FreeTDS driver against the TDS test server.
#include "../platform/dmo/BrowserResponder.h"
#include "../support/ModalDialog.h"

#include <Connection.h>
#include <ConnectionString.h>
#include <MessageBox.h>
#include <RegFile.h>
#include <Registry.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uSQLTools.h>
#include <ufrmLogon.h>
#include <ufrmSQLServerList.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using tdstest::Column;
using tdstest::Reply;

namespace {

const QString HistoryKey = QStringLiteral("\\Software\\Korvellan3");

using dialogtest::whenShown;

// Shows the dialog and runs the steps in it.
int run(TfrmLogon& dialog, std::function<void(TfrmLogon*)> steps) {
    // The steps are registered before ShowModal because ShowModal does not return until the dialog
    // closes, so they have to run inside its modal loop; the value returned is the dialog's
    // result, compared with ui::mrOk or ui::mrCancel.
    whenShown(&dialog, steps);
    return dialog.ShowModal();
}

// Aims at the indicator at the left edge and the vertical middle, not at the widget's centre, so
// the click toggles the box as a user's click on the box would; the centre of a wide check box can
// lie past the end of its text.
void clickCheckBox(QCheckBox* box) {
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
}

// Collects the drop-down entries only; the edit text of an editable box is not among them unless
// it is also an item.
QStringList items(const QComboBox* box) {
    QStringList result;
    for (int i = 0; i < box->count(); ++i)
        result << box->itemText(i);
    return result;
}

// The texts of the message boxes recorded since the last ui::testing::clear(), in the order they
// were shown.
QStringList boxTexts() {
    QStringList texts;
    for (const ui::testing::ShownBox& box : ui::testing::shownBoxes())
        texts << box.text;
    return texts;
}

} // namespace

// Qt Test runs each private slot as one test; init and cleanup wrap every test function, so each
// starts with a new TDS server, an empty registry folder and no recorded message boxes.
class TestLogon : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstUse();
    void historyLoaded_data();
    void historyLoaded();
    void acceptedLogonMovesToFront_data();
    void acceptedLogonMovesToFront();
    void sixServersWritten();
    void historyNotWrittenUnlessAsked();
    void historyWithoutItsKey();
    void historyValueOfAnotherType();
    void historyReachesTheHiveWholeOrNotAtAll_data();
    void historyReachesTheHiveWholeOrNotAtAll();

    void refusedLogonShowsEachLine_data();
    void refusedLogonShowsEachLine();
    void errorBoxesInOrder();
    void ownErrorHandler();
    void failureWithoutErrorLines();
    void windowsAuthenticationLeavesLoginHistory();
    void windowsAuthenticationControls();
    void sysadminRequired();
    void collectOnly_data();
    void collectOnly();
    void presetLoginName();
    void otherServer();
    void enterLogsOnEscapeDoesNothing();
    void closeBoxCancels();
    void placedOverItsOwner();
    void textsShownWhole();
    void tabOrder();
    void serverListFillsServerBox_data();
    void serverListFillsServerBox();

private:
    void writeHistory(const QMap<QString, QString>& values);
    QString historyValue(const QString& name);
    bool historyValueExists(const QString& name);
    void acceptSqlLogon(TfrmLogon& dialog, const QString& server, const QString& login);

    // Created anew for each test in init. Its port is chosen when it starts, which is why the
    // tests ask for port() or serverName() instead of writing a fixed address.
    std::unique_ptr<tdstest::TdsTestServer> server_;
    // The temporary folder that stands as the current user's registry for one test; resetting it
    // in cleanup removes the history the test wrote.
    std::unique_ptr<QTemporaryDir> hive_;
};

void TestLogon::initTestCase() {
    // Message boxes are recorded instead of being shown, so a refused logon does not block the
    // test and shownBoxes() can be checked afterwards.
    ui::testing::interceptBoxes(true);
    // The "..." button searches 127.0.0.1 only.
    settings::setValue(settings::keys::BrowserAddress, "127.0.0.1");
    settings::setValue(settings::keys::BrowserWait, 1000);
    // Every logon the dialog makes goes through the FreeTDS ODBC driver.
    settings::setValue(settings::keys::OdbcDriver, "FreeTDS");
}

void TestLogon::init() {
    // Forgets the boxes recorded by the previous test before anything else runs.
    ui::testing::clear();
    server_ = std::make_unique<tdstest::TdsTestServer>();
    hive_ = std::make_unique<QTemporaryDir>();
    QVERIFY(hive_->isValid());
    // Points the registry at the new folder, so the dialog finds an empty hive unless the test
    // writes history first.
    settings::setValue(settings::keys::CurrentUserRegistryFolder, hive_->path());
}

void TestLogon::cleanup() {
    // Drops the Windows logon that windowsAuthenticationLeavesLoginHistory sets, so it cannot
    // reach later tests.
    db::testing::clearWindowsLogon();
    server_.reset();
    hive_.reset();
}

// Writes each pair as a string value under the history key. The key has to exist afterwards even
// in a fresh hive, or the QVERIFY fails the test; QMap hands the pairs over sorted by name.
void TestLogon::writeHistory(const QMap<QString, QString>& values) {
    registry::Registry registry;
    QVERIFY(registry.openKey(HistoryKey, true));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        registry.writeString(it.key(), it.value());
}

// "<no key>" cannot be told apart from a stored value of that text, but it differs from QString(),
// so a comparison with an empty string fails when the key itself is missing. An absent value under
// an existing key reads as an empty string, which the history tests rely on.
QString TestLogon::historyValue(const QString& name) {
    registry::Registry registry;
    if (!registry.openKeyReadOnly(HistoryKey))
        return QStringLiteral("<no key>");
    return registry.readString(name);
}

// False both when the key cannot be opened and when the key exists without the value.
bool TestLogon::historyValueExists(const QString& name) {
    registry::Registry registry;
    return registry.openKeyReadOnly(HistoryKey) && registry.valueExists(name);
}

// Logs on through SQL Server authentication with the password "pw" and expects the dialog to end
// with ok. The other-server box is ticked first because the server box starts disabled (see
// firstUse).
void TestLogon::acceptSqlLogon(TfrmLogon& dialog, const QString& server, const QString& login) {
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        // Without an active window, setFocus has no effect and the typed keys would not reach the
        // boxes as a user's would.
        shown->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(shown));
        // Typed, so that the boxes' own completion has its say, as it has for a user.
        for (auto [box, text] :
             {std::pair{shown->cboServerName, server}, std::pair{shown->cboUserName, login}}) {
            box->setFocus();
            // The box may already show the first history entry; clearing it keeps the typed text
            // from being appended to that entry.
            box->lineEdit()->clear();
            QTest::keyClicks(box->lineEdit(), text);
        }
        shown->edtPassword->setFocus();
        QTest::keyClicks(shown->edtPassword, "pw");
        // Return in the password field presses btnLogon, the default button.
        QTest::keyClick(shown->edtPassword, Qt::Key_Return);
    });
    QCOMPARE(result, int(ui::mrOk));
}

// Arguments as these tests use them: owner, connection, whether the Windows authentication box is
// shown, database name, whether history is kept, whether the other-server box starts ticked, and
// whether a sysadmin login is required.
void TestLogon::firstUse() {
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    QCOMPARE(historyValue("Logon_server1"), QString()); // the key now exists, empty

    // An empty hive yields a single "(LOCAL)" server and the logins "manager" and "operator".
    // ServerName and LoginName stay empty until a logon is accepted.
    QCOMPARE(dialog.windowTitle(), QString("Подключиться ..."));
    QCOMPARE(dialog.cboServerName->currentText(), QString("(LOCAL)"));
    QCOMPARE(items(dialog.cboServerName), QStringList{"(LOCAL)"});
    QVERIFY(!dialog.cboServerName->isEnabled());
    QVERIFY(!dialog.btnServerList->isEnabled());
    QVERIFY(!dialog.cbxOtherServer->isChecked());
    QCOMPARE(dialog.cboUserName->currentText(), QString("manager"));
    QCOMPARE(items(dialog.cboUserName), (QStringList{"manager", "operator"}));
    QVERIFY(dialog.edtPassword->text().isEmpty());
    QCOMPARE(dialog.edtPassword->echoMode(), QLineEdit::Password);
    QVERIFY(dialog.cbxWinAuthentication->isHidden());
    QVERIFY(dialog.btnLogon->isDefault());
    QCOMPARE(dialog.ServerName(), QString());
    QCOMPARE(dialog.LoginName(), QString());

    // Captured inside the steps, while the dialog is still shown; the password field holds the
    // focus at the start.
    QWidget* focused = nullptr;
    QCOMPARE(run(dialog,
                 [&](TfrmLogon* shown) {
                     focused = shown->focusWidget();
                     QTest::mouseClick(shown->btnCancel, Qt::LeftButton);
                 }),
             int(ui::mrCancel));
    QCOMPARE(focused, static_cast<QWidget*>(dialog.edtPassword));
    // Cancel writes no history, although creating the dialog already created the key.
    QVERIFY(!historyValueExists("Logon_server1"));
    QVERIFY(!historyValueExists("Logon_user1"));
}

// Rows, as the code handles them: an empty first position makes the dialog fall back to its
// defaults and ignore the later positions, while an empty later position is skipped. No more than
// five servers and ten logins are read, so S6 and U11 never appear.
void TestLogon::historyLoaded_data() {
    QTest::addColumn<QStringList>("servers"); // positions 1, 2, ...; "" leaves a position empty
    QTest::addColumn<QStringList>("users");
    QTest::addColumn<QStringList>("serverList");
    QTest::addColumn<QStringList>("userList");
    QTest::newRow("first server empty, second set")
        << QStringList{"", "SRV2"} << QStringList{"", "bob"} << QStringList{"(LOCAL)"}
        << QStringList{"manager", "operator"};
    QTest::newRow("gap skipped") << QStringList{"A", "B", "", "D", "E"} << QStringList{"u1", "", "u3"}
                                 << QStringList{"A", "B", "D", "E"} << QStringList{"u1", "u3"};
    QTest::newRow("five servers and ten logins read, no more")
        << QStringList{"S1", "S2", "S3", "S4", "S5", "S6"}
        << QStringList{"U1", "U2", "U3", "U4", "U5", "U6", "U7", "U8", "U9", "U10", "U11"}
        << QStringList{"S1", "S2", "S3", "S4", "S5"}
        << QStringList{"U1", "U2", "U3", "U4", "U5", "U6", "U7", "U8", "U9", "U10"};
}

void TestLogon::historyLoaded() {
    QFETCH(QStringList, servers);
    QFETCH(QStringList, users);
    QFETCH(QStringList, serverList);
    QFETCH(QStringList, userList);
    QMap<QString, QString> values;
    for (int i = 0; i < servers.size(); ++i)
        values.insert(QString("Logon_server%1").arg(i + 1), servers[i]);
    for (int i = 0; i < users.size(); ++i)
        values.insert(QString("Logon_user%1").arg(i + 1), users[i]);
    writeHistory(values);

    // A null connection is enough here, since only what the constructor loads is checked.
    TfrmLogon dialog(nullptr, nullptr, false, QString(), true, false, false);
    QCOMPARE(items(dialog.cboServerName), serverList);
    QCOMPARE(items(dialog.cboUserName), userList);
    // After loading, the current text is the first list entry.
    QCOMPARE(dialog.cboServerName->currentText(), serverList.first());
    QCOMPARE(dialog.cboUserName->currentText(), userList.first());
}

void TestLogon::acceptedLogonMovesToFront_data() {
    // "%p" stands for the test server's port; every name given to the driver means this machine.
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QStringList>("written"); // Logon_server1..5 afterwards
    // localhost,%p matches the typed LocalHost,%p without regard to case, so it is removed and the
    // typed spelling goes first: LocalHost, (LOCAL), GAMMA. Only three values are written;
    // positions 4 and 5 never existed and read as empty.
    QTest::newRow("other letter case: the typed text replaces the old entry")
        << QStringList{"(LOCAL),%p", "localhost,%p", "GAMMA"} << "LocalHost,%p"
        << QStringList{"LocalHost,%p", "(LOCAL),%p", "GAMMA", "", ""};
    // The list is loaded as (local), B, D, E with the gap dropped, and written back into positions
    // 1 to 4. Position 5 is left alone, so it keeps its old "E".
    QTest::newRow("already first: order unchanged")
        << QStringList{"(local),%p", "B", "", "D", "E"} << "(local),%p"
        << QStringList{"(local),%p", "B", "D", "E", "E"};
    QTest::newRow("new entry") << QStringList{"A", "B"} << "127.0.0.1,%p"
                               << QStringList{"127.0.0.1,%p", "A", "B", "", ""};
}

// Each row logs on with the typed server and the login "Operator", then checks the accepted values
// and the five server positions written to the hive.
void TestLogon::acceptedLogonMovesToFront() {
    QFETCH(QStringList, servers);
    QFETCH(QString, server);
    QFETCH(QStringList, written);
    const QString port = QString::number(server_->port());
    // The placeholder is replaced in the table and in the expected values alike, so the
    // comparisons hold whatever port the server gets.
    servers.replaceInStrings("%p", port);
    server.replace("%p", port);
    written.replaceInStrings("%p", port);
    QMap<QString, QString> values;
    for (int i = 0; i < servers.size(); ++i)
        values.insert(QString("Logon_server%1").arg(i + 1), servers[i]);
    // "Operator" matches "operator" without regard to case; it replaces that entry and goes first,
    // which leaves Operator, MANAGER and no third login.
    values.insert("Logon_user1", "MANAGER");
    values.insert("Logon_user2", "operator");
    writeHistory(values);

    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    acceptSqlLogon(dialog, server, "Operator");
    QVERIFY(connection.connected());
    QCOMPARE(dialog.ServerName(), server);
    QCOMPARE(dialog.LoginName(), QString("Operator"));
    QCOMPARE(dialog.LoginPassword(), QString()); // emptied on success
    QStringList stored;
    for (int i = 1; i <= written.size(); ++i)
        stored << historyValue(QString("Logon_server%1").arg(i));
    QCOMPARE(stored, written);
    QCOMPARE(historyValue("Logon_user1"), QString("Operator"));
    QCOMPARE(historyValue("Logon_user2"), QString("MANAGER"));
    QVERIFY(!historyValueExists("Logon_user3"));
    // The drop-down lists of the open dialog are copies taken when it was created.
    QCOMPARE(items(dialog.cboServerName).first(), servers.first());
}

// The full history of five servers and ten logins is there before a logon that adds a new server
// and the new login U11.
void TestLogon::sixServersWritten() {
    QMap<QString, QString> values;
    for (int i = 1; i <= 5; ++i)
        values.insert(QString("Logon_server%1").arg(i), QString("S%1").arg(i));
    for (int i = 1; i <= 10; ++i)
        values.insert(QString("Logon_user%1").arg(i), QString("U%1").arg(i));
    writeHistory(values);

    {
        db::Connection connection;
        TfrmLogon dialog(nullptr, &connection, false, "Korvellan", true, false, false);
        acceptSqlLogon(dialog, server_->serverName(), "U11");
        QCOMPARE(server_->logins().last().database, QString("Korvellan"));
    }
    // Writing is not capped the way reading is: the new server pushes S5 into position 6 and U10
    // into position 11.
    QCOMPARE(historyValue("Logon_server1"), server_->serverName());
    QCOMPARE(historyValue("Logon_server6"), QString("S5"));
    QCOMPARE(historyValue("Logon_user1"), QString("U11"));
    QCOMPARE(historyValue("Logon_user11"), QString("U10"));

    // A new dialog reads only the first five servers and the first ten logins, so S5 and U10 are
    // in the hive but not in its lists.
    TfrmLogon next(nullptr, nullptr, false, QString(), true, false, false);
    QCOMPARE(items(next.cboServerName), (QStringList{server_->serverName(), "S1", "S2", "S3", "S4"}));
    QCOMPARE(items(next.cboUserName).size(), 10);
    QCOMPARE(items(next.cboUserName).last(), QString("U9"));

    // Only names went into the hive: no password.
    QFile hive(registry::hiveFilePath(registry::RootKey::CurrentUser));
    QVERIFY(hive.open(QIODevice::ReadOnly));
    const QByteArray bytes = hive.readAll();
    // u"U11" is three UTF-16 units, six bytes, and that is the form the stored name takes in the
    // file. The password is looked for both as UTF-16 (four bytes) and as plain bytes, and is
    // found in neither.
    QVERIFY(bytes.contains(QByteArray::fromRawData(reinterpret_cast<const char*>(u"U11"), 6)));
    QVERIFY(!bytes.contains(QByteArray::fromRawData(reinterpret_cast<const char*>(u"pw"), 4)));
    QVERIFY(!bytes.contains("pw"));
}

void TestLogon::historyNotWrittenUnlessAsked() {
    db::Connection connection;
    // The fifth argument is false: the logon still connects, but the history key stays empty.
    TfrmLogon dialog(nullptr, &connection, false, QString(), false, false, false);
    acceptSqlLogon(dialog, server_->serverName(), "manager");
    QVERIFY(connection.connected());
    QVERIFY(!historyValueExists("Logon_server1"));
    QVERIFY(!historyValueExists("Logon_user1"));
}

void TestLogon::historyWithoutItsKey() {
    // A hive folder that cannot exist: the key can be neither opened nor created.
    QFile blocker(hive_->filePath("file"));
    // A plain file in the place of a folder means the path below it can never become a directory.
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    settings::setValue(settings::keys::CurrentUserRegistryFolder, hive_->filePath("file/registry"));

    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    // When the key cannot be opened, the boxes stay empty; even the defaults a fresh hive gives
    // are not filled in.
    QCOMPARE(dialog.cboServerName->count(), 0);
    QCOMPARE(dialog.cboUserName->count(), 0);
    QCOMPARE(dialog.cboServerName->currentText(), QString());
    QCOMPARE(dialog.cboUserName->currentText(), QString());
    // A logon still works; the history that cannot be written is dropped without a word.
    acceptSqlLogon(dialog, server_->serverName(), "manager");
    QVERIFY(connection.connected());
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// Writes a number where the dialog expects a string, then checks that creating the dialog throws
// registry::Error instead of loading the history.
void TestLogon::historyValueOfAnotherType() {
    {
        registry::Registry registry;
        QVERIFY(registry.openKey(HistoryKey, true));
        registry.writeInteger("Logon_user1", 7);
    }
    QVERIFY_THROWS_EXCEPTION(registry::Error,
                             TfrmLogon(nullptr, nullptr, false, QString(), true, false, false));
}

void TestLogon::historyReachesTheHiveWholeOrNotAtAll_data() {
    // Room is the gap between the hive's size limit and the prepared file's size; in the second
    // row the new server's name does not fit within it.
    QTest::addColumn<int>("room"); // bytes the hive may still grow by
    QTest::addColumn<bool>("written");
    QTest::newRow("room for the history") << 1000 << true;
    // Enough for the longer first server, not for the second that the logon adds.
    QTest::newRow("the hive near its limit") << 40 << false;
}

// The logon's history reaches the hive in one change or not at all: where the hive cannot take all of it,
// the history stays as it was, the registry says why on standard error, and the logon stands.
void TestLogon::historyReachesTheHiveWholeOrNotAtAll() {
    QFETCH(int, room);
    QFETCH(bool, written);
    // REG_SZ data as UTF-16 with its terminating NUL, two bytes per unit: "(LOCAL)" becomes 8
    // units, 16 bytes.
    const auto text = [](const QString& value) {
        const QString whole = value + QChar(0);
        return QByteArray(reinterpret_cast<const char*>(whole.utf16()), whole.size() * 2);
    };
    // Builds a hive file with the same history as a user would have, plus a sibling key whose
    // string value only pads the file to the chosen size.
    const auto hiveWithFiller = [&](qsizetype filler) {
        registry::Key root{"HKEY_CURRENT_USER", {}, {}};
        registry::Key& software = root.subkeys.push_back(registry::Key{"Software", {}, {}});
        registry::Key& history = software.subkeys.push_back(registry::Key{"Korvellan3", {}, {}});
        history.setValue("Logon_server1", registry::RegSz, text("(LOCAL)"));
        history.setValue("Logon_user1", registry::RegSz, text("manager"));
        software.subkeys.push_back(registry::Key{"Filler", {}, {}})
            .setValue("Text", registry::RegSz, text(QString(filler, 'x')));
        return registry::formatRegFile(root);
    };
    // Every letter of the filler takes two bytes.
    const qsizetype filler = (registry::MaxHiveFileSize - room - hiveWithFiller(0).size()) / 2;
    const QByteArray before = hiveWithFiller(filler);
    QCOMPARE(before.size(), registry::MaxHiveFileSize - room);
    const QString hive = registry::hiveFilePath(registry::RootKey::CurrentUser);
    QFile file(hive);
    // The file is written straight to the path the registry reads for the current user, so the
    // dialog finds this history.
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(before) == before.size());
    file.close();

    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    // Registered before the logon: the test then fails if the warning never comes, and it is not
    // reported as an unexpected message. In the pattern, four backslashes in the C++ literal
    // become one literal backslash in the key path.
    if (!written)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^The values written to the registry key "
                                                "HKEY_CURRENT_USER\\\\Software\\\\Korvellan3 are lost: "
                                                ".* would grow beyond \\d+ bytes"));
    acceptSqlLogon(dialog, server_->serverName(), "manager");
    QVERIFY(connection.connected());
    QVERIFY(ui::testing::shownBoxes().isEmpty());
    if (written) {
        // One object, which reads the large hive once.
        registry::Registry registry;
        QVERIFY(registry.openKeyReadOnly(HistoryKey));
        // The logon's server goes first, and the (LOCAL) that was there moves to the second
        // position.
        QCOMPARE(registry.readString("Logon_server1"), server_->serverName());
        QCOMPARE(registry.readString("Logon_server2"), QString("(LOCAL)"));
        QCOMPARE(registry.readString("Logon_user1"), QString("manager"));
    } else {
        QFile after(hive);
        QVERIFY(after.open(QIODevice::ReadOnly));
        // A byte-for-byte comparison shows the refused write left no partial change in the file.
        QVERIFY(after.readAll() == before);
    }
}

// Both the refused password and an unreachable port are expected to produce two lines from the
// driver.
void TestLogon::refusedLogonShowsEachLine_data() {
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("lines");
    QTest::newRow("wrong password") << true << 2;
    QTest::newRow("no server on the port") << false << 2;
}

void TestLogon::refusedLogonShowsEachLine() {
    QFETCH(bool, reachable);
    QFETCH(int, lines);
    server_->setCredentials({{"manager", "right"}});
    // Port 1 on this machine stands for an address where no server is listening.
    const QString serverName = reachable ? server_->serverName() : QString("127.0.0.1,1");

    // What the driver says to this attempt, line by line.
    QStringList expected;
    {
        // The same attempt, made directly through ConnectToServer, gives the lines the dialog is
        // expected to show, one box per line, whatever wording the driver uses.
        db::Connection probe;
        int code = 0;
        QVERIFY(!ConnectToServer(&probe, &expected, code, true, serverName, QString(), "manager", "wrong"));
    }
    QCOMPARE(expected.size(), lines);
    // Forgets anything recorded during the probe, so that only the dialog's boxes are counted.
    ui::testing::clear();

    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    bool stayedOpen = false;
    QString password;
    // The login is left as the default "manager". Boxes are only recorded, so the click returns
    // while the dialog is still open and its state can be read.
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(serverName);
        QTest::keyClicks(shown->edtPassword, "wrong");
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
        stayedOpen = shown->isVisible();
        password = shown->edtPassword->text();
    });
    // A refused logon leaves the dialog open with the password kept, and its result is cancel, not
    // ok.
    QCOMPARE(result, int(ui::mrCancel));
    QVERIFY(stayedOpen);
    QCOMPARE(password, QString("wrong"));
    QCOMPARE(boxTexts(), expected);
    for (const ui::testing::ShownBox& box : ui::testing::shownBoxes()) {
        QCOMPARE(box.caption, QString("Ошибка"));
        QCOMPARE(box.icon, ui::Icon::Error);
        QCOMPARE(box.buttons, ui::Buttons::Ok);
    }
    QVERIFY(!connection.connected());
    QCOMPARE(dialog.ServerName(), QString());
    QCOMPARE(dialog.LoginName(), QString());
    QVERIFY(!historyValueExists("Logon_server1"));
}

void TestLogon::errorBoxesInOrder() {
    // Each line becomes one box, in the order given; an empty list shows none.
    TfrmLogon dialog(nullptr, nullptr, false, QString(), true, false, false);
    dialog.ShowLogonErrors(&dialog, 100, {"first", "second", "third"});
    QCOMPARE(boxTexts(), (QStringList{"first", "second", "third"}));
    ui::testing::clear();
    dialog.ShowLogonErrors(&dialog, 0, {});
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// With a handler set, a failed logon goes to the handler instead of to message boxes. The empty
// password does not match "right", so the server refuses the login.
void TestLogon::ownErrorHandler() {
    server_->setCredentials({{"manager", "right"}});
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    QObject* sender = nullptr;
    int code = -1;
    QStringList lines;
    dialog.SetOnLogonError([&](QObject* Sender, int ErrorCode, const QStringList& Errors) {
        sender = Sender;
        code = ErrorCode;
        lines = Errors;
    });
    run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server_->serverName());
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
    });
    QCOMPARE(sender, &dialog);
    QCOMPARE(code, ConnectErrorAuthentication);
    // On failure, the lines received are printed joined with "|".
    QVERIFY2(lines.contains("Login failed for user 'manager'."), qPrintable(lines.join('|')));
    QVERIFY(ui::testing::shownBoxes().isEmpty());
}

// Every SET LANGUAGE batch gets this error reply from the test server, so the logon fails after
// the login was accepted. The dialog then stays open, shows no box and records no server.
void TestLogon::failureWithoutErrorLines() {
    // The logon itself is accepted, but the connection's language cannot be set: no error lines.
    server_->addRule("SET LANGUAGE.*", Reply::error(2732, "Error number 2732 is invalid."));
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    bool stayedOpen = false;
    run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server_->serverName());
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
        stayedOpen = shown->isVisible();
    });
    QVERIFY(stayedOpen);
    QVERIFY(ui::testing::shownBoxes().isEmpty());
    QCOMPARE(dialog.ServerName(), QString());
}

void TestLogon::windowsAuthenticationLeavesLoginHistory() {
    // No Kerberos here: the Windows logon is made as "winuser", so that the dialog's path for Windows
    // authentication runs through the real driver.
    db::testing::setWindowsLogon("winuser", "secret");
    server_->setCredentials({{"winuser", "secret"}});
    writeHistory({{"Logon_user1", "bob"}, {"Logon_user2", "alice"}});

    db::Connection connection;
    // The third argument shows the Windows authentication box. The preset login "typed" and the
    // password typed below are both there when the box is ticked.
    TfrmLogon dialog(nullptr, &connection, true, QString(), true, false, false);
    dialog.SetLoginName("typed");
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server_->serverName());
        QTest::keyClicks(shown->edtPassword, "left over");
        clickCheckBox(shown->cbxWinAuthentication);
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
    });
    QCOMPARE(result, int(ui::mrOk));
    QVERIFY(connection.connected());
    QCOMPARE(server_->logins().last().user, QString("winuser"));
    QVERIFY(dialog.WinAuthentication());
    QCOMPARE(dialog.ServerName(), server_->serverName());
    // With Windows authentication the login comes back empty while the password text is kept, and
    // the login history stays bob, alice with nothing added; only the server is recorded.
    QCOMPARE(dialog.LoginName(), QString());
    QCOMPARE(dialog.LoginPassword(), QString("left over"));
    QCOMPARE(historyValue("Logon_server1"), server_->serverName());
    QCOMPARE(historyValue("Logon_user1"), QString("bob"));
    QCOMPARE(historyValue("Logon_user2"), QString("alice"));
    QVERIFY(!historyValueExists("Logon_user3"));
}

void TestLogon::windowsAuthenticationControls() {
    TfrmLogon dialog(nullptr, nullptr, true, QString(), true, false, false);
    QVERIFY(!dialog.cbxWinAuthentication->isHidden());
    QVERIFY(!dialog.cbxWinAuthentication->isChecked());
    // The two colours must differ, or the palette checks below could not tell enabled from
    // disabled.
    const QColor window = QApplication::palette().color(QPalette::Active, QPalette::Base);
    const QColor buttonFace = QApplication::palette().color(QPalette::Active, QPalette::Button);
    QVERIFY(window != buttonFace);
    QList<QWidget*> controls{dialog.cboUserName, dialog.edtPassword, dialog.lblUser, dialog.lblPassword};

    dialog.edtPassword->setText("kept");
    // Changing the state without showing the dialog is enough: it disables the user and password
    // fields and their labels, and paints both fields with the button colour. Unticking restores
    // the window colour and enables them again.
    dialog.cbxWinAuthentication->setChecked(true);
    for (QWidget* control : controls)
        QVERIFY2(!control->isEnabled(), qPrintable(control->objectName()));
    QCOMPARE(dialog.cboUserName->palette().color(QPalette::Base), buttonFace);
    QCOMPARE(dialog.edtPassword->palette().color(QPalette::Base), buttonFace);
    QCOMPARE(dialog.edtPassword->text(), QString("kept"));

    dialog.cbxWinAuthentication->setChecked(false);
    for (QWidget* control : controls)
        QVERIFY2(control->isEnabled(), qPrintable(control->objectName()));
    QCOMPARE(dialog.cboUserName->palette().color(QPalette::Base), window);
    QCOMPARE(dialog.edtPassword->palette().color(QPalette::Base), window);
}

void TestLogon::sysadminRequired() {
    // The test server answers the role query with 1 for "admin" and 0 for any other user, which
    // drives the dialog's sysadmin check.
    server_->addRule("SELECT ISNULL\\(IS_SRVROLEMEMBER.*", [](const tdstest::Batch& batch) {
        return Reply::rows({{"Result", Column::Int}}, {{batch.user == "admin" ? 1 : 0}});
    });
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, true);
    // Each flag starts with the value that makes its check fail, so the assertions cannot pass if
    // the steps never ran.
    bool stayedOpen = false;
    bool openAfterRefusal = false;
    bool historyAfterRefusal = true;
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server_->serverName());
        shown->cboUserName->setEditText("operator");
        QTest::keyClicks(shown->edtPassword, "pw");
        // "operator" logs on but is not a sysadmin: the connection stays open, one box is shown,
        // the dialog stays open and no history is written yet.
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
        stayedOpen = shown->isVisible();
        openAfterRefusal = connection.connected();
        historyAfterRefusal = historyValueExists("Logon_user1");

        // The second attempt as "admin" passes the check and ends the dialog with ok.
        shown->cboUserName->setEditText("admin");
        QTest::keyClicks(shown->edtPassword, "pw");
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
    });
    QVERIFY(stayedOpen);
    QVERIFY(openAfterRefusal);
    QVERIFY(!historyAfterRefusal);
    QCOMPARE(result, int(ui::mrOk));
    const QList<ui::testing::ShownBox> boxes = ui::testing::shownBoxes();
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes[0].text, QString("Внимание! Требуется пользователь с полными правами к базе данных!"));
    QCOMPARE(boxes[0].caption, QString("Ошибка"));
    QCOMPARE(boxes[0].icon, ui::Icon::None);
    QVERIFY(connection.connected());
    // Two logins reached the server, one per attempt.
    QCOMPARE(server_->logins().size(), 2);
    QCOMPARE(server_->logins().last().user, QString("admin"));
    QCOMPARE(dialog.LoginName(), QString("admin"));
    // The refused login had moved to the front in memory; the accepted one now stands before it.
    QCOMPARE(historyValue("Logon_user1"), QString("admin"));
    QCOMPARE(historyValue("Logon_user2"), QString("operator"));
    QCOMPARE(historyValue("Logon_user3"), QString("manager"));
}

void TestLogon::collectOnly_data() {
    QTest::addColumn<bool>("windows");
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("loginName");
    QTest::newRow("SQL Server authentication, empty server") << false << ""
                                                             << "bob";
    QTest::newRow("Windows authentication keeps the login") << true << " srv "
                                                            << "";
}

// With a null connection the dialog only collects what was entered: no connection reaches the
// server, and the history keeps its old values even though keeping history was asked for.
void TestLogon::collectOnly() {
    QFETCH(bool, windows);
    QFETCH(QString, server);
    QFETCH(QString, loginName);
    writeHistory({{"Logon_server1", "OLD"}, {"Logon_user1", "olduser"}});
    TfrmLogon dialog(nullptr, nullptr, true, "Korvellan", true, false, false);
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server);
        shown->cboUserName->setEditText("bob");
        QTest::keyClicks(shown->edtPassword, "secret");
        if (windows)
            clickCheckBox(shown->cbxWinAuthentication);
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
    });
    QCOMPARE(result, int(ui::mrOk));
    // The server text comes back as typed, spaces and an empty string included. Under Windows
    // authentication the login comes back empty even though "bob" was typed.
    QCOMPARE(dialog.ServerName(), server);
    QCOMPARE(dialog.LoginName(), loginName);
    QCOMPARE(dialog.LoginPassword(), QString("secret"));
    QCOMPARE(dialog.WinAuthentication(), windows);
    QCOMPARE(server_->connectionCount(), 0);
    QCOMPARE(historyValue("Logon_server1"), QString("OLD"));
    QCOMPARE(historyValue("Logon_user1"), QString("olduser"));
    QVERIFY(!historyValueExists("Logon_server2"));
    QVERIFY(!historyValueExists("Logon_user2"));
}

void TestLogon::presetLoginName() {
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    // Only the edit text changes: the name does not join the list, and LoginName stays empty until
    // a logon is accepted.
    dialog.SetLoginName("kvbackupoperator");
    QCOMPARE(dialog.cboUserName->currentText(), QString("kvbackupoperator"));
    QCOMPARE(dialog.LoginName(), QString());
    QCOMPARE(items(dialog.cboUserName), (QStringList{"manager", "operator"}));
}

void TestLogon::otherServer() {
    // The sixth argument ticks the other-server box from the start, which enables the server box
    // and the list button. The focus still starts in the password field.
    TfrmLogon dialog(nullptr, nullptr, false, QString(), true, true, false);
    QVERIFY(dialog.cbxOtherServer->isChecked());
    QVERIFY(dialog.cboServerName->isEnabled());
    QVERIFY(dialog.btnServerList->isEnabled());
    QWidget* focusAtStart = nullptr;
    QWidget* focusAfterTick = nullptr;
    const int result = run(dialog, [&](TfrmLogon* shown) {
        focusAtStart = shown->focusWidget();
        shown->cboServerName->setEditText("EDITED");
        clickCheckBox(shown->cbxOtherServer); // unticked: disabled, the text stays and is used
        QVERIFY(!shown->cboServerName->isEnabled());
        QVERIFY(!shown->btnServerList->isEnabled());
        // Ticking the box moves the focus into the server box.
        clickCheckBox(shown->cbxOtherServer);
        focusAfterTick = shown->focusWidget();
        clickCheckBox(shown->cbxOtherServer);
        // With a null connection, the click ends the dialog with ok at once, and the text edited
        // while the box was unticked is used.
        QTest::mouseClick(shown->btnLogon, Qt::LeftButton);
    });
    QCOMPARE(result, int(ui::mrOk));
    QCOMPARE(focusAtStart, static_cast<QWidget*>(dialog.edtPassword));
    QCOMPARE(focusAfterTick, static_cast<QWidget*>(dialog.cboServerName));
    QCOMPARE(dialog.ServerName(), QString("EDITED"));
}

void TestLogon::enterLogsOnEscapeDoesNothing() {
    db::Connection connection;
    TfrmLogon dialog(nullptr, &connection, false, QString(), true, false, false);
    bool openAfterEscape = false;
    const int result = run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        shown->cboServerName->setEditText(server_->serverName());
        // Escape is sent both to the password field and to the server box; neither closes the
        // dialog.
        QTest::keyClick(shown->edtPassword, Qt::Key_Escape);
        QTest::keyClick(shown->cboServerName, Qt::Key_Escape);
        openAfterEscape = shown->isVisible();
        QTest::keyClick(shown->edtPassword, Qt::Key_Return);
    });
    QVERIFY(openAfterEscape);
    QCOMPARE(result, int(ui::mrOk));
    QVERIFY(connection.connected());
    // Enter in the server box did not add the typed name to its list.
    QCOMPARE(items(dialog.cboServerName), QStringList{"(LOCAL)"});
}

void TestLogon::closeBoxCancels() {
    TfrmLogon dialog(nullptr, nullptr, false, QString(), true, false, false);
    // Closing through the window frame ends with cancel and sets no server.
    QCOMPARE(run(dialog, [](TfrmLogon* shown) { shown->close(); }), int(ui::mrCancel));
    QCOMPARE(dialog.ServerName(), QString());
    // Shown again, it still holds what it held.
    dialog.cboUserName->setEditText("again");
    QCOMPARE(run(dialog, [](TfrmLogon* shown) { QTest::mouseClick(shown->btnLogon, Qt::LeftButton); }),
             int(ui::mrOk));
    QCOMPARE(dialog.LoginName(), QString("again"));
    // "(LOCAL)" comes from the server box, which has held its default since the dialog was
    // created.
    QCOMPARE(dialog.ServerName(), QString("(LOCAL)"));
}

void TestLogon::placedOverItsOwner() {
    QWidget owner;
    owner.setGeometry(30, 40, 700, 500);
    owner.show();
    TfrmLogon dialog(&owner, nullptr, false, QString(), true, false, false);
    QPoint centre;
    run(dialog, [&](TfrmLogon* shown) { centre = shown->geometry().center(); });
    // The dialog's centre has to lie within 2 pixels of the owner's frame centre, counting both
    // axes together; a failure prints the centre found.
    QVERIFY2((centre - owner.frameGeometry().center()).manhattanLength() <= 2,
             qPrintable(QString("%1,%2").arg(centre.x()).arg(centre.y())));

    // A dialog without an owner is centred on the available area of its screen instead.
    TfrmLogon alone(nullptr, nullptr, false, QString(), true, false, false);
    owner.hide();
    run(alone, [&](TfrmLogon* shown) { centre = shown->geometry().center(); });
    const QPoint screenCentre = alone.screen()->availableGeometry().center();
    QVERIFY2((centre - screenCentre).manhattanLength() <= 2,
             qPrintable(QString("%1,%2").arg(centre.x()).arg(centre.y())));
}

void TestLogon::textsShownWhole() {
    TfrmLogon dialog(nullptr, nullptr, true, QString(), true, false, false);
    // Checks the direct children of a dialog that shows the Windows authentication box. Labels
    // with text and check boxes need at least their size hint, buttons the width of their text,
    // and every control must end inside the dialog.
    for (QWidget* control : dialog.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        int needed = 0;
        if (auto* label = qobject_cast<QLabel*>(control); label && !label->text().isEmpty())
            needed = label->sizeHint().width();
        else if (auto* box = qobject_cast<QCheckBox*>(control))
            needed = box->sizeHint().width();
        else if (auto* button = qobject_cast<QPushButton*>(control))
            needed = button->fontMetrics().horizontalAdvance(button->text());
        QVERIFY2(control->width() >= needed, qPrintable(control->objectName()));
        QVERIFY2(control->geometry().right() < dialog.width(), qPrintable(control->objectName()));
    }
    // The dialog's height is checked against a fixed pixel count.
    QCOMPARE(dialog.height(), 238);
}

void TestLogon::tabOrder() {
    // With Windows authentication shown and the other-server box ticked, every control is enabled
    // and in the tab chain. Nine presses go round the eight controls and come back to the password
    // field.
    TfrmLogon dialog(nullptr, nullptr, true, QString(), true, true, false);
    QList<QWidget*> visited;
    run(dialog, [&](TfrmLogon* shown) {
        for (int i = 0; i < 9; ++i) {
            QWidget* focused = shown->focusWidget();
            // In an editable combo box the focus sits on its line edit; the box itself is recorded
            // so it can be compared with the dialog's members.
            if (qobject_cast<QComboBox*>(focused->parentWidget()))
                focused = focused->parentWidget(); // the edit field inside a combo box
            visited << focused;
            // The key goes to the widget that really holds the focus, which is the line edit
            // inside a combo box.
            QTest::keyClick(shown->focusWidget(), Qt::Key_Tab);
        }
    });
    const QList<QWidget*> expected{dialog.edtPassword,          dialog.btnLogon,      dialog.btnCancel,
                                   dialog.cboServerName,        dialog.btnServerList, dialog.cbxOtherServer,
                                   dialog.cbxWinAuthentication, dialog.cboUserName,   dialog.edtPassword};
    QCOMPARE(visited, expected);
}

void TestLogon::serverListFillsServerBox_data() {
    QTest::addColumn<QList<QByteArray>>("answers");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("server");
    // The browser answer is parsed into "HOST\INST": host and instance are joined with a backslash
    // and come out upper-case. An empty answer with ok empties the server box, and the cancel
    // button leaves "(LOCAL)" in it.
    QTest::newRow("first server taken")
        << QList<QByteArray>{BrowserResponder::answer(QString("ServerName;host;InstanceName;inst;;"))} << "ok"
        << "HOST\\INST";
    QTest::newRow("empty list empties the box") << QList<QByteArray>{} << "ok"
                                                << "";
    QTest::newRow("Отмена leaves the box")
        << QList<QByteArray>{BrowserResponder::answer(QString("ServerName;host;;"))} << "cancel"
        << "(LOCAL)";
}

void TestLogon::serverListFillsServerBox() {
    QFETCH(QList<QByteArray>, answers);
    QFETCH(QString, button);
    QFETCH(QString, server);
    // The responder answers the dialog's browser request on its own port; the address was set once
    // in initTestCase.
    BrowserResponder responder(answers);
    settings::setValue(settings::keys::BrowserPort, responder.port());

    TfrmLogon dialog(nullptr, nullptr, false, QString(), true, false, false);
    QString serverBox;
    run(dialog, [&](TfrmLogon* shown) {
        clickCheckBox(shown->cbxOtherServer);
        // Queued before the click because the server list is modal and mouseClick does not return
        // until it closes; the timer fires inside the list's own event loop, checks that the logon
        // dialog owns it, and presses the chosen button.
        QTimer::singleShot(0, shown, [&] {
            auto* list = qobject_cast<TfrmSQLServerList*>(QApplication::activeModalWidget());
            QVERIFY(list);
            QCOMPARE(list->parentWidget(), static_cast<QWidget*>(&dialog));
            QTest::mouseClick(button == "ok" ? list->btnOk : list->btnCancel, Qt::LeftButton);
        });
        QTest::mouseClick(shown->btnServerList, Qt::LeftButton);
        serverBox = shown->cboServerName->currentText();
    });
    QCOMPARE(serverBox, server);
    // The list asked the browser exactly once.
    QCOMPARE(responder.requests().size(), 1);
}

// Creates the application object and runs every private slot of TestLogon.
QTEST_MAIN(TestLogon)
#include "tst_logon.moc"
