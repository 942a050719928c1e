// Recognition rules of the signalling protocol: prefix tests on the raw text,
// cut limits, and the last field keeping its inner and trailing whitespace.

#include "signalling/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

namespace protocol = signalling::protocol;
using protocol::IdleCommand;
using protocol::RoomCommand;

TEST(ProtocolRecognition, IdleCommands) {
    const struct {
        std::string_view message;
        IdleCommand expected;
    } cases[] = {
        {"SESSION bob", IdleCommand::session},
        {"SESSIONbob bob", IdleCommand::session},  // prefix test; the first field is ignored
        {"SESSION_OK", IdleCommand::session},
        {"SESSION", IdleCommand::session},
        {"ROOM r", IdleCommand::room},
        {"ROOM_OK", IdleCommand::room},
        {"ROOM_PEER_LIST", IdleCommand::room},
        {"ROOM_PEER_MSG r2", IdleCommand::room},
        {" SESSION bob", IdleCommand::unknown},  // leading whitespace fails the prefix test
        {"\tROOM r", IdleCommand::unknown},
        {"session bob", IdleCommand::unknown},
        {"Room r", IdleCommand::unknown},
        {"SESSIO", IdleCommand::unknown},
        {"", IdleCommand::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::classify_idle(c.message), c.expected) << '"' << c.message << '"';
}

TEST(ProtocolRecognition, RoomCommands) {
    const struct {
        std::string_view message;
        RoomCommand expected;
    } cases[] = {
        {"ROOM_PEER_MSG bob hi", RoomCommand::peer_msg}, {"ROOM_PEER_MSGX bob hi", RoomCommand::peer_msg},
        {"ROOM_PEER_MSG", RoomCommand::peer_msg},  // malformed, found by the cut
        {"ROOM_PEER_LIST", RoomCommand::peer_list},      {"ROOM_PEER_LIST ", RoomCommand::invalid},
        {" ROOM_PEER_LIST", RoomCommand::invalid},       {"ROOM_PEER_LISTS", RoomCommand::invalid},
        {" ROOM_PEER_MSG bob hi", RoomCommand::invalid}, {"ROOM r", RoomCommand::invalid},
        {"SESSION bob", RoomCommand::invalid},           {"", RoomCommand::invalid},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::classify_in_room(c.message), c.expected) << '"' << c.message << '"';
}

TEST(ProtocolRecognition, CommandArgumentKeepsTrailingWhitespace) {
    const struct {
        std::string_view command;
        std::optional<std::string_view> argument;
    } cases[] = {
        {"SESSION bob", "bob"},        {"SESSION  bob  ", "bob  "},  {"SESSION\tbob\n", "bob\n"},
        {"ROOM a b", "a b"},           {"ROOM\u3000r", "r"},  // ideographic space separates
        {"ROOM\u200br", std::nullopt},                        // zero width space does not
        {"SESSION", std::nullopt},     {"SESSION   ", std::nullopt}, {"ROOM_PEER_LIST", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(protocol::command_argument(c.command), c.argument) << '"' << c.command << '"';
}

TEST(ProtocolRecognition, RoomPeerMsgCut) {
    const struct {
        std::string_view command;
        bool ok;
        std::string_view target, payload;
    } cases[] = {
        {"ROOM_PEER_MSG bob hello", true, "bob", "hello"},
        {"ROOM_PEER_MSG bob hello  world  ", true, "bob", "hello  world  "},
        {"ROOM_PEER_MSG  bob \t  two\nlines ", true, "bob", "two\nlines "},
        {"ROOM_PEER_MSGx bob hi", true, "bob", "hi"},
        {"ROOM_PEER_MSG bob", false, {}, {}},
        {"ROOM_PEER_MSG bob   ", false, {}, {}},
        {"ROOM_PEER_MSG", false, {}, {}},
    };
    for (const auto& c : cases) {
        const auto cut = protocol::cut_room_peer_msg(c.command);
        ASSERT_EQ(cut.has_value(), c.ok) << '"' << c.command << '"';
        if (!cut) continue;
        EXPECT_EQ(cut->target, c.target);
        EXPECT_EQ(cut->payload, c.payload);
    }
}

TEST(ProtocolRecognition, HelloCut) {
    const struct {
        std::string_view message;
        bool binary;
        bool cut;
        bool hello;
        std::string_view uid;
    } cases[] = {
        {"HELLO alice", false, true, true, "alice"},
        {"  \tHELLO   alice", false, true, true, "alice"},
        {"HELLO alice ", false, true, true, "alice "},
        {"HELLO alice bob", false, true, true, "alice bob"},
        {"HELLO\u00a0alice", false, true, true, "alice"},
        {"hello alice", false, true, false, "alice"},
        {"HELLOX alice", false, true, false, "alice"},
        {"HELLO", false, false, false, {}},
        {"HELLO   ", false, false, false, {}},
        {"", false, false, false, {}},
        {"HELLO alice", true, true, false, "alice"},
        {"HELLO\xa0"
         "alice",
         true,
         false,
         false,
         {}},  // bytes split at ASCII whitespace only
        {"HELLO", true, false, false, {}},
    };
    for (const auto& c : cases) {
        const auto hello = protocol::cut_hello(c.message, c.binary);
        ASSERT_EQ(hello.has_value(), c.cut) << '"' << c.message << '"';
        if (!hello) continue;
        EXPECT_EQ(hello->is_hello(), c.hello) << '"' << c.message << '"';
        EXPECT_EQ(hello->uid, c.uid);
    }
}

TEST(ProtocolRecognition, PeerAndRoomIds) {
    const struct {
        std::string_view id;
        bool peer_id, room_id;
    } cases[] = {
        {"alice", true, true},    {"o'neil\\\"x", true, true}, {"\u00e9l\u00e8ve", true, true},
        {"a\u200bb", true, true}, {"session", true, false},    {"SESSION", true, true},
        {"Session", true, true},  {"", false, false},          {"alice ", false, false},
        {"a b", false, false},    {"a\nb", false, false},      {"a\u3000b", false, false},
        {"a\x1f", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(protocol::is_single_word(c.id), c.peer_id) << '"' << c.id << '"';
        EXPECT_EQ(protocol::is_valid_room_id(c.id), c.room_id) << '"' << c.id << '"';
    }
}

}  // namespace
