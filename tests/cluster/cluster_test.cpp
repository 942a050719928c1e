// Cluster mode through the real binary: a redis-server and several nodes on
// loopback, with the peers of each story on different nodes. The stories are
// those of a single node; what is new is where each peer is, what happens
// when a node dies, and what a node does while Redis is away. Each runs with
// Redis open and as the least-privileged user; the relays also with a
// password, over TLS, and over TLS with a client certificate.

#include "cluster/cluster_fixture.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <array>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace cluster_test;

// Every story, with Redis open and with a user that holds exactly the
// documented least-privilege rule.
class Cluster : public ClusterBase, public testing::WithParamInterface<RedisMode> {
protected:
    Cluster() : ClusterBase(GetParam()) {}
};

// Relays across nodes, under every way of reaching Redis.
class ClusterRelay : public ClusterBase, public testing::WithParamInterface<RedisMode> {
protected:
    ClusterRelay() : ClusterBase(GetParam()) {}
};

/// The value of an unlabelled sample in a metrics exposition; none when absent.
std::optional<double> sample_of(const std::string& exposition, const std::string& name) {
    const std::string prefix = "\n" + name + " ";
    const std::size_t at = exposition.find(prefix);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(exposition.c_str() + at + prefix.size(), nullptr);
}

TEST_P(Cluster, AnIdIsHeldByOneConnectionAcrossNodes) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto second = connect_to(b);
    second->send_text("HELLO alice");
    const CloseInfo refused = second->wait_closed();
    EXPECT_EQ(refused.code, 1002);
    EXPECT_EQ(refused.reason, "invalid peer uid");

    // Freed by its removal on its node, the id is anyone's again.
    alice->close();
    auto again = register_within(b, "alice", 5s);
}

TEST_P(Cluster, ManyClaimingOneIdOnDifferentNodesAtOnceOneWins) {
    std::vector<ServerProcess*> servers = {&node("a"), &node("b"), &node("c")};
    std::vector<Client> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(connect_to(*servers[i % servers.size()]));
    for (auto& client : clients) client->send_text("HELLO contested");
    int won = 0;
    for (auto& client : clients) {
        try {
            if (client->recv_text() == "HELLO") ++won;
        } catch (const ConnectionEnded& ended) {
            EXPECT_EQ(ended.info().code, 1002);
        }
    }
    EXPECT_EQ(won, 1);
}

TEST_P(ClusterRelay, ASessionAcrossNodesRelaysTextAndBinaryInOrderBothWays) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto bob = register_peer(b, "bob");
    answered(*alice, "SESSION bob", "SESSION_OK");

    struct Frame {
        std::string data;
        bool binary;
    };
    std::vector<Frame> frames;
    for (int i = 0; i < 50; ++i) frames.push_back({std::string("frame ") + std::to_string(i), false});
    frames.push_back({std::string("\0\xff binary\n", 10), true});
    frames.push_back({"  spaces  and\ttabs ", false});

    for (auto [from, to] : {std::pair{alice.get(), bob.get()}, std::pair{bob.get(), alice.get()}}) {
        for (const Frame& f : frames) f.binary ? from->send_binary(f.data) : from->send_text(f.data);
        for (const Frame& f : frames) {
            const auto got = to->recv();
            ASSERT_TRUE(got) << "no message for " << f.data;
            EXPECT_EQ(got->data, f.data);
            EXPECT_EQ(got->binary, f.binary);
        }
    }
    EXPECT_TRUE(a.wait_for_stdout_line("alice -> bob: frame 0"));
    EXPECT_TRUE(b.wait_for_stdout_line("bob -> alice: frame 0"));

    // alice goes: bob is closed by his node, and both ids are free.
    alice->close();
    bob->wait_closed();
    EXPECT_TRUE(b.wait_for_stdout_line("Closing connection to bob"));
    auto new_bob = register_within(a, "bob", 5s);
    auto new_alice = register_within(b, "alice", 5s);
}

