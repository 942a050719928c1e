#pragma once

#include <string>

/// Prepares the process before anything else runs: missing standard streams
/// are reopened on /dev/null, SIGPIPE and SIGXFSZ are ignored, and the
/// open-file soft limit is raised to the hard limit (every connection is a
/// descriptor).
void prepare_process();

/// The canonical directory that holds the running executable, from
/// /proc/self/exe; exits with a clear error when it cannot be determined.
std::string executable_directory();

/// Flushes console output and ends the process with `status`.
[[noreturn]] void exit_process(int status);
