#pragma once

// A type-erased, move-only completion handler, for handlers that wait in a
// queue. (Boost 1.81's any_completion_handler loops for ever when
// move-assigned and frees through a dangling allocator when posted, so it is
// not used.)

#include <boost/asio/post.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace async {

template <class... Args>
class Completion {
public:
    Completion() = default;

    template <class Handler>
    explicit Completion(Handler&& handler)
        : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

    explicit operator bool() const noexcept { return impl_ != nullptr; }

    /// Invokes the handler later, from the executor's queue, never inline.
    template <class Executor>
    void post(const Executor& executor, Args... args) {
        boost::asio::post(executor, [impl = std::move(impl_), values = std::make_tuple(std::move(args)...)]() mutable {
            std::apply([&](auto&&... v) { impl->call(std::move(v)...); }, std::move(values));
        });
    }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void call(Args... args) = 0;
    };
    template <class Handler>
    struct Impl final : Base {
        explicit Impl(Handler h) : handler(std::move(h)) {}
        void call(Args... args) override { std::move(handler)(std::move(args)...); }
        Handler handler;
    };

    std::unique_ptr<Base> impl_;
};

}  // namespace async
