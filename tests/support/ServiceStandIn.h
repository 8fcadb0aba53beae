#pragma once

// A stand-in for systemctl and SQL Server's unit, for tests of the server object and the server
// configuration: a shell script that the settings name as the service control program. It keeps the unit's
// state in a file and logs each call in a trace file, which the test's TDS answers can write to as well, so
// that a test sees service calls and statements in the order they happened.
//
// The states are a queue: each status call ("show") takes the first, and the last one stays. "start" and
// "stop" replace the queue with the one the test gave for them (nothing changes when it gave none) and fail
// when the test asks so, as a job that failed, or with --no-block as one that systemd refused; a call that
// hangs waits for its job, which --no-block does not. A state "none" stands for a unit that systemd does not
// know.
//
// The unit's server takes connections on its port once a status call has said "active" (or the unit was
// active from the start), until the next start or stop: that port is then the one "(LOCAL)"'s connections
// go to, otherwise one that refuses every connection. After followTestServer()
// the port is always the connections' one, so that the server runs exactly while the TDS test server
// listens, whatever the unit says: an active unit whose server does not listen yet is still starting.

#include <ConnectionString.h>
#include <SQLServer.h>
#include <Settings.h>
#include <SettingsWriter.h>
#include <TdsTestServer.h>

#include "HelperProcess.h"

#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

