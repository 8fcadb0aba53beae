// Reading and writing files as the programs do: to the end whatever size a file reports, never from or into
// a FIFO or a device, and a file replaced whole or not at all.
#include "../../support/HelperProcess.h"
#include "../../support/OtherUser.h"
#include "../../support/Umask.h"

#include <RegularFile.h>
#include <WriteFile.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <acl/libacl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size());
}

int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool giveTo(const QString& path, uid_t uid, gid_t gid) {
    return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

bool setMode(const QString& path, mode_t mode) {
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

// The access ACL of the file (not of what a link names) in its short form with numbers for names
// ("u::rw-,u:1001:rw-,g::r--,m::rw-,o::---"), or "none" when the file system keeps no ACLs.
QString aclOf(const QString& path) {
    const acl_t acl = acl_get_file(QFile::encodeName(path).constData(), ACL_TYPE_ACCESS);
    if (!acl)
        return QStringLiteral("none");
    char* text = acl_to_any_text(acl, nullptr, ',', TEXT_ABBREVIATE | TEXT_NUMERIC_IDS);
    const QString result = QString::fromUtf8(text);
    acl_free(text);
    acl_free(acl);
    return result;
}

// Sets the access ACL, or with `type` the default ACL of a folder; false when the file system refuses.
bool setAcl(const QString& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    const acl_t acl = acl_from_text(text);
    const bool set = acl && acl_set_file(QFile::encodeName(path).constData(), type, acl) == 0;
    acl_free(acl);
    return set;
}

// The value of an extended attribute of the file, or "<none>".
QByteArray attributeOf(const QString& path, const char* name) {
    char value[256];
    const ssize_t size = ::lgetxattr(QFile::encodeName(path).constData(), name, value, sizeof value);
    return size < 0 ? QByteArray("<none>") : QByteArray(value, size);
}

bool setAttribute(const QString& path, const char* name, const QByteArray& value) {
    return ::lsetxattr(QFile::encodeName(path).constData(), name, value.constData(), size_t(value.size()),
                       0) == 0;
}

// What a read through files::readRegularFile() gives, or "refused: " and the reason.
QByteArray readAndTell(const QString& path) {
    try {
        return files::readRegularFile(path, 1 << 20);
    } catch (const files::Error& e) {
        return QByteArray("refused: ") + e.what();
    }
}

// What files::replaceFile() (or files::appendToFile()) says, as "done" or "refused: " and the reason.
QByteArray replaceAndTell(const QString& path, const QByteArray& bytes, bool append = false) {
    try {
        if (append)
            files::appendToFile(path, bytes, 0644);
        else
            files::replaceFile(path, bytes);
        return "done";
    } catch (const files::Error& e) {
        return QByteArray("refused: ") + e.what();
    }
}

// The helpers "replace <path> <text> [<bytes>]" and "append <path> <text> [<bytes>]": write the text as the
// programs do, no file allowed to grow beyond the given size when one is given (a nearly full disk), and
// print "done" or "refused: " and the reason. They end with 0 either way.
int writeInHelper(int argc, char* argv[]) {
    helpertest::boundMemory();
    if (argc == 5 && !helpertest::limitFileSize(std::strtoull(argv[4], nullptr, 10)))
        return 2;
    const QString path = QFile::decodeName(argv[2]);
    const QByteArray text = argv[3];
    try {
        if (std::strcmp(argv[1], "replace") == 0)
            files::replaceFile(path, text);
        else
            files::appendToFile(path, text, 0644);
        std::printf("done\n");
    } catch (const files::Error& e) {
        std::printf("refused: %s\n", e.what());
    }
    return 0;
}

} // namespace

class TestFiles : public QObject {
    Q_OBJECT

    QTemporaryDir dir_{otheruser::temporaryDirTemplate()};
    QString path(const QString& name) const { return dir_.filePath(name); }
    // The names in the folder, to see that nothing was left behind.
    QStringList names() const {
        QStringList found =
            QDir(dir_.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);
        found.sort();
        return found;
    }
    // Makes "shared/state", holding "old", with the owner, group and mode of `owners` ("uid:gid mode"), in a
    // folder that every writer may write in, without the sticky bit.
    void makeSharedFile(const QString& owners, QString& target) {
        QVERIFY(setMode(dir_.path(), 0755));
        QVERIFY(QDir().mkpath(path("shared")));
        QVERIFY(setMode(path("shared"), 0777));
        target = path("shared/state");
        writeAll(target, "old");
        const QStringList owner = owners.section(' ', 0, 0).split(':');
        QVERIFY(giveTo(target, owner[0].toUInt(), owner[1].toUInt()));
        QVERIFY(setMode(target, owners.section(' ', 1).toUInt(nullptr, 8)));
    }
    // What replacing `target` with "new" says, done by `writer` in a child process, or by this process (root)
    // for the writer 0.
    static QByteArray replaceAs(uint writer, uint group, const QList<uint>& groups, const QString& target) {
        if (writer == 0)
            return replaceAndTell(target, "new");
        const otheruser::Result child =
            otheruser::run({writer, group, std::vector<gid_t>(groups.begin(), groups.end())},
                           [&] { return replaceAndTell(target, "new"); });
        return child.ended && child.exitCode == 0 ? child.output : "the writer failed: " + child.output;
    }

    // Puts what the row names at path: a FIFO, a link to a device, a folder.
    void makeSpecial(const QString& kind, const QString& at) {
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(at));
        else
            QVERIFY(QFile::link(kind, at));
    }

private slots:
    void init() {
        QVERIFY(dir_.isValid());
        for (const QString& name : names())
            QVERIFY(QFileInfo(path(name)).isDir() ? QDir(path(name)).removeRecursively()
                                                  : QFile::remove(path(name)));
    }

    // A file of /proc reports the size 0 and holds text: it is read to its end.
    void readsToTheEndWhateverTheSizeSays() {
        files::RegularFile file("/proc/self/status");
        QCOMPARE(file.status().st_size, 0);
        QByteArray streamed;
        char buffer[7];
        while (const qint64 got = file.read(buffer, sizeof buffer, 1 << 20))
            streamed.append(buffer, got);
        QVERIFY2(streamed.startsWith("Name:\t") && streamed.endsWith('\n'), streamed.left(100).constData());
        QVERIFY(files::readRegularFile("/proc/self/status", 1 << 20).startsWith("Name:\t"));
    }

    void readIsBounded_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("size"); // of a file made for the row
        QTest::addColumn<bool>("read");
        QTest::newRow("one byte below the bound") << QString() << 999 << true;
        QTest::newRow("at the bound") << QString() << 1000 << true;
        QTest::newRow("one byte beyond the bound") << QString() << 1001 << false;
        QTest::newRow("empty") << QString() << 0 << true;
        QTest::newRow("/proc file beyond the bound, reporting no size") << "/proc/self/status" << 0 << false;
    }
    // The bound holds for a read of the whole file and for a read in steps, whatever size the file reports.
    void readIsBounded() {
        QFETCH(QString, file);
        QFETCH(int, size);
        QFETCH(bool, read);
        if (file.isEmpty()) {
            file = path("data");
            writeAll(file, QByteArray(size, 'x'));
        }
        const qint64 bound = 1000;
        QByteArray whole;
        try {
            whole = files::readRegularFile(file, bound);
            QVERIFY(read);
            QCOMPARE(whole.size(), size);
        } catch (const files::Error& e) {
            QVERIFY2(!read, e.what());
            QCOMPARE(e.reason(), QString("it is larger than 1000 bytes"));
            QCOMPARE(e.systemError(), 0);
        }
        files::RegularFile stepwise(file);
        qint64 total = 0;
        try {
            char buffer[64];
            while (const qint64 got = stepwise.read(buffer, sizeof buffer, bound))
                total += got;
            QVERIFY(read);
            QCOMPARE(total, qint64(size));
        } catch (const files::Error& e) {
            QVERIFY2(!read, e.what());
            QVERIFY(total <= bound);
        }
    }

    void replacementTakesTheOldPermissions_data() {
        QTest::addColumn<int>("existing");    // 0: no file there
        QTest::addColumn<int>("newFileMode"); // -1: none given
        QTest::addColumn<int>("creationMask");
        QTest::addColumn<int>("mode");
        QTest::newRow("replaced file keeps its mode") << 0640 << 0600 << 0 << 0640;
        QTest::newRow("new file with a mode, loose umask") << 0 << 0600 << 0 << 0600;
        QTest::newRow("new file with a mode, strict umask") << 0 << 0644 << 077 << 0644;
        QTest::newRow("new file without a mode takes the umask") << 0 << -1 << 027 << 0640;
    }
    void replacementTakesTheOldPermissions() {
        QFETCH(int, existing);
        QFETCH(int, newFileMode);
        QFETCH(int, creationMask);
        QFETCH(int, mode);
        const QString file = path("state");
        if (existing) {
            writeAll(file, "old");
            QCOMPARE(::chmod(QFile::encodeName(file).constData(), mode_t(existing)), 0);
        }
        {
            const Umask mask{mode_t(creationMask)};
            files::replaceFile(file, "new",
                               newFileMode < 0 ? std::nullopt : std::optional<mode_t>(mode_t(newFileMode)));
        }
        QCOMPARE(readAll(file), QByteArray("new"));
        QCOMPARE(modeOf(file), mode);
        QCOMPARE(names(), QStringList{"state"});
    }

    void replacementKeepsALinkALink_data() {
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<int>("links");
        QTest::newRow("link to a file") << true << 1;
        QTest::newRow("link to a link to a file") << true << 2;
        QTest::newRow("link to a file not there yet") << false << 1;
    }
    void replacementKeepsALinkALink() {
        QFETCH(bool, targetExists);
        QFETCH(int, links);
        QVERIFY(QDir().mkpath(path("elsewhere")));
        const QString target = path("elsewhere/state");
        if (targetExists)
            writeAll(target, "old");
        QString named = target;
        for (int i = 0; i < links; ++i) {
            const QString link = path(QString("link%1").arg(i));
            // Relative, as an administrator makes them.
            QVERIFY(QFile::link(i == 0 ? "elsewhere/state" : QFileInfo(named).fileName(), link));
            named = link;
        }
        QCOMPARE(files::resolveLinks(named), path("elsewhere/state"));
        files::replaceFile(named, "new");
        QCOMPARE(readAll(target), QByteArray("new"));
        QVERIFY(QFileInfo(named).isSymLink());
        QCOMPARE(QDir(path("elsewhere")).entryList(QDir::Files), QStringList{"state"});
    }

    // A replaced file keeps who may use it: root keeps its owner and group, a member of its group the group,
    // anybody else makes it their own; the mode and the access ACL stay in every case: every user and group
    // that the ACL names keeps their rights, and the mode's group bits stay the ACL's mask, so that the
    // file's group gains nothing. A file without an ACL gets none, also in a folder whose default ACL would
    // give a new file one. A file the writer may not write, as the system grants write access (so root may),
    // is refused and kept.
    void replacementKeepsWhoMayUseTheFile_data() {
        QTest::addColumn<QString>("file");          // "uid:gid mode"
        QTest::addColumn<QString>("acl");           // set on the file, "" for none
        QTest::addColumn<QString>("folderDefault"); // the folder's default ACL, "" for none
        QTest::addColumn<uint>("writer");           // 0: root, the test itself
        QTest::addColumn<uint>("writerGroup");
        QTest::addColumn<QList<uint>>("writerGroups");
        QTest::addColumn<QString>("after"); // "uid:gid mode", or "kept" when refused
        QTest::newRow("root keeps another user's owner and group")
            << "1001:5000 640"
            << ""
            << "" << 0u << 0u << QList<uint>{} << "1001:5000 640";
        QTest::newRow("root writes a read-only file") << "1001:5000 444"
                                                      << ""
                                                      << "" << 0u << 0u << QList<uint>{} << "1001:5000 444";
        QTest::newRow("root keeps set-group-ID") << "1001:5000 2660"
                                                 << ""
                                                 << "" << 0u << 0u << QList<uint>{} << "1001:5000 2660";
        QTest::newRow("group member keeps the group")
            << "1001:5000 660"
            << ""
            << "" << 1002u << 1002u << QList<uint>{5000} << "1002:5000 660";
        QTest::newRow("owner keeps a group of theirs")
            << "1001:5000 600"
            << ""
            << "" << 1001u << 1001u << QList<uint>{5000} << "1001:5000 600";
        QTest::newRow("anybody else, where all may write")
            << "1001:5000 666"
            << ""
            << "" << 1003u << 5003u << QList<uint>{} << "1003:5003 666";
        QTest::newRow("owner's read-only file") << "1001:5000 444"
                                                << ""
                                                << "" << 1001u << 1001u << QList<uint>{5000} << "kept";
        QTest::newRow("group member, group may only read")
            << "1001:5000 640"
            << ""
            << "" << 1002u << 1002u << QList<uint>{5000} << "kept";
        const QString named = "u::rw-,u:1001:rw-,g::r--,m::rw-,o::---";
        QTest::newRow("ACL, root keeps a named user's rights")
            << "1002:5000 640" << named << "" << 0u << 0u << QList<uint>{} << "1002:5000 660";
        QTest::newRow("ACL, the owner keeps a named user's rights")
            << "1002:5000 640" << named << "" << 1002u << 1002u << QList<uint>{5000} << "1002:5000 660";
        QTest::newRow("ACL, a group member keeps a named group's rights")
            << "1002:5000 640"
            << "u::rw-,g::rw-,g:5001:r--,m::rw-,o::---"
            << "" << 1003u << 1003u << QList<uint>{5000} << "1003:5000 660";
        QTest::newRow("ACL, the named user writes and the file becomes theirs")
            << "1002:5000 640" << named << "" << 1001u << 1001u << QList<uint>{} << "1001:1001 660";
        QTest::newRow("ACL, a named user who may only read")
            << "1002:5000 640"
            << "u::rw-,u:1001:r--,g::r--,m::r--,o::---"
            << "" << 1001u << 1001u << QList<uint>{} << "kept";
        QTest::newRow("no ACL, in a folder with a default ACL")
            << "1002:5000 640"
            << ""
            << "u::rwx,g::r-x,g:5001:rwx,m::rwx,o::---" << 0u << 0u << QList<uint>{} << "1002:5000 640";
    }
    void replacementKeepsWhoMayUseTheFile() {
        QFETCH(QString, file);
        QFETCH(QString, acl);
        QFETCH(QString, folderDefault);
        QFETCH(uint, writer);
        QFETCH(uint, writerGroup);
        QFETCH(QList<uint>, writerGroups);
        QFETCH(QString, after);
        if (const char* why = otheruser::whyUnavailable())
            QSKIP(why);
        QString target;
        makeSharedFile(file, target);
        if (QTest::currentTestFailed())
            return;
        if (!acl.isEmpty() && !setAcl(target, acl.toLatin1().constData()))
            QSKIP("the file system of the temporary folder keeps no ACLs");
        if (!folderDefault.isEmpty())
            QVERIFY(setAcl(path("shared"), folderDefault.toLatin1().constData(), ACL_TYPE_DEFAULT));
        const QString before = otheruser::ownersOf(target);
        const QString beforeAcl = aclOf(target);

        const QByteArray told = replaceAs(writer, writerGroup, writerGroups, target);
        if (after == "kept") {
            QCOMPARE(told, "refused: " + QByteArray(std::strerror(EACCES)));
            QCOMPARE(readAll(target), QByteArray("old"));
            QCOMPARE(otheruser::ownersOf(target), before);
        } else {
            QCOMPARE(told, QByteArray("done"));
            QCOMPARE(readAll(target), QByteArray("new"));
            QCOMPARE(otheruser::ownersOf(target), after);
        }
        QCOMPARE(aclOf(target), beforeAcl);
        QCOMPARE(QDir(path("shared")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{"state"});
    }

    // Where the system refuses the ACL (here: it names a user that the writer's user namespace does not
    // know), the file is still replaced: the named users lose their access, and the file's group keeps its
    // own rights, not the ACL's mask, so that nobody gains any.
    void replacementWhereTheAclIsRefused() {
        if (!otheruser::isRoot())
            QSKIP("only root can give the writer a user namespace of its own");
        const QString target = path("state");
        writeAll(target, "old");
        if (!setAcl(target, "u::rw-,u:1001:rw-,g::r--,m::rw-,o::---"))
            QSKIP("the file system of the temporary folder keeps no ACLs");
        QCOMPARE(otheruser::ownersOf(target), QString("0:0 660"));

        // The writer: root of a user namespace in which only root is known.
        int ready[2];
        int go[2];
        int told[2];
        QVERIFY(::pipe(ready) == 0 && ::pipe(go) == 0 && ::pipe(told) == 0);
        const pid_t child = ::fork();
        if (child == 0) {
            char byte = ::unshare(CLONE_NEWUSER) == 0 ? 'u' : 'x';
            if (::write(ready[1], &byte, 1) != 1 || byte != 'u' || ::read(go[0], &byte, 1) != 1)
                ::_exit(2);
            const QByteArray text = replaceAndTell(target, "new");
            ::_exit(::write(told[1], text.constData(), size_t(text.size())) == text.size() ? 0 : 3);
        }
        QVERIFY(child > 0);
        for (int fd : {ready[1], go[0], told[1]})
            ::close(fd);
        char byte = 0;
        const bool unshared = ::read(ready[0], &byte, 1) == 1 && byte == 'u';
        const auto map = [child](const char* name) {
            QFile file(QStringLiteral("/proc/%1/%2").arg(child).arg(name));
            return file.open(QIODevice::WriteOnly) && file.write("0 0 1\n") == 6 && file.flush();
        };
        const bool mapped = unshared && map("uid_map") && map("gid_map");
        if (mapped)
            QCOMPARE(::write(go[1], "g", 1), 1);
        ::close(go[1]);
        QByteArray output;
        pollfd readable{told[0], POLLIN, 0};
        char buffer[512];
        for (ssize_t got; ::poll(&readable, 1, helpertest::BoundMs) > 0 &&
                          (got = ::read(told[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, got);
        ::close(told[0]);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        if (!mapped)
            QSKIP("the writer cannot have a user namespace of its own here");

        QCOMPARE(output, QByteArray("done"));
        QCOMPARE(readAll(target), QByteArray("new"));
        QCOMPARE(aclOf(target), QString("u::rw-,g::r--,o::---"));
        QCOMPARE(otheruser::ownersOf(target), QString("0:0 640"));
    }

    // A replaced file keeps the extended attributes that the writer may set: user.* for whoever may write the
    // file, trusted.* for root only; an attribute the writer may not set is left out, and the file written.
    void replacementKeepsExtendedAttributes_data() {
        QTest::addColumn<uint>("writer"); // 0: root; else the file's owner
        QTest::addColumn<QByteArray>("trusted");
        QTest::newRow("root") << 0u << QByteArray("root's");
        QTest::newRow("the owner") << 1002u << QByteArray("<none>");
    }
    void replacementKeepsExtendedAttributes() {
        QFETCH(uint, writer);
        QFETCH(QByteArray, trusted);
        if (const char* why = otheruser::whyUnavailable())
            QSKIP(why);
        QString target;
        makeSharedFile("1002:5000 640", target);
        if (QTest::currentTestFailed())
            return;
        if (!setAttribute(target, "user.origin", "script editor") ||
            !setAttribute(target, "trusted.origin", "root's"))
            QSKIP("the file system of the temporary folder keeps no extended attributes");

        QCOMPARE(replaceAs(writer, writer, {5000}, target), QByteArray("done"));
        QCOMPARE(readAll(target), QByteArray("new"));
        QCOMPARE(attributeOf(target, "user.origin"), QByteArray("script editor"));
        QCOMPARE(attributeOf(target, "trusted.origin"), trusted);
        QCOMPARE(otheruser::ownersOf(target), QString("1002:5000 640"));
    }

    // A link is followed where the system follows it with protected_symlinks on, whatever this machine's
    // setting, for a read as for a write: in a sticky folder that everybody may write, only the user's own
    // link or the folder owner's. Another user's link there is refused by its name, and neither the file it
    // names nor the place it points to is read or touched.
    void linksAreFollowedAsTheSystemWould_data() {
        QTest::addColumn<QString>("how");     // "replace", "append" or "read"
        QTest::addColumn<bool>("folderLink"); // the link names the folder of the file, not the file
        QTest::addColumn<int>("folderMode");
        QTest::addColumn<uint>("folderOwner");
        QTest::addColumn<uint>("linkOwner");
        QTest::addColumn<bool>("targetExists");
        QTest::addColumn<bool>("followed");
        for (const char* how : {"replace", "append", "read"}) {
            QTest::addRow("%s, another user's link in a shared sticky folder", how)
                << how << false << 01777 << 0u << 1001u << true << false;
            QTest::addRow("%s, another user's dangling link in a shared sticky folder", how)
                << how << false << 01777 << 0u << 1001u << false << false;
            QTest::addRow("%s, another user's link to a folder in a shared sticky folder", how)
                << how << true << 01777 << 0u << 1001u << true << false;
            QTest::addRow("%s, own link in a shared sticky folder", how)
                << how << false << 01777 << 0u << 0u << true << true;
            QTest::addRow("%s, own link to a folder in a shared sticky folder", how)
                << how << true << 01777 << 0u << 0u << true << true;
            QTest::addRow("%s, folder owner's link in a shared sticky folder", how)
                << how << false << 01777 << 1001u << 1001u << true << true;
            QTest::addRow("%s, another user's link, folder without the sticky bit", how)
                << how << false << 0777 << 0u << 1001u << true << true;
            QTest::addRow("%s, another user's link, sticky folder that others may not write", how)
                << how << false << 01775 << 0u << 1001u << true << true;
        }
    }
    void linksAreFollowedAsTheSystemWould() {
        QFETCH(QString, how);
        QFETCH(bool, folderLink);
        QFETCH(int, folderMode);
        QFETCH(uint, folderOwner);
        QFETCH(uint, linkOwner);
        QFETCH(bool, targetExists);
        QFETCH(bool, followed);
        if (!otheruser::isRoot())
            QSKIP("only root can give a link to another user");
        QVERIFY(QDir().mkpath(path("elsewhere")) && QDir().mkpath(path("tmp")));
        const QString victim = path("elsewhere/out.kvs");
        if (targetExists)
            writeAll(victim, "victim");
        const QString link = folderLink ? path("tmp/shared") : path("tmp/out.kvs");
        QVERIFY(QFile::link(folderLink ? path("elsewhere") : victim, link));
        QVERIFY(giveTo(link, linkOwner, linkOwner));
        QVERIFY(giveTo(path("tmp"), folderOwner, folderOwner));
        QVERIFY(setMode(path("tmp"), mode_t(folderMode)));

        const QString named = folderLink ? link + "/out.kvs" : link;
        const QByteArray told =
            how == "read" ? readAndTell(named) : replaceAndTell(named, "new", how == "append");
        QVERIFY(QFileInfo(link).isSymLink());
        if (followed) {
            QCOMPARE(told, QByteArray(how == "read" ? "victim" : "done"));
            QCOMPARE(readAll(victim), QByteArray(how == "read"     ? "victim"
                                                 : how == "append" ? "victimnew"
                                                                   : "new"));
        } else {
            QVERIFY2(
                told.startsWith("refused: " + QFile::encodeName(link) + " is a link that another user made"),
                told.constData());
            QCOMPARE(QFile::exists(victim), targetExists);
            if (targetExists)
                QCOMPARE(readAll(victim), QByteArray("victim"));
        }
        QCOMPARE(QDir(path("tmp")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{QFileInfo(link).fileName()});
        QCOMPARE(QDir(path("elsewhere")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 targetExists || (followed && !folderLink) ? QStringList{"out.kvs"} : QStringList());
    }

    // A FIFO or a device in the file's place is refused, never opened, replaced or waited for; nothing is
    // left beside it. The write runs in a bounded helper, so that a fault ends the test instead of hanging
    // it.
    void refusesWhatIsNotARegularFile_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("reader"); // a reader holds the FIFO open
        for (const QString operation : {"replace", "append"}) {
            QTest::addRow("%s, FIFO", qPrintable(operation)) << operation << "fifo" << false;
            QTest::addRow("%s, FIFO with a reader", qPrintable(operation)) << operation << "fifo" << true;
            QTest::addRow("%s, link to /dev/null", qPrintable(operation))
                << operation << "/dev/null" << false;
            QTest::addRow("%s, folder", qPrintable(operation)) << operation << "folder" << false;
        }
    }
    void refusesWhatIsNotARegularFile() {
        QFETCH(QString, operation);
        QFETCH(QString, kind);
        QFETCH(bool, reader);
        const QString file = path("state");
        makeSpecial(kind, file);
        const QStringList before = names();
        int fd = -1;
        if (reader)
            QVERIFY((fd = ::open(QFile::encodeName(file).constData(), O_RDONLY | O_NONBLOCK)) >= 0);
        const helpertest::Result helper = helpertest::run({operation, file, "text"});
        char got[8];
        const ssize_t arrived = reader ? ::read(fd, got, sizeof got) : -1;
        if (fd >= 0)
            ::close(fd);
        QVERIFY2(helper.ended, "the write did not end");
        QVERIFY2(helper.exitCode == 0, helper.summary().constData());
        QCOMPARE(helper.output, QString("refused: it is not a regular file\n"));
        QVERIFY2(arrived <= 0, "text was written into the FIFO");
        QCOMPARE(names(), before);
        struct stat st {};
        QCOMPARE(::lstat(QFile::encodeName(file).constData(), &st), 0);
        if (kind == "fifo")
            QVERIFY(S_ISFIFO(st.st_mode));
    }

    // A write cut short by a file-size limit is an error in the system's words; the file stays as it was
    // (an appended line is not cut in two) and nothing is left beside it.
    void shortWriteIsAnError_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("replace") << "replace" << QByteArray(100, 'o');
        QTest::newRow("append") << "append" << QByteArray(100, 'o');
    }
    void shortWriteIsAnError() {
        QFETCH(QString, operation);
        QFETCH(QByteArray, after);
        const QString file = path("state");
        writeAll(file, QByteArray(100, 'o'));
        const helpertest::Result helper = helpertest::run({operation, file, QString(200, 'n'), "120"});
        QVERIFY2(helper.ended && helper.exitCode == 0, helper.summary().constData());
        QCOMPARE(helper.output, "refused: " + QString::fromLocal8Bit(std::strerror(EFBIG)) + "\n");
        QCOMPARE(readAll(file), after);
        QCOMPARE(names(), QStringList{"state"});
    }

    // A replacement abandoned before its commit changes nothing and leaves nothing behind.
    void abandonedReplacementLeavesNothing() {
        const QString file = path("state");
        writeAll(file, "old");
        {
            files::ReplacementFile replacement(file);
            replacement.write("new content");
            QCOMPARE(names().size(), 2);
        }
        QCOMPARE(readAll(file), QByteArray("old"));
        QCOMPARE(names(), QStringList{"state"});
    }

    void appendKeepsWhatIsThere() {
        const QString file = path("log");
        {
            const Umask loose(0);
            files::appendToFile(file, "first\n", 0644);
        }
        QCOMPARE(modeOf(file), 0644);
        QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0600), 0);
        files::appendToFile(file, "second\n", 0644);
        QCOMPARE(readAll(file), QByteArray("first\nsecond\n"));
        QCOMPARE(modeOf(file), 0600);
    }
};

int main(int argc, char* argv[]) {
    if ((argc == 4 || argc == 5) &&
        (std::strcmp(argv[1], "replace") == 0 || std::strcmp(argv[1], "append") == 0))
        return writeInHelper(argc, argv);
    QCoreApplication app(argc, argv);
    TestFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_files.moc"
