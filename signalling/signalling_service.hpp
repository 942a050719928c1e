#pragma once

// The signalling side of one connection: handshake, message loop, keepalive
// receive and removal, over a directory of peers (by default the in-memory
// one over the registry it owns). It sees connections only
// through the WebSocket layer's interface and runs its steps on the executor
// it is given; whoever composes it decides what happens when a peer's loop
// ends (see PeerLoopEnded).

#include "metrics/counters.hpp"
#include "signalling/directory.hpp"
#include "signalling/memory_directory.hpp"
#include "signalling/message_counting.hpp"
#include "signalling/peer_access.hpp"
#include "signalling/registry.hpp"
#include "websocket/websocket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace signalling {

class SignallingService {
public:
    /// Gets the next message, or the error that ended the connection.
    using ReceiveHandler = ws::Callback<void(std::exception_ptr, ws::Message)>;

    /// Told, from the executor, that the message loop of a registered peer
    /// has ended, with how it ended (ConnectionClosed when the peer went away)
    /// and the connection handler's `done`. The peer is still registered:
    /// its removal is the receiver's to start (remove_peer).
    using PeerLoopEnded =
        std::function<void(ws::ConnectionPtr ws, std::string uid, std::exception_ptr end, ws::HandlerDone done)>;

    SignallingService(boost::asio::any_io_executor executor, long keepalive_timeout, PeerLoopEnded loop_ended)
        : executor(std::move(executor)), keepalive_timeout(keepalive_timeout), loop_ended(std::move(loop_ended)) {}

    SignallingService(const SignallingService&) = delete;
    SignallingService& operator=(const SignallingService&) = delete;

    /// Handshake (handshake.cpp): reads "HELLO <uid>", claims the id and
    /// answers; the peer is registered when it returns.
    boost::asio::awaitable<std::string> hello_peer(ws::ConnectionPtr ws);

    /// Message loop (dispatch.cpp): serves the messages of a registered peer
    /// until its connection ends, then hands over to `loop_ended`.
    void connection_handler(ws::ConnectionPtr ws, std::string uid, ws::HandlerDone done);

    /// Keepalive receive (keepalive.cpp): waits for the next message of `ws`
    /// and hands it to `done`, from the executor, pinging the peer after every
    /// `keepalive_timeout` seconds of silence. Nothing is suspended meanwhile.
    /// `raddr` must outlive the wait.
    void recv_msg_ping(ws::ConnectionPtr ws, const ws::RemoteAddress& raddr, ReceiveHandler done);

    /// Removal (removal.cpp).
    boost::asio::awaitable<void> cleanup_session(std::string uid, ws::ConnectionPtr ws);
    boost::asio::awaitable<void> cleanup_room(std::string uid, std::string room_id, ws::ConnectionPtr ws);
    boost::asio::awaitable<void> remove_peer(std::string uid, ws::ConnectionPtr ws);

    /// Id reclaim (reclaim.cpp), with tokens on: takes `uid` from the
    /// connection `old` that holds it, removing that peer as any removal does
    /// and queuing its close (4000), without waiting for the old peer.
    boost::asio::awaitable<void> replace_holder(std::string uid, ws::ConnectionPtr old);

    /// The directory every step goes through.
    Directory& directory() noexcept { return *directory_; }

    /// Puts another directory in place of the in-memory one (a cluster
    /// node's, or a test's); before the first connection.
    void use_directory(std::unique_ptr<Directory> directory) noexcept { directory_ = std::move(directory); }

    Registry registry;  // this node's peers, sessions, rooms: the in-memory directory's tables
    PeerAccess access;  // token grants and limits, when the server has any
    const boost::asio::any_io_executor executor;
    long keepalive_timeout;  // seconds; read afresh for every wait
    const PeerLoopEnded loop_ended;
    metrics::MessageCounters* counters = nullptr;  // none: messages are not counted

    /// How a message of `kind` is counted.
    MessageCounting counting(metrics::MessageKind kind) const noexcept { return {counters, kind}; }

private:
    std::unique_ptr<Directory> directory_ = std::make_unique<MemoryDirectory>(registry);
};

}  // namespace signalling