TEST_P(Cluster, WhatAPeerSentBeforeItLeftArrivesOnAnotherNodeBeforeItsDeparture) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    constexpr int sent = 300;

    // A session: every message, then the partner's close.
    auto alice = register_peer(a, "alice");
    auto bob = register_peer(b, "bob");
    answered(*alice, "SESSION bob", "SESSION_OK");
    for (int i = 0; i < sent; ++i) alice->send_text("s" + std::to_string(i));
    alice->close();
    for (int i = 0; i < sent; ++i) ASSERT_EQ(bob->recv_text(), "s" + std::to_string(i));
    bob->wait_closed();

    // A room: every message, then the notice of the sender's departure.
    auto carol = register_peer(a, "carol");
    auto dave = register_peer(b, "dave");
    answered(*carol, "ROOM r", "ROOM_OK ");
    answered(*dave, "ROOM r", "ROOM_OK carol");
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_JOINED dave");
    for (int i = 0; i < sent; ++i) carol->send_text("ROOM_PEER_MSG dave r" + std::to_string(i));
    carol->close();
    for (int i = 0; i < sent; ++i) ASSERT_EQ(dave->recv_text(), "ROOM_PEER_MSG carol r" + std::to_string(i));
    EXPECT_EQ(dave->recv_text(), "ROOM_PEER_LEFT carol");
}

TEST_P(ClusterRelay, ARoomAcrossNodesTellsEveryMemberOnce) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto bob = register_peer(b, "bob");
    auto carol = register_peer(a, "carol");
    auto dave = register_peer(b, "dave");

    answered(*alice, "ROOM r", "ROOM_OK ");
    answered(*bob, "ROOM r", "ROOM_OK alice");
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_JOINED bob");
    answered(*carol, "ROOM r", "ROOM_OK alice bob");
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_JOINED carol");
    EXPECT_EQ(bob->recv_text(), "ROOM_PEER_JOINED carol");

    struct Case {
        WsClient* from;
        std::string sent;
        WsClient* to;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {bob.get(), "ROOM_PEER_MSG alice hi from b", alice.get(), "ROOM_PEER_MSG bob hi from b"},
        {alice.get(), "ROOM_PEER_MSG bob hi from a", bob.get(), "ROOM_PEER_MSG alice hi from a"},
        {carol.get(), "ROOM_PEER_MSG alice same node", alice.get(), "ROOM_PEER_MSG carol same node"},
        {bob.get(), "ROOM_PEER_LIST", bob.get(), "ROOM_PEER_LIST alice carol"},
        {alice.get(), "ROOM_PEER_LIST", alice.get(), "ROOM_PEER_LIST bob carol"},
        {bob.get(), "ROOM_PEER_MSG dave psst", bob.get(), "ERROR peer 'dave' is not in the room"},
        {bob.get(), "ROOM_PEER_MSG nobody psst", bob.get(), "ERROR peer 'nobody' not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        c.from->send_text(c.sent);
        EXPECT_EQ(c.to->recv_text(), c.expected);
    }

    // A departure on either node tells the members on both.
    bob->close();
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_LEFT bob");
    EXPECT_EQ(carol->recv_text(), "ROOM_PEER_LEFT bob");
    EXPECT_TRUE(a.wait_for_stdout_line("room r: bob -> alice: ROOM_PEER_LEFT bob"));
    carol->close();
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_LEFT carol");
    alice->send_text("ROOM_PEER_LIST");
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_LIST ");
    dave->send_text("ROOM r");
    EXPECT_EQ(dave->recv_text(), "ROOM_OK alice");
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_JOINED dave");
}

TEST_P(Cluster, AMemberLeavingWhileOthersOnOtherNodesSendToItDisturbsNoOne) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto carol = register_peer(a, "carol");
    auto bob = register_peer(b, "bob");
    for (auto* client : {alice.get(), carol.get(), bob.get()}) {
        client->send_text("ROOM r");
        ASSERT_TRUE(client->recv_text().starts_with("ROOM_OK"));
    }
    ASSERT_EQ(alice->recv_text(), "ROOM_PEER_JOINED carol");
    ASSERT_EQ(alice->recv_text(), "ROOM_PEER_JOINED bob");
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_JOINED bob");

    std::thread sender([&] {
        for (int i = 0; i < 200; ++i) alice->send_text("ROOM_PEER_MSG bob n" + std::to_string(i));
    });
    bob->close_abruptly();
    sender.join();
    // alice hears of the departure once, whatever her sends met; the other
    // member on her node too, and both stay in the room.
    for (auto* client : {alice.get(), carol.get()}) {
        std::string message = client->recv_text();
        while (message.starts_with("ERROR peer 'bob'")) message = client->recv_text();
        EXPECT_EQ(message, "ROOM_PEER_LEFT bob");
        client->send_text("ROOM_PEER_LIST");
        message = client->recv_text();
        while (message.starts_with("ERROR peer 'bob'")) message = client->recv_text();
        EXPECT_TRUE(message == "ROOM_PEER_LIST carol" || message == "ROOM_PEER_LIST alice") << message;
    }
}

