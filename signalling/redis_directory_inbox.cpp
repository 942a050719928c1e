// The inbox of a cluster node: the events the scripts publish (see the top of
// redis/scripts/common.lua), the marks of its own steps and the messages
// other nodes forward to its peers, all in the order Redis sent them.

#include "signalling/cluster_forwarding.hpp"
#include "signalling/delivery.hpp"
#include "signalling/protocol.hpp"
#include "signalling/redis_directory.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"
#include "text/words.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>
#include <vector>

namespace signalling {

namespace {

long long number(std::string_view text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

}  // namespace

void RedisDirectory::inbox_message(std::string_view payload) {
    // Called from within the subscriber's read: must not throw.
    try {
        if (held_ || !waiting_.empty()) {
            waiting_.emplace_back(payload);
            return;
        }
        handle(payload);
    } catch (const std::exception& e) {
        console::print(text::format("Cluster inbox message dropped: {}", e.what()));
    }
}

void RedisDirectory::drain_held() {
    held_ = false;
    while (!held_ && !waiting_.empty()) {
        const std::string payload = std::move(waiting_.front());
        waiting_.pop_front();
        try {
            handle(payload);
        } catch (const std::exception& e) {
            console::print(text::format("Cluster inbox message dropped: {}", e.what()));
        }
    }
}

void RedisDirectory::handle(std::string_view payload) {
    if (forwarding::is_batch(payload)) {
        on_forwarded_batch(payload);
        return;
    }
    std::string_view rest = payload;
    const std::string_view kind = text::cut_word(rest);
    if (kind == "MARK") {
        const auto it = steps_.find(static_cast<std::uint64_t>(number(rest)));
        if (it == steps_.end()) return;  // its step failed or was given up
        // The inbox waits until the step has applied its answer.
        held_ = true;
        it->second->marked = true;
        it->second->wake.cancel();
    } else if (kind == "JOINED") {
        const std::string_view room = text::cut_word(rest);
        const long long seq = number(text::cut_word(rest));
        const std::string_view id = text::cut_word(rest);
        on_joined(room, seq, id, rest);
    } else if (kind == "LEFT") {
        const std::string_view room = text::cut_word(rest);
        const long long seq = number(text::cut_word(rest));
        on_left(room, seq, rest);
    } else if (kind == "SESSION") {
        const std::string_view id = text::cut_word(rest);
        const std::string_view partner = text::cut_word(rest);
        on_session(id, partner, rest);
    } else if (kind == "PARTNER_GONE") {
        const std::string_view id = text::cut_word(rest);
        on_partner_gone(id, rest);
    }
}

void RedisDirectory::on_forwarded_batch(std::string_view payload) {
    // Split first: the WebSocket layer hears of the whole batch before the
    // first send, and batches the sends as it does those of a burst of reads.
    std::vector<forwarding::Forwarded> messages = forwarding::split_batch(payload);
    ws::count_arrivals(messages.size());
    for (forwarding::Forwarded& forwarded : messages) {
        // Only to the registration the sender saw: a session partner still
        // paired with the sender, a member still in the room.
        const auto it = peers_.find(forwarded.id);
        if (it == peers_.end()) continue;
        const LocalPeer& peer = it->second;
        if (forwarded.kind == 'S') {
            if (peer.record.status != protocol::SESSION_STATUS || peer.partner != forwarded.check) continue;
        } else if (peer.record.status != forwarded.check) {
            continue;
        }
        send_here(peer.record.ws, std::move(forwarded.message));
    }
}

void RedisDirectory::on_joined(std::string_view room_id, long long seq, std::string_view id, std::string_view owner) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end() || seq <= it->second.seq) return;
    Room& room = it->second;
    room.seq = seq;
    room.members.push_back(RoomMember{std::string(id), std::string(owner), forwarding::route(owner, 'R', room_id)});
}

void RedisDirectory::on_left(std::string_view room_id, long long seq, std::string_view id) {
    const auto it = rooms_.find(room_id);
    if (it == rooms_.end() || seq <= it->second.seq) return;
    Room& room = it->second;
    room.seq = seq;
    const auto gone =
        std::find_if(room.members.begin(), room.members.end(), [&](const RoomMember& m) { return m.id == id; });
    if (gone == room.members.end()) return;
    // A member of this node left through this node, which told the others
    // here already; anyone else's departure (a leave on its node, or its node
    // reaped) is told here to this node's members.
    const bool told_already = gone->owner == owner_;
    room.members.erase(gone);
    if (!told_already) {
        const std::string left = text::format(protocol::ROOM_PEER_LEFT, id);
        for (const RoomMember& m : room.members) {
            if (m.owner != owner_) continue;
            const auto peer = peers_.find(m.id);
            if (peer == peers_.end() || peer->second.record.status != room_id) continue;
            console::print(text::format("room {}: {} -> {}: {}", room_id, id, m.id, left));
            send_here(peer->second.record.ws, ws::Message{left, false});
        }
    }
    forget_room_if_unused(room_id);
}

void RedisDirectory::on_session(std::string_view id, std::string_view partner, std::string_view owner) {
    const auto it = peers_.find(id);
    if (it == peers_.end() || it->second.record.status) return;  // being removed: its release tells the partner
    LocalPeer& peer = it->second;
    peer.record.status = std::string(protocol::SESSION_STATUS);
    peer.partner = partner;
    peer.partner_here = owner == owner_;
    peer.partner_route = forwarding::route(owner, 'S', id);
}

void RedisDirectory::on_partner_gone(std::string_view id, std::string_view partner) {
    const auto it = peers_.find(id);
    if (it == peers_.end() || it->second.record.status != protocol::SESSION_STATUS || it->second.partner != partner)
        return;
    // Its record went with its partner's removal, as on a single node.
    ws::ConnectionPtr connection = it->second.record.ws;
    peers_.erase(it);
    console::print(text::format("Closing connection to {}", id));
    close_here(std::move(connection));
}

void RedisDirectory::send_here(const ws::ConnectionPtr& to, ws::Message message) {
    // Sends behind a slow peer start from the loop's queue: while one waits
    // to start, later ones queue behind it, so each sender's order holds.
    if (sends_starting_ == 0 && to->try_send(message)) return;
    ++sends_starting_;
    boost::asio::co_spawn(
        executor_,
        [](RedisDirectory& self, ws::ConnectionPtr to, ws::Message message) -> boost::asio::awaitable<void> {
            --self.sends_starting_;
            co_await deliver(std::move(to), std::move(message));
        }(*this, to, std::move(message)),
        boost::asio::detached);
}

void RedisDirectory::close_here(ws::ConnectionPtr connection, std::uint16_t code, std::string reason) {
    boost::asio::co_spawn(
        executor_,
        [](ws::ConnectionPtr connection, std::uint16_t code, std::string reason) -> boost::asio::awaitable<void> {
            try {
                co_await connection->close(code, std::move(reason));
            } catch (const ws::ConnectionClosed&) {}
        }(std::move(connection), code, std::move(reason)),
        boost::asio::detached);
}

}  // namespace signalling
