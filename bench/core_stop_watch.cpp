/*
 * A watcher thread, started by the constructor, pins itself to the given core and records late
 * wake-ups in stops_ until finish() raises done_ and joins it; only after the join may stops_ be
 * read. The destructor calls finish() as well, and a second call finds the thread already joined
 * and returns the same figures.
 */
#include "bench/core_stop_watch.hpp"

#include <pthread.h>
#include <sched.h>

namespace bench {

CoreStopWatch::CoreStopWatch(int core, std::chrono::milliseconds threshold)
    : threshold_(threshold), thread_([this, core] { watch(core); }) {}

CoreStopWatch::~CoreStopWatch() { finish(); }

CoreStopWatch::Stops CoreStopWatch::finish() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return stops_;
}

void CoreStopWatch::watch(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    // If the thread cannot be pinned it ends at once and finish() reports no stops.
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) return;
    using Clock = std::chrono::steady_clock;
    constexpr auto nap = std::chrono::milliseconds(1);
    auto last = Clock::now();
    while (!done_) {
        std::this_thread::sleep_for(nap);
        const auto now = Clock::now();
        // The nap itself is not lateness: waking 12 ms after the last wake with a 1 ms nap is 11
        // ms late, while the longest stop recorded is the whole 12 ms gap.
        const auto late = now - last - nap;
        if (late > threshold_) {
            ++stops_.count;
            const double ms = std::chrono::duration<double, std::milli>(now - last).count();
            if (ms > stops_.longest_ms) stops_.longest_ms = ms;
        }
        last = now;
    }
}

std::optional<int> pinned_core(int pid) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Only a mask with exactly one core counts as pinned; an error or a wider mask gives nullopt.
    if (sched_getaffinity(pid, sizeof set, &set) != 0 || CPU_COUNT(&set) != 1) return std::nullopt;
    for (int core = 0; core < CPU_SETSIZE; ++core)
        if (CPU_ISSET(core, &set)) return core;
    return std::nullopt;
}

}  // namespace bench
