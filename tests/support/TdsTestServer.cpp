#include "TdsTestServer.h"

#include "TdsWire.h"

#include <QRegularExpression>
#include <QtEndian>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tdstest {

using namespace wire;

namespace {

namespace packet {
// Packet type ids carried in the 8-byte packet header; Reply is the only type this server sends.
constexpr quint8 SqlBatch = 1;
constexpr quint8 Rpc = 3;
constexpr quint8 Reply = 4;
constexpr quint8 Attention = 6;
constexpr quint8 Transaction = 14;
constexpr quint8 Login7 = 16;
constexpr quint8 Prelogin = 18;
// Status bit of the packet that ends a message.
constexpr quint8 EndOfMessage = 0x01;
constexpr qsizetype HeaderSize = 8;
// Packet lengths, header included, outside 8..32768 are refused in readRequest.
constexpr qsizetype MaxSize = 32768;
} // namespace packet

namespace env {
// ENVCHANGE types, written when the session's database, language, packet size, collation or
// transaction changes.
constexpr quint8 Database = 1;
constexpr quint8 Language = 2;
constexpr quint8 PacketSize = 4;
constexpr quint8 Collation = 7;
constexpr quint8 BeginTransaction = 8;
constexpr quint8 CommitTransaction = 9;
constexpr quint8 RollbackTransaction = 10;
} // namespace env

// Procedure ids a client may use in place of a name.
namespace proc {
constexpr quint16 ExecuteSql = 10;
constexpr quint16 Prepare = 11;
constexpr quint16 Execute = 12;
constexpr quint16 PrepExec = 13;
constexpr quint16 Unprepare = 15;
} // namespace proc

// A whole request may span many packets (long scripts, big parameters); this bounds what one client can make
// the server hold.
constexpr qsizetype MaxRequest = 64 * 1024 * 1024;
// The packet size used until the login has been answered, and when the client asks for 0.
constexpr int DefaultPacketSize = 4096;
// The current-command value written in the DONE that ends each result set.
constexpr quint16 CurCmdSelect = 0xC1;
// The smallest login record length that login accepts.
constexpr qsizetype Login7FixedSize71 = 86;

// Maps an id to the name recorded in Batch::procedure. Unknown ids are named by number, as
// "procedure #14".
QString procedureName(quint16 id) {
    switch (id) {
    case proc::ExecuteSql:
        return QStringLiteral("sp_executesql");
    case proc::Prepare:
        return QStringLiteral("sp_prepare");
    case proc::Execute:
        return QStringLiteral("sp_execute");
    case proc::PrepExec:
        return QStringLiteral("sp_prepexec");
    case proc::Unprepare:
        return QStringLiteral("sp_unprepare");
    }
    return QStringLiteral("procedure #%1").arg(id);
}

// Packet types a client sends; anything else is not TDS, and is refused before its body is waited for.
bool isRequestType(quint8 type) {
    // Checked on each packet header, so a peer that sends anything else loses its connection after
    // eight bytes.
    switch (type) {
    case packet::SqlBatch:
    case packet::Rpc:
    case packet::Attention:
    case packet::Transaction:
    case packet::Login7:
    case packet::Prelogin:
        return true;
    }
    return false;
}

// Folds any client version into one of the two formats the writers know. 0x72090002 has 0x72 in
// its top byte and gives Tds72; 0x71000001 gives Tds71, and so does anything lower.
quint32 versionFormat(quint32 clientVersion) {
    return (clientVersion >> 24) >= 0x72 ? Tds72 : Tds71;
}

// Fills the same fields as Reply::withError; used for the server's own messages.
Message serverMessage(int number, int state, int severity, const QString& text) {
    Message m;
    m.number = number;
    m.state = state;
    m.severity = severity;
    m.text = text;
    return m;
}

// Rules are held by shared pointer so that ruleFor can copy the list under the lock and match
// outside it. A rule cleared in the meantime lives on until its answer returns.
struct Rule {
    QRegularExpression pattern;
    TdsTestServer::Answer answer;
    // Only the addRule that takes a Reply sets this; writePrepared reads the columns of its first
    // result set.
    std::optional<Reply> fixed; // set when the rule always gives the same reply
};

// Wait tells how waitReadable or delay ended: the time ran out, the client sent an attention, or
// the peer or the server has gone. Outcome tells what deliver did; Close ends the session.
enum class Wait { Elapsed, Cancelled, Closed };
enum class Outcome { Sent, Cancelled, Close };

// The statement handle that sp_prepare and sp_prepexec return as an output parameter.
struct Handle {
    QString parameterName;
    int value = 0;
};

// What the connection threads share with the test: settings, rules and records, all under one mutex.
struct ServerState {
    mutable std::mutex mutex;
    // Read only at login, so a change reaches new connections only; at login it is combined with
    // the client's version.
    quint32 tdsVersion = Tds72;
    quint8 versionMajor = 9;
    quint8 versionMinor = 0;
    quint16 versionBuild = 5000;
    // An empty map accepts any user with any password. Otherwise user names match
    // case-insensitively and passwords exactly.
    QMap<QString, QString> credentials;
    bool refuseAll = false;
    // Read when a session starts: a silent session reads and drops everything and never answers,
    // not even the login.
    bool silent = false;
    QList<std::shared_ptr<const Rule>> rules;
    // Each batch and procedure call, in arrival order across all connections; login attempts are
    // kept separately in logins.
    QList<Batch> batches;
    QList<Login> logins;
    // Counts accepted connections and never goes down. nextSpid numbers the connections from 51
    // for their packet headers.
    int connectionCount = 0;
    quint16 nextSpid = 51;

    int wakeRead = -1; // readable once the server stops; every wait polls it

    // Takes the lock itself, so callers must not hold it.
    void record(const Batch& b) {
        std::lock_guard lock(mutex);
        batches.append(b);
    }

    // The list is copied under the lock and matched outside it, so an Answer that adds or clears
    // rules cannot deadlock. Rules are tried in the order added, and the first whose anchored
    // pattern matches the whole text wins.
    std::shared_ptr<const Rule> ruleFor(const QString& text) const {
        QList<std::shared_ptr<const Rule>> current;
        {
            std::lock_guard lock(mutex);
            current = rules;
        }
        for (const auto& rule : current) {
            if (rule->pattern.match(text).hasMatch())
                return rule;
        }
        return nullptr;
    }

    Reply answer(const Batch& b) {
        // The batch is recorded before the answer runs, so an Answer that reads batches() already
        // sees it.
        record(b);
        // Outside the lock: an answer may call back into the server.
        const auto rule = ruleFor(b.text);
        // When no rule matches, the answer is an empty success.
        return rule ? rule->answer(b) : Reply::ok();
    }
};

} // namespace

