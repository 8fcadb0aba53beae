#pragma once

// A case that would hang, or take all the memory, if the code under test were wrong runs in a helper process:
// the test program started again with arguments of its own. The helper is killed when it has not ended within
// a bound and its memory is bounded, so that the test fails instead of waiting for ctest's time-out or
// exhausting the machine.

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <csignal>

#include <sys/resource.h>

namespace helpertest {

// Far beyond what a helper takes, far below ctest's time-out for a whole test.
inline constexpr int BoundMs = 60000;
// Far beyond what a helper needs.
inline constexpr int MemoryMb = 2048;

struct Result {
    bool ended = false; // within the bound
    int exitCode = -1;  // when it ended normally
    QString output;     // standard output and standard error

    // The start of the output, for a failure message.
    QByteArray summary() const { return output.left(2000).toLocal8Bit(); }
};

inline Result run(const QStringList& arguments, int boundMs = BoundMs) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // AddressSanitizer cannot run with its address space limited (boundMemory); it stops a helper that grows
    // beyond the bound itself.
    const QString asan = environment.value("ASAN_OPTIONS");
    environment.insert("ASAN_OPTIONS", asan + (asan.isEmpty() ? "" : ":") +
                                           QStringLiteral("hard_rss_limit_mb=%1").arg(MemoryMb));
    QProcess helper;
    helper.setProcessEnvironment(environment);
    helper.setProcessChannelMode(QProcess::MergedChannels);
    helper.start(QCoreApplication::applicationFilePath(), arguments);
    Result result;
    result.ended = helper.waitForFinished(boundMs);
    if (!result.ended) {
        helper.kill();
        helper.waitForFinished();
    } else if (helper.exitStatus() == QProcess::NormalExit) {
        result.exitCode = helper.exitCode();
    }
    result.output = QString::fromUtf8(helper.readAll());
    return result;
}

// Called first thing in a helper.
inline void boundMemory() {
#ifndef __SANITIZE_ADDRESS__
    const rlimit limit{rlim_t(MemoryMb) << 20, rlim_t(MemoryMb) << 20};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

// No file may grow beyond `bytes` in this process, as on a nearly full disk: a write beyond is cut short and
// the next one fails with EFBIG, instead of the signal ending the process. False when the limit is refused.
inline bool limitFileSize(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, bytes};
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// As a shell's "ulimit -f" sets it for a program it starts: no file may grow beyond `bytes`, and SIGXFSZ
// is at its default, so that a program that does not ignore it itself is ended by it. For a child process
// (a QProcess's child modifier), before the program runs.
inline void limitFileSizeAsAShellDoes(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

} // namespace helpertest
