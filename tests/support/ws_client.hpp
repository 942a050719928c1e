#pragma once

// A small blocking WebSocket client for integration tests. Each client runs
// its own single-threaded io_context only inside its own calls, so tests need
// no threads; every wait takes a time limit and none can hang.
//
// Beast stays in the .cpp files: this header is cheap to include.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;

/// Generous limit for waits that are expected to succeed; it only catches hangs.
inline constexpr std::chrono::milliseconds default_timeout = 10s;

/// A socket address as numeric text (inet_ntop form, no zone suffix) and port.
struct Endpoint {
    std::string address;
    std::uint16_t port = 0;
    bool is_v6 = false;

    /// The form the server logs: ('127.0.0.1', 40001) or ('::1', 40001, 0, 0).
    std::string logged_form() const;
};

/// One whole data message.
struct Received {
    std::string data;
    bool binary = false;
};

/// How a connection ended: the code and reason of the close frame received,
/// or 1006 and an empty reason when it ended without one.
struct CloseInfo {
    std::uint16_t code = 1006;
    std::string reason;
};

/// Thrown by recv()/send() once the connection has ended.
class ConnectionEnded : public std::runtime_error {
public:
    explicit ConnectionEnded(CloseInfo info);
    const CloseInfo& info() const noexcept { return info_; }

private:
    CloseInfo info_;
};

class WsClient {
public:
    /// Connects (TCP, TLS when `tls`, WebSocket handshake on `path`). `host`
    /// may be a name or a numeric address such as "127.0.0.1" or "::1". TLS
    /// does not verify the server's certificate. Throws std::runtime_error
    /// naming the step that failed.
    static std::unique_ptr<WsClient> connect(const std::string& host, std::uint16_t port, const std::string& path = "/",
                                             bool tls = false, std::chrono::milliseconds timeout = default_timeout);

    /// Connects over plain TCP as connect() does, with these extra headers in
    /// the upgrade request (Authorization, Origin, X-Forwarded-For, ...).
    static std::unique_ptr<WsClient> connect_with_headers(
        const std::string& host, std::uint16_t port, const std::string& path,
        const std::vector<std::pair<std::string, std::string>>& headers,
        std::chrono::milliseconds timeout = default_timeout);

    /// Connects over TLS and verifies the server's certificate against the
    /// PEM certificate file `trusted_certificate` (as the one trusted CA) and
    /// `host` (a name or an IP address). Throws like connect().
    static std::unique_ptr<WsClient> connect_verified(const std::string& host, std::uint16_t port,
                                                      const std::string& trusted_certificate,
                                                      const std::string& path = "/",
                                                      std::chrono::milliseconds timeout = default_timeout);

    virtual ~WsClient() = default;

    /// Send one whole message; returns once it is written. Throws
    /// ConnectionEnded when the connection has ended, std::runtime_error on a
    /// time-out or another failure.
    virtual void send_text(std::string_view text) = 0;
    virtual void send_binary(std::string_view bytes) = 0;

    /// The next data message, or nullopt when `timeout` passes first (the
    /// message is not lost; a later recv() gives it). Messages that arrived
    /// before the connection ended are still given; after them it throws
    /// ConnectionEnded.
    virtual std::optional<Received> recv(std::chrono::milliseconds timeout = default_timeout) = 0;

    /// Waits until the connection has ended (data messages arriving meanwhile
    /// stay queued for recv()). Throws std::runtime_error on time-out.
    virtual CloseInfo wait_closed(std::chrono::milliseconds timeout = default_timeout) = 0;

    /// True once the connection has ended; handles whatever has already
    /// arrived, without waiting.
    virtual bool is_closed() = 0;

    /// Sends a close frame and waits for the closing handshake to finish.
    /// Returns what the server's close frame said (1006 if none came).
    virtual CloseInfo close(std::uint16_t code = 1000, std::string_view reason = {},
                            std::chrono::milliseconds timeout = default_timeout) = 0;

    /// Drops the TCP connection without a close frame: a FIN, or a RST when
    /// `reset` is true.
    virtual void close_abruptly(bool reset = false) = 0;

    /// Sends a WebSocket ping with the given payload (answered by the peer's pong).
    virtual void ping(std::string_view payload = {}) = 0;

    /// Pings and pongs received from the server so far (answers to pings go
    /// out automatically while the client waits in any call).
    virtual int pings_received() const = 0;
    virtual int pongs_received() const = 0;

    /// SHA-256 fingerprint of the certificate the server presented (TLS
    /// only; empty for plain connections), as uppercase hex pairs joined by ':'.
    virtual std::string server_certificate_fingerprint() const = 0;

    virtual const Endpoint& local_endpoint() const = 0;
    virtual const Endpoint& remote_endpoint() const = 0;

    /// recv() that insists on a text message: fails the call with
    /// std::runtime_error on a time-out or a binary message.
    std::string recv_text(std::chrono::milliseconds timeout = default_timeout);
};

std::ostream& operator<<(std::ostream& out, const Endpoint& endpoint);
std::ostream& operator<<(std::ostream& out, const CloseInfo& info);
bool operator==(const CloseInfo& a, const CloseInfo& b);

}  // namespace support
