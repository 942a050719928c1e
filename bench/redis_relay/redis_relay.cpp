// The bare Redis pub/sub relay the cluster's cross-node throughput is set
// against: no WebSocket and no server, only the two Redis connections a pair
// of nodes uses for the same traffic, driven by the same Redis client layer
// under Asio. One thread publishes on one connection, another thread
// subscribes on the other, each with its own event loop as the two nodes have
// their own process; each can be pinned to a core. Each of `pairs` channels
// keeps `window` messages of `size` bytes in flight (a message counts from its
// PUBLISH until the subscriber has it), as the throughput workload does per
// session pair. Prints CSV rows in the load generator's format:
// label,workload,case,metric,value,unit.

#include "bench/process_stats.hpp"
#include "redis/connection.hpp"
#include "redis/subscriber.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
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
    int publisher_core = -1;  // none: wherever the scheduler puts it
    int subscriber_core = -1;
};

struct Channel {
    std::string name;
    std::uint64_t sent = 0;                  // the publishing thread's
    std::atomic<std::uint64_t> received{0};  // written by the subscribing thread
    std::atomic<std::uint64_t> faults{0};    // lost, reordered or mangled messages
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

void pin_this_thread(int core) {
    if (core < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
        throw std::runtime_error("cannot pin a thread to core " + std::to_string(core));
}

awaitable<void> sleep_for(double seconds) {
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// What the two threads share besides the channels.
struct Relay {
    Relay(const Options& options, asio::io_context& publishing)
        : options(options), publishing(publishing), window_open(publishing) {}
    const Options& options;
    asio::io_context& publishing;
    std::vector<std::unique_ptr<Channel>> channels;
    asio::steady_timer window_open;        // the publisher waits on it when every window is full
    std::atomic<bool> wake_posted{false};  // one wake-up on its way at a time
    bool stopping = false;

    // From the subscribing thread, after a message has been counted.
    void wake_publisher() {
        if (wake_posted.exchange(true)) return;
        asio::post(publishing, [this] {
            wake_posted = false;
            window_open.cancel();
        });
    }
};

// The subscribing thread: subscribes every channel, reports ready, and runs
// until `stop` is cancelled.
awaitable<void> subscribe_all(Relay& relay, redis::Endpoint endpoint, std::promise<void>& ready,
                              asio::steady_timer& stop) {
    auto subscriber = co_await redis::Subscriber::open(endpoint);
    for (auto& channel : relay.channels) {
        Channel& c = *channel;
        co_await subscriber->subscribe(c.name, [&c, &relay](std::string_view payload) {
            const auto seq = c.received.load(std::memory_order_relaxed);
            if (!payload_has(payload, seq, relay.options.size)) c.faults.fetch_add(1, std::memory_order_relaxed);
            c.received.store(seq + 1, std::memory_order_release);
            relay.wake_publisher();
        });
    }
    ready.set_value();
    stop.expires_at(Clock::time_point::max());
    co_await stop.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!subscriber->connected()) throw std::runtime_error("the subscriber lost its connection to Redis");
    subscriber->close();
}

// Fills every channel's window; commands queued within one handler leave in one write.
awaitable<void> publish_loop(Relay& relay, redis::Connection& publisher) {
    std::string payload;
    const auto window = static_cast<std::uint64_t>(relay.options.window);
    while (!relay.stopping && publisher.connected()) {
        bool sent_any = false;
        for (auto& channel : relay.channels) {
            const auto room = window - (channel->sent - channel->received.load(std::memory_order_acquire));
            for (std::uint64_t i = 0; i < room; ++i) {
                write_payload(payload, channel->sent++, relay.options.size);
                publisher.send({"PUBLISH", channel->name, payload});
            }
            sent_any = sent_any || room > 0;
        }
        if (sent_any) {
            // Let the adapter's posted write and its reads run.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        } else {
            // A wake-up posted meanwhile runs after this wait has begun.
            relay.window_open.expires_at(Clock::time_point::max());
            co_await relay.window_open.async_wait(asio::as_tuple(asio::use_awaitable));
        }
    }
}

struct Snapshot {
    std::uint64_t received = 0;
    std::uint64_t faults = 0;
    double redis_cpu = 0, own_cpu = 0, machine_busy = 0;
    Clock::time_point at;
};

Snapshot snapshot(const Relay& relay) {
    Snapshot s;
    for (const auto& channel : relay.channels) {
        s.received += channel->received.load(std::memory_order_relaxed);
        s.faults += channel->faults.load(std::memory_order_relaxed);
    }
    s.redis_cpu = relay.options.redis_pid ? bench::cpu_seconds(relay.options.redis_pid) : 0;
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

// The publishing thread's work: measure while publishing, then report.
awaitable<void> measure(Relay& relay, redis::Endpoint endpoint) {
    auto publisher = co_await redis::Connection::open(endpoint);
    const auto executor = co_await asio::this_coro::executor;
    bool publishing = true;
    asio::co_spawn(executor, publish_loop(relay, *publisher),
                   [&publishing](std::exception_ptr) { publishing = false; });

    const Options& options = relay.options;
    co_await sleep_for(options.warmup_seconds);
    const Snapshot begin = snapshot(relay);
    co_await sleep_for(options.seconds);
    const Snapshot end = snapshot(relay);
    relay.stopping = true;
    relay.window_open.cancel();
    while (publishing) co_await sleep_for(0.01);
    if (!publisher->connected()) throw std::runtime_error("the publisher lost its connection to Redis");
    publisher->close();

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
}

// Runs `task` on `context` to its end; returns its error, if any.
std::exception_ptr run_to_end(asio::io_context& context, awaitable<void> task) {
    std::exception_ptr failure;
    asio::co_spawn(context, std::move(task), [&](std::exception_ptr error) {
        failure = error;
        if (error) context.stop();
    });
    context.run();
    return failure;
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
    app.add_option("--publisher-core", options.publisher_core, "Core the publishing thread runs on");
    app.add_option("--subscriber-core", options.subscriber_core, "Core the subscribing thread runs on");
    CLI11_PARSE(app, argc, argv);
    alarm(120);  // a Redis that stops answering must not hang the run

    try {
        const redis::Endpoint endpoint{options.host, options.port, 0};
        asio::io_context publishing(1), subscribing(1);
        Relay relay(options, publishing);
        for (int i = 0; i < options.pairs; ++i) {
            relay.channels.push_back(std::make_unique<Channel>());
            relay.channels.back()->name = "relay:" + std::to_string(i);
        }

        std::promise<void> ready;
        auto subscribed = ready.get_future();
        asio::steady_timer stop(subscribing);
        std::exception_ptr subscriber_failure;
        std::thread subscriber([&] {
            try {
                pin_this_thread(options.subscriber_core);
                subscriber_failure = run_to_end(subscribing, subscribe_all(relay, endpoint, ready, stop));
            } catch (...) {
                subscriber_failure = std::current_exception();
            }
            if (subscriber_failure) {
                try {  // unless it was ready before it failed
                    ready.set_exception(subscriber_failure);
                } catch (const std::future_error&) {}
            }
        });
        std::exception_ptr failure;
        try {
            pin_this_thread(options.publisher_core);
            subscribed.get();
            failure = run_to_end(publishing, measure(relay, endpoint));
        } catch (...) {
            failure = std::current_exception();
        }
        asio::post(subscribing, [&stop] { stop.cancel(); });
        subscriber.join();
        if (!failure) failure = subscriber_failure;
        if (failure) std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "redis_relay: %s\n", e.what());
        return 1;
    }
    return 0;
}
