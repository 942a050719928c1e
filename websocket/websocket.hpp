#pragma once

// The WebSocket layer: a thin adapter over Beast. Nothing outside
// websocket/ includes a Beast or OpenSSL header; the rest of the code
// sees connections and servers only through this interface.

#include "websocket/callback.hpp"
#include "websocket/message_blocks.hpp"
#include "websocket/remote_address.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace ws {

using boost::asio::awaitable;

/// One whole WebSocket data message. Text messages are valid UTF-8.
struct Message {
    // A constructor, not an aggregate: g++ 12 destroys a braced aggregate
    // made inside a co_await expression twice.
    Message() = default;
    Message(std::string d, bool is_binary) : data(std::move(d)), binary(is_binary) {}
    explicit Message(std::string d) : data(std::move(d)) {}
    Message(const Message&) = default;
    Message(Message&&) noexcept = default;
    Message& operator=(const Message&) = default;
    Message& operator=(Message&&) noexcept = default;
    // The block goes to the next message read (see message_blocks.hpp).
    ~Message() { message_blocks::give_back(data); }

    std::string data;
    bool binary = false;
};

/// Raised by every operation on a connection that has ended. `code` and
/// `reason` are those of the close frame received, or 1006 and empty when the
/// connection ended without one.
class ConnectionClosed : public std::runtime_error {
public:
    ConnectionClosed(std::uint16_t code, std::string reason);
    std::uint16_t code() const noexcept { return code_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    std::uint16_t code_;
    std::string reason_;
};

/// What a watch of when_ready() calls. In place it holds a connection handle,
/// a small handler and two pointers: an idle connection's watch costs no
/// block of its own.
using ReadyHandler = Callback<void(bool), 7 * sizeof(void*)>;

/// A handle on one WebSocket connection. Handles are shared: any task may
/// keep one and send on it, also after the connection has ended (the
/// operation then fails with ConnectionClosed at once).
class Connection {
public:
    virtual ~Connection() = default;

    virtual const RemoteAddress& remote_address() const noexcept = 0;

    /// The executor every operation of this connection runs on.
    virtual boost::asio::any_io_executor get_executor() = 0;

    /// The next whole data message, in arrival order.
    virtual awaitable<Message> recv() = 0;

    /// The next message if one is already waiting, without suspending, else
    /// nullopt. On an ended connection with nothing waiting it fails with
    /// ConnectionClosed, as recv() does.
    virtual std::optional<Message> try_recv() = 0;

    /// Calls `ready` once, from the event loop and never from within this
    /// call: with true as soon as a message is waiting (try_recv() takes it)
    /// or the connection has ended, with false when `limit` passes first.
    /// Nothing waits meanwhile, so a connection watched this way costs no
    /// suspended task. One watch or receive at a time.
    virtual void when_ready(std::chrono::steady_clock::duration limit, ReadyHandler ready) = 0;

    /// Queues one whole message at the moment of the call (so the order of
    /// calls is the order on the wire). Completes at once while the
    /// connection's queue is short; behind a slow peer, once the message has
    /// been handed to the transport.
    virtual awaitable<void> send(Message message) = 0;

    /// Queues `message` as send() would, but only when that needs no wait,
    /// and then gives true. False leaves the message untouched: send() it
    /// (behind a slow peer it waits there, on an ended connection it fails).
    virtual bool try_send(Message& /*message*/) { return false; }

    /// Queues a ping behind the pending sends; completes once it is written.
    virtual awaitable<void> ping() = 0;

    /// Queues a close frame behind the pending sends and completes once the
    /// connection has ended. Closing an ended connection does nothing.
    virtual awaitable<void> close(std::uint16_t code = 1000, std::string reason = {}) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// An HTTP answer given by a request hook instead of the WebSocket upgrade.
struct HttpResponse {
    unsigned status = 200;
    HttpHeaders headers;
    std::string body;
};

/// What a request hook decided about one request: answer it instead of the
/// upgrade (`response`), or let the upgrade be judged as usual, optionally
/// naming the client behind the socket's peer and a context for the handler.
/// Converts from an optional answer, so a hook that only answers some paths
/// reads as before.
struct RequestVerdict {
    RequestVerdict() = default;
    RequestVerdict(std::nullopt_t) {}
    RequestVerdict(HttpResponse answer) : response(std::move(answer)) {}
    RequestVerdict(std::optional<HttpResponse> answer) : response(std::move(answer)) {}

