#pragma once

// The workloads. Each drives one server and reports its figures as CSV
// rows: label,workload,case,metric,value,unit.

#include "bench/peer_protocol.hpp"
#include "bench/ws_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// Where results go, under which server label.
class Report {
public:
    /// `case_suffix` is appended to every case name (say " tls=ecdsa").
    explicit Report(std::string label, std::string case_suffix = {})
        : label_(std::move(label)), case_suffix_(std::move(case_suffix)) {}
    void row(std::string_view workload, std::string_view case_name, std::string_view metric, double value,
             std::string_view unit) const;

private:
    std::string label_;
    std::string case_suffix_;
};

struct Target {
    boost::asio::any_io_executor executor;
    tcp::endpoint endpoint;  // the first node
    ProtocolKind protocol;
    int server_pid;  // the first node's process
    Report report;
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr;  // none: plain WebSocket
    // Every node of a cluster, the first one included; one entry for a single
    // server. The workloads place peers on them round-robin.
    std::vector<tcp::endpoint> nodes = {endpoint};
    std::vector<int> server_pids = {server_pid};

    const tcp::endpoint& node(std::size_t index) const { return nodes[index % nodes.size()]; }
};

/// A connected client registered under `id` on node `node_index` (taken
/// modulo the number of nodes).
awaitable<std::unique_ptr<WsClient>> connect_peer(const Target& target, std::string_view id,
                                                  std::size_t node_index = 0);

/// CPU seconds used so far by all the server processes together.
double servers_cpu_seconds(const Target& target);

struct ThroughputOptions {
    int pairs = 64;
    std::size_t message_size = 200;  // bytes one client message has on the wire, envelope included
    int window = 64;                 // messages in flight per pair
    double warmup_seconds = 1;
    double seconds = 5;
    int redis_pid = 0;  // a cluster's redis-server, for its CPU time; 0: none
};
awaitable<void> run_throughput(const Target& target, ThroughputOptions options);

struct RoundTripOptions {
    int pairs = 200;
    double rate = 5000;  // round trips per second, over all pairs
    std::size_t message_size = 200;
    double warmup_seconds = 1;
    double seconds = 5;
};
awaitable<void> run_round_trip(const Target& target, RoundTripOptions options);

struct IdleMemoryOptions {
    int peers = 10000;
    int concurrency = 128;  // registrations under way at once
    double settle_seconds = 1;
};
awaitable<void> run_idle_memory(const Target& target, IdleMemoryOptions options);

struct RoomJoinOptions {
    int members = 200;  // room size once the measured peer has joined
    int rounds = 20;
};
awaitable<void> run_room_join(const Target& target, RoomJoinOptions options);

struct HandshakeOptions {
    int concurrency = 8;  // connections being opened at once
    bool resume = false;  // offer the session of an earlier connection (TLS 1.3 ticket)
    double warmup_seconds = 1;
    double seconds = 5;
};
awaitable<void> run_handshake(const Target& target, HandshakeOptions options);

struct RegistrationOptions {
    int peers = 2000;
    int concurrency = 1;  // registrations under way at once
};
awaitable<void> run_registration(const Target& target, RegistrationOptions options);

struct GhostOptions {
    int victim_pid = 0;          // the process of the last node, killed with SIGKILL
    int room_members = 100;      // in one room, per node
    int session_pairs = 100;     // each between a peer on the survivor and one on the victim
    int idle_peers = 100;        // on the victim, in neither
    double retry_seconds = 0.1;  // between attempts to register a dead id again
    double limit_seconds = 30;
};
awaitable<void> run_ghost(const Target& target, GhostOptions options);

}  // namespace bench
