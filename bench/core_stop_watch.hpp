#pragma once

// Watches one core for stops of the machine: a thread pinned to the core
// sleeps a millisecond at a time, and a wake-up that comes much later than
// asked means the core ran nothing of ours meanwhile, whatever the server
// did. On a virtual machine a core may stay idle for 100 ms with a woken task
// waiting, which puts a 100 ms tail on any server's round trips.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace bench {

class CoreStopWatch {
public:
    struct Stops {
        int count = 0;
        double longest_ms = 0;
    };

    /// Watches `core`, counting wake-ups later than `threshold`.
    CoreStopWatch(int core, std::chrono::milliseconds threshold);
    ~CoreStopWatch();
    CoreStopWatch(const CoreStopWatch&) = delete;
    CoreStopWatch& operator=(const CoreStopWatch&) = delete;

    /// Ends the watch and gives what it saw.
    Stops finish();

private:
    void watch(int core);

    std::chrono::milliseconds threshold_;
    std::atomic<bool> done_{false};
    Stops stops_;  // written by the thread until it is joined
    std::thread thread_;
};

/// The one core process `pid` may run on, if it is pinned to one.
std::optional<int> pinned_core(int pid);

}  // namespace bench
