// A restart on one host without refusing anyone: with --reuse-port a second
// process listens on the same port, and the first one's drain closes its
// listener instead of answering 503. Every connection on its way to the old
// listener is served by it; every later one goes to the new process.

#include "signalling_peers.hpp"
#include "support/http_client.hpp"
#include "support/raw_peers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace signalling_test;

std::unique_ptr<ServerProcess> start_reusing(std::uint16_t port, const std::string& drain_seconds) {
    ServerConfig config;
    config.port = port;
    config.extra_args = {"--reuse-port", "--drain-timeout", drain_seconds};
    return ServerProcess::start_listening(config);
}

/// What went wrong with one new peer, or "" when it was registered.
std::string register_one(std::uint16_t port, const std::string& id) {
    try {
        auto peers = register_raw_peers(port, 1, id, 1, [] {});
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

/// Reads the output of both servers, so that neither waits on a full pipe.
void pump(ServerProcess& a, ServerProcess& b) {
    a.running();
    b.running();
}

TEST(ReusePort, NewConnectionsDuringTheDrainAreAllServedAndPeersKeepRelaying) {
    auto a = start_reusing(0, "10");
    auto alice = register_peer(*a, "alice");
    auto bob = register_peer(*a, "bob");
    alice->send_text("SESSION bob");
    ASSERT_EQ(next_text(*a, *alice, "alice"), "SESSION_OK");
    auto b = start_reusing(a->port(), "10");

    a->send_signal(SIGTERM);
    // A steady stream of newcomers from the signal on, through the listener's
    // last moments, to well after it closed.
    std::vector<std::string> failures;
    int registered = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
        const std::string failure = register_one(a->port(), "new" + std::to_string(n));
        if (failure.empty())
            ++registered;
        else
            failures.push_back("new" + std::to_string(n) + ": " + failure);
        if (n == 5) {
            ASSERT_TRUE(a->wait_for_stdout_line(starts_with("Draining: the listener closes")));
            const HttpReply health = http_request("127.0.0.1", a->port(), "GET", "/health");
            EXPECT_EQ(health.status, 200u) << health.body;
        }
        pump(*a, *b);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << registered + failures.size()
                                  << " newcomers failed, the first: " << failures.front();
    EXPECT_GT(registered, 20);
    EXPECT_FALSE(a->is_listening_on(a->port()));

    // The old process still relays for its peers until they leave.
    alice->send_text("still here");
    EXPECT_EQ(next_text(*a, *bob, "bob"), "still here");
    bob->send_text("me too");
    EXPECT_EQ(next_text(*a, *alice, "alice"), "me too");
    alice->close();
    bob->close();
    ASSERT_EQ(a->wait_exit(std::chrono::seconds(20)), ExitStatus::exited(0)) << a->report();
    EXPECT_EQ(a->stdout_lines().back(), "Drained.");
    EXPECT_TRUE(b->running());
    EXPECT_EQ(register_one(b->port(), "after"), "");
}

/// The answer's head when it has come already, else "".
std::string head_if_answered(RawSocket& client) {
    try {
        return client.read_through("\r\n\r\n", std::chrono::milliseconds(1));
    } catch (const std::runtime_error&) {
        return {};  // what came so far stays for the next read
    }
}

TEST(ReusePort, ConnectionsQueuedAtAStoppedProcessAreServedByItsDrain) {
    auto a = start_reusing(0, "10");
    auto b = start_reusing(a->port(), "10");
    a->send_signal(SIGSTOP);

    // The kernel completes these handshakes for either process; those of
    // the stopped one wait in its queue, request and all.
    constexpr int queued = 64;
    std::vector<std::unique_ptr<RawSocket>> clients;
    for (int i = 0; i < queued; ++i) {
        clients.push_back(std::make_unique<RawSocket>("127.0.0.1", a->port()));
        ASSERT_EQ(clients.back()->connect_error(), 0) << "client " << i;
        clients.back()->send(upgrade_request);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    b->running();
    std::vector<std::string> heads;
    for (auto& client : clients) heads.push_back(head_if_answered(*client));
    const auto waiting = std::count(heads.begin(), heads.end(), std::string());
    EXPECT_GT(waiting, 0) << "every connection went to the running process: the test shows nothing";

    a->send_signal(SIGTERM);
    a->send_signal(SIGCONT);
    std::vector<std::string> failures;
    for (int i = 0; i < queued; ++i) {
        try {
            const std::string head = heads[i].empty() ? clients[i]->read_through("\r\n\r\n") : heads[i];
            if (!head.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("refused: " + head);
            clients[i]->send(encode(text_frame("HELLO queued" + std::to_string(i))));
            clients[i]->read_through(hello_reply_frame);
        } catch (const std::exception& e) {
            failures.push_back("client " + std::to_string(i) + ": " + e.what());
        }
        pump(*a, *b);
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << queued << " lost, the first: " << failures.front();
    clients.clear();
    ASSERT_EQ(a->wait_exit(std::chrono::seconds(20)), ExitStatus::exited(0)) << a->report();
    EXPECT_TRUE(b->running());
}

}  // namespace
