#include "signalling/address_text.hpp"
#include "signalling/directory.hpp"
#include "signalling/protocol.hpp"
#include "signalling/signalling_service.hpp"
#include "text/console.hpp"
#include "text/text_forms.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <string>
#include <utility>

namespace signalling {

namespace {

boost::asio::awaitable<void> close_replaced(ws::ConnectionPtr old) {
    try {
        co_await old->close(protocol::CLOSE_REPLACED, std::string(protocol::REPLACED_BY_NEWER));
    } catch (const ws::ConnectionClosed&) {}
}

}  // namespace

boost::asio::awaitable<void> SignallingService::replace_holder(std::string uid, ws::ConnectionPtr old) {
    Directory& dir = directory();
    // The removal of a leaving peer, step by step: its session partner is
    // closed and its room told before the id is free, so a room sees the old
    // membership leave before the new one can join.
    co_await cleanup_session(uid, old);
    std::optional<ws::RemoteAddress> departed;
    if (const PeerRecord* self = dir.find_own(uid, old)) {
        const ws::RemoteAddress raddr = self->raddr;
        const std::optional<std::string> status = self->status;
        if (status && !status->empty() && *status != protocol::SESSION_STATUS) co_await cleanup_room(uid, *status, old);
        // Awaited outside the condition: g++ 12 mishandles a co_await in one.
        const bool deleted = co_await dir.unregister(uid, old);
        if (deleted) departed = raddr;
    } else {
        // Still in its handshake: its registration will fail.
        co_await dir.release_claim(uid, old);
    }
    // Queued, not awaited: a silent old peer would hold the new one up. The
    // old connection's own loop then ends and finds nothing left to remove.
    boost::asio::co_spawn(executor, close_replaced(old), boost::asio::detached);
    if (departed) console::print(text::format("Disconnected from peer {!r} at {!r}", uid, *departed));
}

}  // namespace signalling
