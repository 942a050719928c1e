#include "signalling/address_text.hpp"
#include "signalling/delivery.hpp"
#include "signalling/directory.hpp"
#include "signalling/protocol.hpp"
#include "signalling/signalling_service.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace signalling {

namespace {

// The peer whose messages are being handled: references to what its loop
// holds, so that a step of the loop may keep a copy.
struct Peer {
    Directory& directory;
    PeerAccess& access;
    const ws::ConnectionPtr& ws;
    const std::string& uid;
    const ws::RemoteAddress& raddr;
    /// A message a step gives back, to be served again under the peer's new
    /// state: the peer was paired by another while its own command was in
    /// flight, so the command is what it sent to its new partner.
    std::optional<ws::Message>& serve_again;

    metrics::MessageCounters* counters;  // none: not counted

    MessageCounting counting(metrics::MessageKind kind) const noexcept { return {counters, kind}; }
};

std::string id_list(const std::vector<Member>& members) {
    std::string list;
    for (const Member& m : members) {
        if (!list.empty()) list += ' ';
        list += m.id;
    }
    return list;
}

std::string id_list(const std::vector<std::string_view>& ids) {
    std::string list;
    for (std::string_view id : ids) {
        if (!list.empty()) list += ' ';
        list += id;
    }
    return list;
}

boost::asio::awaitable<void> reply(const Peer& peer, std::string text) {
    const std::size_t bytes = text.size();
    co_await peer.ws->send(text_message(std::move(text)));
    peer.counting(metrics::MessageKind::control).sent(bytes);
}

// Everything a peer in a session sends goes unchanged to its partner. The hot
// path: not a coroutine and no directory step, so a message the partner's
// connection takes at once costs no coroutine frame. Gives the partner's
// handle when the message must still be sent with a wait (held by the caller:
// the record may go while the send waits); a partner that has gone is its own
// removal's business, never this sender's, so deliver() is the way to send it.
// A partner on another node is forwarded to, which never waits.
ws::ConnectionPtr relay_now(const Peer& peer, const PeerRoute& other, ws::Message& msg) {
    constexpr std::string_view line = "{} -> {}: {}";
    if (msg.binary)
        console::print_format(line, peer.uid, other.id, text::Bytes{msg.data});
    else
        console::print_format(line, peer.uid, other.id, msg.data);
    const std::size_t bytes = msg.data.size();
    if (!other.ws) {
        peer.counting(metrics::MessageKind::relay).sent(bytes);
        peer.directory.forward(other.node, other.id, std::move(msg));
        return nullptr;
    }
    if ((*other.ws)->try_send(msg)) {
        peer.counting(metrics::MessageKind::relay).sent(bytes);
        return nullptr;
    }
    return *other.ws;
}

/// A directed message in a room counts as a room message; the rest of a
/// room's traffic is control.
metrics::MessageKind room_kind(const ws::Message& msg) {
    return !msg.binary && protocol::classify_in_room(msg.data) == protocol::RoomCommand::peer_msg
               ? metrics::MessageKind::room_message
               : metrics::MessageKind::control;
}

boost::asio::awaitable<void> serve_room(Peer peer, std::string room_id, ws::Message msg) {
    if (msg.binary)
        throw protocol::ProtocolError(text::format("binary message from {!r} in room {!r}", peer.uid, room_id));

    switch (protocol::classify_in_room(msg.data)) {
    case protocol::RoomCommand::peer_msg: {
        const auto cut = protocol::cut_room_peer_msg(msg.data);
        if (!cut) throw protocol::ProtocolError(text::format("malformed ROOM_PEER_MSG from {!r}", peer.uid));
        // The room check is a read: a directed message costs no directory step.
        const std::optional<PeerRoute> target = peer.directory.room_member(room_id, cut->target);
        if (!target) {
            const bool registered = co_await peer.directory.is_registered(cut->target);
            const std::string_view refusal = registered ? protocol::ERROR_NOT_IN_ROOM : protocol::ERROR_PEER_NOT_FOUND;
            co_await reply(peer, text::format(refusal, cut->target));
            co_return;
        }
        std::string out = text::format(protocol::ROOM_PEER_MSG_DELIVERY, peer.uid, cut->payload);
        console::print(text::format("room {}: {} -> {}: {}", room_id, peer.uid, cut->target, out));
        co_await deliver(peer.directory, *target, text_message(std::move(out)),
                         peer.counting(metrics::MessageKind::room_message));
        co_return;
    }
    case protocol::RoomCommand::peer_list: {
        const std::string list = id_list(peer.directory.room_peers(room_id, peer.uid));
        std::string out = text::format(protocol::ROOM_PEER_LIST_REPLY, list);
        console::print(text::format("room {}: -> {}: {}", room_id, peer.uid, out));
        co_await reply(peer, std::move(out));
        co_return;
    }
    case protocol::RoomCommand::invalid: co_await reply(peer, std::string(protocol::ERROR_ALREADY_IN_ROOM)); co_return;
    }
}

// Gives false when the peer was paired by another meanwhile, so that the
// command is served again as a message to its partner.
boost::asio::awaitable<bool> open_session(const Peer& peer, std::string_view command) {
    console::print(text::format("{!r} command {!r}", peer.uid, command));
    const auto callee_id = protocol::command_argument(command);
    if (!callee_id) throw protocol::ProtocolError(text::format("malformed SESSION command from {!r}", peer.uid));

    const SessionOpening opening = co_await peer.directory.pair_session(peer.uid, peer.ws, *callee_id);
    switch (opening.outcome) {
    case SessionOutcome::not_found:
        co_await reply(peer, text::format(protocol::ERROR_PEER_NOT_FOUND, *callee_id));
        co_return true;
    case SessionOutcome::busy:
        co_await reply(peer, text::format(protocol::ERROR_PEER_BUSY, *callee_id));
        co_return true;
    case SessionOutcome::caller_moved: co_return false;
    case SessionOutcome::paired: break;
    }
    // Queued as soon as the pairing's answer is here, which comes before
    // anything the callee relays (see directory.hpp): the caller has
    // "SESSION_OK" before any message of its partner.
    co_await reply(peer, std::string(protocol::SESSION_OK));
    console::print(text::format("Session from {!r} ({!r}) to {!r} ({!r})", peer.uid, peer.raddr, *callee_id,
                                opening.callee_raddr));
    co_return true;
}

// Gives false when the peer was paired by another meanwhile, so that the
// command is served again as a message to its partner.
boost::asio::awaitable<bool> join_room(const Peer& peer, std::string_view command) {
    console::print(text::format("{!r} command {!r}", peer.uid, command));
    const auto room_arg = protocol::command_argument(command);
    if (!room_arg) throw protocol::ProtocolError(text::format("malformed ROOM command from {!r}", peer.uid));
    if (!protocol::is_valid_room_id(*room_arg)) {
        co_await reply(peer, text::format(protocol::ERROR_INVALID_ROOM_ID, *room_arg));
        co_return true;
    }

    const std::string room_id(*room_arg);
    PeerAccess& access = peer.access;
    if (const PeerGrant* grant = access.grant_of(peer.ws.get()); grant && !grant->may_join(room_id)) {
        co_await reply(peer, text::format(protocol::ERROR_ROOM_NOT_ALLOWED, room_id));
        co_return true;
    }
    // A read before the step: with a directory whose steps suspend, peers
    // joining at the same moment may pass it together.
    if (access.max_room_size != 0 && peer.directory.room_peers(room_id, peer.uid).size() >= access.max_room_size) {
        co_await reply(peer, text::format(protocol::ERROR_ROOM_FULL, room_id));
        co_return true;
    }
    // List, status and join are one step: of two peers joining at once, the
    // later one finds the earlier one in its list, and the earlier one is
    // told of the later one by the walk below, so each learns of the other
    // exactly once.
    const std::optional<std::vector<Member>> others = co_await peer.directory.join_room(peer.uid, peer.ws, room_id);
    if (!others) co_return false;
    co_await reply(peer, text::format(protocol::ROOM_OK, id_list(*others)));

    const std::string joined = text::format(protocol::ROOM_PEER_JOINED, peer.uid);
    for (const Member& member : *others) {
        // The set may change during the sends; one that left meanwhile is skipped.
        if (!peer.directory.is_member(room_id, member)) continue;
        console::print(text::format("room {}: {} -> {}: {}", room_id, peer.uid, member.id, joined));
        co_await deliver(peer.directory, member, text_message(joined), peer.counting(metrics::MessageKind::control));
    }
    co_return true;
}

boost::asio::awaitable<void> serve_idle(Peer peer, ws::Message msg) {
    if (msg.binary) throw protocol::ProtocolError(text::format("binary message from {!r} outside a session", peer.uid));

    // The steps are awaited outside any condition: g++ 12 has been seen to
    // corrupt this frame with a co_await inside an if's condition.
    switch (protocol::classify_idle(msg.data)) {
    case protocol::IdleCommand::session: {
        const bool served = co_await open_session(peer, msg.data);
        if (!served) peer.serve_again = std::move(msg);
        co_return;
    }
    case protocol::IdleCommand::room: {
        const bool served = co_await join_room(peer, msg.data);
        if (!served) peer.serve_again = std::move(msg);
        co_return;
    }
    case protocol::IdleCommand::unknown:
        console::print(text::format("Ignoring unknown message {!r} from {!r}", msg.data, peer.uid));
        co_return;
    }
}

// The message loop of one registered peer. Messages are served one by one
// as long as each is done without waiting (a relayed message, mostly); a step
// that has to wait runs as a task, and the loop goes on when it ends. With
// nothing to read the loop waits through recv_msg_ping, and then no task of
// this peer is suspended at all: an idle peer costs no coroutine frames.
class PeerLoop : public std::enable_shared_from_this<PeerLoop> {
public:
    PeerLoop(SignallingService& service, ws::ConnectionPtr ws, std::string uid, ws::HandlerDone done)
        : service_(service),
          ws_(std::move(ws)),
          uid_(std::move(uid)),
          done_(std::move(done)),
          registered_before_fence_(service_.directory().fences()) {}

