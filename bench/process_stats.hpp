#pragma once

// What the generator reads about the server process from /proc.

#include <cstdint>

namespace bench {

/// VmRSS of process `pid` in KiB; throws when it cannot be read.
std::uint64_t resident_kib(int pid);

/// User plus system CPU time that process `pid` has used so far, in seconds.
double cpu_seconds(int pid);

/// The same for this process.
double own_cpu_seconds();

/// Busy CPU time of the whole machine, summed over all cores, in seconds.
/// Less the server's and the generator's own time it shows how much other
/// work shared the cores during a measurement.
double machine_busy_seconds();

}  // namespace bench
