// The test server, driven through unixODBC and the real FreeTDS driver.

#include "TdsTestServer.h"

#include <QElapsedTimer>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sql.h>
#include <sqlext.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace tdstest;

namespace {

// One diagnostic record as ODBC returns it: the five-character SQLSTATE, the native error number
// the server sent, and the message text as the driver passes it on, prefixes included.
struct Diag {
    QString state;
    int native = 0;
    QString text;
};

// Walks the records from number 1 upward until SQLGetDiagRec stops succeeding, which is how the
// end of the list shows; a handle with no diagnostics gives an empty list. Six bytes hold a
// SQLSTATE and its terminator, and a text longer than 2048 bytes is cut by the driver.
QList<Diag> diagnostics(SQLSMALLINT handleType, SQLHANDLE handle) {
    QList<Diag> out;
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLCHAR text[2048] = {};
        SQLSMALLINT length = 0;
        const SQLRETURN rc = SQLGetDiagRec(handleType, handle, i, state, &native, text, sizeof text, &length);
        if (!SQL_SUCCEEDED(rc))
            break;
        out.append(Diag{QString::fromLatin1(reinterpret_cast<char*>(state)), int(native),
                        QString::fromUtf8(reinterpret_cast<char*>(text))});
    }
    return out;
}

QString connectionString(const TdsTestServer& server, const QString& extra = QString(),
                         const QString& user = QStringLiteral("sa"),
                         const QString& password = QStringLiteral("8")) {
    // The default password "8" is the one the credential tables in these tests give "sa".
    // ClientCharset=UTF-8 makes the driver hand text over as UTF-8, which value() and
    // columnNames() rely on when they decode. The extra part goes last, after a semicolon, so a
    // test can add keys such as DATABASE or TDS_Version; an empty one leaves only a trailing
    // semicolon.
    return QStringLiteral("DRIVER={FreeTDS};SERVER=127.0.0.1;PORT=%1;UID=%2;PWD=%3;ClientCharset=UTF-8;%4")
        .arg(server.port())
        .arg(user, password, extra);
}

// One ODBC connection with the handles a test needs; everything is released on destruction.
class Connection {
public:
    // The ODBC version is set on the environment before the connection handle is taken from it, as
    // the driver manager requires that order. The return codes are not checked here.
    Connection() {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_env);
        SQLSetEnvAttr(m_env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, m_env, &m_dbc);
    }
    // Handles go in the reverse of their making: the statement, then the link, then the connection
    // and environment handles. The link is only disconnected after a successful open, as recorded
    // in m_connected.
    ~Connection() {
        if (m_stmt)
            SQLFreeHandle(SQL_HANDLE_STMT, m_stmt);
        if (m_connected)
            SQLDisconnect(m_dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, m_dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, m_env);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // SQL_DRIVER_NOPROMPT keeps the driver from asking for missing keys, so a bad connection
    // string fails at once. The completed string written to out is not used. m_connected follows
    // the last attempt, so the destructor disconnects only a link that was made.
    SQLRETURN open(const QString& text) {
        const QByteArray utf8 = text.toUtf8();
        SQLCHAR out[1024];
        SQLSMALLINT outLength = 0;
        const SQLRETURN rc =
            SQLDriverConnect(m_dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(utf8.constData())),
                             SQL_NTS, out, sizeof out, &outLength, SQL_DRIVER_NOPROMPT);
        m_connected = SQL_SUCCEEDED(rc);
        return rc;
    }
    QList<Diag> connectionDiagnostics() const { return diagnostics(SQL_HANDLE_DBC, m_dbc); }

    SQLHDBC dbc() const { return m_dbc; }
    // The statement handle is made on first use and kept for the life of the connection, so
    // attributes set on it (a query time-out, bound parameters) stay in force across exec() calls.
    SQLHSTMT stmt() {
        if (!m_stmt)
            SQLAllocHandle(SQL_HANDLE_STMT, m_dbc, &m_stmt);
        return m_stmt;
    }
    QList<Diag> statementDiagnostics() { return diagnostics(SQL_HANDLE_STMT, stmt()); }

    SQLRETURN exec(const QString& sql) {
        // Closing the cursor first drops any results still pending from the last statement, so the
        // same handle can run another; SQL_CLOSE leaves bound parameters in place.
        SQLFreeStmt(stmt(), SQL_CLOSE);
        const QByteArray utf8 = sql.toUtf8();
        return SQLExecDirect(stmt(), reinterpret_cast<SQLCHAR*>(const_cast<char*>(utf8.constData())),
                             SQL_NTS);
    }

    // Column values of the current row as text (UTF-8 from the driver); NULL is an invalid QVariant.
    QVariant value(int column) {
        // Reads the column in pieces through SQLGetData, each at most 1023 bytes plus the driver's
        // terminator. A 2500-byte value comes as 1023, 1023 and 454 bytes: the first two calls
        // return SQL_SUCCESS_WITH_INFO and the last SQL_SUCCESS, which ends the loop. Binary
        // columns arrive as hexadecimal text. A failed read gives the text "<error>", so it is
        // never mistaken for NULL.
        QByteArray all;
        for (;;) {
            char buffer[1024];
            SQLLEN indicator = 0;
            const SQLRETURN rc =
                SQLGetData(stmt(), SQLUSMALLINT(column), SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            if (rc == SQL_NO_DATA)
                break;
            if (!SQL_SUCCEEDED(rc))
                return QStringLiteral("<error>");
            if (indicator == SQL_NULL_DATA)
                return QVariant();
            // A truncated piece ends where the driver put its terminator, which need not be the buffer's end.
            const qsizetype got = (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer))
                                      ? qsizetype(qstrnlen(buffer, sizeof buffer))
                                      : qsizetype(indicator);
            // On the last piece the indicator holds exactly the bytes that remain, so nothing past
            // them is appended.
            all.append(buffer, got);
            if (rc == SQL_SUCCESS)
                break;
        }
        return QString::fromUtf8(all);
    }

    // All rows of the current result set.
    QList<QVariantList> fetchAll() {
        // The column count is asked once; SQLFetch then runs until it stops succeeding, which ends
        // the loop both at SQL_NO_DATA and at an error, so a failed fetch shows only as fewer
        // rows. Every value goes through value(), so rows hold text, with invalid QVariants for
        // NULL.
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt(), &columns);
        QList<QVariantList> rows;
        while (SQL_SUCCEEDED(SQLFetch(stmt()))) {
            QVariantList row;
            for (int c = 1; c <= columns; ++c)
                row.append(value(c));
            rows.append(row);
        }
        return rows;
    }

    // Names come from SQLDescribeCol, cut at 255 bytes. This works before any fetch, right after
    // the statement ran or after SQLMoreResults moved on to the next result set.
    QStringList columnNames() {
        SQLSMALLINT columns = 0;
        SQLNumResultCols(stmt(), &columns);
        QStringList names;
        for (SQLUSMALLINT c = 1; c <= SQLUSMALLINT(columns); ++c) {
            SQLCHAR name[256] = {};
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            SQLDescribeCol(stmt(), c, name, sizeof name, &nameLength, &type, &size, &digits, &nullable);
            names.append(QString::fromUtf8(reinterpret_cast<char*>(name)));
        }
        return names;
    }

    // Runs a query and returns its single value as text.
    QVariant scalar(const QString& sql) {
        // Fetches only the first row and reads its first column; other rows and result sets stay
        // pending until the next exec() closes the cursor. A failed statement or an empty result
        // gives the text "<failed>", distinct from NULL.
        if (!SQL_SUCCEEDED(exec(sql)) || !SQL_SUCCEEDED(SQLFetch(stmt())))
            return QStringLiteral("<failed>");
        return value(1);
    }

private:
    SQLHENV m_env = SQL_NULL_HENV;
    SQLHDBC m_dbc = SQL_NULL_HDBC;
    SQLHSTMT m_stmt = SQL_NULL_HSTMT;
    bool m_connected = false;
};

