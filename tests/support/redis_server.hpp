#pragma once

// A real redis-server for tests, on a free loopback port, with no
// persistence; killed by process id when the fixture goes. It can be paused
// (SIGSTOP), killed and started again on the same port, as a cluster's Redis
// may be.

#include "redis/endpoint.hpp"
#include "support/server_process.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace support {

class RedisServer {
public:
    /// Starts redis-server and waits until it accepts connections. Throws
    /// std::runtime_error with its output when it does not.
    RedisServer();
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    redis::Endpoint endpoint(int db = 0) const { return {"127.0.0.1", port_, db}; }
    pid_t pid() const { return process_->pid(); }

    void pause();   ///< SIGSTOP: connections stay open, nothing is answered
    void resume();  ///< SIGCONT
    /// SIGKILL, as a crash: connections are reset, the data is gone.
    void kill();
    /// Starts it again on the same port, empty, after kill().
    void restart();

    /// Its output, for failure messages.
    std::string report() { return process_ ? process_->report() : std::string(); }

private:
    void start();

    std::string dir_;  // its working directory, removed at the end
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace support
