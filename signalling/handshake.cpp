#include "signalling/delivery.hpp"
#include "signalling/protocol.hpp"
#include "signalling/signalling_service.hpp"
#include "signalling/text_forms.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace signalling {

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

    // The test and the reservation are one step, taken before "HELLO" is
    // queued: a second connection presenting the same id is refused, so one
    // id always names one connection.
    std::string uid(hello->uid);
    if (!protocol::is_single_word(uid) || !registry.claim(uid, ws)) {
        co_await ws->close(protocol::CLOSE_PROTOCOL_ERROR, std::string(protocol::INVALID_PEER_UID));
        throw std::runtime_error(text::format("Invalid uid {!r} from {!r}", uid, raddr));
    }

    try {
        co_await ws->send(text_message(std::string(protocol::HELLO_REPLY)));
        control.sent(protocol::HELLO_REPLY.size());
    } catch (...) {
        registry.release_claim(uid, ws);
        throw;
    }
    // Nothing suspends from here to the first receive of the message loop.
    registry.register_peer(uid, ws);
    co_return uid;
}

}  // namespace signalling
