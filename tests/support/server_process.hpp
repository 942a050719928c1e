#pragma once

// Runs the real server binary as a child process for integration tests.
// Its stdout and stderr are pipes that the fixture reads while it waits, so
// the child never blocks on a full pipe; every wait takes a time limit.

#include "support/ws_client.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace support {

/// Limit for a server to start; generous because TLS and sanitizer builds start slowly.
inline constexpr std::chrono::milliseconds start_timeout = 30s;

struct ExitStatus {
    bool signalled = false;
    int value = 0;  // exit code, or the signal number when signalled

    static ExitStatus exited(int code) { return {false, code}; }
    static ExitStatus killed_by(int signal) { return {true, signal}; }
    bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

/// What an output line must be: exact text, or a predicate with a description.
class LineMatch {
public:
    LineMatch(std::string exact);
    LineMatch(const char* exact) : LineMatch(std::string(exact)) {}
    LineMatch(std::function<bool(std::string_view)> predicate, std::string description);

    bool operator()(std::string_view line) const { return predicate_(line); }
    const std::string& description() const { return description_; }

private:
    std::function<bool(std::string_view)> predicate_;
    std::string description_;
};
LineMatch starts_with(std::string prefix);
LineMatch contains(std::string part);

/// Arguments for ServerProcess::start_listening().
struct ServerConfig {
    bool tls = false;                                // false adds --disable-ssl
    std::optional<std::string> addr = "127.0.0.1";  // --addr; none: not passed (all interfaces)
    std::uint16_t port = 0;           // 0: a free port
    std::vector<std::string> extra_args;
    std::string binary = SIMPLE_SERVER_BINARY;
};

class ServerProcess {
public:
    /// Starts `binary` with `args` (argv[0] is `binary`), stdin on /dev/null.
    /// Throws std::runtime_error when it cannot be started.
    explicit ServerProcess(std::vector<std::string> args, std::string binary = SIMPLE_SERVER_BINARY);

    /// Kills the process if it still runs. When the current test has failed
    /// (or an exception is unwinding it), prints the command and its output.
    ~ServerProcess();

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    /// Starts the server with "[--disable-ssl] [--addr A] --port P" and the extra
    /// arguments, then waits for "Listening on https://A:P" and for the process
    /// to hold a listening socket on P. A free port taken by someone else in
    /// between is retried. Throws std::runtime_error (with the output) otherwise.
    static std::unique_ptr<ServerProcess> start_listening(ServerConfig config = {},
                                                          std::chrono::milliseconds timeout = start_timeout);

    pid_t pid() const { return pid_; }
    /// The address ("" when none was passed) and port given by start_listening().
    const std::string& addr() const { return addr_; }
    std::uint16_t port() const { return port_; }

    /// Complete lines (without their line feed) written so far.
    std::vector<std::string> stdout_lines();
    std::vector<std::string> stderr_lines();
    /// Everything written so far, including an unfinished last line.
    std::string stdout_text();
    std::string stderr_text();

    /// Index of the first complete line at or after `from` that matches,
    /// waiting up to `timeout`; nullopt when none came.
    std::optional<std::size_t> wait_for_stdout_line(const LineMatch& match,
                                                    std::chrono::milliseconds timeout = default_timeout,
                                                    std::size_t from = 0);
    std::optional<std::size_t> wait_for_stderr_line(const LineMatch& match,
                                                    std::chrono::milliseconds timeout = default_timeout,
                                                    std::size_t from = 0);

    /// Reads stdout in order: the line after the one this call gave last time
    /// (the first line on the first call); nullopt on time-out or end of output.
    std::optional<std::string> next_stdout_line(std::chrono::milliseconds timeout = default_timeout);

    /// Reads output until `condition()` holds or `timeout` passes. `condition`
    /// is checked after every piece of output, at the latest every `recheck`.
    bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                    std::chrono::milliseconds recheck = 1000ms);

    void send_signal(int signal);

    /// Waits for the process to end and for the rest of its output; nullopt
    /// on time-out (the process then still runs).
    std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = default_timeout);

    /// True while the process has not ended (reads pending output first).
    bool running();

    /// True when the process holds a listening TCP socket on `port`.
    bool is_listening_on(std::uint16_t port) const;

    /// The command line and all output so far, for failure messages.
    std::string report();

private:
    struct Stream {
        int fd = -1;
        std::string text;
        std::vector<std::string> lines;
        std::size_t line_start = 0;  // offset in `text` of the unfinished line
    };

    /// Waits up to `timeout` for output or the end of the process, then reads
    /// everything that is there. False when nothing is left to wait for.
    bool pump(std::chrono::milliseconds timeout);
    void read_from(Stream& stream);
    void reap(int wait_flags);
    std::optional<std::size_t> wait_for_line(Stream& stream, const LineMatch& match,
                                             std::chrono::milliseconds timeout, std::size_t from);

    std::vector<std::string> argv_;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    Stream out_;
    Stream err_;
    std::optional<ExitStatus> exit_status_;
    std::size_t stdout_cursor_ = 0;
    std::string addr_;
    std::uint16_t port_ = 0;
};

}  // namespace support