TEST_P(Cluster, ManyJoiningOneRoomAcrossNodesAtOnceLearnOfEachOtherExactlyOnce) {
    std::vector<ServerProcess*> servers = {&node("a"), &node("b"), &node("c")};
    std::vector<std::string> ids;
    std::vector<Client> clients;
    for (int i = 0; i < 9; ++i) {
        ids.push_back("p" + std::to_string(i));
        clients.push_back(register_peer(*servers[i % servers.size()], ids.back()));
    }
    for (auto& client : clients) client->send_text("ROOM big");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        std::vector<std::string> learned = list_after("ROOM_OK", clients[i]->recv_text());
        while (learned.size() < ids.size() - 1) {
            const std::string notice = clients[i]->recv_text();
            ASSERT_TRUE(notice.starts_with("ROOM_PEER_JOINED ")) << notice;
            learned.push_back(notice.substr(std::string_view("ROOM_PEER_JOINED ").size()));
        }
        std::vector<std::string> others = ids;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        EXPECT_EQ(as_multiset(learned), as_multiset(others));
        // Nothing more: the list agrees with the notices.
        clients[i]->send_text("ROOM_PEER_LIST");
        EXPECT_EQ(as_multiset(list_after("ROOM_PEER_LIST", clients[i]->recv_text())), as_multiset(others));
    }
}

TEST_P(Cluster, ANodeKilledIsReapedWithin5Seconds) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto erin = register_peer(a, "erin");
    auto bob = register_peer(b, "bob");
    auto dave = register_peer(b, "dave");
    auto frank = register_peer(b, "frank");
    answered(*alice, "ROOM r", "ROOM_OK ");
    answered(*bob, "ROOM r", "ROOM_OK alice");
    ASSERT_EQ(alice->recv_text(), "ROOM_PEER_JOINED bob");
    answered(*erin, "SESSION dave", "SESSION_OK");
    erin->send_text("offer");
    ASSERT_EQ(dave->recv_text(), "offer");

    const auto killed = std::chrono::steady_clock::now();
    b.send_signal(SIGKILL);
    EXPECT_EQ(alice->recv_text(6s), "ROOM_PEER_LEFT bob");
    erin->wait_closed(6s);
    auto new_frank = register_within(a, "frank", 6s);
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);  // the lease (3 s) and a reaper round

    // The survivor's own peers are undisturbed.
    alice->send_text("ROOM_PEER_LIST");
    EXPECT_EQ(alice->recv_text(), "ROOM_PEER_LIST ");
}

TEST_P(Cluster, ANodePausedPastItsLeaseFencesItselfAndNeverRelaysForIdsNowElsewhere) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto bob = register_peer(b, "bob");
    answered(*alice, "SESSION bob", "SESSION_OK");

    a.send_signal(SIGSTOP);
    bob->wait_closed(6s);  // a's ids reaped, bob closed as alice's partner
    auto new_alice = register_within(b, "alice", 5s);
    auto new_bob = register_within(b, "bob", 5s);
    answered(*new_alice, "SESSION bob", "SESSION_OK");

    alice->send_text("stale offer");
    a.send_signal(SIGCONT);
    const CloseInfo fenced = alice->wait_closed(5s);
    EXPECT_EQ(fenced.code, 1013);
    EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node 1@a fenced: ")));
    new_alice->send_text("fresh offer");
    EXPECT_EQ(new_bob->recv_text(), "fresh offer");  // and nothing from the old alice before it
    EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node a joined as 2@a ")));
}

