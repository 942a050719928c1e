/*
 * Recognises and cuts the protocol's client messages without copying: each function returns views
 * into the message it was given, so a result is only valid while that message text lives.
 */
#include "signalling/protocol.hpp"

#include "text/text_forms.hpp"

namespace signalling::protocol {

std::optional<Hello> cut_hello(std::string_view message, bool binary) {
    const auto fields = binary ? text::split_bytes(message, 1) : text::split(message, 1);
    if (fields.size() < 2) return std::nullopt;
    return Hello{fields[0], fields[1], binary};
}

bool is_single_word(std::string_view id) {
    const auto words = text::split(id);
    // Equal lengths mean the split dropped no whitespace at either end, so " a" or "a " fails as
    // surely as "a b"; an empty text gives no word and fails too.
    return words.size() == 1 && words[0].size() == id.size();
}

bool is_valid_room_id(std::string_view room_id) { return room_id != SESSION_STATUS && is_single_word(room_id); }

IdleCommand classify_idle(std::string_view message) {
    // Both tests are plain prefixes, so "SESSIONX" counts as a session request and "ROOMY" as a
    // room command.
    if (message.starts_with(SESSION)) return IdleCommand::session;
    if (message.starts_with(ROOM)) return IdleCommand::room;
    return IdleCommand::unknown;
}

RoomCommand classify_in_room(std::string_view message) {
    if (message.starts_with(ROOM_PEER_MSG)) return RoomCommand::peer_msg;
    if (message == ROOM_PEER_LIST) return RoomCommand::peer_list;
    return RoomCommand::invalid;
}

std::optional<std::string_view> command_argument(std::string_view command) {
    const auto fields = text::split(command, 1);
    if (fields.size() < 2) return std::nullopt;
    return fields[1];
}

std::optional<PeerMsg> cut_room_peer_msg(std::string_view command) {
    const auto fields = text::split(command, 2);
    if (fields.size() < 3) return std::nullopt;
    return PeerMsg{fields[1], fields[2]};
}

}  // namespace signalling::protocol
