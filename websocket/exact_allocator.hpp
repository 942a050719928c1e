#pragma once

// Asio keeps the block of a finished operation for the thread's next one and
// hands it to any operation that fits in it, so a long wait may hold a block
// sized for a larger operation (a handshake's, say). The waits every idle
// connection keeps (its read, its timer) take blocks of their own size
// instead, through this allocator.

#include <boost/asio/bind_allocator.hpp>

#include <cstddef>
#include <new>

namespace ws::detail {

template <class T = void>
struct ExactAllocator {
    using value_type = T;

    ExactAllocator() noexcept = default;
    template <class U>
    ExactAllocator(const ExactAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }

    template <class U>
    bool operator==(const ExactAllocator<U>&) const noexcept {
        return true;
    }
};

/// `handler`, allocating whatever waits on its behalf in blocks of their own
/// size.
template <class Handler>
auto exactly_allocated(Handler&& handler) {
    return boost::asio::bind_allocator(ExactAllocator<>{}, std::forward<Handler>(handler));
}

}  // namespace ws::detail
