#pragma once

// Blocks of finished messages, kept for the next messages read.
//
// Under load a connection's reader allocates a block for every message and
// the receiver frees them a batch at a time, after relaying it: the batches
// outgrow the allocator's per-thread cache, and each of those allocations and
// frees takes the allocator's slow path. A block given back here goes to the
// next message of about its size instead. Per thread; nothing is synchronised.

#include <cstddef>
#include <string>

namespace ws::message_blocks {

/// Blocks from 32 bytes up to 8 KiB are kept; of those from 2^k bytes up to
/// twice that, 128 KiB / 2^k (so at most 2 MiB in all, all of it on the
/// shelves only after a burst of as many messages in flight).
inline constexpr std::size_t smallest_kept = 32;
inline constexpr std::size_t largest_kept = 8 * 1024 - 1;
inline constexpr std::size_t kept_bytes_per_shelf = 128 * 1024;

void keep(std::string& data) noexcept;

/// Takes the block of `data` (left empty) when it is of a size kept here
/// and the shelf for it has room; otherwise leaves `data` as it is.
inline void give_back(std::string& data) noexcept {
    const std::size_t capacity = data.capacity();
    if (capacity >= smallest_kept && capacity <= largest_kept) keep(data);
}

/// An empty string whose block holds at least `size` bytes when one is kept;
/// otherwise an empty string without a block.
std::string take(std::size_t size) noexcept;

/// Frees every block kept on this thread, and the shelves themselves, so that
/// the memory can go back to the system; later messages fill them again.
void release() noexcept;

}  // namespace ws::message_blocks
