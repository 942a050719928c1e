// The bare Redis pub/sub relay the cluster's cross-node throughput is set
// against: no WebSocket and no server, only the two Redis connections a node
// pair uses for the same traffic. One connection publishes, one subscribes,
// both driven by the same hiredis adapter under Asio as the nodes'. Each of
// `pairs` channels keeps `window` messages of `size` bytes in flight (a
// message counts from its PUBLISH until the subscriber has it), as the
// throughput workload does per session pair. Prints CSV rows in the load
// generator's format: label,workload,case,metric,value,unit.

#include "bench/process_stats.hpp"
#include "redis/connection.hpp"
#include "redis/subscriber.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string host = "127.0.0.1";
    std::uint16_t port = 6379;
    int redis_pid = 0;
    std::string label = "redis_pubsub";
    int pairs = 64;
    int window = 64;
    std::size_t size = 200;
    double warmup_seconds = 1;
    double seconds = 5;
};

struct Channel {
    explicit Channel(asio::any_io_executor executor) : window_open(executor) {}
    std::string name;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::uint64_t faults = 0;  // lost, reordered or mangled messages
    asio::steady_timer window_open;
};

// The payload: the sequence number in 16 hex digits, then padding.
void write_payload(std::string& out, std::uint64_t seq, std::size_t size) {
    out.assign(size, 'x');
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i, seq >>= 4) out[static_cast<std::size_t>(i)] = digits[seq & 0xF];
}

bool payload_has(std::string_view payload, std::uint64_t seq, std::size_t size) {
    std::string expected;
    write_payload(expected, seq, 16);
    return payload.size() == size && payload.substr(0, 16) == expected;
}

awaitable<void> sleep_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

awaitable<void> send_loop(const Options& options, redis::Connection& publisher, Channel& channel, const bool& stopping) {
    std::string payload;
    while (!stopping && publisher.connected()) {
        const auto room = static_cast<std::uint64_t>(options.window) - (channel.sent - channel.received);
        if (room == 0) {
            channel.window_open.expires_at(Clock::time_point::max());
            co_await channel.window_open.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Queued within one handler, these leave in one write.
        for (std::uint64_t i = 0; i < room; ++i) {
            write_payload(payload, channel.sent++, options.size);
            publisher.send({"PUBLISH", channel.name, payload});
        }
        // Let the adapter's posted flush and the subscriber's reads run.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

struct Snapshot {
    std::uint64_t received = 0;
    std::uint64_t faults = 0;
    double redis_cpu = 0, own_cpu = 0, machine_busy = 0;
    Clock::time_point at;
};

Snapshot snapshot(const std::vector<std::unique_ptr<Channel>>& channels, int redis_pid) {
    Snapshot s;
    for (const auto& channel : channels) {
        s.received += channel->received;
        s.faults += channel->faults;
    }
    s.redis_cpu = redis_pid ? bench::cpu_seconds(redis_pid) : 0;
    s.own_cpu = bench::own_cpu_seconds();
    s.machine_busy = bench::machine_busy_seconds();
    s.at = Clock::now();
    return s;
}

void row(const Options& options, const char* metric, double value, const char* unit) {
    std::printf("%s,throughput,pairs=%d size=%zu,%s,%.6g,%s\n", options.label.c_str(), options.pairs, options.size,
                metric, value, unit);
    std::fflush(stdout);
}

awaitable<void> run(const Options& options) {
    const redis::Endpoint endpoint{options.host, options.port, 0};
    auto publisher = co_await redis::Connection::open(endpoint);
    auto subscriber = co_await redis::Subscriber::open(endpoint);
    const auto executor = co_await asio::this_coro::executor;

    std::vector<std::unique_ptr<Channel>> channels;
    for (int i = 0; i < options.pairs; ++i) {
        auto channel = std::make_unique<Channel>(executor);
        channel->name = "relay:" + std::to_string(i);
        Channel& c = *channel;
        co_await subscriber->subscribe(c.name, [&c, &options](std::string_view payload) {
            if (!payload_has(payload, c.received, options.size)) ++c.faults;
            ++c.received;
            c.window_open.cancel();
        });
        channels.push_back(std::move(channel));
    }

    bool stopping = false;
    std::size_t running = channels.size();
    for (auto& channel : channels) {
        asio::co_spawn(executor, send_loop(options, *publisher, *channel, stopping),
                       [&running](std::exception_ptr) { --running; });
    }

    co_await sleep_for(options.warmup_seconds);
    const Snapshot begin = snapshot(channels, options.redis_pid);
    co_await sleep_for(options.seconds);
    const Snapshot end = snapshot(channels, options.redis_pid);
    stopping = true;
    for (auto& channel : channels) channel->window_open.cancel();
    while (running > 0) co_await sleep_for(0.01);
    if (!publisher->connected() || !subscriber->connected()) throw std::runtime_error("lost the connection to Redis");

    const double elapsed = std::chrono::duration<double>(end.at - begin.at).count();
    const double messages = static_cast<double>(end.received - begin.received);
    const double redis_cpu = end.redis_cpu - begin.redis_cpu, own_cpu = end.own_cpu - begin.own_cpu;
    row(options, "messages_per_s", messages / elapsed, "msg/s");
    row(options, "mb_per_s", messages * static_cast<double>(options.size) / elapsed / 1e6, "MB/s");
    row(options, "server_cpu", 100 * redis_cpu / elapsed, "%");
    row(options, "generator_cpu", 100 * own_cpu / elapsed, "%");
    row(options, "foreign_load",
        100 * std::max(0.0, end.machine_busy - begin.machine_busy - redis_cpu - own_cpu) / elapsed, "%");
    row(options, "faults", static_cast<double>(end.faults), "messages");
    publisher->close();
    subscriber->close();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    CLI::App app{"Bare Redis pub/sub relay throughput"};
    app.add_option("--host", options.host, "Redis address");
    app.add_option("--port", options.port, "Redis port")->required();
    app.add_option("--redis-pid", options.redis_pid, "Process id of redis-server, for its CPU time");
    app.add_option("--label", options.label, "Name in the output rows");
    app.add_option("--pairs", options.pairs, "Channels, each with its own window");
    app.add_option("--window", options.window, "Messages in flight per channel");
    app.add_option("--size", options.size, "Bytes per message")->check(CLI::Range(16, 1 << 20));
    app.add_option("--warmup", options.warmup_seconds);
    app.add_option("--seconds", options.seconds);
    CLI11_PARSE(app, argc, argv);
    alarm(120);  // a Redis that stops answering must not hang the run

    asio::io_context context(1);
    int status = 0;
    asio::co_spawn(context, run(options), [&](std::exception_ptr error) {
        if (!error) return;
        status = 1;
        context.stop();
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "redis_relay: %s\n", e.what());
        }
    });
    context.run();
    return status;
}
