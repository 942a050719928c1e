// Peers acting at the same moment on the real binary: simultaneous joins of
// one room, one id presented by many clients at once, and members dropping
// while others send to them. Clients send back to back without reading, so
// the server handles their messages interleaved; afterwards every id is free.

#include "signalling_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace signalling_test;
using namespace std::chrono_literals;

/// Limit for the server to finish many removals; only catches hangs.
constexpr auto settle_timeout = std::chrono::milliseconds(30s);

std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i));
    return ids;
}

std::vector<Client> register_all(ServerProcess& server, const std::vector<std::string>& ids) {
    std::vector<Client> clients;
    for (const auto& id : ids) clients.push_back(register_peer(server, id));
    return clients;
}

/// The clients of several groups, as one list.
std::vector<WsClient*> all_clients(std::initializer_list<const std::vector<Client>*> groups) {
    std::vector<WsClient*> all;
    for (const auto* group : groups)
        for (const auto& client : *group) all.push_back(client.get());
    return all;
}

std::vector<std::string> joined_ids(std::initializer_list<const std::vector<std::string>*> groups) {
    std::vector<std::string> all;
    for (const auto* group : groups) all.insert(all.end(), group->begin(), group->end());
    return all;
}

std::multiset<std::string> all_but(const std::vector<std::string>& ids, const std::string& except) {
    std::multiset<std::string> others(ids.begin(), ids.end());
    others.erase(except);
    return others;
}

/// All peers send "ROOM <room>" back to back. Each must then learn of every
/// other exactly once, from its "ROOM_OK" list or a "ROOM_PEER_JOINED", and
/// answer "ROOM_PEER_LIST" with all the others and nothing before it.
void join_at_once(ServerProcess& server, const std::vector<WsClient*>& clients, const std::vector<std::string>& ids,
                  const std::string& room) {
    for (const auto& client : clients) client->send_text("ROOM " + room);

    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("peer " + ids[i]);
        const auto expected = all_but(ids, ids[i]);
        auto known = as_multiset(list_after("ROOM_OK", next_text(server, *clients[i], ids[i])));
        while (std::set<std::string>(known.begin(), known.end()).size() < expected.size()) {
            const std::string notice = next_text(server, *clients[i], ids[i]);
            ASSERT_TRUE(notice.starts_with("ROOM_PEER_JOINED ")) << notice;
            known.insert(notice.substr(notice.find(' ') + 1));
        }
        EXPECT_EQ(known, expected);
    }
    // The list is answered after any notice still on its way would have been sent.
    for (const auto& client : clients) client->send_text("ROOM_PEER_LIST");
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE("peer " + ids[i]);
        const std::string list = next_text(server, *clients[i], ids[i]);
        EXPECT_EQ(as_multiset(list_after("ROOM_PEER_LIST", list)), all_but(ids, ids[i]));
    }
}

/// Every id can be registered again by a new connection.
void expect_reusable(ServerProcess& server, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        SCOPED_TRACE("registering " + id + " again");
        auto again = connect_to(server);
        again->send_text("HELLO " + id);
        EXPECT_EQ(next_text(server, *again, id), "HELLO");
    }
}

void drop_all_and_wait(ServerProcess& server, const std::vector<WsClient*>& clients,
                       const std::vector<std::string>& ids) {
    std::vector<std::string> departures;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        clients[i]->close_abruptly(i % 2 == 1);
        departures.push_back(departure_line(ids[i], *clients[i]));
    }
    ASSERT_TRUE(wait_for_lines(server, departures, settle_timeout));
}

TEST(SignallingConcurrency, ManyPeersJoiningOneRoomLearnOfEachOtherOnce) {
    auto server = ServerProcess::start_listening();
    const auto ids = numbered("peer", 50);
    const auto clients = register_all(*server, ids);

    ASSERT_NO_FATAL_FAILURE(join_at_once(*server, all_clients({&clients}), ids, "crowd"));
    for (std::size_t i = 0; i < clients.size(); ++i) EXPECT_FALSE(clients[i]->is_closed()) << ids[i];

    ASSERT_NO_FATAL_FAILURE(drop_all_and_wait(*server, all_clients({&clients}), ids));
    expect_reusable(*server, ids);
}

TEST(SignallingConcurrency, OneIdPresentedByManyClientsIsGivenToExactlyOne) {
    auto server = ServerProcess::start_listening();
    // Twice: the id is contested again once its first holder has gone.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Client> clients;
        for (int i = 0; i < 30; ++i) clients.push_back(connect_to(*server));
        for (const auto& client : clients) client->send_text("HELLO same");

        std::vector<WsClient*> winners;
        for (const auto& client : clients) {
            try {
                const auto reply = client->recv();
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->data, "HELLO");
                winners.push_back(client.get());
            } catch (const ConnectionEnded& ended) {
                EXPECT_EQ(ended.info(), (CloseInfo{1002, "invalid peer uid"}));
            }
        }
        ASSERT_EQ(winners.size(), 1u);

        WsClient& winner = *winners.front();
        winner.send_text("SESSION same");
        EXPECT_EQ(winner.recv_text(), "SESSION_OK");
        winner.send_text("still here");
        EXPECT_EQ(winner.recv_text(), "still here");
        // The log reaches the pipe when the server's loop next runs out of
        // work, which may come after the echo reached this client.
        ASSERT_TRUE(server->wait_for_stdout_line("Registered peer 'same' at " + address_of(winner)));
        const auto lines = server->stdout_lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.starts_with("Registered peer 'same' at "); }),
                  round);
        EXPECT_EQ(count_lines(*server, "Registered peer 'same' at " + address_of(winner)), 1u);

        winner.close_abruptly();
        ASSERT_TRUE(server->wait_for_stdout_line(departure_line("same", winner)));
    }
    expect_reusable(*server, {"same"});
}

