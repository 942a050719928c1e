// The handshake over fake connections: replies, close codes, error texts,
// and the reservation that keeps one id on one connection.

#include "signalling/protocol.hpp"
#include "signalling_harness.hpp"
#include "text/text_forms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using fake::Harness;
using fake::what;

constexpr const char* connected = "Connected to ('192.0.2.1', 40001)";

struct HelloCase {
    const char* name;
    std::string message;
    bool binary;
    // When set, the test returns early and close and error are not checked.
    std::optional<std::string> registered;                       // the id, when accepted
    std::optional<std::pair<std::uint16_t, std::string>> close;  // the refusal's close
    std::string error;                                           // the task's error text
};

class HelloTest : public testing::TestWithParam<HelloCase> {};

// Each case sends one first message, as text or binary, then settles the loop.
TEST_P(HelloTest, FirstMessage) {
    const HelloCase& c = GetParam();
    Harness h;
    auto conn = h.connect();
    h.start(conn);
    c.binary ? conn->push_binary(c.message) : conn->push(c.message);
    h.settle();

    // Accepted or refused, no reservation may outlive the handshake.
    EXPECT_TRUE(h.registry().claims().empty());
    if (c.registered) {
        EXPECT_EQ(conn->texts(), std::vector<std::string>{"HELLO"});
        ASSERT_EQ(h.registry().peers().size(), 1u);
        EXPECT_EQ(h.holder(*c.registered), conn);
        EXPECT_EQ(h.status(*c.registered), "idle");
        EXPECT_TRUE(h.task_running(conn));
        EXPECT_EQ(h.lines(),
                  (std::vector<std::string>{
                      connected, text::format("Registered peer {!r} at ('192.0.2.1', 40001)", *c.registered)}));
        return;
    }
    EXPECT_TRUE(conn->sent.empty());
    EXPECT_TRUE(h.registry().peers().empty());
    // For malformed cases close is empty: the task fails without sending a close frame.
    EXPECT_EQ(conn->close_frame, c.close);
    EXPECT_FALSE(h.task_running(conn));
    EXPECT_EQ(what(h.task_failure(conn)), c.error);
    EXPECT_EQ(h.lines(), std::vector<std::string>{connected}) << "no removal follows a failed handshake";
}

const std::string malformed = "malformed hello message from ('192.0.2.1', 40001)";
const std::pair<std::uint16_t, std::string> bad_protocol{1002, "invalid protocol"};
const std::pair<std::uint16_t, std::string> bad_uid{1002, "invalid peer uid"};

// The name becomes the test suffix. Leading blanks, quotes and non-ASCII bytes in the id are
// accepted. A trailing blank, a line feed or a second word makes the uid invalid. A wrong-case or
// longer keyword, or a binary frame, is an invalid protocol. A lone keyword or an empty message is
// malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, HelloTest,
    testing::Values(
        HelloCase{"plain", "HELLO alice", false, "alice", {}, {}},
        HelloCase{"leading_and_inner_blanks", " \tHELLO   alice", false, "alice", {}, {}},
        HelloCase{"quotes_and_non_ascii", "HELLO o'n\xc3\xa9il\\", false, "o'n\xc3\xa9il\\", {}, {}},
        HelloCase{"id_with_trailing_blank",
                  "HELLO alice ",
                  false,
                  {},
                  bad_uid,
                  "Invalid uid 'alice ' from ('192.0.2.1', 40001)"},
        HelloCase{"id_with_line_feed",
                  "HELLO alice\n",
                  false,
                  {},
                  bad_uid,
                  "Invalid uid 'alice\\n' from ('192.0.2.1', 40001)"},
        HelloCase{
            "two_words", "HELLO alice bob", false, {}, bad_uid, "Invalid uid 'alice bob' from ('192.0.2.1', 40001)"},
        HelloCase{
            "lower_case_keyword", "hello alice", false, {}, bad_protocol, "Invalid hello from ('192.0.2.1', 40001)"},
        HelloCase{"longer_keyword", "HELLOX alice", false, {}, bad_protocol, "Invalid hello from ('192.0.2.1', 40001)"},
        HelloCase{
            "binary_two_fields", "HELLO alice", true, {}, bad_protocol, "Invalid hello from ('192.0.2.1', 40001)"},
        HelloCase{"keyword_alone", "HELLO", false, {}, {}, malformed},
        HelloCase{"keyword_and_blanks", "HELLO   ", false, {}, {}, malformed},
        HelloCase{"empty", "", false, {}, {}, malformed},
        HelloCase{"binary_one_field", "HELLO", true, {}, {}, malformed}),
    [](const auto& info) { return info.param.name; });

