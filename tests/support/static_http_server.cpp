/*
 * Serves one fixed body over HTTP on a loopback port that the system picks. The constructor binds
 * the acceptor, spawns an accept loop on a private io_context and runs that context on a thread of
 * its own. Each accepted connection gets its own coroutine, which answers every request with the
 * same 200 response and counts it in requests_. The destructor stops the context and joins the
 * thread.
 */
#include "support/static_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

namespace support {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

struct StaticHttpServer::State {
    asio::io_context context;
    // Port 0 asks the system for a free port, and the constructor reads the chosen one back from
    // local_endpoint().
    tcp::acceptor acceptor{context, {asio::ip::make_address("127.0.0.1"), 0}};
    std::string body;
    std::string content_type;
};

namespace {

asio::awaitable<void> answer(tcp::socket socket, const std::string& body, const std::string& content_type,
                             std::atomic<unsigned>& requests) {
    boost::beast::tcp_stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        // as_tuple hands errors back as values, so a closed or broken connection ends this
        // coroutine instead of throwing.
        auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        http::response<http::string_body> response{http::status::ok, request.version()};
        response.set(http::field::content_type, content_type);
        response.keep_alive(request.keep_alive());
        response.body() = body;
        response.prepare_payload();
        // Counted before the write, so requests() can already include a response that is still
        // being sent.
        ++requests;
        auto [write_ec, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        if (write_ec || !response.keep_alive()) co_return;
    }
}

}  // namespace

StaticHttpServer::StaticHttpServer(std::string body, std::string content_type) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
    state_->content_type = std::move(content_type);
    port_ = state_->acceptor.local_endpoint().port();
    asio::co_spawn(
        state_->context,
        [this]() -> asio::awaitable<void> {
            for (;;) {
                auto [ec, socket] = co_await state_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                // Each connection runs as a detached coroutine, so a slow client does not hold up
                // accepting the next one.
                asio::co_spawn(state_->context,
                               answer(std::move(socket), state_->body, state_->content_type, requests_),
                               asio::detached);
            }
        },
        asio::detached);
    thread_ = std::thread([this] { state_->context.run(); });
}

StaticHttpServer::~StaticHttpServer() {
    state_->context.stop();
    thread_.join();
}

}  // namespace support
