/*
 * Starts a child program with stdout and stderr on non-blocking pipes, gathers its output as text
 * and as lines, and notices its exit through a pidfd or by checking often. pump() is the one place
 * that polls the pipes and the pidfd, drains output through read_from() and reaps the child. Every
 * wait (wait_until, wait_for_line, wait_exit, next_stdout_line) loops over pump() until a
 * deadline. start_listening() adds the server's flags and waits for both a listening log line and
 * a listening socket it finds through /proc. The destructor kills a child that is still running
 * and prints the report when the test has failed.
 */
#include "support/server_process.hpp"

#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace support {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it right after the failing call, before anything else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// -1 marks the stream as closed for read_from() and pump().
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Rounds up, so a deadline 0.3 ms away gives 1 ms rather than 0. A deadline already past gives 0.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

/// Inodes of listening TCP sockets on `port` in one /proc/net table.
void listening_inodes(const char* table, std::uint16_t port, std::set<std::string>& inodes) {
    // A table that is missing leaves the stream failed, so no rows are read.
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The local address is hex, with the port after the last colon: "…:1F90" parses as port
        // 8080.
        const auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos)  // 0A: LISTEN
            continue;
        // The tenth field is the socket's inode, which /proc/<pid>/fd links name.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    // strsignal adds the signal's name to its number.
    if (status.signalled) return out << "killed by signal " << status.value << " (" << strsignal(status.value) << ")";
    return out << "exit status " << status.value;
}

LineMatch::LineMatch(std::string exact)
    : predicate_([exact](std::string_view line) { return line == exact; }), description_('"' + exact + '"') {}

LineMatch::LineMatch(std::function<bool(std::string_view)> predicate, std::string description)
    : predicate_(std::move(predicate)), description_(std::move(description)) {}

LineMatch starts_with(std::string prefix) {
    auto description = "a line starting with \"" + prefix + '"';
    return LineMatch([prefix = std::move(prefix)](std::string_view line) { return line.starts_with(prefix); },
                     std::move(description));
}

LineMatch contains(std::string part) {
    auto description = "a line containing \"" + part + '"';
    return LineMatch(
        [part = std::move(part)](std::string_view line) { return line.find(part) != std::string_view::npos; },
        std::move(description));
}

ServerProcess::ServerProcess(std::vector<std::string> args, std::string binary) {
    argv_.push_back(std::move(binary));
    argv_.insert(argv_.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));

    // Only the reading ends are non-blocking: the child must block on a full pipe.
    int out_pipe[2], err_pipe[2], exec_pipe[2];
    // All three pipes are close-on-exec. dup2 clears that flag on fds 1 and 2, but the exec pipe's
    // write end keeps it, so a successful exec closes it.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0)
        fail("cannot create pipes");
    // The fixture reads the output only inside its own calls; a large pipe
    // keeps a chatty server from blocking on it while a test talks to it.
    for (int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
    // Gives the child an empty stdin.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) fail("cannot open /dev/null");

    // Pointers into argv_ are built before fork, so the child allocates nothing.
    std::vector<char*> argv;
    for (auto& arg : argv_) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) fail("cannot fork");
    if (pid_ == 0) {
        // Child: async-signal-safe calls only. It must not inherit the test's
        // sockets (a client's socket held open here would never close), nor
        // its signal settings.
        ::dup2(null_fd, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        // close_range with CLOSE_RANGE_CLOEXEC marks every fd from 3 up close-on-exec rather than
        // closing it, so exec_pipe[1] stays open until execv succeeds.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        // SIGKILL and SIGSTOP are skipped because their handling cannot be changed.
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        ::execv(argv[0], argv.data());
        // execv returns only on failure. The errno goes to the parent, and _exit leaves the
        // parent's stdio buffers and atexit handlers alone.
        const int error = errno;
        [[maybe_unused]] auto written = ::write(exec_pipe[1], &error, sizeof error);
        ::_exit(127);
    }

    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    // The parent closed its copies of the write ends, so a read gives end-of-file once the child
    // and its children close theirs.
    out_.fd = out_pipe[0];
    err_.fd = err_pipe[0];
    ::fcntl(out_.fd, F_SETFL, O_NONBLOCK);
    ::fcntl(err_.fd, F_SETFL, O_NONBLOCK);

    // The exec pipe closes on a successful exec and carries errno otherwise.
    int exec_error = 0;
    // Blocks until the exec pipe closes (got 0: exec succeeded) or the child writes its errno (got
    // > 0).
    ssize_t got;
    do got = ::read(exec_pipe[0], &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (got > 0) {
        // The failed child has already called _exit, so the blocking reap returns promptly and
        // leaves no zombie.
        reap(0);
        close_fd(out_.fd);
        close_fd(err_.fd);
        throw std::runtime_error("cannot run " + argv_[0] + ": " + std::strerror(exec_error));
    }
    // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
    // -1 is handled: pump() then re-checks the child often.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ServerProcess::~ServerProcess() {
    // Only a child not yet reaped is killed and waited for; a reaped pid may belong to another
    // process.
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    // An exception on its way to the test runner is a failure not yet recorded.
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0) std::cerr << report();
    close_fd(out_.fd);
    close_fd(err_.fd);
    close_fd(pidfd_);
}

