#pragma once

// A lean WebSocket client for load generation. Beast does the HTTP upgrade;
// frames are then built and parsed by hand, so that a whole window of
// messages leaves in one write and a read yields every message it brought.
// One generator core has to keep a server core busy: a system call per
// message on this side would measure the generator, not the server.

#include <openssl/ssl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;

/// The server ended the connection (close frame, reset or end of stream).
class Disconnected : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WsClient {
public:
    /// Over TLS when `tls` is given (the context must outlive the client).
    explicit WsClient(asio::any_io_executor executor, asio::ssl::context* tls = nullptr);

    /// Connects and performs the opening handshake for `target` (path and query).
    awaitable<void> connect(const tcp::endpoint& endpoint, const std::string& target);

    /// Appends one masked text frame to the outgoing batch; nothing is written yet.
    void queue_text(std::string_view payload);

    /// Hands everything queued so far to the socket. While another flush of
    /// this connection is under way that flush takes the new bytes along and
    /// this call returns at once: one writer per socket.
    awaitable<void> flush();

    awaitable<void> send_text(std::string_view payload);

    /// The next whole data message among the bytes already read, if any. The
    /// view stays valid until the next call of fill() or next_buffered().
    std::optional<std::string_view> next_buffered();

    /// One read from the socket into the buffer. Pongs owed for pings seen so
    /// far are flushed first. Throws Disconnected once the connection is gone.
    awaitable<void> fill();

    /// next_buffered(), reading as needed.
    awaitable<std::string_view> recv();

    /// Sizes the read buffer for connections that receive bulk traffic.
    void reserve_read_buffer(std::size_t bytes);

    /// Drops the connection without a close handshake.
    void close();

    bool closed() const noexcept { return closed_; }

    /// Over TLS: offers `session` (from an earlier connection) for resumption;
    /// call before connect(). The session of this connection once connected
    /// (with the server's ticket, as TLS 1.3 sends it after the handshake), and
    /// whether the server resumed the one offered.
    void offer_session(SSL_SESSION* session);
    std::shared_ptr<SSL_SESSION> session() const;
    bool resumed() const;

private:
    void queue_frame(std::uint8_t opcode, std::string_view payload);
    template <class Stream>
    awaitable<void> upgrade(Stream& stream, const std::string& where, const std::string& target);

    tcp::socket socket_;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls_;  // over socket_, when the server speaks TLS
    std::string outgoing_;                                  // queued, not yet handed to a write
    std::string writing_;                                   // being written
    bool write_running_ = false;
    bool pong_owed_ = false;
    bool closed_ = false;

    std::vector<char> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::string fragments_;  // a fragmented message being assembled

    std::uint64_t mask_state_;
};

}  // namespace bench
