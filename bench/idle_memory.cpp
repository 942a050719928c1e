// Resident memory per idle registered peer: the server's VmRSS before and
// after registering many peers that then stay connected and silent.

#include "bench/async_tools.hpp"
#include "bench/process_stats.hpp"
#include "bench/workloads.hpp"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace bench {

namespace {

// Shared by all registration workers: `next` hands out slot indexes, and since every task runs on
// the one thread, the plain increment needs no atomics.
struct Run {
    const Target& target;
    std::vector<std::unique_ptr<WsClient>> clients{};
    int next = 0;
    int failures = 0;
};

awaitable<void> register_some(Run& run) {
    // clients is sized before the workers start, so each worker claims the next free index until
    // all slots are taken.
    const int total = static_cast<int>(run.clients.size());
    while (run.next < total) {
        const int index = run.next++;
        char id[16];
        // Ids look like idle00042; past 99999 they grow a digit and still fit the buffer.
        std::snprintf(id, sizeof id, "idle%05d", index);
        try {
            run.clients[index] = co_await connect_peer(run.target, id);
        } catch (const std::exception& e) {
            // Only the first failure is printed; a failed slot stays null and is skipped by every
            // later loop.
            if (run.failures++ == 0) std::fprintf(stderr, "registration of %s failed: %s\n", id, e.what());
        }
    }
}

// Idle peers still answer the server's keep-alive pings.
awaitable<void> idle_loop(WsClient& client) {
    // Reading without pause is what answers the server's pings; the loop never returns, so the
    // task ends only by an exception, which TaskGroup counts instead of propagating.
    for (;;) {
        while (client.next_buffered()) {}
        co_await client.fill();
    }
}

}  // namespace

awaitable<void> run_idle_memory(const Target& target, IdleMemoryOptions options) {
    const auto settle =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.settle_seconds));
    // The same settle wait comes before both readings, so the two are taken under like conditions.
    co_await sleep_for(settle);
    const std::uint64_t before_kib = resident_kib(target.server_pid);

    Run run{target};
    run.clients.resize(static_cast<std::size_t>(options.peers));
    const auto started = Clock::now();
    {
        // The group lives in its own scope and wait_all returns only when every worker has ended,
        // so no worker still refers to it when it goes.
        TaskGroup workers(target.executor);
        for (int i = 0; i < options.concurrency; ++i) workers.spawn(register_some(run));
        co_await workers.wait_all();
    }
    const double register_seconds = std::chrono::duration<double>(Clock::now() - started).count();

    TaskGroup idle(target.executor);
    for (auto& client : run.clients)
        if (client) idle.spawn(idle_loop(*client));

    co_await sleep_for(settle);
    const std::uint64_t after_kib = resident_kib(target.server_pid);

    for (auto& client : run.clients)
        if (client) client->close();
    co_await idle.wait_all();

    // Failed registrations are left out, so the per-peer figure divides by peers that really
    // registered.
    const int registered = options.peers - run.failures;
    const std::string case_name = "peers=" + std::to_string(options.peers);
    const Report& report = target.report;
    report.row("idle_memory", case_name, "rss_before", static_cast<double>(before_kib), "KiB");
    report.row("idle_memory", case_name, "rss_after", static_cast<double>(after_kib), "KiB");
    report.row(
        "idle_memory", case_name, "per_peer",
        registered > 0 ? (static_cast<double>(after_kib) - static_cast<double>(before_kib)) * 1024 / registered : 0,
        "bytes");
    report.row("idle_memory", case_name, "registered", registered, "peers");
    report.row("idle_memory", case_name, "registrations_per_s", registered / register_seconds, "peers/s");
}

}  // namespace bench
