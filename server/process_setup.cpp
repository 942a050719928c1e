/*
 * Process-level helpers for start and exit. They reopen absent standard descriptors on /dev/null
 * and ignore SIGPIPE and SIGXFSZ, so failing writes return errors rather than killing the process.
 * They also raise the open-file soft limit, locate the executable, and leave through _Exit after
 * flushing output.
 */
#include "server/process_setup.hpp"

#include "text/console.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

void reopen_if_closed(int fd, int flags) {
    // Only EBADF from F_GETFD means the descriptor is closed; an open descriptor or any other
    // error leaves it untouched.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
    const int opened = ::open("/dev/null", flags);
    // If open() already handed out fd itself, it is kept as it is; otherwise it is duplicated onto
    // fd and the extra descriptor is closed.
    if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
    }
}

}  // namespace

void prepare_process() {
    // In order, so that open() hands out exactly the missing descriptor.
    reopen_if_closed(STDIN_FILENO, O_RDONLY);
    reopen_if_closed(STDOUT_FILENO, O_WRONLY);
    reopen_if_closed(STDERR_FILENO, O_WRONLY);

    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    rlimit limit{};
    // The limit is raised only when the soft limit is below the hard one; a failed get or set
    // leaves it as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string executable_directory() {
    std::error_code ec;
    const auto executable = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) {
        std::fprintf(stderr, "simple_server: cannot determine the executable's directory from /proc/self/exe: %s\n",
                     ec.message().c_str());
        std::exit(1);
    }
    return executable.parent_path().string();
}

void exit_process(int status) {
    console::flush();
    std::fflush(stderr);
    // _Exit skips atexit handlers and static destructors, so buffered output has to be flushed by
    // hand first.
    std::_Exit(status);
}
