#pragma once

// The TLS layer under Beast: OpenSSL reads and writes the TCP socket itself.
// Included only by the TLS transport unit.
//
// Asio's ssl::stream keeps two buffers of its own per connection and talks to
// OpenSSL through a pair of memory BIOs, so every record is copied once more
// and a quiet connection keeps all of it. Here the SSL object has a BIO on the
// socket's descriptor, the socket is non-blocking, and an operation that
// OpenSSL cannot finish (WANT_READ / WANT_WRITE) waits for the socket to
// become readable or writable and tries again. With SSL_MODE_RELEASE_BUFFERS
// OpenSSL gives its record buffers back once they are empty, so an idle
// connection's pending read holds OpenSSL's connection state and the waiting
// handler, nothing more. Record handling stays OpenSSL's.
//
// All of this runs on one thread; nothing here is synchronised. Reads and
// writes may be pending at the same time (one of each): OpenSSL allows both on
// one SSL object as long as the calls themselves do not overlap.

#include "websocket/server_state.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <string>
#include <utility>

namespace ws::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls_bio {

/// Where the BIO of a connection sends its records, and what its reads found.
struct Output {
    int fd = -1;
    /// Within SSL_write: records are collected (in a buffer of the thread)
    /// and sent together once it returns.
    bool gathering = false;
    /// Records the socket has not taken yet. While any wait, later records
    /// (an alert, a close_notify, a key update answered by a read) join them,
    /// so that the order on the wire holds; the waiting write sends them.
    std::string backlog;
    /// The last read from the socket took less than it asked for: the socket
    /// had nothing more then.
    bool drained = false;
};

/// A BIO on the socket's descriptor, like OpenSSL's socket BIO but sending
/// with MSG_NOSIGNAL (a peer gone mid-write must not raise SIGPIPE in a
/// process that has not chosen to ignore it) and gathering as `output` says.
BIO* on_descriptor(Output& output);

}  // namespace tls_bio

class TlsStream {
public:
    using next_layer_type = TcpSocket;
    using executor_type = TcpSocket::executor_type;

    /// A server-side TLS connection on `socket`, with the certificate and
    /// settings `context` holds now (a later swap of the server's context
    /// leaves this connection alone: OpenSSL counts the references).
    TlsStream(TcpSocket socket, asio::ssl::context& context);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    next_layer_type& next_layer() noexcept { return socket_; }
    const next_layer_type& next_layer() const noexcept { return socket_; }
    executor_type get_executor() noexcept { return socket_.get_executor(); }
    SSL* native_handle() noexcept { return ssl_; }

    /// The server side of the TLS handshake.
    template <class HandshakeToken>
    auto async_handshake(HandshakeToken&& token) {
        return initiate<void(error_code)>(Handshake{}, std::forward<HandshakeToken>(token));
    }

    /// Sends close_notify and waits for the peer's, or for the end of the
    /// connection: either is a clean end.
    template <class ShutdownToken>
    auto async_shutdown(ShutdownToken&& token) {
        return initiate<void(error_code)>(Shutdown{}, std::forward<ShutdownToken>(token));
    }

    /// Reads into the first non-empty buffer what OpenSSL has or the next
    /// record brings.
    template <class MutableBufferSequence, class ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return initiate<void(error_code, std::size_t)>(Read{first_of<asio::mutable_buffer>(buffers)},
                                                       std::forward<ReadToken>(token));
    }

    /// Writes the whole first non-empty buffer in one SSL_write: records of
    /// up to 16 KiB, handed to the socket together in one system call.
    template <class ConstBufferSequence, class WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return initiate<void(error_code, std::size_t)>(Write{first_of<asio::const_buffer>(buffers)},
                                                       std::forward<WriteToken>(token));
    }

    /// Reads what OpenSSL holds and the socket has now, record after record,
    /// without waiting: would_block when there is nothing. An error after
    /// some bytes comes with them.
    std::size_t read_now(asio::mutable_buffer buffer, error_code& ec);

    /// Writes the whole buffer now if OpenSSL seals it and the socket takes
    /// every record at once; otherwise would_block, and the write goes on as
    /// an async_write_some of the same bytes (OpenSSL requires them again).
    std::size_t write_now(asio::const_buffer buffer, error_code& ec);

    /// Waits on the socket itself, as a socket's async_wait does; OpenSSL is
    /// not asked. For a peer that keeps sending: read_now() then takes the
    /// bytes without a try that finds nothing first.
    using wait_type = TcpSocket::wait_type;
    static constexpr wait_type wait_read = TcpSocket::wait_read;
    template <class WaitToken>
    auto async_wait(wait_type what, WaitToken&& token) {
        return socket_.async_wait(what, std::forward<WaitToken>(token));
    }

    /// Whether OpenSSL holds received bytes that no read has taken yet.
    bool input_pending() const noexcept { return ssl_ != nullptr && ::SSL_has_pending(ssl_) == 1; }

    /// For a teardown that cannot wait: close_notify if it goes out at once,
    /// then the end of the TCP connection.
    void shut_down_now(error_code& ec);

