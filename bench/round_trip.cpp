// Round-trip latency at a fixed rate: messages leave on a fixed schedule
// (open loop, so a slow answer does not delay the next send), spread over
// the pairs in turn; b echoes each one through the server and a measures.

#include "bench/async_tools.hpp"
#include "bench/core_stop_watch.hpp"
#include "bench/process_stats.hpp"
#include "bench/workloads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

// One sender a and one echoer b. Each Pair is held through a unique_ptr, so its address stays
// fixed while the loops hold references to it, even as the vector grows.
struct Pair {
    std::string a_id, b_id;
    std::unique_ptr<WsClient> a, b;
};

// The state that the send schedule and every pair's echo and measure loops share. The window
// bounds are set before the first send, so no measure loop ever tests a stamp against unset
// bounds.
struct Run {
    PeerProtocol protocol;
    std::uint64_t window_begin_ns = 0;  // samples count for sends inside this window
    // This bound is exclusive: a stamp counts when window_begin_ns <= sent_ns < window_end_ns.
    std::uint64_t window_end_ns = 0;
    std::vector<std::uint64_t> samples_ns{};
    // The sender counts these with the same window test, so subtracting the samples gives the
    // "lost" row.
    std::uint64_t sent_in_window = 0;
    // Messages whose body or stamp could not be read, counted on both the echo side and the
    // measuring side.
    std::uint64_t faults = 0;
};

// Runs on b's side. It drains every complete buffered message, queues the same body back to a_id,
// and then flushes once for the whole batch. A message without a body is counted and dropped, not
// echoed. The loop ends only when flush or fill throws, for example once close has been called.
awaitable<void> echo_loop(Run& run, Pair& pair) {
    for (;;) {
        while (auto message = pair.b->next_buffered()) {
            const auto body = run.protocol.body_of(*message);
            if (!body) {
                ++run.faults;
                continue;
            }
            run.protocol.queue_message(*pair.b, pair.a_id, *body);
        }
        // Flushing before fill sends this batch's echoes before waiting for more input.
        co_await pair.b->flush();
        co_await pair.b->fill();
    }
}

// Runs on a's side. The arrival time is read per message after the read, so latency is arrived
// minus the sent time stamped into the body. Only sends inside the window are kept, so answers to
// warmup sends are dropped whenever they arrive.
awaitable<void> measure_loop(Run& run, Pair& pair) {
    for (;;) {
        while (auto message = pair.a->next_buffered()) {
            const std::uint64_t arrived = now_ns();
            const auto body = run.protocol.body_of(*message);
            const auto stamp = body ? read_body(*body) : std::nullopt;
            if (!stamp) {
                ++run.faults;
                continue;
            }
            if (stamp->sent_ns >= run.window_begin_ns && stamp->sent_ns < run.window_end_ns)
                run.samples_ns.push_back(arrived - stamp->sent_ns);
        }
        // There is no flush here, because a queues nothing in this loop except pongs, and fill
        // sends those itself.
        co_await pair.a->fill();
    }
}

/// A wake-up of the watch on the server's core this much late counts as a
/// stop of the core.
constexpr auto core_stop_threshold = std::chrono::milliseconds(20);

// Nearest-rank percentile of ns samples sorted ascending, returned in microseconds. With 1000
// samples, p=99 gives ceil(990)-1=989, the 990th smallest, and p=100 gives 999, the maximum. The
// min clamps a rank that floating-point rounding pushes one past the end. An empty vector gives
// NaN.
double percentile_us(const std::vector<std::uint64_t>& sorted, double p) {
    if (sorted.empty()) return std::nan("");
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(sorted.size()))) - 1;
    return static_cast<double>(sorted[std::min(rank, sorted.size() - 1)]) / 1e3;
}

}  // namespace

