#pragma once

// A real redis-server for tests, on a free loopback port, with no
// persistence; killed by process id when the fixture goes. It can be paused
// (SIGSTOP), killed and started again on the same port, as a cluster's Redis
// may be. It may want a password, hold ACL users, and speak TLS only, with a
// certificate from a throwaway CA.

#include "redis/endpoint.hpp"
#include "support/server_process.hpp"
#include "support/test_ca.hpp"

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace redis {
class TlsClient;
}

namespace support {

/// How a RedisServer is set up; the default is plain, open Redis.
struct RedisSetup {
    /// More configuration, as redis-server takes it on its command line
    /// ("--user", "name", "on", ">pw", ...).
    std::vector<std::string> args;
    /// The default user's password (requirepass); empty: none.
    std::string password;

    /// TLS only (--port 0 --tls-port P), with a certificate from `tls_ca`.
    const TestCa* tls_ca = nullptr;
    /// The names the server's certificate holds.
    std::vector<std::string> tls_names = {"localhost", "127.0.0.1"};
    TestCa::Validity tls_validity = TestCa::Validity::current;
    /// tls-auth-clients yes: a client must show a certificate from `tls_ca`.
    bool tls_auth_clients = false;
};

class RedisServer {
public:
    /// Starts redis-server and waits until it accepts connections. Throws
    /// std::runtime_error with its output when it does not.
    explicit RedisServer(RedisSetup setup = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    std::uint16_t port() const { return port_; }
    bool tls() const { return setup_.tls_ca != nullptr; }
    /// Where the tests' own connections go: as the default user, over TLS
    /// (with a client certificate) when the server speaks it.
    redis::Endpoint endpoint(int db = 0) const;
    pid_t pid() const { return process_->pid(); }

    /// Files in the server's folder, for the nodes under test: the CA's
    /// certificate, and a client certificate and key it issued.
    const std::string& ca_file() const { return ca_file_; }
    const std::string& client_cert_file() const { return client_cert_file_; }
    const std::string& client_key_file() const { return client_key_file_; }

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
    void write_tls_files();

    RedisSetup setup_;
    std::string dir_;  // its working directory, removed at the end
    std::uint16_t port_ = 0;
    std::string ca_file_, server_cert_file_, server_key_file_, client_cert_file_, client_key_file_;
    std::shared_ptr<const redis::TlsClient> tls_client_;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace support
