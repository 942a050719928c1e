#pragma once

// An HTTP server on a loopback port that answers every request with the same
// 200 response, on a thread of its own: a stand-in target for fixtures that
// scrape or proxy.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace support {

class StaticHttpServer {
public:
    StaticHttpServer(std::string body, std::string content_type);
    /// Stops accepting and joins the thread.
    ~StaticHttpServer();
    StaticHttpServer(const StaticHttpServer&) = delete;
    StaticHttpServer& operator=(const StaticHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    /// Requests answered so far.
    unsigned requests() const { return requests_.load(); }

private:
    struct State;
    std::unique_ptr<State> state_;
    std::uint16_t port_ = 0;
    std::atomic<unsigned> requests_{0};
    std::thread thread_;
};

}  // namespace support
