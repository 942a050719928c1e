#pragma once

// The process's own resource figures, from /proc/self and getrlimit.

#include <cstdint>
#include <optional>
#include <string_view>

namespace metrics {

struct ProcessStats {
    double resident_memory_bytes = 0;
    double cpu_seconds = 0;         // user and system
    double start_time_seconds = 0;  // since the Unix epoch
    double open_fds = 0;
    double max_fds = 0;  // the soft limit
};

/// The figures of /proc/self/stat's text that follow the command name:
/// utime, stime and starttime in clock ticks, rss in pages.
struct StatFields {
    std::uint64_t utime_ticks = 0;
    std::uint64_t stime_ticks = 0;
    std::uint64_t start_ticks = 0;  // since boot
    std::uint64_t rss_pages = 0;
};

/// Parses a /proc/<pid>/stat line; nullopt when it is not one. The command
/// name may hold spaces and parentheses, so fields are counted from the last ')'.
std::optional<StatFields> parse_proc_stat(std::string_view line);

/// Reads this process's figures; a figure that cannot be read stays 0.
ProcessStats read_process_stats();

}  // namespace metrics
