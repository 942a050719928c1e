#pragma once

// The executor of a connection's read completions.
//
// Beast completes a read that its own buffer satisfied (a message that came
// with the one before) as it completes anything that did no I/O: posted, a
// turn of the loop and a poll of the reactor later, once per message of a
// burst. Started within one of the connection's read completions, as
// Beast's next step and the completion's last, such a read completes at
// once instead, nested up to a depth that bounds the stack.
//
// Otherwise this is the loop's own executor: a post (blocking.never) waits for
// the loop, and anything else (a dispatch, the completion of a read from the
// socket) runs at once on the loop's thread. Only the connection can tell
// when a read completion is under way, and does, by its count of them. All
// of this runs on one thread.

#include "websocket/nesting_limit.hpp"

#include <boost/asio/execution.hpp>
#include <boost/asio/require.hpp>

#include <utility>

namespace ws::detail {

template <class Inner>
class ReadCompletionExecutor {
public:
    /// `completions_under_way` counts the connection's read completions in
    /// progress; it outlives every read started with this executor.
    ReadCompletionExecutor(Inner inner, const int* completions_under_way) noexcept
        : inner_(std::move(inner)), completions_(completions_under_way) {}

    template <class Function>
    void execute(Function&& f) const {
        if (may_block_) return inner_.execute(std::forward<Function>(f));
        if (*completions_ > 0 && depth < max_nested_completions) {
            ++depth;
            struct Leave {
                ~Leave() { --depth; }
            } leave;
            std::forward<Function>(f)();
            return;
        }
        boost::asio::require(inner_, boost::asio::execution::blocking.never).execute(std::forward<Function>(f));
    }

    ReadCompletionExecutor require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return with_blocking(false);
    }
    ReadCompletionExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return with_blocking(true);
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        return may_block_ ? boost::asio::execution::blocking_t(boost::asio::execution::blocking.possibly)
                          : boost::asio::execution::blocking_t(boost::asio::execution::blocking.never);
    }

    decltype(auto) query(boost::asio::execution::context_t) const noexcept {
        return boost::asio::query(inner_, boost::asio::execution::context);
    }

    friend bool operator==(const ReadCompletionExecutor& a, const ReadCompletionExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.completions_ == b.completions_ && a.may_block_ == b.may_block_;
    }
    friend bool operator!=(const ReadCompletionExecutor& a, const ReadCompletionExecutor& b) noexcept {
        return !(a == b);
    }

private:
    ReadCompletionExecutor with_blocking(bool possibly) const noexcept {
        ReadCompletionExecutor e = *this;
        e.may_block_ = possibly;
        return e;
    }

    static inline thread_local int depth = 0;

    Inner inner_;  // the loop's executor (blocking.possibly)
    const int* completions_;
    bool may_block_ = true;  // as the loop's own executor: a post asks for blocking.never
};

}  // namespace ws::detail
