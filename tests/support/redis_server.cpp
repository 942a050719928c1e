#include "support/redis_server.hpp"

#include "support/ports.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace support {

RedisServer::RedisServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "redis-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot create a directory for redis-server in " + pattern);
    dir_ = pattern;
    try {
        // A port found free may be taken before redis-server binds it: try another.
        for (int attempt = 0;; ++attempt) {
            port_ = free_port();
            try {
                start();
                break;
            } catch (const std::runtime_error&) {
                if (attempt == 4)
                    throw;
            }
        }
    } catch (...) {
        std::filesystem::remove_all(dir_);
        throw;
    }
}

RedisServer::~RedisServer() {
    process_.reset();  // SIGKILL, also when stopped
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void RedisServer::start() {
    process_.reset();
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--daemonize", "no", "--dir", dir_,
                                 "--enable-debug-command", "local"},
        REDIS_SERVER_BINARY);
    if (!process_->wait_for_stdout_line(contains("Ready to accept connections"), start_timeout))
        throw std::runtime_error("redis-server did not start on port " + std::to_string(port_) + ":\n" +
                                 process_->report());
}

void RedisServer::pause() {
    process_->send_signal(SIGSTOP);
}

void RedisServer::resume() {
    process_->send_signal(SIGCONT);
}

void RedisServer::kill() {
    process_->send_signal(SIGKILL);
    process_->wait_exit();
}

void RedisServer::restart() {
    // The port may linger for a moment after the kill.
    for (int attempt = 0;; ++attempt) {
        try {
            start();
            return;
        } catch (const std::runtime_error&) {
            if (attempt == 20)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
}

}  // namespace support
