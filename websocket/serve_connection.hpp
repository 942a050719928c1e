#pragma once

// The life of one accepted socket, for either transport: the TLS handshake
// when there is one, the HTTP request and the request hook, the upgrade, and
// then the connection handler. Included only by the transport units.

#include "websocket/basic_connection.hpp"
#include "websocket/server_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <exception>
#include <string>
#include <type_traits>

namespace ws::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace http = boost::beast::http;
using asio::as_tuple;
using asio::use_awaitable;

class TlsStream;
template <class T>
inline constexpr bool is_tls_stream = std::is_same_v<T, TlsStream>;

template <class NextLayer>
inline constexpr ConnectionEvents::Transport transport_of =
    is_tls_stream<NextLayer> ? ConnectionEvents::Transport::tls : ConnectionEvents::Transport::plain;

inline constexpr std::size_t http_header_limit = 16 * 1024;
inline constexpr std::size_t http_body_limit = 16 * 1024;

/// Writes a complete HTTP answer and ends the transport.
template <class NextLayer>
awaitable<void> answer_and_close(BasicConnection<NextLayer>& connection,
                                 const http::request<http::string_body>& request,
                                 http::response<http::string_body> response) {
    response.version(request.version());
    response.keep_alive(false);
    response.prepare_payload();
    if (request.method() == http::verb::head) {
        // The serializer does not know the request method: drop the body here.
        const auto length = response.body().size();
        response.body().clear();
        response.content_length(length);
    }
    auto& transport = connection.transport();
    co_await http::async_write(transport, response, as_tuple(use_awaitable));
    if constexpr (is_tls_stream<NextLayer>) co_await transport.async_shutdown(as_tuple(use_awaitable));
    boost::system::error_code ignored;
    beast::get_lowest_layer(transport).shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    connection.drop();
}

/// A connection that has become a WebSocket: its request path and the
/// request hook's context.
struct Opened {
    std::string path;
    std::shared_ptr<const void> context;
};

/// The opening: TLS handshake, HTTP request, request hook, upgrade. Gives the
/// request path once the connection is a WebSocket, nothing when the request
/// was answered or refused. Its own frame (request buffer, parser, deadline)
/// is gone before the connection's long life begins.
template <class NextLayer>
awaitable<std::optional<Opened>> open_connection(const ServerSettings& settings,
                                                 const std::shared_ptr<BasicConnection<NextLayer>>& connection) {
    const RemoteAddress& peer = connection->remote_address();
    std::weak_ptr<BasicConnection<NextLayer>> weak = connection;
    ConnectionEvents* const events = settings.events;

    // One time limit for the TLS handshake, the HTTP request and the upgrade.
    asio::steady_timer deadline(connection->stream().get_executor());
    deadline.expires_after(settings.handshake_timeout);
    deadline.async_wait([weak](boost::system::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock()) c->drop();
    });
    // A step cut short by the deadline fails like any other: the clock tells them apart.
    const auto count_failure = [&](ConnectionEvents::HandshakeFailure failure) {
        if (!events) return;
        if (std::chrono::steady_clock::now() >= deadline.expiry())
            failure = ConnectionEvents::HandshakeFailure::timeout;
        events->handshake_failed(failure);
    };

    if constexpr (is_tls_stream<NextLayer>) {
        auto [ec] = co_await connection->transport().async_handshake(as_tuple(use_awaitable));
        if (ec) {
            log_record("TLS handshake with " + endpoint_text(peer) + " failed: " + ec.message());
            count_failure(ConnectionEvents::HandshakeFailure::tls);
            co_return std::nullopt;
        }
    }

    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.header_limit(http_header_limit);
    parser.body_limit(http_body_limit);
    {
        auto [ec, n] = co_await http::async_read(connection->transport(), buffer, parser, as_tuple(use_awaitable));
        if (ec) {
            // A client that leaves before sending a request is no failure, unless the time ran out.
            const bool left =
                ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted;
            if (!left) log_record("invalid HTTP request from " + endpoint_text(peer) + ": " + ec.message());
            if (!left || std::chrono::steady_clock::now() >= deadline.expiry())
                count_failure(ConnectionEvents::HandshakeFailure::http);
            co_return std::nullopt;
        }
    }
    const http::request<http::string_body>& request = parser.get();
    Opened opened{std::string(request.target()), nullptr};
    const std::string& path = opened.path;

    if (settings.process_request) {
        HttpHeaders headers;
        for (const auto& field : request) headers.emplace_back(field.name_string(), field.value());
        RequestVerdict verdict;
        try {
            verdict = co_await settings.process_request(path, std::move(headers), peer);
        } catch (const std::exception& e) {
            log_record("request hook failed for " + endpoint_text(peer) + " " + path + ": " + e.what());
            verdict = HttpResponse{500, {}, "Internal Server Error\n"};
        }
        if (auto& answer = verdict.response) {
            http::response<http::string_body> response{static_cast<http::status>(answer->status), request.version()};
            for (const auto& [name, value] : answer->headers) response.insert(name, value);
            response.body() = std::move(answer->body);
            co_await answer_and_close(*connection, request, std::move(response));
            co_return std::nullopt;
        }
        // `peer` refers to the connection's address, which this replaces:
        // the lines below name the client from here on.
        if (verdict.client) connection->set_remote_address(std::move(*verdict.client));
        opened.context = std::move(verdict.context);
    }

    if (!bws::is_upgrade(request)) {
        log_record("rejected request from " + endpoint_text(peer) + " for " + path + ": not a WebSocket upgrade");
        if (events) events->refused_not_websocket();
        http::response<http::string_body> response{http::status::upgrade_required, request.version()};
        response.set(http::field::upgrade, "websocket");
        response.set(http::field::content_type, "text/plain");
        response.body() = "This service requires a WebSocket connection.\n";
        co_await answer_and_close(*connection, request, std::move(response));
        co_return std::nullopt;
    }

    auto& ws = connection->stream();
    // The idle time-out is the connection's own (see connection_lifecycle.hpp).
    ws.set_option(bws::stream_base::timeout{settings.handshake_timeout, bws::stream_base::none(), false});
    ws.read_message_max(settings.max_message_size);
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(request, as_tuple(use_awaitable));
    if (ec) {
        log_record("rejected WebSocket handshake from " + endpoint_text(peer) + " for " + path + ": " + ec.message());
        count_failure(ConnectionEvents::HandshakeFailure::http);
        connection->drop();
        co_return std::nullopt;
    }
    if (events) events->opened(transport_of<NextLayer>);
    co_return std::move(opened);
}

