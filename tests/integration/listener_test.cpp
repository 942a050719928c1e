// The listener of the real binary, seen from outside: which addresses it
// binds and how clients of each family are seen, and accept errors that must
// not stop it.

#include "support/ports.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace support;

/// Numeric addresses a passive lookup of `host` gives, as a server binding
/// it sees them.
std::vector<std::string> passive_addresses(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), "0", &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve '" + host + "': " + ::gai_strerror(rc));
    std::vector<std::string> addresses;
    for (auto* entry = found; entry; entry = entry->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = entry->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr);
        ::inet_ntop(entry->ai_family, raw, text, sizeof text);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
    }
    ::freeaddrinfo(found);
    return addresses;
}

/// The threads of process `pid`.
std::size_t thread_count(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(tasks), std::filesystem::directory_iterator()));
}

struct BindCase {
    const char* name;
    std::string addr;
    std::function<std::vector<std::string>()> client_hosts;  // every one must connect
};

void PrintTo(const BindCase& c, std::ostream* out) { *out << c.name; }

class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, ClientOfEveryBoundAddressIsSeenWithItsOwnFamily) {
    ServerConfig config;
    config.addr = GetParam().addr;
    auto server = ServerProcess::start_listening(config);

    const auto hosts = GetParam().client_hosts();
    ASSERT_FALSE(hosts.empty());
    for (const auto& host : hosts) {
        SCOPED_TRACE("client on " + host);
        auto client = WsClient::connect(host, server->port());
        // An IPv4 client is reported as an IPv4 pair: the IPv6 socket is
        // v6-only and does not take it as a mapped address.
        const auto& local = client->local_endpoint();
        EXPECT_EQ(local.address, host);
        EXPECT_TRUE(server->wait_for_stdout_line("Connected to " + local.logged_form()));
    }
    // Whatever the address, finding it leaves no resolver thread behind.
    EXPECT_EQ(thread_count(server->pid()), 1u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, Binding,
                         ::testing::Values(BindCase{"empty_binds_ipv4_and_ipv6", "",
                                                    [] {
                                                        return std::vector<std::string>{"127.0.0.1", "::1"};
                                                    }},
                                           BindCase{"numeric_binds_that_address", "127.0.0.1",
                                                    [] { return std::vector<std::string>{"127.0.0.1"}; }},
                                           BindCase{"host_name_binds_what_it_resolves_to", "localhost",
                                                    [] { return passive_addresses("localhost"); }}),
                         [](const auto& info) { return std::string(info.param.name); });

/// A TCP connection to 127.0.0.1:port that sends nothing; -1 when refused.
int silent_connection(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("cannot create a socket: ") + std::strerror(errno));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Listener, AcceptErrorIsReportedAndAcceptingResumes) {
    // UBSan's vptr check probes memory through a pipe; with no descriptor
    // left it reports every virtual call it has not cached as invalid.
    if (simple_server_sanitized) GTEST_SKIP() << "the sanitizer runtime cannot work without free file descriptors";
    // Both limits low: the server raises its soft limit to the hard one.
    constexpr int descriptor_limit = 20;
    const auto port = free_port();
    ServerProcess server({"--nofile=" + std::to_string(descriptor_limit) + ":" + std::to_string(descriptor_limit),
                          simple_server_binary, "--disable-ssl", "--addr", "127.0.0.1", "--port", std::to_string(port)},
                         "/usr/bin/prlimit");
    ASSERT_TRUE(server.wait_until([&] { return server.is_listening_on(port); }, start_timeout, 10ms))
        << server.report();

    // Connections that never send a request hold a descriptor each in the
    // server until their handshake time runs out; the kernel completes the
    // ones the server cannot accept from the backlog.
    struct Held {
        std::vector<int> fds;
        ~Held() { close_all(); }
        void close_all() {
            for (int fd : fds) ::close(fd);
            fds.clear();
        }
    } held;
    for (int i = 0; i < 2 * descriptor_limit; ++i) {
        const int fd = silent_connection(port);
        ASSERT_GE(fd, 0) << "connection " << i << " refused";
        held.fds.push_back(fd);
    }
    EXPECT_TRUE(server.wait_for_stderr_line(contains("accept"))) << "no accept error was reported";
    EXPECT_TRUE(server.running());

    held.close_all();
    auto client = WsClient::connect("127.0.0.1", port);
    EXPECT_TRUE(server.wait_for_stdout_line("Connected to " + client->local_endpoint().logged_form()));
    client->send_text("HELLO after-accept-errors");
    EXPECT_EQ(client->recv_text(), "HELLO");
    EXPECT_TRUE(server.running());
}

}  // namespace
