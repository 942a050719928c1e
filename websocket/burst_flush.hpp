#pragma once

// A batch that a burst fills goes out once the burst is over. The flush is
// posted, so that what the rest of the current turn adds joins the batch;
// while more keeps arriving (the burst goes on), it is put off to the next
// turn, for a bounded number of turns and while the batch is still small:
// a longer wait would hold a busy stream up rather than batch it.
//
// A connection's writer batches the frames it sends this way, and the
// cluster's forwarding the messages for each other node.

#include <boost/asio/post.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace ws {

/// How long a posted flush waits for a burst to end.
struct BurstLimits {
    int max_turns;          // turns of the loop it may be put off, at most
    std::size_t max_batch;  // once the batch holds this much, it goes
};

/// What post_burst_flush() asks of a batch:
///   executor()  where the flush runs;
///   arrivals()  a count that moves while the burst goes on (the messages
///               read or forwarded so far);
///   waiting()   how much the batch holds now;
///   flush()     sends the batch; called once, from the executor's queue.
/// The batch is moved along with the posted handler, so it may hold what
/// must stay alive until the flush (a shared_ptr of its owner).
template <class Batch>
concept BurstBatch = std::move_constructible<Batch> && requires(Batch& batch) {
    batch.executor();
    { batch.arrivals() } -> std::convertible_to<std::uint64_t>;
    { batch.waiting() } -> std::convertible_to<std::size_t>;
    batch.flush();
};

namespace detail {

template <BurstLimits limits, class Batch>
void post_burst_turn(int turn, std::uint64_t mark, Batch batch) {
    auto executor = batch.executor();
    boost::asio::post(executor, [turn, mark, batch = std::move(batch)]() mutable {
        const std::uint64_t arrivals = batch.arrivals();
        if (arrivals != mark && turn < limits.max_turns && batch.waiting() < limits.max_batch) {
            post_burst_turn<limits>(turn + 1, arrivals, std::move(batch));
            return;
        }
        batch.flush();
    });
}

}  // namespace detail

/// Posts `batch.flush()`, put off by one turn after another while
/// `batch.arrivals()` moved during the turn before, at most
/// `limits.max_turns` times and only while `batch.waiting()` stays below
/// `limits.max_batch`. The caller keeps its own note that a flush is posted.
template <BurstLimits limits, BurstBatch Batch>
void post_burst_flush(Batch batch) {
    const std::uint64_t mark = batch.arrivals();
    detail::post_burst_turn<limits>(0, mark, std::move(batch));
}

}  // namespace ws