std::unique_ptr<ServerProcess> ServerProcess::start_listening(ServerConfig config, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (int attempt = 1;; ++attempt) {
        // A fixed port is used as given; port 0 takes a free port on each try.
        const auto port = config.port != 0 ? config.port : free_port();
        std::vector<std::string> args;
        if (!config.tls) args.emplace_back("--disable-ssl");
        if (config.addr) args.insert(args.end(), {"--addr", *config.addr});
        args.insert(args.end(), {"--port", std::to_string(port)});
        args.insert(args.end(), config.extra_args.begin(), config.extra_args.end());

        auto server = std::make_unique<ServerProcess>(std::move(args), config.binary);
        server->addr_ = config.addr.value_or("");
        server->port_ = port;
        const LineMatch listening("Listening on https://" + server->addr_ + ":" + std::to_string(port));
        // The listening line comes before the bind, so also wait for the socket.
        const bool up = server->wait_until(
            [&] {
                // Checked every 10 ms: the process still runs, the line has appeared, and its own
                // fd holds a listening socket on the port.
                return !server->exit_status_ && server->wait_for_stdout_line(listening, 0ms) &&
                       server->is_listening_on(port);
            },
            remaining(deadline), 10ms);
        if (up) return server;
        // Someone else may have taken the free port between our check and the bind.
        if (config.port == 0 && server->exit_status_ && attempt < 3 && Clock::now() < deadline) continue;
        throw std::runtime_error("server did not start listening on port " + std::to_string(port) + "\n" +
                                 server->report());
    }
}

std::vector<std::string> ServerProcess::stdout_lines() {
    // Pumps first so output already written is included; returns a copy.
    pump(0ms);
    return out_.lines;
}

std::vector<std::string> ServerProcess::stderr_lines() {
    pump(0ms);
    return err_.lines;
}

std::string ServerProcess::stdout_text() {
    pump(0ms);
    return out_.text;
}

std::string ServerProcess::stderr_text() {
    pump(0ms);
    return err_.text;
}

std::optional<std::size_t> ServerProcess::wait_for_stdout_line(const LineMatch& match,
                                                               std::chrono::milliseconds timeout, std::size_t from) {
    return wait_for_line(out_, match, timeout, from);
}

std::optional<std::size_t> ServerProcess::wait_for_stderr_line(const LineMatch& match,
                                                               std::chrono::milliseconds timeout, std::size_t from) {
    return wait_for_line(err_, match, timeout, from);
}

std::optional<std::size_t> ServerProcess::wait_for_line(Stream& stream, const LineMatch& match,
                                                        std::chrono::milliseconds timeout, std::size_t from) {
    std::optional<std::size_t> found;
    // checked keeps its place across wait_until's calls, so each line is tested once. Passing a
    // returned index + 1 as from resumes after that match.
    std::size_t checked = from;  // lines before this one did not match
    wait_until(
        [&] {
            for (; checked < stream.lines.size(); ++checked)
                if (match(stream.lines[checked])) {
                    found = checked;
                    return true;
                }
            return false;
        },
        timeout);
    return found;
}

std::optional<std::string> ServerProcess::next_stdout_line(std::chrono::milliseconds timeout) {
    // stdout_cursor_ moves on its own, apart from wait_for_stdout_line's from.
    if (!wait_until([&] { return stdout_cursor_ < out_.lines.size(); }, timeout)) return std::nullopt;
    return out_.lines[stdout_cursor_++];
}

bool ServerProcess::wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds recheck) {
    const auto deadline = Clock::now() + timeout;
    // Gathers available output before the first check, so a condition already true costs no wait.
    pump(0ms);
    while (!condition()) {
        const auto left = remaining(deadline);
        if (left == 0ms) return false;
        // pump() returns false only when both pipes are closed and the child is reaped, so nothing
        // more can change.
        if (!pump(std::min(left, recheck))) return condition();  // the process has ended and said everything
    }
    return true;
}

