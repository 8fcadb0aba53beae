// The dialog-driving helpers: a step runs on its dialog, and a window that never comes fails the test at
// once, naming that window, instead of leaving the test in a modal loop until ctest's time-out. The failing
// cases run in a helper process (this program started again), whose result and output are checked here.
#include "HelperProcess.h"
#include "ModalDialog.h"

#include <QCoreApplication>
#include <QDialog>
#include <QMessageBox>
#include <QTest>

#include <cstring>

using dialogtest::when;
using dialogtest::whenShown;

namespace {

// Short, so that the failing cases end soon; the helpers' own wait is far longer.
constexpr int ShortWaitMs = 300;

class AwaitedDialog : public QDialog {
    Q_OBJECT
public:
    AwaitedDialog() { setWindowTitle(QStringLiteral("Awaited")); }
};

} // namespace

// The cases that must fail; each would wait in a modal loop for ever if the helpers only gave up.
class Failing : public QObject {
    Q_OBJECT
private slots:
    // Another window is shown instead of the dialog.
    void anotherWindowInstead() {
        AwaitedDialog dialog;
        whenShown(
            &dialog, [](AwaitedDialog* shown) { shown->accept(); }, ShortWaitMs);
        QMessageBox box(QMessageBox::Information, QStringLiteral("Instead"), QStringLiteral("shown instead"));
        box.exec();
    }

    // The dialog is shown, but a window opened over it stays the active modal window.
    void windowOverTheDialog() {
        AwaitedDialog dialog;
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Over it"), QStringLiteral("over the dialog"));
        // Opened before the step first looks.
        QTimer::singleShot(0, &dialog, [&box] { box.exec(); });
        whenShown(
            &dialog, [](AwaitedDialog* shown) { shown->accept(); }, ShortWaitMs);
        dialog.exec();
    }

    // A condition that never holds while the test waits in a modal window.
    void conditionNeverHolds() {
        QObject context;
        when(
            &context, [] { return false; }, [] {}, QStringLiteral("The progress window"), ShortWaitMs);
        QDialog other;
        other.setWindowTitle(QStringLiteral("Unrelated"));
        other.exec();
    }
};

class TestModalDialog : public QObject {
    Q_OBJECT
private slots:
    void stepRunsOnTheShownDialog();
    void windowThatNeverComesFailsAtOnce_data();
    void windowThatNeverComesFailsAtOnce();
};

// The step runs once the dialog is the active modal window; a dialog that it leaves open is closed.
void TestModalDialog::stepRunsOnTheShownDialog() {
    AwaitedDialog dialog;
    bool ran = false;
    whenShown(&dialog, [&ran](AwaitedDialog* shown) { ran = shown->isVisible(); });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QVERIFY(ran);

    bool reached = false;
    when(
        &dialog, [&dialog] { return QApplication::activeModalWidget() == &dialog; },
        [&dialog, &reached] {
            reached = true;
            dialog.accept();
        },
        QStringLiteral("The awaited dialog"));
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QVERIFY(reached);
}

void TestModalDialog::windowThatNeverComesFailsAtOnce_data() {
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("message");
    QTest::newRow("another window instead")
        << "anotherWindowInstead"
        << "The dialog AwaitedDialog \"Awaited\" was not shown within 300 ms; the active modal window is "
           "QMessageBox \"Instead\"";
    QTest::newRow("window over the dialog")
        << "windowOverTheDialog"
        << "The dialog AwaitedDialog \"Awaited\" was not shown within 300 ms; the active modal window is "
           "QMessageBox \"Over it\"";
    QTest::newRow("condition never holds") << "conditionNeverHolds"
                                           << "The progress window was not shown within 300 ms; the active "
                                              "modal window is QDialog \"Unrelated\"";
}

void TestModalDialog::windowThatNeverComesFailsAtOnce() {
    QFETCH(QString, function);
    QFETCH(QString, message);
    const helpertest::Result helper = helpertest::run({"failing", function});
    QVERIFY2(helper.ended, qPrintable(function + " waited in a modal window"));
    // One test function failed; the helper's other functions (initTestCase, cleanupTestCase) passed.
    QVERIFY2(helper.exitCode == 1, helper.summary().constData());
    QVERIFY2(helper.output.contains("FAIL!  : Failing::" + function + "() " + message),
             helper.summary().constData());
}

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc == 3 && std::strcmp(argv[1], "failing") == 0) {
        Failing failing;
        return QTest::qExec(&failing, {QString::fromLocal8Bit(argv[0]), QString::fromLocal8Bit(argv[2])});
    }
    TestModalDialog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_modaldialog.moc"
