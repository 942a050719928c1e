#include "text/console.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace console {

namespace {

constexpr std::size_t block_size = 64 * 1024;
// Output the descriptor would not take (non-blocking and full) stays buffered
// up to this much; beyond it, it is dropped rather than held without bound.
constexpr std::size_t pending_limit = 16 * block_size;

struct State {
    bool terminal = false;
    std::string buffer;
};

State& state() {
    static State s;
    return s;
}

// Writes as much of the buffer as fd 1 takes now. Whatever cannot be written
// because of an error is dropped; only a would-block leaves the rest buffered.
void write_out(State& s) {
    std::size_t done = 0;
    while (done < s.buffer.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, s.buffer.data() + done, s.buffer.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            s.buffer.erase(0, done);
            if (s.buffer.size() > pending_limit) s.buffer.clear();
            return;
        }
        break;  // closed pipe, full disk, bad descriptor: the lines are lost
    }
    s.buffer.clear();
}

void flush_at_exit() { flush(); }

// Writes out what is buffered once a line on a terminal is done (the text
// appended from `from` on holds a newline) or a block is full.
void appended(State& s, std::size_t from) {
    const bool line_done = s.terminal && s.buffer.find('\n', from) != std::string::npos;
    if (line_done || s.buffer.size() >= block_size) write_out(s);
}

}  // namespace

void init() {
    State& s = state();
    if (::fcntl(STDOUT_FILENO, F_GETFD) == -1 && errno == EBADF) {
        const int fd = ::open("/dev/null", O_WRONLY);
        if (fd >= 0 && fd != STDOUT_FILENO) {
            ::dup2(fd, STDOUT_FILENO);
            ::close(fd);
        }
    }
    s.terminal = ::isatty(STDOUT_FILENO) == 1;
    s.buffer.reserve(block_size);
    // Registered after state() exists, so it runs before the buffer is destroyed.
    static const bool registered = std::atexit(flush_at_exit) == 0;
    (void)registered;
}

void print(std::string_view text, std::string_view end) {
    State& s = state();
    const std::size_t from = s.buffer.size();
    s.buffer.append(text);
    s.buffer.append(end);
    appended(s, from);
}

void print_filled(std::string_view templ, std::initializer_list<text::Value> args) {
    State& s = state();
    const std::size_t from = s.buffer.size();
    try {
        text::append_fill(s.buffer, templ, args);
    } catch (...) {
        s.buffer.resize(from);  // no half line
        throw;
    }
    s.buffer.push_back('\n');
    appended(s, from);
}

void flush() {
    State& s = state();
    if (!s.buffer.empty()) write_out(s);
}

}  // namespace console