awaitable<void> run_round_trip(const Target& target, RoundTripOptions options) {
    Run run{PeerProtocol(target.protocol)};
    // The probe id has the same length as the ids built below, so every envelope has this size.
    const std::size_t envelope = run.protocol.envelope_size("b00000");
    if (options.message_size < envelope + body_stamp_size)
        throw std::invalid_argument("message size " + std::to_string(options.message_size) + " is too small");
    // For example, a 200-byte message with a 40-byte envelope leaves a 160-byte body. The check
    // above ensures the body can hold the stamp.
    const std::size_t body_size = options.message_size - envelope;

    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < options.pairs; ++i) {
        auto pair = std::make_unique<Pair>();
        char id[16];
        std::snprintf(id, sizeof id, "a%05d", i);
        pair->a_id = id;
        std::snprintf(id, sizeof id, "b%05d", i);
        pair->b_id = id;
        // Both peers are registered and the session is opened before any loop starts or any send
        // goes out.
        pair->a = co_await connect_peer(target, pair->a_id);
        pair->b = co_await connect_peer(target, pair->b_id);
        co_await run.protocol.open_session(*pair->a, pair->b_id);
        pairs.push_back(std::move(pair));
    }

    TaskGroup tasks(target.executor);
    for (auto& pair : pairs) {
        tasks.spawn(echo_loop(run, *pair));
        tasks.spawn(measure_loop(run, *pair));
    }

    // For example, rate 5000 gives 200000 ns between sends, over all pairs together.
    const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / options.rate));
    const auto start = Clock::now();
    // Sends during the warmup still go out but fall outside the window, so they are neither
    // sampled nor counted as sent.
    const auto window_begin =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup_seconds));
    const auto window_end =
        window_begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    auto to_ns = [](Clock::time_point t) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
    };
    run.window_begin_ns = to_ns(window_begin);
    run.window_end_ns = to_ns(window_end);

    asio::steady_timer timer(target.executor);
    // A stop of the server's core shows as a tail of any server's latency.
    const std::optional<int> server_core = pinned_core(target.server_pid);
    std::optional<CoreStopWatch> core_watch;
    if (server_core) core_watch.emplace(*server_core, core_stop_threshold);
    // These are CPU baselines. Foreign load is the machine's busy time minus the server's and this
    // process's time over the same span.
    const double server_cpu_begin = cpu_seconds(target.server_pid);
    const double own_cpu_begin = own_cpu_seconds();
    const double machine_busy_begin = machine_busy_seconds();
    std::string body;
    std::uint64_t next_seq = 0;
    // next_send starts at start, so the first message goes out at once.
    auto next_send = start;
    while (next_send < window_end) {
        // Sends that fell due while the generator was busy go out now, so
        // the rate holds on average.
        while (next_send <= Clock::now() && next_send < window_end) {
            // Sends go to the pairs in turn: with 200 pairs at 5000/s, each pair carries 25 round
            // trips per second.
            Pair& pair = *pairs[next_seq % pairs.size()];
            const std::uint64_t sent = now_ns();
            write_body(body, BodyStamp{next_seq, sent}, body_size);
            run.protocol.queue_message(*pair.a, pair.b_id, body);
            // If a write is already running on a, flush returns at once, and the running write
            // also sends this frame.
            co_await pair.a->flush();
            if (sent >= run.window_begin_ns && sent < run.window_end_ns) ++run.sent_in_window;
            ++next_seq;
            next_send += interval;
        }
        // as_tuple makes a failed or cancelled wait return an error code instead of throwing. The
        // outer loop then re-checks the time.
        timer.expires_at(next_send);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // Elapsed time and CPU deltas are taken before the drain sleep, so the percentages cover only
    // the sending period.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double server_cpu = cpu_seconds(target.server_pid) - server_cpu_begin;
    const double own_cpu = own_cpu_seconds() - own_cpu_begin;
    const double foreign = machine_busy_seconds() - machine_busy_begin - server_cpu - own_cpu;
    const std::optional<CoreStopWatch::Stops> core_stops =
        core_watch ? std::optional(core_watch->finish()) : std::nullopt;
    // Answers still on their way.
    co_await sleep_for(std::chrono::milliseconds(500));

    // Closing makes each loop's next fill throw Disconnected, which ends it; wait_all then
    // collects them.
    for (auto& pair : pairs) {
        pair->a->close();
        pair->b->close();
    }
    co_await tasks.wait_all();

    // Sorting is needed because percentile_us assumes ascending order.
    std::sort(run.samples_ns.begin(), run.samples_ns.end());
    const std::string case_name = "pairs=" + std::to_string(options.pairs) +
                                  " rate=" + std::to_string(static_cast<long>(options.rate)) +
                                  " size=" + std::to_string(options.message_size);
    const Report& report = target.report;
    report.row("round_trip", case_name, "p50", percentile_us(run.samples_ns, 50), "us");
    report.row("round_trip", case_name, "p99", percentile_us(run.samples_ns, 99), "us");
    report.row("round_trip", case_name, "p99.9", percentile_us(run.samples_ns, 99.9), "us");
    report.row("round_trip", case_name, "max", percentile_us(run.samples_ns, 100), "us");
    // This divides by the window length, not by elapsed, because samples count only sends inside
    // the window.
    report.row("round_trip", case_name, "achieved_rate", static_cast<double>(run.samples_ns.size()) / options.seconds,
               "rt/s");
    report.row("round_trip", case_name, "lost",
               static_cast<double>(run.sent_in_window) - static_cast<double>(run.samples_ns.size()), "messages");
    report.row("round_trip", case_name, "server_cpu", 100 * server_cpu / elapsed, "%");
    report.row("round_trip", case_name, "foreign_load", 100 * std::max(0.0, foreign) / elapsed, "%");
    report.row("round_trip", case_name, "faults", static_cast<double>(run.faults), "messages");
    // These rows appear only when the server process is pinned to a core and so could be watched.
    if (core_stops) {
        report.row("round_trip", case_name, "server_core_stops", core_stops->count, "stops");
        report.row("round_trip", case_name, "longest_server_core_stop", core_stops->longest_ms, "ms");
    }
}

}  // namespace bench
