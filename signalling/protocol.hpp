#pragma once

// The signalling protocol's texts and recognition rules. Recognition works on
// the raw message text: keyword tests are case-sensitive prefix tests (leading
// whitespace makes them fail), and commands are cut with the whitespace split,
// whose last field keeps its inner and trailing whitespace.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace signalling::protocol {

// Keywords, as clients send them.
inline constexpr std::string_view HELLO = "HELLO";
inline constexpr std::string_view SESSION = "SESSION";
inline constexpr std::string_view ROOM = "ROOM";
inline constexpr std::string_view ROOM_PEER_MSG = "ROOM_PEER_MSG";
inline constexpr std::string_view ROOM_PEER_LIST = "ROOM_PEER_LIST";

/// The status of a peer in a session; therefore never a valid room id.
inline constexpr std::string_view SESSION_STATUS = "session";

// Server messages; {} is a plain form, {!r} a quoted representation.
inline constexpr std::string_view HELLO_REPLY = "HELLO";
inline constexpr std::string_view SESSION_OK = "SESSION_OK";
inline constexpr std::string_view ROOM_OK = "ROOM_OK {}";
inline constexpr std::string_view ROOM_PEER_JOINED = "ROOM_PEER_JOINED {}";
inline constexpr std::string_view ROOM_PEER_LEFT = "ROOM_PEER_LEFT {}";
inline constexpr std::string_view ROOM_PEER_MSG_DELIVERY = "ROOM_PEER_MSG {} {}";
inline constexpr std::string_view ROOM_PEER_LIST_REPLY = "ROOM_PEER_LIST {}";

// Error replies; the sender's state stays as it was.
inline constexpr std::string_view ERROR_PEER_NOT_FOUND = "ERROR peer {!r} not found";
inline constexpr std::string_view ERROR_PEER_BUSY = "ERROR peer {!r} busy";
inline constexpr std::string_view ERROR_INVALID_ROOM_ID = "ERROR invalid room id {!r}";
inline constexpr std::string_view ERROR_NOT_IN_ROOM = "ERROR peer {!r} is not in the room";
inline constexpr std::string_view ERROR_ALREADY_IN_ROOM = "ERROR invalid msg, already in room";
inline constexpr std::string_view ERROR_ROOM_NOT_ALLOWED = "ERROR room {!r} not allowed";
inline constexpr std::string_view ERROR_ROOM_FULL = "ERROR room {!r} is full";

// Handshake refusals: WebSocket protocol error with a reason.
inline constexpr std::uint16_t CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::string_view INVALID_PROTOCOL = "invalid protocol";
inline constexpr std::string_view INVALID_PEER_UID = "invalid peer uid";
inline constexpr std::uint16_t CLOSE_TRY_AGAIN_LATER = 1013;
inline constexpr std::string_view TRY_AGAIN_LATER = "try again later";

// Closes for a peer that breaks the server's access rules or limits.
inline constexpr std::uint16_t CLOSE_POLICY_VIOLATION = 1008;
inline constexpr std::string_view PEER_ID_NOT_ALLOWED = "peer id not allowed";
inline constexpr std::string_view MESSAGE_RATE_EXCEEDED = "message rate exceeded";
inline constexpr std::uint16_t CLOSE_REPLACED = 4000;
inline constexpr std::string_view REPLACED_BY_NEWER = "replaced by a newer connection";

/// A message that breaks the protocol (too few fields, binary outside a
/// session). It ends the peer's message loop; no reply is sent.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The two fields of a first message, cut once at whitespace. A binary first
/// message is cut at ASCII whitespace and never counts as a hello.
struct Hello {
    std::string_view keyword;
    std::string_view uid;
    bool binary = false;
    bool is_hello() const { return !binary && keyword == HELLO; }
};
std::optional<Hello> cut_hello(std::string_view message, bool binary);

/// A non-empty text without whitespace: what a peer id must be.
bool is_single_word(std::string_view id);

/// A room id: a single word that is not the session status.
bool is_valid_room_id(std::string_view room_id);

enum class IdleCommand { session, room, unknown };
/// SESSION prefix first, then ROOM prefix (so "ROOM_PEER_LIST" is a ROOM command).
IdleCommand classify_idle(std::string_view message);

enum class RoomCommand { peer_msg, peer_list, invalid };
/// ROOM_PEER_MSG prefix first, then equality with ROOM_PEER_LIST.
RoomCommand classify_in_room(std::string_view message);

/// The second of two fields (callee id or room id), trailing whitespace kept;
/// nullopt when the command has fewer than two fields.
std::optional<std::string_view> command_argument(std::string_view command);

struct PeerMsg {
    std::string_view target;
    std::string_view payload;  // inner and trailing whitespace kept
};
/// Cuts "ROOM_PEER_MSG target payload"; nullopt when fewer than three fields.
std::optional<PeerMsg> cut_room_peer_msg(std::string_view command);

}  // namespace signalling::protocol
