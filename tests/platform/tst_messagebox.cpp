/*
 * Tests the ui message-box routine in several ways. With interception on, boxes are only recorded
 * and answered from pushed answers, and no window opens. Without it, the real QMessageBox is found
 * as the active modal widget by a zero-delay timer or a poll, then clicked. Worker tests start a
 * QThread and keep the UI thread's loop running until the worker ends, which checks that boxes,
 * requests and their exceptions cross to the UI thread. Layout checks go through the boxlines
 * helpers, and language checks run a separate probe program under chosen locale variables and
 * compare the lines it prints.
 */
#include "BoxLines.h"

#include <MessageBox.h>
#include <UiThread.h>

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <stdexcept>

class TestMessageBox : public QObject {
    Q_OBJECT
private slots:
    // QtTest calls this after every test function, so interception switched on by one test is off
    // again before the next, and clear runs after it.
    void cleanup() {
        ui::testing::interceptBoxes(false);
        ui::testing::clear();
    }
    void interceptedBoxesAreRecordedAndAnswered();
    void realBoxReturnsTheClickedButton_data();
    void realBoxReturnsTheClickedButton();
    void workerBoxIsShownByTheUiThread();
    void processRequestsAndUpdatesRunsNoTimer();
    void requestExceptionReachesTheWorker();
    void boxKeepsItsLines_data();
    void boxKeepsItsLines();
    void qtTextsInTheUsersLanguage_data();
    void qtTextsInTheUsersLanguage();
};

namespace {

// KVBackupRestore's warning before a restore.
const QString RestoreWarning =
    QStringLiteral("Если вы восстанавливаете базу поверх существующей, то существующая\n"
                   "база будет удалена, а вместо нее будет создана выбранная вами\n"
                   "версия базы данных Korvellan! Продолжить???");

// The probe's standard output, split at newlines with empty lines dropped. Error is empty on
// success, and lines stay empty whenever error is set.
struct ProbeRun {
    QStringList lines;
    QString error;
};

// Starts the probe as a user starts a program: with the given language settings in place of the test's.
ProbeRun runProbe(const QStringList& environment, const QStringList& arguments) {
    // All four locale variables are removed first, so only the row's settings decide the probe's
    // language, never the test runner's own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    // Each setting splits at its first '='. For example "LANG=ru_RU.UTF-8" becomes the name LANG
    // with the value ru_RU.UTF-8, and anything after a further '=' stays in the value.
    for (const QString& setting : environment)
        env.insert(setting.section(QLatin1Char('='), 0, 0), setting.section(QLatin1Char('='), 1));
    // The offscreen platform lets the probe create and lay out widgets with no display attached.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(KV_BOX_PROBE), arguments);
    // On timeout the process is killed and waited for again, so the QProcess is not destroyed
    // while its child still runs.
    if (!probe.waitForFinished(120000)) {
        probe.kill();
        probe.waitForFinished();
        return {{}, QStringLiteral("the probe did not end within two minutes")};
    }
    // Standard error is read before the status check so that a failure message can carry it.
    const QString errors = QString::fromUtf8(probe.readAllStandardError());
    // A crash and a nonzero exit code both count as failure.
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return {{}, QStringLiteral("the probe failed: ") + errors};
    return {QString::fromUtf8(probe.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
            {}};
}

} // namespace

// The one pushed answer is used by the first box. With no answer left, the test expects the first
// button of the set: mrOk for the default Ok, mrYes for YesNo.
void TestMessageBox::interceptedBoxesAreRecordedAndAnswered() {
    ui::testing::interceptBoxes(true);
    ui::testing::pushAnswer(ui::mrNo);
    QCOMPARE(ui::messageBox("first", "Внимание!", ui::Icon::Question, ui::Buttons::YesNo), int(ui::mrNo));
    QCOMPARE(ui::messageBox("second", "Ошибка", ui::Icon::Error), int(ui::mrOk));
    QCOMPARE(ui::messageBox("third", QString(), ui::Icon::None, ui::Buttons::YesNo), int(ui::mrYes));
    const QList<ui::testing::ShownBox> shown = ui::testing::shownBoxes();
    QCOMPARE(shown.size(), 3);
    QCOMPARE(shown[0].text, QString("first"));
    QCOMPARE(shown[0].caption, QString("Внимание!"));
    QCOMPARE(shown[0].icon, ui::Icon::Question);
    QCOMPARE(shown[1].caption, QString("Ошибка"));
    // No buttons argument means Ok only.
    QCOMPARE(shown[1].buttons, ui::Buttons::Ok);
    // No top-level widget exists, so interception opened no real dialog.
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
}

void TestMessageBox::realBoxReturnsTheClickedButton_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("yes") << int(QMessageBox::Yes) << int(ui::mrYes);
    QTest::newRow("no") << int(QMessageBox::No) << int(ui::mrNo);
}

