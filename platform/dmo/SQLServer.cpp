#include "SQLServer.h"

#include <CodePage.h>
#include <Connection.h>
#include <ConnectionString.h>
#include <DataSet.h>
#include <Settings.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QMutex>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace dmo {
namespace {

constexpr char ClientInstanceRequest = 0x04; // CLNT_UCAST_INST

// How long the port of a server may take to accept a connection before it counts as not listening.
constexpr int ProbeMs = 2000;
// Between two readings of a status: long enough not to keep a processor busy, short enough that a server is
// taken as soon as it listens.
constexpr unsigned long StatusPauseMs = 250;
// Statements of the server object change logins and the server's registry; none should take long, but the
// server may still be recovering its databases right after a start.
constexpr int StatementTimeoutSeconds = 300;

const QString LoginModeKey = QStringLiteral("N'HKEY_LOCAL_MACHINE', "
                                            "N'Software\\Microsoft\\MSSQLServer\\MSSQLServer', N'LoginMode'");

struct TestHooks {
    QMutex mutex;
    std::function<quint16()> statusPort;
};

TestHooks& hooks() {
    static TestHooks instance;
    return instance;
}

bool isThisMachine(const QString& host) {
    if (db::namesThisMachine(host))
        return true;
    const QHostAddress address(host);
    if (!address.isNull())
        return address.isLoopback();
    const QString own = QHostInfo::localHostName();
    return host.compare(own, Qt::CaseInsensitive) == 0 ||
           host.compare(own.section(QLatin1Char('.'), 0, 0), Qt::CaseInsensitive) == 0;
}

// What is left of `deadline`, capped at `limitMs`, for one blocking call: at least a millisecond, as Qt's
// waits take 0 for "do not wait" and -1 for "for ever".
int msLeft(const QDeadlineTimer& deadline, qint64 limitMs) {
    return int(qBound<qint64>(1, deadline.remainingTime(), limitMs));
}

// The addresses of a host, asked of the resolver in a thread of its own so that a lookup that hangs (a
// resolver that does not answer) ends the wait at the deadline; the thread is left to finish on its own.
QList<QHostAddress> lookUp(const QString& host, const QDeadlineTimer& deadline) {
    const QHostAddress literal(host);
    if (!literal.isNull())
        return {literal};
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        QList<QHostAddress> addresses;
    };
    const auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host] {
        QList<QHostAddress> addresses = QHostInfo::fromName(host).addresses();
        const std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->finished = true;
        lookup->done.notify_all();
    }).detach();
    std::unique_lock lock(lookup->mutex);
    lookup->done.wait_for(lock, std::chrono::milliseconds(qMax<qint64>(deadline.remainingTime(), 0)),
                          [&] { return lookup->finished; });
    return lookup->finished ? lookup->addresses : QList<QHostAddress>();
}

// The TCP port of a named instance as the browser service of its host gives it (CLNT_UCAST_INST, answered
// by SVR_RESP with "...;tcp;<port>;;"), asked at every address of the host; 0 when no service answers within
// the browser wait or before the deadline.
int instancePort(const QList<QHostAddress>& addresses, const QString& instance,
                 const QDeadlineTimer& deadline) {
    bool ok = false;
    const int browserPort = settings::value(settings::keys::BrowserPort).toInt(&ok);
    if (!ok || browserPort < 1 || browserPort > 65535)
        return 0;
    QUdpSocket socket;
    const QByteArray request = QByteArray(1, ClientInstanceRequest) + codepage::fromUnicode(instance) + '\0';
    for (const QHostAddress& target : addresses)
        socket.writeDatagram(request, target, quint16(browserPort));
    const QDeadlineTimer answers(
        qMin<qint64>(qMax(settings::integer(settings::keys::BrowserWait), 0), deadline.remainingTime()));
    while (!answers.hasExpired() && socket.waitForReadyRead(msLeft(answers, answers.remainingTime()))) {
        while (socket.hasPendingDatagrams())
            if (const int port = parseInstancePort(socket.receiveDatagram().data()))
                return port;
    }
    return 0;
}

