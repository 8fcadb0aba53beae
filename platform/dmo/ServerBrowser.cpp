/*
 * Sends one request datagram from a fresh UDP socket to the target and collects the names from
 * every answer that arrives before the wait ends. The two parsers share responseText, which checks
 * the header and the declared length before decoding, and field, which reads name and value pairs.
 * The target, port and wait come from the settings or from the second constructor. search calls
 * the test observer, if one is set, right after sending.
 */
#include "ServerBrowser.h"

#include <CodePage.h>
#include <Settings.h>

#include <QDeadlineTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <optional>

namespace dmo {
namespace {

constexpr char ClientBroadcastRequest = 0x02; // CLNT_BCAST_EX
constexpr char ServerResponse = 0x05;         // SVR_RESP
constexpr int ResponseHeaderSize = 3;         // SVR_RESP, then RESP_SIZE (16 bits, little-endian)

// A function-local static, so the observer exists on first use; every ServerBrowser shares it.
std::function<void()>& searchObserver() {
    static std::function<void()> observer;
    return observer;
}

// "ServerName;HOST;InstanceName;INST;IsClustered;No;Version;...;tcp;1433" (the fields of one instance,
// without the ";;" that ends it): the value that follows a field name, looked up from the front.
QString field(const QStringList& tokens, QLatin1String name) {
    // Steps by two, so names are matched only at even indexes; a last name without a value is
    // never matched. Example: ["ServerName","HOST","tcp","1433"] finds "HOST" at i = 0.
    for (qsizetype i = 0; i + 1 < tokens.size(); i += 2)
        if (tokens[i].compare(name, Qt::CaseInsensitive) == 0)
            return tokens[i + 1];
    return QString();
}

// The text of an answer (SVR_RESP) in the configured code page; none for a datagram that is not a
// well-formed answer.
std::optional<QString> responseText(const QByteArray& datagram) {
    if (datagram.size() < ResponseHeaderSize || datagram[0] != ServerResponse)
        return std::nullopt;
    // Little-endian: bytes 0x10 and 0x01 give 16 + 256 = 272.
    const int size = quint8(datagram[1]) | (quint8(datagram[2]) << 8);
    // Bytes beyond the declared size are ignored, but a datagram shorter than the size it declares
    // is refused.
    if (datagram.size() - ResponseHeaderSize < size)
        return std::nullopt;
    return codepage::toUnicode(datagram.mid(ResponseHeaderSize, size));
}

} // namespace

Error::Error(const QString& message) : std::runtime_error(message.toStdString()) {}

QStringList parseServerResponse(const QByteArray& datagram) {
    const std::optional<QString> text = responseText(datagram);
    if (!text)
        return {};
    QStringList names;
    // SkipEmptyParts drops the empty piece after the last ";;".
    const QStringList instances = text->split(QStringLiteral(";;"), Qt::SkipEmptyParts);
    for (const QString& instance : instances) {
        const QStringList tokens = instance.split(QLatin1Char(';'));
        const QString host = field(tokens, QLatin1String("ServerName"));
        if (host.isEmpty())
            continue;
        const QString name = field(tokens, QLatin1String("InstanceName"));
        // The instance named MSSQLSERVER is listed as the host alone, the same as one that has no
        // name.
        if (name.isEmpty() || name.compare(QLatin1String("MSSQLSERVER"), Qt::CaseInsensitive) == 0)
            names.append(host);
        else
            names.append(host + QLatin1Char('\\') + name);
    }
    return names;
}

int parseInstancePort(const QByteArray& datagram) {
    const std::optional<QString> text = responseText(datagram);
    if (!text)
        return 0;
    bool ok = false;
    const int port = field(text->split(QLatin1Char(';')), QLatin1String("tcp")).toInt(&ok);
    // A missing, non-numeric or out-of-range port becomes 0.
    return ok && port > 0 && port <= 65535 ? port : 0;
}

ServerBrowser::ServerBrowser() {
    const QString address = settings::string(settings::keys::BrowserAddress);
    // A text that is not an address gives a null QHostAddress, which is refused below.
    target_ = QHostAddress(address.trimmed());
    if (target_.isNull())
        throw Error(
            QStringLiteral("The SQL Server browser address \"%1\" is not an IP address.").arg(address));
    bool ok = false;
    const int port = settings::value(settings::keys::BrowserPort).toInt(&ok);
    // The range is checked before the cast to quint16, which would otherwise wrap; for example,
    // 70000 would become 4464.
    if (!ok || port < 1 || port > 65535)
        throw Error(QStringLiteral("The SQL Server browser port \"%1\" is not a UDP port.")
                        .arg(settings::string(settings::keys::BrowserPort)));
    port_ = quint16(port);
    waitMs_ = settings::integer(settings::keys::BrowserWait);
}

ServerBrowser::ServerBrowser(const QHostAddress& target, quint16 port, int waitMs)
    : target_(target), port_(port), waitMs_(waitMs) {}

QStringList ServerBrowser::search() const {
    QUdpSocket socket;
    // Binds to the target's address family, on any free port.
    const QHostAddress local =
        target_.protocol() == QAbstractSocket::IPv6Protocol ? QHostAddress::AnyIPv6 : QHostAddress::AnyIPv4;
    if (!socket.bind(local, 0))
        throw Error(QStringLiteral("The SQL Server browser search cannot open a socket: %1")
                        .arg(socket.errorString()));
    if (socket.writeDatagram(QByteArray(1, ClientBroadcastRequest), target_, port_) != 1)
        throw Error(QStringLiteral("The SQL Server browser request to %1 cannot be sent: %2")
                        .arg(target_.toString(), socket.errorString()));
    if (searchObserver())
        searchObserver()();

    QStringList names;
    // A negative wait is clamped to 0, which leaves no remaining time, so the loop never runs and
    // no names are returned.
    const QDeadlineTimer deadline(qMax(waitMs_, 0));
    for (qint64 remaining = deadline.remainingTime(); remaining > 0; remaining = deadline.remainingTime()) {
        if (!socket.waitForReadyRead(int(remaining))) {
            // Running out of time ends the search normally; any other socket failure is thrown.
            if (deadline.hasExpired() || socket.error() == QAbstractSocket::SocketTimeoutError)
                break;
            throw Error(QStringLiteral("The SQL Server browser search failed: %1").arg(socket.errorString()));
        }
        // Drains every queued datagram, since one ready-read signal may cover several.
        while (socket.hasPendingDatagrams())
            names += parseServerResponse(socket.receiveDatagram().data());
    }
    return names;
}

namespace testing {
// Replaces the observer; an empty function removes it.
void setSearchObserver(std::function<void()> observer) {
    searchObserver() = std::move(observer);
}
} // namespace testing

} // namespace dmo