// The messages sent while the node was stopped arrive as one burst when it
// goes on, served ahead of its timers (a burst this short is read within one
// read completion): the first forward finds the lease run out and fences, in
// the middle of the burst. The rest of the burst goes nowhere, and nothing
// that the burst's first message read dies under the rest (the sanitizer
// build aborts on such a read). The other node is stopped too, so that nobody
// reaps the first meanwhile and its peers are still its own when it wakes.
TEST_P(Cluster, ANodeThatFencesInTheMiddleOfABurstSendsNothingMoreAndComesBack) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto alice = register_peer(a, "alice");
    auto carol = register_peer(a, "carol");
    auto bob = register_peer(b, "bob");
    auto dan = register_peer(b, "dan");
    answered(*alice, "SESSION bob", "SESSION_OK");
    answered(*dan, "ROOM r", "ROOM_OK ");
    answered(*carol, "ROOM r", "ROOM_OK dan");
    ASSERT_EQ(dan->recv_text(), "ROOM_PEER_JOINED carol");

    b.send_signal(SIGSTOP);
    a.send_signal(SIGSTOP);
    for (int i = 0; i < 4; ++i) {
        alice->send_text("stale offer " + std::to_string(i));
        carol->send_text("ROOM_PEER_MSG dan stale " + std::to_string(i));
    }
    std::this_thread::sleep_for(4s);  // past the lease (3 s)
    a.send_signal(SIGCONT);
    EXPECT_EQ(alice->wait_closed(5s).code, 1013);
    EXPECT_EQ(carol->wait_closed(5s).code, 1013);
    EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node 1@a fenced: ")));
    EXPECT_TRUE(a.wait_for_stdout_line(starts_with("Cluster node a joined as 2@a ")));
    ASSERT_TRUE(a.running()) << a.report();
    EXPECT_EQ(a.stderr_text().find("Sanitizer"), std::string::npos) << a.stderr_text();

    // Nothing of the burst went out: b, once it goes on, fences too (its
    // lease ran out as well) and closes its peers, who got nothing before.
    b.send_signal(SIGCONT);
    for (const auto& [client, id] : {std::pair<WsClient*, const char*>{bob.get(), "bob"}, {dan.get(), "dan"}}) {
        try {
            const std::string got = client->recv_text(8s);
            ADD_FAILURE() << id << " got " << got;
        } catch (const ConnectionEnded& ended) {
            EXPECT_EQ(ended.info().code, 1013) << id;
        }
    }
    EXPECT_TRUE(b.wait_for_stdout_line(starts_with("Cluster node b joined as 2@b ")));

    // Both serve again.
    auto new_alice = register_within(a, "alice", 5s);
    auto new_bob = register_within(b, "bob", 5s);
    answered(*new_alice, "SESSION bob", "SESSION_OK");
    new_alice->send_text("fresh offer");
    EXPECT_EQ(new_bob->recv_text(), "fresh offer");
}

TEST_P(Cluster, ADrainedNodeKeepsRelayingThenClosesItsPeersAndTheOthersHearAtOnce) {
    ServerProcess& a = node("a");
    ServerProcess& b = node("b", {"--drain-timeout", "3"});
    auto alice = register_peer(b, "alice");
    auto carol = register_peer(b, "carol");
    auto bob = register_peer(a, "bob");
    auto dave = register_peer(a, "dave");
    answered(*alice, "SESSION bob", "SESSION_OK");
    for (auto* member : {carol.get(), dave.get()}) {
        member->send_text("ROOM r");
        ASSERT_TRUE(member->recv_text().starts_with("ROOM_OK"));
    }
    ASSERT_EQ(carol->recv_text(), "ROOM_PEER_JOINED dave");

    // b waits for its own two peers, not for the others' and not for none.
    b.send_signal(SIGTERM);
    ASSERT_TRUE(b.wait_for_stdout_line("Draining: new connections are refused; 2 peers have 3 s to leave"));
    EXPECT_EQ(http_request("127.0.0.1", b.port(), "GET", "/", websocket_upgrade_headers()).status, 503u);
    EXPECT_EQ(http_request("127.0.0.1", b.port(), "GET", "/health").status, 503u);
    alice->send_text("during the drain");
    EXPECT_EQ(bob->recv_text(), "during the drain");
    bob->send_text("still here");
    EXPECT_EQ(alice->recv_text(), "still here");
    carol->send_text("ROOM_PEER_MSG dave hi");
    EXPECT_EQ(dave->recv_text(), "ROOM_PEER_MSG carol hi");

    // At the time-out b closes its peers and removes them through Redis
    // while it still holds its lease: a's peers hear of it at once, well
    // before a reap could tell them (3 s of lease, then a reaper round).
    b.wait_until(
        [&] {
            alice->is_closed();
            carol->is_closed();
            return !b.running();
        },
        10s, 50ms);
    ASSERT_EQ(b.wait_exit(1s), ExitStatus::exited(0)) << b.report();
    for (auto* peer : {alice.get(), carol.get()}) EXPECT_EQ(peer->wait_closed(), (CloseInfo{1001, "going away"}));
    EXPECT_EQ(dave->recv_text(1s), "ROOM_PEER_LEFT carol");
    bob->wait_closed(1s);
    // The removals ran on b, as any removal does, and a told its own member.
    const std::vector<std::pair<ServerProcess*, std::string>> written = {
        {&b, "Drain time-out: closing the 2 remaining peers"},
        {&b, "Cleaned up alice session"},
        {&b, departure_line("carol", *carol)},
        {&a, "room r: carol -> dave: ROOM_PEER_LEFT carol"},
    };
    for (const auto& [server, line] : written) EXPECT_TRUE(server->wait_for_stdout_line(line)) << line;
    // The node gave up its lease last: its ids are free at once.
    const auto lines = b.stdout_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Cluster node 1@b left");
    EXPECT_EQ(lines.back(), "Drained.");
    EXPECT_EQ(redis_command({"EXISTS", "sig:lease:b"}).integer, 0);
    auto again = register_within(a, "alice", 1s);
}