// Whether the server's TCP port takes a connection before the deadline, at the host that the driver
// connects to and at any of its addresses, as the driver tries them all.
bool portAcceptsConnection(const db::ServerAddress& address, const QDeadlineTimer& deadline) {
    // Looked up here, bounded: the socket's own wait would look a name up without a limit.
    const QList<QHostAddress> addresses = lookUp(db::connectionHost(address), deadline);
    int port = address.port;
    if (port == 0 && !address.instance.isEmpty()) {
        port = instancePort(addresses, address.instance, deadline);
    } else if (port == 0) {
        std::function<quint16()> statusPort;
        {
            QMutexLocker lock(&hooks().mutex);
            statusPort = hooks().statusPort;
        }
        port = statusPort ? statusPort() : 0;
        if (port == 0)
            port = db::defaultPort();
    }
    if (port == 0)
        return false;
    for (const QHostAddress& target : addresses) {
        if (deadline.hasExpired())
            return false;
        QTcpSocket socket;
        socket.connectToHost(target, quint16(port));
        if (socket.waitForConnected(msLeft(deadline, ProbeMs)))
            return true;
    }
    return false;
}

int serviceWaitMs() {
    return qMax(settings::integer(settings::keys::ServiceWait), 1) * 1000;
}

struct ControlResult {
    bool ran = false; // started and finished within the time limit
    int exitCode = -1;
    QString output;
    QString errorText; // what went wrong, for the message of a failed start or stop
    bool timedOut = false;
};

// One systemctl call, with an argument list (no shell between), ended at the deadline.
ControlResult runServiceControl(const QStringList& arguments, const QDeadlineTimer& deadline) {
    ControlResult result;
    const QString program = settings::string(settings::keys::ServiceControl);
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.start(QIODevice::ReadOnly);
    if (!process.waitForStarted(msLeft(deadline, serviceWaitMs()))) {
        result.errorText = QStringLiteral("\"%1\" cannot be run: %2").arg(program, process.errorString());
        // A launch cut short by the deadline says nothing of the unit.
        result.timedOut = deadline.hasExpired();
        return result;
    }
    if (!process.waitForFinished(msLeft(deadline, serviceWaitMs()))) {
        process.kill();
        process.waitForFinished(1000);
        result.errorText = QStringLiteral("\"%1 %2\" did not end within %3 seconds")
                               .arg(program, arguments.join(QLatin1Char(' ')))
                               .arg(serviceWaitMs() / 1000);
        result.timedOut = true;
        return result;
    }
    result.ran = process.exitStatus() == QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.output = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.errorText = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (!result.ran)
        result.errorText = QStringLiteral("\"%1\" ended abnormally").arg(program);
    return result;
}

QString serviceUnit() {
    return settings::string(settings::keys::ServiceUnit);
}

// The unit's state; none when systemctl did not answer before the deadline.
std::optional<int> unitStatus(const QDeadlineTimer& deadline) {
    const ControlResult result =
        runServiceControl({QStringLiteral("show"), QStringLiteral("--property=LoadState,ActiveState"),
                           QStringLiteral("--"), serviceUnit()},
                          deadline);
    if (result.timedOut)
        return std::nullopt;
    if (!result.ran || result.exitCode != 0)
        return StatusUnknown;
    QString loadState;
    QString activeState;
    for (const QString& line : result.output.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("LoadState=")))
            loadState = line.mid(10).trimmed();
        else if (line.startsWith(QLatin1String("ActiveState=")))
            activeState = line.mid(12).trimmed();
    }
    if (loadState.isEmpty() || loadState == QLatin1String("not-found"))
        return StatusUnknown;
    // SQL Server's unit has no readiness notice: it is active as soon as the server's process runs, seconds
    // before the server takes connections. Only the port tells that it runs.
    if (activeState == QLatin1String("active"))
        return StatusStarting;
    if (activeState == QLatin1String("inactive") || activeState == QLatin1String("failed"))
        return StatusStopped;
    if (activeState == QLatin1String("activating") || activeState == QLatin1String("reloading"))
        return StatusStarting;
    if (activeState == QLatin1String("deactivating"))
        return StatusStopping;
    return StatusUnknown;
}

