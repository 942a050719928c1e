#pragma once

// Peers of a real server for the signalling tests: connecting, registering,
// reading what the server sent, and the console lines it writes about them.
// Helpers throw std::runtime_error on anything unexpected, which fails the
// test with the text of the error; every wait has a time limit.

#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace signalling_test {

using namespace support;
using Client = std::unique_ptr<WsClient>;

/// A connection that has not said hello yet.
inline Client connect_to(ServerProcess& server) { return WsClient::connect("127.0.0.1", server.port()); }

/// The next message, which must be the text `expected`.
inline void expect_text(WsClient& client, std::string_view expected, std::string_view what) {
    const std::string got = client.recv_text();
    if (got != expected)
        throw std::runtime_error(std::string(what) + ": expected '" + std::string(expected) + "', got '" + got + "'");
}

/// The next message of `client` (peer `who`), which must be a text, while
/// the server's output is read: a server that writes more than a pipe holds
/// while the test waits on clients would otherwise block on its full output.
inline std::string next_text(ServerProcess& server, WsClient& client, const std::string& who,
                             std::chrono::milliseconds timeout = default_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        server.running();
        std::optional<Received> message;
        try {
            message = client.recv(std::chrono::milliseconds(20));
        } catch (const ConnectionEnded& ended) {
            throw std::runtime_error(who + " was disconnected: " + ended.what());
        }
        if (message) {
            if (message->binary) throw std::runtime_error(who + " got a binary message");
            return std::move(message->data);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error(who + " got no message within " + std::to_string(timeout.count()) + " ms");
    }
}

/// A connection registered under `id`.
inline Client register_peer(ServerProcess& server, const std::string& id) {
    Client client = connect_to(server);
    client->send_text("HELLO " + id);
    expect_text(*client, "HELLO", "registering " + id);
    return client;
}

/// The ids of an id list: the words between single spaces; none for "".
inline std::vector<std::string> ids_of(std::string_view list) {
    std::vector<std::string> ids;
    while (!list.empty()) {
        const auto blank = list.find(' ');
        ids.emplace_back(list.substr(0, blank));
        list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
    }
    return ids;
}

/// The id list after `keyword` and one space, e.g. of "ROOM_OK a b".
inline std::vector<std::string> list_after(std::string_view keyword, std::string_view message) {
    const std::string prefix = std::string(keyword) + " ";
    if (!message.starts_with(prefix))
        throw std::runtime_error("expected '" + prefix + "<ids>', got '" + std::string(message) + "'");
    return ids_of(message.substr(prefix.size()));
}

inline std::multiset<std::string> as_multiset(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

/// How the server logs this client's address.
inline std::string address_of(const WsClient& client) { return client.local_endpoint().logged_form(); }

inline std::string departure_line(const std::string& id, const WsClient& client) {
    return "Disconnected from peer '" + id + "' at " + address_of(client);
}

inline std::size_t count_lines(ServerProcess& server, std::string_view line) {
    const auto lines = server.stdout_lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

/// Waits until every line of `lines` has been written at least once.
inline bool wait_for_lines(ServerProcess& server, const std::vector<std::string>& lines,
                           std::chrono::milliseconds timeout = default_timeout) {
    return server.wait_until(
        [&] {
            const auto written = server.stdout_lines();
            const std::set<std::string> seen(written.begin(), written.end());
            return std::all_of(lines.begin(), lines.end(), [&](const std::string& l) { return seen.contains(l); });
        },
        timeout, std::chrono::milliseconds(100));
}

}  // namespace signalling_test
