#include "support/turn_server_process.hpp"

#include "support/ports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace support {

namespace {

std::filesystem::path make_temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "turnserver-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder for turnserver: " + std::string(std::strerror(errno)));
    return pattern;
}

}  // namespace

TurnServerProcess::TurnServerProcess(const std::string& static_auth_secret, std::chrono::milliseconds timeout)
    : dir_(make_temp_dir()) {
    try {
        port_ = free_port();
        // Relay ports are UDP and never checked here: coturn skips busy ones.
        const unsigned relay_min = std::min<unsigned>(free_port(), 65535 - 200);
        const std::vector<std::string> args{
            "-n",  // no configuration file
            "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1",
            "--listening-port=" + std::to_string(port_),
            "--min-port=" + std::to_string(relay_min),
            "--max-port=" + std::to_string(relay_min + 200),
            "--use-auth-secret",
            "--static-auth-secret=" + static_auth_secret,
            "--realm=test.invalid",
            "--no-tls",
            "--no-dtls",
            "--no-cli",
            "--allow-loopback-peers",
            "--log-file=stdout",  // no log files: the output goes to the fixture's pipe
            "--simple-log",
            "--pidfile=" + (dir_ / "turnserver.pid").string(),
            "--userdb=" + (dir_ / "turndb").string(),
        };
        process_ = std::make_unique<ServerProcess>(args, server_binary);
        if (!process_->wait_until([&] { return process_->is_listening_on(port_) || !process_->running(); }, timeout,
                                  std::chrono::milliseconds(50)) ||
            !process_->running())
            throw std::runtime_error("turnserver did not start listening on 127.0.0.1:" + std::to_string(port_) + "\n" +
                                     process_->report());
    } catch (...) {
        process_.reset();
        std::filesystem::remove_all(dir_);
        throw;
    }
}

TurnServerProcess::~TurnServerProcess() {
    process_.reset();  // SIGKILL by pid and reaped before its folder goes
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string TurnServerProcess::uri() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

bool TurnServerProcess::allocate(const std::string& username, const std::string& password, std::string* output) {
    // The client allocates its relays first and exits at once when it cannot;
    // once it reports its connect time the allocations succeeded, and the
    // seconds it then spends sending to a peer nobody runs are not waited for.
    ServerProcess client({"-c", "-n", "1", "-m", "1", "-u", username, "-w", password, "-e", "127.0.0.1", "-r",
                          std::to_string(free_port()), "-p", std::to_string(port_), "127.0.0.1"},
                         client_binary);
    const auto allocated = [&] {
        constexpr std::string_view connected = "Total connect time";
        return client.stdout_text().find(connected) != std::string::npos ||
               client.stderr_text().find(connected) != std::string::npos;
    };
    const bool finished = client.wait_until([&] { return allocated() || !client.running(); }, std::chrono::seconds(30),
                                            std::chrono::milliseconds(50));
    if (output) *output = client.report();
    if (!finished) throw std::runtime_error("turnutils_uclient neither allocated nor ended\n" + client.report());
    return allocated();  // the client is killed by its id as it goes out of scope
}

std::string TurnServerProcess::report() { return process_ ? process_->report() : std::string(); }

}  // namespace support