// An empty Reply: no rows, messages or delay.
Reply Reply::ok() {
    return Reply();
}

// One result set; withRows adds more to the same statement.
Reply Reply::rows(QList<Column> columns, QList<QVariantList> rows) {
    Reply r;
    r.results.append(ResultSet{std::move(columns), std::move(rows)});
    return r;
}

Reply Reply::affected(qint64 count) {
    Reply r;
    r.rowsAffected = count;
    return r;
}

Reply Reply::error(int number, const QString& text, int severity, int state) {
    return Reply().withError(number, text, severity, state);
}

Reply Reply::errorsOf(QList<Message> errors) {
    Reply r;
    r.errors = std::move(errors);
    return r;
}

// The session waits this long before sending, and a client attention during the wait cancels the
// answer.
Reply Reply::delayed(int ms) {
    return Reply().withDelay(ms);
}

// The session sends nothing and closes the link. In a batch, any infos go out first (see
// sqlBatch).
Reply Reply::dropConnection() {
    Reply r;
    r.disconnect = true;
    return r;
}

// Infos go out before the result sets, in the order added.
Reply& Reply::withInfo(int number, const QString& text, int severity, int state) {
    Message m;
    m.number = number;
    m.state = state;
    m.severity = severity;
    m.text = text;
    infos.append(m);
    return *this;
}

Reply& Reply::withRows(QList<Column> columns, QList<QVariantList> rows) {
    results.append(ResultSet{std::move(columns), std::move(rows)});
    return *this;
}

// Errors go out after the result sets, and any error makes the statement's DONE carry the error
// status.
Reply& Reply::withError(int number, const QString& text, int severity, int state) {
    Message m;
    m.number = number;
    m.state = state;
    m.severity = severity;
    m.text = text;
    errors.append(m);
    return *this;
}

// In a batch only the first statement's delay counts; in a procedure-call request the delays of
// all calls add up.
Reply& Reply::withDelay(int ms) {
    delayMs = ms;
    return *this;
}

// Flattens the chain: the statements `next` chains are appended after it. So a.thenStatement(b),
// where b already chains c, gives a the list [b, c], with b's own list cleared.
Reply& Reply::thenStatement(const Reply& next) {
    Reply statement = next;
    statement.nextStatements.clear();
    nextStatements.push_back(statement);
    nextStatements.insert(nextStatements.end(), next.nextStatements.begin(), next.nextStatements.end());
    return *this;
}

// Impl adds the sockets, threads and pipes to the state that the sessions share; sessions see only
// the ServerState part.
struct TdsTestServer::Impl : ServerState {
    struct Connection {
        int fd = -1;
        std::thread thread;
        // Set by the connection thread as its last step; reapFinished joins only threads that have
        // set it.
        std::atomic<bool> finished{false};
    };

    // Bound from construction on; it listens only while `accepting` holds.
    int listenFd = -1;
    int wakeWrite = -1;
    // Wakes the accepting thread when listening starts or stops.
    int changeRead = -1;
    int changeWrite = -1;
    quint16 port = 0;
    // Read by the accepting thread on each pass to decide whether the listening socket joins the
    // poll.
    std::atomic<bool> accepting{false};
    std::thread listener;
    std::mutex connectionsMutex;
    std::list<std::unique_ptr<Connection>> connections;

    void start(quint16 wanted, Listening listening);
    void stop();
    void listeningChanged();
    void bindPort(quint16 wanted);
    void acceptLoop();
    void reapFinished();
};

namespace {

// Serves one client connection on its own thread: log-on, then requests until the client or the
// server ends it. Its members hold what the session agreed and changed: version, packet size,
// database, language, prepared statements and the transaction counter.
class Session {
public:
    Session(ServerState& server, int fd, quint16 spid) : m_server(server), m_fd(fd), m_spid(spid) {}

    void run() {
        // Read once, so setSilent affects only connections that start after it, not a session
        // already running.
        bool silent;
        {
            std::lock_guard lock(m_server.mutex);
            silent = m_server.silent;
        }
        if (silent) {
            ignoreUntilClosed();
            return;
        }
        // Any failure returns from run, after which the thread shuts the socket down.
        try {
            if (!logOn())
                return;
            for (;;) {
                quint8 type = 0;
                QByteArray payload;
                if (!readRequest(&type, &payload))
                    return;
                bool keepOpen = true;
                switch (type) {
                case packet::Attention:
                    keepOpen = sendAttentionAck();
                    break;
                case packet::SqlBatch:
                    keepOpen = sqlBatch(payload);
                    break;
                case packet::Rpc:
                    keepOpen = rpc(payload);
                    break;
                case packet::Transaction:
                    keepOpen = transaction(payload);
                    break;
                default:
                    // A Prelogin or Login7 after log-on ends the connection.
                    throw ProtocolError("unexpected request type");
                }
                if (!keepOpen)
                    return;
            }
        } catch (const ProtocolError&) {
            // A peer that breaks the protocol loses its connection, nothing else.
        } catch (const std::exception& e) {
            qWarning("TdsTestServer: connection closed: %s", e.what());
        }
    }

private:
    // ---- transport