    void start() {
        console::print(text::format("Registered peer {!r} at {!r}", uid_, raddr()));
        take_messages(std::nullopt);
    }

private:
    // The connection's own address, as long as the loop holds the connection.
    const ws::RemoteAddress& raddr() const noexcept { return ws_->remote_address(); }
    Peer peer() noexcept {
        return Peer{service_.directory(), service_.access, ws_, uid_, raddr(), serve_again_, service_.counters};
    }

    /// What one run of the loop (the messages taken without a wait) looks
    /// up once: the session partner its messages are relayed to, and this
    /// connection's message rate state with the time it is charged at.
    struct Run {
        std::optional<PeerRoute> partner;
        PeerAccess::Tracked* tracked = nullptr;
        signalling::MessageRate::clock::time_point now;
    };

    void take_messages(std::optional<ws::Message> msg) {
        try {
            // The run does not suspend: no other task changes the directory
            // or the access state meanwhile, so what held for its first
            // message holds for the rest.
            Run run;
            for (;;) {
                // A message already waiting is taken without a wait.
                if (!msg) msg = ws_->try_recv();
                if (!msg) {
                    wait_for_message();
                    return;
                }
                if (std::optional<boost::asio::awaitable<void>> step = serve(std::move(*msg), run)) {
                    run_step(std::move(*step));
                    return;
                }
                msg.reset();
            }
        } catch (...) {
            finish(std::current_exception());
        }
    }

