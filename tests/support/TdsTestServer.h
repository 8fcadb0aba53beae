#pragma once

// An in-process SQL Server stand-in for tests: it speaks enough TDS 7.1/7.2 for the FreeTDS ODBC driver to
// log on, run batches and parameterised statements, and lets the test decide what each statement answers.
//
// Connect with: DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=<port()>;UID=..;PWD=..;ClientCharset=UTF-8
// ("SERVER=127.0.0.1,<port>" works too, "host:port" does not; TDS_Version may be 7.1, 7.2 or left out).
// The server never listens on anything but 127.0.0.1.
//
// How FreeTDS 1.3 reports what the server sends (as it does against a real server):
//  - a refused login: SQLSTATE 42000 with native error 18456 and "Login failed for user '<user>'.", then its
//    own 08001 "Unable to connect to data source";
//  - a statement that ends without result set or row count (Reply::ok()): SQL_NO_DATA, not SQL_SUCCESS,
//    and SQLRowCount gives -1; a count of 0 (Reply::affected(0)) gives SQL_SUCCESS and 0;
//  - a batch whose first statement fails: SQLExecDirect fails with that statement's errors, unixODBC then
//    answers SQLMoreResults with SQL_NO_DATA without asking the driver, and SQLFreeStmt(SQL_CLOSE) fails
//    with the errors of the statements after it;
//  - info messages: SQL_SUCCESS_WITH_INFO with SQLSTATE 01000 records;
//  - an error after a result set: SQLExecDirect succeeds, SQLMoreResults after the rows returns SQL_ERROR;
//  - a query time-out: HYT00 then HY008, and the connection stays usable;
//  - a dropped connection: 01000 "Unexpected EOF from the server", then 08S01 on the next call.
// SQLExecDirect with parameters arrives as sp_executesql, SQLPrepare + SQLExecute as sp_prepexec then
// sp_execute (sp_prepare first when the statement is described before it runs), "{call p(?)}" as a call of p.

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

#include <functional>
#include <memory>
#include <vector>

namespace tdstest {

inline constexpr quint32 Tds71 = 0x71000001;
inline constexpr quint32 Tds72 = 0x72090002;

// A server message: an INFO token when it is one of Reply::infos (give it a severity of 0 to 10), an ERROR
// token when it is one of Reply::errors.
struct Message {
    int number = 50000;
    int state = 1;
    int severity = 16;
    QString text;
    QString server = QStringLiteral("KVTEST");
    QString procedure;
    int line = 1;
};

struct Column {
    // NVarChar values longer than 4000 characters go out as nvarchar(max) (TDS 7.2) or ntext (TDS 7.1),
    // VarBinary values longer than 8000 bytes as varbinary(max) or image. Every column is nullable.
    enum Type { Int, BigInt, Bit, Float, DateTime, NVarChar, VarBinary };
    QString name;
    Type type = Int;
};

// Rows hold one QVariant per column; an invalid or null QVariant is sent as NULL. DateTime takes a QDateTime
// (its local date and time are sent) or a QDate.
struct ResultSet {
    QList<Column> columns;
    QList<QVariantList> rows;
};

// The answer to one batch or procedure call. Tokens go out in this order: infos, result sets (each ended by
// its own DONE), errors, then the final DONE (with the error flag when there are errors). A reply without
// rowsAffected ends with a DONE that carries no count, as every statement does under SET NOCOUNT ON.
struct Reply {
    QList<Message> infos;
    QList<ResultSet> results;
    QList<Message> errors;
    qint64 rowsAffected = -1; // >= 0: the final DONE carries this count (UPDATE, INSERT, DELETE)
    int returnStatus = 0;     // procedure calls only (RETURNSTATUS)
    int delayMs = 0;          // wait before answering; a cancel (attention) from the client ends the wait
    bool disconnect = false;  // drop the connection instead of answering; a SQL batch's infos go out first
    // SQL batches only: the answers of the statements that the batch runs after this one, in order, each
    // ended by a DONE of its own, as a server answers a batch of several statements. Their delay is not
    // used; one that disconnects drops the connection after the answers before it have gone out.
    std::vector<Reply> nextStatements;

