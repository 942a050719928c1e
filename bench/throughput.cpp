// Relay throughput: in each pair, a sends to b through the server and keeps
// `window` messages in flight; b counts what arrives and checks the order.
// Given several nodes of a cluster, a registers on the first and b on the
// second, so that every message crosses from one node to the other.

#include "bench/async_tools.hpp"
#include "bench/process_stats.hpp"
#include "bench/workloads.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

// Per-pair counters: send_loop advances sent, and receive_loop advances received and faults.
// window_open lets the receiver wake a sender that has no room.
struct Pair {
    explicit Pair(asio::any_io_executor executor) : window_open(executor) {}

    std::string a_id, b_id;
    std::unique_ptr<WsClient> a, b;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t faults = 0;  // lost, reordered or mangled messages
    Signal window_open;
};

// Shared by every pair's loops. Only stopping changes, and only at shutdown.
struct Run {
    ThroughputOptions options;
    PeerProtocol protocol;
    std::size_t body_size;
    bool stopping = false;
};

// Keeps sent - received at or below window. For example, with window 64, sent 100 and received 60,
// room is 24: 24 frames are queued and then flushed once. With no room it waits for the receiver's
// signal. The final notify at shutdown wakes it so it sees stopping.
awaitable<void> send_loop(Run& run, Pair& pair) {
    std::string body;
    while (!run.stopping) {
        const auto room = static_cast<std::uint64_t>(run.options.window) - (pair.sent - pair.received);
        if (room == 0) {
            co_await pair.window_open.wait();
            continue;
        }
        for (std::uint64_t i = 0; i < room; ++i) {
            // The stamp's seq is the running send count; the time is 0 because this workload does
            // not use it.
            write_body(body, BodyStamp{pair.sent++, 0}, run.body_size);
            run.protocol.queue_message(*pair.a, pair.b_id, body);
        }
        co_await pair.a->flush();
    }
}

// Expects each seq to equal the count received so far. A missing stamp, a different seq or a wrong
// body size each add one fault. received advances for every message either way, so the sender's
// window always frees up.
awaitable<void> receive_loop(Run& run, Pair& pair) {
    for (;;) {
        while (auto message = pair.b->next_buffered()) {
            const auto body = run.protocol.body_of(*message);
            const auto stamp = body ? read_body(*body) : std::nullopt;
            if (!stamp || stamp->seq != pair.received || body->size() != run.body_size) ++pair.faults;
            ++pair.received;
        }
        // The notify comes once per batch, so the sender refills after each read rather than after
        // each message.
        pair.window_open.notify();
        co_await pair.b->fill();
    }
}

// The sending side gets nothing relayed, but pings must still be answered.
awaitable<void> drain_loop(WsClient& client) {
    for (;;) {
        while (client.next_buffered()) {}
        co_await client.fill();
    }
}

// Cumulative values at one instant; every reported figure is end minus begin.
struct Snapshot {
    std::uint64_t received = 0;
    std::uint64_t faults = 0;
    double server_cpu = 0;
    std::vector<double> node_cpu;  // per server process, when there are several
    double redis_cpu = 0;
    double own_cpu = 0;
    double machine_busy = 0;
    Clock::time_point at;
};

// Sums the pair counters and reads cumulative CPU times. node_cpu stays empty for a single server,
// which leaves out the per-node rows.
Snapshot snapshot(const std::vector<std::unique_ptr<Pair>>& pairs, const Target& target, int redis_pid) {
    Snapshot s;
    for (const auto& pair : pairs) {
        s.received += pair->received;
        s.faults += pair->faults;
    }
    s.server_cpu = servers_cpu_seconds(target);
    if (target.server_pids.size() > 1)
        for (int pid : target.server_pids) s.node_cpu.push_back(cpu_seconds(pid));
    // A redis_pid of 0 leaves redis_cpu at 0, so the foreign-load subtraction is unaffected.
    if (redis_pid != 0) s.redis_cpu = cpu_seconds(redis_pid);
    s.own_cpu = own_cpu_seconds();
    s.machine_busy = machine_busy_seconds();
    s.at = Clock::now();
    return s;
}

}  // namespace

