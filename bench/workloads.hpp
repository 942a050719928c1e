#pragma once

// The four workloads. Each drives one server and reports its figures as CSV
// rows: label,workload,case,metric,value,unit.

#include "bench/peer_protocol.hpp"
#include "bench/ws_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace bench {

/// Where results go, under which server label.
class Report {
public:
    explicit Report(std::string label) : label_(std::move(label)) {}
    void row(std::string_view workload, std::string_view case_name, std::string_view metric, double value,
             std::string_view unit) const;

private:
    std::string label_;
};

struct Target {
    boost::asio::any_io_executor executor;
    tcp::endpoint endpoint;
    ProtocolKind protocol;
    int server_pid;
    Report report;
    std::shared_ptr<boost::asio::ssl::context> tls = nullptr;  // none: plain WebSocket
};

/// A connected client registered under `id`.
awaitable<std::unique_ptr<WsClient>> connect_peer(const Target& target, std::string_view id);

struct ThroughputOptions {
    int pairs = 64;
    std::size_t message_size = 200;  // bytes one client message has on the wire, envelope included
    int window = 64;                 // messages in flight per pair
    double warmup_seconds = 1;
    double seconds = 5;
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

}  // namespace bench
