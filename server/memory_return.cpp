#include "server/memory_return.hpp"

#include "websocket/message_blocks.hpp"

#include <malloc.h>

#include <algorithm>
#include <utility>

MemoryReturn::MemoryReturn(boost::asio::any_io_executor executor, std::function<std::size_t()> open_connections)
    : timer_(std::move(executor)), open_connections_(std::move(open_connections)) {}

MemoryReturn::~MemoryReturn() { *alive_ = false; }

void MemoryReturn::start() { schedule(); }

void MemoryReturn::give_back() {
    ws::message_blocks::release();
    // glibc's trim also unmaps free pages inside the heap, not only at its
    // top: most of what connections freed goes back, however interleaved.
    ::malloc_trim(0);
}

void MemoryReturn::schedule() {
    timer_.expires_after(check_interval);
    timer_.async_wait([this, alive = alive_](boost::system::error_code ec) {
        if (ec || !*alive) return;
        check();
        schedule();
    });
}

void MemoryReturn::check() {
    const std::size_t open = open_connections_();
    high_ = std::max(high_, open);
    if (dropped_enough(high_, open)) {
        give_back();
        high_ = open;
        follow_up_ = true;
    } else if (follow_up_) {
        follow_up_ = false;
        give_back();
    }
}
