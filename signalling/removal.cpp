#include "signalling/address_text.hpp"
#include "signalling/delivery.hpp"
#include "signalling/directory.hpp"
#include "signalling/protocol.hpp"
#include "signalling/signalling_service.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>

namespace signalling {

boost::asio::awaitable<void> SignallingService::cleanup_session(std::string uid, ws::ConnectionPtr ws) {
    const auto torn = co_await directory().end_session(uid, ws);
    if (!torn) co_return;
    console::print(text::format("Cleaned up {} session", uid));
    if (!torn->reverse_dropped) co_return;  // a session with oneself
    console::print(text::format("Also cleaned up {} session", torn->other_id));
    if (!torn->closed_partner) co_return;
    console::print(text::format("Closing connection to {}", torn->other_id));
    co_await close_quietly(torn->closed_partner);
}

boost::asio::awaitable<void> SignallingService::cleanup_room(std::string uid, std::string room_id,
                                                             ws::ConnectionPtr ws) {
    // Leaving comes before the first send, so no task sees this peer as a
    // member while the others are told.
    Directory& dir = directory();
    const auto remaining = co_await dir.leave_room(uid, ws, room_id);
    if (!remaining) co_return;
    const std::string left = text::format(protocol::ROOM_PEER_LEFT, uid);
    for (const Member& member : *remaining) {
        // The set may change during the sends; one that left meanwhile is skipped.
        if (!dir.is_member(room_id, member)) continue;
        console::print(text::format("room {}: {} -> {}: {}", room_id, uid, member.id, left));
        co_await deliver(dir, member, text_message(left), counting(metrics::MessageKind::control));
    }
}

boost::asio::awaitable<void> SignallingService::remove_peer(std::string uid, ws::ConnectionPtr ws) {
    // Whatever fails on the way, the deletion is asked for, the connection
    // closed and the departure written; the first unexpected failure is
    // raised after.
    std::exception_ptr failure;
    const auto note = [&failure] {
        if (!failure) failure = std::current_exception();
    };
    Directory& dir = directory();
    std::optional<ws::RemoteAddress> departed;  // the address, once the registration is deleted
    // One round with the in-memory directory. With a directory whose steps
    // suspend, another peer may pair with this one while it is being
    // removed: the deletion then refuses, and that session goes first.
    for (;;) {
        try {
            co_await cleanup_session(uid, ws);
        } catch (...) {
            note();
        }

        // Only this connection's own registration is removed: after its record
        // went with a session partner, a new connection may hold the id.
        const PeerRecord* self = dir.find_own(uid, ws);
        if (!self) break;
        const ws::RemoteAddress raddr = self->raddr;
        const std::optional<std::string> status = self->status;

        if (status && !status->empty() && *status != protocol::SESSION_STATUS) {
            try {
                co_await cleanup_room(uid, *status, ws);
            } catch (...) {
                note();
            }
        }

        // A deletion that fails is the directory's to finish (a shared one
        // reaps what its node no longer holds): after a failure the removal
        // goes on and never goes round again.
        bool deleted = true;
        try {
            deleted = co_await dir.unregister(uid, ws);
        } catch (...) {
            note();
        }
        if (deleted || failure) {
            departed = raddr;
            break;
        }
    }
    if (!departed) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }

    try {
        co_await close_quietly(ws);
    } catch (...) {
        note();
    }
    console::print(text::format("Disconnected from peer {!r} at {!r}", uid, *departed));
    if (failure) std::rethrow_exception(failure);
}

}  // namespace signalling
