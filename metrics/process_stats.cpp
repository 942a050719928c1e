/*
 * Reads the process's figures from /proc/self/stat, /proc/stat, /proc/self/fd and getrlimit each
 * time read_process_stats() is called. parse_proc_stat() pulls the four needed fields out of the
 * stat line. read_process_stats() converts clock ticks to seconds and pages to bytes, and adds the
 * boot time to give a start time since the epoch.
 */
#include "metrics/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <system_error>

namespace metrics {

namespace {

// A missing or unreadable file yields an empty string, which parse_proc_stat() rejects because it
// has no ')'.
std::string first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

/// Boot time from /proc/stat's "btime" line, in seconds since the epoch.
std::uint64_t boot_time_seconds() {
    std::ifstream in("/proc/stat");
    std::string key;
    std::uint64_t value = 0;
    // Reads the first word of each line and skips the rest of that line. Without a "btime" line
    // the result is 0, and the start time is then only its offset since boot.
    while (in >> key) {
        if (key == "btime" && in >> value) return value;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

double count_open_fds() {
    std::error_code ec;
    double count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    // Listing the directory opens a descriptor that shows up in the listing itself, so it is not
    // counted.
    return count - 1;  // the iterator's own descriptor
}

}  // namespace

std::optional<StatFields> parse_proc_stat(std::string_view line) {
    // Counting from the last ')' keeps a command name such as "a) b" from shifting the field
    // numbers.
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // Fields after the name, numbered as in proc(5): 3 state, 14 utime,
    // 15 stime, 22 starttime, 24 rss.
    std::istringstream fields{std::string(line.substr(close + 1))};
    std::string field;
    StatFields result;
    // The first word after ')' is field 3 (the state), so number matches the field numbering of
    // proc(5).
    for (int number = 3; fields >> field; ++number) {
        std::uint64_t* target = number == 14   ? &result.utime_ticks
                                : number == 15 ? &result.stime_ticks
                                : number == 22 ? &result.start_ticks
                                : number == 24 ? &result.rss_pages
                                               : nullptr;
        if (target == nullptr) continue;
        const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), *target);
        // A wanted field must be an entire unsigned decimal number. A sign, a fraction or trailing
        // text rejects the whole line.
        if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
        // Field 24 is the last one needed, so later fields are never read. A line that ends before
        // field 24 falls through to nullopt.
        if (number == 24) return result;
    }
    return std::nullopt;
}

ProcessStats read_process_stats() {
    ProcessStats stats;
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // sysconf returns -1 on failure, and the ticks > 0 test keeps the code from dividing by it.
    // For example, 250 utime plus 50 stime ticks at 100 ticks per second gives 3.0 CPU seconds.
    if (const auto stat = parse_proc_stat(first_line("/proc/self/stat")); stat && ticks > 0) {
        stats.cpu_seconds = static_cast<double>(stat->utime_ticks + stat->stime_ticks) / ticks;
        stats.resident_memory_bytes =
            static_cast<double>(stat->rss_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
        // Constant for the process, but cheap enough to recompute per scrape.
        stats.start_time_seconds =
            static_cast<double>(boot_time_seconds()) + static_cast<double>(stat->start_ticks) / ticks;
    }
    stats.open_fds = count_open_fds();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        stats.max_fds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                        : static_cast<double>(limit.rlim_cur);
    return stats;
}

}  // namespace metrics
