#pragma once

// A SQL Server browser service for tests: it listens on 127.0.0.1 and a free UDP port, records every request
// datagram and answers each with the datagrams it was given, in order, to the sender alone. Late answers
// follow after a pause, as from a server that is slow to answer, so that a search which stops listening
// after the first burst misses them.

#include <QByteArray>
#include <QList>
#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

class BrowserResponder {
public:
    explicit BrowserResponder(QList<QByteArray> answers, QList<QByteArray> lateAnswers = {}, int lateMs = 0)
        : answers_(std::move(answers)), lateAnswers_(std::move(lateAnswers)), lateMs_(lateMs) {
        fd_ = bindLoopback(port_);
        thread_ = std::thread([this] { serve(); });
    }

    ~BrowserResponder() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    BrowserResponder(const BrowserResponder&) = delete;
    BrowserResponder& operator=(const BrowserResponder&) = delete;

    quint16 port() const { return port_; }

    QList<QByteArray> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // An SVR_RESP datagram carrying the text as UTF-8.
    static QByteArray answer(const QString& text) { return answer(text.toUtf8()); }
    static QByteArray answer(const QByteArray& data) {
        QByteArray datagram;
        datagram.append('\x05');
        datagram.append(char(data.size() & 0xff));
        datagram.append(char((data.size() >> 8) & 0xff));
        return datagram + data;
    }

    // A UDP port on 127.0.0.1 where nothing answers: a socket that never reads stays bound to it until the
    // test ends, so that the port cannot be handed out meanwhile (to a responder of a test running in
    // parallel, or as the source port of a search) and an answer come from it after all.
    static quint16 silentPort() {
        static const SilentSocket socket;
        return socket.port;
    }

private:
    struct SilentSocket {
        SilentSocket() : fd(bindLoopback(port)) {}
        ~SilentSocket() { ::close(fd); }
        SilentSocket(const SilentSocket&) = delete;
        SilentSocket& operator=(const SilentSocket&) = delete;
        quint16 port = 0;
        int fd = -1;
    };

    // A UDP socket bound to 127.0.0.1 and a free port, which is stored in `port`.
    static int bindLoopback(quint16& port) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw std::runtime_error("no UDP socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("the responder cannot bind to 127.0.0.1");
        }
        port = ntohs(address.sin_port);
        return fd;
    }

    void serve() {
        while (!stop_) {
            pollfd descriptor{fd_, POLLIN, 0};
            if (::poll(&descriptor, 1, 20) <= 0)
                continue;
            char buffer[65536];
            sockaddr_in sender{};
            socklen_t length = sizeof sender;
            const ssize_t size =
                ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &length);
            if (size < 0)
                continue;
            {
                std::lock_guard lock(mutex_);
                requests_.append(QByteArray(buffer, int(size)));
            }
            send(answers_, sender, length);
            if (!lateAnswers_.isEmpty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(lateMs_));
                send(lateAnswers_, sender, length);
            }
        }
    }

    void send(const QList<QByteArray>& datagrams, const sockaddr_in& to, socklen_t length) {
        for (const QByteArray& datagram : datagrams)
            ::sendto(fd_, datagram.constData(), size_t(datagram.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), length);
    }

    QList<QByteArray> answers_;
    QList<QByteArray> lateAnswers_;
    int lateMs_ = 0;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    QList<QByteArray> requests_;
    std::thread thread_;
};