/// The handler is finished with an open connection: a failure is logged, and
/// the connection closed (1011 after a failure, else 1000). The server counts
/// the connection as live until that close has ended and its socket is closed.
template <class NextLayer>
void handler_done(std::shared_ptr<BasicConnection<NextLayer>> connection, std::exception_ptr error) {
    bool failed = false;
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const ConnectionClosed&) {
            // the ordinary end of a connection
        } catch (const std::exception& e) {
            log_record("connection handler for " + endpoint_text(connection->remote_address()) +
                       " failed: " + e.what());
            failed = true;
        } catch (...) {
            log_record("connection handler for " + endpoint_text(connection->remote_address()) +
                       " failed with an unknown error");
            failed = true;
        }
    }
    // Read from the server the connection still counts for; `done` holds no
    // more than the connection, so it stays in place.
    const ServerState* server = connection->server_state();
    ConnectionEvents* const events = server ? server->settings.events : nullptr;
    auto executor = connection->stream().get_executor();
    asio::co_spawn(
        executor,
        [](std::shared_ptr<BasicConnection<NextLayer>> connection, std::uint16_t code,
           ConnectionEvents* events) -> awaitable<void> {
            co_await connection->close(code, {});
            if (events) events->closed(transport_of<NextLayer>, connection->close_code());
            connection->release();
        }(std::move(connection), failed ? 1011 : 1000, events),
        asio::detached);
}

/// Opens the connection and hands it to the handler. The task ends there:
/// from then on the handler and the connection's own reading hold it.
template <class NextLayer>
awaitable<void> serve_connection(std::shared_ptr<ServerState> state,
                                 std::shared_ptr<BasicConnection<NextLayer>> connection) {
    if (state->closing) {
        connection->drop();
        co_return;
    }
    // Live from here until the close after the handler, or until the opening
    // fails.
    connection->enter(state);
    const ServerSettings& settings = state->settings;

    std::optional<Opened> opened = co_await open_connection(settings, connection);
    if (!opened) {
        connection->leave();
        co_return;
    }
    connection->start(settings.idle_timeout);

    // `done` holds the hook's context until the handler is finished, so that
    // its release marks the connection's end. Without one, `done` holds just
    // the connection and stays in place.
    HandlerDone done;
    if (opened->context)
        done = [connection, context = opened->context](std::exception_ptr error) { handler_done(connection, error); };
    else
        done = [connection](std::exception_ptr error) { handler_done(connection, error); };
    try {
        settings.handler(connection, std::move(opened->path), std::move(opened->context), std::move(done));
    } catch (...) {
        handler_done(connection, std::current_exception());
    }
}

}  // namespace ws::detail