    /// Serves one message; gives the rest of its step when that has to wait.
    /// The step refers to this loop's members, which outlive it.
    std::optional<boost::asio::awaitable<void>> serve(ws::Message msg, Run& run) {
        // A fence (perhaps from the forward of this run's previous message)
        // dropped this peer's registration and every route read before it:
        // nothing more of this peer goes anywhere. The fence is closing its
        // connection already.
        if (service_.directory().fences() != registered_before_fence_)
            throw ws::ConnectionClosed(protocol::CLOSE_TRY_AGAIN_LATER, std::string(protocol::TRY_AGAIN_LATER));
        if (!service_.access.message_rate.unlimited() && !within_rate(run)) return close_over_rate();
        std::optional<PeerRoute>& partner = run.partner;
        if (partner) return relay(*partner, std::move(msg));

        // The state is read anew for every message: being named as a callee
        // takes effect from the next one on. A record held by another
        // connection (this one was removed as a session partner) is not ours.
        const PeerRecord* self = service_.directory().find_own(uid_, ws_);
        if (!self) throw std::runtime_error(text::format("peer {!r} at {!r} is no longer registered", uid_, raddr()));

        if (!self->status) {
            service_.counting(metrics::MessageKind::control).received(msg.data.size());
            return serve_idle(peer(), std::move(msg));
        }
        if (*self->status == protocol::SESSION_STATUS) {
            partner = service_.directory().session_partner(uid_);
            if (!partner) throw std::logic_error(text::format("session of {!r} has no partner in a session", uid_));
            return relay(*partner, std::move(msg));
        }
        if (!self->status->empty()) {
            if (service_.counters) service_.counting(room_kind(msg)).received(msg.data.size());
            return serve_room(peer(), *self->status, std::move(msg));
        }
        throw std::runtime_error(text::format("Unknown peer status {!r}", *self->status));
    }

