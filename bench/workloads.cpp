// Pieces shared by the workloads: the result rows and registering a peer.

#include "bench/workloads.hpp"

#include "bench/process_stats.hpp"

#include <cstdio>

namespace bench {

// Prints one CSV row. The string_views go through %.*s because they need not be null-terminated,
// and case_suffix_ is joined directly to the case name. Flushing stdout makes each row visible as
// soon as it is produced.
void Report::row(std::string_view workload, std::string_view case_name, std::string_view metric, double value,
                 std::string_view unit) const {
    std::printf("%s,%.*s,%.*s%s,%.*s,%.6g,%.*s\n", label_.c_str(), static_cast<int>(workload.size()), workload.data(),
                static_cast<int>(case_name.size()), case_name.data(), case_suffix_.c_str(),
                static_cast<int>(metric.size()), metric.data(), value, static_cast<int>(unit.size()), unit.data());
    std::fflush(stdout);
}

// Connects to node_index modulo the node count, using the path the protocol builds for id. The
// client is returned only after registration completes.
awaitable<std::unique_ptr<WsClient>> connect_peer(const Target& target, std::string_view id, std::size_t node_index) {
    auto client = std::make_unique<WsClient>(target.executor, target.tls.get());
    const PeerProtocol protocol(target.protocol);
    co_await client->connect(target.node(node_index), protocol.target(id));
    co_await protocol.register_peer(*client, id);
    co_return client;
}

// Adds up the cumulative CPU time of each listed server process.
double servers_cpu_seconds(const Target& target) {
    double total = 0;
    for (int pid : target.server_pids) total += cpu_seconds(pid);
    return total;
}

}  // namespace bench
