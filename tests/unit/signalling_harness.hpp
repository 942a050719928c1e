#pragma once

// Runs the server's connection tasks over fake connections on a fresh event
// loop per test, and collects the console lines they write. The connection
// task is the server's (handler: handshake, message loop, removal); the state
// it works on is the signalling service's, which tests reach directly.

#include "fake_connection.hpp"
#include "server/server.hpp"
#include "signalling/signalling_service.hpp"
#include "text/console.hpp"

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <exception>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fake {

using ConnPtr = std::shared_ptr<FakeConnection>;

class Harness {
public:
    explicit Harness(long keepalive_timeout = 30) {
        ServerOptions options;
        options.keepalive_timeout = keepalive_timeout;
        server = std::make_unique<ZuzUVOZizizuRurode>(loop, options);
    }

    // Every task is driven to its end, so no coroutine outlives the loop.
    ~Harness() {
        for (auto& c : connections) {
            c->release();
            c->hang_up();
        }
        settle();
    }

    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    /// A new connection from ('192.0.2.n', 40000 + n), n counting from 1.
    ConnPtr connect() {
        const int n = static_cast<int>(connections.size()) + 1;
        ws::RemoteAddress address{"192.0.2." + std::to_string(n), static_cast<std::uint16_t>(40000 + n)};
        auto c = std::make_shared<FakeConnection>(loop.executor(), address);
        connections.push_back(c);
        return c;
    }

    /// Starts the server's connection task for `c`.
    void start(const ConnPtr& c) {
        FakeConnection* key = c.get();
        running[key] = true;
        // From the loop, as the layer calls it.
        boost::asio::post(loop.context(), [this, c, key] {
            server->handler(c, "/", nullptr, [this, key](std::exception_ptr e) {
                running[key] = false;
                failures[key] = e;
            });
        });
    }

    /// Connects, says HELLO and runs until registered.
    ConnPtr peer(const std::string& id) {
        auto c = connect();
        start(c);
        c->push("HELLO " + id);
        settle();
        c->sent.clear();
        return c;
    }

    /// Runs every task until all of them wait for the test.
    void settle() {
        console::flush();
        testing::internal::CaptureStdout();
        for (;;) {
            loop.context().restart();
            if (loop.context().poll() == 0) break;
        }
        console::flush();
        output += testing::internal::GetCapturedStdout();
    }

    /// The console lines written since the last call.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        output.clear();
        return out;
    }

    bool task_running(const ConnPtr& c) const {
        const auto it = running.find(c.get());
        return it != running.end() && it->second;
    }

    /// The error the task of `c` ended with (null: none, or still running).
    std::exception_ptr task_failure(const ConnPtr& c) const {
        const auto it = failures.find(c.get());
        return it == failures.end() ? nullptr : it->second;
    }

    signalling::SignallingService& signalling() { return server->signalling; }
    signalling::Registry& registry() { return server->signalling.registry; }

    /// The connection registered under `id`, or null.
    ws::ConnectionPtr holder(const std::string& id) const {
        const auto* record = server->signalling.registry.find(id);
        return record ? record->ws : nullptr;
    }

    /// The status of `id`: "idle", "session", a room id, or "unregistered".
    std::string status(const std::string& id) const {
        const auto* record = server->signalling.registry.find(id);
        return record ? record->status.value_or("idle") : "unregistered";
    }

    loop::EventLoop loop;
    std::unique_ptr<ZuzUVOZizizuRurode> server;
    std::vector<ConnPtr> connections;
    std::map<FakeConnection*, bool> running;
    std::map<FakeConnection*, std::exception_ptr> failures;
    std::string output;
};

/// The text of an error, or "" for none.
inline std::string what(std::exception_ptr e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown error";
    }
}

/// Who learned of whom in room r, through "ROOM_OK" lists or join notices.
inline std::multiset<std::pair<std::string, std::string>> acquaintances(const std::map<std::string, ConnPtr>& peers) {
    std::multiset<std::pair<std::string, std::string>> known;
    for (const auto& [id, conn] : peers) {
        for (const std::string& m : conn->texts()) {
            if (m.starts_with("ROOM_OK ")) {
                std::istringstream words(m.substr(8));
                for (std::string other; words >> other;) known.emplace(id, other);
            } else if (m.starts_with("ROOM_PEER_JOINED ")) {
                known.emplace(id, m.substr(17));
            }
        }
    }
    return known;
}

}  // namespace fake
