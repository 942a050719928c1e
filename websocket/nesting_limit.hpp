#pragma once

// How deep completions may nest when they run inside the call that starts
// their operation rather than from the loop's queue. Both ways a read
// completes at once (a read served from bytes read ahead, and a step Beast
// completes without I/O) keep to it, so that a burst of small messages cannot
// grow the stack without bound.

namespace ws::detail {

inline constexpr int max_nested_completions = 8;

}  // namespace ws::detail
