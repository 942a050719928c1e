/*
 * Rate-limits refusal lines in one-second windows: refuse() first lets flush() close a window
 * older than a second, writing any suppressed count and resetting both counters, then writes the
 * line or only counts it.
 */
#include "text/refusal_log.hpp"

#include <string>

namespace text {

namespace {

void append_safe(std::string& line, std::string_view text) {
    // Bytes below 0x20 and 0x7F become '?', so a newline in either text cannot split one refusal
    // into two lines; bytes from 0x80 pass unchanged.
    for (const char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
}

}  // namespace

RefusalLog::RefusalLog(std::ostream& out, std::size_t lines_per_second)
    : out_(out), lines_per_second_(lines_per_second) {}

void RefusalLog::flush(clock::time_point now) {
    if (now - window_start_ < std::chrono::seconds(1)) return;
    if (suppressed_ > 0) {
        out_ << std::to_string(suppressed_) + " refusal lines suppressed\n" << std::flush;
        suppressed_ = 0;
    }
    window_start_ = now;
    written_in_window_ = 0;
}

void RefusalLog::refuse(std::string_view reason, std::string_view address, clock::time_point now) {
    flush(now);
    if (written_in_window_ >= lines_per_second_) {
        ++suppressed_;
        return;
    }
    ++written_in_window_;
    std::string line = "refused ";
    append_safe(line, address);
    line += ": ";
    append_safe(line, reason);
    line.push_back('\n');
    out_ << line << std::flush;
}

}  // namespace text
