/*
 * These tests check how console output is buffered by pointing fd 1 at a pipe or a
 * pseudo-terminal. A pipe holds text until flush or until a large block has built up. A terminal
 * gets each finished line at once, a formatted line is printed whole or not at all, and a pipe
 * with no reader loses its output without stopping later printing. StdoutRedirect swaps fd 1 and
 * calls console::init after each swap, and the tests depend on that re-detection. drain and
 * read_terminal then collect what reached the far end.
 */
#include "text/console.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Points fd 1 at another descriptor for the life of the object. Results are
// collected while redirected and checked after restore(), so that gtest's own
// failure output never lands in the captured stream.
class StdoutRedirect {
public:
    // stdio is flushed before the swap, so C-level output already pending goes to the old
    // destination. console::init runs after dup2, so the buffering it picks reflects the target.
    explicit StdoutRedirect(int target) {
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(target, STDOUT_FILENO);
        console::init();
    }
    ~StdoutRedirect() { restore(); }

    void restore() {
        // restore may run twice, explicitly and then from the destructor. Setting saved_ to -1
        // makes the second call do nothing.
        if (saved_ < 0) return;
        // Text still buffered in console must be pushed into the redirected target before fd 1 is
        // switched back, or it would leak into the real stdout.
        console::flush();
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        saved_ = -1;
        console::init();
    }

private:
    int saved_ = -1;
};

// Everything readable now from a non-blocking descriptor.
std::string drain(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // The descriptor is non-blocking. A return of -1 means nothing is readable right now, and
        // 0 means the writer is gone; both end the read.
        if (n <= 0) return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

// A pseudo-terminal hands data over asynchronously: wait up to `wait_ms` for
// `want` bytes (or, with want == 0, for anything at all to turn up).
std::string read_terminal(int fd, std::size_t want, int wait_ms) {
    std::string out;
    // Each round polls for at most 10 ms, so the loop runs about wait_ms/10 times. With want == 0
    // the size test never ends it early. For example, read_terminal(master, 0, 200) always spends
    // about 20 rounds collecting whatever turns up.
    for (int waited = 0; waited < wait_ms && (want == 0 || out.size() < want); waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10) == 1) out += drain(fd);
    }
    return out;
}

struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        // A constructor cannot use gtest's ASSERT macros, so a failed pipe2 aborts the run
        // outright.
        if (::pipe2(fds, O_NONBLOCK) != 0) std::abort();
        read_end = fds[0];
        write_end = fds[1];
        // Room for a whole block, so a write of 64 KiB goes through at once.
        ::fcntl(write_end, F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        if (read_end >= 0) ::close(read_end);
        if (write_end >= 0) ::close(write_end);
    }
};

// The empty end argument suppresses the newline, so "Stopping server... " and "Stopped." share one
// line. The bytes \xff and \r pass through unaltered. Nothing reaches the pipe until flush.
TEST(Console, PipeIsBlockBufferedUntilFlush) {
    Pipe pipe;
    StdoutRedirect redirect(pipe.write_end);
    console::print("Starting server...");
    console::print("caf\u00e9 \xff raw bytes\r");
    console::print("Stopping server... ", "");
    console::print("Stopped.");
    const std::string before_flush = drain(pipe.read_end);
    console::flush();
    const std::string after_flush = drain(pipe.read_end);
    redirect.restore();

    EXPECT_EQ(before_flush, "");
    EXPECT_EQ(after_flush, "Starting server...\ncaf\u00e9 \xff raw bytes\r\nStopping server... Stopped.\n");
}

// A value containing "{x}" is not treated as a placeholder. The call that is one value short
// throws std::invalid_argument and leaves no partial text in the output. {!r} quotes a'1 with
// double quotes because it contains a single quote, and text::Bytes prints as b'\x00z'.
TEST(Console, FilledLineIsWholeOrNotAtAll) {
    Pipe pipe;
    StdoutRedirect redirect(pipe.write_end);
    console::print("Starting", " ");
    console::print_format("{} -> {}: {}", "a1", "b1", "caf\u00e9 {x}");
    bool threw = false;
    try {
        console::print_format("{} -> {}: {}", "a1", "b1");  // one value short
    } catch (const std::invalid_argument&) {
        threw = true;
    }
    console::print_format("{!r} sent {}", "a'1", text::Bytes{std::string_view("\0z", 2)});
    console::flush();
    const std::string out = drain(pipe.read_end);
    redirect.restore();

    EXPECT_TRUE(threw);
    EXPECT_EQ(out, "Starting a1 -> b1: caf\u00e9 {x}\n\"a'1\" sent b'\\x00z'\n");
}

TEST(Console, FullBlockIsWrittenWithoutFlush) {
    Pipe pipe;
    StdoutRedirect redirect(pipe.write_end);
    const std::string line(1000, 'x');
    std::size_t printed = 0;
    // Each print adds 1000 bytes plus a newline. The loop stops after 66 lines, at 66,066 bytes,
    // and the test expects every one of them written before flush with nothing left for it.
    while (printed < 64 * 1024) {
        console::print(line);
        printed += line.size() + 1;
    }
    const std::string written = drain(pipe.read_end);
    console::flush();
    const std::string rest = drain(pipe.read_end);
    redirect.restore();

    EXPECT_EQ(written.size(), printed);
    EXPECT_EQ(rest, "");
}

TEST(Console, ClosedPipeDropsOutputAndCarriesOn) {
    // With SIGPIPE ignored, a write to a pipe with no reader fails with an error instead of
    // killing the test process. The previous handler is put back afterwards.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    ::close(pipe.read_end);
    pipe.read_end = -1;
    {
        StdoutRedirect redirect(pipe.write_end);
        for (int i = 0; i < 2000; ++i) console::print("lost line lost line lost line lost line");
        console::flush();
        // A second flush on the failed destination must also return normally.
        console::flush();
    }
    std::signal(SIGPIPE, previous);

    // Nothing of the lost lines is kept for the next destination.
    Pipe next;
    // A fresh pipe shows that only the new line arrives, so none of the 2000 lost lines were kept
    // buffered.
    StdoutRedirect redirect(next.write_end);
    console::print("after");
    console::flush();
    const std::string written = drain(next.read_end);
    redirect.restore();
    EXPECT_EQ(written, "after\n");
}

TEST(Console, TerminalIsLineBuffered) {
    // posix_openpt, grantpt and unlockpt must all succeed before ptsname names a slave that can be
    // opened. O_NONBLOCK on the master lets drain stop when it is empty.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    termios raw{};
    ASSERT_EQ(::tcgetattr(terminal, &raw), 0);
    ::cfmakeraw(&raw);  // no \n -> \r\n translation
    ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &raw), 0);

    std::string first, partial, joined;
    {
        StdoutRedirect redirect(terminal);
        console::print("Starting server...");
        // 19 is the length of "Starting server...\n". It reaches the terminal without any flush.
        first = read_terminal(master, 19, 5000);
        console::print("Stopping server... ", "");
        // A line that has no newline yet stays buffered, so 200 ms of waiting must collect
        // nothing.
        partial = read_terminal(master, 0, 200);
        console::print("Stopped.");
        // 28 bytes: the 19-byte "Stopping server... ", the 8-byte "Stopped." and the newline, all
        // arriving as one line.
        joined = read_terminal(master, 28, 5000);
    }
    ::close(terminal);
    ::close(master);

    EXPECT_EQ(first, "Starting server...\n");
    EXPECT_EQ(partial, "");
    EXPECT_EQ(joined, "Stopping server... Stopped.\n");
}

}  // namespace
