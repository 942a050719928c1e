/*
 * Implements a blocking WebSocket client over a Beast stream whose next layer is either plain TCP
 * or TLS, by running a private io_context one handler at a time until a condition holds or a
 * deadline passes. open() runs the TCP connect, the optional TLS handshake and the WebSocket
 * handshake as timed steps, then leaves one read always pending. That read fills the queue that
 * recv() drains, and it sets ended_ and close_info_ when the stream ends. Sends, pings and close
 * start one async operation and spin the context until its StepResult reports done. Once ended_ is
 * set, sends and pings throw ConnectionEnded.
 */
#pragma once

// Internal to the support library: the WsClient implementation over Beast,
// one template for plain and TLS streams. Included only by
// ws_client_plain.cpp and ws_client_tls.cpp, one instantiation each.

#include "support/blocking_io.hpp"
#include "support/ws_client.hpp"
#include "support/ws_client_factory.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <string>
#include <type_traits>
#include <utility>

namespace support::detail {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class NextLayer>
class BeastWsClient final : public WsClient {
    // Selects the TLS-only code at compile time: the context-owning constructor, SNI and the TLS
    // handshake in open(), and the certificate fingerprint.
    static constexpr bool is_tls = std::is_same_v<NextLayer, TlsStream>;

public:
    // Passes the caller's lvalues to the stream constructor after the io_context, so the caller
    // supplies whatever the next layer needs beyond it, such as an ssl::context for a TLS stream.
    template <class... Args>
    explicit BeastWsClient(Args&... next_layer_args) : ws_(ioc_, next_layer_args...) {}

    /// A TLS client with a context of its own that checks the server's
    /// certificate for `verified_host`.
    BeastWsClient(std::shared_ptr<net::ssl::context> context, const std::string& verified_host)
        requires is_tls
        : context_(std::move(context)), ws_(ioc_, *context_) {
        // Installs a check of the peer certificate's names against verified_host, which runs
        // during the TLS handshake in open().
        ws_.next_layer().set_verify_callback(net::ssl::host_name_verification(verified_host));
    }

    ~BeastWsClient() override {
        // Drop the socket and let the aborted operations finish while every
        // object they refer to is still alive.
        try {
            close_socket(false);
            // The pending read's handler captures this, so it must run here, before the members it
            // touches are destroyed.
            poll(ioc_);
        } catch (...) {}
    }

    // Every step shares one deadline, so timeout bounds the whole open rather than each step: with
    // 5000 ms, a connect that takes 4000 ms leaves 1000 ms for both handshakes.
    void open(const std::string& host, std::uint16_t port, const std::string& path, std::chrono::milliseconds timeout,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        const auto deadline = deadline_after(timeout);
        const auto where = host_and_port(host, port);

        auto& tcp_layer = beast::get_lowest_layer(ws_);
        auto endpoints = resolve(ioc_, host, port);
        step("TCP connect to " + where, deadline,
             [&](const StepPtr& s) { tcp_layer.async_connect(endpoints, record_into(s)); });
        // Recorded right after connecting, so remote_text() can name the peer in later error
        // messages.
        local_ = to_endpoint(tcp_layer.socket().local_endpoint());
        remote_ = to_endpoint(tcp_layer.socket().remote_endpoint());

        if constexpr (is_tls) {
            // SNI is sent only for host names; is_numeric_host is true for IPv4 and IPv6 literals.
            if (!is_numeric_host(host)) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
            step("TLS handshake with " + where, deadline, [&](const StepPtr& s) {
                ws_.next_layer().async_handshake(net::ssl::stream_base::client, record_into(s));
            });
        }

        // The websocket stream keeps its own timers; ours are the deadlines.
        tcp_layer.expires_never();
        // From here on, Beast's suggested client timeouts replace the TCP-layer expiry that was
        // cleared above.
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // Caps an incoming message at 2^30 bytes (1 GiB); a larger message makes the pending read
        // fail, which ends the connection.
        ws_.read_message_max(std::uint64_t{1} << 30);
        // Only pings and pongs are counted; close frames reach neither counter.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping)
                ++pings_;
            else if (kind == websocket::frame_type::pong)
                ++pongs_;
        });

