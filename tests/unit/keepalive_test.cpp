// The keepalive receive: a ping per silent period, no message lost, and a
// time limit of at least one second.

#include "signalling_harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fake::ConnPtr;
using fake::Harness;
using fake::what;

struct Receive {
    std::optional<ws::Message> message;
    std::exception_ptr failure;
    bool done = false;
};

void start_receive(Harness& h, const ConnPtr& c, Receive& r) {
    h.signalling().recv_msg_ping(c, c->remote_address(), [&r](std::exception_ptr e, ws::Message message) {
        if (!e) r.message = std::move(message);
        r.failure = e;
        r.done = true;
    });
}

const std::string ping_line = "Sending keepalive ping to ('192.0.2.1', 40001) in recv";

struct LimitCase {
    long keepalive_timeout;
    std::chrono::steady_clock::duration limit;
};

class KeepaliveLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(KeepaliveLimit, PingsEverySilentPeriodUntilAMessageComes) {
    Harness h(GetParam().keepalive_timeout);
    auto c = h.connect();
    Receive r;
    start_receive(h, c, r);
    for (int i = 0; i < 3; ++i) c->push_timeout();
    h.settle();
    EXPECT_FALSE(r.done) << "still waiting after three silent periods";
    EXPECT_EQ(c->pings, 3);
    EXPECT_EQ(h.lines(), std::vector<std::string>(3, ping_line));

    c->push("late but not lost");
    h.settle();
    ASSERT_TRUE(r.done);
    EXPECT_EQ(what(r.failure), "");
    EXPECT_EQ(r.message->data, "late but not lost");
    EXPECT_EQ(c->limits, std::vector<std::chrono::steady_clock::duration>(4, GetParam().limit));
    EXPECT_FALSE(c->ended()) << "keepalive never closes";
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepaliveLimit,
                         testing::Values(LimitCase{30, 30s}, LimitCase{1, 1s}, LimitCase{0, 1s}, LimitCase{-5, 1s},
                                         LimitCase{LONG_MAX, std::chrono::hours(24 * 365 * 100)}));

TEST(Keepalive, GivesEveryKindOfMessageUnchanged) {
    const std::vector<ws::Message> messages{{"", false}, {std::string("\0\x80 x", 4), true}, {"a\nb ", false}};
    for (const auto& m : messages) {
        Harness h;
        auto c = h.connect();
        Receive r;
        start_receive(h, c, r);
        m.binary ? c->push_binary(m.data) : c->push(m.data);
        h.settle();
        ASSERT_TRUE(r.done);
        EXPECT_EQ(r.message->data, m.data);
        EXPECT_EQ(r.message->binary, m.binary);
        EXPECT_EQ(c->pings, 0);
    }
}

TEST(Keepalive, ClosedWhileWaitingFailsWithoutPing) {
    Harness h;
    auto c = h.connect();
    Receive r;
    start_receive(h, c, r);
    c->push_timeout();
    h.settle();
    c->hang_up();
    h.settle();
    ASSERT_TRUE(r.done);
    ASSERT_TRUE(r.failure);
    try {
        std::rethrow_exception(r.failure);
    } catch (const ws::ConnectionClosed&) {
    } catch (...) {
        ADD_FAILURE() << "not ConnectionClosed: " << what(r.failure);
    }
    EXPECT_EQ(c->pings, 1);
    EXPECT_EQ(h.lines(), std::vector<std::string>{ping_line});
}

}  // namespace
