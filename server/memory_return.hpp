#pragma once

// Gives memory back to the system once many connections have gone. The
// allocator keeps what a crowd of peers freed for the next crowd: a server
// that once held 20,000 peers would otherwise keep their memory for good.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

class MemoryReturn {
public:
    /// A return happens when the open connections have fallen by half of
    /// their highest count since the last return, and by this many at least.
    static constexpr std::size_t smallest_drop = 256;
    static constexpr std::chrono::seconds check_interval{2};

    /// Looks at `open_connections()` every check_interval once started.
    MemoryReturn(boost::asio::any_io_executor executor, std::function<std::size_t()> open_connections);
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;
    ~MemoryReturn();

    void start();

    /// Whether a check that finds `open` connections, after a highest count
    /// of `high` since the last return, returns memory now.
    static bool dropped_enough(std::size_t high, std::size_t open) {
        return high >= open && high - open >= std::max(smallest_drop, high / 2);
    }

    /// Frees the kept message blocks and hands the allocator's free pages
    /// back to the system.
    static void give_back();

private:
    void schedule();
    void check();

    boost::asio::steady_timer timer_;
    std::function<std::size_t()> open_connections_;
    std::size_t high_ = 0;
    /// Set after a return: the next check returns once more what the
    /// connections closing around the first one freed late.
    bool follow_up_ = false;
    /// Shared with the pending check, which finds it false once this is gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
