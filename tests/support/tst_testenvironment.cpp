// A test started by a person at a shell, with no test settings of its own in the environment, must leave that
// person's home folder alone and tidy its temporary folder away.
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestTestEnvironment : public QObject {
    Q_OBJECT
private slots:
    void testStartedByHandLeavesHomeAlone_data();
    void testStartedByHandLeavesHomeAlone();
};

namespace {

QStringList contents(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        found.append(it.next());
    return found;
}

} // namespace

void TestTestEnvironment::testStartedByHandLeavesHomeAlone_data() {
    QTest::addColumn<QString>("settings"); // relative to the home folder; empty: not set
    QTest::newRow("no settings named") << "";
    QTest::newRow("the user's own settings named") << ".config/Korvellan/Korvellan.ini";
}

void TestTestEnvironment::testStartedByHandLeavesHomeAlone() {
    QFETCH(QString, settings);
    QTemporaryDir scratch;
    const QString home = scratch.filePath("home");
    const QString tmp = scratch.filePath("tmp");
    QVERIFY(QDir().mkpath(home));
    QVERIFY(QDir().mkpath(tmp));

    // What a person's shell would hold: a home folder, no test settings, no XDG folders.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KORVELLAN_SETTINGS", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM", "LC_ALL"})
        env.remove(name);
    env.insert("HOME", home);
    env.insert("TMPDIR", tmp);
    if (!settings.isEmpty())
        env.insert("KORVELLAN_SETTINGS", home + "/" + settings);

    // This test writes passwords into the settings through the settings layer.
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(WRITING_TEST_PATH, QStringList());
    QVERIFY(process.waitForFinished(120000));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             process.readAllStandardError().constData());

    QCOMPARE(contents(home), QStringList());
    QCOMPARE(contents(tmp), QStringList());
}

QTEST_GUILESS_MAIN(TestTestEnvironment)
#include "tst_testenvironment.moc"
