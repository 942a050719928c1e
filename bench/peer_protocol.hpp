#pragma once

// The two signalling protocols the generator speaks: ours (also spoken by the
// Node.js relay) and the PeerJS server's JSON protocol. Workloads are written
// once against this interface.

#include "bench/ws_client.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bench {

enum class ProtocolKind { signalling, peerjs };

class PeerProtocol {
public:
    explicit PeerProtocol(ProtocolKind kind) : kind_(kind) {}

    ProtocolKind kind() const noexcept { return kind_; }

    /// Request target of the WebSocket upgrade for peer `id`.
    std::string target(std::string_view id) const;

    /// Completes once the server has confirmed the registration of `id`.
    awaitable<void> register_peer(WsClient& client, std::string_view id) const;

    /// Makes what `caller` sends next reach `callee` (PeerJS needs no set-up).
    awaitable<void> open_session(WsClient& caller, std::string_view callee) const;

    /// Queues one message carrying `body` to peer `to`.
    void queue_message(WsClient& client, std::string_view to, std::string_view body);

    /// Bytes a message adds around its body on the way from client to server.
    std::size_t envelope_size(std::string_view to) const;

    /// The body inside a message as delivered by the server.
    std::optional<std::string_view> body_of(std::string_view delivered) const;

private:
    ProtocolKind kind_;
    std::string scratch_;
};

/// A message body: sequence number and send time, then padding to `size`.
inline constexpr std::size_t body_stamp_size = 32;

struct BodyStamp {
    std::uint64_t seq;
    std::uint64_t sent_ns;
};

void write_body(std::string& out, BodyStamp stamp, std::size_t size);
std::optional<BodyStamp> read_body(std::string_view body);

}  // namespace bench
