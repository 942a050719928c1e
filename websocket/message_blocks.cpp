#include "websocket/message_blocks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <vector>

namespace ws::message_blocks {
namespace {

constexpr int smallest_shelf = std::bit_width(smallest_kept) - 1;
constexpr int largest_shelf = std::bit_width(largest_kept) - 1;

/// Shelf k holds blocks of 2^k bytes or more, under 2^(k+1).
struct Shelves {
    std::array<std::vector<std::string>, largest_shelf - smallest_shelf + 1> shelf;

    Shelves() {
        for (std::size_t i = 0; i < shelf.size(); ++i) shelf[i].reserve(limit(smallest_shelf + static_cast<int>(i)));
    }

    static constexpr std::size_t limit(int k) { return kept_bytes_per_shelf >> k; }
};

/// Made on first use; given back as the thread ends. A message that ends
/// later (held by a static, say) finds `gone` set and frees its block as
/// usual: both are trivially destructible, so they stay usable to the end.
constinit thread_local Shelves* kept = nullptr;
constinit thread_local bool gone = false;

struct Owner {
    ~Owner() {
        delete kept;
        kept = nullptr;
        gone = true;
    }
};
thread_local Owner owner;

/// Null once the thread is ending, or when there is no memory for the
/// shelves: nothing is kept then.
Shelves* shelves() noexcept {
    if (kept == nullptr) [[unlikely]] {
        if (gone) return nullptr;
        try {
            kept = new Shelves;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        static_cast<void>(owner);  // its first use arranges its end
    }
    return kept;
}

}  // namespace

void keep(std::string& data) noexcept {
    Shelves* all = shelves();
    if (all == nullptr) return;
    const int k = std::bit_width(data.capacity()) - 1;
    auto& blocks = all->shelf[k - smallest_shelf];
    if (blocks.size() == Shelves::limit(k)) return;
    data.clear();
    blocks.push_back(std::move(data));  // within the reserved room: no allocation
}

void release() noexcept {
    delete kept;
    kept = nullptr;
}

std::string take(std::size_t size) noexcept {
    // The shelf of `size` itself first (the same size again is the common
    // case), if its last block is large enough; then the shelf above, whose
    // every block is.
    Shelves* all = shelves();
    if (all == nullptr) return {};
    const int first = std::bit_width(std::max(size, smallest_kept)) - 1;
    for (int k = first; k <= std::min(first + 1, largest_shelf); ++k) {
        auto& blocks = all->shelf[k - smallest_shelf];
        if (blocks.empty() || blocks.back().capacity() < size) continue;
        std::string block = std::move(blocks.back());
        blocks.pop_back();
        return block;
    }
    return {};
}

}  // namespace ws::message_blocks
