#pragma once

// One timer for all the connections of a server. Each connection keeps its
// next deadline here, in an entry that is part of the connection itself, and
// the queue's one timer is set for the earliest. A timer per connection would
// cost every connection the timer and a pending wait, and idle connections
// are the many. Deadlines mostly move later (a limit from now on), so the
// queue's timer is rarely set again.
//
// All of this runs on one thread; nothing here is synchronised.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/set.hpp>

#include <chrono>
#include <memory>

namespace ws::detail {

class DeadlineQueue;

/// A place in a DeadlineQueue. It leaves the queue when it is reached, when
/// cancelled, when destroyed, and when the queue goes first.
class Deadline : public boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>,
                                                        boost::intrusive::optimize_size<true>> {
public:
    using Clock = std::chrono::steady_clock;

    bool scheduled() const noexcept { return is_linked(); }
    Clock::time_point due() const noexcept { return due_; }
    void cancel() noexcept { unlink(); }

    /// Called from the queue's timer once `due()` has passed; the entry has
    /// left the queue.
    virtual void deadline_reached() = 0;

    friend bool operator<(const Deadline& a, const Deadline& b) noexcept { return a.due_ < b.due_; }

protected:
    Deadline() = default;
    ~Deadline() = default;

private:
    friend class DeadlineQueue;
    Clock::time_point due_{};
};

class DeadlineQueue : public std::enable_shared_from_this<DeadlineQueue> {
public:
    using Clock = Deadline::Clock;

    explicit DeadlineQueue(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    /// Puts `entry` in the queue for `due`, or moves it there.
    void schedule(Deadline& entry, Clock::time_point due) {
        entry.cancel();
        entry.due_ = due;
        entries_.insert(entry);
        if (&*entries_.begin() == &entry) set_timer(due);
    }

private:
    void set_timer(Clock::time_point due) {
        // A wait that ends no later fires first and sets the timer again.
        if (timer_set_ && timer_due_ <= due) return;
        timer_set_ = true;
        timer_due_ = due;
        timer_.expires_at(due);  // an earlier wait ends with operation_aborted
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (ec == boost::asio::error::operation_aborted) return;
            if (auto self = weak.lock()) self->fire();
        });
    }

    void fire() {
        timer_set_ = false;
        const auto now = Clock::now();
        // Entries destroyed or moved by an earlier call here have left the
        // queue already, so the walk takes the first entry anew every time.
        while (!entries_.empty() && entries_.begin()->due_ <= now) {
            Deadline& entry = *entries_.begin();
            entries_.erase(entries_.begin());
            entry.deadline_reached();
        }
        if (!entries_.empty()) set_timer(entries_.begin()->due_);
    }

    boost::intrusive::multiset<Deadline, boost::intrusive::constant_time_size<false>> entries_;
    boost::asio::steady_timer timer_;
    Clock::time_point timer_due_{};
    bool timer_set_ = false;
};

}  // namespace ws::detail
