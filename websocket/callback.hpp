/*
 * Keeps any callable of the given signature in a fixed inline buffer when it fits in size and
 * alignment and moves without throwing, and otherwise on the heap with only its pointer in the
 * buffer. A static table of three function pointers per handler type (call, move, destroy) does
 * the work of virtual calls, and a null `ops_` means empty. A move hands the handler over through
 * that table and leaves the source empty. Destruction and both assignments go through reset().
 */
#pragma once

// A move-only callable that keeps a small handler in place. std::function
// keeps in place only trivially copyable handlers of two pointers, so a
// handler holding a shared_ptr costs a block of its own; connections keep
// such handlers for as long as they wait, and idle connections are the many.

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace ws {

template <class Signature, std::size_t InlineSize = 2 * sizeof(void*)>
class Callback;

template <class R, class... Args, std::size_t InlineSize>
class Callback<R(Args...), InlineSize> {
    // The heap case stores a `Handler*` in `storage_`, so the buffer must hold at least that.
    static_assert(InlineSize >= sizeof(void*), "room for at least a pointer to a larger handler");

public:
    Callback() noexcept = default;
    Callback(std::nullptr_t) noexcept {}

    template <class F>
        requires(!std::is_same_v<std::decay_t<F>, Callback> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    Callback(F&& f) {
        using Handler = std::decay_t<F>;
        if constexpr (in_place<Handler>) {
            ::new (static_cast<void*>(storage_)) Handler(std::forward<F>(f));
            ops_ = &in_place_ops<Handler>;
        } else {
            *reinterpret_cast<Handler**>(storage_) = new Handler(std::forward<F>(f));
            ops_ = &on_heap_ops<Handler>;
        }
    }

    Callback(Callback&& other) noexcept { take(other); }
    Callback& operator=(Callback&& other) noexcept {
        // Without this check, a self-move would destroy the handler in reset() before take() could
        // move it.
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    Callback& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    ~Callback() { reset(); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }

    // Const because `storage_` is mutable, so the handler is still called as a non-const lvalue.
    R operator()(Args... args) const { return ops_->call(storage_, std::forward<Args>(args)...); }

private:
    struct Ops {
        R (*call)(void* storage, Args&&... args);
        void (*move)(void* from, void* to) noexcept;  // and destroys `from`
        void (*destroy)(void* storage) noexcept;
    };

    // With the default size on a 64-bit target (16 bytes), a lambda holding one shared_ptr stays
    // in place. One holding three pointers goes to the heap. Nothrow move lets the move and take
    // paths stay noexcept.
    template <class Handler>
    static constexpr bool in_place = sizeof(Handler) <= InlineSize && alignof(Handler) <= alignof(void*) &&
                                     std::is_nothrow_move_constructible_v<Handler>;

    template <class Handler>
    static Handler& held(void* storage) noexcept {
        if constexpr (in_place<Handler>)
            return *std::launder(reinterpret_cast<Handler*>(storage));
        else
            return **reinterpret_cast<Handler**>(storage);
    }

    template <class Handler>
    static constexpr Ops in_place_ops{
        [](void* storage, Args&&... args) -> R { return held<Handler>(storage)(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept {
            ::new (to) Handler(std::move(held<Handler>(from)));
            held<Handler>(from).~Handler();
        },
        [](void* storage) noexcept { held<Handler>(storage).~Handler(); },
    };

    template <class Handler>
    static constexpr Ops on_heap_ops{
        [](void* storage, Args&&... args) -> R { return held<Handler>(storage)(std::forward<Args>(args)...); },
        [](void* from, void* to) noexcept { *reinterpret_cast<Handler**>(to) = *reinterpret_cast<Handler**>(from); },
        [](void* storage) noexcept { delete &held<Handler>(storage); },
    };

    void take(Callback& other) noexcept {
        if (!other.ops_) return;
        other.ops_->move(other.storage_, storage_);
        ops_ = std::exchange(other.ops_, nullptr);
    }

    void reset() noexcept {
        // `ops_` is cleared before destroy runs, so the object is already empty while its handler
        // is torn down.
        if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
    }

    alignas(void*) mutable unsigned char storage_[InlineSize];
    const Ops* ops_ = nullptr;
};

}  // namespace ws
