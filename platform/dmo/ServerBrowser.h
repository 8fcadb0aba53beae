#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QStringList>

#include <functional>
#include <stdexcept>

// The search for SQL Servers on the network through SQL Server's browser service: one request datagram
// (CLNT_BCAST_EX) to UDP port 1434 of the broadcast address, and every answer (SVR_RESP) that arrives within
// a fixed wait. Each instance in an answer gives "host" for a default instance and "host\instance" for a
// named one.
namespace dmo {

// Every failure of this layer.
class Error : public std::runtime_error {
public:
    explicit Error(const QString& message);
    QString message() const { return QString::fromUtf8(what()); }
};

// The server names in one answer datagram, in the order the answer lists its instances; none for a datagram
// that is not a well-formed answer (other traffic on the port is ignored, not reported). The text is read in
// the configured 8-bit code page, as the service sends it.
QStringList parseServerResponse(const QByteArray& datagram);

// The TCP port that an answer to the request for one instance (CLNT_UCAST_INST) gives; 0 for a datagram that
// is not a well-formed answer or names no port from 1 to 65535.
int parseInstancePort(const QByteArray& datagram);

class ServerBrowser {
public:
    // The target, port and wait from the settings; throws Error for an address or port that is no such thing.
    ServerBrowser();
    ServerBrowser(const QHostAddress& target, quint16 port, int waitMs);

    // Sends the request and collects the answers until the wait is over, so it always takes the whole wait.
    // Names come in the order the answers arrived; a server that answers twice is listed twice. Throws Error
    // when the request cannot be sent or the socket fails.
    QStringList search() const;

private:
    QHostAddress target_;
    quint16 port_;
    int waitMs_;
};

namespace testing {
// Called on the searching thread once the request is out, while the answers are awaited; none by default.
void setSearchObserver(std::function<void()> observer);
} // namespace testing

} // namespace dmo
