#pragma once

// Event-loop lag: a timer that asks to run every `interval` and records how
// late it actually ran. A loop busy with long steps (a large burst, a slow
// system call) shows as late ticks long before users see late replies.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace metrics {

class LoopLagMonitor {
public:
    using Observer = std::function<void(std::chrono::steady_clock::duration lateness)>;

    /// Ticks on `executor` once started; `observe` gets each tick's lateness.
    LoopLagMonitor(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
                   Observer observe);
    ~LoopLagMonitor();
    LoopLagMonitor(const LoopLagMonitor&) = delete;
    LoopLagMonitor& operator=(const LoopLagMonitor&) = delete;

    void start();
    /// Cancels the pending tick; the loop then holds no work of ours.
    void stop();

private:
    void schedule();

    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::duration interval_;
    Observer observe_;
    /// Shared with the pending tick: a tick already queued when the monitor
    /// stops (or dies) finds it false and touches nothing else.
    std::shared_ptr<bool> running_ = std::make_shared<bool>(false);
};

}  // namespace metrics
