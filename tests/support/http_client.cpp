/*
 * Sends one raw HTTP/1.x request over a fresh plain or TLS connection and parses a single reply,
 * with one deadline for the whole exchange. http_request builds the request text and passes it to
 * http_request_raw, which picks the stream type and runs exchange(). exchange() connects,
 * optionally does the TLS handshake, writes the request and reads the response, each through
 * step(), which throws std::runtime_error on an error or a timeout. Each call owns its own
 * io_context and connection, so requests share no state.
 */
#include "support/http_client.hpp"

#include "support/blocking_io.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <limits>
#include <stdexcept>

namespace support {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace detail;

// Compares byte by byte under ASCII tolower; strings of different lengths are never equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

template <class Start>
void step(net::io_context& ioc, beast::tcp_stream& tcp_layer, const std::string& what, Clock::time_point deadline,
          Start&& start) {
    auto s = std::make_shared<StepResult>();
    start(s);
    if (!run_until(
            ioc, [&] { return s->done; }, deadline)) {
        // Let the aborted operation finish while what it refers to is alive.
        tcp_layer.close();
        poll(ioc);
        throw std::runtime_error(what + ": timed out");
    }
    if (s->ec) throw std::runtime_error(what + ": " + s->ec.message());
}

template <class Stream>
HttpReply exchange(net::io_context& ioc, Stream& stream, const std::string& host, std::uint16_t port,
                   std::string_view raw_request, std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    const auto where = host_and_port(host, port);
    auto& tcp_layer = beast::get_lowest_layer(stream);

    auto endpoints = resolve(ioc, host, port);
    step(ioc, tcp_layer, "TCP connect to " + where, deadline,
         [&](const StepPtr& s) { tcp_layer.async_connect(endpoints, record_into(s)); });
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        // SNI is sent only for host names, never for address literals.
        if (!is_numeric_host(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        step(ioc, tcp_layer, "TLS handshake with " + where, deadline,
             [&](const StepPtr& s) { stream.async_handshake(net::ssl::stream_base::client, record_into(s)); });
    }
    step(ioc, tcp_layer, "sending the HTTP request to " + where, deadline, [&](const StepPtr& s) {
        net::async_write(stream, net::buffer(raw_request.data(), raw_request.size()), record_into(s));
    });

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Removes the parser's default limit on body size, so bodies of any length are read.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // A reply to HEAD carries no body even when it has a Content-Length, so the parser is told to
    // expect none. The match is case-sensitive and needs the space.
    parser.skip(raw_request.substr(0, 5) == "HEAD ");
    step(ioc, tcp_layer, "reading the HTTP reply from " + where, deadline,
         [&](const StepPtr& s) { http::async_read(stream, buffer, parser, record_into(s)); });

    const auto& response = parser.get();
    HttpReply reply;
    reply.status = response.result_int();
    reply.reason = std::string(response.reason());
    reply.version = response.version();
    // Headers keep the order of the response, duplicates included.
    for (const auto& field : response)
        reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    reply.body = response.body();
    // Each exchange uses its own connection, which is closed after one reply.
    tcp_layer.close();
    return reply;
}

}  // namespace

// With duplicate names, the first match wins.
std::optional<std::string> HttpReply::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

HttpReply http_request_raw(const std::string& host, std::uint16_t port, std::string_view raw_request, bool tls,
                           std::chrono::milliseconds timeout) {
    // The io_context is declared before the stream, so the stream is destroyed first.
    net::io_context ioc;
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(ioc, client_tls_context());
        return exchange(ioc, stream, host, port, raw_request, timeout);
    }
    beast::tcp_stream stream(ioc);
    return exchange(ioc, stream, host, port, raw_request, timeout);
}

HttpReply http_request(const std::string& host, std::uint16_t port, std::string_view method, std::string_view target,
                       const HttpHeaderList& headers, bool tls, std::chrono::milliseconds timeout) {
    std::string request;
    request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    request.append("Host: ").append(host_and_port(host, port)).append("\r\n");
    bool has_connection = false;
    for (const auto& [name, value] : headers) {
        request.append(name).append(": ").append(value).append("\r\n");
        // A Connection header in any letter case, such as "connection: keep-alive", stops the
        // default from being added.
        has_connection = has_connection || equal_ignoring_case(name, "Connection");
    }
    // Asks the server to close after its reply, since exchange() reads exactly one response.
    if (!has_connection) request.append("Connection: close\r\n");
    request.append("\r\n");
    return http_request_raw(host, port, request, tls, timeout);
}

// Gives the headers of a version 13 WebSocket upgrade request with a fixed key, so the request is
// the same on every call.
HttpHeaderList websocket_upgrade_headers() {
    return {
        {"Upgrade", "websocket"},
        {"Connection", "Upgrade"},
        {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
        {"Sec-WebSocket-Version", "13"},
    };
}

}  // namespace support
