#pragma once

// Debian's coturn (`turnserver`) as a child process for tests: on loopback,
// free ports, the shared-secret scheme (`use-auth-secret`), everything it
// writes kept in its own temporary folder, which goes when it ends. And
// coturn's own client, to show whether a TURN allocation succeeds.

#include "support/server_process.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace support {

class TurnServerProcess {
public:
    static constexpr const char* server_binary = "/usr/bin/turnserver";
    static constexpr const char* client_binary = "/usr/bin/turnutils_uclient";

    /// Starts turnserver with `static_auth_secret` and waits until it listens.
    /// Throws std::runtime_error (with its output) when it does not start.
    explicit TurnServerProcess(const std::string& static_auth_secret,
                               std::chrono::milliseconds timeout = start_timeout);
    /// Kills the server by its process id and removes its folder.
    ~TurnServerProcess();

    TurnServerProcess(const TurnServerProcess&) = delete;
    TurnServerProcess& operator=(const TurnServerProcess&) = delete;

    std::uint16_t port() const { return port_; }
    /// "turn:127.0.0.1:<port>?transport=udp"
    std::string uri() const;

    /// Runs turnutils_uclient against the server with these credentials
    /// (UDP, one client, one message); true when it allocated a relay.
    /// `output` receives what the client wrote, for failure messages.
    bool allocate(const std::string& username, const std::string& password, std::string* output = nullptr);

    /// The server's command line and output so far.
    std::string report();

private:
    std::filesystem::path dir_;
    std::unique_ptr<ServerProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace support