    static Reply ok();
    static Reply rows(QList<Column> columns, QList<QVariantList> rows);
    static Reply affected(qint64 count);
    static Reply error(int number, const QString& text, int severity = 16, int state = 1);
    static Reply errorsOf(QList<Message> errors);
    static Reply delayed(int ms);
    static Reply dropConnection();

    Reply& withInfo(int number, const QString& text, int severity = 0, int state = 1);
    Reply& withRows(QList<Column> columns, QList<QVariantList> rows);
    Reply& withError(int number, const QString& text, int severity = 16, int state = 1);
    Reply& withDelay(int ms);
    Reply& thenStatement(const Reply& next);
};

// One request as the server received it.
//  - SQL batch: text is the batch, procedure is empty, params is empty.
//  - Procedure call (RPC): procedure is its name ("sp_executesql", "sp_prepexec", "sp_execute", or the called
//    procedure); for the sp_* statement calls text is the statement and params are the values bound to it, in
//    order (NULL = invalid QVariant; int, qlonglong, bool, double, QString, QByteArray, QDateTime, QUuid, and
//    decimals as QString); for any other procedure text is the procedure name and params all its arguments.
//  - Transaction request (TDS 7.2 begin/commit/rollback, as FreeTDS sends them with autocommit off): text is
//    "BEGIN TRANSACTION", "COMMIT TRANSACTION" or "ROLLBACK TRANSACTION", procedure is empty.
struct Batch {
    QString text;
    QString user;
    QString database; // the connection's database when the request arrived
    bool rpc = false;
    QString procedure;
    QVariantList params;
};

struct Login {
    QString user;
    QString password;
    QString database;
    QString language;
    QString appName;
    QString hostName;
    quint32 tdsVersion = 0; // as the client asked, e.g. 0x74000004
    bool accepted = false;
};

class TdsTestServer {
public:
    using Answer = std::function<Reply(const Batch&)>;

    // Now: listening at once. Later: the port is taken but refuses connections until listen(), as the port of
    // a server that is still starting does.
    enum class Listening { Now, Later };

    // Starts listening on 127.0.0.1 and a free port, or the port given; throws std::runtime_error when that
    // is impossible.
    TdsTestServer();
    explicit TdsTestServer(quint16 port, Listening listening = Listening::Now);
    ~TdsTestServer();
    TdsTestServer(const TdsTestServer&) = delete;
    TdsTestServer& operator=(const TdsTestServer&) = delete;

    // Takes connections from now on; stopListening() refuses them again (a stopped server) and keeps the
    // port, leaving the connections already made as they are.
    void listen();
    void stopListening();

    quint16 port() const;
    QString host() const;       // "127.0.0.1"
    QString serverName() const; // "127.0.0.1,<port>", as an administrator types it

    // Highest TDS version offered (Tds71 or Tds72, the default); a client gets the lower of this and its own.
    void setTdsVersion(quint32 version);
    // Program version in the login acknowledgement (default 9.0.5000, SQL Server 2005).
    void setServerVersion(int major, int minor, int build);
    // Empty map (the default): every user and password is accepted.
    void setCredentials(const QMap<QString, QString>& userToPassword);
    void setRefuseAll(bool refuse);
    // Connections accepted while set are never answered: the server takes what the client sends and says
    // nothing, not even to the pre-login, as a frozen server does. They end when the client gives up or the
    // server stops.
    void setSilent(bool silent);

    // Rules are tried in the order added; the first whose pattern matches the whole request text (anchored,
    // "." matches newlines) answers. Unmatched requests succeed with a plain DONE. A successful "USE <db>"
    // also switches the connection's database and "SET LANGUAGE <name>" its language, as a real server does.
    // When a statement is prepared, only a rule with a fixed Reply can describe its columns in advance.
    void addRule(const QString& pattern, const Reply& reply, Qt::CaseSensitivity cs = Qt::CaseInsensitive);
    void addRule(const QString& pattern, Answer answer, Qt::CaseSensitivity cs = Qt::CaseInsensitive);
    void clearRules();

    QList<Batch> batches() const;
    QStringList batchTexts() const;
    void clearBatches();
    QList<Login> logins() const;
    int connectionCount() const; // connections accepted so far

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace tdstest
