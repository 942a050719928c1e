/*
 * Finds a TCP port number that is free both on an IPv4 address and on [::] at once. The kernel
 * picks an ephemeral port on the IPv4 address, and then the same number is bound on [::]. If the
 * IPv6 bind finds the port taken, both sockets are dropped and the search starts over, up to 100
 * times. free_port() closes both sockets and returns only the number. PortHolder keeps both
 * sockets open and listening for as long as it lives.
 */
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace support {

namespace {

// Closes the descriptor when it goes out of scope unless release() was called, so every throw or
// retry in bind_socket and pick_port closes its sockets. A value of -1 is never closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads errno when it is called, so it must come straight after the call that failed, before
// anything else can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

/// Binds a new socket to `address` (numeric) and `port`; -1 when the port is taken.
int bind_socket(const char* address, std::uint16_t port) {
    const bool v6 = std::strchr(address, ':') != nullptr;
    Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) fail("cannot create a socket");
    int rc;
    if (v6) {
        // Only the IPv6 space, like a server that binds both families.
        int on = 1;
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &sa.sin6_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
        // A taken port gives -1 so that pick_port can try another number. Any other bind error
        // throws.
        if (errno == EADDRINUSE) return -1;
        fail(std::string("cannot bind ") + address + " port " + std::to_string(port));
    }
    // The caller now owns the descriptor, and the Fd guard no longer closes it.
    return fd.release();
}

std::uint16_t bound_port(int fd) {
    sockaddr_storage sa{};
    socklen_t length = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) fail("getsockname");
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

/// A port the kernel chose on `v4_address` that is also free on [::]. Both
/// sockets are handed back bound, not listening.
std::uint16_t pick_port(const char* v4_address, int& v4_fd, int& v6_fd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Port 0 lets the kernel choose. If the IPv6 bind below fails, this socket is closed at
        // the end of the iteration, which frees its port before the next attempt.
        Fd candidate(bind_socket(v4_address, 0));
        const auto port = bound_port(candidate.get());
        Fd other(bind_socket("::", port));
        if (other.get() < 0) continue;
        v4_fd = candidate.release();
        v6_fd = other.release();
        return port;
    }
    throw std::runtime_error("no port free on both IPv4 and IPv6 after 100 attempts");
}

}  // namespace

std::uint16_t free_port() {
    int v4_fd = -1, v6_fd = -1;
    const auto port = pick_port("0.0.0.0", v4_fd, v6_fd);
    ::close(v4_fd);
    ::close(v6_fd);
    return port;
}

PortHolder::PortHolder() {
    port_ = pick_port("127.0.0.1", v4_fd_, v6_fd_);
    // If either listen fails, both sockets are closed here, because the destructor does not run
    // for a constructor that throws.
    if (::listen(v4_fd_, 16) != 0 || ::listen(v6_fd_, 16) != 0) {
        const auto error = std::string(std::strerror(errno));
        ::close(v4_fd_);
        ::close(v6_fd_);
        throw std::runtime_error("cannot listen on port " + std::to_string(port_) + ": " + error);
    }
}

PortHolder::~PortHolder() {
    ::close(v4_fd_);
    ::close(v6_fd_);
}

}  // namespace support