    std::optional<HttpResponse> response;  // set: answered, no upgrade
    /// The client's address when the socket's peer only relays for it (a
    /// trusted proxy): the connection's remote_address() from then on.
    std::optional<RemoteAddress> client;
    /// Handed to the connection handler. The layer drops its own reference
    /// once the handler is done (or the upgrade fails), so a destructor here
    /// is told when an admitted connection ends.
    std::shared_ptr<const void> context;
};

/// Sees every HTTP request (target path, headers, the socket's peer address)
/// before the upgrade is judged.
using RequestHook = std::function<awaitable<RequestVerdict>(std::string path, HttpHeaders headers, RemoteAddress peer)>;

/// How a handler tells that it is finished with its connection: with no
/// error, or with the one it failed with. Called once.
using HandlerDone = Callback<void(std::exception_ptr)>;

/// Takes over every accepted WebSocket connection, with the request path and
/// the context the request hook gave (none without one), and calls `done`
/// once it is finished with it. The layer then closes the connection: 1000,
/// or 1011 after an error other than ConnectionClosed, which it logs. Until
/// then the connection counts as live for the server's close() and
/// wait_closed(). Nothing of the layer waits meanwhile, so a handler that
/// runs no task while its peer is silent costs no coroutine frame.
using ConnectionHandler = std::function<void(ConnectionPtr connection, std::string path,
                                             std::shared_ptr<const void> context, HandlerDone done)>;

/// A handler written as one task per connection: its end (a return or an
/// error) is the handler's `done`.
using ConnectionTask = std::function<awaitable<void>(ConnectionPtr connection, std::string path)>;
ConnectionHandler task_handler(ConnectionTask task);

/// What the layer tells of connections as they come and go, for whoever
/// counts them. Called on the loop's thread, a few times per connection and
/// never per message.
class ConnectionEvents {
public:
    enum class Transport : std::uint8_t { plain, tls };
    enum class HandshakeFailure : std::uint8_t { tls, http, timeout };

    virtual ~ConnectionEvents() = default;
    /// The WebSocket handshake succeeded.
    virtual void opened(Transport transport) = 0;
    /// An opened connection has ended with `code`.
    virtual void closed(Transport transport, std::uint16_t code) = 0;
    /// The TLS handshake, the HTTP request or the upgrade failed (or took
    /// longer than the handshake time-out).
    virtual void handshake_failed(HandshakeFailure failure) = 0;
    /// A plain HTTP request for no route was answered 426.
    virtual void refused_not_websocket() = 0;
};

struct ServerSettings {
    ConnectionHandler handler;
    std::string address;                             // empty: every local address, IPv4 and IPv6
    long port = 0;                                   // checked by start(): outside 0..65535 fails there
    std::shared_ptr<boost::asio::ssl::context> tls;  // none: plain WebSocket
    RequestHook process_request;                     // none: every request goes to the upgrade
    std::size_t max_queue = 16;                      // received messages waiting per connection
    std::size_t max_message_size = 1 << 20;
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    /// Told of openings, refusals and closes; none: nobody is.
    ConnectionEvents* events = nullptr;
    /// SO_REUSEPORT on the listening sockets: other processes may listen on
    /// the same port, and the kernel spreads new connections over all of them.
    bool reuse_port = false;
};

/// A running listener. Owned by whoever started it; close() and wait_closed()
/// end it, after which a new one may be started in the same process.
class Server {
public:
    virtual ~Server() = default;

    /// Stops every acceptor and starts closing every open connection (1001).
    virtual void close() = 0;

    /// Completes once every connection task has finished.
    virtual awaitable<void> wait_closed() = 0;

    /// Closes the listeners without dropping a connection already on its way
    /// to them: each listener first stops taking new handshakes (the kernel
    /// then sends them to the port's other listeners, or the client retries),
    /// goes on accepting for `grace` so that the handshakes under way
    /// complete, then accepts everything still queued and closes. Whatever
    /// it accepted is served as usual. Open connections stay.
    virtual awaitable<void> stop_accepting(std::chrono::steady_clock::duration grace) = 0;

    /// Connections accepted and not yet ended (HTTP requests included).
    virtual std::size_t open_connections() const = 0;
};

/// Counts messages that reached this thread by another way than its
/// connections (from another node of a cluster), so that the sends they cause
/// are batched like those of a burst read from peers: one alone goes out at
/// once, many wait together for the end of the burst.
void count_arrivals(std::size_t messages) noexcept;

/// Resolves the address, binds and listens (one acceptor per address) and
/// starts accepting. Throws std::system_error when an address cannot be bound.
awaitable<std::unique_ptr<Server>> serve(boost::asio::any_io_executor executor, ServerSettings settings);

}  // namespace ws