    std::optional<boost::asio::awaitable<void>> relay(const PeerRoute& partner, ws::Message msg) {
        const MessageCounting relay = service_.counting(metrics::MessageKind::relay);
        relay.received(msg.data.size());
        if (ws::ConnectionPtr waiting = relay_now(peer(), partner, msg))
            return deliver(std::move(waiting), std::move(msg), relay);
        return std::nullopt;
    }

    /// Takes a token of this connection's bucket for the message. The
    /// messages of one run were read in one burst: they are taken as
    /// arriving when the first of them is served.
    bool within_rate(Run& run) {
        if (!run.tracked) {
            run.tracked = service_.access.find(ws_.get());
            if (!run.tracked) return true;
            run.now = signalling::MessageRate::clock::now();
        }
        return service_.access.message_rate.admit(run.tracked->bucket, run.now);
    }

    /// A peer over its rate is closed; its loop then ends as for any close,
    /// and its removal runs as usual.
    boost::asio::awaitable<void> close_over_rate() {
        if (service_.access.refusals)
            service_.access.refusals->refuse(protocol::MESSAGE_RATE_EXCEEDED, raddr().host,
                                             text::RefusalLog::clock::now());
        co_await ws_->close(protocol::CLOSE_POLICY_VIOLATION, std::string(protocol::MESSAGE_RATE_EXCEEDED));
        throw ws::ConnectionClosed(protocol::CLOSE_POLICY_VIOLATION, std::string(protocol::MESSAGE_RATE_EXCEEDED));
    }

    void run_step(boost::asio::awaitable<void> step) {
        boost::asio::co_spawn(service_.executor, std::move(step), [self = shared_from_this()](std::exception_ptr e) {
            if (e)
                self->finish(e);
            else
                self->take_messages(std::exchange(self->serve_again_, std::nullopt));
        });
    }

    void wait_for_message() {
        service_.recv_msg_ping(ws_, raddr(), [self = shared_from_this()](std::exception_ptr e, ws::Message msg) {
            if (e)
                self->finish(e);
            else
                self->take_messages(std::move(msg));
        });
    }

    /// Ends the loop with ConnectionClosed (the ordinary end) or a failure.
    void finish(std::exception_ptr e) {
        boost::asio::post(service_.executor, [self = shared_from_this(), e] {
            self->service_.loop_ended(self->ws_, self->uid_, e, std::move(self->done_));
        });
    }

    SignallingService& service_;
    const ws::ConnectionPtr ws_;
    const std::string uid_;
    ws::HandlerDone done_;
    std::optional<ws::Message> serve_again_;       // see Peer::serve_again
    const std::uint64_t registered_before_fence_;  // the directory's fences() when the peer registered
};

}  // namespace

void SignallingService::connection_handler(ws::ConnectionPtr ws, std::string uid, ws::HandlerDone done) {
    // The handshake has registered the peer already (the id was reserved
    // before "HELLO" went out).
    std::make_shared<PeerLoop>(*this, std::move(ws), std::move(uid), std::move(done))->start();
}

}  // namespace signalling
