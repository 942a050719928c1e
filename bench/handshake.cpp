// Connections opened per second: each of `concurrency` tasks connects, goes
// through the TLS handshake and the WebSocket upgrade, and drops the
// connection, over and over. A full handshake each time, or (--resume) one
// that resumes the session of the task's previous connection with the TLS 1.3
// ticket the server sent on it. The server's CPU per connection is what a
// handshake costs it (the upgrade adds little next to the key exchange).

#include "bench/async_tools.hpp"
#include "bench/process_stats.hpp"
#include "bench/workloads.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

struct Counts {
    std::uint64_t opened = 0;
    std::uint64_t resumed = 0;
    std::uint64_t failed = 0;
};

awaitable<void> open_loop(const Target& target, const HandshakeOptions& options, int task, Counts& counts,
                          const bool& stopping) {
    const PeerProtocol protocol(target.protocol);
    std::shared_ptr<SSL_SESSION> session;
    char id[32];
    for (std::uint64_t n = 0; !stopping; ++n) {
        std::snprintf(id, sizeof id, "h%03d-%llu", task, static_cast<unsigned long long>(n));
        WsClient client(target.executor, target.tls.get());
        if (options.resume) client.offer_session(session.get());
        bool connected = true;
        try {
            co_await client.connect(target.endpoint, protocol.target(id));
        } catch (const Disconnected&) {
            connected = false;
        }
        if (!connected) {
            // A server that refuses must not turn this into a busy loop.
            ++counts.failed;
            co_await sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++counts.opened;
        if (client.resumed()) ++counts.resumed;
        if (options.resume) session = client.session();
        client.close();
    }
}

struct Snapshot {
    Counts counts;
    double server_cpu = 0;
    double own_cpu = 0;
    double machine_busy = 0;
    Clock::time_point at;
};

Snapshot snapshot(const Counts& counts, int server_pid) {
    return Snapshot{counts, cpu_seconds(server_pid), own_cpu_seconds(), machine_busy_seconds(), Clock::now()};
}

}  // namespace

awaitable<void> run_handshake(const Target& target, HandshakeOptions options) {
    if (!target.tls) throw std::invalid_argument("the handshake workload needs --tls");
    // Only TLS 1.3 tickets are meant here; TLS 1.2 resumption works otherwise.
    SSL_CTX_set_min_proto_version(target.tls->native_handle(), TLS1_3_VERSION);

    Counts counts;
    bool stopping = false;
    TaskGroup tasks(target.executor);
    for (int i = 0; i < options.concurrency; ++i) tasks.spawn(open_loop(target, options, i, counts, stopping));

    co_await sleep_for(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup_seconds)));
    const Snapshot begin = snapshot(counts, target.server_pid);
    co_await sleep_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
    const Snapshot end = snapshot(counts, target.server_pid);
    stopping = true;
    co_await tasks.wait_all();

    const double elapsed = std::chrono::duration<double>(end.at - begin.at).count();
    const double opened = static_cast<double>(end.counts.opened - begin.counts.opened);
    const double resumed = static_cast<double>(end.counts.resumed - begin.counts.resumed);
    const double server_cpu = end.server_cpu - begin.server_cpu;
    const double own_cpu = end.own_cpu - begin.own_cpu;
    const std::string case_name = options.resume ? "mode=resumed" : "mode=full";
    const Report& report = target.report;
    report.row("handshake", case_name, "handshakes_per_s", opened / elapsed, "1/s");
    if (opened > 0) {
        report.row("handshake", case_name, "server_cpu_per_handshake", 1000 * server_cpu / opened, "ms");
        report.row("handshake", case_name, "resumed_share", 100 * resumed / opened, "%");
    }
    report.row("handshake", case_name, "server_cpu", 100 * server_cpu / elapsed, "%");
    report.row("handshake", case_name, "generator_cpu", 100 * own_cpu / elapsed, "%");
    report.row("handshake", case_name, "foreign_load",
               100 * std::max(0.0, end.machine_busy - begin.machine_busy - server_cpu - own_cpu) / elapsed, "%");
    report.row("handshake", case_name, "failed", static_cast<double>(end.counts.failed - begin.counts.failed),
               "connections");
}

}  // namespace bench
