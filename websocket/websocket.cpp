/*
 * Implements the non-inline parts of the WebSocket layer: the text of ConnectionClosed, the
 * arrival counter bump, an adapter that runs one coroutine per connection and reports its end
 * through the handler's done callback, whole-record logging to standard error, and the reading and
 * formatting of a socket's peer address.
 */
#include "websocket/websocket.hpp"
#include "websocket/server_state.hpp"

#include <boost/asio/co_spawn.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>

namespace ws {

// The base is built before the members, so reason is still intact when the message is composed;
// e.g. 1000 and "bye" give "connection closed (1000 bye)", 1006 and empty give "connection closed
// (1006)".
ConnectionClosed::ConnectionClosed(std::uint16_t code, std::string reason)
    : std::runtime_error(reason.empty() ? "connection closed (" + std::to_string(code) + ")"
                                        : "connection closed (" + std::to_string(code) + " " + reason + ")"),
      code_(code),
      reason_(std::move(reason)) {}

void count_arrivals(std::size_t messages) noexcept { detail::messages_read += messages; }

ConnectionHandler task_handler(ConnectionTask task) {
    // The request hook's context argument is ignored; done receives the coroutine's exception, or
    // a null pointer on a normal return.
    return [task = std::move(task)](ConnectionPtr connection, std::string path, std::shared_ptr<const void>,
                                    HandlerDone done) {
        // Taken in its own statement, before connection is moved into the task call in the same
        // expression.
        auto executor = connection->get_executor();
        boost::asio::co_spawn(std::move(executor), task(std::move(connection), std::move(path)),
                              [done = std::move(done)](std::exception_ptr error) { done(error); });
    };
}

namespace detail {

void log_record(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    // Standard error is unbuffered: one write per record keeps records whole.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        // Only EINTR retries; any other error or a zero-byte write drops the rest of the record.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string endpoint_text(const RemoteAddress& address) {
    const std::string port = std::to_string(address.port);
    // For example, IPv6 host ::1 and port 80 give "[::1]:80".
    return address.is_v6 ? "[" + address.host + "]:" + port : address.host + ":" + port;
}

RemoteAddress remote_address_of(const TcpSocket& socket) {
    RemoteAddress address;
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    // An unconnected socket yields a default RemoteAddress.
    if (ec) return address;
    // Asio's own address text adds a scope suffix; inet_ntop's does not.
    char host[INET6_ADDRSTRLEN] = {};
    const auto* raw = endpoint.data();
    // Every family other than AF_INET6 is read as IPv4.
    if (raw->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(raw);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        address.is_v6 = true;
        address.port = ntohs(v6->sin6_port);
        address.flowinfo = ntohl(v6->sin6_flowinfo);
        address.scope_id = v6->sin6_scope_id;
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(raw);
        ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
        address.port = ntohs(v4->sin_port);
    }
    address.host = host;
    return address;
}

}  // namespace detail
}  // namespace ws