        if (!headers.empty()) {
            // The decorator is installed only when headers are given; insert() appends, so a
            // repeated name produces repeated header fields.
            ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.insert(name, value);
            }));
        }
        websocket::response_type response;
        const auto what = "WebSocket handshake with " + where + " on " + path;
        // This step is not run through step() so that the response stays in scope, and its status
        // can be reported when the upgrade is declined.
        auto s = std::make_shared<StepResult>();
        ws_.async_handshake(response, where, path, record_into(s));
        if (const auto ec = wait_step(s, what, deadline)) {
            auto message = what + ": " + ec.message();
            // For example, a server that answers 404 instead of 101 yields "WebSocket handshake
            // with h:p on /x: <message> (HTTP 404)".
            if (ec == websocket::error::upgrade_declined)
                message += " (HTTP " + std::to_string(response.result_int()) + ")";
            throw std::runtime_error(message);
        }
        // The read starts only after a successful handshake; until then nothing fills the queue.
        start_read();
    }

    void send_text(std::string_view text) override { send(text, false); }
    void send_binary(std::string_view bytes) override { send(bytes, true); }

    // Queued messages are returned before the end is reported, so messages that arrived before a
    // close are still delivered. Returns nullopt on timeout and throws ConnectionEnded only once
    // the queue is empty and the connection has ended.
    std::optional<Received> recv(std::chrono::milliseconds timeout) override {
        run_until(
            ioc_, [this] { return !queue_.empty() || ended_; }, deadline_after(timeout));
        if (!queue_.empty()) {
            Received message = std::move(queue_.front());
            queue_.pop_front();
            return message;
        }
        if (ended_) throw ConnectionEnded(close_info_);
        return std::nullopt;
    }

    // A timeout throws instead of returning, so a CloseInfo returned from here always comes from
    // an ended connection.
    CloseInfo wait_closed(std::chrono::milliseconds timeout) override {
        if (!run_until(
                ioc_, [this] { return ended_; }, deadline_after(timeout)))
            throw std::runtime_error("connection to " + remote_text() + " still open after " +
                                     std::to_string(timeout.count()) + " ms");
        return close_info_;
    }

    // Runs the handlers that are already ready, so a close or read error that has arrived is seen
    // without blocking.
    bool is_closed() override {
        poll(ioc_);
        return ended_;
    }

    CloseInfo close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds timeout) override {
        // After the connection has ended, returns the recorded close info and sends nothing.
        if (ended_) return close_info_;
        const auto deadline = deadline_after(timeout);
        auto s = std::make_shared<StepResult>();
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code),
                                                beast::string_view(reason.data(), reason.size())),
                        record_into(s));
        if (!run_until(
                ioc_, [&] { return s->done; }, deadline))
            throw std::runtime_error("closing handshake with " + remote_text() + " not finished after " +
                                     std::to_string(timeout.count()) + " ms");
        // The close operation has read the server's close frame, if one came;
        // the pending read may end with operation_aborted instead of `closed`.
        ended_ = true;
        // close_info_ is replaced only when the server's close frame carried a code; otherwise it
        // keeps its earlier value.
        if (ws_.reason().code != websocket::close_code::none) close_info_ = received_close();
        // Lets the aborted read's handler run; it returns at once because ended_ is already set.
        poll(ioc_);
        return close_info_;
    }

    void close_abruptly(bool reset) override {
        if (ended_) return;
        close_socket(reset);
        poll(ioc_);
    }

    void ping(std::string_view payload) override {
        if (ended_) throw ConnectionEnded(close_info_);
        // A timed-out write may still be in progress, and Beast allows only one write on a stream
        // at a time, so every later write is refused.
        if (write_stuck_) throw std::runtime_error("an earlier write to " + remote_text() + " never finished");
        auto s = std::make_shared<StepResult>();
        ws_.async_ping(websocket::ping_data(beast::string_view(payload.data(), payload.size())), record_into(s));
        finish_write(s, "ping");
    }

    // Gives an empty string for a plain stream, or when the server presented no certificate.
    std::string server_certificate_fingerprint() const override {
        if constexpr (is_tls) {
            // const_cast: OpenSSL's getter takes a non-const handle but only reads.
            auto* ssl = const_cast<TlsStream&>(ws_.next_layer()).native_handle();
            // SSL_get1_peer_certificate hands over a reference, which the unique_ptr releases with
            // X509_free.
            std::unique_ptr<X509, decltype(&X509_free)> certificate(SSL_get1_peer_certificate(ssl), X509_free);
            return certificate ? sha256_fingerprint(certificate.get()) : std::string();
        } else {
            return {};
        }
    }

    int pings_received() const override { return pings_; }
    int pongs_received() const override { return pongs_; }
    const Endpoint& local_endpoint() const override { return local_; }
    const Endpoint& remote_endpoint() const override { return remote_; }

