#include <MessageBox.h>
#include <UiThread.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <stdexcept>

class TestMessageBox : public QObject {
    Q_OBJECT
private slots:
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
};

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
    QCOMPARE(shown[1].buttons, ui::Buttons::Ok);
    QCOMPARE(QApplication::topLevelWidgets().size(), 0);
}

void TestMessageBox::realBoxReturnsTheClickedButton_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("result");
    QTest::newRow("yes") << int(QMessageBox::Yes) << int(ui::mrYes);
    QTest::newRow("no") << int(QMessageBox::No) << int(ui::mrNo);
}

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
    std::unique_ptr<QThread> worker(QThread::create([&] {
        result = ui::messageBox("Продолжить???", "Внимание!", ui::Icon::Question, ui::Buttons::YesNo);
    }));
    // The box runs its own loop on this thread once the worker asks for it; the poll answers it there.
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            shownOn = QThread::currentThread();
            box->button(QMessageBox::No)->click();
        }
    });
    poll.start();
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    poll.stop();
    QCOMPARE(result, int(ui::mrNo));
    QCOMPARE(shownOn, QThread::currentThread());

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
    ui::setRequestOwner(&form);
    worker.reset(QThread::create([&] { ui::messageBox("text", "Ошибка", ui::Icon::Error); }));
    worker->start();
    QTRY_VERIFY(worker->isFinished());
    ui::setRequestOwner(nullptr);
    QCOMPARE(ui::testing::shownBoxes().size(), 2);
    QCOMPARE(ui::testing::shownBoxes().last().owner, &form);
}

void TestMessageBox::processRequestsAndUpdatesRunsNoTimer() {
    std::atomic<bool> requestRan = false;
    bool timerFired = false;
    // Due before the wait starts.
    QTimer::singleShot(1, [&] { timerFired = true; });
    QThread::msleep(5);
    std::unique_ptr<QThread> worker(QThread::create([&] {
        ui::runOnUiThread([&] {
            QVERIFY(ui::isUiThread());
            requestRan = true;
        });
    }));
    worker->start();
    // As a UI thread that waits for its worker does: the worker's requests are carried out, timers wait.
    while (!worker->wait(5))
        ui::processRequestsAndUpdates();
    QVERIFY(requestRan);
    QVERIFY(!timerFired);
    QTRY_VERIFY(timerFired);
}

void TestMessageBox::requestExceptionReachesTheWorker() {
    QString caught;
    std::unique_ptr<QThread> worker(QThread::create([&] {
        try {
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

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