awaitable<void> run_throughput(const Target& target, ThroughputOptions options) {
    PeerProtocol protocol(target.protocol);
    const std::string probe_id = "b00000";
    const std::size_t envelope = protocol.envelope_size(probe_id);
    if (options.message_size < envelope + body_stamp_size)
        throw std::invalid_argument("message size " + std::to_string(options.message_size) + " is too small");
    Run run{options, protocol, options.message_size - envelope};

    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < options.pairs; ++i) {
        auto pair = std::make_unique<Pair>(target.executor);
        char id[16];
        std::snprintf(id, sizeof id, "a%05d", i);
        pair->a_id = id;
        std::snprintf(id, sizeof id, "b%05d", i);
        pair->b_id = id;
        // a goes to node 0 and b to node 1. Because node() wraps the index, both land on the same
        // server when there is one node.
        pair->a = co_await connect_peer(target, pair->a_id, 0);
        pair->b = co_await connect_peer(target, pair->b_id, 1);
        co_await protocol.open_session(*pair->a, pair->b_id);
        // Room for two full windows, and at least 64 KiB: 200 bytes * 64 * 2 = 25600, so 65536 is
        // used.
        pair->b->reserve_read_buffer(std::max<std::size_t>(64 * 1024, 2 * options.message_size * options.window));
        pairs.push_back(std::move(pair));
    }

    TaskGroup tasks(target.executor);
    for (auto& pair : pairs) {
        tasks.spawn(send_loop(run, *pair));
        tasks.spawn(receive_loop(run, *pair));
        tasks.spawn(drain_loop(*pair->a));
    }

    co_await sleep_for(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup_seconds)));
    // The rate covers only the span between the two snapshots, timed by their own clock readings.
    const Snapshot begin = snapshot(pairs, target, options.redis_pid);
    co_await sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
    const Snapshot end = snapshot(pairs, target, options.redis_pid);

    // stopping is set before the notify, so a woken sender leaves its loop instead of sending
    // again.
    run.stopping = true;
    for (auto& pair : pairs) {
        pair->a->close();
        pair->b->close();
        pair->window_open.notify();
    }
    co_await tasks.wait_all();

    const double elapsed = std::chrono::duration<double>(end.at - begin.at).count();
    const double messages = static_cast<double>(end.received - begin.received);
    const std::string case_name =
        "pairs=" + std::to_string(options.pairs) + " size=" + std::to_string(options.message_size);
    const Report& report = target.report;
    report.row("throughput", case_name, "messages_per_s", messages / elapsed, "msg/s");
    report.row("throughput", case_name, "mb_per_s",
               messages * static_cast<double>(options.message_size) / elapsed / 1e6, "MB/s");
    report.row("throughput", case_name, "server_cpu", 100 * (end.server_cpu - begin.server_cpu) / elapsed, "%");
    for (std::size_t i = 0; i < end.node_cpu.size(); ++i)
        report.row("throughput", case_name, "node" + std::to_string(i + 1) + "_cpu",
                   100 * (end.node_cpu[i] - begin.node_cpu[i]) / elapsed, "%");
    // A cluster's Redis is part of what is measured, not foreign load.
    const double redis_cpu = end.redis_cpu - begin.redis_cpu;
    if (options.redis_pid != 0) report.row("throughput", case_name, "redis_cpu", 100 * redis_cpu / elapsed, "%");
    report.row("throughput", case_name, "generator_cpu", 100 * (end.own_cpu - begin.own_cpu) / elapsed, "%");
    const double server_cpu = end.server_cpu - begin.server_cpu;
    const double own_cpu = end.own_cpu - begin.own_cpu;
    report.row("throughput", case_name, "foreign_load",
               100 * std::max(0.0, end.machine_busy - begin.machine_busy - server_cpu - own_cpu - redis_cpu) / elapsed,
               "%");
    // For example, 2 CPU seconds over 1e6 messages gives 0.2 s per 100k messages.
    if (messages > 0) report.row("throughput", case_name, "server_cpu_per_100k", server_cpu / messages * 1e5, "s");
    // This is the end total, so faults during the warmup count too.
    report.row("throughput", case_name, "faults", static_cast<double>(end.faults), "messages");
}

}  // namespace bench
