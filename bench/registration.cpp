// Registration latency: each peer opens its connection (TCP and upgrade, not
// timed), then the time runs from its HELLO until the server's answer. The
// peers are spread over the nodes round-robin and stay connected until the
// end, so every registration claims a fresh id next to all the earlier ones.

#include "bench/async_tools.hpp"
#include "bench/workloads.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

struct Run {
    int next = 0;
    std::vector<std::unique_ptr<WsClient>> peers;
    std::vector<double> hello_ms;
};

awaitable<void> register_some(const Target& target, Run& run, int total) {
    const PeerProtocol protocol(target.protocol);
    while (run.next < total) {
        const int index = run.next++;
        const std::string id = "r" + std::to_string(index);
        auto client = std::make_unique<WsClient>(target.executor, target.tls.get());
        co_await client->connect(target.node(static_cast<std::size_t>(index)), protocol.target(id));
        const auto sent_at = Clock::now();
        co_await protocol.register_peer(*client, id);
        run.hello_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
        run.peers.push_back(std::move(client));
    }
}

// A failed registration ends the workload: the first error is kept and
// rethrown once every task has stopped.
awaitable<void> registration_task(const Target& target, Run& run, int total, std::exception_ptr& error) {
    try {
        co_await register_some(target, run, total);
    } catch (...) {
        error = std::current_exception();
        run.next = total;
    }
}

double percentile(const std::vector<double>& sorted, double p) {
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

awaitable<void> run_registration(const Target& target, RegistrationOptions options) {
    if (options.peers < 1 || options.concurrency < 1)
        throw std::invalid_argument("peers and concurrency must be positive");
    Run run;
    std::vector<std::exception_ptr> errors(static_cast<std::size_t>(options.concurrency));
    TaskGroup tasks(target.executor);
    for (auto& error : errors) tasks.spawn(registration_task(target, run, options.peers, error));
    co_await tasks.wait_all();
    for (auto& error : errors)
        if (error) std::rethrow_exception(error);
    for (auto& peer : run.peers) peer->close();

    std::sort(run.hello_ms.begin(), run.hello_ms.end());
    const std::string case_name = "peers=" + std::to_string(options.peers) +
                                  " concurrency=" + std::to_string(options.concurrency) +
                                  " nodes=" + std::to_string(target.nodes.size());
    const Report& report = target.report;
    report.row("registration", case_name, "hello_p50", percentile(run.hello_ms, 0.5), "ms");
    report.row("registration", case_name, "hello_p99", percentile(run.hello_ms, 0.99), "ms");
    report.row("registration", case_name, "hello_max", run.hello_ms.back(), "ms");
}

}  // namespace bench