TEST(SignallingConcurrency, PeersDroppingWhileOthersSendToThemNeverEndTheSenders) {
    auto server = ServerProcess::start_listening();
    const auto stayer_ids = numbered("stayer", 10);
    const auto dropper_ids = numbered("dropper", 10);
    const auto stayers = register_all(*server, stayer_ids);
    const auto droppers = register_all(*server, dropper_ids);
    ASSERT_NO_FATAL_FAILURE(
        join_at_once(*server, all_clients({&stayers, &droppers}), joined_ids({&stayer_ids, &dropper_ids}), "storm"));

    // Sessions whose callees drop while the callers relay to them.
    const auto caller_ids = numbered("caller", 5);
    const auto callee_ids = numbered("callee", 5);
    const auto callers = register_all(*server, caller_ids);
    const auto callees = register_all(*server, callee_ids);
    for (std::size_t j = 0; j < callers.size(); ++j) {
        callers[j]->send_text("SESSION " + callee_ids[j]);
        ASSERT_EQ(callers[j]->recv_text(), "SESSION_OK");
    }

    for (std::size_t j = 0; j < dropper_ids.size(); ++j) {
        for (std::size_t k = 0; k < stayer_ids.size(); ++k)
            stayers[k]->send_text("ROOM_PEER_MSG " + dropper_ids[j] + " before");
        if (j < callers.size()) callers[j]->send_text("offer before");
        droppers[j]->close_abruptly(j % 2 == 1);
        if (j < callers.size()) callees[j]->close_abruptly(j % 2 == 0);
        for (std::size_t k = 0; k < stayer_ids.size(); ++k)
            stayers[k]->send_text("ROOM_PEER_MSG " + dropper_ids[j] + " after");
        if (j < callers.size()) {
            try {
                for (int n = 0; n < 10; ++n) callers[j]->send_text("offer after " + std::to_string(n));
            } catch (const ConnectionEnded&) {
                // The server has closed the caller with its callee's session already.
            }
        }
    }

    // Every stayer is told of every dropper once; sends to a dropper already
    // gone are refused; nothing else comes, and the stayer is still served.
    const std::multiset<std::string> dropped(dropper_ids.begin(), dropper_ids.end());
    for (std::size_t k = 0; k < stayer_ids.size(); ++k) {
        SCOPED_TRACE(stayer_ids[k]);
        std::multiset<std::string> left;
        while (left.size() < dropped.size()) {
            const std::string message = next_text(*server, *stayers[k], stayer_ids[k]);
            if (message.starts_with("ROOM_PEER_LEFT ")) {
                left.insert(message.substr(message.find(' ') + 1));
                continue;
            }
            ASSERT_TRUE(message.starts_with("ERROR peer 'dropper") && message.ends_with("' not found")) << message;
        }
        EXPECT_EQ(left, dropped);
        stayers[k]->send_text("ROOM_PEER_LIST");
        std::string reply;
        while ((reply = next_text(*server, *stayers[k], stayer_ids[k])).starts_with("ERROR peer 'dropper")) {
            EXPECT_TRUE(reply.ends_with("' not found")) << reply;
        }
        EXPECT_EQ(as_multiset(list_after("ROOM_PEER_LIST", reply)), all_but(stayer_ids, stayer_ids[k]));
    }

    // A caller is closed only by its callee's removal, never removed for
    // relaying to a connection that had ended. (The callee's removal awaits
    // the caller's answer to the close, so the callers are read first.)
    for (std::size_t j = 0; j < callers.size(); ++j) {
        const CloseInfo info = callers[j]->wait_closed();
        EXPECT_NE(info.code, 1002) << caller_ids[j] << " " << info;
    }
    std::vector<std::string> departures;
    for (std::size_t j = 0; j < droppers.size(); ++j)
        departures.push_back(departure_line(dropper_ids[j], *droppers[j]));
    for (std::size_t j = 0; j < callees.size(); ++j) departures.push_back(departure_line(callee_ids[j], *callees[j]));
    ASSERT_TRUE(wait_for_lines(*server, departures, settle_timeout));
    for (std::size_t j = 0; j < callers.size(); ++j) {
        EXPECT_EQ(count_lines(*server, "Closing connection to " + caller_ids[j]), 1u) << caller_ids[j];
        EXPECT_EQ(count_lines(*server, departure_line(caller_ids[j], *callers[j])), 0u) << caller_ids[j];
    }
    for (const auto& line : departures) EXPECT_EQ(count_lines(*server, line), 1u) << line;

    ASSERT_NO_FATAL_FAILURE(drop_all_and_wait(*server, all_clients({&stayers}), stayer_ids));
    expect_reusable(*server, joined_ids({&stayer_ids, &dropper_ids, &caller_ids, &callee_ids}));
}

}  // namespace