// `call`: the verb first, then its options.
void driveUnit(const QStringList& call, const QDeadlineTimer& deadline) {
    const ControlResult result =
        runServiceControl(call + QStringList{QStringLiteral("--"), serviceUnit()}, deadline);
    if (!result.ran || result.exitCode != 0)
        throw Error(QStringLiteral("SQL Server's service \"%1\" cannot be %2: %3")
                        .arg(serviceUnit(),
                             call.first() == QLatin1String("start") ? QStringLiteral("started")
                                                                    : QStringLiteral("stopped"),
                             result.errorText.isEmpty() ? QStringLiteral("exit code %1").arg(result.exitCode)
                                                        : result.errorText));
}

void requireThisMachine(const QString& server, const char* what) {
    QString host;
    try {
        host = db::parseServerName(server).host;
    } catch (const db::Error& e) {
        throw Error(QString::fromUtf8(e.what()));
    }
    if (!isThisMachine(host))
        throw Error(QStringLiteral("The SQL Server \"%1\" is on another machine and cannot be %2 from here.")
                        .arg(server, QLatin1String(what)));
}

} // namespace

bool odbcDriverInstalled(const QString& driver) {
    if (driver.trimmed().isEmpty())
        return false;
    if (QFileInfo(driver).isAbsolute())
        return QFileInfo(driver).isFile();
    return db::registeredDrivers().contains(driver.trimmed(), Qt::CaseInsensitive);
}

QStringList Application::listAvailableSQLServers() const {
    return ServerBrowser().search();
}

struct SQLServer::Impl {
    Application application;
    QString name;
    int loginTimeout = 60;
    bool loginSecure = false;
    db::Connection connection;
};

SQLServer::SQLServer() : d(std::make_unique<Impl>()), integratedSecurity_(*this) {
    const QString driver = settings::string(settings::keys::OdbcDriver);
    if (!odbcDriverInstalled(driver))
        throw Error(QStringLiteral("The ODBC driver \"%1\" is not installed.").arg(driver));
}

SQLServer::~SQLServer() = default;

const Application& SQLServer::application() const {
    return d->application;
}

QString SQLServer::name() const {
    return d->name;
}

void SQLServer::setName(const QString& name) {
    d->name = name;
}

namespace {

// One reading, every step of it (the port check, the browser's answer, a name lookup, systemctl) bounded by
// the deadline; none when the deadline cut it short.
std::optional<int> serverStatus(const QString& name, const QDeadlineTimer& deadline) {
    db::ServerAddress address;
    try {
        address = db::parseServerName(name);
    } catch (const db::Error&) {
        // A name that no connection can be made to names no server whose state could be known.
        return StatusUnknown;
    }
    if (portAcceptsConnection(address, deadline))
        return StatusRunning;
    if (deadline.hasExpired())
        return std::nullopt;
    if (!isThisMachine(address.host))
        return StatusUnknown;
    return unitStatus(deadline);
}

} // namespace

QDeadlineTimer serviceDeadline() {
    return QDeadlineTimer(serviceWaitMs());
}

int waitForStatus(const std::function<std::optional<int>(const QDeadlineTimer&)>& read,
                  const std::function<bool(int)>& finished, const QString& timeoutMessage,
                  const QDeadlineTimer& deadline) {
    for (;;) {
        const std::optional<int> status = read(deadline);
        if (status && finished(*status))
            return *status;
        if (deadline.hasExpired())
            throw Error(timeoutMessage);
        QThread::msleep(ulong(msLeft(deadline, StatusPauseMs)));
    }
}

int SQLServer::status() const {
    return status(QDeadlineTimer(serviceWaitMs())).value_or(StatusUnknown);
}

std::optional<int> SQLServer::status(const QDeadlineTimer& deadline) const {
    return serverStatus(d->name, deadline);
}

bool endsWaitForRunning(int status) {
    return status == StatusRunning || status == StatusStopped || status == StatusUnknown ||
           status == StatusPaused;
}

