#pragma once

// One WebSocket connection over Beast, for either transport (plain TCP or
// TLS): the stream, and the three jobs that share it, each a base of this
// class: the lifecycle with its deadlines (connection_lifecycle.hpp), the
// reader (connection_reader.hpp) and the writer with its flush policy
// (connection_writer.hpp). They reach each other through this class, without
// a virtual call and without a pointer of their own: every connection holds
// them, and the per-message path runs through them. Included only by the two
// transport translation units.
//
// Beast's stream sits on two layers of ours: the write-behind buffer, and
// under it the read-ahead of the transport.

#include "websocket/connection_lifecycle.hpp"
#include "websocket/connection_reader.hpp"
#include "websocket/connection_writer.hpp"
#include "websocket/read_ahead_stream.hpp"
#include "websocket/server_state.hpp"
#include "websocket/stream_events.hpp"
#include "websocket/websocket.hpp"
#include "websocket/write_behind_stream.hpp"

#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace ws::detail {

template <class NextLayer>
class BasicConnection final : public Connection,
                              public LiveEntry,
                              private StreamEvents,
                              public std::enable_shared_from_this<BasicConnection<NextLayer>>,
                              private ConnectionLifecycle<BasicConnection<NextLayer>>,
                              private ConnectionReader<BasicConnection<NextLayer>>,
                              private ConnectionWriter<BasicConnection<NextLayer>> {
    using Lifecycle = ConnectionLifecycle<BasicConnection>;
    using Reader = ConnectionReader<BasicConnection>;
    using Writer = ConnectionWriter<BasicConnection>;
    friend Lifecycle;
    friend Reader;
    friend Writer;

public:
    // Without permessage-deflate, which is never offered: its state would
    // cost every connection.
    using stream_type = bws::stream<write_behind_stream<read_ahead_stream<NextLayer>>, false>;

    template <class... Args>
    BasicConnection(RemoteAddress remote, std::size_t max_queue, Args&&... next_layer_args)
        : Reader(max_queue), ws_(std::forward<Args>(next_layer_args)...), remote_(std::move(remote)) {}

    stream_type& stream() noexcept { return ws_; }
    NextLayer& transport() noexcept { return read_ahead().next_layer(); }

    // The lifecycle's steps taken from outside: the opening, the handler, the
    // server (see connection_lifecycle.hpp).
    using Lifecycle::close_code;
    using Lifecycle::drop;
    using Lifecycle::release;
    using Lifecycle::start;

    void shut_down() override { Lifecycle::shut_down_for_server(); }

    const RemoteAddress& remote_address() const noexcept override { return remote_; }

    /// The client a trusted proxy relays for, named by the request hook.
    void set_remote_address(RemoteAddress client) { remote_ = std::move(client); }

    boost::asio::any_io_executor get_executor() override { return ws_.get_executor(); }

    awaitable<Message> recv() override { return Reader::receive(); }
    std::optional<Message> try_recv() override { return Reader::try_receive(); }
    void when_ready(std::chrono::steady_clock::duration limit, ReadyHandler ready) override {
        Reader::watch(limit, std::move(ready));
    }

    bool try_send(Message& message) override { return Writer::try_send_message(message); }
    awaitable<void> send(Message message) override { return Writer::send_message(std::move(message)); }
    awaitable<void> ping() override { return Writer::send_ping(); }
    awaitable<void> close(std::uint16_t code, std::string reason) override {
        return Writer::send_close(code, std::move(reason));
    }

private:
    write_behind_stream<read_ahead_stream<NextLayer>>& write_behind() noexcept { return ws_.next_layer(); }
    const write_behind_stream<read_ahead_stream<NextLayer>>& write_behind() const noexcept { return ws_.next_layer(); }
    read_ahead_stream<NextLayer>& read_ahead() noexcept { return ws_.next_layer().next_layer(); }

    // What the stream layers tell.
    std::shared_ptr<void> keep_alive() override { return this->shared_from_this(); }
    void write_failed() override { Lifecycle::flush_failed(); }
    void reading_transport() override { Reader::reading_transport(); }
    void tearing_down() override { Lifecycle::beast_tearing_down(); }

    stream_type ws_;
    RemoteAddress remote_;
};

}  // namespace ws::detail