// A client that speaks raw bytes to the server, for what the driver never sends.
class RawClient {
public:
    // Connects over IPv4 loopback, where the server listens. The outcome is kept in m_connected
    // instead of failing here, so the test checks it with QVERIFY.
    explicit RawClient(quint16 port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(m_fd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_connected; }

    bool send(const QByteArray& bytes) {
        // MSG_NOSIGNAL makes a send to a connection the server already closed return an error
        // instead of raising SIGPIPE and ending the test program. A partial send counts as
        // failure.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }

    // One message from the server (its packets up to end-of-message); empty when the server closed instead.
    QByteArray readMessage() {
        // Each packet starts with an 8-byte header whose bytes 2 and 3 hold the big-endian length,
        // header included, as packet() writes it. Bodies are joined until a header has bit 0x01 of
        // its status byte set, the end-of-message mark. A read that times out or meets a closed
        // socket gives an empty array, which callers take as failure.
        QByteArray message;
        for (;;) {
            char header[8];
            if (!readExact(header, 8))
                return QByteArray();
            const int length = qFromBigEndian<quint16>(header + 2);
            QByteArray body(length - 8, Qt::Uninitialized);
            if (!readExact(body.data(), body.size()))
                return QByteArray();
            message.append(body);
            if (header[1] & 0x01)
                return message;
        }
    }

    // True when the server closes the connection within the wait.
    bool closedByServer(int waitMs = 5000) {
        // Polls in 100 ms steps, so the wait ends soon after the close; bytes the server still
        // sends are read and dropped. recv giving 0 (an orderly close) or an error both count as
        // closed; a connection still open after waitMs gives false.
        QElapsedTimer timer;
        timer.start();
        char buffer[4096];
        while (timer.elapsed() < waitMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

private:
    // Loops because recv may return fewer bytes than asked. Each poll waits at most 5 seconds, so
    // a server that stops sending partway through a message fails the read instead of hanging the
    // test.
    bool readExact(char* buffer, qsizetype size) {
        qsizetype done = 0;
        while (done < size) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, buffer + done, size_t(size - done), 0);
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

// Wraps a payload in one packet: the type byte, the status byte (0x01, end of message, unless told
// otherwise), the big-endian length of header plus payload, and four zero bytes. For "SELECT 1" as
// UCS-2 the payload is 16 bytes and the length field reads 24. The length is cut to 16 bits, so
// payloads over 65527 bytes do not fit.
QByteArray packet(quint8 type, const QByteArray& payload, quint8 status = 0x01) {
    QByteArray out(8, '\0');
    out[0] = char(type);
    out[1] = char(status);
    qToBigEndian<quint16>(quint16(payload.size() + 8), out.data() + 2);
    return out + payload;
}

// Writes each UTF-16 code unit low byte first, the byte order TDS uses for text; a character
// outside the Basic Multilingual Plane comes out as its two surrogate units.
QByteArray ucs2(const QString& s) {
    QByteArray out;
    for (QChar c : s) {
        out.append(char(c.unicode() & 0xFF));
        out.append(char(c.unicode() >> 8));
    }
    return out;
}

// A TDS 7.2 LOGIN7 record for user "sa" with an empty password; every other field is empty.
QByteArray login7() {
    // The fixed part is 94 bytes, and the total length in the first four bytes counts it plus the
    // user name: 94 + 4 = 98 for "sa". The loop writes 94 at every fourth byte from 36 to 88, the
    // offset half of each offset-length pair, so every field starts just past the fixed part; only
    // the user name's length at byte 42, counted in characters, is non-zero.
    const QByteArray user = ucs2(QStringLiteral("sa"));
    QByteArray fixed(94, '\0');
    qToLittleEndian<quint32>(94 + quint32(user.size()), fixed.data());
    qToLittleEndian<quint32>(Tds72, fixed.data() + 4);
    qToLittleEndian<quint32>(4096, fixed.data() + 8);
    for (int at = 36; at <= 88; at += 4)
        qToLittleEndian<quint16>(94, fixed.data() + at);
    qToLittleEndian<quint16>(quint16(user.size() / 2), fixed.data() + 42);
    return fixed + user;
}

// The ALL_HEADERS block a TDS 7.2 request starts with (one transaction descriptor header).
QByteArray allHeaders() {
    // 22 bytes in all: the 4-byte total length, then one header of 18 bytes (its own 4-byte
    // length, the 2-byte type 2, an 8-byte transaction descriptor left zero, and an
    // outstanding-request count of 1 at byte 18). Since 4 + 18 = 22, the block holds exactly one
    // header.
    QByteArray h(22, '\0');
    qToLittleEndian<quint32>(22, h.data());
    qToLittleEndian<quint32>(18, h.data() + 4);
    qToLittleEndian<quint16>(2, h.data() + 8);
    qToLittleEndian<quint32>(1, h.data() + 18);
    return h;
}

// Only the number, state and text are filled; the other fields of Message keep their defaults, and
// a test sets them itself where they matter, as twoErrorsInOrder does with the line.
Message message(int number, int state, const QString& text) {
    Message m;
    m.number = number;
    m.state = state;
    m.text = text;
    return m;
}

using Credentials = QMap<QString, QString>;

// "SELECT 1" answered with one row, to show that a connection still works.
Reply one() {
    // One Int column "v" holding 1, so scalar() on a connection that still works reads "1".
    return Reply::rows({{QStringLiteral("v"), Column::Int}}, {{1}});
}

QList<Column> idName() {
    return {{QStringLiteral("id"), Column::Int}, {QStringLiteral("name"), Column::NVarChar}};
}

} // namespace

// Each test makes its own TdsTestServer and drives it through FreeTDS or, for bytes the driver
// never sends, through RawClient; nothing carries over between tests.
class TestTdsTestServer : public QObject {
    Q_OBJECT

private slots:
    // Each row gives the server's credential table, whether it refuses every logon, and what the
    // client sends. An empty table lets any user in with any password, as the first row shows.
    void logon_data() {
        QTest::addColumn<Credentials>("credentials");
        QTest::addColumn<bool>("refuseAll");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("accepted");

        const Credentials sa{{QStringLiteral("sa"), QStringLiteral("8")}};
        QTest::newRow("anyone by default") << Credentials() << false << "anyone"
                                           << "x" << true;
        QTest::newRow("known user") << sa << false << "sa"
                                    << "8" << true;
        QTest::newRow("user name in other case") << sa << false << "SA"
                                                 << "8" << true;
        QTest::newRow("wrong password") << sa << false << "sa"
                                        << "9" << false;
        QTest::newRow("password case matters")
            << Credentials{{QStringLiteral("op"), QStringLiteral("Pw")}} << false << "op"
            << "pw" << false;
        QTest::newRow("unknown user") << sa << false << "bob"
                                      << "8" << false;
        QTest::newRow("refuse all") << Credentials() << true << "sa"
                                    << "8" << false;
    }

    void logon() {
        QFETCH(Credentials, credentials);
        QFETCH(bool, refuseAll);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, accepted);

        // A fresh server per row, so logins() holds only this row's attempt.
        TdsTestServer server;
        server.setCredentials(credentials);
        server.setRefuseAll(refuseAll);
        Connection c;
        const SQLRETURN rc = c.open(connectionString(server, QString(), user, password));
        QCOMPARE(SQL_SUCCEEDED(rc), accepted);

        // Even a refused logon is recorded, exactly once, with the user name as the client sent
        // it: "SA" is stored as "SA" although it matched "sa", since user names match without
        // regard to case and passwords do not.
        const QList<Login> logins = server.logins();
        QCOMPARE(logins.size(), 1);
        QCOMPARE(logins[0].user, user);
        QCOMPARE(logins[0].password, password);
        QCOMPARE(logins[0].accepted, accepted);
        if (accepted)
            return;
        // FreeTDS reports the server's login error as 42000 with the native number, then its own 08001.
        const QList<Diag> diags = c.connectionDiagnostics();
        QVERIFY(!diags.isEmpty());
        QCOMPARE(diags[0].native, 18456);
        QCOMPARE(diags[0].state, QStringLiteral("42000"));
        QVERIFY2(diags[0].text.endsWith(QStringLiteral("Login failed for user '%1'.").arg(user)),
                 qPrintable(diags[0].text));
        QCOMPARE(diags.last().state, QStringLiteral("08001"));
    }

    void loginDetailsAndDatabase() {
        TdsTestServer server;
        Connection c;
        QVERIFY(
            SQL_SUCCEEDED(c.open(connectionString(server, QStringLiteral("DATABASE=Korvellan;APP=kvosql"),
                                                  QStringLiteral("operator"), QStringLiteral("qupzethl")))));
        // value(0) gives a default Login when none was recorded, so the comparisons below fail
        // instead of reading past the list.
        const Login login = server.logins().value(0);
        QCOMPARE(login.database, QStringLiteral("Korvellan"));
        QCOMPARE(login.appName, QStringLiteral("kvosql"));
        QCOMPARE(login.password, QStringLiteral("qupzethl"));

        server.addRule(QStringLiteral("SELECT \\d"), one());
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT 1"))));
        // A successful USE switches the connection's database, as the driver sees it too.
        QCOMPARE(c.exec(QStringLiteral("use [Other]]db]")), SQLRETURN(SQL_SUCCESS_WITH_INFO));
        // The server answers the USE with message 5701 as information, hence
        // SQL_SUCCESS_WITH_INFO. Inside the brackets "]]" stands for one "]", so the new database
        // is Other]db, which the driver also reports as its current catalog.
        QCOMPARE(c.statementDiagnostics().value(0).native, 5701);
        char catalog[128] = {};
        SQLINTEGER length = 0;
        QVERIFY(SQL_SUCCEEDED(
            SQLGetConnectAttr(c.dbc(), SQL_ATTR_CURRENT_CATALOG, catalog, sizeof catalog, &length)));
        QCOMPARE(QString::fromUtf8(catalog), QStringLiteral("Other]db"));
        // A USE that fails leaves it where it was.
        server.addRule(
            QStringLiteral("use nowhere"),
            Reply::error(911, QStringLiteral("Database 'nowhere' does not exist. Make sure that the name "
                                             "is entered correctly.")));
        QCOMPARE(c.exec(QStringLiteral("use nowhere")), SQLRETURN(SQL_ERROR));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT 2"))));

        // Four batches: SELECT 1, the first USE, the failed USE and SELECT 2. Each records the
        // database in force when it arrived, so the first USE still shows Korvellan, and SELECT 2
        // shows Other]db because the failed USE changed nothing.
        const QList<Batch> batches = server.batches();
        QCOMPARE(batches.size(), 4);
        QCOMPARE(batches[0].user, QStringLiteral("operator"));
        QCOMPARE(batches[0].database, QStringLiteral("Korvellan"));
        QCOMPARE(batches[1].database, QStringLiteral("Korvellan"));
        QCOMPARE(batches[3].text, QStringLiteral("SELECT 2"));
        QCOMPARE(batches[3].database, QStringLiteral("Other]db"));
        QVERIFY(!batches[3].rpc);
    }

    void setLanguageReportsTheChange() {
        TdsTestServer server;
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.exec(QStringLiteral("SET LANGUAGE us_english")), SQLRETURN(SQL_SUCCESS_WITH_INFO));
        // The only diagnostic is the 5703 message, sent as information and reported by FreeTDS
        // with state 01000, so the statement still counts as a success.
        const QList<Diag> diags = c.statementDiagnostics();
        QCOMPARE(diags.size(), 1);
        QCOMPARE(diags[0].state, QStringLiteral("01000"));
        QCOMPARE(diags[0].native, 5703);
        QVERIFY(diags[0].text.endsWith(QStringLiteral("Changed language setting to us_english.")));
    }

    // The driver accepts the port either under its own key or after a comma; the colon form fails
    // to connect.
    void serverAddressForms_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("works");
        QTest::newRow("separate port") << "SERVER=127.0.0.1;PORT=%1" << true;
        QTest::newRow("host comma port") << "SERVER=127.0.0.1,%1" << true;
        QTest::newRow("host colon port") << "SERVER=127.0.0.1:%1" << false;
    }

    void serverAddressForms() {
        QFETCH(QString, address);
        QFETCH(bool, works);
        TdsTestServer server;
        Connection c;
        const QString text = QStringLiteral("DRIVER={FreeTDS};%1;UID=sa;PWD=8;ClientCharset=UTF-8")
                                 .arg(address.arg(server.port()));
        QCOMPARE(SQL_SUCCEEDED(c.open(text)), works);
        // serverName() is checked even when the connect fails, since it depends only on the
        // listening port and always uses the comma form.
        QCOMPARE(server.serverName(), QStringLiteral("127.0.0.1,%1").arg(server.port()));
    }

    void columnTypes() {
        TdsTestServer server;
        const QList<Column> columns{
            {QStringLiteral("i"), Column::Int},        {QStringLiteral("b"), Column::BigInt},
            {QStringLiteral("bit"), Column::Bit},      {QStringLiteral("f"), Column::Float},
            {QStringLiteral("dt"), Column::DateTime},  {QStringLiteral("s"), Column::NVarChar},
            {QStringLiteral("bin"), Column::VarBinary}};
        // Three rows: one value of each type, seven NULLs (QVariantList(7) holds seven invalid
        // variants), and negatives, false, a bare date, and empty text and bytes.
        server.addRule(
            QStringLiteral("select .* from types"),
            Reply::rows(columns, {{42, Q_INT64_C(1234567890123), true, 2.5,
                                   QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9, 120)),
                                   QStringLiteral("Привет, мир"), QByteArray("\xde\xad\xbe\xef")},
                                  QVariantList(7),
                                  {-7, -1, false, -0.25, QDate(1899, 12, 31), QString(), QByteArray()}}));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT * FROM types"))));

