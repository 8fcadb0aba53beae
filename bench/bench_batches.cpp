// The script runner on large batches: one script of 1,000,000 statement lines run as 10 batches and as
// 10,000 batches, through the FreeTDS driver to the TDS test server. A batch costs the runner about the same
// per line whatever its length, and its memory stays a small multiple of the batch's own text.
//
// Build in Release (-DCMAKE_BUILD_TYPE=Release, without KV_SANITIZE) and run bench_batches: it prints the
// time per line of both scripts and their ratio (the bound is 1.5), and the runner's peak memory against the
// largest batch's text (the bound is 3), counted both in characters (a byte each in the script) and in the
// UTF-16 form that the wide ODBC call takes. The batch must be whole in that form for the call, and FreeTDS
// keeps a UTF-8 copy of it while it sends it: three bytes a character of ASCII text is the least there is.
// The test server runs in a child process, so that the batches it keeps do not count in the runner's memory.
//
// Other modes, for timing the runner from outside against another client sending the same batches:
//   bench_batches --write-scripts DIR   the plain and encoded scripts (lines10.sql/.kvs, lines10000.sql/.kvs)
//   bench_batches --serve               a TDS test server; prints its port, ends when its input closes
//   bench_batches --run SERVER FILE     runs one encoded script on SERVER ("127.0.0.1,port") as sa
// The scripts' code page is windows-1251, as the product's scripts are.

#include <Connection.h>
#include <MessageBox.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>
#include <uSQLTools.h>
#include <uScriptFiles.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr int Lines = 1000000;
constexpr int Runs = 3;

QByteArray statement(int line) {
    return "    INSERT INTO Registry (RegKey, value) VALUES ('Key" + QByteArray::number(line) + "', 'Value')";
}

// The plain script with a GO after every Lines / batches statements; `largest` is the longest batch's text as
// the runner sends it (each line ended by a blank, CR and LF, the indent dropped by the encoder).
QByteArray plainScript(int batches, qint64& largest) {
    QByteArray plain;
    plain.reserve(qsizetype(Lines) * 70);
    const int perBatch = Lines / batches;
    largest = 0;
    qint64 current = 0;
    for (int line = 1; line <= Lines; ++line) {
        const QByteArray text = statement(line);
        plain += text + "\r\n";
        current += text.trimmed().size() + 3;
        if (line % perBatch == 0) {
            plain += "GO\r\n";
            largest = std::max(largest, current);
            current = 0;
        }
    }
    return plain;
}

bool writeFile(const QString& name, const QByteArray& content) {
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size() &&
           file.flush();
}

// Writes linesN.sql and linesN.kvs; the largest batch's text of each goes to `largest`.
bool writeScripts(const QString& dir, QList<qint64>* largest = nullptr) {
    for (int batches : {10, 10000}) {
        qint64 biggest = 0;
        const QString base = QDir(dir).filePath(QStringLiteral("lines%1").arg(batches));
        if (!writeFile(base + ".sql", plainScript(batches, biggest)) ||
            !EncodeScriptFile(base + ".sql", base + ".kvs")) {
            std::fprintf(stderr, "cannot write the scripts into %s\n", qPrintable(dir));
            return false;
        }
        if (largest)
            largest->append(biggest);
    }
    return true;
}

int serve() {
    tdstest::TdsTestServer server;
    std::printf("%u\n", unsigned(server.port()));
    std::fflush(stdout);
    // The server keeps every batch it receives; they are of no use here.
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, 100);
        server.clearBatches();
        if (ready > 0) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                return 0;
        }
    }
}

bool connectTo(db::Connection& connection, const QString& server) {
    int errorCode = 0;
    if (ConnectToServer(&connection, nullptr, errorCode, true, server, QString(), "sa", "bench"))
        return true;
    std::fprintf(stderr, "cannot connect to %s\n", qPrintable(server));
    return false;
}

int runOnce(const QString& server, const QString& file) {
    db::Connection connection;
    if (!connectTo(connection, server))
        return 1;
    if (!ExecuteScriptFile(&connection, file)) {
        for (const ui::testing::ShownBox& box : ui::testing::shownBoxes())
            std::fprintf(stderr, "%s\n", qPrintable(box.text));
        return 1;
    }
    return 0;
}

