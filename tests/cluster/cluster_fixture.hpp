#pragma once

// A redis-server and nodes of the real binary on loopback, with Redis
// reached in one of several ways: open, with a password (given as the
// environment and a password file), as an ACL user holding exactly the
// least-privilege rule of docs/cluster.md, over TLS, and over TLS with a
// client certificate. Every node's output is checked for the password at
// the end.

#include "integration/signalling_peers.hpp"
#include "redis/connection.hpp"
#include "support/redis_server.hpp"
#include "support/run_awaitable.hpp"
#include "support/temp_folder.hpp"
#include "support/test_ca.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace cluster_test {

using namespace signalling_test;
using namespace std::chrono_literals;

enum class RedisMode { plain, password_file, acl_user, tls, tls_client_certificate };

inline std::string name_of(RedisMode mode) {
    switch (mode) {
    case RedisMode::plain: return "plain";
    case RedisMode::password_file: return "password_file";
    case RedisMode::acl_user: return "acl_user";
    case RedisMode::tls: return "tls";
    case RedisMode::tls_client_certificate: return "tls_client_certificate";
    }
    return "?";
}

inline void PrintTo(RedisMode mode, std::ostream* out) { *out << name_of(mode); }

/// The rules after "user signalling on >PASSWORD" in docs/cluster.md: what
/// the documentation tells operators to give the node is what the tests give it.
inline std::vector<std::string> documented_acl_rules() {
    const std::string file = std::string(SIMPLE_SERVER_SOURCE_DIR) + "/docs/cluster.md";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("cannot read " + file);
    const std::string start = "user signalling on >PASSWORD ";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(start)) continue;
        std::istringstream words(line.substr(start.size()));
        std::vector<std::string> rules;
        for (std::string word; words >> word;) rules.push_back(word);
        return rules;
    }
    throw std::runtime_error(file + " has no line starting with '" + start + "'");
}

/// The admin's password (the default user's) and the node user's: bytes an
/// address must percent-encode, and distinct enough to be looked for.
inline const std::string admin_password = "Adm1n s3cret";
inline const std::string node_password = "N0de@p4ss/w%rd";
inline const std::string node_password_encoded = "N0de%40p4ss%2Fw%25rd";

/// `rules` as redis-server's command line takes a user.
inline std::vector<std::string> user_args(const std::string& user, const std::string& password,
                                          const std::vector<std::string>& rules) {
    std::vector<std::string> args = {"--user", user, "on", ">" + password};
    args.insert(args.end(), rules.begin(), rules.end());
    return args;
}

class ClusterBase : public testing::Test {
public:
    /// Sets Redis up, given the fixture's CA.
    using CustomSetup = std::function<support::RedisSetup(const support::TestCa&)>;

protected:
    /// Redis set up for `mode`, or by `custom` when given.
    explicit ClusterBase(RedisMode mode, CustomSetup custom = {})
        : mode(mode), redis(custom ? custom(ca) : setup(mode)) {
        if (mode == RedisMode::password_file) {
            // Both from the environment, as every option can be.
            ::setenv("SIMPLE_SERVER_CLUSTER", ("redis://127.0.0.1:" + std::to_string(redis.port()) + "/1").c_str(), 1);
            ::setenv("SIMPLE_SERVER_CLUSTER_PASSWORD_FILE", secrets.write("redis.password", admin_password).c_str(), 1);
        }
    }
    ~ClusterBase() override {
        ::unsetenv("SIMPLE_SERVER_CLUSTER");
        ::unsetenv("SIMPLE_SERVER_CLUSTER_PASSWORD_FILE");
    }

    void TearDown() override {
        for (auto& [name, process] : nodes) {
            expect_no_password(*process);
            // The sanitizer build reports there, and the node may live on.
            EXPECT_EQ(process->stderr_text().find("Sanitizer"), std::string::npos) << process->report();
        }
    }

    /// The password appears nowhere in what the node wrote.
    static void expect_no_password(ServerProcess& process) {
        const std::string output = process.stdout_text() + process.stderr_text();
        for (const std::string& secret : {admin_password, node_password, node_password_encoded})
            EXPECT_EQ(output.find(secret), std::string::npos) << "a password was shown:\n" << output;
    }