        // Each column type the server sends must reach ODBC as the listed SQL type, and every
        // column is reported nullable.
        const SQLSMALLINT expectedTypes[] = {SQL_INTEGER,        SQL_BIGINT,   SQL_BIT,      SQL_DOUBLE,
                                             SQL_TYPE_TIMESTAMP, SQL_WVARCHAR, SQL_VARBINARY};
        for (SQLUSMALLINT i = 1; i <= 7; ++i) {
            SQLCHAR name[64];
            SQLSMALLINT nameLength = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            QVERIFY(SQL_SUCCEEDED(SQLDescribeCol(c.stmt(), i, name, sizeof name, &nameLength, &type, &size,
                                                 &digits, &nullable)));
            QCOMPARE(type, expectedTypes[i - 1]);
            QCOMPARE(nullable, SQLSMALLINT(SQL_NULLABLE));
        }
        QCOMPARE(c.columnNames(), QStringList({"i", "b", "bit", "f", "dt", "s", "bin"}));
        const QList<QVariantList> rows = c.fetchAll();
        QCOMPARE(rows.size(), 3);
        // As text from the driver: the bit reads "1", the datetime keeps its milliseconds (120
        // gives ".120"), and the bytes come out as lower-case hex.
        QCOMPARE(rows[0], QVariantList({"42", "1234567890123", "1", "2.5", "2024-05-06 07:08:09.120",
                                        QStringLiteral("Привет, мир"), "deadbeef"}));
        for (const QVariant& v : rows[1])
            QVERIFY(!v.isValid());
        // The empty QString and QByteArray come back as empty text rather than NULL, and the bare
        // date reads as midnight.
        QCOMPARE(rows[2], QVariantList({"-7", "-1", "0", "-0.25", "1899-12-31 00:00:00.000", "", ""}));
        // Only one result set was sent, so asking for another does not succeed.
        QVERIFY(!SQL_SUCCEEDED(SQLMoreResults(c.stmt())));
    }

    void severalResultSetsAndRowCounts() {
        TdsTestServer server;
        // withRows appends a second result set to the same reply; the test reaches it through
        // SQLMoreResults.
        server.addRule(QStringLiteral("two sets"),
                       Reply::rows(idName(), {{1, QStringLiteral("a")}})
                           .withRows({{QStringLiteral("n"), Column::Int}}, {{5}, {6}}));
        server.addRule(QStringLiteral("update .*"), Reply::affected(3));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("two sets"))));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"1", "a"}}));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_SUCCESS));
        QCOMPARE(c.columnNames(), QStringList({"n"}));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"5"}, {"6"}}));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_NO_DATA));

        // affected(3) sends no result set, only a count, which SQLRowCount then reports.
        QCOMPARE(c.exec(QStringLiteral("UPDATE t SET a = 1")), SQLRETURN(SQL_SUCCESS));
        SQLLEN count = -1;
        SQLRowCount(c.stmt(), &count);
        QCOMPARE(count, SQLLEN(3));
    }

    // Each statement of a batch ends with its own DONE, so the driver gives one result per statement.
    void statementsOfABatch() {
        // The reply for "several" is, in order: a count of 2, one row, error 50000, and a count of
        // 0. SQLMoreResults steps through them one at a time; the call that reaches the error
        // returns SQL_ERROR with that single diagnostic, and the call after it goes on to the last
        // count.
        TdsTestServer server;
        const Reply a = Reply::error(50000, QStringLiteral("Ошибка A"));
        server.addRule(QStringLiteral("several"), Reply::affected(2)
                                                      .thenStatement(Reply::rows(idName(), {{1, "a"}}))
                                                      .thenStatement(a)
                                                      .thenStatement(Reply::affected(0)));
        server.addRule(QStringLiteral("failing first"),
                       Reply(a).thenStatement(Reply::error(50001, QStringLiteral("Ошибка B"))));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.exec(QStringLiteral("several")), SQLRETURN(SQL_SUCCESS));
        SQLLEN count = -1;
        SQLRowCount(c.stmt(), &count);
        QCOMPARE(count, SQLLEN(2));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_SUCCESS));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"1", "a"}}));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_ERROR));
        QCOMPARE(c.statementDiagnostics().size(), 1);
        QCOMPARE(c.statementDiagnostics().first().native, 50000);
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_SUCCESS));
        SQLRowCount(c.stmt(), &count);
        QCOMPARE(count, SQLLEN(0));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_NO_DATA));

        // After a failed first statement the rest of the answer comes with the close.
        QCOMPARE(c.exec(QStringLiteral("failing first")), SQLRETURN(SQL_ERROR));
        QCOMPARE(c.statementDiagnostics().size(), 1);
        // SQLMoreResults finds nothing further here; error 50001 appears only when SQLFreeStmt
        // closes the cursor, with the driver's prefixes on its text.
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_NO_DATA));
        QCOMPARE(SQLFreeStmt(c.stmt(), SQL_CLOSE), SQLRETURN(SQL_ERROR));
        const QList<Diag> rest = c.statementDiagnostics();
        QCOMPARE(rest.size(), 1);
        QCOMPARE(rest.first().native, 50001);
        QCOMPARE(rest.first().text, QStringLiteral("[FreeTDS][SQL Server]Ошибка B"));
    }

    // Rules are tried in the order they were added, and the first whose pattern matches the whole
    // text wins: "SELECT 1" takes the first rule although the second and third also match, so the
    // third never answers. Matching ignores case unless a rule says otherwise.
    void rulesFirstMatchWholeText() {
        TdsTestServer server;
        const QList<Column> v{{QStringLiteral("v"), Column::NVarChar}};
        server.addRule(QStringLiteral("select 1"), Reply::rows(v, {{"exact"}}));
        server.addRule(QStringLiteral("select \\d+"), Reply::rows(v, {{"digits"}}));
        server.addRule(QStringLiteral("select 1"), Reply::rows(v, {{"shadowed"}}));
        // Because this rule is case-sensitive, "select 'x'" below matches neither it nor any other
        // rule and gets the no-match answer.
        server.addRule(QStringLiteral("Select 'X'"), Reply::rows(v, {{"case-sensitive"}}), Qt::CaseSensitive);
        // The query below spans lines, so this pattern matches it only if "." crosses line breaks
        // in the server's matching.
        server.addRule(QStringLiteral(".*from\\s+dual.*"), Reply::rows(v, {{"multi-line"}}));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.scalar(QStringLiteral("SELECT 1")), QVariant("exact"));
        // "SELECT 10" passes over "select 1", which covers only part of the text, and lands on
        // "select \d+". For the same reason "SELECT 1 + 1" below matches nothing.
        QCOMPARE(c.scalar(QStringLiteral("SELECT 10")), QVariant("digits"));
        QCOMPARE(c.scalar(QStringLiteral("Select 'X'")), QVariant("case-sensitive"));
        QCOMPARE(c.scalar(QStringLiteral("select 1\nfrom\ndual\n")), QVariant("multi-line"));
        // No rule matches the whole text: plain success with no result set, which FreeTDS reports as
        // SQL_NO_DATA (as for any statement that ends without a row count).
        QCOMPARE(c.exec(QStringLiteral("SELECT 1 + 1")), SQLRETURN(SQL_NO_DATA));
        // The no-match answer carries no columns, as the count of 0 shows.
        SQLSMALLINT columns = -1;
        SQLNumResultCols(c.stmt(), &columns);
        QCOMPARE(columns, SQLSMALLINT(0));
        QCOMPARE(c.exec(QStringLiteral("select 'x'")), SQLRETURN(SQL_NO_DATA));

        // After clearRules even "SELECT 1" gets the plain no-match answer, and clearBatches drops
        // the earlier record, so only that one text remains.
        server.clearRules();
        server.clearBatches();
        QCOMPARE(c.exec(QStringLiteral("SELECT 1")), SQLRETURN(SQL_NO_DATA));
        QCOMPARE(server.batchTexts(), QStringList({"SELECT 1"}));
    }

    void answerFromState() {
        TdsTestServer server;
        // The rule's function is called for each matching batch, not once per rule, so the counter
        // reads 1 and then 2. It is atomic because it is shared between the test and the function
        // the server calls.
        std::atomic<int> calls = 0;
        server.addRule(QStringLiteral("next value"), [&](const Batch& b) {
            return Reply::rows(
                {{QStringLiteral("n"), Column::Int}, {QStringLiteral("who"), Column::NVarChar}},
                {{++calls, b.user}});
        });
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server, {}, QStringLiteral("manager")))));
        // The batch handed to the function carries the login's user, so the second column reads
        // "manager".
        QCOMPARE(c.scalar(QStringLiteral("next value")), QVariant("1"));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("next value"))));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"2", "manager"}}));
    }

    void twoErrorsInOrder() {
        TdsTestServer server;
        // Both messages go out in one answer and come back in the order sent; FreeTDS reports 208
        // with SQLSTATE 42S02.
        Message first = message(208, 1, QStringLiteral("Invalid object name 'Reports'."));
        Message second = message(50000, 2, QStringLiteral("Ошибка второго оператора"));
        second.line = 70000; // needs the 4-byte line number of TDS 7.2
        server.addRule(QStringLiteral("bad batch"), Reply::errorsOf({first, second}));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.exec(QStringLiteral("bad batch")), SQLRETURN(SQL_ERROR));
        const QList<Diag> diags = c.statementDiagnostics();
        QCOMPARE(diags.size(), 2);
        QCOMPARE(diags[0].native, 208);
        QCOMPARE(diags[0].state, QStringLiteral("42S02"));
        QCOMPARE(diags[0].text, QStringLiteral("[FreeTDS][SQL Server]Invalid object name 'Reports'."));
        QCOMPARE(diags[1].native, 50000);
        QCOMPARE(diags[1].text, QStringLiteral("[FreeTDS][SQL Server]Ошибка второго оператора"));
        // The connection goes on.
        server.addRule(QStringLiteral("SELECT 1"), one());
        // A rule added while the connection is open takes effect from the next batch on.
        QCOMPARE(c.scalar(QStringLiteral("SELECT 1")), QVariant("1"));
    }

    void infoMessagesDoNotFail() {
        TdsTestServer server;
        // Three information messages and no error: the statement succeeds with info, and every
        // message keeps its order and comes with state 01000.
        server.addRule(
            QStringLiteral("BACKUP DATABASE .*"),
            Reply::ok()
                .withInfo(3211, QStringLiteral("10 percent processed."))
                .withInfo(3211, QStringLiteral("100 percent processed."))
                .withInfo(3014, QStringLiteral("BACKUP DATABASE successfully processed 162 pages.")));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.exec(QStringLiteral("BACKUP DATABASE [Korvellan] TO DISK = N'/tmp/x.kvb'")),
                 SQLRETURN(SQL_SUCCESS_WITH_INFO));
        const QList<Diag> diags = c.statementDiagnostics();
        QCOMPARE(diags.size(), 3);
        for (const Diag& d : diags)
            QCOMPARE(d.state, QStringLiteral("01000"));
        QVERIFY(diags[0].text.endsWith(QStringLiteral("10 percent processed.")));
        QVERIFY(diags[1].text.endsWith(QStringLiteral("100 percent processed.")));
        QCOMPARE(diags[2].native, 3014);
    }

    void lateErrorAfterResultSet() {
        TdsTestServer server;
        // withError puts an error after the rows of the same reply; the pattern must cover both
        // statements of the text.
        server.addRule(QStringLiteral("select .*; raiserror.*"),
                       Reply::rows(idName(), {{1, QStringLiteral("a")}, {2, QStringLiteral("b")}})
                           .withError(50000, QStringLiteral("Поздняя ошибка")));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.exec(QStringLiteral("SELECT id, name FROM t; RAISERROR('x', 16, 1)")),
                 SQLRETURN(SQL_SUCCESS));
        // All rows can be read before the error, and exec itself reports plain success.
        QCOMPARE(c.fetchAll().size(), 2);
        // The error surfaces when the next result is asked for.
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_ERROR));
        const QList<Diag> diags = c.statementDiagnostics();
        QCOMPARE(diags.size(), 1);
        QCOMPARE(diags[0].native, 50000);
        QVERIFY(diags[0].text.endsWith(QStringLiteral("Поздняя ошибка")));
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_NO_DATA));
    }

    // The script grows until it reaches 40000 characters, about 80000 bytes as UCS-2, so it
    // arrives in many packets; comparing the stored text with the script shows they were joined in
    // order. The 3000-row reply, each name eight repeats of "строка N ", likewise spans many
    // packets.
    void longBatchAndLongReply() {
        TdsTestServer server;
        QString script;
        for (int i = 0; script.size() < 40000; ++i)
            script += QStringLiteral("INSERT INTO ReportColumns VALUES (%1, N'Колонка %1');\r\n").arg(i);
        QList<QVariantList> rows;
        for (int i = 0; i < 3000; ++i)
            rows.append({i, QStringLiteral("строка %1 ").arg(i).repeated(8)});
        server.addRule(QStringLiteral("SELECT .* FROM big"), Reply::rows(idName(), rows));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        // No rule matches the script, so it gets the plain success that FreeTDS reports as
        // SQL_NO_DATA.
        QCOMPARE(c.exec(script), SQLRETURN(SQL_NO_DATA));
        QCOMPARE(server.batchTexts().value(0), script);

        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT id, name FROM big"))));
        const QList<QVariantList> got = c.fetchAll();
        QCOMPARE(got.size(), rows.size());
        // The last row's name shows the tail of the long reply came through whole.
        QCOMPARE(got.last().value(1), rows.last().value(1));
    }

    void queryTimeoutCancels() {
        TdsTestServer server;
        // The delayed reply would take 10 seconds; with a one-second query time-out the driver
        // cancels, and the test wants the error, with state HYT00, within 6 seconds.
        server.addRule(QStringLiteral("WAITFOR .*"), Reply::delayed(10000));
        server.addRule(QStringLiteral("SELECT 1"), Reply::rows({{QStringLiteral("v"), Column::Int}}, {{1}}));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        // Set on the statement handle that exec() reuses, so it applies to the WAITFOR below.
        QVERIFY(SQL_SUCCEEDED(
            SQLSetStmtAttr(c.stmt(), SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0)));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(c.exec(QStringLiteral("WAITFOR DELAY '00:00:10'")), SQLRETURN(SQL_ERROR));
        QVERIFY2(timer.elapsed() < 6000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(c.statementDiagnostics().value(0).state, QStringLiteral("HYT00"));
        // The server acknowledged the cancel, so the connection is still in step.
        QCOMPARE(c.scalar(QStringLiteral("SELECT 1")), QVariant("1"));
    }

    void delayWithoutTimeoutAnswers() {
        TdsTestServer server;
        // withDelay holds the reply back 300 ms but still sends it, so with no time-out the value
        // arrives and the elapsed time is at least the delay.
        server.addRule(QStringLiteral("slow"),
                       Reply::rows({{QStringLiteral("v"), Column::Int}}, {{9}}).withDelay(300));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(c.scalar(QStringLiteral("slow")), QVariant("9"));
        QVERIFY(timer.elapsed() >= 300);
    }

    void droppedConnection() {
        TdsTestServer server;
        // dropConnection closes the link instead of answering. The next exec on that connection
        // fails too, with 08S01 since the link is gone, while a new connection is still accepted.
        server.addRule(QStringLiteral("crash"), Reply::dropConnection());
        server.addRule(QStringLiteral("SELECT 1"), one());
        {
            Connection c;
            QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
            QCOMPARE(c.exec(QStringLiteral("crash")), SQLRETURN(SQL_ERROR));
            QCOMPARE(c.exec(QStringLiteral("SELECT 1")), SQLRETURN(SQL_ERROR));
            QCOMPARE(c.statementDiagnostics().value(0).state, QStringLiteral("08S01"));
        }
        Connection again;
        QVERIFY(SQL_SUCCEEDED(again.open(connectionString(server))));
        QCOMPARE(again.scalar(QStringLiteral("SELECT 1")), QVariant("1"));
    }

    // A frozen server: the connection is taken, nothing comes back. With its version named, FreeTDS gives up
    // at the login time-out; the server lets go of the connection when the client does, and answers again
    // once it is no longer silent.
    void silentServerTakesTheConnectionAndNeverAnswers() {
        TdsTestServer server;
        server.setSilent(true);
        Connection c;
        // The one-second login time-out is what ends the wait. The server has taken the TCP
        // connection (connectionCount is 1) but never answered the login, and logins() stays
        // empty.
        SQLSetConnectAttr(c.dbc(), SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(SQLULEN(1)), 0);
        QCOMPARE(c.open(connectionString(server, QStringLiteral("TDS_Version=7.4"))), SQLRETURN(SQL_ERROR));
        QCOMPARE(c.connectionDiagnostics().value(0).state, QStringLiteral("HYT00"));
        QCOMPARE(server.connectionCount(), 1);
        QVERIFY(server.logins().isEmpty());

        // With silence turned off, the next connection logs in as usual.
        server.setSilent(false);
        Connection again;
        QVERIFY(SQL_SUCCEEDED(again.open(connectionString(server))));
    }

    // asked is the version the driver puts in its login: a named version gives that one, none
    // gives the driver's own choice. The last two rows pair newer clients with a server set to
    // 7.1, and the whole test must still pass for them.
    void tdsVersions_data() {
        QTest::addColumn<QString>("clientVersion");
        QTest::addColumn<quint32>("serverVersion");
        QTest::addColumn<quint32>("asked");

        QTest::newRow("7.1 client") << "7.1" << Tds72 << quint32(0x71000001);
        QTest::newRow("7.2 client") << "7.2" << Tds72 << Tds72;
        QTest::newRow("auto client") << "" << Tds72 << quint32(0x74000004);
        QTest::newRow("7.2 client, 7.1 server") << "7.2" << Tds71 << Tds72;
        QTest::newRow("auto client, 7.1 server") << "" << Tds71 << quint32(0x74000004);
    }

    // Every version-dependent layout (DONE counts, message line numbers, request headers, long values).
    void tdsVersions() {
        QFETCH(QString, clientVersion);
        QFETCH(quint32, serverVersion);
        QFETCH(quint32, asked);

        TdsTestServer server;
        server.setTdsVersion(serverVersion);
        // The text is 5000 two-byte characters, 10000 bytes, and the blob 9000 bytes, both over
        // the 8000 bytes a sized nvarchar or varbinary holds, so they exercise the long-value
        // layouts.
        const QString longText = QStringLiteral("Ж").repeated(5000);
        Message error = message(50000, 1, QStringLiteral("line number"));
        error.line = 12;
        // The first set mixes a plain row, a row of NULLs and the long text; a second set follows.
        server.addRule(
            QStringLiteral("SELECT .*"),
            Reply::rows(idName(), {{1, QStringLiteral("один")}, {QVariant(), QVariant()}, {3, longText}})
                .withRows(idName(), {{4, QStringLiteral("четыре")}}));
        server.addRule(QStringLiteral("UPDATE .*"), Reply::affected(70000));
        const QByteArray blob(9000, '\x5a');
        server.addRule(QStringLiteral("READ blob"),
                       Reply::rows({{QStringLiteral("b"), Column::VarBinary}}, {{blob}, {QVariant()}}));
        server.addRule(QStringLiteral("fail"), Reply::errorsOf({error, error}));
        Connection c;
        const QString version =
            clientVersion.isEmpty() ? QString() : QStringLiteral("TDS_Version=") + clientVersion;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server, version))));
        // The server records the version from the login as the client asked it, not the one agreed
        // on.
        QCOMPARE(server.logins().value(0).tdsVersion, asked);

        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT id, name FROM t"))));
        const QList<QVariantList> rows = c.fetchAll();
        QCOMPARE(rows.size(), 3);
        QCOMPARE(rows[0], QVariantList({"1", QStringLiteral("один")}));
        QVERIFY(!rows[1][0].isValid() && !rows[1][1].isValid());
        QCOMPARE(rows[2][1].toString(), longText);
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_SUCCESS));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"4", QStringLiteral("четыре")}}));

        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("READ blob"))));
        const QList<QVariantList> blobs = c.fetchAll();
        QCOMPARE(blobs.size(), 2);
        // The blob comes back as 18000 hex characters, which value() reads in 18 pieces; the NULL
        // after it stays NULL.
        QCOMPARE(blobs[0][0].toString(), QString::fromLatin1(blob.toHex()));
        QVERIFY(!blobs[1][0].isValid());

        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("UPDATE t SET x = 1"))));
        SQLLEN count = 0;
        SQLRowCount(c.stmt(), &count);
        // 70000 does not fit in 16 bits, and the count must come through the DONE layout of
        // whichever version was agreed.
        QCOMPARE(count, SQLLEN(70000));

        QCOMPARE(c.exec(QStringLiteral("fail")), SQLRETURN(SQL_ERROR));
        // Two diagnostics from the two errors, whose line fields are laid out by version.
        QCOMPARE(c.statementDiagnostics().size(), 2);

        SQLINTEGER value = 77;
        SQLLEN indicator = 0;
        // A bound parameter turns the statement into a procedure call: the driver rewrites "?" as
        // @P1 and the server records the value 77. The SELECT rule matches the rewritten text too,
        // so the same three rows come back.
        QVERIFY(SQL_SUCCEEDED(SQLBindParameter(c.stmt(), 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0,
                                               &value, 0, &indicator)));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT id, name FROM t WHERE id = ?"))));
        QCOMPARE(c.fetchAll().size(), 3);
        const Batch rpc = server.batches().last();
        QVERIFY(rpc.rpc);
        QCOMPARE(rpc.text, QStringLiteral("SELECT id, name FROM t WHERE id = @P1"));
        QCOMPARE(rpc.params, QVariantList({77}));
    }

    void olderClientRefused() {
        TdsTestServer server;
        Connection c;
        // TDS 7.0 is refused with a message naming what the server takes, and the attempt is still
        // recorded with its version.
        QVERIFY(!SQL_SUCCEEDED(c.open(connectionString(server, QStringLiteral("TDS_Version=7.0")))));
        QVERIFY(c.connectionDiagnostics().value(0).text.endsWith(QStringLiteral("TDS 7.1 and 7.2 only.")));
        QCOMPARE(server.logins().value(0).tdsVersion, quint32(0x70000000));
    }

    void serverVersionInLoginAck() {
        TdsTestServer server;
        // The version reaches the client in the login acknowledgement; FreeTDS prints major and
        // minor as two digits each, so 8.0.2039 reads "08.00.2039".
        server.setServerVersion(8, 0, 2039);
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        char version[64] = {};
        char name[64] = {};
        SQLGetInfo(c.dbc(), SQL_DBMS_VER, version, sizeof version, nullptr);
        SQLGetInfo(c.dbc(), SQL_DBMS_NAME, name, sizeof name, nullptr);
        QCOMPARE(QString::fromLatin1(version), QStringLiteral("08.00.2039"));
        QCOMPARE(QString::fromLatin1(name), QStringLiteral("Microsoft SQL Server"));
    }

    void parameters_data() {
        QTest::addColumn<SQLSMALLINT>("cType");
        QTest::addColumn<SQLSMALLINT>("sqlType");
        QTest::addColumn<SQLULEN>("columnSize");
        QTest::addColumn<SQLSMALLINT>("digits");
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<SQLLEN>("indicator");
        QTest::addColumn<QVariant>("expected");

        // bytesOf copies the raw bytes of a value, so fixed-size C types can sit in the QByteArray
        // buffer that parameters() binds.
        auto bytesOf = [](const auto& value) {
            return QByteArray(reinterpret_cast<const char*>(&value), sizeof value);
        };
        const QByteArray text = QStringLiteral("Привет").toUtf8();
        const QString longText = QStringLiteral("Щ").repeated(5000);
        SQL_TIMESTAMP_STRUCT ts{2024, 5, 6, 7, 8, 9, 0};

        // For fixed-size C types an indicator of 0 is not a length; for character and binary data
        // it is the byte count. SQL_NULL_DATA in the last row sends NULL whatever the buffer
        // holds.
        QTest::newRow("int") << SQLSMALLINT(SQL_C_LONG) << SQLSMALLINT(SQL_INTEGER) << SQLULEN(0)
                             << SQLSMALLINT(0) << bytesOf(SQLINTEGER(-42)) << SQLLEN(0) << QVariant(-42);
        QTest::newRow("bigint") << SQLSMALLINT(SQL_C_SBIGINT) << SQLSMALLINT(SQL_BIGINT) << SQLULEN(0)
                                << SQLSMALLINT(0) << bytesOf(SQLBIGINT(1234567890123)) << SQLLEN(0)
                                << QVariant(qlonglong(1234567890123));
        // text holds the UTF-8 bytes of the Cyrillic word, 12 bytes for 6 characters; the expected
        // value is the decoded string, for both the nvarchar and the varchar row.
        QTest::newRow("nvarchar") << SQLSMALLINT(SQL_C_CHAR) << SQLSMALLINT(SQL_WVARCHAR) << SQLULEN(50)
                                  << SQLSMALLINT(0) << text << SQLLEN(text.size())
                                  << QVariant(QStringLiteral("Привет"));
        QTest::newRow("varchar") << SQLSMALLINT(SQL_C_CHAR) << SQLSMALLINT(SQL_VARCHAR) << SQLULEN(50)
                                 << SQLSMALLINT(0) << text << SQLLEN(text.size())
                                 << QVariant(QStringLiteral("Привет"));
        // 5000 characters, more than the 4000 a sized nvarchar holds, so the value has to come
        // through the long form.
        QTest::newRow("long nvarchar")
            << SQLSMALLINT(SQL_C_CHAR) << SQLSMALLINT(SQL_WLONGVARCHAR) << SQLULEN(5000) << SQLSMALLINT(0)
            << longText.toUtf8() << SQLLEN(longText.toUtf8().size()) << QVariant(longText);
        QTest::newRow("bit") << SQLSMALLINT(SQL_C_BIT) << SQLSMALLINT(SQL_BIT) << SQLULEN(0) << SQLSMALLINT(0)
                             << bytesOf(SQLCHAR(1)) << SQLLEN(0) << QVariant(true);
        QTest::newRow("float") << SQLSMALLINT(SQL_C_DOUBLE) << SQLSMALLINT(SQL_DOUBLE) << SQLULEN(0)
                               << SQLSMALLINT(0) << bytesOf(2.5) << SQLLEN(0) << QVariant(2.5);
        // The fraction field is 0, so the expected time has no milliseconds.
        QTest::newRow("datetime") << SQLSMALLINT(SQL_C_TYPE_TIMESTAMP) << SQLSMALLINT(SQL_TYPE_TIMESTAMP)
                                  << SQLULEN(23) << SQLSMALLINT(3) << bytesOf(ts) << SQLLEN(0)
                                  << QVariant(QDateTime(QDate(2024, 5, 6), QTime(7, 8, 9)));
        QTest::newRow("varbinary") << SQLSMALLINT(SQL_C_BINARY) << SQLSMALLINT(SQL_VARBINARY) << SQLULEN(10)
                                   << SQLSMALLINT(0) << QByteArray("\x00\xff\x10", 3) << SQLLEN(3)
                                   << QVariant(QByteArray("\x00\xff\x10", 3));
        // A decimal bound as character data; the server records it as the string "-123.45".
        QTest::newRow("decimal") << SQLSMALLINT(SQL_C_CHAR) << SQLSMALLINT(SQL_DECIMAL) << SQLULEN(10)
                                 << SQLSMALLINT(2) << QByteArray("-123.45") << SQLLEN(7)
                                 << QVariant("-123.45");
        QTest::newRow("null") << SQLSMALLINT(SQL_C_LONG) << SQLSMALLINT(SQL_INTEGER) << SQLULEN(0)
                              << SQLSMALLINT(0) << bytesOf(SQLINTEGER(0)) << SQLLEN(SQL_NULL_DATA)
                              << QVariant();
    }

    void parameters() {
        QFETCH(SQLSMALLINT, cType);
        QFETCH(SQLSMALLINT, sqlType);
        QFETCH(SQLULEN, columnSize);
        QFETCH(SQLSMALLINT, digits);
        QFETCH(QByteArray, buffer);
        QFETCH(SQLLEN, indicator);
        QFETCH(QVariant, expected);

        TdsTestServer server;
        server.addRule(QStringLiteral("INSERT INTO t .*"), Reply::affected(1));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QVERIFY(SQL_SUCCEEDED(SQLBindParameter(c.stmt(), 1, SQL_PARAM_INPUT, cType, sqlType, columnSize,
                                               digits, buffer.data(), buffer.size(), &indicator)));
        QCOMPARE(c.exec(QStringLiteral("INSERT INTO t (a) VALUES (?)")), SQLRETURN(SQL_SUCCESS));

        // One bound parameter on an unprepared statement goes as sp_executesql, with "?" rewritten
        // as @P1 and the value decoded by the server into a QVariant of the matching type.
        const QList<Batch> batches = server.batches();
        QCOMPARE(batches.size(), 1);
        QVERIFY(batches[0].rpc);
        QCOMPARE(batches[0].procedure, QStringLiteral("sp_executesql"));
        QCOMPARE(batches[0].text, QStringLiteral("INSERT INTO t (a) VALUES (@P1)"));
        QCOMPARE(batches[0].params.size(), 1);
        const QVariant got = batches[0].params[0];
        // A NULL parameter is recorded as an invalid QVariant, so that case is checked by validity
        // alone.
        if (!expected.isValid())
            QVERIFY(!got.isValid());
        else
            QCOMPARE(got, expected);
    }

    void preparedStatement() {
        TdsTestServer server;
        // The reply is built from the batch, so each execution answers with the id it was given.
        server.addRule(QStringLiteral("SELECT name FROM Reports WHERE id = @P1"), [](const Batch& b) {
            return Reply::rows({{QStringLiteral("name"), Column::NVarChar}},
                               {{QStringLiteral("report %1").arg(b.params.value(0).toInt())}});
        });
        server.addRule(QStringLiteral("SELECT id, name FROM Reports"), Reply::rows(idName(), {}));
        server.addRule(QStringLiteral("DELETE .*"), Reply::affected(1));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        SQLHSTMT st = c.stmt();
        SQLINTEGER id = 5;
        SQLLEN indicator = 0;
        QVERIFY(SQL_SUCCEEDED(SQLPrepare(
            st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT name FROM Reports WHERE id = ?")),
            SQL_NTS)));
        QVERIFY(SQL_SUCCEEDED(
            SQLBindParameter(st, 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &id, 0, &indicator)));
        // The same prepared handle runs twice with a new value in the bound variable; the cursor
        // is closed after each run so the next SQLExecute may start.
        for (int i : {5, 6}) {
            id = i;
            QCOMPARE(SQLExecute(st), SQLRETURN(SQL_SUCCESS));
            QCOMPARE(c.fetchAll(), QList<QVariantList>({{QStringLiteral("report %1").arg(i)}}));
            SQLFreeStmt(st, SQL_CLOSE);
        }
        // id is still bound, now 6, so this direct execution goes as sp_executesql and matches the
        // DELETE rule.
        QCOMPARE(SQLExecDirect(
                     st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("DELETE FROM Reports WHERE id = ?")),
                     SQL_NTS),
                 SQLRETURN(SQL_SUCCESS));
        // Unbinds the parameter, so the statement prepared next carries none.
        SQLFreeStmt(st, SQL_RESET_PARAMS);

        // A statement described before it runs takes its columns from a rule with a fixed reply.
        QVERIFY(SQL_SUCCEEDED(SQLPrepare(
            st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT id, name FROM Reports")), SQL_NTS)));
        // Asking the column count before SQLExecute makes the driver learn the columns before
        // running; the rule's fixed reply supplies two of them, though the set is empty.
        SQLSMALLINT columns = 0;
        QVERIFY(SQL_SUCCEEDED(SQLNumResultCols(st, &columns)));
        QCOMPARE(columns, SQLSMALLINT(2));
        QCOMPARE(SQLExecute(st), SQLRETURN(SQL_SUCCESS));
        QCOMPARE(c.fetchAll(), QList<QVariantList>());

        // Four batches in all, so learning the columns added no batch of its own. sp_execute names
        // only a handle, yet its text equals the prepared one, so the server maps the handle back
        // to the statement it was prepared with.
        const QList<Batch> batches = server.batches();
        QCOMPARE(batches.size(), 4);
        QCOMPARE(batches[0].procedure, QStringLiteral("sp_prepexec"));
        QCOMPARE(batches[1].procedure, QStringLiteral("sp_execute"));
        QCOMPARE(batches[1].text, batches[0].text);
        QCOMPARE(batches[0].params, QVariantList({5}));
        QCOMPARE(batches[1].params, QVariantList({6}));
        QCOMPARE(batches[2].procedure, QStringLiteral("sp_executesql"));
        QCOMPARE(batches[3].procedure, QStringLiteral("sp_execute"));
        QCOMPARE(batches[3].text, QStringLiteral("SELECT id, name FROM Reports"));
    }

    void procedureCall() {
        TdsTestServer server;
        // The pattern matches the procedure name, which the server also records as the batch text.
        // The reply sets a return status of 3 besides the rows.
        server.addRule(QStringLiteral("dbo\\.kv_version"), [](const Batch& b) {
            Reply r = Reply::rows(idName(), {{b.params.value(0), QStringLiteral("x")}});
            r.returnStatus = 3;
            return r;
        });
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        // Parameter 1 is the "? =" return value and receives the status; parameter 2 is the
        // argument, and only the argument appears in b.params.
        SQLINTEGER status = 0, argument = 5;
        SQLLEN statusIndicator = 0, argumentIndicator = 0;
        SQLBindParameter(c.stmt(), 1, SQL_PARAM_OUTPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &status, 0,
                         &statusIndicator);
        SQLBindParameter(c.stmt(), 2, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &argument, 0,
                         &argumentIndicator);
        QCOMPARE(c.exec(QStringLiteral("{? = call dbo.kv_version(?)}")), SQLRETURN(SQL_SUCCESS));
        QCOMPARE(c.fetchAll(), QList<QVariantList>({{"5", "x"}}));
        // The status reaches the bound variable once all results are consumed, so it is checked
        // only after SQLMoreResults reports no more.
        QCOMPARE(SQLMoreResults(c.stmt()), SQLRETURN(SQL_NO_DATA));
        QCOMPARE(status, 3);

        const Batch b = server.batches().value(0);
        QVERIFY(b.rpc);
        QCOMPARE(b.procedure, QStringLiteral("dbo.kv_version"));
        QCOMPARE(b.text, QStringLiteral("dbo.kv_version"));
        QCOMPARE(b.params, QVariantList({5}));
    }

    void procedureErrors() {
        TdsTestServer server;
        server.addRule(
            QStringLiteral("UPDATE .*"),
            Reply::error(547, QStringLiteral("The UPDATE statement conflicted with the constraint.")));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        SQLINTEGER value = 1;
        SQLLEN indicator = 0;
        SQLBindParameter(c.stmt(), 1, SQL_PARAM_INPUT, SQL_C_LONG, SQL_INTEGER, 0, 0, &value, 0, &indicator);
        // The bound parameter makes this a procedure call, and its error comes back as the single
        // diagnostic with native 547; running it again fails the same way, showing the connection
        // still answers in step.
        QCOMPARE(c.exec(QStringLiteral("UPDATE t SET a = ?")), SQLRETURN(SQL_ERROR));
        const QList<Diag> diags = c.statementDiagnostics();
        QCOMPARE(diags.size(), 1);
        QCOMPARE(diags[0].native, 547);
        QCOMPARE(c.exec(QStringLiteral("UPDATE t SET a = ?")), SQLRETURN(SQL_ERROR));
    }

    void transactions() {
        TdsTestServer server;
        server.addRule(QStringLiteral("INSERT .*"), Reply::affected(1));
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        // With autocommit off the driver opens a transaction itself, and SQLEndTran sends COMMIT
        // or ROLLBACK as batches of their own, recorded in the order below. No rule answers them,
        // so they get plain success.
        QVERIFY(SQL_SUCCEEDED(SQLSetConnectAttr(c.dbc(), SQL_ATTR_AUTOCOMMIT,
                                                reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("INSERT INTO t VALUES (1)"))));
        QVERIFY(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.dbc(), SQL_COMMIT)));
        QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("INSERT INTO t VALUES (2)"))));
        QVERIFY(SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, c.dbc(), SQL_ROLLBACK)));
        QCOMPARE(server.batchTexts(),
                 QStringList({"BEGIN TRANSACTION", "INSERT INTO t VALUES (1)", "COMMIT TRANSACTION",
                              "INSERT INTO t VALUES (2)", "ROLLBACK TRANSACTION"}));

        // A failed COMMIT reaches the caller of SQLEndTran, with its error on the connection
        // handle rather than a statement handle.
        server.addRule(
            QStringLiteral("COMMIT TRANSACTION"),
            Reply::error(3902, QStringLiteral("The COMMIT TRANSACTION request has no corresponding BEGIN "
                                              "TRANSACTION.")));
        QCOMPARE(SQLEndTran(SQL_HANDLE_DBC, c.dbc(), SQL_COMMIT), SQLRETURN(SQL_ERROR));
        QCOMPARE(c.connectionDiagnostics().value(0).native, 3902);
    }

    void concurrentClients() {
        TdsTestServer server;
        // Each reply waits 5 ms so that answers on different connections overlap; every client
        // must still get back its own user name.
        server.addRule(QStringLiteral("whoami"), [](const Batch& b) {
            return Reply::rows({{QStringLiteral("who"), Column::NVarChar}}, {{b.user}}).withDelay(5);
        });
        // 8 clients times 10 rounds make 80 batches and 80 right answers over 8 connections.
        constexpr int clients = 8;
        constexpr int rounds = 10;
        std::atomic<int> good = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; ++i) {
            // A thread that cannot connect returns early, which shows as fewer than 80 good
            // answers.
            threads.emplace_back([&server, &good, i] {
                const QString user = QStringLiteral("user%1").arg(i);
                Connection c;
                if (!SQL_SUCCEEDED(c.open(connectionString(server, QString(), user))))
                    return;
                for (int r = 0; r < rounds; ++r) {
                    if (c.scalar(QStringLiteral("whoami")).toString() == user)
                        ++good;
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        QCOMPARE(good.load(), clients * rounds);
        QCOMPARE(server.batches().size(), clients * rounds);
        QCOMPARE(server.connectionCount(), clients);
    }

    void manyConnectionsOneAfterAnother() {
        TdsTestServer server;
        server.addRule(QStringLiteral("SELECT \\d+"), one());
        // Each Connection is destroyed at the end of its round, so the server sees 30 connections
        // made and closed one after another.
        for (int i = 0; i < 30; ++i) {
            Connection c;
            QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
            QVERIFY(SQL_SUCCEEDED(c.exec(QStringLiteral("SELECT %1").arg(i))));
        }
        QCOMPARE(server.batches().size(), 30);
    }

    void stopsWithClientsConnected() {
        // Held in a unique_ptr so the test can destroy the server midway with reset(). The client
        // thread uses *server only to connect, before it sets started.
        auto server = std::make_unique<TdsTestServer>();
        server->addRule(QStringLiteral("WAITFOR .*"), Reply::delayed(60000));
        Connection idle;
        QVERIFY(SQL_SUCCEEDED(idle.open(connectionString(*server))));
        std::atomic<SQLRETURN> waiting = SQL_SUCCESS;
        std::atomic<bool> started = false;
        std::thread client([&] {
            Connection c;
            if (!SQL_SUCCEEDED(c.open(connectionString(*server))))
                return;
            started = true;
            waiting = c.exec(QStringLiteral("WAITFOR DELAY '00:01:00'"));
        });
        // Waits until the WAITFOR batch is recorded, so the client is inside its 60-second wait
        // when the server goes.
        QTRY_VERIFY(started.load());
        QTRY_COMPARE(server->batches().size(), 1);
        QElapsedTimer timer;
        timer.start();
        // Destroying the server must end both connections: the waiting exec returns SQL_ERROR, and
        // together with the join this takes under 5 seconds, while the idle connection fails its
        // next statement.
        server.reset();
        client.join();
        QVERIFY2(timer.elapsed() < 5000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(waiting.load(), SQLRETURN(SQL_ERROR));
        QCOMPARE(idle.exec(QStringLiteral("SELECT 1")), SQLRETURN(SQL_ERROR));
    }

    // bytes is sent as it stands; loggedIn says whether a valid login comes first, so the first
    // eight rows hit the server before login and the rest after it.
    void badInput_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("loggedIn");

        // Three bytes of statement text after the headers, an odd count that cannot be whole UCS-2
        // characters. In badHeaders the first four bytes, where allHeaders() puts the total
        // length, claim far more than is sent.
        QByteArray oddBatch = allHeaders() + QByteArray("\x41\x00\x42", 3);
        QByteArray badHeaders = QByteArray("\xff\xff\xff\x7f", 4) + ucs2(QStringLiteral("SELECT 1"));
        // sp_executesql with an nvarchar(max) statement whose chunk claims 2 GB.
        QByteArray hugeChunk = allHeaders() + QByteArray("\xff\xff\x0a\x00\x00\x00", 6) +
                               QByteArray("\x00\x00\xe7\xff\xff\x09\x04\xd0\x00\x34", 10) +
                               QByteArray("\xfe\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 12) +
                               QByteArray(64, 'x');
        QByteArray unknownType = allHeaders() + QByteArray("\xff\xff\x0a\x00\x00\x00", 6) +
                                 QByteArray("\x00\x00\xf1\x00\x00\x00\x00", 7);
        // The offset at byte 40 becomes 0xFFF0, far past the end of the 98-byte record.
        QByteArray badLogin = login7();
        qToLittleEndian<quint16>(0xFFF0, badLogin.data() + 40);

        // The length field, bytes 2 and 3, reads 4, less than the 8-byte header; in the next row
        // it reads 65535.
        QTest::newRow("short packet") << QByteArray("\x12\x01\x00\x04\x00\x00\x00\x00", 8) << false;
        QTest::newRow("oversized packet") << QByteArray("\x12\x01\xff\xff\x00\x00\x00\x00", 8) << false;
        QTest::newRow("noise") << QByteArray("GET / HTTP/1.0\r\nHost: x\r\n\r\n") << false;
        // The header promises 64 bytes (0x40), but only 10 are sent.
        QTest::newRow("truncated packet")
            << QByteArray("\x12\x01\x00\x40\x00\x00\x00\x00\x00\x01", 10) << false;
        QTest::newRow("batch before login") << packet(1, ucs2(QStringLiteral("SELECT 1"))) << false;
        QTest::newRow("login field outside record") << packet(16, badLogin) << false;
        // The record's total length in its first four bytes becomes 0xFFFFFFFF, far beyond the
        // packet.
        QTest::newRow("login length beyond packet")
            << packet(16, QByteArray("\xff\xff\xff\xff", 4) + login7().mid(4)) << false;
        // Eight bytes, far short of the 94-byte fixed part of a login record.
        QTest::newRow("tiny login") << packet(16, QByteArray("\x08\x00\x00\x00\x02\x00\x09\x72", 8)) << false;
        QTest::newRow("odd batch") << packet(1, oddBatch) << true;
        QTest::newRow("headers beyond batch") << packet(1, badHeaders) << true;
        QTest::newRow("unknown request type") << packet(9, QByteArray(4, '\0')) << true;
        QTest::newRow("huge parameter chunk") << packet(3, hugeChunk) << true;
        QTest::newRow("unknown parameter type") << packet(3, unknownType) << true;
        // The first packet is not marked end of message, and the one after it carries a different
        // type.
        QTest::newRow("packet type changes")
            << (packet(1, allHeaders(), 0x00) + packet(3, ucs2(QStringLiteral("x")))) << true;
    }

    // Bad bytes cost the sender its connection, nothing more.
    void badInput() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, loggedIn);

        TdsTestServer server;
        server.addRule(QStringLiteral("SELECT 1"), one());
        {
            RawClient raw(server.port());
            QVERIFY(raw.connected());
            // A valid login, with its answer read, for the rows whose bad bytes come after logging
            // in.
            if (loggedIn) {
                QVERIFY(raw.send(packet(16, login7())));
                QVERIFY(!raw.readMessage().isEmpty());
            }
            QVERIFY(raw.send(bytes));
            if (bytes.startsWith("\x12\x01\x00\x40")) // promises more than it sends: the sender gives up
                return;
            QVERIFY(raw.closedByServer());
        }
        // A new driver connection afterwards shows the server still accepts logins and answers.
        Connection c;
        QVERIFY(SQL_SUCCEEDED(c.open(connectionString(server))));
        QCOMPARE(c.scalar(QStringLiteral("SELECT 1")), QVariant("1"));
    }

    // Calls batched into one request get one answer, the earlier calls' DONEPROC marked "more".
    void batchedCallsOneAnswer() {
        TdsTestServer server;
        // Builds one sp_executesql call by hand. The value length is written as two bytes, low
        // byte char(text.size()) and high byte 0, which holds for texts under 256 bytes: "SELECT
        // 1" is 16.
        auto executeSql = [](const QString& statement) {
            const QByteArray text = ucs2(statement);
            QByteArray call("\xff\xff\x0a\x00\x00\x00", 6); // sp_executesql, no option flags
            call += QByteArray("\x00\x00\xe7\x40\x1f\x19\x04\xd0\x00\x00", 10); // unnamed nvarchar(4000)
            call += char(text.size()) + QByteArray(1, '\0') + text;
            return call;
        };
        RawClient raw(server.port());
        QVERIFY(raw.send(packet(16, login7())));
        QVERIFY(!raw.readMessage().isEmpty());
        // The 0x80 byte between the two calls joins them into one request of type 3.
        QVERIFY(raw.send(packet(3, allHeaders() + executeSql(QStringLiteral("SELECT 1")) + char(0x80) +
                                       executeSql(QStringLiteral("SELECT 2")))));
        const QByteArray answer = raw.readMessage();
        QCOMPARE(server.batchTexts(), QStringList({"SELECT 1", "SELECT 2"}));
        // 0xFE is the DoneProc token and 0x01 the More status in TdsWire.h, found once, after the
        // first call. The last 13 bytes are the final DONEPROC with status 0: token, two-byte
        // status, two-byte command and eight-byte row count, 1 + 2 + 2 + 8 = 13.
        QCOMPARE(answer.count(QByteArray("\xfe\x01\x00", 3)), 1);
        QCOMPARE(answer.right(13).left(3), QByteArray("\xfe\x00\x00", 3));
    }

    void rawLoginWithoutPrelogin() {
        TdsTestServer server;
        RawClient raw(server.port());
        QVERIFY(raw.send(packet(16, login7())));
        const QByteArray reply = raw.readMessage();
        // 0xAD is the LoginAck token in TdsWire.h; the login is accepted without a prelogin
        // exchange first.
        QVERIFY(reply.contains(char(0xAD))); // LOGINACK
        // Type 6 with an empty payload is an attention; the answer is a DONE whose status is
        // done::Attention (0x20), even with no request running.
        QVERIFY(raw.send(packet(6, QByteArray())));
        const QByteArray ack = raw.readMessage();
        // DONE with the attention flag.
        QCOMPARE(ack.left(3), QByteArray("\xfd\x20\x00", 3));
        QCOMPARE(server.logins().value(0).user, QStringLiteral("sa"));
    }
};

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, since nothing here needs widgets.
QTEST_GUILESS_MAIN(TestTdsTestServer)
#include "tst_tdstestserver.moc"