private:
    /// Waits for one step of opening the connection; gives its error code.
    beast::error_code wait_step(const StepPtr& s, const std::string& what, Clock::time_point deadline) {
        if (!run_until(
                ioc_, [&] { return s->done; }, deadline)) {
            // Closing the socket aborts the operation and sets ended_, so later calls see a dead
            // connection.
            close_socket(false);
            throw std::runtime_error(what + ": timed out");
        }
        return s->ec;
    }

    template <class Start>
    void step(const std::string& what, Clock::time_point deadline, Start&& start) {
        auto s = std::make_shared<StepResult>();
        start(s);
        // A failed step throws with the step named, for example "TCP connect to host:80:
        // Connection refused".
        if (const auto ec = wait_step(s, what, deadline)) throw std::runtime_error(what + ": " + ec.message());
    }

    void send(std::string_view data, bool binary) {
        if (ended_) throw ConnectionEnded(close_info_);
        if (write_stuck_) throw std::runtime_error("an earlier write to " + remote_text() + " never finished");
        auto s = std::make_shared<StepResult>();
        // The handler owns the bytes: a write abandoned at its time limit may
        // still read them later.
        auto bytes = std::make_shared<std::string>(data);
        // Sets the opcode that the next write uses.
        ws_.binary(binary);
        ws_.async_write(net::buffer(*bytes), [s, bytes](beast::error_code ec, std::size_t) {
            s->done = true;
            s->ec = ec;
        });
        finish_write(s, binary ? "binary message" : "text message");
    }

    // Every write waits a fixed default_timeout, whatever the caller's timeout was.
    void finish_write(const StepPtr& s, const char* what) {
        const auto deadline = deadline_after(default_timeout);
        if (!run_until(
                ioc_, [&] { return s->done; }, deadline)) {
            write_stuck_ = true;
            throw std::runtime_error(std::string("sending a ") + what + " to " + remote_text() + ": timed out");
        }
        if (!s->ec) return;
        // A failed write means the connection is going; report how it ended.
        if (run_until(
                ioc_, [this] { return ended_; }, deadline))
            throw ConnectionEnded(close_info_);
        throw std::runtime_error(std::string("sending a ") + what + " to " + remote_text() + ": " + s->ec.message());
    }

    // One read is always pending, so the stream answers pings and sees the
    // close frame whatever the test is doing; messages queue up for recv().
    void start_read() {
        ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
            // After close() or close_socket() has set ended_, a late completion is ignored and the
            // read is not restarted.
            if (ended_) return;
            if (ec) {
                ended_ = true;
                // Close info is recorded only for a clean close; any other error ends the
                // connection with close_info_ left unchanged.
                if (ec == websocket::error::closed) close_info_ = received_close();
                return;
            }
            // The flag is true for a binary message, because got_text() describes the message just
            // read.
            queue_.push_back(Received{beast::buffers_to_string(buffer_.data()), !ws_.got_text()});
            // Empties the buffer so that the next message does not start with the bytes of this
            // one.
            buffer_.consume(buffer_.size());
            start_read();
        });
    }

    CloseInfo received_close() const {
        const auto& reason = ws_.reason();
        return CloseInfo{reason.code, std::string(reason.reason.data(), reason.reason.size())};
    }

    void close_socket(bool reset) {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        boost::system::error_code ignored;
        // A linger time of zero makes close() send a TCP reset instead of a normal shutdown.
        if (reset) socket.set_option(net::socket_base::linger(true, 0), ignored);
        // Errors are ignored because the socket may already be closed or never connected.
        socket.close(ignored);
        ended_ = true;
    }

    std::string remote_text() const { return host_and_port(remote_.address, remote_.port); }

    // Declared before ws_, so it outlives the stream that refers to it.
    std::shared_ptr<net::ssl::context> context_;  // only for a client with a context of its own
    net::io_context ioc_;                         // declared before the stream: outlives it and its operations
    websocket::stream<NextLayer> ws_;
    beast::flat_buffer buffer_;
    std::deque<Received> queue_;
    // Set by a read error, by close() or by close_socket(), and never cleared.
    bool ended_ = false;
    // Set once a write times out; it blocks every later send and ping.
    bool write_stuck_ = false;
    CloseInfo close_info_;
    int pings_ = 0;
    int pongs_ = 0;
    Endpoint local_;
    Endpoint remote_;
};

}  // namespace support::detail