private:
    enum class Want { nothing, read, write };

    // One attempt of each operation. Each gives what OpenSSL waits for, or
    // nothing once the operation is over (with its error and byte count).
    struct Handshake {
        static constexpr bool transfers = false;
        Want operator()(TlsStream& s, error_code& ec, std::size_t&) { return s.handshake_once(ec); }
    };
    struct Shutdown {
        static constexpr bool transfers = false;
        Want operator()(TlsStream& s, error_code& ec, std::size_t&) { return s.shutdown_once(ec); }
    };
    struct Read {
        static constexpr bool transfers = true;
        asio::mutable_buffer buffer;
        Want operator()(TlsStream& s, error_code& ec, std::size_t& n) { return s.read_once(buffer, ec, n); }
    };
    struct Write {
        static constexpr bool transfers = true;
        asio::const_buffer buffer;
        Want operator()(TlsStream& s, error_code& ec, std::size_t& n) { return s.write_once(buffer, ec, n); }
    };

    /// Runs an attempt, waits for the socket as OpenSSL asks, tries again.
    /// An operation over at its first attempt completes through the
    /// executor, never inside the initiating call.
    template <class Attempt>
    struct Operation {
        Operation(TlsStream& s, Attempt a) : stream(s), attempt(a) {}

        TlsStream& stream;
        Attempt attempt;
        enum { starting, waiting, finished } state = starting;
        error_code result;
        std::size_t bytes = 0;

        template <class Self>
        void operator()(Self& self, error_code wait_error = {}) {
            if (state == waiting && wait_error) result = wait_error;
            if (state == finished || (state == waiting && wait_error)) return complete(self);
            const Want want = attempt(stream, result, bytes);
            if (want == Want::nothing) {
                if (state == waiting) return complete(self);
                state = finished;
                asio::post(stream.get_executor(), std::move(self));
                return;
            }
            state = waiting;
            stream.socket_.async_wait(want == Want::read ? TcpSocket::wait_read : TcpSocket::wait_write,
                                      std::move(self));
        }

        template <class Self>
        void complete(Self& self) {
            if constexpr (Attempt::transfers)
                self.complete(result, bytes);
            else
                self.complete(result);
        }
    };

    template <class Signature, class Attempt, class Token>
    auto initiate(Attempt attempt, Token&& token) {
        return asio::async_compose<Token, Signature>(Operation<Attempt>(*this, attempt), token, socket_);
    }

    template <class Buffer, class BufferSequence>
    static Buffer first_of(const BufferSequence& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            Buffer buffer(*it);
            if (buffer.size() != 0) return buffer;
        }
        return Buffer();
    }

    Want handshake_once(error_code& ec);
    Want shutdown_once(error_code& ec);
    Want read_once(asio::mutable_buffer buffer, error_code& ec, std::size_t& n);
    Want write_once(asio::const_buffer buffer, error_code& ec, std::size_t& n);
    /// Sends the records gathered during an SSL_write. False while some wait
    /// for the socket, or (with the error) once sending has failed.
    bool send_gathered(error_code& ec);
    /// Sends what an earlier attempt left, as far as the socket takes it.
    bool send_backlog(error_code& ec);

    /// What a failed SSL call with result `ret` waits for, or its error.
    Want settle(int ret, int saved_errno, error_code& ec);
    /// False (with the error) once the socket is closed: its descriptor may
    /// already belong to another connection, so OpenSSL must not touch it.
    bool usable(error_code& ec) const;

    TcpSocket socket_;
    tls_bio::Output output_;
    SSL* ssl_ = nullptr;
    bool notify_sent_ = false;  // our close_notify is out
    // An SSL_write that has sealed all its records while some still wait for
    // the socket: its byte count, reported once they are out.
    std::size_t written_ = 0;
    bool written_waits_ = false;
};

/// Closing the WebSocket: close_notify both ways, then the TCP teardown Beast
/// does for a plain socket (end of sending, the peer's end awaited, closed).
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, TeardownHandler&& handler) {
    stream.async_shutdown([role, &stream, handler = std::forward<TeardownHandler>(handler)](error_code ec) mutable {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, stream.next_layer(), [ec, handler = std::move(handler)](error_code tcp_ec) mutable {
            std::move(handler)(ec ? ec : tcp_ec);
        });
    });
}

inline void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) { stream.shut_down_now(ec); }

}  // namespace ws::detail