namespace servicetest {

// A statement as the trace holds it: one line, with its line feeds and carriage returns written as \n, \r.
inline QString traced(const QString& statement) {
    QString line = QStringLiteral("sql ") + statement;
    line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    line.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return line;
}

class ServiceStandIn {
public:
    ServiceStandIn() {
        if (!dir_.isValid())
            throw std::runtime_error("no temporary folder for the service stand-in");
        write(QStringLiteral("control"), QStringLiteral(R"sh(#!/bin/sh
dir='%1'
printf '%s\n' "$*" >> "$dir/trace"
verb="$1"
case "$verb" in
show)
  if [ -f "$dir/show.slow" ]; then sleep "$(cat "$dir/show.slow")"; fi
  state=$(head -n 1 "$dir/states")
  if [ "$(wc -l < "$dir/states")" -gt 1 ]; then
    tail -n +2 "$dir/states" > "$dir/states.new" && mv "$dir/states.new" "$dir/states"
  fi
  printf '%s\n' "$state" > "$dir/given"
  if [ "$state" = none ]; then
    printf 'LoadState=not-found\nActiveState=inactive\n'
  else
    printf 'LoadState=loaded\nActiveState=%s\n' "$state"
  fi
  if [ -f "$dir/show.slow" ]; then printf 'answered\n' >> "$dir/trace"; fi
  ;;
start|stop)
  # --no-block: systemd takes the job and systemctl returns without waiting for it, so neither a job that
  # never ends nor one that fails holds it up; only a job that systemd refuses fails the call.
  if [ "$2" = --no-block ]; then
    if [ -f "$dir/$verb.fail" ]; then
      echo "Failed to $verb mssql-server.service: Access denied" >&2
      exit 4
    fi
  else
    if [ -f "$dir/$verb.hang" ]; then exec sleep 30; fi
    if [ -f "$dir/$verb.fail" ]; then
      echo "Job for mssql-server.service failed." >&2
      exit 1
    fi
  fi
  if [ -f "$dir/after-$verb" ]; then cp "$dir/after-$verb" "$dir/states"; rm -f "$dir/given"; fi
  ;;
*)
  exit 2
  ;;
esac
exit 0
)sh")
                                             .arg(dir_.path()));
        QFile::setPermissions(path(QStringLiteral("control")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        write(QStringLiteral("trace"), QString());
        setStates({QStringLiteral("inactive")});
        settings::setValue(settings::keys::ServiceControl, path(QStringLiteral("control")));
        settings::setValue(settings::keys::ServiceUnit, QStringLiteral("mssql-server"));

        // Bound, never listening.
        closedSocket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (closedSocket_ < 0 || ::bind(closedSocket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(closedSocket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no closed port for the service stand-in");
        const quint16 closedPort = ntohs(address.sin_port);
        dmo::testing::setStatusPort(
            [this, closedPort] { return followsTestServer_ || listening() ? quint16(0) : closedPort; });
    }
    ~ServiceStandIn() {
        dmo::testing::setStatusPort({});
        db::testing::setDefaultPort(1433);
        if (closedSocket_ >= 0)
            ::close(closedSocket_);
    }
    ServiceStandIn(const ServiceStandIn&) = delete;
    ServiceStandIn& operator=(const ServiceStandIn&) = delete;

    // A unit that is active from the start has long been listening.
    void setStates(const QStringList& states) {
        write(QStringLiteral("states"), states.join('\n') + '\n');
        write(QStringLiteral("given"), states.value(0) + '\n');
    }
    void setAfterStart(const QStringList& states) {
        write(QStringLiteral("after-start"), states.join('\n') + '\n');
    }
    void setAfterStop(const QStringList& states) {
        write(QStringLiteral("after-stop"), states.join('\n') + '\n');
    }
    void setFails(const QString& verb) { write(verb + QStringLiteral(".fail"), QString()); }
    void setHangs(const QString& verb) { write(verb + QStringLiteral(".hang"), QString()); }
    // Each status call takes this long (a loaded machine, a slow systemd) and, once it has answered, adds
    // "answered" to the trace, so that a reading cut short shows as a status without its answer.
    void setStatusTakes(const QString& seconds) { write(QStringLiteral("show.slow"), seconds); }
    void followTestServer() { followsTestServer_ = true; }

    // Adds a line to the trace (the statements the TDS test server receives).
    void note(const QString& line) {
        QMutexLocker lock(&mutex_);
        QFile file(path(QStringLiteral("trace")));
        if (!file.open(QIODevice::Append))
            throw std::runtime_error("the trace of the service stand-in cannot be written");
        file.write(line.toUtf8() + '\n');
    }

    // Every call and note so far, with the calls shortened: "status", "start", "stop" (the full argument
    // lists are in rawTrace).
    QStringList trace() const {
        QStringList lines;
        for (const QString& line : rawTrace()) {
            if (line.startsWith(QLatin1String("show ")))
                lines << QStringLiteral("status");
            else if (line.startsWith(QLatin1String("start ")))
                lines << QStringLiteral("start");
            else if (line.startsWith(QLatin1String("stop ")))
                lines << QStringLiteral("stop");
            else
                lines << line;
        }
        return lines;
    }
    QStringList rawTrace() const {
        QMutexLocker lock(&mutex_);
        QFile file(path(QStringLiteral("trace")));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    void clearTrace() { write(QStringLiteral("trace"), QString()); }

    // How often the status was read since the last call `verb` ("start", "stop"); -1 before any such call.
    // A test that holds its server back waits on this to see the unit read as it was left by the call.
    int statusReadsSince(const QString& verb) const {
        const QStringList lines = trace();
        const qsizetype call = lines.lastIndexOf(verb);
        return call < 0 ? -1 : int(lines.mid(call + 1).count(QStringLiteral("status")));
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

private:
    // As a real unit's server: listening only once systemd has been asked and said "active", not as the
    // unit becomes active, and no more after a start or stop.
    bool listening() const {
        QMutexLocker lock(&mutex_);
        QFile file(path(QStringLiteral("given")));
        return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readLine()).trimmed() == "active";
    }
    void write(const QString& name, const QString& text) {
        QMutexLocker lock(&mutex_);
        QFile file(path(name));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            throw std::runtime_error("the service stand-in cannot write its files");
    }

    QTemporaryDir dir_;
    mutable QMutex mutex_;
    int closedSocket_ = -1;
    std::atomic<bool> followsTestServer_{false};
};

// The answers of a TDS test server whose batches go into the stand-in's trace (traced()): the first
// rule whose pattern matches the whole text answers; anything else succeeds.
class TracedAnswers {
public:
    TracedAnswers(tdstest::TdsTestServer& server, ServiceStandIn& service) : service_(service) {
        server.addRule(QStringLiteral(".*"), [this](const tdstest::Batch& batch) {
            service_.note(traced(batch.text));
            tdstest::TdsTestServer::Answer answer;
            {
                QMutexLocker lock(&mutex_);
                for (const auto& [pattern, rule] : rules_) {
                    if (pattern.match(batch.text).hasMatch()) {
                        answer = rule;
                        break;
                    }
                }
            }
            return answer ? answer(batch) : tdstest::Reply::ok();
        });
    }
    void add(const QString& pattern, const tdstest::Reply& reply) {
        add(pattern, [reply](const tdstest::Batch&) { return reply; });
    }
    // An answer may call back into the server (to change its credentials, say).
    void add(const QString& pattern, tdstest::TdsTestServer::Answer answer) {
        QMutexLocker lock(&mutex_);
        rules_.append({QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::DotMatchesEverythingOption),
                       std::move(answer)});
    }
    void clear() {
        QMutexLocker lock(&mutex_);
        rules_.clear();
    }

private:
    ServiceStandIn& service_;
    QMutex mutex_;
    QList<QPair<QRegularExpression, tdstest::TdsTestServer::Answer>> rules_;
};

// For a case that holds its server back until the start has read the unit's state, or that waits for a
// stop: a wait for the server that no loaded machine runs out of before the test lets the server listen,
// and the test's own bound for what it waits on. Neither is a time that the case needs.
inline constexpr int PatientMs = helpertest::BoundMs;
inline void waitPatiently() {
    settings::setValue(settings::keys::ServiceWait, PatientMs / 1000);
}

// Makes "(LOCAL)" the TDS test server (until the stand-in ends), whose status then comes from the stand-in
// alone, with sa's password "8", short waits, and both registry hives in `hiveFolder`.
inline void useAsLocalServer(tdstest::TdsTestServer& server, const QString& hiveFolder) {
    settings::setValue(settings::keys::LocalMachineRegistryFolder, hiveFolder);
    settings::setValue(settings::keys::CurrentUserRegistryFolder, hiveFolder);
    db::testing::setDefaultPort(server.port());
    settings::setValue(settings::keys::ServiceWait, 5);
    server.setCredentials({{"sa", "8"}});
}

} // namespace servicetest