TEST_P(Cluster, EachNodesMetricsCountWhatThatNodeHolds) {
    ServerProcess& a = node("a", {"--metrics-path", "/metrics"});
    ServerProcess& b = node("b", {"--metrics-path", "/metrics"});
    // A session across the nodes, one within a, and a room across the
    // nodes with a second room on b alone.
    auto alice = register_peer(a, "alice");
    auto bob = register_peer(b, "bob");
    auto carol = register_peer(a, "carol");
    auto dave = register_peer(a, "dave");
    auto erin = register_peer(a, "erin");
    auto frank = register_peer(b, "frank");
    auto grace = register_peer(b, "grace");
    for (auto [caller, callee] : {std::pair{alice.get(), "bob"}, std::pair{carol.get(), "dave"}}) {
        caller->send_text(std::string("SESSION ") + callee);
        ASSERT_EQ(caller->recv_text(), "SESSION_OK");
    }
    for (auto [member, room] : {std::pair{erin.get(), "r"}, std::pair{frank.get(), "r"}, std::pair{grace.get(), "s"}}) {
        member->send_text(std::string("ROOM ") + room);
        ASSERT_TRUE(member->recv_text().starts_with("ROOM_OK"));
    }

    struct Case {
        ServerProcess* node;
        const char* metric;
        double value;
    };
    const std::vector<Case> cases = {
        {&a, "simple_server_peers", 4},        {&b, "simple_server_peers", 3},        {&a, "simple_server_sessions", 2},
        {&b, "simple_server_sessions", 1},     {&a, "simple_server_rooms", 1},        {&b, "simple_server_rooms", 2},
        {&a, "simple_server_room_members", 1}, {&b, "simple_server_room_members", 2},
    };
    const std::map<ServerProcess*, std::string> scraped = {
        {&a, http_request("127.0.0.1", a.port(), "GET", "/metrics").body},
        {&b, http_request("127.0.0.1", b.port(), "GET", "/metrics").body},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.node == &a ? "a " : "b ") + c.metric);
        EXPECT_EQ(sample_of(scraped.at(c.node), c.metric), c.value) << scraped.at(c.node);
    }
    for (const auto& [node, scrape] : scraped)
        for (const std::string& secret : {admin_password, node_password, node_password_encoded})
            EXPECT_EQ(scrape.find(secret), std::string::npos) << "a password in the metrics:\n" << scrape;
}