// The zero-delay timer is queued before messageBox blocks, so it fires inside the box's own modal
// loop. It then finds the box and clicks the row's button, and messageBox must map that button to
// the row's result.
void TestMessageBox::realBoxReturnsTheClickedButton() {
    QFETCH(int, button);
    QFETCH(int, result);
    QString seenText;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(box);
        seenText = box->text();
        box->button(QMessageBox::StandardButton(button))->click();
    });
    QCOMPARE(ui::messageBox("Продолжить???", "Внимание!", ui::Icon::Question, ui::Buttons::YesNo), result);
    QCOMPARE(seenText, QString("Продолжить???"));
}

void TestMessageBox::workerBoxIsShownByTheUiThread() {
    QObject owner;
    int result = ui::mrNone;
    QThread* shownOn = nullptr;
    // The worker writes result, which is read only after isFinished.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        result = ui::messageBox("Продолжить???", "Внимание!", ui::Icon::Question, ui::Buttons::YesNo);
    }));
    // The box runs its own loop on this thread once the worker asks for it; the poll answers it there.
    QTimer poll;
    // Every 5 ms the main thread looks for a modal box. It records its own thread and answers No,
    // which shows that the box ran on the UI thread and not on the worker.
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownOn = QThread::currentThread();
            box->button(QMessageBox::No)->click();
        }
    });
    poll.start();
    worker->start();
    // QTRY_VERIFY keeps the event loop running, so the worker's request can be received and the
    // poll can fire.
    QTRY_VERIFY(worker->isFinished());
    poll.stop();
    QCOMPARE(result, int(ui::mrNo));
    QCOMPARE(shownOn, QThread::currentThread());

    // With interception on, the explicit owner passed by the worker is recorded with the box.
    ui::testing::interceptBoxes(true);
    ui::testing::pushAnswer(ui::mrCancel);
    worker.reset(QThread::create(
        [&] { result = ui::messageBox("text", "Ошибка", ui::Icon::Error, ui::Buttons::OkCancel, &owner); }));
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    QCOMPARE(result, int(ui::mrCancel));
    QCOMPARE(ui::testing::shownBoxes().size(), 1);
    QCOMPARE(ui::testing::shownBoxes().first().owner, &owner);

    // A box whose routine names no owner belongs to the window that the worker's requests are shown for.
    QObject form;
    // Set before the worker starts and reset after it ends, so later boxes are not attributed to
    // form.
    ui::setRequestOwner(&form);
    worker.reset(QThread::create([&] { ui::messageBox("text", "Ошибка", ui::Icon::Error); }));
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    ui::setRequestOwner(nullptr);
    QCOMPARE(ui::testing::shownBoxes().size(), 2);
    QCOMPARE(ui::testing::shownBoxes().last().owner, &form);
}

void TestMessageBox::processRequestsAndUpdatesRunsNoTimer() {
    // Atomic because the worker's request writes it while this thread reads it.
    std::atomic<bool> requestRan = false;
    bool timerFired = false;
    // Due before the wait starts.
    QTimer::singleShot(1, [&] { timerFired = true; });
    // Sleeping 5 ms makes the 1 ms timer already due before any pumping starts.
    QThread::msleep(5);
    std::unique_ptr<QThread> worker(QThread::create([&] {
        ui::runOnUiThread([&] {
            // A QVERIFY failure here only returns from the lambda.
            QVERIFY(ui::isUiThread());
            requestRan = true;
        });
    }));
    worker->start();
    // As a UI thread that waits for its worker does: the worker's requests are carried out, timers wait.
    while (!worker->wait(5))
        ui::processRequestsAndUpdates();
    QVERIFY(requestRan);
    // processRequestsAndUpdates ran the request but must not have fired the due timer. The later
    // QTRY_VERIFY lets the normal loop fire it.
    QVERIFY(!timerFired);
    QTRY_VERIFY(timerFired);
}

void TestMessageBox::requestExceptionReachesTheWorker() {
    QString caught;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
            // The exception thrown on the UI thread is expected to come back out of runOnUiThread
            // on the worker, with its message kept.
            ui::runOnUiThread([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            caught = QString::fromUtf8(e.what());
        }
    }));
    worker->start();
    while (!worker->wait(5))
        ui::processRequestsAndUpdates();
    QCOMPARE(caught, QString("refused"));
}

void TestMessageBox::boxKeepsItsLines_data() {
    QTest::addColumn<QString>("text");
    // Whole is true when the text's own lines must stay unbroken, and false for a line too wide
    // for any screen: 40 repetitions of the phrase.
    QTest::addColumn<bool>("whole");
    QTest::newRow("restore warning") << RestoreWarning << true;
    QTest::newRow("lines parted by CR")
        << QStringLiteral("SQL-сервер не установлен!\rСмотрите раздел помощи \"Инсталляция Korvellan\"")
        << true;
    QTest::newRow("one short line") << QStringLiteral("Продолжить???") << true;
    QTest::newRow("a line wider than the screen")
        << QStringLiteral("существующая база ").repeated(40) << false;
}