void SQLServer::start(bool, const QString& server) {
    requireThisMachine(server, "started");
    // One wait of the setting for the whole start, systemctl's call included.
    const QDeadlineTimer deadline(serviceWaitMs());
    driveUnit({QStringLiteral("start")}, deadline);
    // systemctl returns as soon as the unit is active, while the server still recovers its databases: a
    // logon then would be refused at once.
    const int status = waitForStatus(
        [&](const QDeadlineTimer& deadline) { return serverStatus(server, deadline); }, endsWaitForRunning,
        QStringLiteral("The SQL Server \"%1\" took no connection within %2 seconds of its start.")
            .arg(server)
            .arg(serviceWaitMs() / 1000),
        deadline);
    if (status != StatusRunning)
        throw Error(QStringLiteral("SQL Server's service \"%1\" did not stay up until the server \"%2\" "
                                   "took connections.")
                        .arg(serviceUnit(), server));
}

void SQLServer::stop(const QDeadlineTimer& deadline) {
    requireThisMachine(d->name, "stopped");
    // Without --no-block systemctl waits for the stop job, up to a time-out of systemd's own; the caller's
    // wait for stopped is the only wait.
    driveUnit({QStringLiteral("stop"), QStringLiteral("--no-block")}, deadline);
}

int SQLServer::loginTimeout() const {
    return d->loginTimeout;
}

void SQLServer::setLoginTimeout(int seconds) {
    d->loginTimeout = seconds;
}

bool SQLServer::loginSecure() const {
    return d->loginSecure;
}

void SQLServer::setLoginSecure(bool secure) {
    d->loginSecure = secure;
}

void SQLServer::connect(const QString& server) {
    connect(server, QString(), QString());
}

void SQLServer::connect(const QString& server, const QString& login, const QString& password) {
    d->connection.close();
    QString text = QStringLiteral("Provider=SQLOLEDB.1;");
    if (d->loginSecure)
        text += QStringLiteral("Integrated Security=SSPI;");
    else
        text += QStringLiteral("User ID=") + db::quoteConnectionValue(login) + QStringLiteral(";Password=") +
                db::quoteConnectionValue(password) + QLatin1Char(';');
    text += QStringLiteral("Data Source=") + db::quoteConnectionValue(server);
    d->connection.setProvider(QStringLiteral("SQLOLEDB.1"));
    d->connection.setConnectionTimeout(d->loginTimeout);
    d->connection.setConnectionString(text);
    // The string holds the password: the object keeps it no longer than the logon needs it.
    try {
        d->connection.open();
    } catch (...) {
        d->connection.setConnectionString(QString());
        throw;
    }
    d->connection.setConnectionString(QString());
}

void SQLServer::disConnect() {
    d->connection.close();
}

bool SQLServer::linkLost() const {
    return d->connection.linkLost();
}

IntegratedSecurity& SQLServer::integratedSecurity() {
    return integratedSecurity_;
}

void SQLServer::executeImmediate(const QString& sql) {
    if (!d->connection.connected())
        throw Error(QStringLiteral("The server object is not connected to a server."));
    d->connection.execute(sql, StatementTimeoutSeconds);
}

int IntegratedSecurity::securityMode() const {
    db::Connection& connection = server_.d->connection;
    if (!connection.connected())
        throw Error(QStringLiteral("The server object is not connected to a server."));
    db::DataSet dataSet;
    dataSet.setConnection(&connection);
    dataSet.setCursorLocation(db::CursorLocation::Client);
    dataSet.setCommandTimeout(StatementTimeoutSeconds);
    dataSet.setCommandText(QStringLiteral("exec master..xp_instance_regread ") + LoginModeKey);
    dataSet.open();
    if (dataSet.isEmpty() || !dataSet.hasField(QStringLiteral("Data")))
        throw Error(QStringLiteral("The server's authentication mode cannot be read."));
    dataSet.first();
    const db::Field data = dataSet.fieldByName(QStringLiteral("Data"));
    bool ok = false;
    const int mode = data.value().toInt(&ok);
    if (data.isNull() || !ok)
        throw Error(QStringLiteral("The server's authentication mode cannot be read."));
    return mode;
}

void IntegratedSecurity::setSecurityMode(int mode) {
    server_.executeImmediate(QStringLiteral("exec master..xp_instance_regwrite ") + LoginModeKey +
                             QStringLiteral(", N'REG_DWORD', %1").arg(mode));
}

namespace testing {

void setStatusPort(std::function<quint16()> port) {
    QMutexLocker lock(&hooks().mutex);
    hooks().statusPort = std::move(port);
}

} // namespace testing

} // namespace dmo