    support::RedisSetup setup(RedisMode m) const {
        support::RedisSetup s;
        if (m != RedisMode::plain && m != RedisMode::tls) s.password = admin_password;
        if (m == RedisMode::acl_user) s.args = user_args("signalling", node_password, documented_acl_rules());
        if (m == RedisMode::tls || m == RedisMode::tls_client_certificate) s.tls_ca = &ca;
        s.tls_auth_clients = m == RedisMode::tls_client_certificate;
        return s;
    }

    /// The database the nodes use.
    int db() const { return mode == RedisMode::password_file ? 1 : 0; }

    /// The arguments that point a node at the fixture's Redis.
    std::vector<std::string> cluster_args() const {
        const std::string port = std::to_string(redis.port());
        switch (mode) {
        case RedisMode::plain: return {"--cluster", "redis://127.0.0.1:" + port};
        case RedisMode::password_file: return {};  // the environment
        case RedisMode::acl_user:
            return {"--cluster", "redis://signalling:" + node_password_encoded + "@127.0.0.1:" + port};
        case RedisMode::tls:
            // By name: the name is checked and sent as SNI.
            return {"--cluster", "rediss://localhost:" + port, "--cluster-ca-file", redis.ca_file()};
        case RedisMode::tls_client_certificate:
            return {"--cluster",
                    "rediss://127.0.0.1:" + port,
                    "--cluster-password-file",
                    secrets.write("redis.password", admin_password),
                    "--cluster-ca-file",
                    redis.ca_file(),
                    "--cluster-cert-file",
                    redis.client_cert_file(),
                    "--cluster-key-file",
                    redis.client_key_file()};
        }
        return {};
    }

    /// Starts a node named `name` and waits until it has listened; its
    /// arguments are `args` as they stand.
    ServerProcess& start_node(const std::string& name, const std::vector<std::string>& args) {
        ServerConfig config;
        config.extra_args = args;
        config.extra_args.insert(config.extra_args.end(), {"--node-id", name});
        nodes[name] = ServerProcess::start_listening(config);
        return *nodes[name];
    }

    /// Starts a node named `name` and waits until it has joined.
    ServerProcess& node(const std::string& name, const std::vector<std::string>& extra_args = {}) {
        std::vector<std::string> args = cluster_args();
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        ServerProcess& process = start_node(name, args);
        if (!process.wait_for_stdout_line(starts_with("Cluster node " + name + " joined as ")))
            throw std::runtime_error("node " + name + " did not join:\n" + process.report());
        return process;
    }

    /// Registers `id` on `server`, retrying while the id is still held
    /// elsewhere, until `limit` passes.
    static Client register_within(ServerProcess& server, const std::string& id, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            Client client = connect_to(server);
            client->send_text("HELLO " + id);
            try {
                if (client->recv_text(2s) == "HELLO") return client;
            } catch (const std::exception&) {}
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("could not register " + id + " in time");
            std::this_thread::sleep_for(100ms);
        }
    }

    /// Sends `command` and requires `reply` as the answer (a test that gets
    /// another ends with the failure).
    static void answered(WsClient& client, const std::string& command, const std::string& reply) {
        client.send_text(command);
        const std::string got = client.recv_text();
        if (got != reply) throw std::runtime_error("'" + command + "' answered '" + got + "', not '" + reply + "'");
    }

    /// One command to the fixture's Redis, as its admin, in the nodes' database.
    redis::Reply redis_command(std::vector<std::string> argv) {
        boost::asio::io_context io;
        return support::run_awaitable(
            io, [](redis::Endpoint endpoint, std::vector<std::string> argv) -> boost::asio::awaitable<redis::Reply> {
                auto connection = co_await redis::Connection::open(endpoint);
                std::vector<std::string_view> words(argv.begin(), argv.end());
                co_return co_await connection->command(std::span<const std::string_view>(words));
            }(redis.endpoint(db()), std::move(argv)));
    }

    const RedisMode mode;
    support::TestCa ca;
    support::TempFolder secrets{"cluster-secrets"};
    RedisServer redis;
    std::map<std::string, std::unique_ptr<ServerProcess>> nodes;
};

/// The name gtest gives a case of a mode.
inline std::string mode_name(const testing::TestParamInfo<RedisMode>& info) { return name_of(info.param); }

}  // namespace cluster_test
