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

/// Made on first use and never destroyed: messages may end after this
/// thread's objects are gone (held by a static, say).
constinit thread_local Shelves* kept = nullptr;

/// Null only when there is no memory for the shelves: nothing is kept then.
Shelves* shelves() noexcept {
    if (kept == nullptr) [[unlikely]] {
        try {
            kept = new Shelves;
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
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