void ServerProcess::send_signal(int signal) {
    // Refused once reaped, since the pid may already name another process.
    if (exit_status_)
        throw std::runtime_error("cannot signal process " + std::to_string(pid_) + ": it has already ended");
    if (::kill(pid_, signal) != 0) fail("cannot signal process " + std::to_string(pid_));
}

std::optional<ExitStatus> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
    // Also waits for the pipes to close, so the output is complete afterwards.
    wait_until([&] { return exit_status_ && out_.fd < 0 && err_.fd < 0; }, timeout);
    return exit_status_;
}

bool ServerProcess::running() {
    // Reaps without blocking, so a child that just exited counts as not running.
    pump(0ms);
    return !exit_status_;
}

bool ServerProcess::is_listening_on(std::uint16_t port) const {
    std::set<std::string> inodes;
    listening_inodes("/proc/net/tcp", port, inodes);
    listening_inodes("/proc/net/tcp6", port, inodes);
    // No listening socket on the port at all, so no need to scan the fds.
    if (inodes.empty()) return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
        auto target = std::filesystem::read_symlink(entry.path(), ec).string();
        // For a link such as "socket:[12345]", substr(8, size - 9) takes "12345", dropping the
        // 8-byte prefix and the closing bracket.
        if (!ec && target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9))) return true;
    }
    return false;
}

std::string ServerProcess::report() {
    // Pumps first, so the report holds all output available now.
    pump(0ms);
    std::ostringstream text;
    text << "--- command:";
    for (const auto& arg : argv_) text << " '" << arg << "'";
    text << "\n--- ";
    if (exit_status_)
        text << *exit_status_;
    else
        text << "still running";
    text << "\n--- stdout:\n" << out_.text << "\n--- stderr:\n" << err_.text << "\n--- end\n";
    return text.str();
}

bool ServerProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[3];
    nfds_t count = 0;
    for (int fd : {out_.fd, err_.fd})
        if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    const bool child_pending = !exit_status_;
    if (child_pending && pidfd_ >= 0) fds[count++] = pollfd{pidfd_, POLLIN, 0};
    // Nothing left to watch: both pipes are closed and the child is reaped.
    if (count == 0 && !child_pending) return false;

    // Without a pidfd the end of the child is noticed by re-checking often.
    auto wait = timeout;
    // Without a pidfd, poll wakes at least every 20 ms so reap() can see the exit.
    if (child_pending && pidfd_ < 0) wait = std::min(wait, std::chrono::milliseconds(20));
    int ready;
    do ready = ::poll(fds, count, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    if (ready < 0) fail("poll on the output of process " + std::to_string(pid_));

    // Both reads are non-blocking, so reading every stream whatever poll reported costs nothing
    // when one is empty.
    read_from(out_);
    read_from(err_);
    // WNOHANG reaps only a child that has already exited.
    if (child_pending) reap(WNOHANG);
    return true;
}

void ServerProcess::read_from(Stream& stream) {
    if (stream.fd < 0) return;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(stream.fd, buffer, sizeof buffer);
        // Reads until EAGAIN, so one call drains all that is buffered.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        if (got <= 0) {  // end of output, or an error that ends it just the same
            close_fd(stream.fd);
            break;
        }
        stream.text.append(buffer, static_cast<std::size_t>(got));
    }
    // Only text ending in a newline becomes a line. For "a\nb", "a" is added and line_start moves
    // to 2, while "b" waits for its newline. A last line with no newline stays only in text.
    for (auto end = stream.text.find('\n', stream.line_start); end != std::string::npos;
         end = stream.text.find('\n', stream.line_start)) {
        stream.lines.push_back(stream.text.substr(stream.line_start, end - stream.line_start));
        stream.line_start = end + 1;
    }
}

void ServerProcess::reap(int wait_flags) {
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, wait_flags);
    while (got < 0 && errno == EINTR);
    // With WNOHANG, 0 means still running; on any result other than the pid, the state stays as it
    // is.
    if (got != pid_) return;
    if (WIFSIGNALED(status))
        exit_status_ = ExitStatus::killed_by(WTERMSIG(status));
    else
        exit_status_ = ExitStatus::exited(WEXITSTATUS(status));
    // The pidfd is no longer needed once the exit status is recorded, and pump() stops polling it.
    close_fd(pidfd_);
}

}  // namespace support