// Resident kilobytes from /proc/self/status ("VmRSS", "VmHWM").
qint64 statusKb(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field)) + 1).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Lets the peak (VmHWM) start again from the present resident size.
bool resetPeak() {
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1 && clearRefs.flush();
}

struct Measure {
    double nsPerLine = 0;
    qint64 peakGrowthKb = 0;
};

bool measure(db::Connection& connection, const QString& file, Measure& result) {
    QList<double> times;
    for (int run = 0; run < Runs; ++run) {
        if (!resetPeak())
            return false;
        const qint64 before = statusKb("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        if (!ExecuteScriptFile(&connection, file))
            return false;
        times.append(double(timer.nsecsElapsed()) / Lines);
        result.peakGrowthKb = std::max(result.peakGrowthKb, statusKb("VmHWM:") - before);
    }
    std::sort(times.begin(), times.end());
    result.nsPerLine = times[Runs / 2];
    return true;
}

int compare() {
    QTemporaryDir dir;
    QList<qint64> largest;
    if (!writeScripts(dir.path(), &largest))
        return 1;
    QProcess server;
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--serve")});
    if (!server.waitForStarted() || !server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the TDS test server did not start\n");
        return 1;
    }
    const QString serverName = "127.0.0.1," + QString::fromLatin1(server.readLine().trimmed());
    db::Connection connection;
    if (!connectTo(connection, serverName))
        return 1;
    Measure few;
    Measure many;
    const bool ok = measure(connection, dir.filePath("lines10.kvs"), few) &&
                    measure(connection, dir.filePath("lines10000.kvs"), many);
    connection.close();
    server.closeWriteChannel();
    server.waitForFinished(10000);
    if (!ok) {
        for (const ui::testing::ShownBox& box : ui::testing::shownBoxes())
            std::fprintf(stderr, "%s\n", qPrintable(box.text));
        return 1;
    }
    const double timeRatio = few.nsPerLine / many.nsPerLine;
    // The text of the batch is one byte a character in the script; the wide ODBC call takes it as UTF-16.
    const double memoryRatio = double(few.peakGrowthKb) * 1024 / double(largest[0]);
    std::printf("%d lines, median of %d runs, code page %s\n", Lines, Runs,
                qPrintable(settings::string(settings::keys::CodePage)));
    std::printf("10 batches:     %8.1f ns a line, peak memory +%lld KiB, largest batch %lld KiB\n",
                few.nsPerLine, few.peakGrowthKb, largest[0] / 1024);
    std::printf("10,000 batches: %8.1f ns a line, peak memory +%lld KiB, largest batch %lld KiB\n",
                many.nsPerLine, many.peakGrowthKb, largest[1] / 1024);
    std::printf("time a line, 10 against 10,000 batches: %.2fx (bound 1.5x) %s\n", timeRatio,
                timeRatio <= 1.5 ? "within" : "OUTSIDE");
    std::printf("peak memory against the largest batch's text: %.2fx its characters, %.2fx its UTF-16 form "
                "(bound 3x)\n",
                memoryRatio, memoryRatio / 2);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The run must not depend on the settings of whoever starts it.
    QTemporaryDir settingsDir;
    qputenv("KORVELLAN_SETTINGS", QFile::encodeName(settingsDir.filePath("bench.ini")));
    QCoreApplication application(argc, argv);
    settings::setValue(settings::keys::CodePage, "windows-1251");
    ui::testing::interceptBoxes(true);
    const QStringList arguments = application.arguments().mid(1);
    if (arguments.value(0) == "--serve")
        return serve();
    if (arguments.value(0) == "--write-scripts" && arguments.size() == 2)
        return writeScripts(arguments[1]) ? 0 : 1;
    if (arguments.value(0) == "--run" && arguments.size() == 3)
        return runOnce(arguments[1], arguments[2]);
    if (!arguments.isEmpty()) {
        std::fprintf(stderr, "usage: bench_batches [--serve | --write-scripts DIR | --run SERVER FILE]\n");
        return 2;
    }
    return compare();
}
