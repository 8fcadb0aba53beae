#include <MessageBox.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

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

QTEST_MAIN(TestMessageBox)
#include "tst_messagebox.moc"
