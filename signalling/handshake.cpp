#include "signalling/address_text.hpp"
#include "signalling/delivery.hpp"
#include "signalling/directory.hpp"
#include "signalling/protocol.hpp"
#include "signalling/signalling_service.hpp"
#include "text/text_forms.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace signalling {

namespace {

constexpr int max_reclaim_rounds = 8;

}  // namespace

boost::asio::awaitable<std::string> SignallingService::hello_peer(ws::ConnectionPtr ws) {
    const ws::RemoteAddress& raddr = ws->remote_address();
    const ws::Message first = co_await ws->recv();
    const MessageCounting control = counting(metrics::MessageKind::control);
    control.received(first.data.size());

    const auto hello = protocol::cut_hello(first.data, first.binary);
    if (!hello) throw protocol::ProtocolError(text::format("malformed hello message from {!r}", raddr));

    if (!hello->is_hello()) {
        co_await ws->close(protocol::CLOSE_PROTOCOL_ERROR, std::string(protocol::INVALID_PROTOCOL));
        throw std::runtime_error(text::format("Invalid hello from {!r}", raddr));
    }

    // A token names the one id its holder may register.
    if (const PeerGrant* grant = access.grant_of(ws.get()); grant && hello->uid != grant->subject) {
        co_await ws->close(protocol::CLOSE_POLICY_VIOLATION, std::string(protocol::PEER_ID_NOT_ALLOWED));
        throw std::runtime_error(text::format("peer id {!r} not allowed for {!r}", hello->uid, raddr));
    }

    // The test and the reservation are one step, taken before "HELLO" is
    // queued: a second connection presenting the same id is refused, so one
    // id always names one connection.
    std::string uid(hello->uid);
    Directory& dir = directory();
    bool claimed = false;
    bool unavailable = false;
    // With a token the peer has proven who it is: the connection holding its
    // id (mostly one whose network dropped) gives way. Racing reconnects
    // each replace the one before; the rounds are bounded all the same.
    const bool may_reclaim = access.grant_of(ws.get()) != nullptr;
    if (protocol::is_single_word(uid)) {
        try {
            claimed = co_await dir.claim(uid, ws);
            for (int round = 0; !claimed && may_reclaim && round < max_reclaim_rounds; ++round) {
                ws::ConnectionPtr old = dir.holder_here(uid);
                if (!old || old == ws) break;
                co_await replace_holder(uid, std::move(old));
                claimed = co_await dir.claim(uid, ws);
            }
        } catch (const DirectoryUnavailable&) {
            unavailable = true;  // a cluster node without its store: nothing was claimed
        }
    }
    if (unavailable) {
        co_await ws->close(protocol::CLOSE_TRY_AGAIN_LATER, std::string(protocol::TRY_AGAIN_LATER));
        throw std::runtime_error(text::format("Refused {!r} from {!r}: not serving registrations now", uid, raddr));
    }
    if (!claimed) {
        co_await ws->close(protocol::CLOSE_PROTOCOL_ERROR, std::string(protocol::INVALID_PEER_UID));
        throw std::runtime_error(text::format("Invalid uid {!r} from {!r}", uid, raddr));
    }

    // A connection that ended while its claim was in flight fails here, and
    // the reservation it was granted is given back.
    std::exception_ptr failed;
    try {
        co_await ws->send(text_message(std::string(protocol::HELLO_REPLY)));
        control.sent(protocol::HELLO_REPLY.size());
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        co_await dir.release_claim(uid, ws);
        std::rethrow_exception(failed);
    }

    // Messages that arrive meanwhile wait in the connection's queue for the
    // message loop. A connection that ends meanwhile is registered all the
    // same; its loop then ends at once and its removal undoes it.
    const bool registered = co_await dir.register_peer(uid, ws);
    if (!registered)
        throw std::runtime_error(text::format("peer {!r} at {!r} lost its reservation before registering", uid, raddr));
    co_return uid;
}

}  // namespace signalling
