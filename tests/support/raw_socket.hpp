#pragma once

// Raw sockets for what the WebSocket clients will not do: stay silent, send
// half a request, ignore pings, or watch the connection end. Over TLS they
// speak through OpenSSL on the socket, blocking until the handshake is done.

#include "support/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace support {

/// A client context that checks nothing (the tests talk to their own server).
inline SSL_CTX* raw_client_tls_context() {
    static SSL_CTX* const context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (c == nullptr) throw std::runtime_error("cannot make a client TLS context");
        SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
        return c;
    }();
    return context;
}

/// OpenSSL writes the socket with write(): a server that has gone would
/// raise SIGPIPE in the test process. Blocked on this thread while it lives,
/// and any raised meanwhile is taken.
class SigpipeBlocked {
public:
    SigpipeBlocked() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
    }
    ~SigpipeBlocked() {
        const timespec no_wait{};
        while (sigtimedwait(&pipe_, nullptr, &no_wait) > 0) {}
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked&) = delete;
    SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
};

inline std::string tls_errors() {
    std::string text;
    while (const unsigned long error = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(error, line, sizeof line);
        text += std::string(text.empty() ? "" : "; ") + line;
    }
    return text.empty() ? "no OpenSSL error" : text;
}

/// How a raw socket speaks TLS: to resume `session`, at most `max_version`.
struct TlsOptions {
    SSL_SESSION* session = nullptr;
    int max_version = 0;  // 0: the highest both sides know
};

class RawSocket {
public:
    RawSocket(const std::string& host, std::uint16_t port, std::optional<TlsOptions> tls = std::nullopt) {
        const bool v6 = host.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("cannot create a socket");
        int rc;
        if (v6) {
            sockaddr_in6 sa{};
            sa.sin6_family = AF_INET6;
            sa.sin6_port = htons(port);
            ::inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        } else {
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(port);
            ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        }
        if (rc != 0) {
            connect_error_ = errno;
            ::close(fd_);
            fd_ = -1;
            return;
        }
        if (tls) start_tls(*tls);
    }
    ~RawSocket() {
        SSL_free(ssl_);
        if (fd_ >= 0) ::close(fd_);
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    /// 0 when connected, else the errno of the failed connect.
    int connect_error() const { return connect_error_; }

    /// The TLS connection, if any.
    SSL* ssl() const { return ssl_; }

    void send(std::string_view bytes) {
        require_connected();
        if (ssl_) {
            SigpipeBlocked blocked;
            while (!bytes.empty()) {
                std::size_t n = 0;
                if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) {
                    bytes.remove_prefix(n);
                    continue;
                }
                const int error = SSL_get_error(ssl_, 0);
                if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ)
                    throw std::runtime_error("cannot send on a raw TLS socket: " + tls_errors());
                pollfd p{fd_, static_cast<short>(error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
                ::poll(&p, 1, 100);
            }
            return;
        }
        send_bypassing_tls(bytes);
    }

    /// Bytes on the socket as they are, around TLS if there is any.
    void send_bypassing_tls(std::string_view bytes) {
        require_connected();
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("cannot send on a raw socket");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    /// Reads until `pattern` has arrived; gives everything read so far and
    /// keeps what follows the pattern for later reads.
    std::string read_through(std::string_view pattern, std::chrono::milliseconds timeout = default_timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto at = buffer_.find(pattern);
            if (at != std::string::npos) {
                std::string head = buffer_.substr(0, at + pattern.size());
                buffer_.erase(0, at + pattern.size());
                return head;
            }
            if (!read_some(deadline))
                throw std::runtime_error("raw socket: no '" + std::string(pattern) + "' before " +
                                         (ended_ ? "the end of the connection" : "the time limit") + "; got '" +
                                         buffer_ + "'");
        }
    }

    /// Reads until the peer ends the connection; nullopt when `timeout`
    /// passes first. Gives all bytes not yet taken.
    std::optional<std::string> read_to_end(std::chrono::milliseconds timeout = default_timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_)
            if (!read_some(deadline) && !ended_) return std::nullopt;
        return std::exchange(buffer_, {});
    }

    /// True once the server ended the TLS session with close_notify.
    bool got_close_notify() const { return got_close_notify_; }

    /// Ends the TLS session (close_notify) and nothing else.
    void send_close_notify() {
        SigpipeBlocked blocked;
        SSL_shutdown(ssl_);
        ERR_clear_error();
    }

private:
    [[noreturn]] static void fail(const std::string& what) {
        throw std::runtime_error(what + ": " + std::strerror(errno));
    }

    void start_tls(const TlsOptions& options) {
        // Blocking, with a limit, for the handshake; non-blocking afterwards,
        // so that reads wait in poll() with their own deadlines.
        const timeval limit{static_cast<time_t>(default_timeout.count() / 1000), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ssl_ = SSL_new(raw_client_tls_context());
        if (ssl_ == nullptr) throw std::runtime_error("cannot make a TLS client: " + tls_errors());
        if (options.max_version != 0) SSL_set_max_proto_version(ssl_, options.max_version);
        if (options.session) SSL_set_session(ssl_, options.session);
        SSL_set_fd(ssl_, fd_);
        SigpipeBlocked blocked;
        if (SSL_connect(ssl_) != 1) throw std::runtime_error("raw TLS handshake failed: " + tls_errors());
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }

    void require_connected() const {
        if (fd_ < 0)
            throw std::runtime_error(std::string("raw socket not connected: ") + std::strerror(connect_error_));
    }

    /// False on the end of the connection or at the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        require_connected();
        if (ended_) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return false;
        if (!ssl_ || SSL_pending(ssl_) == 0) {
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) return true;
            if (ready <= 0) return false;
        }
        char chunk[65536];
        if (ssl_) {
            SigpipeBlocked blocked;
            std::size_t n = 0;
            if (SSL_read_ex(ssl_, chunk, sizeof chunk, &n) == 1) {
                buffer_.append(chunk, n);
                return true;
            }
            const int error = SSL_get_error(ssl_, 0);
            ERR_clear_error();
            // A session ticket, or part of a record: nothing for us yet.
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return true;
            got_close_notify_ = error == SSL_ERROR_ZERO_RETURN;
            ended_ = true;  // close_notify, the end of the stream, or a broken session
            return false;
        }
        const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) {  // end of stream, or a reset
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool got_close_notify_ = false;
    int connect_error_ = 0;
    bool ended_ = false;
    std::string buffer_;
};

inline const std::string upgrade_request =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// A raw socket past the opening handshake.
inline std::unique_ptr<RawSocket> raw_websocket(std::uint16_t port, std::optional<TlsOptions> tls = std::nullopt) {
    auto socket = std::make_unique<RawSocket>("127.0.0.1", port, tls);
    socket->send(upgrade_request);
    const auto head = socket->read_through("\r\n\r\n");
    if (!head.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("opening handshake refused: " + head);
    return socket;
}

}  // namespace support