TEST_P(Cluster, ANodeWhoseInboxRedisDropsForLaggingFencesItselfAndComesBack) {
    // Redis drops a subscriber that has more than this waiting for it.
    ASSERT_EQ(redis_command({"CONFIG", "SET", "client-output-buffer-limit", "pubsub 1mb 1mb 0"}).text, "OK");
    ServerProcess& a = node("a");
    ServerProcess& b = node("b");
    auto bob = register_peer(b, "bob");

    // b stops reading for less than its lease (3 s) while its inbox is
    // flooded (relays for a peer it does not have, which it would drop)
    // until Redis gives up on b's subscription.
    b.send_signal(SIGSTOP);
    boost::asio::io_context io;
    const bool dropped = support::run_awaitable(io, [](redis::Endpoint endpoint) -> boost::asio::awaitable<bool> {
        const auto stopped = std::chrono::steady_clock::now();
        auto publisher = co_await redis::Connection::open(endpoint);
        // (Named arrays: g++ 12 rejects a braced list of arguments in a coroutine.)
        const std::string payload = "MS nobody flood t " + std::string(256 * 1024, 'x');
        std::array<std::string_view, 3> publish;
        publish[0] = "PUBLISH";
        publish[1] = "sig:inbox:1@b";
        publish[2] = payload;
        std::array<std::string_view, 3> count;
        count[0] = "PUBSUB";
        count[1] = "NUMSUB";
        count[2] = "sig:inbox:1@b";
        while (std::chrono::steady_clock::now() - stopped < 1500ms) {
            for (int i = 0; i < 8; ++i) co_await publisher->command(std::span<const std::string_view>(publish));
            const redis::Reply subscribers = co_await publisher->command(std::span<const std::string_view>(count));
            if (subscribers.elements.at(1).integer == 0) co_return true;
        }
        co_return false;
    }(redis.endpoint()));
    b.send_signal(SIGCONT);
    ASSERT_TRUE(dropped) << "Redis kept the stopped node's subscription";

    // It is the lost inbox that fences b, not its lease, which still held.
    EXPECT_TRUE(b.wait_for_stdout_line(starts_with("Cluster node 1@b fenced: the inbox subscription was lost")))
        << b.report();
    EXPECT_EQ(bob->wait_closed(5s), (CloseInfo{1013, "try again later"}));
    EXPECT_TRUE(b.wait_for_stdout_line(starts_with("Cluster node b joined as 2@b ")));
    // Serving again: a new peer on b and one on a relay to each other.
    auto new_bob = register_within(b, "bob", 5s);
    auto erin = register_peer(a, "erin");
    answered(*erin, "SESSION bob", "SESSION_OK");
    erin->send_text("after the fence");
    EXPECT_EQ(new_bob->recv_text(), "after the fence");
}

// Redis gone (killed, its data lost, then started again) or stuck (paused,
// then resumed): either way the node fences and comes back by itself.
enum class Outage { killed, paused };

void PrintTo(Outage outage, std::ostream* out) { *out << (outage == Outage::killed ? "killed" : "paused"); }

class ClusterOutage : public ClusterBase, public testing::WithParamInterface<std::tuple<Outage, RedisMode>> {
protected:
    ClusterOutage() : ClusterBase(std::get<1>(GetParam())) {}
    Outage outage() const { return std::get<0>(GetParam()); }
};

TEST_P(ClusterOutage, WithoutRedisANodeRefusesRegistrationsAndComesBack) {
    ServerProcess& a = node("a");
    auto alice = register_peer(a, "alice");
    ASSERT_EQ(http_request("127.0.0.1", a.port(), "GET", "/health").status, 200u);

    outage() == Outage::killed ? redis.kill() : redis.pause();
    // Its clients are closed and newcomers told to come back later.
    const CloseInfo closed = alice->wait_closed(8s);
    EXPECT_EQ(closed.code, 1013);
    auto newcomer = connect_to(a);
    newcomer->send_text("HELLO bob");
    const CloseInfo refused = newcomer->wait_closed();
    EXPECT_EQ(refused.code, 1013);
    EXPECT_EQ(refused.reason, "try again later");
    EXPECT_EQ(http_request("127.0.0.1", a.port(), "GET", "/health").status, 503u);

    outage() == Outage::killed ? redis.restart() : redis.resume();
    auto back = register_within(a, "alice", 10s);
    EXPECT_EQ(http_request("127.0.0.1", a.port(), "GET", "/health").status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Redis, ClusterOutage,
                         testing::Combine(testing::Values(Outage::killed, Outage::paused),
                                          testing::Values(RedisMode::plain, RedisMode::acl_user)),
                         [](const testing::TestParamInfo<std::tuple<Outage, RedisMode>>& info) {
                             return std::string(std::get<0>(info.param) == Outage::killed ? "killed" : "paused") + "_" +
                                    name_of(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Redis, Cluster, testing::Values(RedisMode::plain, RedisMode::acl_user), mode_name);

INSTANTIATE_TEST_SUITE_P(Redis, ClusterRelay,
                         testing::Values(RedisMode::plain, RedisMode::password_file, RedisMode::acl_user,
                                         RedisMode::tls, RedisMode::tls_client_certificate),
                         mode_name);

}  // namespace
