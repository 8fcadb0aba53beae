#pragma once

// Code run as another user of the machine, as an administrator sharing a file with a colleague, or a hostile
// local user, would run it. Only root can become another user, and only in a folder those users can reach: a
// test that needs one skips its row, with the reason, where either is missing. The users need no account:
// unused numbers do (uids 1001..1003, gids 5000..5003).

#include "HelperProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QString>

#include <csignal>
#include <functional>
#include <vector>

#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace otheruser {

struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups; // supplementary
};

inline bool isRoot() {
    return ::geteuid() == 0;
}

// Takes on the identity for good; for a child process only (also in a QProcess's child modifier).
inline bool become(const Identity& who) {
    return ::setgroups(who.groups.size(), who.groups.data()) == 0 &&
           ::setresgid(who.gid, who.gid, who.gid) == 0 && ::setresuid(who.uid, who.uid, who.uid) == 0;
}

struct Result {
    bool ended = false; // within the bound, normally
    int exitCode = -1;
    QByteArray output; // what the action gave back
};

// Runs `action` as `who` in a child process of this one (what this process has read, its settings among
// them, it has too), bounded in time; the text the action gives back reaches the caller.
inline Result run(const Identity& who, const std::function<QByteArray()>& action,
                  int boundMs = helpertest::BoundMs) {
    Result result;
    int pipe[2];
    if (::pipe(pipe) != 0)
        return result;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        if (!become(who))
            ::_exit(3);
        QByteArray text;
        try {
            text = action();
        } catch (const std::exception& e) {
            text = QByteArray("exception: ") + e.what();
        }
        for (qsizetype done = 0; done < text.size();) {
            const ssize_t written = ::write(pipe[1], text.constData() + done, size_t(text.size() - done));
            if (written <= 0)
                ::_exit(4);
            done += written;
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return result;
    }
    const QDeadlineTimer deadline(boundMs);
    for (;;) {
        pollfd readable{pipe[0], POLLIN, 0};
        if (::poll(&readable, 1, int(qMax<qint64>(0, deadline.remainingTime()))) <= 0)
            break;
        char buffer[4096];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.output.append(buffer, got);
    }
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (deadline.hasExpired()) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return result;
        }
        ::usleep(10000);
    }
    result.ended = WIFEXITED(status);
    result.exitCode = result.ended ? WEXITSTATUS(status) : -1;
    return result;
}

// The folder that holds the tests' temporary folders when they share files with the other users: the
// temporary folder where those users may pass through it, else /tmp. A private TMPDIR (0700, as pam_tmpdir
// makes it) is closed to them, and a test that shares a file there would fail for where TMPDIR points.
// Empty where neither can be reached, or where this process is not root and cannot tell.
inline QString reachableTempPath() {
    static const QString found = [] {
        if (!isRoot())
            return QString();
        for (const QString& base : {QDir::tempPath(), QStringLiteral("/tmp")}) {
            const QByteArray name = QFile::encodeName(base);
            const Result probe = run({1001, 5000, {}}, [&] {
                return QByteArray(::access(name.constData(), X_OK) == 0 ? "reached" : "closed");
            });
            if (probe.output == "reached")
                return base;
        }
        return QString();
    }();
    return found;
}

// Why this run cannot act as other users, or null where it can.
inline const char* whyUnavailable() {
    if (!isRoot())
        return "only root can act as another user";
    if (reachableTempPath().isEmpty())
        return "neither the temporary folder nor /tmp can be reached by other users";
    return nullptr;
}

// The template for a QTemporaryDir that the other users can reach where there is such a place (the test
// still opens it to them itself), else one in the temporary folder.
inline QString temporaryDirTemplate() {
    const QString base = reachableTempPath();
    return (base.isEmpty() ? QDir::tempPath() : base) + QStringLiteral("/kvtest-XXXXXX");
}

// "uid:gid mode" (the mode in octal) of the file itself, not of what a link names.
inline QString ownersOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("missing");
    return QStringLiteral("%1:%2 %3").arg(st.st_uid).arg(st.st_gid).arg(st.st_mode & 07777, 0, 8);
}

} // namespace otheruser