// When the client leaves before saying hello, the task ends with no server close and no log line
// beyond the connection.
TEST(Handshake, ClientGoneBeforeHello) {
    Harness h;
    auto conn = h.connect();
    h.start(conn);
    h.settle();
    conn->hang_up();
    h.settle();
    EXPECT_FALSE(h.task_running(conn));
    EXPECT_EQ(conn->closes, 0);
    EXPECT_TRUE(h.registry().peers().empty());
    EXPECT_EQ(h.lines(), std::vector<std::string>{connected});
}

// A second connection asking for a registered id is refused with bad_uid, and the first holder
// stays connected.
TEST(Handshake, RegisteredIdIsRefusedAndNeverReplaced) {
    Harness h;
    auto first = h.peer("alice");
    auto second = h.connect();
    h.start(second);
    second->push("HELLO alice");
    h.settle();

    EXPECT_EQ(second->close_frame, bad_uid);
    EXPECT_EQ(what(h.task_failure(second)), "Invalid uid 'alice' from ('192.0.2.2', 40002)");
    EXPECT_EQ(h.holder("alice"), first);
    EXPECT_FALSE(first->ended());

    // Once alice is gone, the id is free again.
    first->hang_up();
    // After the first holder's hang-up has been processed, a new peer can take alice.
    h.settle();
    auto third = h.peer("alice");
    EXPECT_EQ(h.holder("alice"), third);
}

// Holding the reply keeps alice reserved but not yet registered (find fails). A second claim in
// that window is refused as well.
TEST(Handshake, IdBeingRegisteredIsRefused) {
    Harness h;
    auto first = h.connect();
    h.start(first);
    first->hold_next_send();  // "HELLO" queued, not yet written
    first->push("HELLO alice");
    h.settle();
    ASSERT_EQ(first->texts(), std::vector<std::string>{"HELLO"});
    EXPECT_FALSE(h.registry().find("alice"));

    auto second = h.connect();
    h.start(second);
    second->push("HELLO alice");
    h.settle();
    EXPECT_EQ(second->close_frame, bad_uid);

    // Releasing the held reply completes registration and clears the reservation.
    first->release();
    h.settle();
    EXPECT_EQ(h.holder("alice"), first);
    EXPECT_TRUE(h.registry().claims().empty());
    EXPECT_TRUE(h.task_running(first));
}

// The hang-up makes the held HELLO send fail with ConnectionClosed. The reservation must be
// dropped with nothing registered or logged, so alice can be taken later.
TEST(Handshake, FailedHelloSendReleasesTheId) {
    Harness h;
    auto first = h.connect();
    h.start(first);
    first->hold_next_send();
    first->push("HELLO alice");
    h.settle();
    first->hang_up();
    h.settle();

    EXPECT_FALSE(h.task_running(first));
    EXPECT_TRUE(h.registry().claims().empty());
    EXPECT_TRUE(h.registry().peers().empty());
    EXPECT_EQ(h.lines(), std::vector<std::string>{connected}) << "never registered, never removed";

    auto second = h.peer("alice");
    EXPECT_EQ(h.holder("alice"), second);
}

}  // namespace
