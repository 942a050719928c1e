#include "metrics/loop_lag.hpp"

#include <algorithm>
#include <utility>

namespace metrics {

LoopLagMonitor::LoopLagMonitor(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
                               Observer observe)
    : timer_(std::move(executor)), interval_(interval), observe_(std::move(observe)) {}

LoopLagMonitor::~LoopLagMonitor() { stop(); }

void LoopLagMonitor::start() {
    if (*running_) return;
    running_ = std::make_shared<bool>(true);
    timer_.expires_after(interval_);
    schedule();
}

void LoopLagMonitor::stop() {
    *running_ = false;
    timer_.cancel();
}

void LoopLagMonitor::schedule() {
    timer_.async_wait([this, running = running_](boost::system::error_code ec) {
        if (ec || !*running) return;  // stopped: the monitor may be gone
        const auto now = std::chrono::steady_clock::now();
        observe_(std::max(now - timer_.expiry(), std::chrono::steady_clock::duration::zero()));
        // The next tick is due one interval from now, not from the missed
        // expiry: a long stall counts once, not as a burst of late ticks.
        timer_.expires_at(now + interval_);
        schedule();
    });
}

}  // namespace metrics
