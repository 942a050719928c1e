#pragma once

// The figures the server counts as it works: plain integers in plain structs,
// so that counting is one increment of a field the counting code already
// holds (no lock, no label look-up, no allocation). Read at scrape time by
// metrics::CountersCollector; nothing here depends on the exposition library,
// so every floor of the server may include it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace metrics {

using Count = std::uint64_t;

enum class Transport : std::uint8_t { plain, tls };
inline constexpr std::size_t transport_count = 2;

/// Why a connection was answered with a refusal instead of an upgrade.
enum class Refusal : std::uint8_t {
    not_websocket,  // a plain HTTP request for no route of ours
    forbidden,      // the client's address is not allowed
    draining,       // the server is shutting down
    over_limit,     // a connection limit was reached
};
inline constexpr std::size_t refusal_count = 4;

/// Where an opening handshake failed.
enum class HandshakeFailure : std::uint8_t { tls, http, timeout, hello_refused };
inline constexpr std::size_t handshake_failure_count = 4;

enum class MessageKind : std::uint8_t { relay, room_message, control };
inline constexpr std::size_t message_kind_count = 3;

enum class ReloadOutcome : std::uint8_t { loaded, failed };
inline constexpr std::size_t reload_outcome_count = 2;

/// One slot per standard close code 1000-1015, one for every other code.
inline constexpr std::size_t close_code_slots = 17;
inline constexpr std::size_t close_code_slot(std::uint16_t code) {
    return code >= 1000 && code <= 1015 ? code - 1000u : close_code_slots - 1;
}

/// A counter per value of an enumeration: `counts[Refusal::draining] += 1`.
template <typename Enum, std::size_t N>
struct CountsBy {
    std::array<Count, N> values{};
    Count& operator[](Enum e) { return values[static_cast<std::size_t>(e)]; }
    Count operator[](Enum e) const { return values[static_cast<std::size_t>(e)]; }
};

struct ConnectionCounters {
    /// Open now, by transport (up at accept, down at the end).
    std::array<std::int64_t, transport_count> open{};
    Count accepted = 0;
    CountsBy<Refusal, refusal_count> refused;
    CountsBy<HandshakeFailure, handshake_failure_count> handshakes_failed;
    /// Closes by code, indexed by close_code_slot().
    std::array<Count, close_code_slots> closes{};

    std::int64_t& open_on(Transport t) { return open[static_cast<std::size_t>(t)]; }
    void count_close(std::uint16_t code) { ++closes[close_code_slot(code)]; }
};

struct MessageCounters {
    CountsBy<MessageKind, message_kind_count> received;
    CountsBy<MessageKind, message_kind_count> sent;
    CountsBy<MessageKind, message_kind_count> received_bytes;
    CountsBy<MessageKind, message_kind_count> sent_bytes;
    /// Sends given up because the receiver had gone.
    Count sends_dropped = 0;
    /// Sends that had to wait behind a slow receiver's queue.
    Count sends_waited = 0;
    Count pings = 0;
};

/// Everything the server counts. One per process, owned by metrics::Metrics.
struct Counters {
    ConnectionCounters connections;
    MessageCounters messages;
    CountsBy<ReloadOutcome, reload_outcome_count> reloads;
};

/// What this node holds (its peers, their sessions and rooms), read at
/// scrape time rather than counted.
struct RegistrySizes {
    std::size_t peers = 0;
    std::size_t sessions = 0;
    std::size_t rooms = 0;  // non-empty rooms
    std::size_t room_members = 0;
};

}  // namespace metrics
