/*
 * Samples Linux /proc and getrusage for a process's resident memory, for a process's or this
 * process's accumulated CPU time, and for the whole machine's busy CPU time. The times are
 * cumulative readings, to be differenced between two samples. Each /proc reader loads the whole
 * file through read_file, which throws when the file cannot be opened, then parses text fields.
 * Clock-tick counts become seconds through the system tick rate.
 */
#include "bench/process_stats.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::uint64_t resident_kib(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::istringstream status(read_file(path));
    std::string line;
    while (std::getline(status, line)) {
        // Only a line that begins with VmRSS: counts. stoull skips the blanks after the colon and
        // stops at the kB unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    }
    throw std::runtime_error("no VmRSS line in " + path);
}

double cpu_seconds(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const std::string stat = read_file(path);
    // The command name may contain blanks; the fields after it may not.
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) throw std::runtime_error("malformed " + path);
    // Skipping the last closing parenthesis and the blank after it leaves field 3, the state,
    // first in the stream.
    std::istringstream fields(stat.substr(end_of_name + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoul(field);
        if (i == 15) stime = std::stoul(field);
    }
    // Ticks become seconds: 250 user plus 50 system ticks at 100 ticks per second give 3.0.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double machine_busy_seconds() {
    std::istringstream stat(read_file("/proc/stat"));
    std::string label;
    stat >> label;  // the first line sums all cores
    if (label != "cpu") throw std::runtime_error("unexpected first line in /proc/stat");
    unsigned long long value = 0, busy = 0;
    // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
    for (int i = 0; i < 8 && stat >> value; ++i)
        if (i != 3 && i != 4) busy += value;
    return static_cast<double>(busy) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_utime and ru_stime hold seconds plus microseconds, combined here into fractional seconds.
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace bench
