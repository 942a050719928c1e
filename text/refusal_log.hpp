#pragma once

// Lines on standard error for refused requests and connections. A flood of
// refusals is exactly what an attacker can cause, so the lines are
// rate-limited: at most N per second, then one line saying how many were
// left out, so the log stays bounded whatever arrives.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <string_view>

namespace text {

class RefusalLog {
public:
    using clock = std::chrono::steady_clock;

    /// Writes to `out` (standard error in the server) at most
    /// `lines_per_second` refusal lines per second.
    RefusalLog(std::ostream& out, std::size_t lines_per_second);

    /// "refused <address>: <reason>", unless this second's lines are used up.
    /// Control characters in either text are written as '?'.
    void refuse(std::string_view reason, std::string_view address, clock::time_point now);

    /// Writes the summary of a finished second with suppressed lines, if any:
    /// "<n> refusal lines suppressed". refuse() calls it too; a timer may call
    /// it so the summary of the last burst is not held back.
    void flush(clock::time_point now);

private:
    std::ostream& out_;
    std::size_t lines_per_second_;
    clock::time_point window_start_{};
    std::size_t written_in_window_ = 0;
    std::size_t suppressed_ = 0;
};

}  // namespace text
