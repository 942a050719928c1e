/*
 * Runs a real redis-server for tests in a fresh temporary directory. The constructor creates that
 * directory, writes the TLS files when the setup asks for TLS, then picks a free port and calls
 * start(), making five tries in all before the error escapes. start() builds the command line from
 * the setup, replaces process_ and waits for the ready line; restart() calls it again on the same
 * port_. pause(), resume() and kill() signal the ServerProcess held in process_, and the
 * destructor drops that process before it removes the directory.
 */
#include "support/redis_server.hpp"

#include "redis/tls_client.hpp"
#include "support/ports.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

// Truncates and writes in binary. The flush check turns a failed open or write into an exception.
// Returning the path lets callers store it in one step.
std::string write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace

RedisServer::RedisServer(RedisSetup setup) : setup_(std::move(setup)) {
    // mkdtemp overwrites the trailing XXXXXX in place, so afterwards pattern holds the name of the
    // directory it created.
    std::string pattern = (std::filesystem::temp_directory_path() / "redis-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a directory for redis-server in " + pattern);
    dir_ = pattern;
    // A throwing constructor gets no destructor call, so any failure after the directory exists
    // removes it here before rethrowing.
    try {
        if (tls()) write_tls_files();
        // A port found free may be taken before redis-server binds it: try another.
        for (int attempt = 0;; ++attempt) {
            // Each try asks for a new port; the throw on attempt 4 ends the fifth try.
            port_ = free_port();
            try {
                start();
                break;
            } catch (const std::runtime_error&) {
                if (attempt == 4) throw;
            }
        }
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
}

RedisServer::~RedisServer() {
    // The process is gone before its working directory is removed; the error_code overload keeps
    // the destructor from throwing.
    process_.reset();  // SIGKILL, also when stopped
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void RedisServer::write_tls_files() {
    const TestCa& ca = *setup_.tls_ca;
    // The server certificate holds the configured names and validity; the client certificate holds
    // no names.
    const auto server = ca.issue("redis", setup_.tls_names, setup_.tls_validity);
    const auto client = ca.issue("client", {});
    ca_file_ = write_file(dir_ + "/ca.pem", ca.certificate());
    server_cert_file_ = write_file(dir_ + "/redis.pem", server.certificate);
    server_key_file_ = write_file(dir_ + "/redis.key", server.key);
    client_cert_file_ = write_file(dir_ + "/client.pem", client.certificate);
    client_key_file_ = write_file(dir_ + "/client.key", client.key);
    // Trusts the CA and shows the client certificate, so endpoint() connections work whether
    // tls_auth_clients is on or off.
    auto tls_client = std::make_shared<redis::TlsClient>(ca_file_);
    tls_client->use_certificate_chain(client_cert_file_);
    tls_client->use_private_key(client_key_file_);
    tls_client_ = std::move(tls_client);
}

redis::Endpoint RedisServer::endpoint(int db) const {
    redis::Endpoint endpoint;
    endpoint.host = "127.0.0.1";
    endpoint.port = port_;
    endpoint.db = db;
    endpoint.password = setup_.password;
    endpoint.tls = tls();
    endpoint.tls_client = tls_client_;
    return endpoint;
}

void RedisServer::start() {
    // Destroys any earlier process, which kills it if it still runs, before a new one is started
    // on port_.
    process_.reset();
    // "--save" with an empty value and "--appendonly no" turn persistence off; DEBUG is allowed
    // from local connections only.
    std::vector<std::string> args = {"--bind",      "127.0.0.1", "--save", "",   "--appendonly",           "no",
                                     "--daemonize", "no",        "--dir",  dir_, "--enable-debug-command", "local"};
    if (tls()) {
        // "--port 0" turns the plain port off, so port_ carries TLS only.
        args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port_), "--tls-cert-file",
                                 server_cert_file_, "--tls-key-file", server_key_file_, "--tls-ca-cert-file", ca_file_,
                                 "--tls-auth-clients", setup_.tls_auth_clients ? "yes" : "no"});
    } else {
        args.insert(args.end(), {"--port", std::to_string(port_)});
    }
    if (!setup_.password.empty()) args.insert(args.end(), {"--requirepass", setup_.password});
    // The caller's own options follow the fixture's.
    args.insert(args.end(), setup_.args.begin(), setup_.args.end());
    process_ = std::make_unique<ServerProcess>(std::move(args), REDIS_SERVER_BINARY);
    // A missing ready line throws with the process report; the constructor and restart() catch
    // that error to retry.
    if (!process_->wait_for_stdout_line(contains("Ready to accept connections"), start_timeout))
        throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ":\n" +
                                 process_->report());
}

// send_signal throws once the process has ended, so pausing after kill() fails.
void RedisServer::pause() { process_->send_signal(SIGSTOP); }

void RedisServer::resume() { process_->send_signal(SIGCONT); }

void RedisServer::kill() {
    // Waiting for the exit makes the output complete and the port released before restart().
    process_->send_signal(SIGKILL);
    process_->wait_exit();
}

// Up to 21 tries, 100 ms apart after each failure.
void RedisServer::restart() {
    // The port may linger for a moment after the kill.
    for (int attempt = 0;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 20) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace support