    bool waitReadable(int timeoutMs, Wait* outcome) {
        // The second descriptor is the server's wake pipe. Once stop() has written to it, it stays
        // readable, and every waiting session returns Closed.
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_server.wakeRead, POLLIN, 0}};
        for (;;) {
            const int n = ::poll(fds, 2, timeoutMs);
            // An interrupted poll is retried with the whole timeout.
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || fds[1].revents != 0) {
                *outcome = Wait::Closed;
                return false;
            }
            // Only a finite timeout gets here; with -1 the poll waits until there is data or the
            // wake pipe fires.
            if (n == 0) {
                *outcome = Wait::Elapsed;
                return false;
            }
            return true;
        }
    }

    // Serves a silent server: the client's bytes are read and dropped, so its connect and its
    // sends succeed while no answer ever comes.
    void ignoreUntilClosed() {
        char buffer[4096];
        for (;;) {
            Wait outcome;
            if (!waitReadable(-1, &outcome))
                return;
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return;
        }
    }

    // Blocks with no time limit: only data, the peer closing (recv gives 0) or the server stopping
    // ends it.
    bool readExact(char* buffer, qsizetype size) {
        qsizetype done = 0;
        while (done < size) {
            Wait outcome;
            if (!waitReadable(-1, &outcome))
                return false;
            const ssize_t n = ::recv(m_fd, buffer + done, size_t(size - done), 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            done += n;
        }
        return true;
    }

    // One whole request: its packets up to the one marked end-of-message. False when the peer or the server
    // has gone.
    bool readRequest(quint8* type, QByteArray* payload) {
        payload->clear();
        for (bool first = true;; first = false) {
            char header[packet::HeaderSize];
            if (!readExact(header, packet::HeaderSize))
                return false;
            const quint8 packetType = quint8(header[0]);
            const quint8 status = quint8(header[1]);
            // The header's length counts the header itself: 8 means an empty packet, and 32768
            // carries 32760 bytes.
            const qsizetype length = qFromBigEndian<quint16>(header + 2);
            if (length < packet::HeaderSize || length > packet::MaxSize)
                throw ProtocolError("packet length out of range");
            if (!isRequestType(packetType))
                throw ProtocolError("not a client packet type");
            // All packets of one request must have the type of the first one.
            if (first)
                *type = packetType;
            else if (packetType != *type)
                throw ProtocolError("packet type changed inside a request");
            const qsizetype body = length - packet::HeaderSize;
            // Checked before resizing, so a peer can make the server hold at most 64 MiB per
            // request.
            if (payload->size() + body > MaxRequest)
                throw ProtocolError("request too large");
            const qsizetype at = payload->size();
            payload->resize(at + body);
            if (!readExact(payload->data() + at, body))
                return false;
            if (status & packet::EndOfMessage)
                return true;
        }
    }

    bool sendAll(const char* data, qsizetype size) {
        while (size > 0) {
            // With MSG_NOSIGNAL, a peer that has gone makes send fail instead of raising SIGPIPE.
            const ssize_t n = ::send(m_fd, data, size_t(size), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= n;
        }
        return true;
    }

    // `ends` marks the last packet as the end of the answer.
    bool send(const QByteArray& payload, bool ends = true) {
        // Splits the payload into packets of the agreed size. With 4096, a 10000-byte payload goes
        // out as 4088, 4088 and 1824 bytes, and only the last is marked end-of-message. An empty
        // payload still sends one header-only packet, since the loop runs once.
        const qsizetype chunk = m_packetSize - packet::HeaderSize;
        qsizetype offset = 0;
        quint8 packetId = 1;
        do {
            const qsizetype size = qMin(chunk, payload.size() - offset);
            const bool last = offset + size >= payload.size();
            char header[packet::HeaderSize];
            header[0] = char(packet::Reply);
            header[1] = char(last && ends ? packet::EndOfMessage : 0);
            qToBigEndian<quint16>(quint16(size + packet::HeaderSize), header + 2);
            // Every header carries the session's spid. The packet id counts from 1 in each answer
            // and wraps after 255.
            qToBigEndian<quint16>(m_spid, header + 4);
            header[6] = char(packetId++);
            header[7] = 0;
            QByteArray out(header, packet::HeaderSize);
            out.append(payload.constData() + offset, size);
            if (!sendAll(out.constData(), out.size()))
                return false;
            offset += size;
        } while (offset < payload.size());
        return true;
    }

    bool sendAttentionAck() {
        Writer w;
        // An attention is acknowledged with a single DONE carrying the attention bit, with no
        // other tokens.
        writeDone(w, token::Done, done::Attention, 0, 0, m_version);
        return send(w.data());
    }

    // ---- log-on

    bool logOn() {
        // Prelogin is optional, so a client may open with Login7 directly; anything else first is
        // a protocol error.
        quint8 type = 0;
        QByteArray payload;
        if (!readRequest(&type, &payload))
            return false;
        if (type == packet::Prelogin) {
            if (!send(preloginReply()))
                return false;
            if (!readRequest(&type, &payload))
                return false;
        }
        if (type != packet::Login7)
            throw ProtocolError("expected a login");
        return login(payload);
    }

    QByteArray preloginReply() {
        quint8 major, minor;
        quint16 build;
        {
            std::lock_guard lock(m_server.mutex);
            major = m_server.versionMajor;
            minor = m_server.versionMinor;
            build = m_server.versionBuild;
        }
        // Options: VERSION, ENCRYPTION (not supported: the client stays in clear), INSTOPT, THREADID, MARS.
        const quint8 ids[] = {0, 1, 2, 3, 4};
        // Option data sizes, in the order of `ids`: 6 for VERSION (four version bytes and two zero
        // bytes), and none for THREADID.
        const quint16 sizes[] = {6, 1, 1, 0, 1};
        QByteArray data;
        data.append(char(major)).append(char(minor)).append(char(build >> 8)).append(char(build & 0xFF));
        data.append(2, '\0');
        data.append(char(2)); // ENCRYPT_NOT_SUP
        data.append(char(0)); // instance accepted
        data.append(char(0)); // no MARS
        QByteArray out;
        // The data starts after five 5-byte entries and the 0xFF terminator, at 26. With the sizes
        // above, VERSION is at 26, ENCRYPTION at 32, INSTOPT at 33, and THREADID and MARS both at
        // 34.
        quint16 offset = quint16(sizeof ids * 5 + 1);
        for (size_t i = 0; i < sizeof ids; ++i) {
            char entry[5];
            entry[0] = char(ids[i]);
            qToBigEndian<quint16>(offset, entry + 1);
            qToBigEndian<quint16>(sizes[i], entry + 3);
            out.append(entry, 5);
            offset += sizes[i];
        }
        out.append(char(0xFF));
        out.append(data);
        return out;
    }

    bool login(const QByteArray& payload) {
        Reader r(payload);
        const quint32 length = r.u32();
        // The record's own length must cover the fixed part and lie within the payload; every
        // field is then checked against it.
        if (length < Login7FixedSize71 || length > quint32(payload.size()))
            throw ProtocolError("login record length out of range");
        const quint32 clientVersion = r.u32();
        const quint32 requestedPacketSize = r.u32();
        // Each field is an offset and a character count at a fixed place in the record. Twice the
        // count is read in bytes, since the text is UCS-2.
        auto field = [&](qsizetype at) {
            r.seek(at);
            const quint16 offset = r.u16();
            const quint16 chars = r.u16();
            if (qsizetype(offset) + 2 * qsizetype(chars) > qsizetype(length))
                throw ProtocolError("login field outside the record");
            r.seek(offset);
            return r.bytes(2 * qsizetype(chars));
        };
        auto text = [&](qsizetype at) {
            const QByteArray b = field(at);
            return decodeUcs2(b.constData(), b.size() / 2);
        };
        Login login;
        login.hostName = text(36);
        login.user = text(40);
        QByteArray password = field(44);
        // The password comes encoded. Each byte is decoded by XOR with 0xA5 and then by swapping
        // its two halves, and the result is UCS-2 text.
        for (char& c : password) {
            const quint8 b = quint8(c) ^ 0xA5;
            c = char(quint8(b << 4 | b >> 4));
        }
        login.password = decodeUcs2(password.constData(), password.size() / 2);
        login.appName = text(48);
        login.language = text(64);
        login.database = text(68);
        login.tdsVersion = clientVersion;

        // Clients below 7.1 get an error and are refused.
        const bool supported = (clientVersion >> 24) >= 0x71;
        quint32 offered;
        bool accept;
        quint8 major, minor;
        quint16 build;
        {
            std::lock_guard lock(m_server.mutex);
            offered = m_server.tdsVersion;
            major = m_server.versionMajor;
            minor = m_server.versionMinor;
            build = m_server.versionBuild;
            accept = supported && !m_server.refuseAll;
            // The loop has no break, so the last key that matches the user case-insensitively
            // decides; a user matching no key stays refused.
            if (accept && !m_server.credentials.isEmpty()) {
                accept = false;
                for (auto it = m_server.credentials.cbegin(); it != m_server.credentials.cend(); ++it) {
                    if (it.key().compare(login.user, Qt::CaseInsensitive) == 0)
                        accept = it.value() == login.password;
                }
            }
            // Every attempt is recorded before any reply is sent, refused ones with accepted
            // false.
            login.accepted = accept;
            m_server.logins.append(login);
        }

        // Tokens before the acknowledgement are read in the client's own version, the rest in the agreed one.
        const quint32 clientFormat = versionFormat(clientVersion);
        Writer w;
        if (!supported) {
            writeMessage(
                w, token::Error,
                serverMessage(50000, 1, 16, QStringLiteral("The test server speaks TDS 7.1 and 7.2 only.")),
                clientFormat);
            writeDone(w, token::Done, done::Error, 0, 0, clientFormat);
            // The send result is ignored, since the session ends either way.
            send(w.data());
            return false;
        }
        if (!accept) {
            writeMessage(
                w, token::Error,
                serverMessage(18456, 1, 14, QStringLiteral("Login failed for user '%1'.").arg(login.user)),
                clientFormat);
            writeDone(w, token::Done, done::Error, 0, 0, clientFormat);
            send(w.data());
            return false;
        }

        // The agreed format is the smaller value of the client's format and the server's setting.
        // Every later token is written in it.
        m_version = versionFormat(qMin(versionFormat(clientVersion), offered));
        m_user = login.user;
        // An empty database or language in the login is reported as master or us_english.
        m_database = login.database.isEmpty() ? QStringLiteral("master") : login.database;
        m_language = login.language.isEmpty() ? QStringLiteral("us_english") : login.language;
        // A requested size of 0 gives 4096; any other is held within 512..32767, so 65536 becomes
        // 32767.
        const int packetSize = requestedPacketSize == 0
                                   ? DefaultPacketSize
                                   : int(qBound<quint32>(512, requestedPacketSize, 32767));

        writeEnvChange(w, env::Database, m_database, QStringLiteral("master"));
        writeMessage(
            w, token::Info,
            serverMessage(5701, 2, 0, QStringLiteral("Changed database context to '%1'.").arg(m_database)),
            clientFormat);
        writeEnvChangeBytes(w, env::Collation, QByteArray(wire::Collation, sizeof wire::Collation),
                            QByteArray());
        writeEnvChange(w, env::Language, m_language, QString());
        writeMessage(
            w, token::Info,
            serverMessage(5703, 1, 0, QStringLiteral("Changed language setting to %1.").arg(m_language)),
            clientFormat);
        w.u8(token::LoginAck);
        // The token's length is not known until its text is written, so two bytes are reserved
        // here and patched afterwards.
        const qsizetype lengthAt = w.size();
        w.u16(0);
        w.u8(1); // SQL_TSQL
        w.u32be(m_version);
        w.bVarchar(QStringLiteral("Microsoft SQL Server"));
        w.u8(major);
        w.u8(minor);
        w.u8(quint8(build >> 8));
        w.u8(quint8(build & 0xFF));
        w.patchU16(lengthAt, quint16(w.size() - lengthAt - 2));
        // Reported with 4096 as the old value.
        writeEnvChange(w, env::PacketSize, QString::number(packetSize), QString::number(DefaultPacketSize));
        writeDone(w, token::Done, done::Final, 0, 0, m_version);
        if (!send(w.data()))
            return false;
        // Set only after the login reply is sent, so that reply still goes out in 4096-byte
        // packets.
        m_packetSize = packetSize;
        return true;
    }

    // ---- requests

    void skipAllHeaders(Reader& r) {
        // TDS 7.1 requests have no ALL_HEADERS block. In 7.2 its total length includes its own
        // four bytes, so a total under 4 is refused.
        if ((m_version >> 24) < 0x72)
            return;
        const quint32 total = r.u32();
        if (total < 4)
            throw ProtocolError("bad ALL_HEADERS length");
        r.skip(qsizetype(total) - 4);
    }

    // Carries the session's user and database as they are at the time of the request, so a batch
    // that follows a USE's answer is recorded with the new database.
    Batch newBatch(const QString& text) const {
        Batch b;
        b.text = text;
        b.user = m_user;
        b.database = m_database;
        return b;
    }

    // Waits out the reply's delay; a cancel from the client ends the wait.
    Wait delay(int ms) {
        // Each pass polls for the time that is left. A timeout goes round again to check the clock
        // rather than trusting the poll.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const auto left = until - std::chrono::steady_clock::now();
            if (left <= left.zero())
                return Wait::Elapsed;
            // Rounded up: a wait cut to whole milliseconds would answer before the delay is over.
            Wait outcome;
            if (!waitReadable(int(std::chrono::ceil<std::chrono::milliseconds>(left).count()), &outcome)) {
                if (outcome == Wait::Elapsed)
                    continue;
                return outcome;
            }
            quint8 type = 0;
            QByteArray payload;
            if (!readRequest(&type, &payload))
                return Wait::Closed;
            // During a delay the client may only send an attention; any other request ends the
            // connection.
            if (type != packet::Attention)
                throw ProtocolError("request while another is running");
            return Wait::Cancelled;
        }
    }

    // Sends a prepared answer after its delay, or the cancel acknowledgement when the client gave up waiting.
    Outcome deliver(const Reply& reply, const QByteArray& tokens) {
        // A delayed dropConnection waits out its delay, or a cancel, before the link is closed
        // without an answer.
        if (reply.delayMs > 0) {
            switch (delay(reply.delayMs)) {
            case Wait::Elapsed:
                break;
            case Wait::Cancelled:
                return sendAttentionAck() ? Outcome::Cancelled : Outcome::Close;
            case Wait::Closed:
                return Outcome::Close;
            }
        }
        if (reply.disconnect || !send(tokens))
            return Outcome::Close;
        return Outcome::Sent;
    }

    // Infos, result sets and errors; inProcedure ends result sets with DONEINPROC, moreAfter says that the
    // caller writes further tokens after these.
    void writeBody(Writer& w, const Reply& reply, bool inProcedure, bool moreAfter) {
        for (const Message& m : reply.infos)
            writeMessage(w, token::Info, m, m_version);
        // Each result set's DONE carries its row count and has MORE unless it is the last thing
        // the reply writes. With two result sets and no errors, the first DONE has MORE, and the
        // second has it only when moreAfter is set.
        const quint8 doneToken = inProcedure ? token::DoneInProc : token::Done;
        for (qsizetype i = 0; i < reply.results.size(); ++i) {
            writeResultSet(w, reply.results[i], m_version);
            const bool last = i + 1 == reply.results.size();
            const bool more = !last || !reply.errors.isEmpty() || moreAfter;
            writeDone(w, doneToken, done::Count | (more ? done::More : 0), CurCmdSelect,
                      quint64(reply.results[i].rows.size()), m_version);
        }
        for (const Message& m : reply.errors)
            writeMessage(w, token::Error, m, m_version);
    }

    // The built-in effects of a successful USE or SET LANGUAGE, as a real server reports them.
    void writeSessionChanges(Writer& w, const QString& text, QString* database, QString* language) {
        // Matches a batch that is nothing but USE with a bracketed, quoted or bare name; "use
        // [a]]b]" gives the database "a]b".
        static const QRegularExpression use(
            QString::fromLatin1(
                R"re(^\s*use\s+(?:\[((?:[^\]]|\]\])+)\]|"([^"]+)"|([^\s;\[\]"]+))\s*;?\s*$)re"),
            QRegularExpression::CaseInsensitiveOption);
        // Matches SET LANGUAGE with a bracketed, N-quoted or bare name; any other text changes
        // nothing.
        static const QRegularExpression setLanguage(
            QString::fromLatin1(R"re(^\s*set\s+language\s+(?:\[([^\]]+)\]|N?'([^']+)'|(\w+))\s*;?\s*$)re"),
            QRegularExpression::CaseInsensitiveOption);
        // Returns the capture of the first alternative that is not empty; only one of them can
        // match.
        auto captured = [](const QRegularExpressionMatch& m) {
            for (int i = 1; i <= m.lastCapturedIndex(); ++i) {
                if (m.capturedLength(i) > 0)
                    return m.captured(i);
            }
            return QString();
        };
        // The env change is written now, but m_database changes only once the answer has been sent
        // (see sqlBatch).
        if (const auto m = use.match(text); m.hasMatch()) {
            *database = captured(m).replace(QStringLiteral("]]"), QStringLiteral("]"));
            writeEnvChange(w, env::Database, *database, m_database);
            writeMessage(
                w, token::Info,
                serverMessage(5701, 1, 0, QStringLiteral("Changed database context to '%1'.").arg(*database)),
                m_version);
        } else if (const auto m = setLanguage.match(text); m.hasMatch()) {
            *language = captured(m);
            writeEnvChange(w, env::Language, *language, m_language);
            writeMessage(
                w, token::Info,
                serverMessage(5703, 1, 0, QStringLiteral("Changed language setting to %1.").arg(*language)),
                m_version);
        }
    }

    // One statement of a batch: its body, then its own DONE unless its last result set's DONE ends it.
    void writeStatement(Writer& w, const Reply& reply, bool lastInBatch) {
        // A statement needs its own DONE when no result set's DONE can end it: no rows, errors
        // after the rows, or a count to report. A reply with rows, no errors and a negative
        // rowsAffected ends with its result set's DONE, which has no MORE when the statement is
        // last in its batch.
        const bool ownDone = reply.results.isEmpty() || !reply.errors.isEmpty() || reply.rowsAffected >= 0;
        writeBody(w, reply, false, ownDone || !lastInBatch);
        if (ownDone) {
            quint16 status = reply.errors.isEmpty() ? done::Final : done::Error;
            if (reply.rowsAffected >= 0)
                status |= done::Count;
            if (!lastInBatch)
                status |= done::More;
            // A negative rowsAffected is sent as 0 without the count bit.
            writeDone(w, token::Done, status, 0, quint64(qMax<qint64>(reply.rowsAffected, 0)), m_version);
        }
    }

    bool sqlBatch(const QByteArray& payload) {
        Reader r(payload);
        skipAllHeaders(r);
        // Batch text is UCS-2, two bytes per character.
        if (r.remaining() % 2 != 0)
            throw ProtocolError("odd byte count in a batch");
        const QString text = r.ucs2(r.remaining() / 2);
        const Reply reply = m_server.answer(newBatch(text));

        if (reply.disconnect && !reply.infos.isEmpty()) {
            // The statement got as far as its messages: they go out in a packet that does not end the
            // answer, and the link drops before the statement ends.
            Writer partial;
            for (const Message& m : reply.infos)
                writeMessage(partial, token::Info, m, m_version);
            // The send result is ignored, since the connection closes regardless.
            send(partial.data(), false);
            return false;
        }
        Writer w;
        QString database = m_database;
        QString language = m_language;
        // A batch that fails does not change the database or the language.
        if (reply.errors.isEmpty())
            writeSessionChanges(w, text, &database, &language);
        writeStatement(w, reply, reply.nextStatements.empty());
        bool linkLost = false;
        // Statements chained with thenStatement are written up to the first one that drops the
        // link. That one and the rest are left out, and the connection closes once the earlier
        // ones are sent. deliver uses only the first statement's delay and disconnect.
        for (size_t i = 0; i < reply.nextStatements.size() && !linkLost; ++i) {
            linkLost = reply.nextStatements[i].disconnect;
            if (!linkLost)
                writeStatement(w, reply.nextStatements[i], i + 1 == reply.nextStatements.size());
        }
        const Outcome outcome = deliver(reply, w.data());
        // A cancelled or failed answer leaves the session's database and language as they were.
        if (outcome == Outcome::Sent) {
            m_database = database;
            m_language = language;
        }
        return outcome != Outcome::Close && !linkLost;
    }

    bool transaction(const QByteArray& payload) {
        Reader r(payload);
        skipAllHeaders(r);
        const quint16 request = r.u16();
        QString text;
        quint8 envType = 0;
        // Requests 5, 7 and 8 are recorded as BEGIN, COMMIT and ROLLBACK TRANSACTION. Any other
        // number gets a bare final DONE and is not recorded.
        switch (request) {
        case 5:
            text = QStringLiteral("BEGIN TRANSACTION");
            envType = env::BeginTransaction;
            break;
        case 7:
            text = QStringLiteral("COMMIT TRANSACTION");
            envType = env::CommitTransaction;
            break;
        case 8:
            text = QStringLiteral("ROLLBACK TRANSACTION");
            envType = env::RollbackTransaction;
            break;
        }
        Writer w;
        if (envType == 0) {
            writeDone(w, token::Done, done::Final, 0, 0, m_version);
            return send(w.data());
        }
        // A commit or rollback may ask for the next transaction to begin at once.
        bool beginNext = envType == env::BeginTransaction;
        if (!beginNext) {
            r.bVarchar(); // transaction name
            // Commit and rollback carry a transaction name and then a flags byte, whose low bit
            // asks for the next transaction to begin.
            beginNext = (r.u8() & 0x01) != 0;
        }
        const Reply reply = m_server.answer(newBatch(text));
        if (reply.errors.isEmpty()) {
            // Descriptors count per session. The first BEGIN reports 1 as the new one; a COMMIT
            // then reports 1 as the old one, and with the begin-next bit 2 as the new one. An
            // error from the rules sends no env change.
            QByteArray descriptor(8, '\0');
            if (envType != env::BeginTransaction) {
                qToLittleEndian<quint64>(m_transactionCounter, descriptor.data());
                writeEnvChangeBytes(w, envType, QByteArray(), descriptor);
            }
            if (beginNext) {
                qToLittleEndian<quint64>(++m_transactionCounter, descriptor.data());
                writeEnvChangeBytes(w, env::BeginTransaction, descriptor, QByteArray());
            }
        }
        writeBody(w, reply, false, true);
        writeDone(w, token::Done, reply.errors.isEmpty() ? done::Final : done::Error, 0, 0, m_version);
        return deliver(reply, w.data()) != Outcome::Close;
    }

    // A missing parameter reads as empty text.
    static QString paramText(const QList<Param>& params, qsizetype i) {
        return i < params.size() ? params[i].value.toString() : QString();
    }

    // The parameters from `first` on, as the values recorded in Batch::params.
    static QVariantList valuesFrom(const QList<Param>& params, qsizetype first) {
        QVariantList values;
        for (qsizetype i = first; i < params.size(); ++i)
            values.append(params[i].value);
        return values;
    }

    bool rpc(const QByteArray& payload) {
        Reader r(payload);
        skipAllHeaders(r);
        if (r.atEnd())
            throw ProtocolError("procedure-call request without a call");
        // Several calls may come in one request, separated by a batch flag byte; they get one answer.
        Writer w;
        Reply whole;
        while (!r.atEnd()) {
            // A length of 0xFFFF means that a procedure id follows instead of a name.
            const quint16 nameLength = r.u16();
            quint16 procId = 0;
            QString name;
            if (nameLength == 0xFFFF)
                procId = r.u16();
            else
                name = r.ucs2(nameLength);
            r.u16(); // option flags
            QList<Param> params;
            while (!r.atEnd()) {
                const quint8 next = r.u8();
                // 0x80 and 0xFF end a call's parameters and lead into the next call. Any other
                // byte starts a parameter, so the reader steps back over it.
                if (next == 0x80 || next == 0xFF)
                    break;
                r.seek(r.pos() - 1);
                params.append(readParam(r, m_version));
            }
            // A name such as "sys.sp_executesql" or "SP_PREPARE" is matched to its id without
            // schema or case, so calls by name and by id are answered alike.
            if (procId == 0) {
                QString bare = name.toLower();
                bare = bare.mid(bare.lastIndexOf(u'.') + 1);
                for (quint16 id :
                     {proc::ExecuteSql, proc::Prepare, proc::Execute, proc::PrepExec, proc::Unprepare}) {
                    if (bare == procedureName(id))
                        procId = id;
                }
            }
            // moreCalls is true when another call follows, and it gives every DONEPROC but the
            // last its MORE bit.
            const Reply reply = call(w, procId, name, params, !r.atEnd());
            // The delays of all calls add up to one wait, and a drop in any call drops the whole
            // answer.
            whole.delayMs += qMax(reply.delayMs, 0);
            whole.disconnect = whole.disconnect || reply.disconnect;
        }
        return deliver(whole, w.data()) != Outcome::Close;
    }

    // Writes the answer to one call and returns the reply it came from.
    Reply call(Writer& w, quint16 procId, const QString& name, const QList<Param>& params, bool moreCalls) {
        // Procedure calls are recorded with rpc set, and, where the procedure runs a statement,
        // with that statement as the text.
        Batch b = newBatch(QString());
        b.rpc = true;
        b.procedure = procId != 0 ? procedureName(procId) : name;
        std::optional<Handle> handle;
        switch (procId) {
        case proc::ExecuteSql:
            b.text = paramText(params, 0);
            // sp_executesql's second parameter, the parameter declarations, is left out of the
            // values.
            b.params = valuesFrom(params, 2);
            break;
        case proc::Prepare:
        case proc::PrepExec:
            // Prepare and prepexec take the handle parameter first, the declarations second and
            // the statement third; with fewer than three, the call fails with error 201.
            if (params.size() < 3)
                return callError(
                    w, b, 201,
                    QStringLiteral("Procedure or function '%1' expects parameter '@stmt', which was not "
                                   "supplied.")
                        .arg(b.procedure),
                    moreCalls);
            b.text = paramText(params, 2);
            // Handles count from 1 in each session, and the output parameter keeps the name the
            // client gave its first parameter.
            handle = Handle{params[0].name, ++m_lastHandle};
            m_prepared.insert(handle->value, b.text);
            if (procId == proc::Prepare) {
                // sp_prepare runs nothing: it is not recorded, and no rule's answer is called.
                writePrepared(w, b.text, *handle, moreCalls);
                return Reply::ok();
            }
            b.params = valuesFrom(params, 3);
            break;
        case proc::Execute: {
            // An unknown or missing handle fails with error 8179, and the call is recorded with an
            // empty text.
            const int id = params.isEmpty() ? 0 : params[0].value.toInt();
            const auto it = m_prepared.constFind(id);
            if (it == m_prepared.constEnd())
                return callError(w, b, 8179,
                                 QStringLiteral("Could not find prepared statement with handle %1.").arg(id),
                                 moreCalls);
            b.text = *it;
            b.params = valuesFrom(params, 1);
            break;
        }
        case proc::Unprepare:
            // Removing a handle that is not there is not an error, and sp_unprepare is not
            // recorded.
            m_prepared.remove(params.isEmpty() ? 0 : params[0].value.toInt());
            writeProcedureReply(w, Reply::ok(), std::nullopt, moreCalls);
            return Reply::ok();
        case 0:
            // Any other named procedure is recorded with its name as the text and all of its
            // parameters as values.
            b.text = name;
            b.params = valuesFrom(params, 0);
            break;
        default:
            // Reached for an id that has no name here, such as 14.
            return callError(w, b, 2812,
                             QStringLiteral("Could not find stored procedure '%1'.").arg(b.procedure),
                             moreCalls);
        }
        const Reply reply = m_server.answer(b);
        writeProcedureReply(w, reply, handle, moreCalls);
        return reply;
    }

    // A real server describes the statement's first result set when it prepares it; here that is known only
    // from a rule with a fixed reply. Nothing runs, so nothing is recorded.
    void writePrepared(Writer& w, const QString& statement, const Handle& handle, bool moreCalls) {
        const auto rule = m_server.ruleFor(statement);
        // Without a fixed rule, or with one that gives no rows, the prepare answer carries no
        // metadata, only the handle.
        if (rule && rule->fixed && !rule->fixed->results.isEmpty()) {
            writeResultSet(w, ResultSet{rule->fixed->results.first().columns, {}}, m_version);
            writeDone(w, token::DoneInProc, done::More, 0, 0, m_version);
        }
        w.u8(token::ReturnStatus);
        w.u32(0);
        writeIntReturnValue(w, 0, handle.parameterName, handle.value, m_version);
        writeDone(w, token::DoneProc, moreCalls ? done::More : done::Final, 0, 0, m_version);
    }

    Reply callError(Writer& w, const Batch& b, int number, const QString& text, bool moreCalls) {
        // Failed calls are recorded too, so a test sees what the client tried.
        m_server.record(b);
        Reply reply;
        reply.errors.append(serverMessage(number, 1, 16, text));
        // A non-zero return status goes with the error.
        reply.returnStatus = 1;
        writeProcedureReply(w, reply, std::nullopt, moreCalls);
        return reply;
    }

    // Result sets end with DONEINPROC; then the return status, the handle, and DONEPROC.
    void writeProcedureReply(Writer& w, const Reply& reply, const std::optional<Handle>& handle,
                             bool moreCalls) {
        // Result sets here end with DONEINPROC and MORE, since the return status and DONEPROC
        // always follow.
        writeBody(w, reply, true, true);
        // The statement inside the procedure ends with its own DONEINPROC, as on a real server.
        if (reply.results.isEmpty() && reply.errors.isEmpty()) {
            const quint16 count = reply.rowsAffected >= 0 ? done::Count : 0;
            writeDone(w, token::DoneInProc, count | done::More, 0,
                      quint64(qMax<qint64>(reply.rowsAffected, 0)), m_version);
        }
        w.u8(token::ReturnStatus);
        w.u32(quint32(reply.returnStatus));
        // Only sp_prepexec passes a handle here; sp_prepare writes its own in writePrepared.
        if (handle)
            writeIntReturnValue(w, 0, handle->parameterName, handle->value, m_version);
        quint16 status = reply.errors.isEmpty() ? done::Final : done::Error;
        if (moreCalls)
            status |= done::More;
        writeDone(w, token::DoneProc, status, 0, 0, m_version);
    }

    ServerState& m_server;
    const int m_fd;
    const quint16 m_spid;
    // Agreed at login; 4096 until then.
    int m_packetSize = DefaultPacketSize;
    quint32 m_version = Tds72;
    QString m_user;
    QString m_database;
    QString m_language;
    // Maps each handle to its statement text, per session, so a handle from another connection is
    // not found.
    QMap<int, QString> m_prepared;
    int m_lastHandle = 0;
    quint64 m_transactionCounter = 0;
};

} // namespace

// A socket bound to a port the kernel chose gives that port up when it stops listening; one bound to the
// port by number keeps it. The number comes from a placeholder bound beside it until the real one holds it.
void TdsTestServer::Impl::bindPort(quint16 wanted) {
    // errno is read when the message is built, so fail must be called straight after the call that
    // failed.
    const auto fail = [wanted] {
        throw std::runtime_error(wanted == 0 ? std::string("TdsTestServer: cannot listen on 127.0.0.1")
                                             : "TdsTestServer: cannot listen on 127.0.0.1:" +
                                                   std::to_string(wanted) + ": " + std::strerror(errno));
    };
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(wanted);
    int placeholder = -1;
    // A given port needs no placeholder: the listening socket binds it directly.
    if (wanted == 0) {
        placeholder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t size = sizeof address;
        // The placeholder gets the kernel's port into `address`, and the real socket then binds
        // that number. Both set SO_REUSEADDR before binding it.
        if (placeholder < 0 ||
            ::setsockopt(placeholder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(placeholder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(placeholder, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (placeholder >= 0)
                ::close(placeholder);
            fail();
        }
    }
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool bound = listenFd >= 0 &&
                       ::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) == 0 &&
                       ::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (placeholder >= 0)
        ::close(placeholder);
    if (!bound)
        fail();
    // For port 0, this is the number the placeholder received.
    port = ntohs(address.sin_port);
}

void TdsTestServer::Impl::start(quint16 wanted, Listening listening) {
    int pipeFds[2];
    // Two pipes: the wake pipe ends every thread's waits at stop(), and the change pipe only
    // rouses the accepting thread to poll again.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("TdsTestServer: cannot create a pipe");
    wakeRead = pipeFds[0];
    wakeWrite = pipeFds[1];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("TdsTestServer: cannot create a pipe");
    changeRead = pipeFds[0];
    changeWrite = pipeFds[1];
    bindPort(wanted);
    // With Listening::Now the socket listens before the constructor returns; otherwise it is only
    // bound until listen() is called.
    if (listening == Listening::Now) {
        if (::listen(listenFd, SOMAXCONN) != 0)
            throw std::runtime_error("TdsTestServer: cannot listen on 127.0.0.1:" + std::to_string(port));
        accepting = true;
    }
    // The thread starts last, so a failure before it leaves no thread, and the stop() in the
    // constructor only closes descriptors.
    listener = std::thread([this] { acceptLoop(); });
}

// A byte on the change pipe wakes acceptLoop's poll so that it takes up the new value of
// `accepting`.
void TdsTestServer::Impl::listeningChanged() {
    const char byte = 1;
    while (::write(changeWrite, &byte, 1) < 0 && errno == EINTR) {
    }
}

void TdsTestServer::Impl::acceptLoop() {
    for (;;) {
        // A socket that does not listen reports itself hung up at once: it is left out of the poll.
        pollfd fds[3] = {{wakeRead, POLLIN, 0}, {changeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
        // The one-second timeout lets finished connections be reaped even when nothing else
        // happens.
        const int n = ::poll(fds, accepting ? 3 : 2, 1000);
        if (n < 0 && errno != EINTR)
            return;
        // The wake pipe is never drained, so this holds on every pass after stop().
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents != 0) {
            char bytes[16];
            // Up to 16 notifications are drained at once; any more leave the pipe readable and are
            // read on later passes.
            while (::read(changeRead, bytes, sizeof bytes) < 0 && errno == EINTR) {
            }
            continue;
        }
        reapFinished();
        if (n <= 0 || (fds[2].revents & POLLIN) == 0)
            continue;
        // A failed accept, such as one for a client that has already given up, is skipped.
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        quint16 spid;
        {
            std::lock_guard lock(mutex);
            ++connectionCount;
            spid = nextSpid++;
        }
        auto connection = std::make_unique<Connection>();
        Connection* c = connection.get();
        c->fd = fd;
        // Held while the thread starts and its entry is added, so stop() and reapFinished see each
        // connection together with its thread.
        std::lock_guard lock(connectionsMutex);
        c->thread = std::thread([this, c, spid] {
            Session(*this, c->fd, spid).run();
            // The descriptor stays open until the thread is joined, so stop() can shut it down without a
            // race.
            ::shutdown(c->fd, SHUT_RDWR);
            c->finished = true;
        });
        connections.push_back(std::move(connection));
    }
}

// Joins only threads that have marked themselves finished, so no join here blocks; their
// descriptors are closed afterwards.
void TdsTestServer::Impl::reapFinished() {
    std::lock_guard lock(connectionsMutex);
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void TdsTestServer::Impl::stop() {
    // The one byte wakes the accepting thread and every session at once.
    if (wakeWrite >= 0) {
        const char byte = 1;
        while (::write(wakeWrite, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    // The accepting thread is joined first, so no new connection appears while the others are shut
    // down.
    if (listener.joinable())
        listener.join();
    {
        std::lock_guard lock(connectionsMutex);
        // A connection thread may be blocked sending to a client that does not read.
        for (const auto& c : connections)
            ::shutdown(c->fd, SHUT_RDWR);
    }
    // Joining may wait for a session that is running a rule's answer. The descriptors are closed
    // only after the joins, and the pipes last, once nothing polls them.
    std::lock_guard lock(connectionsMutex);
    for (const auto& c : connections) {
        c->thread.join();
        ::close(c->fd);
    }
    connections.clear();
    for (int fd : {listenFd, wakeRead, wakeWrite, changeRead, changeWrite}) {
        if (fd >= 0)
            ::close(fd);
    }
}

TdsTestServer::TdsTestServer() : TdsTestServer(0) {}

// If start throws, stop() closes whatever was opened; the accepting thread is not yet running
// then.
TdsTestServer::TdsTestServer(quint16 port, Listening listening) : d(std::make_unique<Impl>()) {
    try {
        d->start(port, listening);
    } catch (...) {
        d->stop();
        throw;
    }
}

TdsTestServer::~TdsTestServer() {
    d->stop();
}

// Calling it again while listening does nothing.
void TdsTestServer::listen() {
    if (d->accepting)
        return;
    if (::listen(d->listenFd, SOMAXCONN) != 0)
        throw std::runtime_error("TdsTestServer: cannot listen on 127.0.0.1:" + std::to_string(d->port));
    d->accepting = true;
    d->listeningChanged();
}

void TdsTestServer::stopListening() {
    // exchange makes only the first call act. The accepting thread is woken before the socket is
    // shut, so it leaves the socket out of its poll.
    if (d->accepting.exchange(false)) {
        d->listeningChanged();
        // Shutting a listening socket down stops it listening and leaves it bound.
        ::shutdown(d->listenFd, SHUT_RD);
    }
}

quint16 TdsTestServer::port() const {
    return d->port;
}

QString TdsTestServer::host() const {
    return QStringLiteral("127.0.0.1");
}

QString TdsTestServer::serverName() const {
    return QStringLiteral("127.0.0.1,%1").arg(d->port);
}

void TdsTestServer::setTdsVersion(quint32 version) {
    std::lock_guard lock(d->mutex);
    // Folded to Tds71 or Tds72 at once; it takes effect at the next login.
    d->tdsVersion = versionFormat(version);
}

// Reported in the prelogin and LOGINACK of later logins; the values are cut to 8, 8 and 16 bits.
void TdsTestServer::setServerVersion(int major, int minor, int build) {
    std::lock_guard lock(d->mutex);
    d->versionMajor = quint8(major);
    d->versionMinor = quint8(minor);
    d->versionBuild = quint16(build);
}

void TdsTestServer::setCredentials(const QMap<QString, QString>& userToPassword) {
    std::lock_guard lock(d->mutex);
    d->credentials = userToPassword;
}

// Refuses every login, even one with matching credentials, and still records each attempt.
void TdsTestServer::setRefuseAll(bool refuse) {
    std::lock_guard lock(d->mutex);
    d->refuseAll = refuse;
}

void TdsTestServer::setSilent(bool silent) {
    std::lock_guard lock(d->mutex);
    d->silent = silent;
}

namespace {

// The pattern is anchored, so it must match the whole text. Dot matches line breaks, so a pattern
// like "select.*" covers batches of several lines.
std::shared_ptr<Rule> makeRule(const QString& pattern, Qt::CaseSensitivity cs) {
    QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    if (cs == Qt::CaseInsensitive)
        options |= QRegularExpression::CaseInsensitiveOption;
    auto rule = std::make_shared<Rule>();
    rule->pattern = QRegularExpression(QRegularExpression::anchoredPattern(pattern), options);
    if (!rule->pattern.isValid())
        throw std::invalid_argument("TdsTestServer: invalid rule pattern: " + pattern.toStdString());
    return rule;
}

} // namespace

// A fixed reply also tells writePrepared which columns a prepared statement returns.
void TdsTestServer::addRule(const QString& pattern, const Reply& reply, Qt::CaseSensitivity cs) {
    auto rule = makeRule(pattern, cs);
    rule->answer = [reply](const Batch&) { return reply; };
    rule->fixed = reply;
    std::lock_guard lock(d->mutex);
    d->rules.append(std::move(rule));
}

// The answer runs on the connection's thread without the server's lock held, so it may call back
// into the server.
void TdsTestServer::addRule(const QString& pattern, Answer answer, Qt::CaseSensitivity cs) {
    auto rule = makeRule(pattern, cs);
    rule->answer = std::move(answer);
    std::lock_guard lock(d->mutex);
    d->rules.append(std::move(rule));
}

// Clearing does not affect a rule already matched, since its shared pointer keeps it alive.
void TdsTestServer::clearRules() {
    std::lock_guard lock(d->mutex);
    d->rules.clear();
}

// Returns a copy made under the lock; batches keep arriving from connection threads in the
// meantime.
QList<Batch> TdsTestServer::batches() const {
    std::lock_guard lock(d->mutex);
    return d->batches;
}

QStringList TdsTestServer::batchTexts() const {
    std::lock_guard lock(d->mutex);
    QStringList texts;
    for (const Batch& b : d->batches)
        texts.append(b.text);
    return texts;
}

void TdsTestServer::clearBatches() {
    std::lock_guard lock(d->mutex);
    d->batches.clear();
}

QList<Login> TdsTestServer::logins() const {
    std::lock_guard lock(d->mutex);
    return d->logins;
}

// Counts the connections accepted since start, including silent ones and failed logins.
int TdsTestServer::connectionCount() const {
    std::lock_guard lock(d->mutex);
    return d->connectionCount;
}

} // namespace tdstest
