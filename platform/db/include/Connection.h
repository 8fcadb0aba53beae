#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <stdexcept>

// The database connection in the manner of an ADO connection over the SQL Server OLE DB provider, carried by
// unixODBC and the ODBC driver that the settings name (FreeTDS by default).
namespace db {

// HRESULTs that ADO gives its errors: a refused logon, and everything else.
inline constexpr quint32 AuthenticationFailed = 0x80040E4D;
inline constexpr quint32 UnspecifiedFailure = 0x80004005;

// One diagnostic record of the driver.
struct ErrorRecord {
    quint32 number = UnspecifiedFailure;
    QString description; // the driver's text without its leading "[vendor][driver]" brackets
    QString sqlState;
    int nativeError = 0;
};

// Every failure of this layer: the driver's records, in the driver's order; none where the driver gave a
// failure no record.
class Error : public std::runtime_error {
public:
    explicit Error(QList<ErrorRecord> records);
    const QList<ErrorRecord>& records() const { return records_; }

private:
    QList<ErrorRecord> records_;
};

enum class CursorLocation { Server, Client };
enum class IsolationLevel { Unspecified, ReadUncommitted, CursorStability, RepeatableRead, Serializable };
enum class ConnectMode { Unknown, Read, Write, ReadWrite };
enum class ConnectOption { Unspecified, Asynchronous };

class Connection {
public:
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    int commandTimeout() const { return commandTimeout_; }
    void setCommandTimeout(int seconds) { commandTimeout_ = seconds; }
    int connectionTimeout() const { return connectionTimeout_; }
    void setConnectionTimeout(int seconds) { connectionTimeout_ = seconds; }
    ConnectOption connectOptions() const { return connectOptions_; }
    void setConnectOptions(ConnectOption option) { connectOptions_ = option; }
    CursorLocation cursorLocation() const { return cursorLocation_; }
    void setCursorLocation(CursorLocation location) { cursorLocation_ = location; }
    IsolationLevel isolationLevel() const { return isolationLevel_; }
    void setIsolationLevel(IsolationLevel level) { isolationLevel_ = level; }
    bool keepConnection() const { return keepConnection_; }
    void setKeepConnection(bool keep) { keepConnection_ = keep; }
    bool loginPrompt() const { return loginPrompt_; }
    void setLoginPrompt(bool prompt) { loginPrompt_ = prompt; }
    ConnectMode mode() const { return mode_; }
    void setMode(ConnectMode mode) { mode_ = mode; }
    QString provider() const { return provider_; }
    void setProvider(const QString& provider) { provider_ = provider; }
    QString connectionString() const { return connectionString_; }
    void setConnectionString(const QString& text) { connectionString_ = text; }

    // Opens the connection described by the connection string; throws Error, whose records are also left in
    // errors(). A connection that is open already is closed first.
    void open();
    void close();
    bool connected() const;
    // True when the connection is open but the driver has found its link to the server gone: every statement
    // on it fails from then on.
    bool linkLost() const;

    // The Errors collection: the records of the last operation that failed, empty where the driver recorded
    // no reason; an operation clears it when it starts.
    const QList<ErrorRecord>& errors() const { return errors_; }

    // Runs one statement or batch and reads every result it gives, so that an error raised late in a batch
    // is seen. A time-out of 0 waits without limit. Throws Error.
    void execute(const QString& sql, int timeoutSeconds);

    // The ODBC connection string the connection string becomes for the configured driver; throws Error when
    // a value cannot be passed to that driver safely.
    QString odbcConnectionString() const;

    // For the datasets of this layer.
    struct Handles;
    Handles& handles();
    void setErrors(QList<ErrorRecord> records) { errors_ = std::move(records); }

private:
    int commandTimeout_ = 30;
    int connectionTimeout_ = 15;
    ConnectOption connectOptions_ = ConnectOption::Unspecified;
    CursorLocation cursorLocation_ = CursorLocation::Server;
    IsolationLevel isolationLevel_ = IsolationLevel::CursorStability;
    bool keepConnection_ = true;
    bool loginPrompt_ = true;
    ConnectMode mode_ = ConnectMode::Unknown;
    QString provider_ = QStringLiteral("MSDASQL");
    QString connectionString_;
    QList<ErrorRecord> errors_;
    std::unique_ptr<Handles> handles_;
};

// The driver names that the driver manager knows (odbcinst.ini), in its order.
QStringList registeredDrivers();

// Takes out of the process's environment the variables through which FreeTDS would choose another server,
// port or protocol version than the connection string names, so that the string alone decides. A program
// calls it at its start, before any thread runs or the driver is loaded; FreeTDS's diagnostics (TDSDUMP)
// stay.
void removeServerOverrides();

namespace testing {
// A driver may fail a call without recording why, and none at hand does so on demand. While set, the
// driver's records are not read, so every failure is one without a record.
void setDriverRecordsHidden(bool hidden);
} // namespace testing

} // namespace db