void TestMessageBox::boxKeepsItsLines() {
    QFETCH(QString, text);
    QFETCH(bool, whole);
    QWidget owner;
    // The owner is placed at 40,50 with size 600x400, so the box's centre can be compared against
    // a known window.
    owner.setGeometry(40, 50, 600, 400);
    owner.show();
    QVERIFY(QTest::qWaitForWindowExposed(&owner));
    // Starting at the opposite of the expected value makes the compare fail if the timer never
    // found the box.
    bool linesWhole = !whole;
    bool insideScreen = false;
    QRect box;
    QRect screen;
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        QVERIFY(shown);
        linesWhole = boxlines::linesWhole(shown);
        insideScreen = boxlines::insideScreen(shown);
        box = shown->frameGeometry();
        screen = shown->screen()->availableGeometry();
        shown->button(QMessageBox::No)->click();
    });
    QCOMPARE(ui::messageBox(text, "Внимание!", ui::Icon::Warning, ui::Buttons::YesNo, &owner), int(ui::mrNo));
    QCOMPARE(linesWhole, whole);
    QVERIFY2(
        insideScreen,
        qPrintable(
            QStringLiteral("box %1,%2 %3x%4").arg(box.x()).arg(box.y()).arg(box.width()).arg(box.height())));
    if (whole) {
        // Widened, the box still stands over the middle of its owner.
        QVERIFY2((box.center() - owner.frameGeometry().center()).manhattanLength() <= 2,
                 qPrintable(QStringLiteral("box centre %1,%2").arg(box.center().x()).arg(box.center().y())));
    } else {
        // What the screen cannot hold is wrapped, at the screen's full width.
        QCOMPARE(box.width(), screen.width());
    }
}

// Each row gives the locale settings, the expected box button texts and the expected file-dialog
// lines. LC_MESSAGES overrides LANG, while LANGUAGE=ru under LANG=C.UTF-8 still yields English.
void TestMessageBox::qtTextsInTheUsersLanguage_data() {
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QStringList>("boxButtons");
    QTest::addColumn<QStringList>("fileDialog");
    const QStringList english{"&Yes", "&No"};
    const QStringList englishFileDialog{"look-in Look in:", "file-name File &name:", "button &Open",
                                        "button Cancel"};
    const QStringList russian{"&Да", "&Нет"};
    const QStringList russianFileDialog{"look-in Перейти к:", "file-name &Имя файла:", "button &Открыть",
                                        "button Отмена"};
    QTest::newRow("LANG=ru_RU.UTF-8") << QStringList{"LANG=ru_RU.UTF-8"} << russian << russianFileDialog;
    QTest::newRow("LANG=C.UTF-8") << QStringList{"LANG=C.UTF-8"} << english << englishFileDialog;
    QTest::newRow("LANG=en_US.UTF-8") << QStringList{"LANG=en_US.UTF-8"} << english << englishFileDialog;
    QTest::newRow("LC_MESSAGES=ru_RU.UTF-8 over LANG=en_US.UTF-8")
        << QStringList{"LANG=en_US.UTF-8", "LC_MESSAGES=ru_RU.UTF-8"} << russian << russianFileDialog;
    QTest::newRow("LANG=C.UTF-8 with LANGUAGE=ru")
        << QStringList{"LANG=C.UTF-8", "LANGUAGE=ru"} << english << englishFileDialog;
    QTest::newRow("no language set") << QStringList{} << english << englishFileDialog;
}

void TestMessageBox::qtTextsInTheUsersLanguage() {
    QFETCH(QStringList, environment);
    QFETCH(QStringList, boxButtons);
    QFETCH(QStringList, fileDialog);
    const QString translations = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    // The Russian rows cannot pass without Qt's Russian catalogue, so the test is skipped instead
    // of failed.
    if (!QFileInfo::exists(translations + QStringLiteral("/qtbase_ru.qm")))
        QSKIP(qPrintable(QStringLiteral("Qt's Russian translation is not installed in %1 (Debian package "
                                        "qt6-translations-l10n)")
                             .arg(translations)));

    // Box mode gets the text and the caption. The expected output is the caption, then one line
    // per button, then the line and screen checks, in that order.
    const ProbeRun box = runProbe(environment, {"box", RestoreWarning, "Внимание!"});
    QVERIFY2(box.error.isEmpty(), qPrintable(box.error));
    QStringList expected{"caption Внимание!"};
    for (const QString& button : boxButtons)
        expected << "button " + button;
    // The programs' own texts stay as written, and the lines whole, in every language.
    expected << "lines whole"
             << "screen inside";
    QCOMPARE(box.lines, expected);

    // File mode prints the file dialog's labels and buttons, which are compared as a whole list.
    const ProbeRun file = runProbe(environment, {"file"});
    QVERIFY2(file.error.isEmpty(), qPrintable(file.error));
    QCOMPARE(file.lines, fileDialog);
}

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
