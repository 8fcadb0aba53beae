// A test started by a person at a shell, with no test settings of its own in the environment, must leave that
// person's home folder alone and tidy its temporary folder away; so must a test whose helper process is
// killed.
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>

class TestTestEnvironment : public QObject {
    Q_OBJECT
private slots:
    void testStartedByHandLeavesHomeAlone_data();
    void testStartedByHandLeavesHomeAlone();
    void killedHelperLeavesNothing();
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

// "start-killed-helper": starts this program again as a helper that the system kills, as a test does that
// tries a crash (tst_registry's killed writer); 0 when the helper was killed.
int startKilledHelper() {
    QProcess helper;
    helper.start(QCoreApplication::applicationFilePath(), {"killed"});
    return helper.waitForFinished(60000) && helper.exitStatus() == QProcess::CrashExit ? 0 : 1;
}

// Neither the test nor its killed helper leaves anything in the temporary folder.
void TestTestEnvironment::killedHelperLeavesNothing() {
    QTemporaryDir scratch;
    const QString tmp = scratch.filePath("tmp");
    QVERIFY(QDir().mkpath(tmp));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TMPDIR", tmp);

    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QCoreApplication::applicationFilePath(), {"start-killed-helper"});
    QVERIFY(process.waitForFinished(120000));
    QVERIFY(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0);

    QCOMPARE(contents(tmp), QStringList());
}

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "killed") == 0)
        std::raise(SIGKILL);
    QCoreApplication app(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "start-killed-helper") == 0)
        return startKilledHelper();
    TestTestEnvironment test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_testenvironment.moc"
