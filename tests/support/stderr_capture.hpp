#pragma once

// What the process itself writes to standard error (the WebSocket layer's
// records, when a test runs the layer in-process).

#include "support/ws_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace support {

/// Captures everything written to file descriptor 2 (the layer's records)
/// while it lives, passing it on to the real stderr at once so that nothing is
/// lost if the process dies meanwhile.
class StderrCapture {
public:
    StderrCapture() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot create a pipe for stderr");
        read_fd_ = fds[0];
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[1]);
        reader_ = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const auto n = ::read(read_fd_, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return;
                [[maybe_unused]] auto written = ::write(saved_, chunk, static_cast<std::size_t>(n));
                {
                    std::lock_guard lock(mutex_);
                    text_.append(chunk, static_cast<std::size_t>(n));
                }
                grown_.notify_all();
            }
        });
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);  // drops the pipe's last writing end
        reader_.join();
        ::close(saved_);
        ::close(read_fd_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    /// Complete lines captured so far that start with `prefix`.
    std::vector<std::string> lines_starting_with(const std::string& prefix) {
        std::vector<std::string> lines;
        std::istringstream in(text());
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(prefix)) lines.push_back(line);
        return lines;
    }

    /// Waits up to `timeout` until `count` such lines have been captured.
    bool wait_for_lines(const std::string& prefix, std::size_t count,
                        std::chrono::milliseconds timeout = default_timeout) {
        std::unique_lock lock(mutex_);
        return grown_.wait_for(lock, timeout, [&] {
            std::size_t found = 0;
            for (std::size_t at = 0; (at = text_.find(prefix, at)) != std::string::npos; ++at)
                if (at == 0 || text_[at - 1] == '\n') ++found;
            return found >= count;
        });
    }

private:
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    int read_fd_ = -1;
    int saved_ = -1;
    std::mutex mutex_;
    std::condition_variable grown_;
    std::string text_;
    std::thread reader_;
};

}  // namespace support
