#pragma once

// The byte stream under a Redis connection: a TCP socket, or TLS over one
// (rediss://). Reading and writing are written once, over either stream, so
// plain and TLS differ only in how the connection is made.

#include "redis/endpoint.hpp"
#include "redis/tls_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace redis::detail {

class Transport {
public:
    using Plain = boost::asio::ip::tcp::socket;
    using Tls = boost::asio::ssl::stream<Plain>;

    /// Connects to `address` (numeric) on endpoint.port; for TLS then shakes
    /// hands (TLS 1.2 or later, SNI for a host name, Redis's certificate
    /// checked against the endpoint's CAs and host). All of it by `deadline`.
    /// Throws Error: connect_failed naming endpoint.to_string(), or refused
    /// when a certificate did not verify on either side.
    static boost::asio::awaitable<std::shared_ptr<Transport>> connect(const Endpoint& endpoint,
                                                                      const std::string& address,
                                                                      std::chrono::steady_clock::time_point deadline,
                                                                      std::chrono::milliseconds limit);

    explicit Transport(Plain socket) : stream_(std::in_place_type<Plain>, std::move(socket)) {}
    Transport(Plain socket, std::shared_ptr<const TlsClient> client);

    bool tls() const noexcept { return std::holds_alternative<Tls>(stream_); }

    template <class Handler>
    void async_read_some(boost::asio::mutable_buffer buffer, Handler&& handler) {
        std::visit([&](auto& stream) { stream.async_read_some(buffer, std::forward<Handler>(handler)); }, stream_);
    }

    /// Writes all of `buffer` (one write, or as many as the socket needs).
    template <class Handler>
    void async_write(boost::asio::const_buffer buffer, Handler&& handler) {
        std::visit([&](auto& stream) { boost::asio::async_write(stream, buffer, std::forward<Handler>(handler)); },
                   stream_);
    }

    /// Ends the connection at once: a read or write under way completes with
    /// operation_aborted. No TLS close_notify: Redis needs none.
    void close();

    /// Why a read or write failed, as error messages say it.
    static std::string describe(const boost::system::error_code& ec);
    /// Whether `ec` is TLS refusing the other side (an alert, a failed check)
    /// rather than the connection breaking.
    static bool is_tls_refusal(const boost::system::error_code& ec);

private:
    Plain& socket() noexcept;

    std::shared_ptr<const TlsClient> client_;  // its context outlives the stream
    std::variant<Plain, Tls> stream_;
};

}  // namespace redis::detail
