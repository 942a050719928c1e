#pragma once

// The definition of loop::wait_for, kept out of event_loop.hpp because the
// awaitable operators are heavy to compile.

#include "server/event_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace loop {

namespace detail {

/// How the operation ended: a value or an error. A race branch must not
/// throw, since a branch that throws does not end the race and its error
/// would be lost behind the timer; so errors travel as values.
template <class T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
    std::exception_ptr error;
};

template <class T>
awaitable<Outcome<T>> capture(awaitable<T> operation) {
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
            outcome.value.emplace();
        } else {
            outcome.value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

}  // namespace detail

template <class T>
awaitable<T> wait_for(awaitable<T> operation, std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto raced = co_await (detail::capture(std::move(operation)) || timer_expired(limit));
    if (raced.index() == 1) throw Timeout();
    auto& outcome = std::get<0>(raced);
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>) co_return std::move(*outcome.value);
}

}  // namespace loop
