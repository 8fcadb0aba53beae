#include <ufrmMain.h>

#include <QTest>

class TestFrmMain : public QObject {
    Q_OBJECT
private slots:
    void windowFrame();
    void customMode();
};

void TestFrmMain::windowFrame() {
    TfrmMain form;
    QCOMPARE(form.windowTitle(), QString("Резервное копирование/восстановление базы Korvellan"));
    QCOMPARE(form.size(), QSize(492, 349));
    QCOMPARE(form.minimumSize(), form.maximumSize());
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(!(form.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
}

void TestFrmMain::customMode() {
    TfrmMain form;
    QVERIFY(!form.CustomMode());
    form.SetCustomMode(true);
    QVERIFY(form.CustomMode());
}

QTEST_MAIN(TestFrmMain)
#include "tst_frmmain.moc"
