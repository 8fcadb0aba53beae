#include <CodePage.h>
#include <Settings.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <unistd.h>

class TestSettings : public QObject {
    Q_OBJECT
private slots:
    void init();
    void defaults_data();
    void defaults();
    void fileOverridesDefaults();
    void writtenFileIsPrivate();
    void refusesPasswordFileReadableByOthers();
    void acceptsReadableFileWithoutSecrets();
    void codePageRoundTrip_data();
    void codePageRoundTrip();
    void unknownCodePageIsAnError();

private:
    QTemporaryDir dir_;
    QString path_;
};

void TestSettings::init() {
    path_ = dir_.filePath(QString("settings-%1.ini").arg(QTest::currentTestFunction()));
    QFile::remove(path_);
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(path_));
    settings::reload();
}

void TestSettings::defaults_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("sa") << settings::keys::SaPassword << "8";
    QTest::newRow("backup operator") << settings::keys::BackupOperatorPassword << "w7qrm3xz";
    QTest::newRow("service") << settings::keys::ServicePassword << "tobvulaxsi";
    QTest::newRow("operator") << settings::keys::OperatorPassword << "qupzethl";
    QTest::newRow("manager") << settings::keys::ManagerPassword << "vixobuk";
    QTest::newRow("driver") << settings::keys::OdbcDriver << "FreeTDS";
}

void TestSettings::defaults() {
    QFETCH(QString, key);
    QFETCH(QString, value);
    QCOMPARE(settings::string(key), value);
}

void TestSettings::fileOverridesDefaults() {
    settings::setValue(settings::keys::SaPassword, "another");
    QCOMPARE(settings::string(settings::keys::SaPassword), QString("another"));
    QCOMPARE(settings::string(settings::keys::ManagerPassword), QString("vixobuk"));
    QCOMPARE(settings::writableFile(), path_);
}

void TestSettings::writtenFileIsPrivate() {
    settings::setValue(settings::keys::ManagerPassword, "m");
    QCOMPARE(QFile::permissions(path_) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
}

void TestSettings::refusesPasswordFileReadableByOthers() {
    settings::setValue(settings::keys::SaPassword, "leaked");
    settings::setValue(settings::keys::OdbcDriver, "Other");
    QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);

    // The refusal goes to standard error: catch it there.
    QTemporaryDir errDir;
    const QString errPath = errDir.filePath("stderr.txt");
    std::fflush(stderr);
    const int saved = dup(2);
    QVERIFY(std::freopen(QFile::encodeName(errPath).constData(), "w", stderr));
    settings::reload();
    const QString sa = settings::string(settings::keys::SaPassword);
    const QString driver = settings::string(settings::keys::OdbcDriver);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);

    QCOMPARE(sa, QString("8"));
    QCOMPARE(driver, QString("FreeTDS"));
    QFile err(errPath);
    QVERIFY(err.open(QIODevice::ReadOnly));
    const QString message = QString::fromLocal8Bit(err.readAll());
    QVERIFY2(message.contains(path_) && message.contains("chmod 600"), qPrintable(message));
}

void TestSettings::acceptsReadableFileWithoutSecrets() {
    settings::setValue(settings::keys::OdbcDriver, "Other");
    QFile::setPermissions(path_, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    settings::reload();
    QCOMPARE(settings::string(settings::keys::OdbcDriver), QString("Other"));
}

void TestSettings::codePageRoundTrip_data() {
    QTest::addColumn<QString>("codePage");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("windows-1251") << "windows-1251" << QString("Ошибка")
                                  << QByteArray("\xce\xf8\xe8\xe1\xea\xe0");
    QTest::newRow("utf-8") << "UTF-8" << QString("Ошибка") << QString("Ошибка").toUtf8();
    QTest::newRow("unmappable becomes ?") << "windows-1251" << QString("a€ü") << QByteArray("a\x88?");
}

void TestSettings::codePageRoundTrip() {
    QFETCH(QString, codePage);
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    settings::setValue(settings::keys::CodePage, codePage);
    QCOMPARE(codepage::fromUnicode(text), bytes);
    if (!text.contains(QChar(0xFC)))
        QCOMPARE(codepage::toUnicode(bytes), text);
}

void TestSettings::unknownCodePageIsAnError() {
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, codepage::fromUnicode("x", "no-such-code-page"));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
